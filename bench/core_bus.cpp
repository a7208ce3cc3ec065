// Cost of guest memory accesses by region, of an idle safe point and of the
// event stepping of one simulated VBlank period, each against a plain array
// access measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/events.h"
#include "core/units.h"

namespace {

// Each benchmark hands a loop body to timed(), which times it and files the nanoseconds per
// operation in g_ns_per_op under a printed name. The bus, safe point and event cases share one
// simulated machine, built by the first of them to run, so state left by one carries into the
// next. main() then divides the stored figures by the plain array read or write from the same run,
// which makes the ratios less dependent on the host.
constexpr int kOps = 256;  // accesses per benchmark iteration
std::map<std::string, double> g_ns_per_op;

// Takes its own steady-clock reading around the whole loop and divides by iterations and by
// ops_per_iter. The library may call a benchmark several times with different iteration counts;
// each call overwrites the entry, so the last one is reported.
template <typename F>
void timed(benchmark::State& state, const char* name, int ops_per_iter, F&& body) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  double total = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  if (state.iterations() > 0) g_ns_per_op[name] = total / double(state.iterations()) / ops_per_iter;
  state.SetItemsProcessed(int64_t(state.iterations()) * ops_per_iter);
}

CpuContext g_ctx;

// Later calls return at once, so repeated benchmark calls do not pay for or repeat the reset. The
// context is zeroed before its bus pointers are filled in, since the memset would wipe them.
void setup_machine() {
  static bool done = false;
  if (done) return;
  done = true;
  bus_ram_8mb_clear();
  bus_ram_size_apply();
  timing_reset();
  safepoint_reset();
  std::memset(&g_ctx, 0, sizeof g_ctx);
  g_ctx.read32 = bus_read32;
  g_ctx.write32 = bus_write32;
  g_ctx.read16 = bus_read16;
  g_ctx.write16 = bus_write16;
  g_ctx.read8 = bus_read8;
  g_ctx.write8 = bus_write8;
  g_ctx.pending_load_reg = CPU_NO_REG;
  // Interrupts enabled (bit 0) with the hardware line unmasked (bit 10), so an idle safe point is
  // not idle merely because the CPU refuses interrupts.
  g_ctx.cop0[COP0_SR] = 0x401;
}

// The peer: a word read and write of a plain host array.
alignas(64) uint32_t g_array[1u << 16];

void BM_array_read(benchmark::State& state) {
  uint32_t sum = 0;
  timed(state, "array read", kOps, [&] {
    for (int i = 0; i < kOps; ++i) {
      // A stride of 97 words (388 bytes) puts successive accesses on different cache lines; the
      // highest index is 255 * 97 = 24735.
      uint32_t v = g_array[(i * 97) & 0xFFFF];
      benchmark::DoNotOptimize(v);
      sum += v;
    }
  });
  benchmark::DoNotOptimize(sum);
}

void BM_array_write(benchmark::State& state) {
  timed(state, "array write", kOps, [&] {
    for (int i = 0; i < kOps; ++i) {
      g_array[(i * 97) & 0xFFFF] = uint32_t(i);
      benchmark::ClobberMemory();
    }
  });
}

struct Addresses {
  uint32_t a[kOps];
};

// Precomputes the addresses so that the modulo stays out of the timed loop. Offsets stay word
// aligned while span is a multiple of 4: with span 0x400, i = 3 gives 1164 % 1024 = 140. A span of
// 4 always gives offset 0, a single register.
Addresses addresses(uint32_t base, uint32_t span) {
  Addresses t{};
  for (int i = 0; i < kOps; ++i) t.a[i] = base + ((uint32_t(i) * 4 * 97) % span);
  return t;
}

void bus_read(benchmark::State& state, const char* name, uint32_t base, uint32_t span) {
  setup_machine();
  const Addresses t = addresses(base, span);
  timed(state, name, kOps, [&] {
    for (int i = 0; i < kOps; ++i) {
      uint32_t v = bus_read32(t.a[i]);
      benchmark::DoNotOptimize(v);
    }
  });
}

void bus_write(benchmark::State& state, const char* name, uint32_t base, uint32_t span) {
  setup_machine();
  const Addresses t = addresses(base, span);
  timed(state, name, kOps, [&] {
    for (int i = 0; i < kOps; ++i) bus_write32(t.a[i], uint32_t(i));
  });
}

void BM_bus_read_ram(benchmark::State& s) {
  bus_read(s, "bus read RAM", 0x80000000u, 0x40000);
}
void BM_bus_write_ram(benchmark::State& s) {
  bus_write(s, "bus write RAM", 0x80100000u, 0x40000);
}
void BM_bus_read_scratchpad(benchmark::State& s) {
  bus_read(s, "bus read scratchpad", 0x1F800000u, 0x400);
}
void BM_bus_write_scratchpad(benchmark::State& s) {
  bus_write(s, "bus write scratchpad", 0x1F800000u, 0x400);
}
void BM_bus_read_io(benchmark::State& s) {
  bus_read(s, "bus read I/O (I_MASK)", 0x1F801074u, 4);
}
void BM_bus_write_io(benchmark::State& s) {
  bus_write(s, "bus write I/O (DMA)", 0x1F8010F0u, 4);
}

void BM_safepoint_idle(benchmark::State& state) {
  setup_machine();
  // With no interrupt source raised, the loop measures the path that finds nothing to deliver.
  g_i_stat = 0;
  timed(state, "safepoint, nothing pending", kOps, [&] {
    for (int i = 0; i < kOps; ++i) safepoint(&g_ctx, 0x80010000u + 4u * uint32_t(i));
  });
}

// A VBlank source as the devices give it: an event every period.
constexpr uint32_t kVblankPeriod = 564480;
uint32_t g_vb_counter = 0;
// Returns 0 once the period is reached, which also keeps the unsigned subtraction from wrapping.
uint32_t vb_distance() {
  return g_vb_counter >= kVblankPeriod ? 0 : kVblankPeriod - g_vb_counter;
}
void vb_advance(uint32_t n) {
  g_vb_counter += n;
}
// Keeps the remainder, so a late service does not shift later periods: 564500 becomes 20.
void vb_service() {
  while (g_vb_counter >= kVblankPeriod) g_vb_counter -= kVblankPeriod;
}

void BM_event_step_vblank_period(benchmark::State& state) {
  setup_machine();
  // The unit table is global, so it is put back after timing for whatever runs next.
  CoreUnitOps saved = g_core_units;
  g_core_units.vblank_cycles_to_next = vb_distance;
  g_core_units.vblank_advance = vb_advance;
  g_core_units.vblank_service = vb_service;
  timed(state, "event_step per VBlank period", 1, [&] {
    // The clock runs to each deadline, as guest charges would take it.
    const uint64_t end = g_guest_cycles + kVblankPeriod;
    while (g_guest_cycles < end) {
      // Jumps straight to the next deadline; when that is not ahead of the clock, one cycle is
      // added so the loop still ends.
      g_guest_cycles = g_next_event_cycle > g_guest_cycles ? g_next_event_cycle : g_guest_cycles + 1;
      event_step();
    }
  });
  g_core_units = saved;
}

BENCHMARK(BM_array_read);
BENCHMARK(BM_array_write);
BENCHMARK(BM_bus_read_ram);
BENCHMARK(BM_bus_write_ram);
BENCHMARK(BM_bus_read_scratchpad);
BENCHMARK(BM_bus_write_scratchpad);
BENCHMARK(BM_bus_read_io);
BENCHMARK(BM_bus_write_io);
BENCHMARK(BM_safepoint_idle);
BENCHMARK(BM_event_step_vblank_period);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Indexing the map adds a zero entry when a filter skipped the array benchmark; the peer > 0
  // test below then prints x0.0 instead of dividing by zero.
  const double read_peer = g_ns_per_op["array read"];
  const double write_peer = g_ns_per_op["array write"];
  std::printf("\nper operation, and as a multiple of a plain array access in this run:\n");
  for (const auto& [name, ns] : g_ns_per_op) {
    // The peer is picked by name, so a new write benchmark needs "write" in its label; the safe
    // point and event rows are set against the array read.
    const bool is_write = name.find("write") != std::string::npos;
    const double peer = is_write ? write_peer : read_peer;
    std::printf("  %-32s %10.2f ns  x%.1f (array %s %.2f ns)\n", name.c_str(), ns, peer > 0 ? ns / peer : 0.0,
                is_write ? "write" : "read", peer);
  }
  return 0;
}
