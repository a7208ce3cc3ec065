#pragma once
// A hidden SDL window with an OpenGL 3.3 core context (run under xvfb-run), the
// drawing half opened on it over the GPU's VRAM image, and GP0 streams fed
// through a table whose drawing slots are the GL ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace gldraw {

// True when a GL 3.3 core context could be made (false: the test skips).
bool context_up();

class GlDrawTest : public ::testing::Test {
 protected:
  // Opens the drawing half at `scale` over a cleared GPU; skips without GL.
  void open(int scale);
  void TearDown() override;
  // GP0 words, drawn by the software rasterizer into the CPU copy for VRAM
  // transfers and by GL for every drawing command.
  void gp0(std::initializer_list<uint32_t> words);
  void gp0_write(uint32_t word);
  // VRAM words as GL has them (scaled target packed by its top-left samples).
  std::vector<uint16_t> gl_vram();
  // The scaled target reduced to one word per s x s block (top-left sample).
  std::vector<uint16_t> gl_scaled_words();
  std::vector<uint8_t> gl_stencil();
  int scale_ = 1;
};

uint32_t vtx(int x, int y);

// Differences between an expected and an actual picture, by class.
// Both renderers store a texel's bit 15, so a differing mask bit is never
// excused. step2: two steps, where
// the software rasterizer's truncating 5-bit colour interpolation lags GL's
// 8-bit one near dark gradient corners; kept to a few pixels by the callers.
struct Classes {
  int edge = 0, step = 0, step2 = 0, bad = 0;
  int first_bad_x = -1, first_bad_y = -1;
  uint16_t first_bad_expected = 0, first_bad_actual = 0;
};
bool within_step(uint16_t a, uint16_t b);
Classes classify(const std::vector<uint16_t>& exp, const std::vector<uint16_t>& act, int stride, int w, int h);

// Runs `stream` on the software rasterizer alone and returns its VRAM.
std::vector<uint16_t> soft_run(void (*stream)());

}  // namespace gldraw
