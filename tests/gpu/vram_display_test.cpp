// VRAM dirty rows, display sampling, colour models, and the GPU switches.
#include "gpu/vram_display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gpu_test_util.h"
#include "support/test_support.h"

using namespace gputest;

namespace {

class VramDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // A PSX_SCREEN value from the caller's shell would change the expected colours. The table is
    // cached, so it is invalidated after the variable and the model have been set.
    unsetenv("PSX_SCREEN");
    reset_gpu();
    display_set_color_model(0);
    display_color_lut_invalidate();
  }
  void TearDown() override {
    vram_dirty_arm(0);
    unsetenv("PSX_SCREEN");
    display_color_lut_invalidate();
  }
};

// Without tracking, the safe answer is that all 512 rows changed. A reset does not alter that, and
// marking rows leaves the bitmap words at zero, so callers should ask the count rather than read
// the bits.
TEST_F(VramDisplay, DisarmedBitmapAnswersEverythingChanged) {
  vram_dirty_arm(0);
  EXPECT_EQ(vram_dirty_count(), 512);
  EXPECT_EQ(vram_dirty_any(), 1);
  vram_dirty_reset();
  EXPECT_EQ(vram_dirty_count(), 512);
  vram_dirty_mark_rows(3, 2);
  EXPECT_EQ(vram_dirty_bits()[0], 0u);
}

TEST_F(VramDisplay, ArmedBitmapTracksRows) {
  vram_dirty_arm(1);
  // Arming alone gives nothing to compare against, so every row counts as changed until the first
  // reset.
  EXPECT_EQ(vram_dirty_count(), 512) << "no baseline yet";
  vram_dirty_reset();
  EXPECT_EQ(vram_dirty_count(), 0);
  EXPECT_EQ(vram_dirty_any(), 0);
  vram_dirty_mark_rows(500, 20);
  EXPECT_EQ(vram_dirty_count(), 20);
  // Each word covers 64 rows, so word 7 starts at row 448 and row 500 is bit 52. The 20 marked
  // rows wrap at 512, which puts the other 8 in word 0.
  EXPECT_EQ(vram_dirty_bits()[7] >> 52, 0xFFFu) << "rows 500..511";
  EXPECT_EQ(vram_dirty_bits()[0], 0xFFu) << "rows 0..7";
  vram_dirty_reset();
  gp0({0x60000000, (40u << 16) | 0u, 0x00020002});  // flat 2x2 rect at y 40
  EXPECT_EQ(vram_dirty_count(), 2);
  // This uploads 2 by 1 pixels at row 100, and its single data word holds both. One row is added
  // to the two from the rectangle.
  gp0({0xA0000000, 100u << 16, 0x00010002, 0});
  EXPECT_EQ(vram_dirty_count(), 3);
  gpu_reset(1);
  EXPECT_EQ(vram_dirty_count(), 512) << "a cleared VRAM counts as all changed";
}

TEST_F(VramDisplay, ColourLutModels) {
  int model = 7;
  EXPECT_EQ(color_lut_model_parse("CRT", &model), 0);
  // A refused name must leave the output alone, so the starting value 7 is still there.
  EXPECT_EQ(model, 7);
  EXPECT_EQ(color_lut_model_parse("composite", &model), 1);
  EXPECT_EQ(model, 2);
  EXPECT_EQ(color_lut_model_parse(nullptr, &model), 0);

  ColorLut* id = color_lut_build(nullptr);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(color_lut_ready(id), 1);
  uint8_t r, g, b;
  color_lut_lookup(id, 0x7FFF, &r, &g, &b);
  EXPECT_EQ(r, 255);
  EXPECT_EQ(b, 255);
  color_lut_lookup(id, 0x0001, &r, &g, &b);
  // The value 1 widens to (1 << 3) | (1 >> 2) = 8, and 31 widens to 255, so without parameters the
  // table is a plain expansion.
  EXPECT_EQ(r, 8);
  EXPECT_EQ(g, 0);
  color_lut_free(id);

  struct Case {
    int model, black;
  } cases[] = {{SCREEN_TRINITRON, 7}, {SCREEN_CRT, 13}, {SCREEN_COMPOSITE, 29}};
  for (const Case& c : cases) {
    ColorLutParams p{c.model, -1.0, 0};
    ColorLut* lut = color_lut_build(&p);
    ASSERT_NE(lut, nullptr);
    // Readiness is tested before the first lookup. A table that is not ready still answers
    // lookups, as the checks below show.
    EXPECT_EQ(color_lut_ready(lut), 0);
    color_lut_lookup(lut, 0, &r, &g, &b);
    EXPECT_EQ(r, c.black) << c.model;
    EXPECT_EQ(g, c.black) << c.model;
    EXPECT_EQ(b, c.black) << c.model;
    color_lut_lookup(lut, 0x7FFF, &r, &g, &b);
    EXPECT_GT(r, 200) << c.model;
    color_lut_free(lut);
  }
}

TEST_F(VramDisplay, SamplingFifteenBit) {
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  gpu_vram[0] = 0x7FFF;
  uint8_t r, g, b;
  display_sample_pixel(gpu_vram, &info, 0, 0, &r, &g, &b);
  EXPECT_EQ(r, 248) << "plain expansion leaves the low bits 0";
  // Here 31 becomes 31 << 3 = 248, unlike the 255 from color_lut_build(nullptr) and
  // soft_render_display().
  EXPECT_EQ(display_sample_pixel_rgba(&info, 0, 0), 0xFFF8F8F8u);

  setenv("PSX_SCREEN", "trinitron", 1);
  // Changing the variable has no effect on a table already built, so it has to be invalidated
  // before the next sample.
  display_color_lut_invalidate();
  gpu_vram[1] = 0;
  display_sample_pixel(gpu_vram, &info, 1, 0, &r, &g, &b);
  EXPECT_EQ(r, 7) << "PSX_SCREEN is read at the rebuild";

  display_set_color_model(1);
  unsetenv("PSX_SCREEN");
  display_sample_pixel(gpu_vram, &info, 1, 0, &r, &g, &b);
  EXPECT_EQ(r, 13) << "model change rebuilds the table";
}

// The row reader the present path uses gives exactly the sampled pixels, across
// the right edge of VRAM and with a screen model's table.
TEST_F(VramDisplay, RowReaderEqualsPerPixelSampling) {
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  for (int i = 0; i < 1024 * 512; ++i) gpu_vram[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
  for (int model : {0, 1}) {
    display_set_color_model(model);
    for (uint32_t x0 : {0u, 1000u}) {
      // Starting at 1000, a 64-pixel row passes the right edge after 24 pixels. With display_y
      // 500, y = 11 is the last VRAM row and y = 30 wraps to row 18.
      info.display_x = x0;
      info.display_y = 500;  // rows wrap at 512 too
      std::vector<uint32_t> row(64);
      for (int y : {0, 11, 30}) {
        display_read_row_rgba(&info, y, row.data(), 64);
        for (int x = 0; x < 64; ++x)
          ASSERT_EQ(row[x], display_sample_pixel_rgba(&info, x, y))
              << "model " << model << " x0 " << x0 << " " << x << "," << y;
      }
    }
  }
  display_set_color_model(0);
}

TEST_F(VramDisplay, SamplingTwentyFourBit) {
  // Bit 4 of this display mode command selects 24-bit colour, where a pixel takes three bytes and
  // a VRAM row holds 2048 bytes.
  gp1_write(0x08000010);
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  uint8_t* row = reinterpret_cast<uint8_t*>(gpu_vram);
  row[2043] = 1;
  row[2044] = 2;
  row[2045] = 3;
  row[2046] = 9;
  uint8_t r, g, b;
  // Pixel 681 starts at byte 681 * 3 = 2043. Pixel 682 would need bytes 2046 to 2048, past the end
  // of the row, so it reads black even though byte 2046 holds 9.
  display_sample_pixel_bytes(&info, 681, 0, &r, &g, &b);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(g, 2);
  EXPECT_EQ(b, 3);
  display_sample_pixel_bytes(&info, 682, 0, &r, &g, &b);
  EXPECT_EQ(r + g + b, 0);

  uint32_t line[4];
  display_read_row24(&info, 0, line, 4);
  EXPECT_EQ(line[0], 0xFF000000u);
  info.display_x = 1023;
  // The previous read left opaque black here, the same value expected next. Clearing it proves
  // that the reader writes the pixel even when only two bytes remain.
  line[0] = 0;
  display_read_row24(&info, 0, line, 4);
  for (uint32_t v : line) EXPECT_EQ(v, 0xFF000000u);
  info.display_x = 1022;  // s = 2044: one pixel left in the row
  display_read_row24(&info, 0, line, 4);
  // Bytes 2044 to 2046 hold 2, 3 and 9. The next pixel has only byte 2047 left, so it is black.
  EXPECT_EQ(line[0], 0xFF020309u);
  EXPECT_EQ(line[1], 0xFF000000u);
}

TEST_F(VramDisplay, DirtyVerifySwitch) {
  setenv("PSX_NET_VRAM_DIRTY_VERIFY", "0", 1);
  vram_dirty_verify_switch_reset();
  EXPECT_EQ(vram_dirty_verify_enabled(), 0);
  setenv("PSX_NET_VRAM_DIRTY_VERIFY", "yes", 1);
  EXPECT_EQ(vram_dirty_verify_enabled(), 0) << "cached";
  // The switch is read once and kept, so a new value counts only after this reset.
  vram_dirty_verify_switch_reset();
  EXPECT_EQ(vram_dirty_verify_enabled(), 1);
  unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
  // The cached answer is dropped along with the variable, so later tests do not inherit it.
  vram_dirty_verify_switch_reset();
}

TEST_F(VramDisplay, GeometrySwitches) {
  gpu_set_pgxp_forced(1);
  EXPECT_EQ(gpu_pgxp_forced(), 1u);
  gpu_set_native_wide(0);
  // The starting value 99 shows that the status call really writes the count.
  uint64_t vertices = 99;
  EXPECT_EQ(gpu_native_wide_status(&vertices), 0);
  EXPECT_EQ(vertices, 0u);
  gpu_set_pgxp_forced(0);
  EXPECT_EQ(gpu_pgxp_forced(), 0u);
  // An earlier test in this process may have made the census ring, so the
  // file goes where nothing is left behind.
  qrtest::TempDir dir;
  // The first frame, 5, lies after the last, 1, so no row can match, whatever earlier tests
  // recorded.
  EXPECT_EQ(gpu_census_write_csv(5, 1, (dir / "census.csv").c_str()), 0u) << "an empty frame range writes no row";
}

}  // namespace
