// Generated-code speed: guest instructions per second of the CPU-bound loop of
// the interpreter benchmark (guest/core_exec/bench.c), recompiled at build time
// and run through its dispatch rows, printed as a multiple of the console's
// 33,868,800 Hz and of the interpreter measured in the same run. Target: at
// least 30x the console.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/psxexe.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/interp.h"
#include "core/pages.h"
#include "bench/core_bench_program.h"

extern "C" {
extern const GameFunctionRow fx_bench_game_rows[];
extern const uint32_t fx_bench_game_row_count;
}

namespace {

using bench_program::cpu_now;
using bench_program::kConsoleHz;
using bench_program::program;
using bench_program::Program;

CpuContext fresh_machine() {
  CpuContext ctx = bench_program::fresh_machine();
  ctx.last_load_reg = CPU_NO_REG;
  return ctx;
}

// Interpreted run from a fresh machine: the guest instructions it executed.
uint64_t run_interpreted(CpuContext& ctx) {
  const Program& p = program();
  const uint64_t before = g_dirty_ram_insns;
  uint32_t pc = p.entry;
  while (pc != 0 && pc != p.break_pc) {
    if (!dispatch_call(&ctx, pc, p.break_pc)) break;
    pc = ctx.pc;
  }
  return g_dirty_ram_insns - before;
}

const GameFunctionRow* find_row(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  for (uint32_t i = 0; i < fx_bench_game_row_count; ++i)
    if (fx_bench_game_rows[i].pc == phys) return &fx_bench_game_rows[i];
  return nullptr;
}

// Generated run from a fresh machine; returns the PC it stopped at (the
// break, physical form).
uint32_t run_generated(CpuContext& ctx) {
  const Program& p = program();
  uint32_t pc = p.entry;
  const uint32_t stop = p.break_pc & 0x1FFFFFFFu;
  while ((pc & 0x1FFFFFFFu) != stop) {
    const GameFunctionRow* r = find_row(pc);
    if (!r) break;
    ctx.pc = r->resume_pc;
    r->fn(&ctx);
    pc = ctx.pc;
  }
  return pc;
}

void BM_generated_cpu_loop(benchmark::State& state) {
  const Program& p = program();
  if (!p.break_pc) {
    state.SkipWithError("core_bench.exe has no final break");
    return;
  }
  // The interpreter for the instruction count and the peer speed: the best
  // of three runs, each on a fresh machine.
  uint64_t insns = 0;
  double interp_s = 0, t0 = 0;
  for (int i = 0; i < 3; ++i) {
    CpuContext ictx = fresh_machine();
    t0 = cpu_now();
    insns = run_interpreted(ictx);
    const double s = cpu_now() - t0;
    if (i == 0 || s < interp_s) interp_s = s;
  }
  CpuContext ctx = fresh_machine();
  if ((run_generated(ctx) & 0x1FFFFFFFu) != (p.break_pc & 0x1FFFFFFFu)) {
    state.SkipWithError("the generated code did not reach the final break");
    return;
  }
  uint64_t runs = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Clearing the 2 MiB of RAM is the harness's work, not the guest's.
    state.PauseTiming();
    ctx = fresh_machine();
    state.ResumeTiming();
    t0 = cpu_now();
    run_generated(ctx);
    seconds += cpu_now() - t0;
    ++runs;
  }
  const double ips = static_cast<double>(insns) * static_cast<double>(runs) / seconds;
  const double interp_ips = static_cast<double>(insns) / interp_s;
  state.counters["guest_MIPS"] = ips / 1e6;
  state.counters["x_console"] = ips / kConsoleHz;
  state.counters["x_interpreter"] = ips / interp_ips;
  std::printf("generated code: %.1f million guest instructions/s = %.1fx the console's %.0f Hz (target 30x), %.1fx the "
              "interpreter (%.1f million/s)\n",
              ips / 1e6, ips / kConsoleHz, kConsoleHz, ips / interp_ips, interp_ips / 1e6);
}
BENCHMARK(BM_generated_cpu_loop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
