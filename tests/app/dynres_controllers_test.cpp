// The two dynamic-resolution controllers driven by scripted samples: where
// they step, why, and how they back off when a step did not help.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/dynres.h"
#include "app/host_refresh.h"

namespace {

// ---- load controller ----

// Frames of 1/8 s keep every time exact; four of them close a window.
constexpr double kP = 0.125;

struct LoadRun {
  DynresLoadController c{};
  double now = 0.0;
  explicit LoadRun(int32_t floor, int32_t ceiling, int32_t level) {
    dynres_load_init(&c, nullptr, floor, ceiling, level);
  }
  // One frame at `load` (busy = load x period); interval = period x late_factor.
  int32_t frame(double load, double late_factor = 1.0) {
    now += kP;
    DynresLoadSample s{kP, kP * late_factor, load * kP, 0};
    return dynres_load_step(&c, now, &s);
  }
  int32_t window(double load) {
    int32_t level = c.level;
    for (int i = 0; i < 4; ++i) level = frame(load);
    return level;
  }
};

TEST(DynresLoad, InitClampsFloorCeilingAndLevel) {
  struct Case {
    int32_t floor, ceiling, level;
    int32_t want_floor, want_ceiling, want_level;
  } cases[] = {
      {1, 4, 4, 1, 4, 4}, {0, 1, 5, 1, 1, 1}, {6, 4, 1, 4, 4, 4}, {2, 40, 99, 2, 32, 32}, {-3, 8, 0, 1, 8, 1},
  };
  for (const Case& k : cases) {
    DynresLoadController c{};
    EXPECT_STREQ(dynres_load_init(&c, nullptr, k.floor, k.ceiling, k.level), "start");
    EXPECT_EQ(c.floor, k.want_floor) << k.floor << " " << k.ceiling;
    EXPECT_EQ(c.ceiling, k.want_ceiling);
    EXPECT_EQ(c.level, k.want_level);
  }
}

TEST(DynresLoad, DownStepGoesToTheHighestLevelPredictedWithinTarget) {
  LoadRun r(1, 8, 8);
  EXPECT_NEAR(dynres_load_predict(&r.c, 1.2, 8, 6), 0.885, 0.001);
  EXPECT_EQ(r.window(1.2), 8);  // one window is not yet busy without late frames
  EXPECT_EQ(r.window(1.2), 5);
  EXPECT_STREQ(r.c.reason, "busy for two windows");
  EXPECT_EQ(r.c.downs, 1u);
}

TEST(DynresLoad, BusyNeedsTwoWindowsAboveTheLineOrLateFrames) {
  struct Case {
    double first, second;
    double late_factor;
    int32_t want_level;
    const char* reason;
  } cases[] = {
      {0.93, 0.95, 1.0, 6, "busy for two windows"},
      {0.91, 0.95, 1.0, 8, "start"},
      {0.50, 0.95, 1.2, 6, "busy with late frames"},  // late frames make one window enough
      {0.50, 0.85, 1.2, 8, "start"},
  };
  for (const Case& k : cases) {
    LoadRun r(1, 8, 8);
    r.window(k.first);
    for (int i = 0; i < 4; ++i) r.frame(k.second, k.late_factor);
    EXPECT_EQ(r.c.level, k.want_level) << k.first << " then " << k.second;
    EXPECT_STREQ(r.c.reason, k.reason) << k.first << " then " << k.second;
  }
}

TEST(DynresLoad, FloorEqualToCeilingNeverSteps) {
  LoadRun r(4, 4, 4);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(r.window(i % 2 ? 1.5 : 0.1), 4);
  EXPECT_EQ(r.c.downs + r.c.ups, 0u);
}

// A down step from 6 to 5 that leaves the load where it was: undone a second
// after the verifying window, then down steps blocked 30, 60, 120, 240, 480 s,
// and 30 s again once 300 s passed without a failure.
TEST(DynresLoad, FailedDownStepsAreUndoneAndBackedOffExponentially) {
  LoadRun r(1, 8, 6);
  std::vector<double> blocks;
  double verified_at = -1.0;
  bool undone_checked = false;
  while (r.now < 2000.0 && blocks.size() < 6) {
    const int32_t before = r.c.level;
    const uint64_t undos = r.c.undos;
    r.window(0.95);
    if (r.c.reason == std::string("down step did not lower the load (not resolution-bound)") &&
        r.c.reason_time == r.now) {
      EXPECT_EQ(before, 5);
      blocks.push_back(r.c.down_blocked_until - r.now);
      verified_at = r.now;
    }
    if (r.c.undos != undos) {
      EXPECT_EQ(r.c.level, 6);
      EXPECT_GE(r.now, verified_at + 1.0);
      EXPECT_LT(r.now, verified_at + 1.5);  // the first window that closes a second later
      undone_checked = true;
    }
  }
  EXPECT_TRUE(undone_checked);
  EXPECT_EQ(blocks, (std::vector<double>{30, 60, 120, 240, 480, 30}));
}

// Level 7 comfortable only when it is not: an up step to 7 left again within
// 10 s blocks 7 for 10, 20, 40, 80, 160, 160 s; 60 s at 7 resets the penalty.
TEST(DynresLoad, LevelsLeftSoonAfterAnUpStepArePenalised) {
  LoadRun r(1, 7, 6);
  bool heavy_at_7 = true;
  auto load = [&] { return r.c.level >= 7 && heavy_at_7 ? 0.95 : 0.3; };
  std::vector<double> cooldowns;
  while (r.now < 3000.0 && cooldowns.size() < 6) {
    const int32_t before = r.c.level;
    r.frame(load());
    if (before == 7 && r.c.level < 7) cooldowns.push_back(dynres_load_level_cooldown(&r.c, 7, r.now));
  }
  EXPECT_EQ(cooldowns, (std::vector<double>{10, 20, 40, 80, 160, 160}));
  EXPECT_EQ(r.c.relapses, 6u);

  heavy_at_7 = false;
  while (r.c.level < 7 && r.now < 5000.0) r.frame(load());
  ASSERT_EQ(r.c.level, 7);
  const double entered = r.now;
  while (r.now < entered + 61.0) r.frame(load());
  EXPECT_EQ(r.c.penalty[7], 10.0);
}

TEST(DynresLoad, UpStepsWaitForAFrameWithTheChangeCostIdle) {
  LoadRun r(1, 8, 4);
  for (int i = 0; i < 40; ++i) dynres_level_change_average(&r.c, 0.012);
  EXPECT_NEAR(r.c.change_cost_s, 0.012, 1e-5);
  dynres_level_change_average(&r.c, 0.0);  // nothing measured changes nothing
  EXPECT_NEAR(r.c.change_cost_s, 0.012, 1e-5);
  while (!r.c.up_ready && r.now < 20.0) r.window(0.3);
  ASSERT_TRUE(r.c.up_ready);
  // Idle time 0.125 - busy: 0.010 s is too little, 0.013 s is enough.
  EXPECT_EQ(r.frame((kP - 0.010) / kP), 4);
  EXPECT_EQ(r.frame((kP - 0.013) / kP), 5);
  EXPECT_STREQ(r.c.reason, "headroom");
}

TEST(DynresLoad, HoldsGapsAndForcingThrowTheWindowAway) {
  LoadRun r(1, 8, 8);
  r.window(1.2);
  dynres_load_note_busy(&r.c, r.now, 1.0);
  EXPECT_EQ(r.c.prev_load, -1.0);
  r.window(1.2);  // inside the hold: not measured
  r.window(1.2);
  EXPECT_EQ(r.c.level, 8);
  r.now += kP;
  DynresLoadSample gap{kP, 5 * kP, kP, 0};
  EXPECT_EQ(dynres_load_step(&r.c, r.now, &gap), 8);
  EXPECT_STREQ(r.c.reason, "gap");
  EXPECT_EQ(dynres_load_force(&r.c, 3), 3);
  EXPECT_STREQ(r.c.reason, "forced");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(r.window(0.1), 3);
  EXPECT_EQ(dynres_load_force(&r.c, 0), 3);
  EXPECT_STREQ(r.c.reason, "force released");
  EXPECT_EQ(r.c.forced, 0);
}

TEST(DynresApply, ForceSetAnswersMinusOneWhileOff) {
  const uint8_t saved = g_dynres_active;
  g_dynres_active = 0;
  dynres_load_init(&g_dynres_load, nullptr, 1, 4, 4);
  EXPECT_EQ(dynres_force_set(2), -1);
  EXPECT_EQ(g_dynres_load.level, 4);
  EXPECT_EQ(g_dynres_load.forced, 0);
  g_dynres_active = saved;
}

// ---- cost controller ----

constexpr double kCP = 0.025;  // ten frames close a window

struct CostRun {
  DynresCostController c{};
  double now = 0.0;
  explicit CostRun(int32_t floor, int32_t ceiling, int32_t level) {
    dynres_cost_init(&c, nullptr, floor, ceiling, level);
  }
  // One window of ten frames: GPU cost share `cost`, ring-wait share `bp`,
  // `timed` of them GPU-timed, intervals stretched by `interval_factor`.
  int32_t window(double cost, double bp = 0.0, int timed = 10, double interval_factor = 1.0) {
    int32_t level = c.level;
    for (int i = 0; i < 10; ++i) {
      now += kCP;
      const double interval = kCP * interval_factor;
      DynresCostSample s{kCP, interval, i < timed ? 1 : 0, i < timed ? cost * kCP : 0.0, bp * interval, 0, 0.0};
      level = dynres_cost_step(&c, now, &s);
    }
    return level;
  }
};

TEST(DynresCost, ThinWindowsAreCountedAndNotJudged) {
  CostRun r(1, 8, 8);
  EXPECT_EQ(r.window(3.0, 0.0, 4), 8);
  EXPECT_EQ(r.c.thin_windows, 1u);
  EXPECT_EQ(r.c.windows, 1u);
  EXPECT_EQ(r.window(3.0, 0.0, 5), 4);  // 5 of 10 is enough
}

TEST(DynresCost, WhenAndWhyItStepsDown) {
  struct Case {
    int32_t level;
    double cost, bp;
    int windows;
    int32_t want_level;
    const char* reason;
    uint64_t fast;
  } cases[] = {
      {8, 0.5, 0.06, 1, 7, "queue full (render thread behind)", 0},
      {8, 0.9, 0.0, 1, 8, "start", 0},
      {8, 0.9, 0.0, 2, 7, "render cost over budget", 0},
      {8, 1.0, 0.0, 1, 7, "render cost over the interval", 0},
      {8, 2.0, 0.0, 1, 4, "fast descent (predicted from area)", 1},
      {1, 2.0, 0.0, 1, 1, "over budget at the floor", 0},
  };
  for (const Case& k : cases) {
    CostRun r(1, 8, k.level);
    for (int i = 0; i < k.windows; ++i) r.window(k.cost, k.bp);
    EXPECT_EQ(r.c.level, k.want_level) << k.cost << " " << k.bp << " x" << k.windows;
    EXPECT_STREQ(r.c.reason, k.reason) << k.cost << " " << k.bp << " x" << k.windows;
    EXPECT_EQ(r.c.fast_descents, k.fast);
  }
}

TEST(DynresCost, TwoFailedDownStepsReturnAndBlock) {
  CostRun r(1, 8, 6);
  std::vector<int32_t> levels;
  for (int i = 0; i < 7; ++i) levels.push_back(r.window(0.9));
  // over, step to 5, unjudged, first strike (+over), step to 4, unjudged, second strike.
  EXPECT_EQ(levels, (std::vector<int32_t>{6, 5, 5, 5, 4, 4, 6}));
  EXPECT_STREQ(r.c.reason, "two down steps did not lower the cost: undone, down steps blocked");
  EXPECT_DOUBLE_EQ(r.c.down_blocked_until - r.now, 20.0);
  EXPECT_EQ(r.c.undos, 1u);
  const double blocked_until = r.c.down_blocked_until;
  while (r.now + 0.25 < blocked_until - 1e-6) EXPECT_EQ(r.window(0.9), 6);
  r.window(0.9);
  r.window(0.9);
  EXPECT_EQ(r.c.level, 5);  // allowed again
}

TEST(DynresCost, ADownStepThatClearedTheRingWaitSucceeds) {
  CostRun r(1, 8, 6);
  r.window(0.5, 0.07);
  ASSERT_EQ(r.c.level, 5);
  r.window(0.5, 0.005);
  r.window(0.5, 0.005);  // verifying: the cost did not drop, but the ring wait went
  EXPECT_EQ(r.c.strike, 0);
  EXPECT_EQ(r.c.level, 5);
  EXPECT_EQ(r.c.down_blocked_until, 0.0);
}

TEST(DynresCost, GuestBoundWindowsNeverStepDownAndCollectHeadroom) {
  CostRun r(1, 8, 6);
  for (int i = 0; i < 4; ++i) r.window(0.9, 0.0, 10, 1.2);
  EXPECT_EQ(r.c.level, 6);
  EXPECT_EQ(r.c.guest_bound, 1);
  EXPECT_EQ(r.c.guest_bound_windows, 4u);
  EXPECT_EQ(r.c.over_budget, 0);
  EXPECT_STREQ(r.c.reason, "guest-bound (no step)");
  for (int i = 0; i < 4; ++i) r.window(0.2, 0.0, 10, 1.2);
  EXPECT_GT(r.c.headroom_s, 0.9);
}

TEST(DynresCost, HeadroomStepsUpAndDisarmsFastDescent) {
  CostRun r(1, 8, 6);
  double stepped_at = -1.0;
  while (r.now < 10.0 && stepped_at < 0.0) {
    r.window(0.3);
    if (r.c.level == 7) stepped_at = r.now;
  }
  EXPECT_NEAR(stepped_at, 3.0, 0.01);  // three seconds of headroom
  EXPECT_STREQ(r.c.reason, "headroom");
  EXPECT_EQ(r.c.fast_armed, 0);
  dynres_cost_arm_fast_descent(&r.c);
  EXPECT_EQ(r.c.fast_armed, 1);
}

TEST(DynresCost, ForcingHoldsTheLevel) {
  CostRun r(2, 8, 8);
  EXPECT_EQ(dynres_cost_force(&r.c, 1), 2);
  EXPECT_EQ(r.c.forced, 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.window(3.0), 2);
  EXPECT_EQ(dynres_cost_force(&r.c, 0), 2);
  EXPECT_STREQ(r.c.reason, "force released");
}

}  // namespace
