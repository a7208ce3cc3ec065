// The phase, age and average helpers that temporal blending, the present
// composition and the render passes share.
#include "gl/pass_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Runs the small search, picking and averaging helpers on literal inputs and compares the results
// with values worked out by hand. The bracket cases go through bracket(), which packs the return
// code and the three outputs into one value, while the capped and plain twins are called directly
// on the same table. Each test works on its own locals, so they can run in any order.
struct Bracket {
  int32_t ok, lower, upper;
  double weight;
};

Bracket bracket(const uint32_t* t, int32_t n, double phase, int32_t hold) {
  // The -9 fill is no valid index or weight, so the refused row in the table shows that a return
  // of 0 leaves the outputs unwritten.
  Bracket b{0, -9, -9, -9.0};
  b.ok = phase_bracket(t, n, phase, hold, &b.lower, &b.upper, &b.weight);
  return b;
}

TEST(PassHelpers, PhaseBracketFindsTheNeighboursOfAPhase) {
  // The entries count 65536 to a phase of 1, so these are 0, 0.25, 0.5 and 0.75. Phase 0.375 is
  // 24576, halfway from 16384 to 32768, hence its weight of 0.5.
  const uint32_t t[] = {0, 16384, 32768, 49152};
  struct Case {
    const char* what;
    double phase;
    int32_t hold, ok, lower, upper;
    double weight;
  } cases[] = {
      {"exactly the first entry", 0.0, 0, 1, 0, 0, 0.0},
      {"between two entries", 0.375, 0, 1, 1, 2, 0.5},
      {"past the last entry", 0.9, 0, 1, 3, 3, 0.0},
      {"with hold the upper index is the lower one", 0.375, 1, 1, 1, 1, 0.0},
      {"just past an entry snaps to it", 0.25 + 0.25 / 512.0, 0, 1, 1, 1, 0.0},
      {"just before an entry snaps to it", 0.5 - 0.25 / 512.0, 0, 1, 2, 2, 0.0},
      {"a phase above 4 is refused", 4.5, 0, 0, -9, -9, -9.0},
  };
  // The two snapping rows lie 1/512 of a gap from an entry; plain interpolation would give them a
  // weight near 0.002 or 0.998 instead of 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bracket b = bracket(t, 4, c.phase, c.hold);
    EXPECT_EQ(b.ok, c.ok);
    EXPECT_EQ(b.lower, c.lower);
    EXPECT_EQ(b.upper, c.upper);
    EXPECT_DOUBLE_EQ(b.weight, c.weight);
  }
  EXPECT_EQ(bracket(t, 0, 0.5, 0).ok, 0) << "an empty table";
  int32_t lo = -1, hi = -1;
  double w = -1;
  EXPECT_EQ(phase_bracket_capped(t, 4, 4.5, &lo, &hi, &w), 0);
  EXPECT_EQ(phase_bracket_plain(t, 4, 4.5, &lo, &hi, &w), 1) << "the plain twin has no upper bound";
  EXPECT_EQ(lo, 3);
  EXPECT_EQ(hi, 3);
}

TEST(PassHelpers, PickersChooseTheOldestOrAFreeSlot) {
  // A smaller number is older, and bit i of a mask stands for ages[i].
  const uint64_t ages[] = {7, 3, 3, 9};
  EXPECT_EQ(mask_pick_oldest(0, ages, 4), -1) << "an empty mask";
  EXPECT_EQ(mask_pick_oldest(0b0110, ages, 4), 1) << "equal ages give the lower index";
  EXPECT_EQ(mask_pick_oldest(0b1001, ages, 4), 0);
  EXPECT_EQ(mask_pick_oldest(0b1000, ages, 3), -1) << "bits beyond the count";
  EXPECT_EQ(slot_pick_free_or_oldest(0, 0b0001, ages, 4), 1) << "the first free one that is not excluded";
  EXPECT_EQ(slot_pick_free_or_oldest(-1, 0b1111, ages, 4), 1) << "all in use: the oldest";
  EXPECT_EQ(slot_pick_free_or_oldest(1, 0b1111, ages, 4), 2) << "the oldest that is not excluded";
  EXPECT_EQ(slot_pick_free_or_oldest(-1, 0, ages, 0), -1);
}

TEST(PassHelpers, ViewKeysAveragesAndWindows) {
  EXPECT_TRUE(view_key_equal(0, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5));
  EXPECT_FALSE(view_key_equal(0, 1, 2, 3, 4, 5, 1, 9, 3, 4, 5));
  EXPECT_TRUE(view_key_equal(1, 1, 2, 3, 4, 5, 1, 9, 3, 4, 5)) << "with the flag (a, b) must differ";
  EXPECT_FALSE(view_key_equal(1, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5));
  EXPECT_FALSE(view_key_equal(1, 1, 2, 3, 4, 5, 1, 9, 3, 4, 6));

  EXPECT_DOUBLE_EQ(ema_quarter(4.0, std::numeric_limits<double>::quiet_NaN()), 4.0);
  EXPECT_DOUBLE_EQ(ema_quarter(4.0, -1.0), 4.0);
  EXPECT_DOUBLE_EQ(ema_quarter(4.0, std::numeric_limits<double>::infinity()), 4.0);
  EXPECT_DOUBLE_EQ(ema_quarter(0.0, 2.0), 2.0) << "the first sample is taken as it is";
  // A quarter of the step is taken: 4 + (8 - 4) / 4 = 5.
  EXPECT_DOUBLE_EQ(ema_quarter(4.0, 8.0), 5.0);

  EXPECT_FALSE(frame_within_window(100, 99, 10)) << "before the start";
  EXPECT_TRUE(frame_within_window(100, 340, 10)) << "exactly 24 periods";
  EXPECT_FALSE(frame_within_window(100, 341, 10));
}

}  // namespace
