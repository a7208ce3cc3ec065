// Record paths of the diagnostics rings against a bare indexed store into a
// ring of the same shape, the frame-history record against memcpy of its
// 1 MiB display copy, and the cost of one watchdog round. Ratios are printed
// at the end (targets: record paths at most 2x, frame history at most 1.5x).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "diag/dbg_hooks.h"
#include "diag/diag_hooks.h"
#include "diag/frame_history.h"
#include "diag/freeze.h"
#include "diag/latency.h"
#include "diag/recorders.h"
#include "gpu/gpu.h"

namespace {

std::map<std::string, double> g_ns;

// A ring of the same shape as the device-event ring, written by a bare store.
struct Bare {
  uint64_t seq, cycle;
  uint32_t frame, source, detail;
};
Bare g_bare[DEVTRACE_RING];
uint64_t g_bare_count;

void note(benchmark::State& state, const char* name) {
  state.counters["ns"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  (void)name;
}

// Every ring is written once over before timing, so first-touch page faults
// of the static storage are not counted.
template <typename F>
void timed(benchmark::State& state, const char* name, F&& body, uint32_t warm = 1u << 21) {
  for (uint32_t i = 0; i < warm; ++i) body(i);
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t i = 0;
  for (auto _ : state) body(i++);
  const auto t1 = std::chrono::steady_clock::now();
  g_ns[name] = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(state.iterations());
  note(state, name);
}

// Called like the recorders are (not inlined into the loop).
__attribute__((noinline)) void bare_store(uint32_t source, uint32_t detail) {
  g_bare[g_bare_count & (DEVTRACE_RING - 1)] = {g_bare_count, g_guest_cycles, static_cast<uint32_t>(g_frame_counter),
                                                source, detail};
  ++g_bare_count;
}
void BM_bare_store(benchmark::State& state) {
  timed(state, "bare", [](uint32_t i) {
    bare_store(i & 7, i);
    benchmark::ClobberMemory();
  });
}
void BM_devtrace_record(benchmark::State& state) {
  devtrace_enable(1);
  timed(state, "devtrace_record", [](uint32_t i) {
    devtrace_record(i & 7, i);
    benchmark::ClobberMemory();
  });
  devtrace_enable(0);
}
void BM_card_data_write_record_unarmed(benchmark::State& state) {
  card_data_writes_reset();
  timed(state, "card_data_write_record", [](uint32_t i) { benchmark::DoNotOptimize(card_data_write_record(i, i, 4)); });
}
void BM_parity_watch_store_armed(benchmark::State& state) {
  const uint32_t watch[6] = {0x801FEB78, 0x8006D9AC, 0x800CD3F8, 0x800CD3FC, 0x800CD404, 0x800200F4};
  parity_trace_configure(0xA000E35C, 0x800CD3F8, 136, 0, watch, 6);
  parity_trace_enable(1);
  timed(state, "parity_watch_store", [](uint32_t i) {
    parity_watch_store((i * 4) & 0x1FFFFC, 4, i);
    benchmark::ClobberMemory();
  });
  parity_trace_enable(0);
}
void BM_gcp_sample(benchmark::State& state) {
  timed(state, "gcp_sample", [](uint32_t i) {
    gcp_sample(i, 1);
    benchmark::ClobberMemory();
  });
}
void BM_gpu_timeline_record(benchmark::State& state) {
  timed(state, "gpu_timeline_record", [](uint32_t i) {
    gpu_timeline_record(9, i, i);
    benchmark::ClobberMemory();
  });
}

std::vector<uint16_t> g_src(1024 * 512), g_dst(1024 * 512);
void BM_memcpy_1mib(benchmark::State& state) {
  timed(
      state, "memcpy",
      [](uint32_t) {
        std::memcpy(g_dst.data(), g_src.data(), g_src.size() * 2);
        benchmark::ClobberMemory();
      },
      64);
}
void BM_frame_history_record(benchmark::State& state) {
  static CpuContext ctx{};
  g_dbg_cpu_context = &ctx;
  // A visible 320 x 240 display, so every record takes its VRAM copy.
  gpu_power_on();
  gp1_write(0x03000000);  // display on
  gp1_write(0x08000001);  // 320 wide
  gp1_write(0x06C60260);
  gp1_write(0x07042018);
  frame_history_alloc();
  timed(
      state, "frame_history_record",
      [](uint32_t) {
        frame_history_record();
        benchmark::ClobberMemory();
      },
      128);
  g_dbg_cpu_context = nullptr;
}

void BM_watchdog_round(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("qr_bench_diag_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  freeze_watch_pause(1);  // rounds without dumps
  timed(
      state, "watchdog_round", [](uint32_t) { freeze_watchdog_round(); }, 4);
  freeze_watch_pause(0);
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_bare_store);
BENCHMARK(BM_devtrace_record);
BENCHMARK(BM_card_data_write_record_unarmed);
BENCHMARK(BM_parity_watch_store_armed);
BENCHMARK(BM_gcp_sample);
BENCHMARK(BM_gpu_timeline_record);
BENCHMARK(BM_memcpy_1mib);
BENCHMARK(BM_frame_history_record);
BENCHMARK(BM_watchdog_round);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double bare = g_ns["bare"];
  std::printf("\nrecord path / bare indexed store (target <= 2x):\n");
  for (const char* n :
       {"devtrace_record", "card_data_write_record", "parity_watch_store", "gcp_sample", "gpu_timeline_record"})
    if (bare > 0) std::printf("  %-24s %8.2f ns  %5.2fx\n", n, g_ns[n], g_ns[n] / bare);
  if (g_ns["memcpy"] > 0)
    std::printf("frame_history_record / memcpy 1 MiB (target <= 1.5x): %.2f us vs %.2f us = %.2fx\n",
                g_ns["frame_history_record"] / 1000, g_ns["memcpy"] / 1000,
                g_ns["frame_history_record"] / g_ns["memcpy"]);
  std::printf("display slots valid after the run: %s\n", g_display_ring[0].valid ? "yes" : "no");
  std::printf("watchdog round (sample, classification, heartbeat publish): %.1f us\n", g_ns["watchdog_round"] / 1000);
  return 0;
}
