#pragma once
// A hidden OpenGL 3.3 core window shared by the renderer tests, and a
// renderer started on it with a chosen scale and environment.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gl/gl_internal.h"

namespace glt {

// The hidden window (created once per program); null when no display.
SDL_Window* gl_window();

// Clears every renderer state, seam and hook, then starts the renderer at the
// requested scale on `vram` (slot 1 first, as start-up does). Answers the
// init result; the captured standard output goes to `out` when given.
int start_renderer(int32_t requested_scale, uint16_t* vram, std::string* out = nullptr);
void stop_renderer();

// Sets or unsets an environment variable for one test and resets the cache.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_;
};

// Native-wide rendering on for one test (the renderer's wide width and margin,
// and the draw services' switch), off again at the end.
class ScopedNativeWide {
 public:
  ScopedNativeWide(int width, int margin);
  ~ScopedNativeWide();
  ScopedNativeWide(const ScopedNativeWide&) = delete;
  ScopedNativeWide& operator=(const ScopedNativeWide&) = delete;

 private:
  int (*saved_on_)();
};

// RGBA8 pixels and stencil values of a framebuffer region.
std::vector<uint32_t> read_rgba(GLuint fbo, int x, int y, int w, int h);
std::vector<uint8_t> read_stencil(GLuint fbo, int x, int y, int w, int h);

// A fixture with the renderer running at `Scale()` on its own VRAM image.
class GlRendererTest : public ::testing::Test {
 protected:
  virtual int Scale() const { return 1; }
  void SetUp() override;
  void TearDown() override;
  std::vector<uint16_t> vram_ = std::vector<uint16_t>(1024 * 512);
};

}  // namespace glt
