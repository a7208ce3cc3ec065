// The software rasterizer: fill rule, pixel writes, blending, texturing, rects,
// lines, raw VRAM operations, display read-out, internal scale and wide targets.
#include "gpu/soft_raster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gpu_test_util.h"

using namespace gputest;

namespace {

// Red sits in the low five bits, green in bits 5 to 9, blue in bits 10 to 14, and bit 15 stays
// clear. Nothing is masked, so each argument must be 0 to 31; a larger one spills into the next
// channel.
constexpr uint16_t rgb(int r, int g, int b) {
  return static_cast<uint16_t>(r | g << 5 | b << 10);
}

// Tests leave the drawing area, texture window, mask bits and VRAM contents changed, so each one
// relies on the reset_gpu() call in SetUp for a blank VRAM and default drawing state.
class SoftRaster : public ::testing::Test {
 protected:
  void SetUp() override { reset_gpu(); }
  // Scale, wide targets and shadow mode are put back here, so that a test which stops early at a
  // failed ASSERT does not pass them on to the next one.
  void TearDown() override {
    soft_set_scale(1);
    soft_set_native_wide(0, 0);
    soft_set_shadow_mode(0);
  }
};

TEST_F(SoftRaster, TriangleFillRuleCovers55Pixels) {
  soft_draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x7FFF);
  // Row y holds 10 - y pixels, so the sum is 10 + 9 + ... + 1 = 55. Pixels on the slanted edge x +
  // y == 10 are left out, which also leaves row 10 empty.
  EXPECT_EQ(count_nonzero(0, 0, 16, 16), 55);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(px(x, y) != 0, x + y < 10) << x << "," << y;
  EXPECT_EQ(count_nonzero(0, 10, 16, 1), 0);
}

TEST_F(SoftRaster, DegenerateTrianglesDrawNothing) {
  soft_draw_flat_triangle(0, 5, 10, 5, 20, 5, 0x7FFF);
  // The three corners lie on the diagonal x == y, so the area is zero although the bounding box is
  // 10 by 10.
  soft_draw_textured_triangle(0, 0, 0, 0, 5, 5, 4, 4, 10, 10, 8, 8, 0, 0, 0x100);
  gpu_vram[300 * 1024] = 0x1234;  // a texel that would be visible
  soft_draw_textured_triangle(0, 0, 0, 0, 5, 5, 0, 0, 10, 10, 0, 0, 0, 300, 0x100);
  EXPECT_EQ(count_nonzero(0, 0, 32, 32), 0);
}

TEST_F(SoftRaster, TriangleIsClippedToTheDrawingArea) {
  // Both corners of the drawing area are inclusive: columns 2 to 5 and rows 3 to 6 make 4 by 4
  // pixels. The triangle covers everything with x + y < 50 there, so clipping alone decides the
  // count.
  soft_set_draw_area(2, 3, 5, 6);
  soft_draw_flat_triangle(-50, -50, 100, -50, -50, 100, 0x001F);
  EXPECT_EQ(count_nonzero(0, 0, 64, 64), 4 * 4);
  EXPECT_EQ(px(2, 3), 0x001F);
  EXPECT_EQ(px(5, 6), 0x001F);
}

// Mode 0 averages, (10 + 21) >> 1 = 15. Mode 1 adds and stops at 31. Mode 2 subtracts the front
// from the back and stops at 0. Mode 3 adds a quarter of the front: 25 + (31 >> 2) = 32 is held at
// 31, and 8 + (12 >> 2) = 11.
TEST_F(SoftRaster, BlendModes) {
  struct Case {
    int mode, back, front, expect;
  } cases[] = {{0, 10, 21, 15}, {1, 20, 20, 31}, {2, 10, 31, 0}, {2, 25, 5, 20}, {3, 25, 31, 31}, {3, 8, 12, 11}};
  for (const Case& c : cases) {
    uint16_t out = soft_blend(rgb(c.back, c.back, c.back), rgb(c.front, 0, c.front), c.mode);
    EXPECT_EQ(out & 31, c.expect) << "mode " << c.mode;
    EXPECT_EQ((out >> 10) & 31, c.expect) << "mode " << c.mode;
    EXPECT_EQ(out & 0x8000, 0);
  }
}

// Spans blend four or eight pixels at a time; every background pixel value,
// under fronts that take each channel value and random ones with and without
// bit 15, must come out as the one-pixel blend gives it, in every mode.
TEST_F(SoftRaster, VectorBlendMatchesThePixelRuleForEveryBackground) {
  std::vector<uint16_t> fronts;
  // Green runs against red and blue, so 32 fronts give each channel every value from 0 to 31
  // without using the same value in all three.
  for (int k = 0; k < 32; ++k) fronts.push_back(rgb(k, 31 - k, k));
  uint32_t seed = 12345;
  for (int i = 0; i < 64; ++i) {
    // The unsigned product wraps modulo 2^32 by definition, so the sequence is the same on every
    // run. The upper half is used because the low bits of such a generator repeat after short
    // periods.
    seed = seed * 1664525u + 1013904223u;
    fronts.push_back(static_cast<uint16_t>(seed >> 16));
  }
  for (int mode = 0; mode < 4; ++mode) {
    soft_set_semi_transparency(1, mode);
    for (uint16_t front : fronts) {
      // The rectangle overwrites its background, so the 65536 values are laid out again for every
      // front. Value i goes to row i >> 8, column i & 255, which fills exactly the 256 by 256
      // block drawn next.
      for (int i = 0; i < 65536; ++i) gpu_vram[(i >> 8) * 1024 + (i & 255)] = static_cast<uint16_t>(i);
      soft_draw_flat_rect(0, 0, 256, 256, front);
      for (int i = 0; i < 65536; ++i) {
        const uint16_t want = soft_blend(static_cast<uint16_t>(i), front, mode);
        // ASSERT ends the test at the first mismatch; EXPECT could print millions of failures from
        // these nested loops.
        ASSERT_EQ(gpu_vram[(i >> 8) * 1024 + (i & 255)], want)
            << "mode " << mode << ", back " << std::hex << i << ", front " << front;
      }
    }
  }
  soft_set_semi_transparency(0, 0);
}

TEST_F(SoftRaster, MaskBitsOnTriangles) {
  gpu_vram[0] = 0x8000 | rgb(1, 1, 1);
  // The first argument sets bit 15 on written pixels and the second protects pixels that already
  // have it. Here only protection is on, so (0, 0) survives while its neighbour (1, 0) is painted
  // without bit 15.
  soft_set_mask_bits(0, 1);
  soft_draw_flat_triangle(0, 0, 4, 0, 0, 4, rgb(31, 0, 0));
  EXPECT_EQ(px(0, 0), 0x8000 | rgb(1, 1, 1)) << "check mask keeps the pixel";
  EXPECT_EQ(px(1, 0), rgb(31, 0, 0));
  soft_set_mask_bits(1, 0);
  // Mode 1 adds to a background of 0, so red stays 5 and the only visible change is the bit 15
  // that the mask setting forces on.
  soft_set_semi_transparency(1, 1);
  soft_draw_flat_triangle(0, 10, 4, 10, 0, 14, rgb(5, 0, 0));
  EXPECT_EQ(px(0, 10), 0x8000 | rgb(5, 0, 0)) << "set mask also on blended pixels";
}

// A 4-bit texture page at (640, 0) with its CLUT at (0, 256).
void put_clut4() {
  // Entry 0 is 0x0000, which the drawing calls treat as transparent. Entries 1 to 15 have red
  // equal to their index, so a fetched colour tells which index was read.
  for (int i = 0; i < 16; ++i) gpu_vram[256 * 1024 + i] = static_cast<uint16_t>(i == 0 ? 0 : rgb(i, 31 - i, 1));
}

TEST_F(SoftRaster, TextureFetchDepths) {
  put_clut4();
  // The low four bits of the page word count steps of 64 pixels, so 10 means x 640. Bits 7 and 8
  // choose the depth, and bit 4 moves the page down to row 256.
  const uint16_t page4 = 10;              // x 640, 4-bit
  const uint16_t page8 = 10 | (1 << 7);   // 8-bit
  const uint16_t page15 = 10 | (2 << 7);  // direct
  gpu_vram[640] = 0x4321;                 // 4-bit indices 1,2,3,4
  gpu_vram[641] = 0xBBAA;
  gpu_vram[642] = 0x0F05;  // 8-bit: u=4 -> 0x05, u=5 -> high byte 0x0F
  // This replaces palette entry 15 from put_clut4(). The 4-bit checks read only indices 1 to 4, so
  // they are not affected.
  gpu_vram[256 * 1024 + 0x0F] = 0x1111;
  gpu_vram[256 * 1024 + 0xAA] = 0x2222;
  // The lowest nibble comes first: u = 0 reads index 1 from 0x4321 and u = 3 reads index 4. Index
  // u + 1 has green 31 - (u + 1) = 30 - u.
  for (int u = 0; u < 4; ++u) EXPECT_EQ(soft_fetch_texel(u, 0, page4, 0, 256), rgb(u + 1, 30 - u, 1));
  EXPECT_EQ(soft_fetch_texel(5, 0, page8, 0, 256), 0x1111) << "u=5 reads the high byte at page x + 2";
  // At 8 bits, two texels share a VRAM word, so u = 2 is the low byte of word 641, 0xAA. At 15
  // bits the same word is the texel for u = 1, as the next check shows.
  EXPECT_EQ(soft_fetch_texel(2, 0, page8, 0, 256), 0x2222);
  EXPECT_EQ(soft_fetch_texel(1, 0, page15, 0, 256), 0xBBAA);
  gpu_vram[256 * 1024 + 1024 + 640] = 0x7777;  // page y bit: row 256 + v
  EXPECT_EQ(soft_fetch_texel(0, 1, page15 | 16, 0, 256), 0x7777);
}

TEST_F(SoftRaster, TextureWindowMapsIntoTheWindow) {
  // Mask and offset count in units of 8 texels. Mask 31 replaces all the upper bits of u and
  // offset 2 supplies 16, so only u & 7 survives: u = 100 becomes 4 + 16 = 20.
  soft_set_texture_window(31 | (2 << 10));  // mask x 31, offset x 2
  for (int u = 0; u < 256; ++u) {
    int mapped = (u & ~(31 * 8)) | ((2 & 31) * 8);
    EXPECT_GE(mapped & 0xF8, 16);
    EXPECT_LE(mapped & 0xFF, 23);
  }
  const uint16_t page15 = 2 << 7;
  for (int x = 0; x < 32; ++x) gpu_vram[x] = static_cast<uint16_t>(0x100 + x);
  // Steps of 7 visit every value of u & 7 within the ten samples, so each column of the 8-texel
  // window is reached. Each texel stores its own column, which lets the fetched value be checked
  // as a position.
  for (int u = 0; u < 64; u += 7) {
    uint16_t t = soft_fetch_texel(u, 0, page15, 0, 0);
    EXPECT_GE(t - 0x100, 16) << u;
    EXPECT_LE(t - 0x100, 23) << u;
  }
}

TEST_F(SoftRaster, TexturedTransparencyAndModulation) {
  const uint16_t page15 = 2 << 7 | 4;  // direct at x 256
  gpu_vram[256] = 0;                   // transparent
  gpu_vram[257] = 0x8000;              // opaque black, semi-transparent
  gpu_vram[258] = rgb(31, 10, 4);
  // Each draw below gets its own background row, 100 to 103, so no result depends on what an
  // earlier draw left behind.
  for (int y = 100; y < 104; ++y)
    for (int x = 0; x < 3; ++x) gpu_vram[y * 1024 + x] = rgb(20, 20, 20);
  soft_set_texture_modulation(128, 128, 128, 0);
  soft_draw_textured_rect(0, 100, 3, 1, 0, 0, 0, 0, page15);
  EXPECT_EQ(px(0, 100), rgb(20, 20, 20)) << "texel 0 is skipped";
  EXPECT_EQ(px(1, 100), 0x8000) << "0x8000 is written black, keeping its bit 15, without semi-transparency";
  EXPECT_EQ(px(2, 100), rgb(31, 10, 4)) << "factor 16 leaves the texel unchanged";
  // With mode 0, black over 20 gives (20 + 0) >> 1 = 10 in each channel. Blending also needs bit
  // 15 in the texel, which is why texel 2 keeps its colour.
  soft_set_semi_transparency(1, 0);
  soft_draw_textured_rect(0, 101, 3, 1, 0, 0, 0, 0, page15);
  EXPECT_EQ(px(1, 101), 0x8000 | rgb(10, 10, 10)) << "0x8000 blends when enabled and keeps its bit 15";
  EXPECT_EQ(px(2, 101), rgb(31, 10, 4)) << "opaque texel does not blend";
  soft_set_semi_transparency(0, 0);
  // The factors become 31, 8 and 16 after >> 3. Red gives (31 * 31) >> 4 = 60, held at 31; green
  // gives (10 * 8) >> 4 = 5; blue is unchanged.
  soft_set_texture_modulation(255, 64, 128, 0);
  soft_draw_textured_rect(0, 102, 3, 1, 0, 0, 0, 0, page15);
  EXPECT_EQ(px(2, 102), rgb(31, 5, 4)) << "factor 31 saturates at 31";
  // The colour factors are zero on purpose: if the raw flag were ignored, the texel would come out
  // black.
  soft_set_texture_modulation(0, 0, 0, 1);
  soft_draw_textured_rect(0, 103, 3, 1, 0, 0, 0, 0, page15);
  EXPECT_EQ(px(2, 103), rgb(31, 10, 4)) << "raw texture";
}

// A modulated 4-bit rectangle: every palette entry, transparent, semi-transparent
// and opaque, under each pair of semi-transparency and mask-check settings,
// against the per-texel rules (skip 0, modulate by factor value >> 3 with
// saturation, blend only entries with bit 15, keep masked destination pixels).
TEST_F(SoftRaster, Modulated4BitRectFollowsEachPaletteEntry) {
  const uint16_t page4 = 10;  // x 640, 4-bit
  const int clut_y = 300;
  gpu_vram[640] = 0x3210;  // u 0..15 -> indices 0..15
  gpu_vram[641] = 0x7654;
  gpu_vram[642] = 0xBA98;
  gpu_vram[643] = 0xFEDC;
  uint16_t clut[16];
  // Green is 31 - 2i, which is odd for every index, so no generated entry is 0 and none becomes
  // transparent by accident. The four entries assigned next are the special cases.
  for (int i = 0; i < 16; ++i) clut[i] = rgb((i * 5) & 31, (31 - i * 2) & 31, (i * 3 + 7) & 31);
  clut[0] = 0;                       // transparent
  clut[1] = 0x8000;                  // semi-transparent black
  clut[2] = 0x8000 | rgb(20, 8, 4);  // semi-transparent colour
  clut[3] = rgb(31, 31, 31);         // saturates under a factor above 16
  for (int i = 0; i < 16; ++i) gpu_vram[clut_y * 1024 + i] = clut[i];
  // The factors are 25, 12 and 6. Entry 3 gives red (25 * 31) >> 4 = 48, held at 31, while green
  // ends at 23 and blue at 11.
  const int fr = 200 >> 3, fg = 100 >> 3, fb = 50 >> 3;
  auto mod = [](int f, int c) { return std::min((f * c) >> 4, 31); };
  const uint16_t back = rgb(10, 12, 14);
  struct Case {
    bool semi, check;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  int y = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "semi " << c.semi << " check " << c.check);
    // Every third pixel starts with bit 15 set, so a row mixes protected and open destinations.
    // Each case has its own row.
    for (int x = 0; x < 16; ++x) gpu_vram[y * 1024 + x] = static_cast<uint16_t>(back | ((x % 3 == 0) ? 0x8000 : 0));
    soft_set_semi_transparency(c.semi, 0);
    soft_set_mask_bits(0, c.check);
    soft_set_texture_modulation(200, 100, 50, 0);
    soft_draw_textured_rect(0, y, 16, 1, 0, 0, 0, clut_y, page4);
    for (int x = 0; x < 16; ++x) {
      // The draw has already replaced the row, so the background is worked out again with the same
      // formula instead of being read from VRAM.
      const uint16_t before = static_cast<uint16_t>(back | ((x % 3 == 0) ? 0x8000 : 0));
      const uint16_t t = clut[x];
      uint16_t want = before;
      if (t != 0 && !(c.check && (before & 0x8000))) {
        // Modulation comes before blending. Entry 2 becomes 31, 6, 1, and over the background 10,
        // 12, 14 it blends to 20, 9, 7. Reversing the order would also scale the background.
        int r = mod(fr, t & 31), g = mod(fg, (t >> 5) & 31), b = mod(fb, (t >> 10) & 31);
        if (c.semi && (t & 0x8000)) {
          r = ((before & 31) + r) >> 1;
          g = (((before >> 5) & 31) + g) >> 1;
          b = (((before >> 10) & 31) + b) >> 1;
        }
        want = static_cast<uint16_t>(rgb(r, g, b) | (t & 0x8000));  // the entry's bit 15 is stored
      }
      EXPECT_EQ(px(x, y), want) << "entry " << x;
    }
    ++y;
  }
  soft_set_semi_transparency(0, 0);
  soft_set_mask_bits(0, 0);
}

TEST_F(SoftRaster, ShadedTriangleInterpolatesChannels) {
  soft_draw_shaded_triangle(0, 0, rgb(0, 0, 0), 32, 0, rgb(31, 0, 0), 0, 32, rgb(0, 0, 31));
  EXPECT_EQ(px(0, 0), rgb(0, 0, 0));
  // Red climbs 31 / 32 per pixel and the fraction is dropped: x = 16 gives 15.5, stored as 15, and
  // x = 31 gives 30.03, stored as 30. The full 31 belongs to the corner at x = 32, which is not
  // drawn.
  EXPECT_EQ(px(16, 0) & 31, 15);
  EXPECT_EQ((px(0, 16) >> 10) & 31, 15);
  EXPECT_EQ(px(31, 0) & 31, 30);
}

TEST_F(SoftRaster, ShadedTexturedTriangleModulatesPerVertex) {
  const uint16_t page15 = 2 << 7 | 4;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) gpu_vram[y * 1024 + 256 + x] = rgb(31, 31, 31);
  const uint32_t grey = 0x808080;  // 16 after >> 3: neutral
  soft_draw_shaded_textured_triangle(0, 0, 0, 0, grey, 32, 0, 31, 0, grey, 0, 32, 0, 31, grey, 0, 0, page15, 0);
  EXPECT_EQ(px(5, 5), rgb(31, 31, 31));
  const uint32_t dark = 0x404040;  // 8: halves
  soft_draw_shaded_textured_triangle(0, 100, 0, 0, dark, 32, 100, 31, 0, dark, 0, 132, 0, 31, dark, 0, 0, page15, 0);
  // Each channel is (31 * 8) >> 4 = 15. The three triangles use separate rows, and none reaches
  // the texture at x 256, so one draw cannot disturb the next.
  EXPECT_EQ(px(5, 105), rgb(15, 15, 15));
  soft_draw_shaded_textured_triangle(0, 200, 0, 0, dark, 32, 200, 31, 0, dark, 0, 232, 0, 31, dark, 0, 0, page15, 1);
  EXPECT_EQ(px(5, 205), rgb(31, 31, 31)) << "raw flag";
}

TEST_F(SoftRaster, ShadowModeHidesTheFilter) {
  soft_set_shadow_mode(1);
  // The setter stores and returns 1, but the getter reports 0 while shadow mode is on. Leaving
  // shadow mode brings the stored value back without setting it again.
  EXPECT_EQ(soft_texture_filter(1), 1);
  EXPECT_EQ(soft_get_texture_filter(), 0);
  soft_set_shadow_mode(0);
  EXPECT_EQ(soft_get_texture_filter(), 1);
  // TearDown does not touch the filter, so it has to be switched off here.
  soft_texture_filter(0);
}

TEST_F(SoftRaster, BilinearTapsAndTransparentBase) {
  const uint16_t page15 = 2 << 7;
  // Bit 15 makes this black texel opaque; a plain 0x0000 would count as transparent and end the
  // filtering check before it began. Texel centres lie at half coordinates, so u = 1.0 is midway
  // between texels 0 and 1, and red is 15.5 cut to 15.
  gpu_vram[0] = rgb(0, 0, 0) | 0x8000;
  gpu_vram[1] = rgb(31, 0, 0) | 0x8000;
  // Halfway between two texels on u, centred on v.
  uint16_t t = soft_bilinear_texel(1.0f, 0.5f, page15, 0, 0);
  EXPECT_EQ(t & 31, 15);
  EXPECT_TRUE(t & 0x8000);
  gpu_vram[2] = 0;
  EXPECT_EQ(soft_bilinear_texel(2.5f, 0.5f, page15, 0, 0), 0) << "transparent base";
}

TEST_F(SoftRaster, FlatRectAndStretchedRect) {
  // Only columns 1020 to 1023 exist, so two rows give 8 pixels. soft_fill() differs here: it wraps
  // to the left edge.
  soft_draw_flat_rect(1020, 0, 10, 2, rgb(1, 2, 3));
  EXPECT_EQ(count_nonzero(1016, 0, 8, 2), 8) << "columns past 1023 are skipped, no wrap";
  EXPECT_EQ(px(0, 0), 0);
  const uint16_t page15 = 2 << 7 | 4;
  for (int u = 0; u < 4; ++u) gpu_vram[256 + u] = static_cast<uint16_t>(u + 1);
  // The source runs from u 0 to u 4 over 8 pixels, so u is j * 4 / 8 cut to an integer and each
  // texel appears twice. Texels hold u + 1, which keeps texel 0 from being transparent.
  soft_draw_textured_rect_stretched(0, 50, 8, 1, 0, 0, 4, 0, 0, 0, page15);
  const uint16_t expect[8] = {1, 1, 2, 2, 3, 3, 4, 4};
  for (int x = 0; x < 8; ++x) EXPECT_EQ(px(x, 50), expect[x]) << x;
  soft_draw_textured_rect_stretched(0, 51, 8, 1, 4, 0, 0, 0, 0, 0, page15);  // mirrored: u = 4 - trunc(j / 2)
  EXPECT_EQ(px(7, 51), 2) << "4 + trunc(-28 / 8) = 1";
  EXPECT_EQ(px(0, 51), 0) << "u 4 is transparent here";
}

TEST_F(SoftRaster, Lines) {
  soft_draw_line(5, 5, 5, 5, 0x7FFF);
  EXPECT_EQ(count_nonzero(0, 0, 16, 16), 1);
  // Both ends are drawn, so this line has three pixels, and the middle one gets half of 31, cut to
  // 15.
  soft_draw_shaded_line(0, 20, rgb(0, 0, 0), 2, 20, rgb(31, 0, 0));
  EXPECT_EQ(px(0, 20) & 31, 0);
  EXPECT_EQ(px(1, 20) & 31, 15);
  EXPECT_EQ(px(2, 20) & 31, 31);
  soft_draw_line(10, 30, 0, 35, 0x7FFF);
  EXPECT_NE(px(10, 30), 0);
  EXPECT_NE(px(0, 35), 0) << "both ends drawn";
  soft_set_draw_area(0, 0, 3, 511);
  soft_draw_line(0, 40, 10, 40, 0x7FFF);
  // The right limit 3 is inclusive, so columns 0 to 3 remain from a line of 11 pixels.
  EXPECT_EQ(count_nonzero(0, 40, 16, 1), 4);
}

TEST_F(SoftRaster, FillWrapsAndIgnoresAreaAndMask) {
  soft_set_draw_area(100, 100, 200, 200);
  soft_set_mask_bits(1, 1);
  gpu_vram[1010] = 0x8000;
  soft_fill(1008, 0, 32, 2, rgb(3, 3, 3));
  EXPECT_EQ(px(1008, 0), rgb(3, 3, 3));
  EXPECT_EQ(px(1010, 0), rgb(3, 3, 3)) << "no mask test, no set-mask";
  EXPECT_EQ(px(15, 1), rgb(3, 3, 3));
  EXPECT_EQ(px(16, 0), 0);
  // Columns 1008 to 1023 and 0 to 15 in two rows make 64 pixels. Counting over the full width also
  // shows that nothing else was touched.
  EXPECT_EQ(count_nonzero(0, 0, 1024, 2), 64);
}

TEST_F(SoftRaster, CopyThroughARowBufferAndMask) {
  for (int x = 0; x < 4; ++x) gpu_vram[x] = static_cast<uint16_t>(x + 1);
  // Source and destination overlap by three pixels. Copying left to right in place would spread
  // the first value and give 1, 1, 1, 1, 1, so the row has to be read completely before it is
  // written.
  soft_copy(0, 0, 1, 0, 4, 1);
  const uint16_t expect[5] = {1, 1, 2, 3, 4};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(px(x, 0), expect[x]);
  gpu_vram[1024 * 10 + 1] = 0x8005;
  soft_set_mask_bits(1, 1);
  // Row 0 now starts 1, 1, 2, 3, so those are the values copied, with bit 15 added. The protected
  // pixel at x = 1 keeps 0x8005.
  soft_copy(0, 0, 0, 10, 4, 1);
  EXPECT_EQ(px(0, 10), 0x8001);
  EXPECT_EQ(px(1, 10), 0x8005) << "masked destination kept";
  EXPECT_EQ(px(2, 10), 0x8002);
}

TEST_F(SoftRaster, UploadPokeReadAndTransferOut) {
  std::vector<uint16_t> pix = {1, 2, 3, 4, 5, 6};
  // The columns are 1022, 1023, 0 and the rows 511, 0, so the third value lands at (0, 511) and
  // the fifth at (1023, 0). The transfer out must wrap the same way to return the same order.
  soft_upload(1022, 511, 3, 2, pix.data());  // wraps both ways
  EXPECT_EQ(px(1022, 511), 1);
  EXPECT_EQ(px(0, 511), 3);
  EXPECT_EQ(px(1023, 0), 5);
  std::vector<uint16_t> out(6);
  soft_vram_transfer_out(1022, 511, 3, 2, out.data());
  EXPECT_EQ(out, pix);
  soft_poke(1025, 513, 0x8123);
  EXPECT_EQ(soft_vram_read(1, 1), 0x8123);
}

TEST_F(SoftRaster, DisplayReadOutColours) {
  gpu_vram[0] = 0x7FFF;
  gpu_vram[1] = 0x001F;
  uint32_t out[2] = {};
  // The pitch is in bytes and the result counts pixels. Five bits widen to eight by repeating the
  // top bits, so 31 becomes 255, and red ends up in bits 16 to 23.
  EXPECT_EQ(soft_render_display(out, 8, 0, 0, 2, 1), 2);
  EXPECT_EQ(out[0], 0xFFFFFFFFu);
  EXPECT_EQ(out[1], 0xFFFF0000u);
}

TEST_F(SoftRaster, ScaledCopyStartsBlackAndFollowsDrawing) {
  soft_set_scale(3);
  EXPECT_EQ(soft_get_scale(), 3);
  // A direct store reaches only native VRAM. The scaled copy changes through the drawing calls, so
  // its first pixel still reads black.
  gpu_vram[0] = 0x7FFF;  // not copied into the new high-resolution copy
  std::vector<uint32_t> out(960 * 720);
  EXPECT_EQ(soft_render_display_hires(out.data(), 960 * 4, 0, 0, 320, 240), 691200);
  EXPECT_EQ(out[0], 0xFF000000u);
  soft_draw_flat_rect(1, 1, 2, 1, 0x001F);
  soft_render_display_hires(out.data(), 960 * 4, 0, 0, 320, 240);
  // At scale 3 the 2 by 1 rectangle at (1, 1) covers columns 3 to 8 and rows 3 to 5. The checks
  // take its first and last pixel, then the row just below it.
  EXPECT_EQ(out[3 * 960 + 3], 0xFFFF0000u);
  EXPECT_EQ(out[5 * 960 + 8], 0xFFFF0000u);
  EXPECT_EQ(out[6 * 960 + 3], 0xFF000000u);
  soft_fill(16, 0, 16, 1, 0x03E0);
  soft_render_display_hires(out.data(), 960 * 4, 0, 0, 320, 240);
  EXPECT_EQ(out[2 * 960 + 48], 0xFF00FF00u);
  soft_set_scale(9);
  EXPECT_EQ(soft_get_scale(), 4);
}

// Every pixel of the scaled read-out is the 15-to-32-bit conversion of the
// high-resolution copy, also across its right edge and into a destination
// that is not 16-byte aligned.
TEST_F(SoftRaster, ScaledReadOutConvertsEveryPixelAcrossTheWrap) {
  soft_set_scale(2);
  // Sixty-four blocks of 16 pixels cover the whole width, so both sides of the wrap hold known
  // colours.
  for (int i = 0; i < 64; ++i)
    soft_fill(i * 16, 0, 16, 16, static_cast<uint16_t>(i * 2654435761u >> 9));  // mask bit too
  const uint16_t* hi = soft_hires_pixels();
  ASSERT_NE(hi, nullptr);
  const int w = 40, h = 6, s = 2, x0 = 1000, y0 = 3;
  std::vector<uint32_t> out(w * s * h * s + 1, 0);
  ASSERT_EQ(soft_render_display_hires(out.data() + 1, w * s * 4, x0, y0, w, h), w * h * s * s);
  for (int r = 0; r < h * s; ++r) {
    for (int j = 0; j < w * s; ++j) {
      // The scaled row is 2048 pixels wide. Reading starts at column 2000 and runs for 80, so the
      // last 32 columns come from the left edge.
      const uint16_t p = hi[static_cast<size_t>(y0 * s + r) * 2048 + ((x0 * s + j) % 2048)];
      auto five = [](uint32_t c) { return (c << 3) | (c >> 2); };
      const uint32_t want = 0xFF000000u | five(p & 31) << 16 | five((p >> 5) & 31) << 8 | five((p >> 10) & 31);
      ASSERT_EQ(out[1 + r * w * s + j], want) << r << "," << j;
    }
  }
  // std::unique removes only neighbouring duplicates, so the pixels are sorted first. Element 0 is
  // the padding before the destination and is left out. Without several colours, the comparison
  // above could pass on a blank area.
  std::sort(out.begin() + 1, out.end());
  EXPECT_GE(std::unique(out.begin() + 1, out.end()) - (out.begin() + 1), 3) << "the area holds several colours";
  soft_set_scale(1);
}

TEST_F(SoftRaster, ScaledTriangleMatchesNativeCoverage) {
  soft_set_scale(2);
  soft_draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x7FFF);
  const uint16_t* hi = soft_hires_pixels();
  ASSERT_NE(hi, nullptr);
  int n = 0;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x) n += hi[y * 2048 + x] != 0;
  // The sum 20 + 19 + ... + 1 is 210. Doubling each native pixel would give 4 * 55 = 220, so this
  // count shows that the edge is rasterized at the higher resolution.
  EXPECT_EQ(n, 210);  // x + y < 20 at twice the size
}

TEST_F(SoftRaster, ScaledTexturedRectRepeatsEachTexel) {
  soft_set_scale(2);
  const uint16_t page15 = 2 << 7 | 4;
  for (int u = 0; u < 8; ++u) gpu_vram[256 + u] = static_cast<uint16_t>(u == 3 ? 0 : 0x100 + u);
  soft_set_texture_modulation(0, 0, 0, 1);
  soft_draw_textured_rect(10, 20, 8, 1, 0, 0, 0, 0, page15);
  const uint16_t* hi = soft_hires_pixels();
  ASSERT_NE(hi, nullptr);
  for (int j = 0; j < 16; ++j)
    for (int k = 0; k < 2; ++k) {
      // The native result is the reference: native column 10 + j / 2 must fill two columns and two
      // rows of the scaled copy, including the untouched gap left by texel 3.
      const uint16_t expect = px(10 + j / 2, 20);
      EXPECT_EQ(hi[(40 + k) * 2048 + 20 + j], expect) << j << "," << k;
    }
  EXPECT_EQ(px(13, 20), 0) << "transparent texel";
}

TEST_F(SoftRaster, WideTargets) {
  // A 320-pixel display with a margin of 53 on each side makes 426 columns.
  soft_set_native_wide(426, 53);
  // Four targets can exist together. A fifth base is refused with null, while a base that already
  // has a target can be bound again.
  for (int x : {0, 320, 640, 100}) ASSERT_NE(soft_bind_wide_target(x), nullptr);
  EXPECT_EQ(soft_bind_wide_target(200), nullptr) << "no eviction";
  EXPECT_NE(soft_bind_wide_target(320), nullptr);
  // A rectangle spanning the whole display is extended into both margins, so columns 0 and 425 are
  // painted too.
  soft_draw_flat_rect(320, 10, 320, 1, 0x001F);  // covers the whole display width
  std::vector<uint32_t> full(426 * 512);
  int w = 0, h = 0;
  // The capacity counts pixels, and one too few makes the dump return 0.
  EXPECT_EQ(soft_wide_dump_full(full.data(), 426 * 512 - 1, &w, &h, 320), 0);
  EXPECT_EQ(soft_wide_dump_full(full.data(), 426 * 512, &w, &h, 320), 426 * 512);
  EXPECT_EQ(w, 426);
  EXPECT_EQ(h, 512);
  EXPECT_EQ(full[10 * 426 + 0], 0xFFFF0000u);
  EXPECT_EQ(full[10 * 426 + 425], 0xFFFF0000u);
  soft_wide_fill_margins(320, 20, 1, 0x03E0, 1);
  EXPECT_EQ(soft_wide_dump_full(full.data(), 426 * 512, nullptr, nullptr, 320), 426 * 512);
  // Column 52 is the last of the left margin and column 53 the first of the display, so the fill
  // must stop between them.
  EXPECT_EQ(full[20 * 426 + 52], 0xFF00FF00u);
  EXPECT_EQ(full[20 * 426 + 53], 0xFF000000u);
  soft_unbind_wide_target();
}

}  // namespace
