// What the dynamic-resolution controllers cost the host frame: one step of
// each with a scripted sample per frame (loads that rise, fall and cross the
// thresholds, so windows close, verify and step). Counters: nanoseconds per
// step and that cost as a share of the console's NTSC frame (1000 / 59.94 ms)
// in per-million.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/dynres.h"

namespace {

constexpr double kPeriod = 1.0 / 59.94;

double scripted_load(uint64_t frame) {
  // A 20 s cycle: comfortable, heavy, comfortable again.
  const uint64_t phase = (frame / 60) % 20;
  return phase < 8 ? 0.4 : phase < 12 ? 1.1 : 0.6;
}

// Nanoseconds per step on the wall clock of this run, and that share of the
// console's frame in per-million.
void report(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["ns_per_step"] = ns;
  state.counters["frame_share_ppm"] = ns / (kPeriod * 1e9) * 1e6;
}

void BM_load_step(benchmark::State& state) {
  DynresLoadController c{};
  dynres_load_init(&c, nullptr, 1, 8, 8);
  uint64_t frame = 0;
  double now = 0.0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    now += kPeriod;
    const double load = scripted_load(frame++);
    DynresLoadSample s{kPeriod, kPeriod * (load > 1.0 ? load : 1.0), kPeriod * load, 0};
    benchmark::DoNotOptimize(dynres_load_step(&c, now, &s));
  }
  report(state, start);
}
BENCHMARK(BM_load_step);

void BM_cost_step(benchmark::State& state) {
  DynresCostController c{};
  dynres_cost_init(&c, nullptr, 1, 8, 8);
  uint64_t frame = 0;
  double now = 0.0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    now += kPeriod;
    const double cost = scripted_load(frame++);
    DynresCostSample s{kPeriod, kPeriod, 1, kPeriod * cost, cost > 1.0 ? kPeriod * 0.06 : 0.0, 0, 0.0};
    benchmark::DoNotOptimize(dynres_cost_step(&c, now, &s));
  }
  report(state, start);
}
BENCHMARK(BM_cost_step);

}  // namespace

BENCHMARK_MAIN();
