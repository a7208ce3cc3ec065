// Render passes: the checkpoint plus restore around a pass (2 MiB of RAM,
// verification off) against two plain copies of the same RAM in the same
// run, as a share of a 60 Hz frame; and stereo pairs on a loaded run, whose
// eyes cost more than 80 % of the guest frame, are shed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_machine.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "devices/dma.h"
#include "devices/timers.h"
#include "gl/pass.h"
#include "gpu/gpu.h"

namespace {

constexpr double kFrameMs = 1000.0 / 59.94;
CpuContext g_ctx{};
std::vector<uint8_t> g_copy;
double g_cp_ms = 0, g_copy_ms = 0;

void machine_setup() {
  static bool done = false;
  if (done) return;
  done = true;
  bench_machine_power_on();
  bench_ram_fill_random();
  g_copy.resize(bus_ram_size());
}

template <typename F>
double timed_ms(benchmark::State& state, F&& f) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return state.iterations() ? total / double(state.iterations()) : 0;
}

void BM_two_ram_copies(benchmark::State& state) {
  machine_setup();
  g_copy_ms = timed_ms(state, [] {
    std::memcpy(g_copy.data(), g_ram_base, g_copy.size());
    benchmark::ClobberMemory();
    std::memcpy(g_ram_base, g_copy.data(), g_copy.size());
    benchmark::ClobberMemory();
  });
}

void BM_checkpoint_and_restore(benchmark::State& state) {
  machine_setup();
  g_cp_ms = timed_ms(state, [] {
    if (!pass_checkpoint(&g_ctx)) std::abort();
    pass_restore(&g_ctx);
  });
  state.counters["frame_share"] = g_cp_ms / kFrameMs;
}

// Eyes that take 9 ms each: a pair of 18 ms is above 80 % of a 60 Hz guest
// frame (13.4 ms).
int slow_eye(CpuContext*, void*, uint32_t) {
  std::this_thread::sleep_for(std::chrono::milliseconds(9));
  return 1;
}

void BM_stereo_pairs_loaded(benchmark::State& state) {
  machine_setup();
  const PassGlOps saved = g_pass_gl;
  PassGlOps o{};
  o.stereo_unavailable = [] { return 0; };
  o.stereo_begin = [](int32_t, int32_t, int32_t, int32_t, int32_t) { return 1; };
  o.stereo_end = [](int32_t, int32_t) { return 1; };
  o.verify_vram = [] { return 1; };
  o.stereo_publish = [](uint64_t, uint64_t, const int32_t[2][3]) { return 1; };
  g_pass_gl = o;
  pass_session_reset();
  const StereoPairRequest req{16, 1, 0, 0, 320, 240};
  for (auto _ : state) benchmark::DoNotOptimize(pass_run_stereo_pair(&g_ctx, &req, slow_eye, nullptr));
  StereoStats s{};
  stereo_stats_copy(&s);
  state.counters["pairs"] = double(s.pairs);
  state.counters["shed"] = double(s.shed);
  state.counters["pair_ms"] = s.avg_pair_ms;
  std::printf("stereo on a loaded run: %llu of %llu calls ran a pair (%.1f ms a pair, limit %.1f ms), %llu shed\n",
              static_cast<unsigned long long>(s.pairs), static_cast<unsigned long long>(s.attempts), s.avg_pair_ms,
              g_vblank_period_cycles / 33868.8 * 0.8, static_cast<unsigned long long>(s.shed));
  g_pass_gl = saved;
  pass_session_reset();
}

}  // namespace

BENCHMARK(BM_two_ram_copies)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_checkpoint_and_restore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stereo_pairs_loaded)->Iterations(120)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "render pass: checkpoint plus restore of %u KiB RAM %.3f ms (%.3f of a 60 Hz frame; target below "
      "1 ms), %.2fx two plain copies of the RAM\n",
      bus_ram_size() / 1024, g_cp_ms, g_cp_ms / kFrameMs, g_copy_ms > 0 ? g_cp_ms / g_copy_ms : 0.0);
  benchmark::Shutdown();
  return 0;
}
