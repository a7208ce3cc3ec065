// Accuracy of the frame pacer on the real clock: 600 frames at 59.94 Hz with no
// work between them. Counters: the mean period against 1000 / 59.94 ms
// (period_error_pct, target within 0.1 %) and the 99th-percentile lateness
// past each deadline (late_p99_ms, target below 1 ms on an idle core).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/frame_pacer.h"
#include "platform/clock.h"

namespace {

constexpr int kFrames = 600;
constexpr double kPeriodMs = 1000.0 / 59.94;

void BM_pacer_59_94(benchmark::State& state) {
  const double tick_ms = 1000.0 / static_cast<double>(host_perf_frequency());
  double mean_ms = 0, error_pct = 0, late_p99 = 0, late_max = 0;
  for (auto _ : state) {
    FramePacer pacer{0};
    frame_pacer_wait(&pacer, kPeriodMs);  // starts the grid
    std::vector<double> late(kFrames);
    const uint64_t start = host_perf_counter();
    for (int i = 0; i < kFrames; ++i) {
      const uint64_t deadline = pacer.next_deadline;
      frame_pacer_wait(&pacer, kPeriodMs);
      const uint64_t now = host_perf_counter();
      late[i] = now > deadline ? static_cast<double>(now - deadline) * tick_ms : 0.0;
    }
    const uint64_t end = host_perf_counter();
    mean_ms = static_cast<double>(end - start) * tick_ms / kFrames;
    error_pct = (mean_ms / kPeriodMs - 1.0) * 100.0;
    std::sort(late.begin(), late.end());
    late_p99 = late[static_cast<size_t>(std::ceil(0.99 * kFrames)) - 1];
    late_max = late.back();
  }
  state.counters["mean_period_ms"] = mean_ms;
  state.counters["target_period_ms"] = kPeriodMs;
  state.counters["period_error_pct"] = error_pct;
  state.counters["late_p99_ms"] = late_p99;
  state.counters["late_max_ms"] = late_max;
}
BENCHMARK(BM_pacer_59_94)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
