// The cadence trackers that place presents between guest frames, and the blend
// parameter test.
#include "gl/present_cadence.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr uint64_t kFreq = 3'000'000;  // 30 Hz: 100000 ticks, 60 Hz: 50000

// Fills the seven fields that is_zero reads with non-zero values, so a field the refusal path
// forgets to clear shows up. A field added to the record belongs in both helpers.
PresentCadence dirty_cadence() {
  return PresentCadence{1, 2, 3, 4, 5, 0.5, 0.75};
}

bool is_zero(const PresentCadence& c) {
  return c.source_anchor == 0 && c.present_next == 0 && c.interval_start == 0 && c.interval_end == 0 &&
         c.present_interval == 0 && c.weight_start == 0 && c.weight_end == 0;
}

TEST(PresentCadence, RefusedConfigurationsZeroTheRecord) {
  const double inf = INFINITY;
  // Each row breaks a rule of the configuration. For the tick rows the sums are 20 / 30 = 0.67
  // tick per source frame, and 50 / 60 = 0.83 tick per present although 50 / 30 = 1.67 passes for
  // the source.
  struct Case {
    const char* name;
    uint64_t f;
    double src, present;
  } cases[] = {
      {"no counter frequency", 0, 30, 60},
      {"source not a number", kFreq, std::nan(""), 60},
      {"source infinite", kFreq, inf, 60},
      {"present infinite", kFreq, 30, inf},
      {"source below 1 Hz", kFreq, 0.5, 60},
      {"present above 1000 Hz", kFreq, 30, 1001},
      {"source above 1000 Hz", kFreq, 1000.5, 1000},
      {"source above present", kFreq, 61, 60},
      {"under one tick per source interval", 20, 30, 60},
      {"under one tick per present", 50, 30, 60},
  };
  for (const Case& c : cases) {
    PresentCadence cad = dirty_cadence();
    EXPECT_FALSE(cadence_configure(&cad, 1000, c.f, c.src, c.present)) << c.name;
    EXPECT_TRUE(is_zero(cad)) << c.name;
    // A zeroed record must also act as unconfigured: asking it for a present gives false, and a
    // null weight pointer is accepted.
    uint64_t tick = 0;
    EXPECT_FALSE(cadence_next_present(&cad, 1000, &tick, nullptr)) << c.name;
  }
  // Null records are refused by each entry point, with null outputs as well, and the end time of
  // no record is 0.
  EXPECT_FALSE(cadence_configure(nullptr, 1000, kFreq, 30, 60));
  EXPECT_FALSE(cadence_next_present(nullptr, 0, nullptr, nullptr));
  EXPECT_FALSE(cadence_service_presents(nullptr, 0, 0, nullptr));
  EXPECT_EQ(cadence_end_time(nullptr), 0u);
}

TEST(PresentCadence, ThirtyOnSixtyGivesTwoPresentsPerSourceFrame) {
  PresentCadence c{};
  const uint64_t t0 = 1'000'000;
  // Weights run from 0 to 1 over the source interval of 3,000,000 / 30 = 100,000 ticks. The
  // present at 50,000 ticks therefore gets 0.5 and the one at the interval's end gets 1.
  ASSERT_TRUE(cadence_configure_weighted(&c, t0, kFreq, 30, 60, 0.0, 1.0));
  EXPECT_EQ(cadence_end_time(&c), t0 + 100'000);
  uint64_t tick = 0;
  float weight = -1;
  ASSERT_TRUE(cadence_next_present(&c, t0, &tick, &weight));
  EXPECT_EQ(tick, t0 + 50'000);
  EXPECT_FLOAT_EQ(weight, 0.5f);
  ASSERT_TRUE(cadence_next_present(&c, t0 + 50'000, &tick, &weight));
  EXPECT_EQ(tick, t0 + 100'000);
  EXPECT_FLOAT_EQ(weight, 1.0f);
  // With now at the interval's end no present is left, and the caller has to configure the next
  // source frame first.
  EXPECT_FALSE(cadence_next_present(&c, t0 + 100'000, &tick, &weight));

  // The next source frame chains from the anchor instead of from now.
  ASSERT_TRUE(cadence_configure_weighted(&c, t0 + 100'300, kFreq, 30, 60, 0.0, 1.0));
  // The call came 300 ticks late, but the interval starts at the previous end, 1,100,000, so small
  // delays do not add up to drift.
  EXPECT_EQ(c.interval_start, double(t0 + 100'000));
  EXPECT_EQ(cadence_end_time(&c), t0 + 200'000);
  ASSERT_TRUE(cadence_next_present(&c, t0 + 100'300, &tick, &weight));
  EXPECT_EQ(tick, t0 + 150'000);
  EXPECT_FLOAT_EQ(weight, 0.5f);

  // Far behind: the interval restarts at now.
  ASSERT_TRUE(cadence_configure_weighted(&c, t0 + 900'000, kFreq, 30, 60, 0.0, 1.0));
  // Now is 1,900,000 while the last interval ended at 1,200,000. Chaining would leave seven
  // intervals to catch up, so the anchor is dropped and the first present lies 50,000 ticks after
  // now.
  EXPECT_EQ(c.interval_start, double(t0 + 900'000));
  EXPECT_EQ(c.present_next, double(t0 + 950'000));
}

TEST(PresentCadence, WeightsAreClampedAndOrdered) {
  PresentCadence c{};
  ASSERT_TRUE(cadence_configure_weighted(&c, 1000, kFreq, 30, 60, 0.75, 0.25));
  // A start above the end pulls the end up to 0.75, so a weight never runs backwards within a
  // frame.
  EXPECT_EQ(c.weight_start, 0.75);
  EXPECT_EQ(c.weight_end, 0.75);
  cadence_reset(&c);
  ASSERT_TRUE(cadence_configure_weighted(&c, 1000, kFreq, 30, 60, std::nan(""), 7.0));
  // Not-a-number becomes 0 and 7 is cut to 1, the two ends of the allowed range.
  EXPECT_EQ(c.weight_start, 0.0);
  EXPECT_EQ(c.weight_end, 1.0);
}

TEST(PresentCadence, ServicePresentsDropsMissedOnesAndWaitsForSkip) {
  PresentCadence c{};
  const uint64_t t0 = 1'000'000;
  ASSERT_TRUE(cadence_configure(&c, t0, kFreq, 30, 60));
  // The limit lies one source interval past the end, at t0 + 200,000, which leaves room for
  // presents when the next guest frame is late.
  const double limit = c.interval_end + kFreq / 30.0;
  uint64_t tick = 0;
  EXPECT_FALSE(cadence_service_presents(&c, t0 + 10, limit, &tick));  // not due yet
  ASSERT_TRUE(cadence_service_presents(&c, t0 + 50'000, limit, &tick));
  EXPECT_EQ(tick, t0 + 50'000);
  // Not advanced until the caller skips.
  ASSERT_TRUE(cadence_service_presents(&c, t0 + 60'000, limit, &tick));
  EXPECT_EQ(tick, t0 + 50'000);
  // The skip moves the next present from t0 + 50,000 to t0 + 100,000. At t0 + 160,000 both that
  // one and t0 + 150,000 are due, and just the later is reported.
  cadence_skip(&c);
  // Two presents late: the latest due one remains, the missed one is dropped.
  ASSERT_TRUE(cadence_service_presents(&c, t0 + 160'000, limit, &tick));
  EXPECT_EQ(tick, t0 + 150'000);
  // Never past the limit.
  EXPECT_FALSE(cadence_service_presents(&c, t0 + 400'000, t0 + 140'000, &tick));
}

TEST(FlipCadence, DivisorFollowsPresentsPerGuestFrame) {
  FlipCadence fc;
  flip_cadence_reset(&fc);
  EXPECT_EQ(fc.presents_in_flip, 0u);
  EXPECT_EQ(fc.divisor, 1u);
  EXPECT_EQ(fc.flips_seen, 0u);
  double now = -1, next = -1;

  // The first flip only starts counting.
  EXPECT_EQ(flip_cadence_step(&fc, 1, &now, &next), 0u);
  EXPECT_EQ(fc.divisor, 1u);
  EXPECT_EQ(fc.flips_seen, 1u);
  // The step returns the number of presents since the last flip, with the flip's own present
  // counted as 0.
  for (uint32_t k = 1; k <= 4; ++k) EXPECT_EQ(flip_cadence_step(&fc, 0, &now, &next), k);
  // Past the divisor the fractions stay at 1.
  EXPECT_EQ(now, 1.0);
  EXPECT_EQ(next, 1.0);

  // Five presents in that frame: the divisor is capped at 4.
  EXPECT_EQ(flip_cadence_step(&fc, 1, &now, &next), 0u);
  EXPECT_EQ(fc.divisor, 4u);
  EXPECT_EQ(fc.flips_seen, 2u);
  EXPECT_EQ(now, 0.0);
  // The fractions are count / divisor and (count + 1) / divisor: 0 / 4 and 1 / 4 here, then 1 / 4
  // and 2 / 4 after one more present.
  EXPECT_EQ(next, 0.25);
  EXPECT_EQ(flip_cadence_step(&fc, 0, &now, &next), 1u);
  EXPECT_EQ(now, 0.25);
  EXPECT_EQ(next, 0.5);

  // Two presents in a frame: divisor 2.
  EXPECT_EQ(flip_cadence_step(&fc, 1, &now, &next), 0u);
  EXPECT_EQ(fc.divisor, 2u);
  EXPECT_EQ(next, 0.5);

  // Without a tracker the outputs are still written, as the whole span from 0 to 1.
  EXPECT_EQ(flip_cadence_step(nullptr, 1, &now, &next), 0u);
  EXPECT_EQ(now, 0.0);
  EXPECT_EQ(next, 1.0);
}

TEST(FlipCadence, CountersSaturate) {
  // Both counters start at their largest value. A wrapped flips_seen of 0 would look like a
  // tracker that has seen no flip, whose first flip leaves the divisor at 1.
  FlipCadence fc{0xFFFF, 0, 0xFFFFFFFFu};
  double now, next;
  EXPECT_EQ(flip_cadence_step(&fc, 0, &now, &next), 0xFFFFu);
  EXPECT_EQ(fc.presents_in_flip, 0xFFFFu);
  EXPECT_EQ(fc.divisor, 1u);  // 0 counts as 1
  flip_cadence_step(&fc, 1, &now, &next);
  EXPECT_EQ(fc.flips_seen, 0xFFFFFFFFu);
  EXPECT_EQ(fc.divisor, 4u);
}

TEST(BlendParams, AnyFlagOrChangedValue) {
  // Three flags come first, then two pairs of values. Equal pairs with clear flags mean no change;
  // one set flag, or 7 against 6, is enough for a change.
  EXPECT_FALSE(blend_params_changed(0, 0, 0, 5, 6, 5, 6));
  EXPECT_TRUE(blend_params_changed(1, 0, 0, 5, 6, 5, 6));
  EXPECT_TRUE(blend_params_changed(0, 0, 1, 5, 6, 5, 6));
  EXPECT_TRUE(blend_params_changed(0, 0, 0, 5, 7, 5, 6));
}

}  // namespace
