// The real program, headless: a demo run stopped by SIGINT and a blank-disc
// boot that stops on PSX_EXIT_HALT both leave their reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "diag_fixture.h"
#include "include/psx_runtime.h"
#include "app/program_fixture.h"

using diagtest::files_starting;
using diagtest::json_of;
using diagtest::text_of;

namespace {

std::optional<Json> heartbeat(const std::filesystem::path& dir) {
  if (!std::filesystem::exists(dir / "psx_freeze_heartbeat.json")) return std::nullopt;
  return json_of(dir / "psx_freeze_heartbeat.json");
}

TEST(ProgramEnd, SigintStopsTheDemoWithStatus130AndTheAtexitReport) {
  if (bios_module_count == 0 || !bios_modules[0] || !bios_modules[0]->enter_exception)
    GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  const pid_t pid =
      qrtest::start_headless_program(qrtest::build_path("app/quillrune"), dir.path(),
                                     qrtest::build_path("app/game-4x3.toml"), {{"PSX_NO_MESSAGE_BOXES", "1"}});
  ASSERT_GE(pid, 0);
  // Two heartbeats with guest progress between them, the second past the
  // first guest frame (cycles run before it on a busy machine), then the
  // interrupt.
  std::optional<Json> first, second;
  for (int i = 0; i < 600 && !first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first = heartbeat(dir.path());
  }
  for (int i = 0; i < 600 && first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second = heartbeat(dir.path());
    if (second && (*second)["psx_cycle_count"].num > (*first)["psx_cycle_count"].num &&
        (*second)["frame_count"].num >= (*first)["frame_count"].num && (*second)["frame_count"].num > 0)
      break;
  }
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string log = text_of(dir / "out.txt") + text_of(dir / "err.txt");
  ASSERT_TRUE(first) << log;
  ASSERT_TRUE(second) << log;
  EXPECT_EQ((*first)["backend"].str, "psx-runtime");
  EXPECT_GT((*second)["psx_cycle_count"].num, (*first)["psx_cycle_count"].num);
  EXPECT_GE((*second)["frame_count"].num, (*first)["frame_count"].num);
  ASSERT_TRUE(WIFEXITED(status)) << status << log;
  EXPECT_EQ(WEXITSTATUS(status), 130) << log;
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report) << text_of(dir / "psx_last_run_report.json");
  EXPECT_EQ((*report)["exit_origin"].str, "signal_sigint");
  EXPECT_EQ((*report)["reason"].str, "atexit");
  EXPECT_GE((*report)["frame"].num, (*second)["frame_count"].num);
  EXPECT_GT((*report)["frame"].num, 0) << "the host frame work counts every guest frame";
  ASSERT_EQ((*report)["cpu"].kind, Json::Object);
  EXPECT_EQ((*report)["cpu"]["gpr"].items.size(), 32u);
  EXPECT_NE((*report)["cpu"]["gpr"].items[29].str, "0x00000000") << "the guest's stack pointer";
  // The exit hooks ran: the memory cards are on disk.
  EXPECT_EQ(startuptest::blank_card_fault(dir / "state/card1.mcd"), "");
}

// Without a disc the BIOS shell waits until the run is stopped; PSX_EXIT_HALT
// then turns the stop into the fatal path, whose report and dump are written
// before the stop signal's status (130) ends the process.
TEST(ProgramEnd, NoDiscHaltWritesTheFatalReportAndDumpWhenTheRunIsStopped) {
  startuptest::ProgramDir dir;
  std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
  const startuptest::RunResult r =
      dir.run_until({"--headless"}, "quillrune runtime: executing from PC=", "PSX_EXIT_HALT=1");
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report) << text_of(dir / "psx_last_run_report.json");
  EXPECT_EQ((*report)["reason"].str, "top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)");
  const auto dumps = files_starting(dir.path(), "psx_freeze_dump_psx-runtime_");
  ASSERT_EQ(dumps.size(), 1u);
  const auto dump = json_of(dumps[0]);
  ASSERT_TRUE(dump) << text_of(dumps[0]);
  EXPECT_EQ((*dump)["wedge_kind_name"].str, "fatal");
  EXPECT_EQ((*dump)["wedge_kind"].num, 4);
}

}  // namespace
