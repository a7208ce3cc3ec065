// The frame hook's dynamic-resolution step: which hold reason wins, the first
// sample that only stores baselines, and the trace lines of closed windows.
#include "app/dynres_hook.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "app/after_load.h"
#include "app/dynres.h"
#include "app/host_pacing.h"
#include "app/host_refresh.h"
#include "gl/present.h"

namespace {

TEST(DynresHold, ReasonsAndTheirPrecedence) {
  struct Case {
    const char* what;
    DynresHoldInputs in;
    const char* reason;
    double hold_s;
    int32_t flag, soft;
  } cases[] = {
      {"nothing", {1, 0, 0, 0, 0, 0, 0, 0.0}, nullptr, 0.0, 0, 0},
      {"boot", {0, 0, 0, 0, 0, 0, 0, 0.0}, "boot", 0.0, 1, 0},
      {"game entry", {1, 1, 0, 0, 0, 0, 0, 0.0}, "game entry", 5.0, 0, 1},
      {"fast-forward replaces game entry", {1, 1, 1, 0, 0, 0, 0, 0.0}, "fast-forward", 1.0, 1, 0},
      {"FMV replaces fast-forward", {1, 0, 1, 1, 0, 0, 0, 0.0}, "FMV or no display", 1.0, 1, 0},
      {"overlay compile", {1, 0, 0, 1, 1, 0, 0, 0.0}, "overlay compile", 1.0, 1, 0},
      {"resim wins over overlay compile", {1, 0, 0, 0, 1, 1, 0, 0.0}, "resim", 1.0, 1, 0},
      {"window resize after game entry", {1, 1, 0, 0, 0, 0, 1, 0.0}, "window resize", 1.0, 0, 0},
      {"window resize keeps the boot flag", {0, 0, 0, 0, 0, 0, 1, 0.0}, "window resize", 1.0, 1, 0},
      {"savestate load alone is soft", {1, 0, 0, 0, 0, 0, 0, 2.0}, "savestate load", 2.0, 0, 1},
      {"savestate load takes the larger", {1, 1, 0, 0, 0, 0, 0, 2.0}, "savestate load", 5.0, 0, 1},
      {"savestate load after fast-forward", {1, 0, 1, 0, 0, 0, 0, 2.0}, "savestate load", 2.0, 1, 0},
      {"savestate load shorter than game entry", {1, 1, 0, 0, 0, 0, 0, 0.5}, "savestate load", 5.0, 0, 1},
  };
  for (const Case& k : cases) {
    const DynresHold h = dynres_hold_decide(k.in);
    if (k.reason)
      EXPECT_STREQ(h.reason, k.reason) << k.what;
    else
      EXPECT_EQ(h.reason, nullptr) << k.what;
    EXPECT_EQ(h.hold_s, k.hold_s) << k.what;
    EXPECT_EQ(h.hold_flag, k.flag) << k.what;
    EXPECT_EQ(h.soft, k.soft) << k.what;
  }
}

// A fixed clock advanced by hand and scripted inputs.
uint64_t g_ticks = 1000;
uint64_t ticks() {
  return g_ticks;
}
uint64_t frequency() {
  return 1000;  // milliseconds
}
DynresHookInputs g_in{};
DynresHookInputs inputs() {
  return g_in;
}

class DynresHookStep : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_period_ = g_pacing_period_ms;
    g_pacing_period_ms = 125.0;
    g_ticks = 1000;
    g_in = DynresHookInputs{1, 0, 0, 0, 0, 1, 640, 480, 0};
    dynres_clock_seam(ticks, frequency);
    dynres_hook_inputs_seam(inputs);
    dynres_hook_reset();
    dynres_load_init(&g_dynres_load, nullptr, 1, 4, 4);
    trace_ = std::tmpfile();
    g_dynres_trace_file = trace_;
    g_dynres_start_s = 1.0;
  }
  void TearDown() override {
    g_dynres_trace_file = nullptr;
    if (trace_) std::fclose(trace_);
    dynres_clock_seam(nullptr, nullptr);
    dynres_hook_inputs_seam(nullptr);
    dynres_hook_reset();
    g_pacing_period_ms = saved_period_;
  }
  void frame() {
    g_ticks += 125;
    dynres_frame_step();
  }
  std::string trace() {
    std::fflush(trace_);
    std::rewind(trace_);
    std::string s;
    char buf[256];
    while (std::fgets(buf, sizeof buf, trace_)) s += buf;
    return s;
  }
  double saved_period_ = 0.0;
  std::FILE* trace_ = nullptr;
};

TEST_F(DynresHookStep, TheFirstSampleOnlyStoresBaselines) {
  dynres_frame_step();
  EXPECT_STREQ(g_dynres_hook_report.hold_reason, "");
  EXPECT_EQ(g_dynres_load.busy_until, 0.0);
  frame();  // the game was entered before this sample: a 5 s hold
  EXPECT_STREQ(g_dynres_hook_report.hold_reason, "game entry");
  EXPECT_DOUBLE_EQ(g_dynres_load.busy_until, 1.125 + 5.0);
}

TEST_F(DynresHookStep, AWindowResizeCountsOnlyOnceTheSizeWasKnown) {
  dynres_frame_step();
  frame();
  EXPECT_STREQ(g_dynres_hook_report.hold_reason, "game entry");  // 640 x 480 first seen: no resize
  g_in.window_w = 800;
  frame();
  EXPECT_STREQ(g_dynres_hook_report.hold_reason, "window resize");
}

TEST_F(DynresHookStep, ClosedLoadWindowsWriteTraceLines) {
  g_in.game_entered = 0;  // "boot": frames are skipped, nothing measured
  dynres_frame_step();
  for (int i = 0; i < 8; ++i) frame();
  EXPECT_EQ(g_dynres_load.windows, 0u);
  EXPECT_STREQ(g_dynres_hook_report.hold_reason, "boot");
  g_in.game_entered = 1;
  g_dynres_savestate_hold_request = 0.5;  // shorter than game entry's 5 s
  frame();
  EXPECT_STREQ(g_dynres_hook_report.hold_reason, "savestate load");
  EXPECT_EQ(g_dynres_savestate_hold_request, 0.0);
  while (g_dynres_load.windows < 2) frame();
  const std::string t = trace();
  // Busy the whole interval (nothing waits): the second window steps down.
  EXPECT_TRUE(std::regex_match(
      t,
      std::regex("[0-9]+\\.[0-9]{3},4,1\\.000,0,8\\.00,\n[0-9]+\\.[0-9]{3},3,1\\.000,0,8\\.00,busy for two windows\n")))
      << t;
  EXPECT_STREQ(g_dynres_hook_report.hold_reason, "");
}

// With the render thread the cost controller takes over at the current level,
// GPU timing is switched on, game entry's soft hold is cut to half a second,
// and each closed window writes a render-thread trace line under its header.
TEST_F(DynresHookStep, TheRenderThreadHandsTheStepToTheCostController) {
  dynres_cost_init(&g_dynres_cost, nullptr, 1, 4, 4);
  dynres_load_force(&g_dynres_load, 3);
  const int32_t saved_floor = g_dynres_floor_level, saved_ceiling = g_dynres_ceiling_level;
  g_dynres_floor_level = 1;
  g_dynres_ceiling_level = 4;
  g_in.render_thread = 1;
  dynres_gpu_timing_enable(0);
  dynres_frame_step();
  frame();
  EXPECT_EQ(dynres_gpu_timing_enable(1), 1);
  EXPECT_EQ(g_dynres_cost.forced, 3);
  EXPECT_EQ(g_dynres_cost.level, 3);
  EXPECT_STREQ(g_dynres_hook_report.hold_reason, "game entry");
  EXPECT_DOUBLE_EQ(g_dynres_cost.busy_until, 1.125 + 0.5);
  EXPECT_EQ(g_dynres_cost.fast_armed, 1);
  dynres_cost_force(&g_dynres_cost, 0);
  while (g_dynres_cost.windows < 2) frame();
  const std::string t = trace();
  EXPECT_TRUE(std::regex_match(
      t, std::regex("# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision\n"
                    "([0-9]+\\.[0-9]{3},3,0\\.000,0\\.000,0\\.00,0\\.00,0\\.00,0,\n){2}")))
      << t;
  EXPECT_EQ(g_dynres_cost.thin_windows, 2u);  // no GPU-timed frames without a render thread
  dynres_gpu_timing_enable(0);
  g_dynres_floor_level = saved_floor;
  g_dynres_ceiling_level = saved_ceiling;
}

}  // namespace
