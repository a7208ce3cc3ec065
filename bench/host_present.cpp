// The software present route's cost per frame: the pixel path that builds the
// displayed image on the CPU plus the texture upload and draw of the SDL 2D
// renderer, as a multiple of one 60 Hz frame (16.7 ms). Targets: at least 50x
// for a 320 x 240 display at scale 1 and 5x for a 640 x 480 display at scale 4.
// Needs a display (run under xvfb-run when there is none). The peer measured in
// the same run is a plain copy of the same number of pixels into the texture,
// the least any present can cost.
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
    setenv("PS1_TOLVANE_WINDOW_WIDTH", "1280", 1);
    setenv("PS1_TOLVANE_WINDOW_HEIGHT", "960", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    g_renderer_kind = 0;
    g_video_vsync = 0;  // measure the work, not the wait for the panel
    g_internal_scale = 4;  // sizes the staging buffer and texture for the largest case
    gpu_power_on();
    backend_select(BACKEND_SOFTWARE);
    return startup_host_setup(run) == 0;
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

template <int W, int H, int S>
void BM_SoftwarePresent(benchmark::State& state) {
  if (!host_ready()) {
    state.SkipWithError("no window (set DISPLAY or run under xvfb-run)");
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
  report(state, best);
}

// The peer: the same pixel count copied into the texture and drawn, with no
// image built.
template <int W, int H, int S>
void BM_TextureCopyPeer(benchmark::State& state) {
  if (!host_ready()) {
    state.SkipWithError("no window");
    return;
  }
  const int w = W * S, h = H * S;
  std::vector<uint32_t> px(static_cast<size_t>(w) * h, 0xFF336699u);
  present_texture_ensure(w, h);
  SDL_Renderer* r = host_sdl_renderer();
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const sdl::Rect area{0, 0, w, h};
    sdl::UpdateTexture(host_present_texture(), &area, px.data(), w * 4);
    sdl::RenderClear(r);
    present_render_texture(r, host_present_texture(), nullptr, nullptr);
    sdl::RenderPresent(r);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (dt < best) best = dt;
  }
  report(state, best);
}

BENCHMARK(BM_SoftwarePresent<320, 240, 1>)->Name("present/320x240_scale1")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextureCopyPeer<320, 240, 1>)->Name("peer_copy/320x240_scale1")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftwarePresent<640, 480, 4>)->Name("present/640x480_scale4")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextureCopyPeer<640, 480, 4>)->Name("peer_copy/640x480_scale4")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
