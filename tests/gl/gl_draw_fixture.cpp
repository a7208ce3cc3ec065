#include "gl_draw_fixture.h"

#include <SDL2/SDL.h>

#include "gl/gl_api.h"
#include "gl/gl_batch.h"
#include "gl/gl_draw.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_wide.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/soft_raster.h"

namespace gldraw {

namespace {

SDL_Window* g_window;
SDL_GLContext g_context;
int g_state = -1;  // -1 untried, 0 failed, 1 up
RendererBackendOps g_table;

void upload_and_mark(int x, int y, int w, int h, const uint16_t* pixels) {
  soft_upload(x, y, w, h, pixels);
  gl_draw_env_mark_cpu_dirty(x, y, w, h);
}

void area_both(int l, int t, int r, int b) {
  soft_set_draw_area(l, t, r, b);
  gl_draw_env_set_area(l, t, r, b);
}

}  // namespace

bool context_up() {
  if (g_state >= 0) return g_state == 1;
  g_state = 0;
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  g_window = SDL_CreateWindow("gl draw test", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!g_window) return false;
  g_context = SDL_GL_CreateContext(g_window);
  if (!g_context || SDL_GL_MakeCurrent(g_window, g_context) != 0) return false;
  g_state = 1;
  return true;
}

std::vector<uint16_t> soft_run(void (*stream)()) {
  backend_set_active_table(nullptr, BACKEND_SOFTWARE);
  soft_set_scale(1);
  soft_set_native_wide(0, 0);
  soft_set_shadow_mode(0);
  gpu_reset(1);
  soft_texture_filter(0);
  for (uint32_t w : {0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u}) gp0_write(w);
  stream();
  return std::vector<uint16_t>(gpu_vram, gpu_vram + 1024 * 512);
}

uint32_t vtx(int x, int y) {
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

void GlDrawTest::open(int scale) {
  if (!context_up()) GTEST_SKIP() << "no OpenGL 3.3 core context (run under xvfb-run)";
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
  g_table = *soft_backend_ops();
  g_table.name = "opengl";
  gl_draw_fill_table(&g_table);
  g_table.upload = upload_and_mark;
  g_table.set_draw_area = area_both;
  backend_set_active_table(&g_table, BACKEND_OPENGL);
  ASSERT_TRUE(gl_draw_env_open(gpu_vram, scale));
  gl_batch_reset();
  gl_wide_reset();
  gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u, 0xE5000000});
}

void GlDrawTest::TearDown() {
  if (g_state == 1) gl_draw_env_close();
  backend_set_active_table(nullptr, BACKEND_SOFTWARE);
}

void GlDrawTest::gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gp0_write(w);
}

void GlDrawTest::gp0_write(uint32_t word) {
  ::gp0_write(word);
}

std::vector<uint16_t> GlDrawTest::gl_vram() {
  std::vector<uint16_t> out(1024 * 512);
  gl_draw_env_read_vram(out.data());
  return out;
}

std::vector<uint16_t> GlDrawTest::gl_scaled_words() {
  const int s = scale_;
  std::vector<uint8_t> rgba(static_cast<size_t>(1024 * s) * 512 * s * 4);
  gl_draw_env_read_scaled(rgba.data());
  std::vector<uint16_t> out(1024 * 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) {
      const uint8_t* p = &rgba[(static_cast<size_t>(y * s) * 1024 * s + static_cast<size_t>(x * s)) * 4];
      out[y * 1024 + x] = static_cast<uint16_t>((p[0] >> 3) | (p[1] >> 3) << 5 | (p[2] >> 3) << 10 |
                                                (p[3] >= 128 ? 0x8000 : 0));
    }
  return out;
}

std::vector<uint8_t> GlDrawTest::gl_stencil() {
  std::vector<uint8_t> out(static_cast<size_t>(1024 * scale_) * 512 * scale_);
  gl_draw_env_read_stencil(out.data());
  return out;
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
// that neighbourhood is not uniform (the pixel lies on an edge).
static bool edge_value(const std::vector<uint16_t>& exp, int x, int y, uint16_t v, int stride, int w, int h) {
  bool found = false, edge = false;
  const uint16_t centre = exp[y * stride + x];
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int xx = x + dx, yy = y + dy;
      if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
      const uint16_t e = exp[yy * stride + xx];
      edge = edge || e != centre;
      found = found || e == v || within_step(e, v);
    }
  return edge && found;
}


Classes classify(const std::vector<uint16_t>& exp, const std::vector<uint16_t>& act, int stride, int w, int h) {
  Classes c;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint16_t e = exp[y * stride + x], a = act[y * stride + x];
      if (e == a) continue;
      if (within_step(e, a)) ++c.step;
      else if (edge_value(exp, x, y, a, stride, w, h)) ++c.edge;
      else ++c.bad;
    }
  return c;
}


}  // namespace gldraw
