// Frame generation's pacing arithmetic and its four trackers.
#include "gl/framegen_cadence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Guest fields per second. 2 / kNtsc is a game drawing every second field, about 33.4 ms per
// frame.
constexpr double kNtsc = 59.94;

TEST(FramegenCadence, MultipleSpansTheGuestFrameWithSlack) {
  // `k` is the number of host refreshes per guest frame. One guest frame at 30 fps lasts about 4.8
  // refreshes at 144 Hz, so k is 5; at 60 Hz it lasts 2.002, and the slack keeps k at 2 instead of
  // 3. Zero or NaN input gives 0, and 64 is the upper bound.
  struct Case {
    double period, host;
    int k;
  } cases[] = {
      {2 / kNtsc, 60.0, 2},   // 30 fps on 60 Hz
      {2 / kNtsc, 144.0, 5},  // 4 x 30 / 144 is short of 0.985, 5 x is not
      {1 / kNtsc, 60.0, 1},
      {2 / kNtsc, 120.0, 4},
      {0.0, 60.0, 0},
      {2 / kNtsc, 0.0, 0},
      {2 / kNtsc, std::numeric_limits<double>::quiet_NaN(), 0},
      {100.0, 60.0, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(framegen_cadence_multiple(c.period, c.host), c.k) << c.period << " " << c.host;
    if (c.k > 0) {
      // The resulting output rate is k frames per guest period: 5 / 0.03337 is about 149.9 per
      // second. Without a usable period the host rate comes back unchanged.
      EXPECT_DOUBLE_EQ(framegen_cadence_fraction(c.period, c.host), c.k / c.period);
    }
  }
  EXPECT_DOUBLE_EQ(framegen_cadence_fraction(0.0, 75.0), 75.0);
}

TEST(FramegenCadence, IntervalPhaseAndDeadlines) {
  // A known rate wins: 1 / 50 = 0.02. Without one, the period is shared among the generated frames
  // and the real one, 0.1 / (3 + 1) = 0.025. A negative period gives 0.
  EXPECT_DOUBLE_EQ(framegen_frame_interval(0.1, 50.0, 3), 0.02);
  EXPECT_DOUBLE_EQ(framegen_frame_interval(0.1, 0.0, 3), 0.025);
  EXPECT_DOUBLE_EQ(framegen_frame_interval(0.1, 0.0, 0), 0.1);
  EXPECT_DOUBLE_EQ(framegen_frame_interval(-1.0, 0.0, 0), 0.0);

  // The first two arguments are added and divided by the third: (0 + 16) / 32 = 0.5. A sum that
  // reaches the whole length, or a length of 0, gives 0.
  EXPECT_DOUBLE_EQ(framegen_phase(0, 16, 32), 0.5);
  EXPECT_DOUBLE_EQ(framegen_phase(16, 16, 32), 0.0) << "a phase at the next real frame is none";
  EXPECT_DOUBLE_EQ(framegen_phase(0, 16, 0), 0.0);

  // Arguments are the previous deadline, now and the interval. At 1030 the scheduled 1100 is still
  // 70 away and is kept; at 1060 only 40 remain, so the next deadline is a full interval from now.
  // The same happens without a previous deadline, or when now lies before it.
  EXPECT_EQ(framegen_next_deadline(1000, 1030, 100), 1100u);
  EXPECT_EQ(framegen_next_deadline(1000, 1060, 100), 1160u);
  EXPECT_EQ(framegen_next_deadline(0, 1060, 100), 1160u);
  EXPECT_EQ(framegen_next_deadline(1000, 900, 100), 1000u);
}

TEST(FramegenCadence, PlanCountUnderTheBudget) {
  // B is the share of the guest frame that may be spent, about 28.4 ms of 33.4. With g output
  // frames per guest frame, at most g - 1 are generated. At 150 per second, a real cost of 5 ms
  // and 10 ms per generated frame, 23.4 ms are left and two fit.
  const double P = 2 / kNtsc, B = 0.85 * P;
  struct Case {
    double rate, real, gen;
    int ceiling, n;
  } cases[] = {
      {60.0, 0.0, 0.0, 15, 1},              // no estimate: one frame
      {60.0, B - B / 3 + 1e-6, 0.0, 15, 0}, // less than a third left
      {60.0, B - B / 3 - 1e-6, 0.0, 15, 1},
      {150.0, 0.005, 0.001, 15, 4},         // g = 5
      {150.0, 0.005, 0.001, 2, 2},          // the ceiling
      {150.0, 0.005, 0.01, 15, 2},          // floor(left / gen)
      {150.0, 0.005, 0.5, 15, 0},
      {60.0, B, 0.001, 15, 0},              // nothing left
      {30.0, 0.0, 0.001, 15, 0},            // g = 1
      {0.0, 0.0, 0.001, 15, 0},
      {60.0, 0.0, 0.001, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(framegen_plan_count(P, c.rate, c.real, c.gen, 0.85, c.ceiling), c.n)
        << c.rate << " " << c.real << " " << c.gen << " " << c.ceiling;
}

TEST(FramegenCadence, CostAverageProbesOncePerHoldAndBacksOff) {
  FrameGenCostAverage a;
  // The first two samples are dropped as warm-up and counted in `cold`. After that the first
  // sample becomes the average, and later ones enter with weight 0.2: 0.8 x 0.010 + 0.2 x 0.020 =
  // 0.012. Negative samples are ignored.
  framegen_cost_skip(&a, 2);
  framegen_cost_sample(&a, 0.010, 0.0);
  framegen_cost_sample(&a, 0.010, 0.0);
  EXPECT_EQ(a.cold, 2);
  EXPECT_EQ(a.samples, 0);
  framegen_cost_sample(&a, 0.010, 0.0);
  framegen_cost_sample(&a, 0.020, 0.0);
  EXPECT_NEAR(a.average, 0.012, 1e-12);
  framegen_cost_sample(&a, -1.0, 0.0);
  EXPECT_EQ(a.samples, 2);

  const double budget = 0.005;  // the average is over it
  EXPECT_DOUBLE_EQ(framegen_cost_estimate(&a, 10.0, budget), a.average) << "over budget from now on";
  EXPECT_DOUBLE_EQ(framegen_cost_estimate(&a, 11.0, budget), a.average);
  // Over budget, the real average is returned for the 2 s hold, then 0 is returned once. That lets
  // one frame be tried and measured, since an average that blocks all work could never improve.
  EXPECT_EQ(framegen_cost_estimate(&a, 12.0, budget), 0.0) << "a probe after one hold";
  EXPECT_EQ(a.probes, 1);
  EXPECT_DOUBLE_EQ(framegen_cost_estimate(&a, 13.0, budget), a.average) << "the probe is in flight";
  // A probe's sample replaces the average outright; blending would have given 0.8 x 0.012 + 0.2 x
  // 0.009 = 0.0114.
  framegen_cost_sample(&a, 0.009, budget);  // still over: the hold doubles
  EXPECT_DOUBLE_EQ(a.hold, 4.0);
  EXPECT_DOUBLE_EQ(a.average, 0.009);
  for (int i = 0; i < 5; ++i) {
    // Marks a probe as in flight by hand, so the doubling 4, 8, 16 and its cap can be reached
    // without waiting out each hold.
    a.probing = 1;
    framegen_cost_sample(&a, 0.009, budget);
  }
  EXPECT_DOUBLE_EQ(a.hold, 16.0) << "at most 16 s";
  a.probing = 1;
  framegen_cost_sample(&a, 0.001, budget);
  EXPECT_DOUBLE_EQ(a.hold, 2.0) << "a probe within budget resets the spacing";
  EXPECT_DOUBLE_EQ(a.over_since, -1.0);

  FrameGenCostAverage c;
  c.clamp = 1;
  framegen_cost_sample(&c, 0.001, 0.0);
  framegen_cost_sample(&c, 1.0, 0.0);
  EXPECT_NEAR(c.average, 0.8 * 0.001 + 0.2 * 0.004, 1e-12) << "clamped to 4 x the average";
}

TEST(FramegenCadence, BreakerHoldsDoubleWithinTheWindow) {
  FrameGenBreaker b;
  // First hold 0.5 s, longest hold 8 s, and a window of 2 s after a hold in which another trip
  // doubles it.
  framegen_breaker_init(&b, 0.5, 8.0, 2.0);
  EXPECT_TRUE(framegen_breaker_expired(&b, 0.0));
  framegen_breaker_trip(&b, 10.0, "guest late");
  EXPECT_DOUBLE_EQ(b.end, 10.5);
  EXPECT_FALSE(framegen_breaker_expired(&b, 10.4));
  framegen_breaker_trip(&b, 10.2, "queue backed up");  // inside the hold: only counted
  EXPECT_EQ(b.trips, 2);
  EXPECT_STREQ(b.last_trip, "queue backed up");
  EXPECT_DOUBLE_EQ(b.end, 10.5);
  // 12.0 is 1.5 s after the hold ended at 10.5, so the hold doubles to 1 s and ends at 13.0. The
  // loop below keeps tripping soon after each hold until the 8 s limit is reached.
  framegen_breaker_trip(&b, 12.0, "guest late");  // within 2 s of the end
  EXPECT_DOUBLE_EQ(b.hold, 1.0);
  EXPECT_DOUBLE_EQ(b.end, 13.0);
  for (double t = 14.0; t < 30.0; t += 2.0) framegen_breaker_trip(&b, t + b.hold, "guest late");
  EXPECT_DOUBLE_EQ(b.hold, 8.0);
  framegen_breaker_trip(&b, 1000.0, "guest late");  // long after: back to the start
  EXPECT_DOUBLE_EQ(b.hold, 0.5);
}

TEST(FramegenCadence, CeilingDropsAndClimbsBackOnePerPeriod) {
  FrameGenCeiling c;
  EXPECT_EQ(framegen_ticker_advance(&c, 0.0), 15);
  // The ceiling drops to one below the plan that proved too much, but not below 1: a plan of 6
  // gives 5, a plan of 1 gives 1.
  framegen_ticker_lower(&c, 1, 100.0);
  EXPECT_EQ(c.ceiling, 1);
  framegen_ticker_lower(&c, 0, 100.5);
  EXPECT_EQ(c.last, 100.0) << "n = 0 is ignored";
  EXPECT_EQ(framegen_ticker_advance(&c, 101.9), 1);
  EXPECT_EQ(framegen_ticker_advance(&c, 102.0), 2);
  // Five seconds after the climb at 102.0 hold two full periods of 2 s, so the ceiling rises from
  // 2 to 4. However long the gap, it stops at 15.
  EXPECT_EQ(framegen_ticker_advance(&c, 107.0), 4);
  EXPECT_EQ(framegen_ticker_advance(&c, 1000.0), 15);
  framegen_ticker_lower(&c, 6, 0.0);
  EXPECT_EQ(c.ceiling, 5);
  framegen_ticker_lower(&c, 9, 0.0);
  EXPECT_EQ(c.ceiling, 5) << "a larger plan does not raise it";
}

TEST(FramegenCadence, DeadlineSlipDetectsALateGuest) {
  FrameGenDeadline d;
  // The first call has no schedule to compare with; it only sets the next deadline one period
  // ahead and reports nothing.
  EXPECT_EQ(framegen_deadline_slip(&d, 10.0, 0.1, 0.2), 0);
  EXPECT_DOUBLE_EQ(d.next, 10.1);
  EXPECT_EQ(framegen_deadline_slip(&d, 10.12, 0.1, 0.2), 0);
  EXPECT_DOUBLE_EQ(d.next, 10.2) << "on schedule: the schedule is kept";
  // 0.4 s past the deadline is a slip, while the 0.02 s before it was tolerated. Restarting from
  // now stops one late frame from being reported again for the frames after it.
  EXPECT_EQ(framegen_deadline_slip(&d, 10.6, 0.1, 0.2), 1);
  EXPECT_DOUBLE_EQ(d.next, 10.7) << "late: restarted at now";
  EXPECT_EQ(framegen_deadline_slip(&d, 9.0, 0.1, 0.2), 0);
  EXPECT_DOUBLE_EQ(d.next, 9.1) << "early: restarted too";
  EXPECT_EQ(framegen_deadline_slip(&d, 20.0, 0.0, 0.2), 0);
}

}  // namespace
