/*
 * Runs the renderer under test on one shared hidden window and gives tests scoped overrides and
 * framebuffer readback. GlRendererTest checks the window, then calls start_renderer, which tears
 * down the previous run and clears global state before init. The scoped classes save and restore
 * process-wide state, so nested ones must end in reverse order.
 */
#include "gl_fixture.h"

#include <cstdlib>

#include "core/env.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_renderer.h"
#include "gpu/backend.h"
#include "platform/sdl_layer.h"

namespace glt {

// The initializer runs once, so a failed first attempt sticks: later calls return the same null
// without retrying.
SDL_Window* gl_window() {
  static SDL_Window* window = [] {
    if (!sdl::Init(sdl::INIT_VIDEO)) return static_cast<SDL_Window*>(nullptr);
    sdl::GL_RequestCore33();
    return sdl::CreateWindow("quillrune gl test", 64, 64, sdl::WINDOW_OPENGL | sdl::WINDOW_HIDDEN);
  }();
  return window;
}

int start_renderer(int32_t requested_scale, uint16_t* vram, std::string* out) {
  stop_renderer();
  // Freed before the next line overwrites the struct and loses the pointer. The shutdown comes
  // earlier still, because stop_renderer tests g_glr.context.
  std::free(g_glr.coh_ring);
  g_glr = GlRendererState{};
  g_gl_test = GlTestSeams{};
  g_gl_present_hooks = GlPresentHooks{};
  gl_pass_reset();
  env_cache_reset();
  gl_direct_ops()->init(vram);
  gl_set_requested_scale(requested_scale);
  testing::internal::CaptureStdout();
  const int ok = gl_renderer_init(gl_window());
  const std::string text = testing::internal::GetCapturedStdout();
  if (out) *out = text;
  return ok;
}

void stop_renderer() {
  if (g_glr.context) gl_shutdown();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Tells an unset variable from an empty one, as old_ is empty in both cases.
  had_ = old != nullptr;
  if (old) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
  env_cache_reset();
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
  env_cache_reset();
}

ScopedNativeWide::ScopedNativeWide(int width, int margin) : saved_on_(gl_draw_services().native_wide_on) {
  gl_draw_services().native_wide_on = [] { return 1; };
  gl_set_native_wide(width, margin);
}

ScopedNativeWide::~ScopedNativeWide() {
  gl_set_native_wide(0, 0);
  gl_draw_services().native_wide_on = saved_on_;
}

std::vector<uint32_t> read_rgba(GLuint fbo, int x, int y, int w, int h) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return px;
}

std::vector<uint8_t> read_stencil(GLuint fbo, int x, int y, int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  // Stencil rows are one byte per pixel: at alignment 4, a 1 x 2 read would put its second row at
  // offset 4, past the two-byte vector.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, w, h, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, px.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return px;
}

void GlRendererTest::SetUp() {
  if (!gl_window()) GTEST_FAIL() << "no OpenGL window (run under xvfb-run)";
  std::string out;
  ASSERT_EQ(start_renderer(Scale(), vram_.data(), &out), 1) << out;
}

void GlRendererTest::TearDown() {
  // Also runs after a failed SetUp; without a context this does nothing.
  stop_renderer();
  backend_set_active_table(nullptr, BACKEND_SOFTWARE);
}

}  // namespace glt
