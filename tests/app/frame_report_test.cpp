// The frame report, the runtime performance diagnostics with their benchmark
// window, and the FPS telemetry: their switches and the exact lines, in this
// process, and on a demo run of the real program.
#include "app/frame_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "app/host_services.h"
#include "core/env.h"
#include "core/hooks/diagnostics.h"
#include "support/test_support.h"

namespace {

// TearDown pairs these names with saved_ by index, so the order here is the order of the saved
// values. A switch that a new case sets has to be listed too, or its value stays set for the tests
// that follow.
constexpr const char* kVars[] = {"PSX_FRAME_REPORT_MS", "PSX_RUNTIME_PERF_DIAG", "PSX_RUNTIME_PERF_DIAG_MS",
                                 "PSX_BENCH_WINDOW", "PSX_FPS_TELEMETRY"};

// Each case starts with the listed switches unset and the report state reset, whatever the
// caller's environment holds, and puts both the environment and the frame counter back afterwards.
class FrameReport : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* s = std::getenv(v);
      saved_.push_back(s ? std::optional<std::string>(s) : std::nullopt);
      unsetenv(v);
    }
    frames_ = g_frame_counter;
    frame_report_reset();
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVars); ++i) {
      if (saved_[i])
        setenv(kVars[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kVars[i]);
    }
    // The bench window case drives this global by hand and leaves it at 401.
    g_frame_counter = frames_;
    frame_report_reset();
    env_cache_reset();
  }
  struct Output {
    std::string out, err;
  };
  // Runs f with both streams captured and returns what it printed. GoogleTest allows one capture
  // per stream at a time, so f must not start its own.
  template <typename F>
  static Output capture(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
  }
  std::vector<std::optional<std::string>> saved_;
  uint64_t frames_ = 0;
};

}  // namespace

TEST_F(FrameReport, ZeroNegativeOrWordIntervalsPrintNothing) {
  for (const char* v : {"0", "-5", "often", ""}) {
    frame_report_reset();
    setenv("PSX_FRAME_REPORT_MS", v, 1);
    // Two steps, so that neither the first call, which would announce the interval, nor a later
    // one prints anything.
    const Output o = capture([] {
      frame_report_step();
      frame_report_step();
    });
    EXPECT_EQ(o.out, "") << v;
  }
  frame_report_reset();
  setenv("PSX_FRAME_REPORT_MS", "250", 1);
  // The whole output is compared: the first step announces the interval and reports no frames yet.
  EXPECT_EQ(capture([] { frame_report_step(); }).out, "quillrune: frame report every 250 ms\n");
}

TEST_F(FrameReport, DiagnosticSettingsAndTheirRefusals) {
  // A null setting is left unset. 100 is raised to 250 and 9000000 lowered to 600000, both without
  // a notice. "5000ms" is refused as a whole; the 5000 printed is the default, the same as in the
  // first row, so only the stderr line tells the two apart.
  struct Case {
    const char *ms, *bench;
    std::string out, err;
  } cases[] = {
      {nullptr, nullptr, "quillrune: runtime perf diagnostics enabled: interval=5000 ms\n", ""},
      {"100", nullptr, "quillrune: runtime perf diagnostics enabled: interval=250 ms\n", ""},
      {"9000000", nullptr, "quillrune: runtime perf diagnostics enabled: interval=600000 ms\n", ""},
      {"5000ms", nullptr, "quillrune: runtime perf diagnostics enabled: interval=5000 ms\n",
       "quillrune: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='5000ms'\n"},
      {"1000", "100:200", "quillrune: runtime perf diagnostics enabled: interval=1000 ms, bench=100:200\n", ""},
  };
  for (const Case& c : cases) {
    // The reset comes before the step so that the new settings are read and the enabling line,
    // expected in every row, is printed again.
    frame_report_reset();
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    c.ms ? setenv("PSX_RUNTIME_PERF_DIAG_MS", c.ms, 1) : unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
    c.bench ? setenv("PSX_BENCH_WINDOW", c.bench, 1) : unsetenv("PSX_BENCH_WINDOW");
    const Output o = capture([] { perf_diag_step(); });
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // In turn: a start below 1, an end equal to the start, an end before it, trailing text, no
  // colon, a set but empty value, no start, a negative end. A refused window leaves the
  // diagnostics on, without the bench part in their line.
  for (const char* bad : {"0:100", "100:100", "200:100", "100:200x", "100", "", ":5", "1:-2"}) {
    frame_report_reset();
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
    setenv("PSX_BENCH_WINDOW", bad, 1);
    const Output o = capture([] { perf_diag_step(); });
    EXPECT_EQ(o.err, std::string("quillrune: ignoring invalid PSX_BENCH_WINDOW='") + bad +
                         "' (expected start:end, start >= 1, end > start)\n");
    EXPECT_EQ(o.out, "quillrune: runtime perf diagnostics enabled: interval=5000 ms\n");
  }
  // For the main switch an empty value means off, like "0", and prints nothing, while an empty
  // bench window above is refused with a notice.
  for (const char* off : {"0", ""}) {
    frame_report_reset();
    setenv("PSX_RUNTIME_PERF_DIAG", off, 1);
    EXPECT_EQ(capture([] { perf_diag_step(); }).out, "");
  }
}

TEST_F(FrameReport, BenchWindowPrintsOneLineAtItsEnd) {
  setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
  // Ten minutes, the longest interval accepted, so no cadence line falls due while the loop runs.
  setenv("PSX_RUNTIME_PERF_DIAG_MS", "600000", 1);
  setenv("PSX_BENCH_WINDOW", "100:200", 1);
  const Output o = capture([] {
    // The loop variable is the global frame counter itself, which places each step in or out of
    // the window. It runs on to 400, well past the end at 200, so that a second bench line would
    // show.
    for (g_frame_counter = 1; g_frame_counter <= 400; ++g_frame_counter) perf_diag_step();
  });
  // frames is end minus start, 200 - 100 = 100. Times are matched by shape only; the counters are
  // +0 because no guest code runs between the steps.
  const std::regex bench(
      R"(\[BENCH\] window=100:200 frames=100 wall_ms=\d+\.\d{3} guest_work_ms=\d+\.\d{3} pacer_ms=\d+\.\d{3} )"
      R"(autocapture_main_ms=0\.000 provider_poll_ms=0\.000 dirty_insns=\+0 dirty_dispatches=\+0 overlay_native=\+0 )"
      R"(overlay_interp=\+0 overlay_loads=\+0 overlay_invalidations=\+0 overlay_unregistered=\+0 overlay_stale=\+0 )"
      R"(overlay_revalidations=\+0 capture_triggers=\+0 capture_overlays=\+0 capture_last_dispatch_delta=0\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.out, m, bench)) << o.out;
  // The first and last match are at the same place, so there is exactly one line.
  EXPECT_EQ(o.out.find("[BENCH]"), o.out.rfind("[BENCH]"));
  // The first cadence snapshot is only stored; the interval is not over yet.
  EXPECT_EQ(o.out.find("runtime cadence"), std::string::npos);
}

// The real program on the demo, headless: each readout prints its lines. The
// run is interrupted once every line is there (a minute at most).
TEST(FrameReportProgram, DemoRunPrintsEveryReadout) {
  qrtest::TempDir dir;
  const std::filesystem::path out_file = dir / "out.txt", err_file = dir / "err.txt";
  // The switches go to the child alone, so this test needs no fixture to restore them.
  const pid_t pid = qrtest::start_headless_program(qrtest::build_path("app/quillrune"), dir.path(),
                                                   qrtest::build_path("app/game-4x3.toml"),
                                                   {{"PSX_FRAME_REPORT_MS", "500"},
                                                    {"PSX_RUNTIME_PERF_DIAG", "1"},
                                                    {"PSX_RUNTIME_PERF_DIAG_MS", "250"},
                                                    {"PSX_BENCH_WINDOW", "20:80"},
                                                    {"PSX_FPS_TELEMETRY", "1"},
                                                    {"SDL_AUDIODRIVER", "dummy"}});
  ASSERT_GE(pid, 0);
  auto text = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string out, err;
  bool ended = false;
  int status = 0;
  // 600 polls of 100 ms make the minute. Running out of time is no failure in itself; the checks
  // on the text below decide.
  for (int i = 0; i < 600; ++i) {
    // WNOHANG returns 0 while the child runs. Once it returns the pid the child is reaped, and
    // ended keeps the code below from signalling or waiting for it again.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    out = text(out_file);
    err = text(err_file);
    // A frame report after the bench line: the run went on past the
    // window's end, where a second bench line would be out.
    const size_t bench = out.find("[BENCH]");
    if (bench != std::string::npos && out.find("quillrune: frames=", bench) != std::string::npos &&
        out.find("runtime cadence") != std::string::npos && err.find("[FPS]") != std::string::npos)
      break;
    usleep(100000);
  }
  if (!ended) {
    kill(pid, SIGINT);
    // Waiting for the exit before the files are read again lets the last output, written during
    // shutdown, be included.
    waitpid(pid, &status, 0);
  }
  out = text(out_file);
  err = text(err_file);
  EXPECT_NE(out.find("quillrune: frame report every 500 ms\n"), std::string::npos) << out;
  EXPECT_NE(out.find("quillrune: runtime perf diagnostics enabled: interval=250 ms, bench=20:80\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(quillrune: frames=\d+ elapsed_ms=\d+ fps=\d+\.\d avg_fps=\d+\.\d emu_busy=-?\d+\.\d% )"
                      R"(render_busy=\d+\.\d% dynres=-?\d+ load=\d+\.\d\d gen_fps=\d+\.\d real_fps=\d+\.\d\n)")))
      << out;
  // Frames 20 to 80 give 60. The leading newline in the pattern requires the bench line to start
  // on a line of its own.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\[BENCH\] window=20:80 frames=60 wall_ms=\d+\.\d{3} )"))) << out;
  EXPECT_EQ(out.find("[BENCH]"), out.rfind("[BENCH]"));
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(quillrune: runtime cadence: guest=\d+\.\d\d Hz, spu=\d+\.\d Hz, audio_fill=\d+\.\d ms, )")))
      << out;
  // The FPS telemetry goes to stderr, the other readouts to stdout.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[FPS\] game: \d+\.\d fps \(\d+\.\d\dx\) \| frames: \d+\n)")))
      << err;
}
