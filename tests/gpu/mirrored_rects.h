// What the console draws for the rectangles of MIRR_CASES (the gpu_mirror
// guest program's table), from its recordings: mirrored in X, a rectangle
// walks its texels back one a column from where the recording saw its first
// column (U = 0 shows texel 1, then 0, 255, ... and 2 in the last of 256
// columns; U = 7 shows 7 down to 0; U = 119 shows 119 down to 56); mirrored in
// Y, row k samples v - k; unmirrored, u + k and v + k.
#ifndef TESTS_GPU_MIRRORED_RECTS_H
#define TESTS_GPU_MIRRORED_RECTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "guest/tests/console_io/console_io.h"

namespace mirrortest {

struct Walk {
  int first_u, du, first_v, dv;
};
// One entry per MIRR_CASES entry, in its order.
inline constexpr Walk kRecorded[MIRR_CASE_COUNT] = {
    {1, -1, 0, 1},    // 256 wide, U = 0, mirrored in X
    {1, -1, 0, 1},    // 64 wide, U = 0, mirrored in X
    {7, -1, 0, 1},    // 8 wide, U = 7, mirrored in X
    {119, -1, 0, 1},  // 64 wide, U = 119, mirrored in X
    {3, 1, 6, -1},    // mirrored in Y from V = 6
    {7, -1, 6, -1},   // both, U = 7 and V = 6
    {3, 1, 1, 1},     // unmirrored
};

// The 256 x MIRR_ROWS picture the cases leave over a cleared VRAM.
inline std::vector<uint16_t> expected_picture() {
  std::vector<uint16_t> want(256 * MIRR_ROWS, 0);
  const mirr_case cases[MIRR_CASE_COUNT] = MIRR_CASES;
  for (int c = 0; c < MIRR_CASE_COUNT; ++c)
    for (int i = 0; i < cases[c].h; ++i)
      for (int k = 0; k < cases[c].w; ++k) {
        const Walk& wk = kRecorded[c];
        want[(cases[c].y + i) * 256 + k] = MIRR_TEXEL(wk.first_u + wk.du * k, wk.first_v + wk.dv * i);
      }
  return want;
}

// How many pixels of `got` (read with `at(x, y)`) differ, and the first few.
template <typename At>
int mismatches(At at, std::string* first) {
  const std::vector<uint16_t> want = expected_picture();
  int bad = 0;
  for (int y = 0; y < static_cast<int>(MIRR_ROWS); ++y)
    for (int x = 0; x < 256; ++x) {
      const uint16_t got = at(x, y);
      if (got != want[y * 256 + x] && bad++ < 4)
        *first += "(" + std::to_string(x) + "," + std::to_string(y) + "): texel u " + std::to_string(got & 0xFF) +
                  " v " + std::to_string((got >> 8) & 0x3F) + " want u " + std::to_string(want[y * 256 + x] & 0xFF) +
                  " v " + std::to_string((want[y * 256 + x] >> 8) & 0x3F) + "; ";
    }
  return bad;
}

}  // namespace mirrortest

#endif
