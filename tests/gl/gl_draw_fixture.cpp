/*
 * Runs GP0 streams through the software rasterizer or the OpenGL drawing slots and compares the
 * resulting pictures pixel by pixel. A test calls open(), which resets the shared GPU and renderer
 * state before installing the GL table, then feeds GP0 words and reads the result back as 1024 x
 * 512 VRAM words. classify() sorts each differing pixel into one class, and TearDown() puts the
 * software table back.
 */
#include "gl_draw_fixture.h"

#include <string>

#include "gl/gl_api.h"
#include "gl/gl_batch.h"
#include "gl/gl_draw.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_wide.h"
#include "gl_fixture.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/soft_raster.h"

namespace gldraw {

bool context_up() {
  return glt::gl_window() != nullptr;
}

std::vector<uint16_t> soft_run(void (*stream)()) {
  backend_set_active_table(nullptr, BACKEND_SOFTWARE);
  soft_set_scale(1);
  soft_set_native_wide(0, 0);
  soft_set_shadow_mode(0);
  gpu_reset(1);
  soft_texture_filter(0);
  // Drawing area from (0, 0) to (1023, 511) with a zero offset, so the stream can reach all of
  // VRAM.
  for (uint32_t w : {0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u}) gp0_write(w);
  stream();
  return std::vector<uint16_t>(gpu_vram, gpu_vram + 1024 * 512);
}

// Coordinates keep 11 bits in two's complement: vtx(-1, 2) gives 0x000207FF. Without the masks a
// negative x would spill into y.
uint32_t vtx(int x, int y) {
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

void GlDrawTest::open(int scale) {
  // The skip returns from open() alone, so the calling test must check IsSkipped() itself.
  if (!context_up()) GTEST_SKIP() << "no OpenGL window (run under xvfb-run)";
  scale_ = scale;
  backend_set_active_table(nullptr, BACKEND_SOFTWARE);
  soft_set_scale(1);
  soft_set_native_wide(0, 0);
  soft_set_shadow_mode(0);
  gpu_reset(1);
  soft_texture_filter(0);
  gl_draw_state_reset();
  gl_options_reset();
  gl_pgxp_reset_for_tests();
  gl_draw_services_reset();
  std::string out;
  ASSERT_EQ(glt::start_renderer(scale, gpu_vram, &out), 1) << out;
  backend_set_active_table(gl_direct_ops(), BACKEND_OPENGL);
  gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u, 0xE5000000});
}

void GlDrawTest::TearDown() {
  // Tests that reopen at another scale call this themselves and the framework calls it again at
  // the end, so both steps must bear repeating.
  glt::stop_renderer();
  backend_set_active_table(nullptr, BACKEND_SOFTWARE);
}

void GlDrawTest::gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gp0_write(w);
}

// This member hides the free function of the same name; without the :: it would call itself
// forever.
void GlDrawTest::gp0_write(uint32_t word) {
  ::gp0_write(word);
}

std::vector<uint16_t> GlDrawTest::gl_vram() {
  std::vector<uint16_t> out(1024 * 512);
  gl_direct_ops()->vram_transfer_out(0, 0, 1024, 512, out.data());
  return out;
}

std::vector<uint16_t> GlDrawTest::gl_scaled_words() {
  // Batched primitives reach the framebuffer only when flushed, and the read below goes straight
  // to it.
  gl_flush_untextured();
  gl_flush_textured();
  const int s = scale_;
  const std::vector<uint32_t> px = glt::read_rgba(g_glr.vram_fbo, 0, 0, 1024 * s, 512 * s);
  std::vector<uint16_t> out(1024 * 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) {
      // At scale 2, pixel (3, 1) reads sample (6, 2), index 2 * 2048 + 6 = 4102.
      const uint32_t p = px[static_cast<size_t>(y * s) * 1024 * s + static_cast<size_t>(x * s)];
      const uint32_t r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF, a = p >> 24;
      out[y * 1024 + x] = static_cast<uint16_t>((r >> 3) | (g >> 3) << 5 | (b >> 3) << 10 | (a >= 128 ? 0x8000 : 0));
    }
  return out;
}

std::vector<uint8_t> GlDrawTest::gl_stencil() {
  gl_flush_untextured();
  gl_flush_textured();
  return glt::read_stencil(g_glr.vram_fbo, 0, 0, 1024 * scale_, 512 * scale_);
}

// Red 16 against 14 passes with n = 2 but not with n = 1; a differing bit 15 fails for any n.
static bool within_steps(uint16_t a, uint16_t b, int n) {
  if ((a & 0x8000) != (b & 0x8000)) return false;
  for (int sh = 0; sh < 15; sh += 5) {
    const int d = static_cast<int>((a >> sh) & 31) - static_cast<int>((b >> sh) & 31);
    if (d > n || d < -n) return false;
  }
  return true;
}

bool within_step(uint16_t a, uint16_t b) {
  if ((a & 0x8000) != (b & 0x8000)) return false;
  for (int sh = 0; sh < 15; sh += 5) {
    const int d = static_cast<int>((a >> sh) & 31) - static_cast<int>((b >> sh) & 31);
    if (d > 1 || d < -1) return false;
  }
  return true;
}

// The value occurs in the expected image's 3 x 3 neighbourhood of (x, y), and
// that neighbourhood is not uniform (the pixel lies on an edge). With `keep`
// 0x7FFF the mask bits are left out of the comparison.
static bool edge_value(const std::vector<uint16_t>& exp, int x, int y, uint16_t v, int stride, int w, int h,
                       uint16_t keep = 0xFFFF) {
  bool found = false, edge = false;
  const uint16_t centre = exp[y * stride + x];
  v &= keep;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int xx = x + dx, yy = y + dy;
      if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
      const uint16_t e = exp[yy * stride + xx];
      // Compares whole words even when `keep` drops bit 15, so a neighbour differing only in its
      // mask bit still makes an edge.
      edge = edge || e != centre;
      found = found || (e & keep) == v || within_step(e & keep, v);
    }
  return edge && found;
}

// The tests run from strictest to loosest, so a pixel that fits several classes counts in the
// first.
Classes classify(const std::vector<uint16_t>& exp, const std::vector<uint16_t>& act, int stride, int w, int h) {
  Classes c;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint16_t e = exp[y * stride + x];
      const uint16_t a = act[y * stride + x];
      if (e == a) continue;
      if (within_step(e, a))
        ++c.step;
      else if (edge_value(exp, x, y, a, stride, w, h))
        ++c.edge;
      // On an edge the renderers may pick different texels, each bringing its
      // own bit 15 (and modulation); a mask bit that differs under the same
      // colour is never excused.
      else if (((e ^ a) & 0x7FFF) && edge_value(exp, x, y, a, stride, w, h, 0x7FFF))
        ++c.edge;
      else if (within_steps(e, a, 2))
        ++c.step2;
      else if (c.bad++ == 0) {
        // Every bad pixel is counted, but only the first in row order is recorded.
        c.first_bad_x = x;
        c.first_bad_y = y;
        c.first_bad_expected = e;
        c.first_bad_actual = a;
      }
    }
  return c;
}

}  // namespace gldraw
