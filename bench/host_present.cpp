// The software present route's cost per frame: the pixel path that builds the
// displayed image on the CPU plus the texture upload and draw of the SDL 2D
// renderer, as a multiple of one 60 Hz frame (16.7 ms). Targets: at least 50x
// for a 320 x 240 display at scale 1 and 5x for a 640 x 480 display at scale 4.
// Runs off-screen with SDL's software renderer by default (SDL_VIDEODRIVER and
// SDL_RENDER_DRIVER choose others). The peer measured in
// the same run draws and presents the same texture without building or
// uploading an image; the difference is the figure the targets are set for.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "app/present_pixels.h"
#include "app/host_window.h"
#include "app/startup.h"
#include "app/startup_settings.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "platform/sdl_layer.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;

bool host_ready() {
  static const bool ready = [] {
    StartupRun run;
    run.argv0 = "bench_host_present";
    run.window_title = "present bench";
    setenv("PS1_TOLVANE_WINDOW_WIDTH", "640", 1);
    setenv("PS1_TOLVANE_WINDOW_HEIGHT", "480", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // No display is needed: an off-screen window with SDL's software renderer,
    // unless the caller chose otherwise.
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_RENDER_DRIVER", "software", 0);
    g_renderer_kind = 0;
    g_video_vsync = 0;  // measure the work, not the wait for the panel
    g_internal_scale = 4;  // sizes the staging buffer and texture for the largest case
    gpu_power_on();
    backend_select(BACKEND_SOFTWARE);
    if (startup_host_setup(run) != 0) return false;
    // A tiny window makes the renderer's scaling and presenting nearly free,
    // so what is timed is the pixel path and the texture upload; the draw-only
    // peer shows what is left of the window system's share.
    sdl::SetWindowSize(host_game_window(), 64, 48);
    sdl::SyncWindow(host_game_window());
    return true;
  }();
  return ready;
}

// A 15-bit display of w x h at the VRAM origin with a deterministic pattern.
void set_display(int w, int h, int scale) {
  gp1_write(0x00000000);
  const uint32_t hres = w == 640 ? 3 : 1;
  const uint32_t vres = h == 480 ? (1u << 2) | (1u << 5) : 0;
  gp1_write(0x08000000 | hres | vres);
  gp1_write(0x05000000);
  gp1_write(0x06000000 | (0x260u + w * (w == 640 ? 4 : 8)) << 12 | 0x260u);
  gp1_write(0x07000000 | (16u + (h == 480 ? 240 : h)) << 10 | 16u);
  gp1_write(0x03000000);
  uint16_t* vram = gpu_vram_pointer();
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = static_cast<uint16_t>((x * 7 + y * 13) ^ (x >> 3));
  backend_set_scale(scale);
  g_internal_scale = scale;
}

void report(benchmark::State& state, double best) {
  state.counters["frame_ms"] = best * 1e3;
  state.counters["x_realtime"] = kFrameSeconds / best;
}

// Best times of the run, kept for the derived figure.
double g_best_present[2] = {1e9, 1e9};
double g_best_draw[2] = {1e9, 1e9};

// One whole software present: the image built on the CPU, uploaded, drawn
// letterboxed into the window and presented.
template <int W, int H, int S, int K>
void BM_SoftwarePresent(benchmark::State& state) {
  if (!host_ready()) {
    state.SkipWithError("no window");
    return;
  }
  set_display(W, H, S);
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    present_frame();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (dt < best) best = dt;
  }
  g_best_present[K] = best;
  report(state, best);
}

// The peer: the same texture drawn and presented without building or
// uploading an image. What the window system costs is the same for both.
template <int W, int H, int S, int K>
void BM_DrawOnlyPeer(benchmark::State& state) {
  if (!host_ready()) {
    state.SkipWithError("no window");
    return;
  }
  const int w = W * S, h = H * S;
  SDL_Renderer* r = host_sdl_renderer();
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    sdl::SetRenderDrawColor(r, 0, 0, 0, 255);
    sdl::RenderClear(r);
    const int32_t src[4] = {0, 0, w, h};
    present_render_texture(r, host_present_texture(), src, nullptr);
    sdl::RenderPresent(r);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (dt < best) best = dt;
  }
  g_best_draw[K] = best;
  report(state, best);
}

// The figure the targets are set for: the pixel path plus the texture upload,
// that is the whole present less the peer's small draw and present.
template <int K>
void BM_PixelPathAndUpload(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(K);
  const double own = g_best_present[K] - g_best_draw[K];
  state.counters["frame_ms"] = own * 1e3;
  state.counters["x_realtime"] = own > 0 ? kFrameSeconds / own : 0.0;
  state.counters["target_x"] = K == 0 ? 50.0 : 5.0;
}

BENCHMARK(BM_SoftwarePresent<320, 240, 1, 0>)->Name("present/320x240_scale1")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawOnlyPeer<320, 240, 1, 0>)->Name("peer_draw/320x240_scale1")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelPathAndUpload<0>)->Name("pixel_path_upload/320x240_scale1")->Iterations(1);
BENCHMARK(BM_SoftwarePresent<640, 480, 4, 1>)->Name("present/640x480_scale4")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawOnlyPeer<640, 480, 4, 1>)->Name("peer_draw/640x480_scale4")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelPathAndUpload<1>)->Name("pixel_path_upload/640x480_scale4")->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
