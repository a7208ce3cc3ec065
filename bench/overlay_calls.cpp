// Native overlays against the interpreter: the call-heavy program of
// bench_recomp_calls (guest/core_exec/calls.c) placed above the code image, as
// a game's overlay is, and run three ways in one run: interpreted through the
// dispatcher, natively through a shard of its bytes (the recompiler's shard
// mode built by gcc, found in an overlay cache, loaded lazily and entered in
// the interior of its functions where calls return), and linked into the
// image as the game's own code. Targets: the shard at least 4x the
// interpreter; an interpreted dispatch that the overlay runtime answers with
// a known miss at most 10 % slower than one with the runtime off.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/core_bench_program.h"
#include "core/bios_hook.h"
#include "core/hooks/bios_backend.h"
#include "core/dispatch.h"
#include "core/pages.h"
#include "include/psx_runtime.h"
#include "overlay/overlay.h"

namespace {

namespace fs = std::filesystem;
using bench_program::cpu_now;
using bench_program::Program;

const Program& program() {
  static const Program p = bench_program::load_program("core_calls.exe");
  return p;
}

// A scratch overlay cache holding the program's shard, and one without it.
struct Caches {
  fs::path with_shard, empty;
  bool ok = false;
  ~Caches() {
    std::error_code ec;
    if (!with_shard.empty()) fs::remove_all(with_shard.parent_path(), ec);
  }
};

const Caches& caches() {
  static Caches c = [] {
    Caches r;
    char tmpl[] = "/tmp/qr-bench-overlay-XXXXXX";
    if (!mkdtemp(tmpl)) return r;
    r.with_shard = fs::path(tmpl) / "cache";
    r.empty = fs::path(tmpl) / "empty";
    const fs::path dir = r.with_shard / "BENCH/gcc/linux-x64/cg18_0bea7895_gc00000000_f2";
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::create_directories(r.empty / "BENCH", ec);
    const fs::path built = fs::path(QR_BUILD_DIR) / "bench/calls_shard";
    // The region is the program's first page; published by copy, then rename.
    fs::copy_file(built / "calls.gcc.dll", dir / "00010000_00000001.dll.tmp", ec);
    if (!ec) fs::rename(dir / "00010000_00000001.dll.tmp", dir / "00010000_00000001.dll", ec);
    if (!ec) fs::copy_file(built / "calls.ranges", dir / "00010000_00000001.ranges", ec);
    r.ok = !ec;
    return r;
  }();
  return c;
}

enum class Way { kInterpreted, kKnownMiss, kShard, kLinked };

// RAM holding only the program; the clock, safe point and page tracking
// reset. Linked: the program's text is the game's compiled code; otherwise
// every page of it lies above the image and is the overlay runtime's.
CpuContext fresh_machine(Way way) {
  const Program& p = program();
  const uint32_t base = p.load & 0x1FFFFFu;
  CpuContext ctx = bench_program::fresh_call_machine_for(p);
  // The benchmark links the program into the image for the linked way, so the
  // game's table claims its addresses as game code. For the other ways the
  // program is an overlay above the image, as in a game, whose code range ends
  // below it: its calls are not segment misses of the image's functions.
  static const GameDispatchTable linked_table = g_game_table;
  if (linked_table.index) {
    GameDispatchTable table = linked_table;
    if (way != Way::kLinked) table.code_span = 0;
    game_dispatch_table_register(&table);
  }
  if (way == Way::kLinked) {
    ram_code_image_register(base, p.payload.data(), static_cast<uint32_t>(p.payload.size()));
    g_overlay_region_floor = base + static_cast<uint32_t>(p.payload.size());
  } else {
    g_overlay_region_floor = base;
  }
  return ctx;
}

// The overlay runtime for a way: off, over the empty cache, or over the
// cache with the shard.
void runtime_for(Way way) {
  overlay_runtime_reset();
  if (way == Way::kKnownMiss) overlay_runtime_boot(caches().empty.c_str(), "BENCH", 0);
  if (way == Way::kShard) overlay_runtime_boot(caches().with_shard.c_str(), "BENCH", 0);
}

// From the entry to the program's jump to PC 0. Code of the image hands PCs
// on in their physical form, and the image's entry is looked up in that form;
// code above the image runs where it was loaded, as the kernel enters it.
uint32_t run(CpuContext& ctx, Way way) {
  uint32_t pc = way == Way::kLinked ? program().entry & 0x1FFFFFFFu : program().entry;
  while (pc != 0) {
    if ((pc & 0x1FFFFFFFu) == 0xB0u && bios_call_hook(&ctx, 0xB0u)) {
      pc = ctx.gpr[31];
      continue;
    }
    if (!dispatch_call(&ctx, pc, 0)) break;
    pc = ctx.pc;
  }
  return pc;
}

struct Result {
  double seconds = 0;
  uint32_t v0 = 0, end = 1;
  uint64_t native = 0;
};

// The best of runs of one way (after one run that loads what the way loads):
// a run lasts 5-70 ms, so on a shared machine the best of many is the steady
// figure.
constexpr int kRuns = 15;
Result measure(Way way, int runs) {
  runtime_for(way);
  Result best;
  for (int i = 0; i <= runs; ++i) {
    CpuContext ctx = fresh_machine(way);
    uint64_t native_before = 0;
    overlay_loader_stats(nullptr, nullptr, nullptr, &native_before, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    const double t0 = cpu_now();
    const uint32_t end = run(ctx, way);
    const double s = cpu_now() - t0;
    uint64_t native = 0;
    overlay_loader_stats(nullptr, nullptr, nullptr, &native, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (i == 0) continue;
    if (best.seconds == 0 || s < best.seconds) {
      best.seconds = s;
      best.v0 = ctx.gpr[2];
      best.end = end;
      best.native = native - native_before;
    }
  }
  overlay_runtime_reset();
  return best;
}

void BM_overlay_shard_calls(benchmark::State& state) {
  if (!caches().ok) {
    state.SkipWithError("the program's shard is not built (bench/calls_shard)");
    return;
  }
  Result interp, miss, shard, linked;
  for (auto _ : state) {
    // Each way in turn, so all see the same machine load.
    interp = measure(Way::kInterpreted, kRuns);
    miss = measure(Way::kKnownMiss, kRuns);
    shard = measure(Way::kShard, kRuns);
    linked = measure(Way::kLinked, kRuns);
  }
  if (interp.end || miss.end || shard.end || linked.end) {
    state.SkipWithError("a run did not reach the program's end");
    return;
  }
  if (shard.native == 0) {
    state.SkipWithError("no call of the shard ran natively");
    return;
  }
  if (shard.v0 != interp.v0 || linked.v0 != interp.v0 || miss.v0 != interp.v0) {
    state.SkipWithError("the ways ended with different results");
    return;
  }
  state.counters["shard_x_interp"] = interp.seconds / shard.seconds;
  state.counters["linked_x_interp"] = interp.seconds / linked.seconds;
  state.counters["miss_overhead_pct"] = (miss.seconds / interp.seconds - 1.0) * 100.0;
  std::printf(
      "overlay calls: interpreted %.2f ms, known miss %.2f ms (%+.1f%%, target at most +10%%), shard %.2f ms (%.1fx "
      "the interpreter, target 4x; %llu native calls), linked into the image %.2f ms (%.1fx)\n",
      interp.seconds * 1e3, miss.seconds * 1e3, (miss.seconds / interp.seconds - 1.0) * 100.0, shard.seconds * 1e3,
      interp.seconds / shard.seconds, static_cast<unsigned long long>(shard.native), linked.seconds * 1e3,
      interp.seconds / linked.seconds);
}
BENCHMARK(BM_overlay_shard_calls)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
