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
#include "core/hooks/diagnostics.h"
#include "diag/frame_history.h"
#include "diag/freeze.h"
#include "diag/latency.h"
#include "diag/recorders.h"
#include "gpu/gpu.h"

namespace {

std::map<std::string, double> g_ns;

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

}  // namespace

// The baselines: a bare indexed store of the recorder's own element type into
// a ring of the recorder's own capacity, called like the recorders are (not
// inlined into the loop). The rings have external linkage and are read back
// after timing, so the stores cannot be dropped as dead.
template <typename T, uint32_t N>
struct BareRing {
  T slot[N];
  uint64_t count;
};
BareRing<DevtraceEvent, DEVTRACE_RING> g_bare_dev;
BareRing<CardDataWrite, 4096> g_bare_card;
// The watch-state table: {writer, cycle, frame, tcb} for the six watched words
// (eight slots, so the index is a mask as in the other rings).
struct BareWatch {
  uint32_t writer;
  uint64_t cycle;
  uint32_t frame, tcb;
};
BareRing<BareWatch, 8> g_bare_watch;
BareRing<GcpRow, GCP_RING> g_bare_gcp;
BareRing<GpuTimelineEvent, GPU_TIMELINE_RING> g_bare_tl;

namespace {

template <typename R>
inline auto& bare_slot(R& r) {
  constexpr uint64_t n = sizeof r.slot / sizeof r.slot[0];
  return r.slot[r.count++ & (n - 1)];
}
__attribute__((noinline)) void bare_dev(uint32_t source, uint32_t detail) {
  const uint64_t seq = g_bare_dev.count;
  bare_slot(g_bare_dev) = {seq, g_guest_cycles, static_cast<uint32_t>(g_frame_counter), source, detail};
}
__attribute__((noinline)) void bare_card(uint32_t address, uint32_t value, uint32_t width) {
  const uint64_t seq = g_bare_card.count;
  bare_slot(g_bare_card) = {seq, g_guest_cycles, address, value, value, value, 0, 0, static_cast<uint8_t>(width), 0};
}
__attribute__((noinline)) void bare_watch(uint32_t writer) {
  bare_slot(g_bare_watch) = {writer, g_guest_cycles, static_cast<uint32_t>(g_frame_counter), writer};
}
__attribute__((noinline)) void bare_gcp(uint64_t cycle, uint32_t weight) {
  bare_slot(g_bare_gcp) = {cycle, static_cast<uint32_t>(g_frame_counter), weight, weight, weight, 0, weight, weight, 0,
                           0};
}
__attribute__((noinline)) void bare_tl(uint32_t kind, uint32_t a, uint32_t b) {
  bare_slot(g_bare_tl) = {g_guest_cycles, static_cast<uint32_t>(g_frame_counter), static_cast<int32_t>(a),
                          static_cast<int32_t>(b), static_cast<uint8_t>(kind)};
}

template <typename R>
void bare_read_back(const R& r) {
  uint64_t sum = r.count;
  for (const auto& e : r.slot) sum += reinterpret_cast<const uint8_t*>(&e)[0];
  benchmark::DoNotOptimize(sum);
}

void BM_bare_devtrace(benchmark::State& state) {
  timed(state, "bare devtrace", [](uint32_t i) {
    bare_dev(i & 7, i);
    benchmark::ClobberMemory();
  });
  bare_read_back(g_bare_dev);
}
void BM_bare_card(benchmark::State& state) {
  timed(state, "bare card_data_write", [](uint32_t i) {
    bare_card(i, i, 4);
    benchmark::ClobberMemory();
  });
  bare_read_back(g_bare_card);
}
void BM_bare_watch(benchmark::State& state) {
  timed(state, "bare parity_watch", [](uint32_t i) {
    bare_watch(i);
    benchmark::ClobberMemory();
  });
  bare_read_back(g_bare_watch);
}
void BM_bare_gcp(benchmark::State& state) {
  timed(state, "bare gcp", [](uint32_t i) {
    bare_gcp(i, 1);
    benchmark::ClobberMemory();
  });
  bare_read_back(g_bare_gcp);
}
void BM_bare_gpu_timeline(benchmark::State& state) {
  timed(state, "bare gpu_timeline", [](uint32_t i) {
    bare_tl(9, i, i);
    benchmark::ClobberMemory();
  });
  bare_read_back(g_bare_tl);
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

// The display copy's reference: memcpy of the same 1 MiB of VRAM into a ring
// of 64 one-MiB slots, as the display ring is (the same cold destinations),
// and, for comparison only, into one hot 1 MiB buffer.
constexpr size_t kDisplayBytes = size_t{VRAM_WIDTH} * VRAM_HEIGHT * 2;
std::vector<uint16_t> g_copy_ring(size_t{DISPLAY_RING_SLOTS} * VRAM_WIDTH * VRAM_HEIGHT),
    g_copy_hot(VRAM_WIDTH*VRAM_HEIGHT);
void BM_memcpy_display_ring(benchmark::State& state) {
  timed(
      state, "memcpy ring",
      [](uint32_t i) {
        std::memcpy(g_copy_ring.data() + size_t{i % DISPLAY_RING_SLOTS} * VRAM_WIDTH * VRAM_HEIGHT, gpu_vram,
                    kDisplayBytes);
        benchmark::ClobberMemory();
      },
      128);
}
void BM_memcpy_hot(benchmark::State& state) {
  timed(
      state, "memcpy hot",
      [](uint32_t) {
        std::memcpy(g_copy_hot.data(), gpu_vram, kDisplayBytes);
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

BENCHMARK(BM_bare_devtrace);
BENCHMARK(BM_devtrace_record);
BENCHMARK(BM_bare_card);
BENCHMARK(BM_card_data_write_record_unarmed);
BENCHMARK(BM_bare_watch);
BENCHMARK(BM_parity_watch_store_armed);
BENCHMARK(BM_bare_gcp);
BENCHMARK(BM_gcp_sample);
BENCHMARK(BM_bare_gpu_timeline);
BENCHMARK(BM_gpu_timeline_record);
BENCHMARK(BM_memcpy_display_ring);
BENCHMARK(BM_memcpy_hot);
BENCHMARK(BM_frame_history_record);
BENCHMARK(BM_watchdog_round);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nrecord path / bare indexed store into a ring of the same shape (target <= 2x):\n");
  const struct {
    const char *name, *bare;
  } pairs[] = {{"devtrace_record", "bare devtrace"},
               {"card_data_write_record", "bare card_data_write"},
               {"parity_watch_store", "bare parity_watch"},
               {"gcp_sample", "bare gcp"},
               {"gpu_timeline_record", "bare gpu_timeline"}};
  for (const auto& p : pairs)
    if (g_ns[p.bare] > 0)
      std::printf("  %-24s %8.2f ns vs %8.2f ns  %5.2fx\n", p.name, g_ns[p.name], g_ns[p.bare],
                  g_ns[p.name] / g_ns[p.bare]);
  if (g_ns["memcpy ring"] > 0)
    std::printf(
        "frame_history_record / memcpy 1 MiB into a 64-slot ring (target <= 1.5x): %.2f us vs %.2f us = %.2fx"
        " (memcpy into one hot buffer: %.2f us)\n",
        g_ns["frame_history_record"] / 1000, g_ns["memcpy ring"] / 1000,
        g_ns["frame_history_record"] / g_ns["memcpy ring"], g_ns["memcpy hot"] / 1000);
  std::printf("display slots valid after the run: %s\n", g_display_ring[0].valid ? "yes" : "no");
  std::printf("watchdog round (sample, classification, heartbeat publish): %.1f us\n", g_ns["watchdog_round"] / 1000);
  return 0;
}
