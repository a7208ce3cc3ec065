// The real program with a mods folder beside it: a broken state.toml leaves
// the game running without mods and says why; ignored manifests and
// selections of packages this build lacks are reported at start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "include/psx_runtime.h"
#include "mods_fixture.h"
#include "app/program_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct DemoRun {
  int status = -1;
  long frames = -1;
  std::string out, err;
};

// Runs the demo from a copy of the program in dir until its heartbeat counts
// `frames` guest frames (or two minutes pass), then stops it as Ctrl+C does.
DemoRun run_demo(const startuptest::ProgramDir& dir, long frames) {
  std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  fs::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", bios.data(), bios.size());
  const pid_t pid = qrtest::start_headless_program(dir.exe(), dir.path(), qrtest::build_path("app/game-4x3.toml"));
  DemoRun r;
  if (pid < 0) return r;
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 2400 && r.frames < frames; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    r.frames = long(qrtest::frames_run(dir.path()));
  }
  if (!ended) {
    kill(pid, SIGINT);
    waitpid(pid, &status, 0);
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = text_of(dir / "out.txt");
  r.err = text_of(dir / "err.txt");
  return r;
}

bool have_bios_module() {
  return bios_module_count != 0 && bios_modules[0] && bios_modules[0]->enter_exception;
}

TEST(ModProgram, BrokenStateFileLeavesTheDemoRunningWithoutMods) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  startuptest::ProgramDir dir;
  fs::create_directories(dir / "mods");
  qrtest::write_text(dir / "mods/state.toml", "format_version = 3\n");
  const DemoRun r = run_demo(dir, 120);
  EXPECT_NE(r.err.find("quillrune: mods unavailable: " + (dir / "mods/state.toml").string() +
                       ": unsupported state format_version\n"),
            std::string::npos)
      << r.err;
  EXPECT_GE(r.frames, 120) << "the demo keeps running\n" << r.out << r.err;
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(text_of(dir / "mods/state.toml"), "format_version = 3\n") << "the player's file is left for them to fix";
}

TEST(ModProgram, IgnoredManifestsAndUncataloguedSelectionsAreReported) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  startuptest::ProgramDir dir;
  const fs::path manifest = dir / "mods/installed/alpha/1.0/manifest.toml";
  fs::create_directories(manifest.parent_path());
  qrtest::write_text(manifest, modstest::manifest_text("alpha", "1.0.0", modstest::feature("core")));
  qrtest::write_text(dir / "mods/state.toml", "format_version = 2\n[[package]]\nid = \"ghost\"\nenabled = true\n");
  const DemoRun r = run_demo(dir, 30);
  EXPECT_NE(r.err.find("quillrune: mod manifest ignored: " + manifest.string() +
                       ": package path does not match manifest id/version\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("quillrune: mod selection kept but inactive: ghost is not in this build's mod catalog\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find("mods unavailable"), std::string::npos) << r.err;
  EXPECT_GE(r.frames, 30) << r.out << r.err;
}

// Bytes of a manifest or of state.toml never reach the terminal raw: an
// escape sequence in either is shown as text.
TEST(ModProgram, ControlBytesFromModFilesAreShownEscaped) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  for (const bool in_state : {false, true}) {
    SCOPED_TRACE(in_state ? "state.toml" : "manifest");
    startuptest::ProgramDir dir;
    const fs::path manifest = dir / "mods/installed/alpha/1.0.0/manifest.toml";
    fs::create_directories(manifest.parent_path());
    const std::string planted = "\x1b]0;pwned\x07\x1b[2J";
    if (in_state) {
      qrtest::write_text(manifest, modstest::manifest_text("alpha", "1.0.0", modstest::feature("core")));
      qrtest::write_text(dir / "mods/state.toml", "format_version = 2\n[[package]]\nid = \"" + planted + "\"\n");
    } else {
      qrtest::write_text(manifest, "format_version = 9\nid = \"" + planted + "\"\n");
    }
    const DemoRun r = run_demo(dir, 30);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE((r.out + r.err).find("\\x1B"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace

namespace {

// A stop signal while a huge manifest is read is heard when the mods are
// resolved: the run ends there with the signal's status and says why, instead
// of resolving on and starting the guest first. The signal goes once the game
// configuration is read (its warning is the cue), while the manifest of a
// hundred thousand features still takes seconds to read.
TEST(ModProgram, AStopSignalBeforeTheModsAreResolvedEndsTheRun) {
  startuptest::ProgramDir dir;
  std::string features;
  features.reserve(100000 * 40u);
  for (int i = 0; i < 100000; ++i) features += "[[feature]]\nid = \"f" + std::to_string(i) + "\"\nname = \"n\"\n";
  const fs::path manifest = dir / "mods/installed/big/1.0.0/manifest.toml";
  fs::create_directories(manifest.parent_path());
  qrtest::write_text(manifest, modstest::manifest_text("big", "1.0.0", features));
  std::ofstream(dir / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
  const std::string cue = "quillrune: warning: [runtime.warm_cd_route] is deprecated";
  qrtest::write_text(dir / "game.toml", startuptest::game_toml("[runtime.warm_cd_route]\narm_lba = 1\nlbas = [2]\n"));
  startuptest::RunStop stop;
  stop.sig = SIGTERM;
  // The stop is taken once the manifest is read, which takes minutes under
  // the sanitizers.
  stop.grace_seconds = 900;
  const startuptest::RunResult r = dir.run_until({"--headless"}, cue, "", 120, stop);
  ASSERT_NE(r.err.find(cue), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
  EXPECT_NE(r.err.find("quillrune: stopped by signal 15 while the mods were resolved\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("quillrune runtime: executing from PC="), std::string::npos) << r.out;
}

}  // namespace
