// When driver vsync may pace the guest, which cadence line the run reports,
// and the dynamic-resolution set-up's levels and lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/dynres.h"
#include "app/host_pacing.h"
#include "app/host_refresh.h"
#include "app/host_video.h"
#include "app/startup_settings.h"
#include "support/test_support.h"

namespace {

// Checks which vsync mode and pacing line follow from a panel and guest rate, and which levels the
// dynamic-resolution set-up picks. The code under test reads its input from process-wide globals,
// so each case writes those, calls the function and compares the result with the captured standard
// output. The dynamic-resolution tests also swap in a fixed scale ceiling, so the expected levels
// don't depend on a graphics card.
class Cadence : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_vsync_ = g_video_vsync;
    saved_interp_ = g_video_frame_interpolation;
    g_vsync_stall_fallback = 0;
    g_netplay_lockstep = 0;
  }
  void TearDown() override {
    g_video_vsync = saved_vsync_;
    g_video_frame_interpolation = saved_interp_;
    g_host_panel_hz = 0;
    // Both periods go back to NTSC, since the table leaves the pacer at 0 after its last row.
    g_guest_frame_period_ms = g_pacing_period_ms = kNtscFramePeriodMs;
    g_vsync_stall_fallback = 0;
  }
  int32_t saved_vsync_ = 0, saved_interp_ = 0;
};

// Driver vsync needs all of these: a mode of 1 or -1, no interpolation, no recorded stall, a
// running pacer and a known panel rate close to the guest's. 16.6834 ms is 59.94 Hz, so a 60 Hz
// panel passes, while 50 Hz passes only with the PAL period. 120 Hz fails although it is about
// twice the guest rate. -1 is passed through as -1.
TEST_F(Cadence, DriverVsyncRuleAndCadenceLines) {
  // guest_period decides whether the panel matches; pacer_period is the figure printed in the
  // line. They are separate because the first row caps at 16.6667 ms while the guest still runs at
  // 16.6834.
  struct Case {
    double panel;
    double guest_period;
    double pacer_period;
    int32_t vsync, interpolation, stalled;
    int32_t effective;
    const char* line;
  } cases[] = {
      {60.0, kNtscFramePeriodMs, 1000.0 / 60.0, 1, 0, 0, 1,
       "driver vsync (60.0 Hz panel; wall-clock cap 16.6667 ms/frame)"},
      {59.94, kNtscFramePeriodMs, kNtscFramePeriodMs, -1, 0, 0, -1,
       "driver vsync (59.9 Hz panel; wall-clock cap 16.6834 ms/frame)"},
      {50.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 1, 0, 0, 0,
       "wall-clock pacer (16.6834 ms/frame); driver vsync off on 50 Hz panel"},
      {50.0, kPalFramePeriodMs, 20.0, 1, 0, 0, 1, "driver vsync (50.0 Hz panel; wall-clock cap 20.0000 ms/frame)"},
      {120.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 1, 0, 0, 0,
       "wall-clock pacer (16.6834 ms/frame); driver vsync off on 120 Hz panel"},
      {60.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 2, 0, 0, 0,
       "wall-clock pacer (16.6834 ms/frame); driver vsync off on 60 Hz panel"},
      {60.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 0, 0, 0, 0, "wall-clock pacer (16.6834 ms/frame)"},
      {60.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 1, 1, 0, 0, "wall-clock pacer (16.6834 ms/frame)"},
      {60.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 1, 0, 1, 0,
       "wall-clock pacer (16.6834 ms/frame); driver vsync off on 60 Hz panel"},
      {0.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 1, 0, 0, 0,
       "wall-clock pacer (16.6834 ms/frame); driver vsync off (host refresh unknown)"},
      {60.0, kNtscFramePeriodMs, 0.0, 1, 0, 0, 0, "uncapped (no pacer, no vsync)"},
  };
  for (const Case& c : cases) {
    // All six inputs are written for every row, so no row depends on the one before it.
    g_host_panel_hz = c.panel;
    g_guest_frame_period_ms = c.guest_period;
    g_pacing_period_ms = c.pacer_period;
    g_video_vsync = c.vsync;
    g_video_frame_interpolation = c.interpolation;
    g_vsync_stall_fallback = c.stalled;
    EXPECT_EQ(host_vsync_mode_effective(), c.effective) << c.line;
    testing::internal::CaptureStdout();
    present_cadence_select();
    // The line gives a reason only when vsync was wanted and refused. With vsync 0 or with
    // interpolation it stops after the pacer's period, and a pacer period of 0 reports "uncapped"
    // whatever vsync asks for.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("quillrune: present cadence: ") + c.line + "\n");
  }
}

// Used as the highest scale the renderer allows. With the fixture's 240 reference lines, 4x means
// 960 lines.
int32_t ceiling_four() {
  return 4;
}
int32_t ceiling_one() {
  return 1;
}

class DynresSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PSX_DYNRES_FORCE");
    unsetenv("PSX_DYNRES_TRACE");
    saved_min_ = g_video_dynamic_resolution_min;
    saved_ref_ = g_resolution_reference_lines;
    saved_lines_ = g_resolution_lines_config;
    g_resolution_reference_lines = 240;
    g_resolution_lines_config = 0;
    // With this at 0 the set-up prints nothing and stays inactive, so the tests of levels need it
    // on.
    g_gl_ready = 1;
  }
  void TearDown() override {
    SetUp();
    g_gl_ready = 0;
    g_video_dynamic_resolution_min = saved_min_;
    g_resolution_reference_lines = saved_ref_;
    g_resolution_lines_config = saved_lines_;
    dynres_ceiling_seam(nullptr);
    dynres_setup();  // closes a trace file a case opened
  }
  static std::string run() {
    testing::internal::CaptureStdout();
    dynres_setup();
    return testing::internal::GetCapturedStdout();
  }
  int32_t saved_min_ = 0, saved_ref_ = 0, saved_lines_ = 0;
};

TEST_F(DynresSetup, FloorAndCeilingLevels) {
  dynres_ceiling_seam(ceiling_four);
  // The floor is given in lines and turned into a scale: 720 / 240 = 3x. The level then starts at
  // the ceiling, 4, not at the floor.
  g_video_dynamic_resolution_min = 720;
  EXPECT_EQ(run(), "quillrune: dynamic resolution on: 3x..4x (720..960 lines)\n");
  EXPECT_TRUE(g_dynres_active);
  EXPECT_EQ(g_dynres_load.level, 4);

  // "Match the requested resolution" as the floor: 1080 lines is level 5, cut to the ceiling.
  g_video_dynamic_resolution_min = -1;
  // 1080 / 240 is 4.5, rounded up to 5 and cut to 4. Floor and ceiling are then equal, which
  // leaves nothing to adjust, so the set-up reports itself inert.
  g_resolution_lines_config = 1080;
  EXPECT_EQ(run(), "quillrune: dynamic resolution inert (floor = ceiling): 4x..4x (960..960 lines)\n");
  EXPECT_FALSE(g_dynres_active);

  // A forced level turns it on and is clamped to floor..ceiling.
  setenv("PSX_DYNRES_FORCE", "2", 1);
  EXPECT_EQ(run(), "quillrune: dynamic resolution on: 4x..4x (960..960 lines)\n");
  // The forced 2 is below the floor of 4 and is raised to it. The same 4x..4x range that was inert
  // above counts as on once a level is forced.
  EXPECT_EQ(g_dynres_load.level, 4);
  EXPECT_EQ(g_dynres_load.forced, 4);
}

TEST_F(DynresSetup, TraceHeaderAndSilentCases) {
  qrtest::TempDir dir;
  const std::string trace = (dir.path() / "dynres.csv").string();
  setenv("PSX_DYNRES_TRACE", trace.c_str(), 1);
  dynres_ceiling_seam(ceiling_four);
  g_video_dynamic_resolution_min = 480;
  EXPECT_EQ(run(), "quillrune: dynamic resolution on: 2x..4x (480..960 lines)\n");
  ASSERT_NE(g_dynres_trace_file, nullptr);
  // The header may still sit in the stream's buffer, and read_file opens the file separately, so
  // it would not see it without a flush.
  std::fflush(g_dynres_trace_file);
  const std::vector<uint8_t> head = qrtest::read_file(trace);
  EXPECT_EQ(std::string(head.begin(), head.end()), "t_s,level,load,late,vblank_hz,decision\n");

  // No OpenGL renderer: not a word.
  g_gl_ready = 0;
  EXPECT_EQ(run(), "");
  EXPECT_FALSE(g_dynres_active);
  // A renderer fixed at 1x says so only when dynamic resolution was asked for.
  g_gl_ready = 1;
  dynres_ceiling_seam(ceiling_one);
  // The floor of 480 is still set here, yet nothing is printed: with this at 0, a configured floor
  // does not count as asking.
  g_dynres_env = 0;
  EXPECT_EQ(run(), "");
  g_dynres_env = 1;
  EXPECT_EQ(run(),
            "quillrune: dynamic resolution off: the internal scale is fixed here (1x, the high-resolution window, or "
            "dual raster)\n");
  g_dynres_env = -1;
}

}  // namespace
