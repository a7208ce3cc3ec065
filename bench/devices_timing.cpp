// Cost of the GPU list walk per step against a plain traversal of the same
// list, and of one video frame of root-counter time advanced event to event
// against counting the frame tick by tick, both measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "core/bus.h"
#include "devices/dma_gpu_list.h"
#include "devices/timers.h"
#include "psx_runtime.h"

namespace {

constexpr uint32_t kNodes = 4096;
constexpr uint32_t kWordsPerNode = 3;

// A list in a host array: node i at word index 4 * i, three packet words each.
const std::vector<uint32_t>& list() {
  static std::vector<uint32_t> v = [] {
    std::vector<uint32_t> m(4 * kNodes);
    for (uint32_t i = 0; i < kNodes; i++) {
      const uint32_t next = i + 1 < kNodes ? 16 * (i + 1) : 0xFFFFFF;
      m[4 * i] = (kWordsPerNode << 24) | next;
      for (uint32_t k = 1; k <= kWordsPerNode; k++) m[4 * i + k] = i * 7 + k;
    }
    return m;
  }();
  return v;
}

uint32_t g_sink = 0;
uint32_t read_word(uint32_t, uint32_t address) {
  return list()[address / 4];
}
void gp0_sink(uint32_t, uint32_t, uint32_t word) {
  g_sink += word;
}
const DmaListOps kOps{nullptr, read_word, nullptr, nullptr, gp0_sink, nullptr};

double g_walk_ns = 0, g_plain_ns = 0, g_frame_events_ns = 0, g_frame_ticks_ns = 0;

void BM_list_walk(benchmark::State& state) {
  DmaListWalk walk;
  uint64_t steps = 0;
  for (auto _ : state) {
    dma_gpu_list_begin(&walk, 0, DMA_LIST_NODE_BUDGET);
    while (walk.active) dma_gpu_list_walk(&walk, 0xFFFFFFFFu, &kOps, 0);
    steps += walk.steps;
  }
  benchmark::DoNotOptimize(g_sink);
  state.SetItemsProcessed(int64_t(steps));
}

void BM_plain_traversal(benchmark::State& state) {
  const std::vector<uint32_t>& m = list();
  uint64_t steps = 0;
  for (auto _ : state) {
    uint32_t node = 0;
    for (;;) {
      const uint32_t header = m[node / 4];
      for (uint32_t k = 1; k <= header >> 24; k++) g_sink += m[node / 4 + k];
      steps += 1 + (header >> 24);
      if ((header & 0xFFFFFF) == 0xFFFFFF) break;
      node = header & 0xFFFFFF;
    }
  }
  benchmark::DoNotOptimize(g_sink);
  state.SetItemsProcessed(int64_t(steps));
}

void setup_counters() {
  timer_reset();
  timer_write(0x1F801108, 0x200);  // counter 0 target
  timer_write(0x1F801104, 0x58);   // reset at target, irq, repeat
  timer_write(0x1F801114, 0x178);  // counter 1: HBlank, target/wrap irqs, repeat
  timer_write(0x1F801124, 0x260);  // counter 2: clock / 8, wrap irq, repeat
}

void BM_frame_event_to_event(benchmark::State& state) {
  setup_counters();
  for (auto _ : state) {
    uint32_t left = NTSC_VBLANK_PERIOD;
    while (left) {
      uint32_t step = timer_cycles_to_next_event(0xFF);
      if (step == 0) step = 1;
      if (step > left) step = left;
      timer_advance(step);
      left -= step;
    }
  }
  g_i_stat = 0;
}

void BM_frame_tick_by_tick(benchmark::State& state) {
  setup_counters();
  for (auto _ : state) {
    for (uint32_t c = 0; c < NTSC_VBLANK_PERIOD; c++) timer_advance(1);
  }
  g_i_stat = 0;
}

BENCHMARK(BM_list_walk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_traversal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_frame_event_to_event)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_frame_tick_by_tick)->Unit(benchmark::kMillisecond);

// Keeps the per-iteration real time of each run for the ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const double ns = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1e3);
      const std::string name = r.benchmark_name();
      if (name == "BM_list_walk") g_walk_ns = ns;
      if (name == "BM_plain_traversal") g_plain_ns = ns;
      if (name == "BM_frame_event_to_event") g_frame_events_ns = ns;
      if (name == "BM_frame_tick_by_tick") g_frame_ticks_ns = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
  std::printf("\nratios (same run):\n");
  std::printf("  list walk vs plain traversal:          %.2fx the time (%u nodes of %u words)\n",
              ratio(g_walk_ns, g_plain_ns), kNodes, kWordsPerNode);
  std::printf("  one NTSC frame of root counters, event to event vs tick by tick: %.4fx the time\n",
              ratio(g_frame_events_ns, g_frame_ticks_ns));
  std::printf("  one NTSC frame event to event: %.1f us (%.5f of a 60 Hz frame)\n", g_frame_events_ns / 1e3,
              g_frame_events_ns / 16.6667e6);
  return 0;
}
