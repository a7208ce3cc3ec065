#pragma once
// The motion decoder's 4-bit pixels as the console makes them from the 8-bit
// bytes b of the same block: min(15, (b + 8) >> 4), two a byte, the first in
// the low nibble.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace mdectest {

// Checks the 32 bytes of 4-bit output against the 64 of 8-bit output. The
// block must hold bytes that round up, or it could not tell rounding from
// truncation.
inline void expect_rounded_four_bit(const uint8_t* eight, const uint8_t* four) {
  auto nibble = [](uint8_t b) { return std::min(15, (b + 8) >> 4); };
  int rounded_up = 0;
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(four[i], nibble(eight[2 * i]) | nibble(eight[2 * i + 1]) << 4) << "byte " << i;
    rounded_up += nibble(eight[2 * i]) != eight[2 * i] >> 4;
  }
  EXPECT_GT(rounded_up, 0) << "the block must hold bytes that round up";
}

}  // namespace mdectest
