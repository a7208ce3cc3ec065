// The frame pacer on a scripted counter and the driver-vsync rule.
#include "app/frame_pacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "app/host_pacing.h"
#include "core/env.h"

namespace {

// A counter in microseconds that moves one tick per read (so a spin ends) and
// jumps by the slept time, plus the timer's lateness, on each sleep.
struct FakeClock {
  uint64_t now = 1'000'000;
  uint64_t frequency = 1'000'000;
  uint64_t late_us = 0;
  int reads = 0;
  std::vector<uint64_t> sleeps;  // microseconds asked for
};
FakeClock* g_fake = nullptr;

uint64_t fake_counter() {
  ++g_fake->reads;
  return g_fake->now++;
}
uint64_t fake_frequency() {
  return g_fake->frequency;
}
void fake_sleep(uint64_t us) {
  g_fake->sleeps.push_back(us);
  g_fake->now += (us + g_fake->late_us) * g_fake->frequency / 1'000'000;
}

class FramePacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &clock_;
    const PacerClock c{fake_counter, fake_frequency, fake_sleep};
    frame_pacer_clock_set(&c);
    frame_pacer_wake_reset();
  }
  void TearDown() override {
    frame_pacer_clock_set(nullptr);
    frame_pacer_wake_reset();
    g_fake = nullptr;
  }
  // One early call `remaining_us` before the deadline; answers the ticks the
  // call returned after the deadline (0 when on time) and leaves in spun_ the
  // counter reads after the last sleep (the spin).
  uint64_t wait_early(uint64_t remaining_us) {
    const uint64_t deadline = clock_.now + remaining_us + 1;
    pacer_.next_deadline = deadline;
    clock_.sleeps.clear();
    frame_pacer_wait(&pacer_, kNtscFramePeriodMs);
    EXPECT_EQ(pacer_.next_deadline, deadline + kPeriod);
    spun_ = clock_.now - woke_at_last_sleep(deadline - remaining_us - 1);
    return clock_.now > deadline ? clock_.now - deadline - 1 : 0;
  }
  uint64_t woke_at_last_sleep(uint64_t start) const {
    uint64_t t = start + 2;  // the two entry reads
    for (uint64_t us : clock_.sleeps) t += us + clock_.late_us + 1;
    return t;
  }
  FakeClock clock_;
  FramePacer pacer_{0};
  uint64_t spun_ = 0;
  // 1000 / 59.94 ms on a microsecond counter, truncated.
  static constexpr uint64_t kPeriod = 16683;
};

TEST_F(FramePacerTest, FirstCallStartsTheGridWithoutWaiting) {
  frame_pacer_wait(&pacer_, kNtscFramePeriodMs);
  EXPECT_EQ(pacer_.next_deadline, 1'000'000u + kPeriod);
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(clock_.reads, 1);
}

TEST_F(FramePacerTest, LateCallsKeepOrRestartTheGrid) {
  struct Case {
    uint64_t periods_late;
    bool restarts;
  } cases[] = {{0, false}, {5, false}, {11, false}, {12, true}, {13, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.periods_late);
    const uint64_t deadline = 5'000'000;
    pacer_.next_deadline = deadline;
    clock_.now = deadline + c.periods_late * kPeriod;
    clock_.sleeps.clear();
    frame_pacer_wait(&pacer_, kNtscFramePeriodMs);
    const uint64_t expected = c.restarts ? deadline + c.periods_late * kPeriod + kPeriod : deadline + kPeriod;
    EXPECT_EQ(pacer_.next_deadline, expected);
    EXPECT_TRUE(clock_.sleeps.empty());
  }
}

TEST_F(FramePacerTest, EarlyCallsSleepToTheWakeMarginThenSpinToTheDeadline) {
  struct Case {
    uint64_t remaining_us;
    uint64_t late_us;
    size_t sleeps;
  } cases[] = {
      {100, 0, 0},          // inside the spin margin: spin only
      {10000, 0, 2},        // a sleep that measures the timer, one to the margin it found, the spin
      {10000, 700, 1},      // a late timer is met by the margin before it is measured
      {3 * kPeriod, 0, 3},  // one sleep is capped at one period
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remaining_us);
    frame_pacer_wake_reset();
    clock_.late_us = c.late_us;
    // Returned at the deadline, not before and not a frame later.
    EXPECT_EQ(wait_early(c.remaining_us), 0u);
    EXPECT_EQ(clock_.sleeps.size(), c.sleeps);
    for (uint64_t us : clock_.sleeps) EXPECT_LE(us, kPeriod);
  }
}

TEST_F(FramePacerTest, TheSpinFollowsTheTimersMeasuredLateness) {
  // A timer that wakes 300 us late: after the first sleep measured it, each
  // frame spins a few hundred microseconds, not the milliseconds of a
  // whole-millisecond sleep, and is never late.
  clock_.late_us = 300;
  for (int frame = 0; frame < 10; ++frame) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(wait_early(12000), 0u);
    if (frame > 0) {
      EXPECT_LT(spun_, 300u);
    }
  }
  EXPECT_NEAR(static_cast<double>(frame_pacer_wake_late_us()), 300.0, 2.0);
  // One slow wake among quick ones makes that frame a little late and
  // leaves the spin as it was.
  clock_.late_us = 2000;
  EXPECT_LT(wait_early(12000), 2000u);
  clock_.late_us = 300;
  for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(wait_early(12000), 0u);
  EXPECT_LT(spun_, 300u);
  // The timer gets slower for good: only the first few frames that meet it
  // return late, each by less than the change.
  clock_.late_us = 900;
  uint64_t late_frames = 0;
  for (int frame = 0; frame < 20; ++frame) {
    const uint64_t late = wait_early(12000);
    EXPECT_LT(late, 600u);
    late_frames += late != 0;
  }
  EXPECT_LE(late_frames, 4u);
  EXPECT_EQ(wait_early(12000), 0u);
  // And quicker again: the margin is let go of within a few dozen frames.
  clock_.late_us = 100;
  for (int frame = 0; frame < 60; ++frame) EXPECT_EQ(wait_early(12000), 0u);
  EXPECT_LT(spun_, 300u);
  // A stall of the whole machine during a sleep is not the timer's habit.
  clock_.late_us = 50000;
  wait_early(12000);
  EXPECT_LT(frame_pacer_wake_late_us(), 1000u);
}

TEST_F(FramePacerTest, ZeroFrequencyOrPeriodNeverWaits) {
  clock_.frequency = 0;
  frame_pacer_wait(&pacer_, kNtscFramePeriodMs);
  frame_pacer_wait(&pacer_, kNtscFramePeriodMs);
  EXPECT_TRUE(clock_.sleeps.empty());
  clock_.frequency = 1'000'000;
  for (double period : {0.0, -5.0, std::nan(""), 1e-9}) {
    pacer_.next_deadline = 0;
    for (int i = 0; i < 3; ++i) {
      const int reads = clock_.reads;
      frame_pacer_wait(&pacer_, period);
      EXPECT_EQ(clock_.reads, reads + 1) << period;
    }
    EXPECT_TRUE(clock_.sleeps.empty());
  }
}

TEST(PaceSleepMs, OnePassOfTheSleepRule) {
  EXPECT_EQ(pace_sleep_ms(100, 100, 1000, 1000), 0u);  // at the deadline
  EXPECT_EQ(pace_sleep_ms(100, 50, 1000, 1000), 0u);   // past it
  EXPECT_EQ(pace_sleep_ms(0, 100, 0, 1000), 0u);       // no frequency
  EXPECT_EQ(pace_sleep_ms(0, 1, 1000, 1000), 0u);      // 1 ms
  EXPECT_EQ(pace_sleep_ms(0, 2, 1000, 1000), 1u);      // 2 ms
  EXPECT_EQ(pace_sleep_ms(0, 100, 1000, 16), 15u);     // capped
  EXPECT_EQ(pace_sleep_ms(0, UINT64_MAX, 1'000'000'000, UINT64_MAX), UINT32_MAX);
}

TEST_F(FramePacerTest, FrameTimeMarkOnlyWithPerfDiagnostics) {
  ::unsetenv("PSX_RUNTIME_PERF_DIAG");
  env_cache_reset();
  const uint64_t before = frame_time_mark_get();
  frame_time_mark();
  EXPECT_EQ(frame_time_mark_get(), before);
  ::setenv("PSX_RUNTIME_PERF_DIAG", "0", 1);
  env_cache_reset();
  frame_time_mark();
  EXPECT_EQ(frame_time_mark_get(), before);
  ::setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
  env_cache_reset();
  clock_.now = 777'000;
  frame_time_mark();
  EXPECT_EQ(frame_time_mark_get(), 777'000u);
  ::unsetenv("PSX_RUNTIME_PERF_DIAG");
  env_cache_reset();
}

VsyncRefreshQuery passing_query() {
  VsyncRefreshQuery q{};
  q.vsync_mode = 1;
  q.pacer_period_ms = kNtscFramePeriodMs;
  q.panel_hz = 60.0;
  q.guest_period_ms = kNtscFramePeriodMs;
  return q;
}

TEST(VsyncRefreshRule, PanelWithinTwoPercentOfTheGuestRate) {
  struct Case {
    const char* name;
    void (*change)(VsyncRefreshQuery&);
    bool expected;
  } cases[] = {
      {"60 Hz panel, NTSC guest", [](VsyncRefreshQuery&) {}, true},
      {"75 Hz panel", [](VsyncRefreshQuery& q) { q.panel_hz = 75.0; }, false},
      {"61.1 Hz, inside 2 %", [](VsyncRefreshQuery& q) { q.panel_hz = 61.1; }, true},
      {"61.2 Hz, outside 2 %", [](VsyncRefreshQuery& q) { q.panel_hz = 61.2; }, false},
      {"50 Hz panel, PAL guest", [](VsyncRefreshQuery& q) { q.panel_hz = 50.0, q.guest_period_ms = kPalFramePeriodMs; },
       true},
      {"60 Hz panel, PAL guest", [](VsyncRefreshQuery& q) { q.guest_period_ms = kPalFramePeriodMs; }, false},
      {"adaptive", [](VsyncRefreshQuery& q) { q.vsync_mode = -1; }, true},
      {"vsync off", [](VsyncRefreshQuery& q) { q.vsync_mode = 0; }, false},
      {"variable refresh", [](VsyncRefreshQuery& q) { q.vsync_mode = 2; }, false},
      {"vrr on a 59.94 Hz panel", [](VsyncRefreshQuery& q) { q.vsync_mode = 2, q.panel_hz = 59.94; }, false},
      {"stall fallback", [](VsyncRefreshQuery& q) { q.stall_fallback = 1; }, false},
      {"no pacer", [](VsyncRefreshQuery& q) { q.pacer_period_ms = 0.0; }, false},
      {"frame interpolation", [](VsyncRefreshQuery& q) { q.frame_interpolation = true; }, false},
      {"lockstep", [](VsyncRefreshQuery& q) { q.lockstep_armed = true; }, false},
      {"netplay", [](VsyncRefreshQuery& q) { q.netplay_active = true; }, false},
      {"panel unknown", [](VsyncRefreshQuery& q) { q.panel_hz = 0.0; }, false},
      {"guest period unknown", [](VsyncRefreshQuery& q) { q.guest_period_ms = 0.0; }, false},
  };
  for (const Case& c : cases) {
    VsyncRefreshQuery q = passing_query();
    c.change(q);
    EXPECT_EQ(vsync_refresh_rule(q), c.expected) << c.name;
  }
}

TEST(VsyncRefreshRule, HostStateFeedsTheRule) {
  const double panel = g_host_panel_hz;
  const int32_t stall = g_vsync_stall_fallback;
  g_host_panel_hz = 60.0;
  g_vsync_stall_fallback = 0;
  EXPECT_TRUE(host_vsync_matches_refresh(1, false));
  EXPECT_FALSE(host_vsync_matches_refresh(1, true));
  EXPECT_FALSE(host_vsync_matches_refresh(2, false));
  g_vsync_stall_fallback = 1;
  EXPECT_FALSE(host_vsync_matches_refresh(1, false));
  g_vsync_stall_fallback = 0;
  g_host_panel_hz = 75.0;
  EXPECT_FALSE(host_vsync_matches_refresh(1, false));
  g_host_panel_hz = panel;
  g_vsync_stall_fallback = stall;
}

}  // namespace
