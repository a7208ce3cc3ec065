// Save plus load of a whole machine: the fast in-memory form (the self-check's
// and the undo snapshot's) and the compressed file form (slot files), each as
// a ratio to a plain memcpy of the same number of bytes in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_machine.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "devices/timers.h"
#include "gpu/gpu.h"
#include "gpu/vram_display.h"
#include "state/savestate_stream.h"

namespace {

// Three benchmarks time a plain copy, an in-memory save and load, and a save and load through a
// file, and main prints the last two as ratios to the first. machine_setup fills the machine once
// and makes a trial fast save, whose size becomes both the copy's length and the byte count behind
// all three throughput figures. Each save and load works on the shared g_ctx, so a pass starts
// from what the previous load restored.
constexpr uint32_t kBios = 0x12345678u, kEntry = 0x80010000u;
CpuContext g_ctx{};
size_t g_stream_bytes = 0;
double g_memcpy = 0, g_fast = 0, g_file = 0;
size_t g_file_bytes = 0;

// A running machine's contents: mostly structured RAM and VRAM (so that the
// compressed form is measured on data that compresses like a game's).
void machine_setup() {
  static bool done = false;
  if (done) return;
  done = true;
  bench_machine_power_on();
  vram_dirty_arm(1);
  uint32_t x = 1;
  for (uint32_t i = 0; i < bus_ram_size(); i += 4) {
    x = x * 1664525u + 1013904223u;
    // Bits 12 and 13 of the address choose the content: the first 4 KB of each 16 KB hold their
    // own addresses, the other 12 KB hold 12-bit pseudo-random values. At i = 0x4000 the word is
    // 0x4000; at 0x5000 it is x >> 20, at most 4095.
    const uint32_t v = (i & 0x3000) ? (x >> 20) : i;
    std::memcpy(g_ram_base + i, &v, 4);
  }
  uint16_t* vram = gpu_vram_pointer();
  // The second term changes twice in each 1,024-halfword line, so lines differ: i = 1024 gives
  // 7168 ^ 2 = 7170.
  for (uint32_t i = 0; i < 1024 * 512; ++i) vram[i] = uint16_t((i * 7) ^ (i >> 9));
  uint8_t* sram = spu_ram();
  // The pattern repeats every 256 bytes, since the product is cut to a byte: i = 20 gives 260,
  // stored as 4.
  for (uint32_t i = 0; i < SPU_RAM_SIZE; ++i) sram[i] = uint8_t(i * 13);
  g_ctx.pc = 0x80010040u;
  g_ctx.pending_load_reg = g_ctx.last_load_reg = 32;
  uint8_t* blob = nullptr;
  size_t size = 0;
  // This save is made for its size alone; the caller owns the buffer and releases it with free.
  savestate_write_fast_blob(&g_ctx, kBios, kEntry, &blob, &size);
  g_stream_bytes = size;
  std::free(blob);
}

double per_iteration(benchmark::State& state, double total) {
  return state.iterations() ? total / double(state.iterations()) : 0;
}

void BM_memcpy_state_bytes(benchmark::State& state) {
  machine_setup();
  // Both vectors are written when built, so their first page touches fall outside the timed copy.
  std::vector<uint8_t> a(g_stream_bytes, 1), b(g_stream_bytes);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_memcpy = per_iteration(state, total);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_stream_bytes));
}

void BM_fast_save_load(benchmark::State& state) {
  machine_setup();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    uint8_t* blob = nullptr;
    size_t size = 0;
    // The load runs only if the save succeeded, and gets the same kBios and kEntry. Freeing the
    // buffer is timed too, so the figure includes the memory handling of each save.
    const bool ok = savestate_write_fast_blob(&g_ctx, kBios, kEntry, &blob, &size) &&
                    savestate_load_blob(blob, size, kBios, kEntry, &g_ctx);
    std::free(blob);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError("save or load failed");
      break;
    }
  }
  g_fast = per_iteration(state, total);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_stream_bytes));
}

void BM_file_save_load(benchmark::State& state) {
  machine_setup();
  // The process id keeps two runs at the same time from writing one file.
  const std::string path = "/tmp/qr_bench_state_" + std::to_string(::getpid()) + ".pst";
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok =
        savestate_write_file(&g_ctx, kBios, kEntry, path.c_str()) && boot_state(path.c_str(), kBios, kEntry, &g_ctx);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError("save or load failed");
      break;
    }
  }
  // The size has to be read before the remove below; it is that of the last pass's file.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    g_file_bytes = size_t(std::ftell(f));
    std::fclose(f);
  }
  std::remove(path.c_str());
  g_file = per_iteration(state, total);
  // This counts the fast form's bytes, not the smaller file's, so the throughput compares directly
  // with the other two.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_stream_bytes));
}

BENCHMARK(BM_memcpy_state_bytes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_fast_save_load)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_file_save_load)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Every load prints its timing line; keep the benchmark's table readable.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A peer time of zero, as when a filter left the copy out, gives 0.00x.
  auto ratio = [](double ours, double peer) { return peer > 0 ? ours / peer : 0.0; };
  std::printf("\nsave + load of one state (%zu bytes in the fast form, %zu in the file form):\n", g_stream_bytes,
              g_file_bytes);
  std::printf("  fast form vs memcpy of the same bytes:       %.2fx the time (target <= 4.00)\n",
              ratio(g_fast, g_memcpy));
  std::printf("  compressed file form vs memcpy:              %.2fx the time\n", ratio(g_file, g_memcpy));
  return 0;
}
