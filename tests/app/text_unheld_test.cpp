// A game whose code the program's generated module does not hold, booted from
// its disc with a game.toml that takes its text region from the EXE header:
// its start-up code shares the module's pages with other bytes, and its main
// lies past the module's last page. The interpreter runs both;
// PSX_FAIL_FAST_UNKNOWN_DISPATCH=1 still asks for the unknown-dispatch fatal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../diag/json_lite.h"
#include "program_fixture.h"

using startuptest::ProgramDir;
using startuptest::RunResult;

namespace {

std::string text_of(const std::filesystem::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(TextUnheld, CodeTheModuleDoesNotHoldRunsInTheInterpreterUnlessTheFatalIsAskedFor) {
  ProgramDir dir;
  std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", bios.data(), bios.size());
  const std::string exe = qrtest::guest_program("text_unheld.exe").string();
  const std::string cmd = startuptest::quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                          startuptest::quote(exe) + " --out " + startuptest::quote((dir / "game.bin").string()) +
                          " --boot SLUS_000.02 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // No load address, entry or text size: the text region is the EXE header's.
  qrtest::write_text(dir / "game.toml", "[game]\nname = \"Unheld\"\nid = \"SLUS-00002\"\nexe = \"" + exe +
                                            "\"\ndisc = \"game.bin\"\n[recompiler]\nseeds = \"seeds.txt\"\n");
  const char* const kFatal = "FAIL-FAST unknown dispatch: addr=0x8001";

  // Interpreted: the run goes on, its main's loop running, until it is
  // stopped once the heartbeat shows a million interpreted instructions
  // (however slowly the machine runs them, up to 10 minutes).
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(90);
    if (!std::freopen("stdout.txt", "w", stdout) || !std::freopen("stderr.txt", "w", stderr)) _exit(91);
    unsetenv("PSX_HEADLESS");
    unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
    execl(dir.exe().c_str(), "quillrune", "--headless", static_cast<char*>(nullptr));
    _exit(92);
  }
  double interpreted = 0;
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 12000 && interpreted < 1e6 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!std::filesystem::exists(dir / "psx_freeze_heartbeat.json")) continue;
    if (const auto beat = JsonReader::parse(text_of(dir / "psx_freeze_heartbeat.json")))
      interpreted = (*beat)["dirty_ram_insns"].num;
  }
  if (!ended) {
    kill(pid, SIGINT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  const std::string out = text_of(dir / "stdout.txt"), err = text_of(dir / "stderr.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << out << err;
  EXPECT_FALSE(has(out + err, "FAIL-FAST")) << out << err;
  EXPECT_TRUE(has(out, "quillrune: text image guard armed (0x80010000..0x80016800, local EXE)")) << out;
  const auto report = JsonReader::parse(text_of(dir / "psx_last_run_report.json"));
  ASSERT_TRUE(report);
  const uint32_t pc = static_cast<uint32_t>(std::strtoul((*report)["cpu"]["pc"].str.c_str(), nullptr, 16));
  EXPECT_GE(pc & 0x1FFFFFFFu, 0x14000u) << "stopped in main, past the module's pages: " << std::hex << pc;
  EXPECT_LT(pc & 0x1FFFFFFFu, 0x17000u) << std::hex << pc;
  EXPECT_GT((*report)["execution"]["interpreted_insns"].num, 1e6) << "main's loop ran interpreted";

  // Asked for: the first call into main stops the run with the fatal.
  const RunResult r = dir.run_until({"--headless"}, kFatal, "PSX_FAIL_FAST_UNKNOWN_DISPATCH=1", 600);
  EXPECT_TRUE(has(r.out + r.err, kFatal)) << r.out << r.err;
}

}  // namespace
