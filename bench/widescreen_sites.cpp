// The interpreter's widescreen site rules cost: the CPU-bound guest loop run
// interpreted with every site list full (256 entries each, none at an executed
// PC) against the same loop with empty lists, in one process. Target: the full
// lists keep at least 0.9x the speed of the empty ones.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <vector>

#include "bench/core_bench_program.h"
#include "core/dispatch.h"
#include "core/hooks/diagnostics.h"
#include "gpu/widescreen.h"
#include "gpu/ws_config.h"
#include "gpu/ws_engine.h"

namespace {

using bench_program::program;
using bench_program::Program;

uint64_t run_once() {
  const Program& p = program();
  CpuContext ctx = bench_program::fresh_machine();
  const uint64_t before = g_dirty_ram_insns;
  uint32_t pc = p.entry;
  while (pc != 0 && pc != p.break_pc) {
    if (!dispatch_call(&ctx, pc, p.break_pc)) break;
    pc = ctx.pc;
  }
  return g_dirty_ram_insns - before;
}

void load_lists(bool full) {
  std::vector<uint32_t> a, e;
  std::vector<int32_t> r;
  if (full) {
    for (uint32_t i = 0; i < 256; ++i) {
      a.push_back(0x80700000u + 4 * i);  // far from the program
      e.push_back(0x24080000u | i);
      r.push_back(1);
    }
  }
  const int n = static_cast<int>(a.size());
  for (int t = 0; t < WS_LIST_COUNT; ++t) widescreen_site_table_load(t, a.data(), n, "bench_sites");
  ws_load_bias_lower_sites(a.data(), n);
  ws_load_cull_keep_sites(a.data(), e.data(), r.data(), n);
  ws_load_cull_scale_sites(a.data(), e.data(), r.data(), r.data(), n);
  ws_load_cull_angle_sites(a.data(), e.data(), n);
  ws_load_masked_reject_sites(a.data(), e.data(), e.data(), n);
  ws_load_signed_x_bound(a.data(), e.data(), n);
  ws_load_backdrop_x_sites(a.data(), n);
}

// Each iteration runs the loop once with empty lists and once with full ones,
// so that changing load on the machine weighs on both alike.
void BM_interp_sites(benchmark::State& state) {
  ws_set_full_2d(1);
  ws_set_display_aspect(16, 9, 0, 0, 1);
  auto cpu_now = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  uint64_t insns[2] = {0, 0};
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    for (int full = 0; full < 2; ++full) {
      load_lists(full != 0);
      const double t0 = cpu_now();
      insns[full] += run_once();
      seconds[full] += cpu_now() - t0;
    }
  }
  load_lists(false);
  const double empty_ips = static_cast<double>(insns[0]) / seconds[0];
  const double full_ips = static_cast<double>(insns[1]) / seconds[1];
  state.counters["empty_MIPS"] = empty_ips / 1e6;
  state.counters["full_MIPS"] = full_ips / 1e6;
  state.counters["ratio"] = full_ips / empty_ips;
}

BENCHMARK(BM_interp_sites)->Unit(benchmark::kMillisecond)->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
