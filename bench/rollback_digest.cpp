// One rollback digest record (every part the self-check takes at a boundary)
// against XXH3-64 over the same bytes (RAM, VRAM, SPU RAM and the device
// blobs) in the same run.
#include <benchmark/benchmark.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "gpu/gpu_state.h"
#include "state/rollback_digest.h"

namespace {

// Two benchmarks time one digest record and one XXH3-64 pass, and main divides their mean times.
// Both call machine_setup first, which powers on the machine and gathers its memory and device
// state into g_bytes. The hash reads that copy, while the digest functions take no buffer and work
// from g_ctx and the machine itself. The ratio needs both benchmarks to have run, because the
// means reach main through g_digest and g_xxh.
CpuContext g_ctx{};
std::vector<uint8_t> g_bytes;
double g_digest = 0, g_xxh = 0;

void machine_setup() {
  static bool done = false;
  // A second pass would append everything to g_bytes again and double the hash's input.
  if (done) return;
  done = true;
  bench_machine_power_on();
  bench_ram_fill_random();
  // The peer hashes the same bytes the record covers, gathered once.
  auto add = [](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    g_bytes.insert(g_bytes.end(), b, b + n);
  };
  add(g_ram_base, bus_ram_size());
  add(gpu_vram_pointer(), 1024 * 512 * 2);
  add(spu_ram(), SPU_RAM_SIZE);
  std::vector<uint8_t> blob(gpu_state_size());
  gpu_state_save(blob.data());
  add(blob.data(), blob.size());
  // assign resizes the shared buffer for the next device and zeroes it, so a byte the save leaves
  // unwritten is hashed as zero, not as the previous device's data.
  blob.assign(cdrom_state_size(), 0);
  cdrom_state_save(blob.data());
  add(blob.data(), blob.size());
  blob.assign(spu_state_size(), 0);
  spu_state_save_bounded(blob.data(), blob.size());
  add(blob.data(), blob.size());
  blob.assign(sio_state_size(), 0);
  sio_state_save(blob.data());
  add(blob.data(), blob.size());
  add(g_scratchpad, BUS_SCRATCHPAD_SIZE);
  add(g_icache_tags, 4096);
}

template <typename F>
double timed(benchmark::State& state, F&& f) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes.size()));
  return state.iterations() ? total / double(state.iterations()) : 0;
}

void BM_xxh3_same_bytes(benchmark::State& state) {
  machine_setup();
  // The library may call this function several times with growing iteration counts; the last
  // call's mean is the one kept.
  g_xxh = timed(state, [] { benchmark::DoNotOptimize(XXH3_64bits(g_bytes.data(), g_bytes.size())); });
}

void BM_digest_record(benchmark::State& state) {
  machine_setup();
  g_digest = timed(state, [] {
    RollbackCoreDigest core;
    rollback_digest_core(&g_ctx, &core);
    RollbackSioDigest sio;
    rollback_digest_sio_parts(&sio);
    // XOR folds the results into one value for DoNotOptimize, so the calls count as used.
    uint32_t sum = core.core ^ rollback_digest_gpu() ^ rollback_digest_aux() ^ rollback_digest_cdrom() ^
                   rollback_digest_scratchpad() ^ rollback_digest_dma() ^ sio.part[0];
    benchmark::DoNotOptimize(sum);
  });
}

BENCHMARK(BM_xxh3_same_bytes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_digest_record)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter can leave g_xxh at zero, which prints 0.00x instead of dividing by it.
  std::printf("\nrollback digest record over %zu bytes: %.2fx the time of XXH3-64 (target <= 4.00)\n", g_bytes.size(),
              g_xxh > 0 ? g_digest / g_xxh : 0.0);
  return 0;
}
