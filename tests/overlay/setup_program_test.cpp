// The overlay set-up in the real program: a game.toml that names a compile
// command of its own gets it ignored, with the warning on standard output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/program_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs the program headless on a game.toml whose two compile commands would create a marker file,
// then checks that both keys are warned about and the marker is absent. The test polls the
// program's output file until the second warning shows, interrupts the program and reaps it.
// text_of returns an empty string for a file it cannot open, so polling before the output exists
// does no harm.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OverlaySetupProgram, AGameTomlsCompileCommandIsIgnoredWithAWarning) {
  startuptest::ProgramDir dir;
  const std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  fs::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", bios.data(), bios.size());
  std::string game = text_of(qrtest::build_path("app/game-4x3.toml"));
  const size_t at = game.find("[runtime]\n");
  ASSERT_NE(at, std::string::npos);
  const fs::path planted = dir / "planted";
  // The header with its newline is 10 characters, so the keys land directly beneath it and belong
  // to that table.
  game.insert(at + 10, "overlay_cache = true\noverlay_autocompile_cmd = \"/bin/sh -c 'touch " + planted.string() +
                           "'\"\noverlay_autocompile_cmd_tcc = \"/bin/sh -c 'touch " + planted.string() + "'\"\n");
  qrtest::write_text(dir / "game.toml", game);
  const int pid = qrtest::start_headless_program(dir.exe(), dir.path(), dir / "game.toml");
  ASSERT_GT(pid, 0);
  const std::string warning =
      "quillrune: WARNING: [runtime] overlay_autocompile_cmd in the game configuration is ignored";
  std::string out;
  int status = 0;
  bool ended = false;
  // Waits at most 2400 * 50 ms, about two minutes.
  for (int i = 0; i < 2400 && out.find("overlay_autocompile_cmd_tcc in the game configuration") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The process is already reaped here, so the signal and second wait below must be skipped.
      ended = true;
      break;
    }
    out = text_of(dir / "out.txt");
  }
  if (!ended) {
    kill(pid, SIGINT);
    waitpid(pid, &status, 0);
  }
  // Read again to pick up output written after the last poll.
  out = text_of(dir / "out.txt");
  EXPECT_NE(out.find(warning), std::string::npos) << out << text_of(dir / "err.txt");
  EXPECT_NE(out.find("overlay_autocompile_cmd_tcc in the game configuration is ignored"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(planted)) << "the game file's command ran";
}

}  // namespace
