// The real program ended each way scripts/port ends it: the guest's own end,
// a fatal stop, SIGINT and SIGTERM while frames run, timeout's two SIGTERMs
// (one to the program, one to its group) early in start-up, as the guest
// starts and while frames run, and timeout itself. Every end leaves the whole
// report, its "execution" member included, written by the run's own way out.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/program_fixture.h"
#include "diag_fixture.h"

using diagtest::json_of;
using diagtest::text_of;
using startuptest::ProgramDir;
using startuptest::RunResult;
using startuptest::RunStop;

namespace {

void place_stock_bios(const ProgramDir& dir) {
  const std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
}

// A disc that boots the guest program, or (null) a blank one whose BIOS
// shell shows frames until the run is stopped.
void place_disc(const ProgramDir& dir, const char* program) {
  if (!program) {
    std::ofstream(dir / "blank.iso", std::ios::binary) << std::string(2352 * 40, '\0');
    qrtest::write_text(dir / "game.toml", startuptest::game_toml("", "blank.iso"));
    return;
  }
  const std::string cmd = startuptest::quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                          startuptest::quote(qrtest::guest_program(program).string()) + " --out " +
                          startuptest::quote((dir / "game.bin").string()) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

RunStop stop_with(int sig, bool as_timeout = false) {
  RunStop s;
  s.sig = sig;
  s.as_timeout = as_timeout;
  return s;
}

constexpr char kFramesRun[] = "quillrune: the disc did not boot";
constexpr char kCompleted[] = "quillrune runtime: execution completed, PC=0x";
constexpr char kStoppedInStartUp[] = "quillrune: stopped by signal ";

TEST(RunReportAtEveryExit, EachWayScriptsPortEndsARunLeavesTheWholeReport) {
  const struct Case {
    const char* name;
    const char* program;  // null: the blank disc
    const char* marker;   // where the stop is sent; null: the run is not stopped at a line
    RunStop stop;
    int status;
    const char* origin;
    // 1: the guest loop returned and the closing lines were printed; 2: so, or
    // start-up took the stop itself before the guest started (its own line).
    int completed;
  } cases[] = {
      {"the guest ends by itself", "exceptions.exe", nullptr, {}, 0, "unknown", 1},
      {"a fatal stop", "exc_unhandled.exe", nullptr, {}, -2, nullptr, 0},
      {"SIGINT while frames run", nullptr, kFramesRun, stop_with(SIGINT), 130, "signal_sigint", 1},
      {"SIGTERM while frames run", nullptr, kFramesRun, stop_with(SIGTERM), 143, "signal_sigterm", 1},
      {"timeout's SIGTERM early in start-up", nullptr, "quillrune: main() entered", stop_with(SIGTERM, true), 143,
       "signal_sigterm", 2},
      {"timeout's SIGTERM as the guest starts", nullptr, "quillrune runtime: executing from PC=",
       stop_with(SIGTERM, true), 143, "signal_sigterm", 1},
      {"timeout's SIGTERM while frames run", nullptr, kFramesRun, stop_with(SIGTERM, true), 143, "signal_sigterm",
       1},
      {"timeout itself", nullptr, nullptr, {}, 124, "signal_sigterm", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramDir dir;
    place_stock_bios(dir);
    place_disc(dir, c.program);
    RunResult r;
    if (c.marker)
      r = dir.run_until({"--headless"}, c.marker, "", 300, c.stop);
    else if (c.status == 124)
      r = dir.run({"--headless"}, "", 4);  // timeout(1), whatever the run is doing after 4 s
    else
      r = dir.run({"--headless", "--disc", "game.bin"}, "", 300);
    if (c.status == -2) {
      EXPECT_NE(r.status, 0) << r.out << r.err;
    } else {
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
    const std::string text = text_of(dir / "psx_last_run_report.json");
    const auto report = json_of(dir / "psx_last_run_report.json");
    ASSERT_TRUE(report) << "no whole report\n" << text << r.out << r.err;
    if (c.origin) {
      EXPECT_EQ((*report)["exit_origin"].str, c.origin) << text;
    }
    const Json& ex = (*report)["execution"];
    ASSERT_EQ(ex.kind, Json::Object) << text;
    EXPECT_EQ(ex["interpreted_insns"].kind, Json::Number) << text;
    EXPECT_EQ(ex["interpreted_entries"].kind, Json::Array) << text;
    EXPECT_EQ((*report)["native_stack"].kind, Json::Object) << "the final report, not the provisional one\n" << text;
    if (c.completed) {
      EXPECT_EQ((*report)["reason"].str, "atexit") << text;
      const bool in_start_up = c.completed == 2 && r.err.find(kStoppedInStartUp) != std::string::npos;
      EXPECT_TRUE(in_start_up || r.out.find(kCompleted) != std::string::npos)
          << "the run ended through its shutdown\n" << r.out << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "psx_last_run_report.json.tmp"));
  }
}

}  // namespace
