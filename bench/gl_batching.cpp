// CPU-side cost of batching one frame of 2,000 mixed primitives (flat, shaded
// and textured triangles, rectangles and lines, a quarter semi-transparent,
// textures from two pages with CLUTs) fed straight into the direct OpenGL
// drawing slots, with the flushes' vertex uploads and draw submissions but no
// glFinish. The draw area is one pixel, so llvmpipe rasterizes almost nothing.
// Primitives come in runs of 25 of one kind, as a game's models and sprite
// layers do.
// Reports frames per second as a multiple of 60 Hz (target: 60x), flushes per
// frame, GL draw submissions per frame (flush passes plus the lines drawn at
// once) and the textured batch's break reasons. Needs a display (xvfb-run).
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "gl/gl_api.h"
#include "gl/gl_batch.h"
#include "gl/gl_draw.h"
#include "gl/gl_renderer.h"
#include "gpu/gpu.h"
#include "platform/sdl_layer.h"

namespace {
uint64_t g_draws = 0;
}  // namespace

// Counts the renderer's draw submissions: glDrawArrays is linked from the
// system GL library, so this definition in the executable stands in front of
// it and forwards every call.
extern "C" void glDrawArrays(GLenum mode, GLint first, GLsizei count) {
  using DrawArrays = void (*)(GLenum, GLint, GLsizei);
  static const auto real = reinterpret_cast<DrawArrays>(dlsym(RTLD_NEXT, "glDrawArrays"));
  ++g_draws;
  real(mode, first, count);
}

namespace {

// The renderer started on a hidden window, as start-up does.
bool context_up() {
  static const bool up = [] {
    if (!sdl::Init(sdl::INIT_VIDEO)) return false;
    sdl::GL_RequestCore33();
    SDL_Window* win = sdl::CreateWindow("gl batching", 64, 64, sdl::WINDOW_OPENGL | sdl::WINDOW_HIDDEN);
    if (!win) return false;
    gl_direct_ops()->init(gpu_vram);
    gl_set_requested_scale(1);
    return gl_renderer_init(win) == 1;
  }();
  return up;
}

// One frame's primitives, drawn in a fixed mix.
void frame(uint32_t seed) {
  uint32_t r = seed;
  auto next = [&r] {
    r = r * 1664525u + 1013904223u;
    return r >> 8;
  };
  const uint16_t pages[2] = {10, 11 | 1 << 7};
  for (int i = 0; i < 2000; ++i) {
    const int x = static_cast<int>(next() % 300), y = static_cast<int>(next() % 220);
    const uint16_t c = static_cast<uint16_t>(next() & 0x7FFF);
    // Games draw runs of like primitives (one model, one sprite layer): the
    // kind changes every 25 primitives, a quarter of each run semi-transparent.
    const int run = i / 25;
    gl_set_semi_transparency((i & 3) == 0, static_cast<int>(next() & 3));
    switch (run % 6) {
      case 0:
        gl_draw_flat_triangle(x, y, x + 20, y, x, y + 20, c);
        break;
      case 1:
        gl_draw_shaded_triangle(x, y, c, x + 20, y, c ^ 0x1F, x, y + 20, c ^ 0x3E0);
        break;
      case 2:
      case 3: {
        const uint16_t page = pages[run & 1];
        gl_set_texture_modulation(128, 128, 128, 0);
        gl_draw_textured_triangle(x, y, 0, 0, x + 16, y, 15, 0, x, y + 16, 0, 15, 0,
                                  static_cast<uint16_t>(480 + (i & 1)), page);
        break;
      }
      case 4:
        if (i & 8)
          gl_draw_flat_rect(x, y, 16, 16, c);
        else
          gl_draw_textured_rect(x, y, 16, 16, 0, 0, 0, 480, pages[0]);
        break;
      case 5:
        gl_draw_line(x, y, x + 30, y + 7, c);
        break;
    }
  }
  gl_flush_untextured();
  gl_flush_textured();
}

void BM_BatchFrame(benchmark::State& state) {
  if (!context_up()) {
    state.SkipWithError("no OpenGL 3.3 context (run under xvfb-run)");
    return;
  }
  gl_direct_ops()->set_draw_area(0, 0, 0, 0);
  gl_batch_reset();
  uint32_t seed = 1;
  g_draws = 0;
  for (auto _ : state) frame(seed++);
  GlBatchDiag d{};
  batch_diag(&d);
  const double frames = static_cast<double>(state.iterations());
  state.counters["x_60Hz"] = benchmark::Counter(frames / 60.0, benchmark::Counter::kIsRate);
  state.counters["flushes_per_frame"] = static_cast<double>(d.textured_flushes + d.untextured_flushes) / frames;
  state.counters["draws_per_frame"] = static_cast<double>(g_draws) / frames;
  const char* names[kBreakReasons] = {"source", "blend", "set_mask", "filter", "wide", "window", "full", "depth"};
  for (int i = 0; i < kBreakReasons; ++i)
    state.counters[std::string("break_") + names[i]] = static_cast<double>(d.reasons[i]) / frames;
}
BENCHMARK(BM_BatchFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
