// The 60 FPS smoothing's cost on a 640 x 480 image, as a multiple of one 60 Hz
// frame (16.7 ms); target: under 1 ms per frame, a multiple of at least 16.7.
// The worst frame is the blended one (a new image after a repeat); the peer
// measured in the same run is a plain copy of the image, the least any
// per-frame pass over it costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "app/host_services.h"
#include "app/startup_settings.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr int32_t kW = 640, kH = 480;

std::vector<uint32_t> pattern(uint32_t seed) {
  std::vector<uint32_t> px(static_cast<size_t>(kW) * kH);
  for (size_t i = 0; i < px.size(); ++i)
    px[i] = 0xFF000000u | ((static_cast<uint32_t>(i) * 2654435761u + seed) & 0x3F3F3Fu);
  return px;
}

// A game at 30 fps: A A B B ...; with smoothing on, every other step blends a
// whole image. The peer is the same copy without the smoothing.
void run_half_rate(benchmark::State& state, bool smooth) {
  g_video_smooth_60fps = smooth ? 1 : 0;
  smooth60_reset();
  const std::vector<uint32_t> a = pattern(1), b = pattern(7);
  std::vector<uint32_t> frame(a.size());
  uint64_t n = 0;
  for (auto _ : state) {
    const std::vector<uint32_t>& src = (n / 2) % 2 ? b : a;
    std::memcpy(frame.data(), src.data(), frame.size() * 4);
    if (smooth) smooth60_step(frame.data(), kW, kH, 1);
    benchmark::DoNotOptimize(frame.data());
    ++n;
  }
  state.counters["frames_per_60hz_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
  smooth60_reset();
  g_video_smooth_60fps = 0;
}

void BM_Smooth60HalfRate(benchmark::State& state) {
  run_half_rate(state, true);
}
BENCHMARK(BM_Smooth60HalfRate);

void BM_CopyOnly(benchmark::State& state) {
  run_half_rate(state, false);
}
BENCHMARK(BM_CopyOnly);

}  // namespace

BENCHMARK_MAIN();
