// Interpreter speed: guest instructions per second on a CPU-bound homebrew
// loop (guest/core_exec/bench.c), run fully interpreted through dispatch_call
// with every hook compiled in and idle, printed as a multiple of the console's
// own 33,868,800 instructions per second (its clock, at one instruction per
// cycle at best). Target: at least 4x.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/psxexe.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/interp.h"
#include "core/pages.h"
#include "bench/core_bench_program.h"
#include "core/sched.h"

namespace {

using bench_program::kConsoleHz;
using bench_program::program;
using bench_program::Program;

// One whole run of the program: returns the guest instructions executed.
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

void BM_interpreter_cpu_loop(benchmark::State& state) {
  if (!program().break_pc) {
    state.SkipWithError("core_bench.exe has no final break");
    return;
  }
  uint64_t insns = 0;
  double seconds = 0;
  // Thread CPU time, so that other load on the machine does not count.
  auto cpu_now = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  for (auto _ : state) {
    const double t0 = cpu_now();
    insns += run_once();
    seconds += cpu_now() - t0;
  }
  const double ips = static_cast<double>(insns) / seconds;
  state.counters["guest_MIPS"] = ips / 1e6;
  state.counters["x_console"] = ips / kConsoleHz;
  std::printf("interpreter: %.1f million guest instructions/s = %.2fx the console's %.0f Hz (target 4x)\n", ips / 1e6,
              ips / kConsoleHz, kConsoleHz);
}

BENCHMARK(BM_interpreter_cpu_loop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
