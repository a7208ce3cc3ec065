// Guarded native dispatch: a candidate runs only while its guest bytes are
// in RAM; a store over them makes it stale, restoring them makes it valid
// again; misses are remembered until something changes.
#include <gtest/gtest.h>

#include "overlay_fixture.h"

namespace {

using ovltest::kRegion;
using ovltest::OverlayTest;

TEST_F(OverlayTest, TwoOverlaysTakeTurnsInOneRegion) {
  place('a', "00100000_0000000A");
  place('b', "00100000_0000000B");
  boot();
  for (int round = 0; round < 3; ++round) {
    for (char o : {'a', 'b'}) {
      load(o);
      const uint32_t want = interpreted();
      uint32_t got = 0;
      ASSERT_EQ(dispatch(&got), 1) << o << " round " << round << ": " << overlay_last_message();
      EXPECT_EQ(got, want) << o << " round " << round;
    }
  }
  EXPECT_EQ(native_calls(), 6u);
  EXPECT_EQ(overlay_loaded_count(), 2);
}

}  // namespace
