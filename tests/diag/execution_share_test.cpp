// The real program runs the demo headless past the end of its disc audio
// track; the run report's "execution" member then says where the guest's
// instructions ran. The demo's hot paths (its VBlank wait, its frame loop and
// the calls they make) are compiled in and must run compiled: the
// interpreter's share stays at most 1 %, the routine the demo runs interpreted
// on purpose (guest/demo/ws_site.S) included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "diag_fixture.h"
#include "include/psx_runtime.h"

using diagtest::json_of;
using diagtest::text_of;

namespace {

// Past the 12-second audio track (it starts soon after the game entry).
constexpr double kFrames = 1000;

TEST(ExecutionShare, TheDemoRunsCompiledAndTheReportSaysHowMuchWasInterpreted) {
  if (bios_module_count == 0 || !bios_modules[0] || !bios_modules[0]->enter_exception)
    GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  const pid_t pid =
      qrtest::start_headless_program(qrtest::build_path("app/quillrune"), dir.path(),
                                     qrtest::build_path("app/game.toml"), {{"PSX_FORCE_INTERP", nullptr}});
  ASSERT_GE(pid, 0);
  // Guest frames, however slowly the machine runs them (up to 10 minutes).
  double frames = 0;
  for (int i = 0; i < 12000 && frames < kFrames; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(dir / "psx_freeze_heartbeat.json")) continue;
    if (const auto beat = json_of(dir / "psx_freeze_heartbeat.json")) frames = (*beat)["frame_count"].num;
  }
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string log = text_of(dir / "out.txt") + text_of(dir / "err.txt");
  ASSERT_GE(frames, kFrames) << log;
  const auto report = json_of(dir / "psx_last_run_report.json");
  ASSERT_TRUE(report) << text_of(dir / "psx_last_run_report.json");
  const Json& ex = (*report)["execution"];
  ASSERT_EQ(ex.kind, Json::Object) << text_of(dir / "psx_last_run_report.json");
  const double interpreted = ex["interpreted_insns"].num, compiled = ex["compiled_game_insns"].num;
  // The routine reached only through a pointer still runs interpreted, once a
  // frame: the count is the interpreter's, not zero by accident.
  EXPECT_GT(interpreted, 0) << "ws_site.S runs interpreted every frame";
  EXPECT_GT(compiled, 100.0 * interpreted) << "interpreted " << interpreted << ", compiled " << compiled;
  EXPECT_LE(ex["interpreted_share_ppm"].num, 10000) << "at most 1 % interpreted";
  EXPECT_NEAR(ex["interpreted_share_ppm"].num, interpreted * 1e6 / (interpreted + compiled), 1.0);
}

}  // namespace
