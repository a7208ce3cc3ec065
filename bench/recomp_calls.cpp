// Call-heavy generated code through the dispatcher: the frames of small calls,
// returns and jump-table switches of guest/core_exec/calls.c, with one BIOS
// event test per frame, run the way a game's code runs. Every guest call and
// return leaves the generated function and comes back through dispatch_call
// (game_dispatch, the code-unchanged test, the safe point on dispatch); the
// B0 call goes through the BIOS call hook as the BIOS dispatcher offers it.
// Printed as guest instructions per second, a multiple of the console's
// 33,868,800 Hz and of the interpreter measured in the same run. Target: at
// least 20x the console.
//
// The second benchmark runs the same program through the BIOS module's
// dispatcher loop (the module's exception entry, as the scheduler and the
// syscall and interrupt paths start guest code), which is how the game's code
// runs in the program: each dispatch then also passes the loop's function
// trace, hooks, trampoline and interpretation tests and its BIOS row search.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/psxexe.h"
#include "bench/core_bench_program.h"
#include "core/bios_hook.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "mods/package/mod_registry.h"
#include "mods/plugin/mod_hooks.h"
#include "mods/runtime/mod_state.h"
#include "core/interp.h"
#include "core/pages.h"
#include "diag/dbg_server.h"
#include "include/psx_runtime.h"
#include "overlay/biosmod.h"

namespace {

using bench_program::cpu_now;
using bench_program::kConsoleHz;
using bench_program::Program;

const Program& program() {
  static const Program p = bench_program::load_program("core_calls.exe");
  return p;
}

// RAM holding only the program, a context as start-up builds it, the clock,
// safe point and page tracking reset; the program's text registered as the
// game's (compiled) or left to the interpreter.
CpuContext fresh_machine(bool compiled) {
  const Program& p = program();
  const uint32_t base = p.load & 0x1FFFFFu;
  CpuContext ctx = bench_program::fresh_call_machine_for(p);
  if (compiled) {
    ram_code_image_register(base, p.payload.data(), static_cast<uint32_t>(p.payload.size()));
    g_overlay_region_floor = base + static_cast<uint32_t>(p.payload.size());
  } else {
    g_overlay_region_floor = base;  // every page of the program interpreted
  }
  return ctx;
}

// From the entry to the program's jump to PC 0: the BIOS call hook serves the
// B0 calls, dispatch_call runs everything else. Returns the PC it stopped at
// (0 at the end). Counts the dispatches where asked to.
inline uint32_t run_loop(CpuContext& ctx, uint64_t* dispatches) {
  const Program& p = program();
  // Generated game code hands PCs on in their physical form, which the game
  // dispatch looks up; the loader's entry starts in that form too.
  uint32_t pc = p.entry & 0x1FFFFFFFu;
  while (pc != 0) {
    // The BIOS dispatcher's order: the call hook sees a B0 call first.
    if ((pc & 0x1FFFFFFFu) == 0xB0u && bios_call_hook(&ctx, 0xB0u)) {
      pc = ctx.gpr[31];
      continue;
    }
    if (dispatches) ++*dispatches;
    if (!dispatch_call(&ctx, pc, 0)) break;
    pc = ctx.pc;
  }
  return pc;
}
uint32_t run(CpuContext& ctx) {
  return run_loop(ctx, nullptr);
}

// The same through the BIOS module's loop, which returns when the program
// jumps to PC 0; the PC the program last reached is then 0 as well.
uint32_t run_bios_loop(CpuContext& ctx) {
  const Program& p = program();
  bios_modules[0]->enter_exception(&ctx, p.entry & 0x1FFFFFFFu);
  return ctx.pc;
}

std::string fmt_pc(const char* what, uint32_t pc) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s0x%08X instead of PC 0", what, pc);
  return buf;
}

// The same program interpreted one instruction at a time, with the B0 calls
// served by the same hook: the instruction count of a run, and the peer.
uint64_t run_interpreted(CpuContext& ctx, uint32_t* end) {
  const Program& p = program();
  uint32_t pc = p.entry & 0x1FFFFFFFu;
  uint64_t n = 0;
  while (pc != 0) {
    if ((pc & 0x1FFFFFFFu) == 0xB0u) {
      if (!bios_call_hook(&ctx, 0xB0u)) break;
      pc = ctx.gpr[31];
      continue;
    }
    uint32_t word, next = 0;
    std::memcpy(&word, g_ram_base + (pc & 0x1FFFFCu), 4);
    const int r = interp_step(&ctx, pc, word, &next);
    ++n;
    pc = r == 0 ? next : ctx.pc;
  }
  *end = pc;
  return n;
}

// The interpreter's instruction count of a run and its speed, the peer: the
// best of three runs, each on a fresh machine. Measured once, before the first
// generated run registers the program's text (which lets the interpreter hand
// calls to compiled code), and kept for every later benchmark. False, with
// the benchmark skipped, when the interpreted run does not end.
uint64_t g_insns = 0;
double g_bios_loop_ips = 0;
double g_interp_s = 0;
bool interpreter_peer(benchmark::State& state) {
  static bool measured = false;
  for (int i = 0; i < 3 && !measured; ++i) {
    CpuContext ictx = fresh_machine(false);
    uint32_t end = 0;
    const double t0 = cpu_now();
    g_insns = run_interpreted(ictx, &end);
    const double s = cpu_now() - t0;
    if (end != 0) {
      const std::string msg = fmt_pc("the interpreted run stopped at ", end);
      state.SkipWithError(msg.c_str());
      return false;
    }
    if (i == 0 || s < g_interp_s) g_interp_s = s;
  }
  measured = true;
  return true;
}

// `target` is printed after the multiple of the console. Answers the guest
// instructions per second, 0 when skipped.
double measure(benchmark::State& state, uint32_t (*runner)(CpuContext&), const char* how, const char* target) {
  if (!interpreter_peer(state)) return 0;
  const uint64_t insns = g_insns;
  CpuContext ctx = fresh_machine(true);
  const uint64_t interpreted_before = g_dirty_ram_insns;
  const uint32_t end = runner(ctx);
  if (end != 0) {
    const std::string msg = fmt_pc("the generated run stopped at ", end);
    state.SkipWithError(msg.c_str());
    return 0;
  }
  // The compiled run must really be compiled: a fall back to the interpreter
  // would measure the wrong thing.
  if (g_dirty_ram_insns - interpreted_before > insns / 100) {
    state.SkipWithError("the generated run interpreted part of the program");
    return 0;
  }
  uint64_t runs = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ctx = fresh_machine(true);
    state.ResumeTiming();
    const double t0 = cpu_now();
    runner(ctx);
    seconds += cpu_now() - t0;
    ++runs;
  }
  const double ips = static_cast<double>(insns) * static_cast<double>(runs) / seconds;
  const double interp_ips = static_cast<double>(insns) / g_interp_s;
  state.counters["guest_MIPS"] = ips / 1e6;
  state.counters["x_console"] = ips / kConsoleHz;
  state.counters["x_interpreter"] = ips / interp_ips;
  std::printf(
      "generated calls %s: %.1f million guest instructions/s = %.1fx the console%s, %.1fx the interpreter (%.1f "
      "million/s); %llu instructions per run\n",
      how, ips / 1e6, ips / kConsoleHz, target, ips / interp_ips, interp_ips / 1e6,
      static_cast<unsigned long long>(insns));
  return ips;
}

void BM_generated_calls(benchmark::State& state) {
  measure(state, run, "through the dispatcher", " (target 20x)");
}
BENCHMARK(BM_generated_calls)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_generated_calls_bios_loop(benchmark::State& state) {
  if (bios_module_count == 0) {
    state.SkipWithError("no BIOS module is linked");
    return;
  }
  g_bios_loop_ips = measure(state, run_bios_loop, "through the BIOS dispatcher loop", "");
}
BENCHMARK(BM_generated_calls_bios_loop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same with a mod plan in force: 200 guarded RAM writes already applied at
// the game's entry and no hooks, so each dispatch pays only the plan's flag
// test. Target: within 2 % of the run without mods, measured just before.
void BM_generated_calls_bios_loop_with_mod_plan(benchmark::State& state) {
  if (bios_module_count == 0) {
    state.SkipWithError("no BIOS module is linked");
    return;
  }
  ModRuntimeState& mods = mod_state();
  mods.activated = true;
  mods.trigger_pc = 0x00010000u;
  mods.plan.ok = true;
  mods.plan.plan_id = std::string(64, 'b');
  for (uint32_t i = 0; i < 200; ++i) {
    QuillruneV4::ModPlanWrite w;
    w.address = 0x80180000u + i * 4;
    w.expected = {0, 0};
    w.replacement = {1, 2};
    mods.plan.writes.push_back(w);
  }
  mods.ram_applied = true;
  mod_ram_arm_update();
  const double ips = measure(state, run_bios_loop, "through the BIOS dispatcher loop with an applied mod plan", "");
  mods = ModRuntimeState{};
  mod_ram_arm_update();
  if (ips > 0 && g_bios_loop_ips > 0)
    std::printf("applied mod plan without hooks: %.2f%% slower than without mods (target at most 2%%)\n",
                (g_bios_loop_ips / ips - 1.0) * 100.0);
}
BENCHMARK(BM_generated_calls_bios_loop_with_mod_plan)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Eight entry hooks bound elsewhere in the code (at functions the program
// never calls): every dispatch then pays the count test and one search of the
// table. Arg 0 runs without them, Arg 1 with them, a fixed number of runs each
// so that bench/hooks_callgrind.sh can count the host instructions of both
// under callgrind (a count that does not depend on the machine's load) and
// divide the difference by the dispatches, which this prints.
void elsewhere_hook(CpuContext*, uint32_t) {}

uint64_t g_dispatches = 0;

[[gnu::noinline]] uint32_t run_counting(CpuContext& ctx) {
  return run_loop(ctx, &g_dispatches);
}

void BM_generated_calls_entry_hooks_elsewhere(benchmark::State& state) {
  const bool hooks = state.range(0) != 0;
  ModRuntimeState& mods = mod_state();
  if (hooks) {
    for (uint32_t i = 0; i < 8; ++i) mod_register_entry_hook("bench.elsewhere", 0x801F0000u + i * 0x40u, elsewhere_hook);
    mods.activated = true;
    mods.plan.ok = true;
    mods.plan.plugins.push_back(QuillruneV4::ModPluginBinding{"bench.elsewhere", "bench", "hooks"});
    mod_build_hook_tables();
    if (g_mod_dispatch_hooks_registered != 8) {
      state.SkipWithError("the eight hooks did not reach the table");
      return;
    }
  }
  uint64_t runs = 0;
  g_dispatches = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CpuContext ctx = fresh_machine(true);
    state.ResumeTiming();
    const double t0 = cpu_now();
    if (run_counting(ctx) != 0) {
      state.SkipWithError("the generated run did not end at PC 0");
      break;
    }
    seconds += cpu_now() - t0;
    ++runs;
  }
  mod_clear_hook_tables();
  mods = ModRuntimeState{};
  if (runs == 0) return;
  state.counters["dispatches_per_run"] = static_cast<double>(g_dispatches / runs);
  std::printf("entry hooks elsewhere %s: %llu dispatches in %llu runs, %.1f ns per dispatch\n", hooks ? "on" : "off",
              static_cast<unsigned long long>(g_dispatches), static_cast<unsigned long long>(runs),
              seconds * 1e9 / static_cast<double>(g_dispatches));
}
BENCHMARK(BM_generated_calls_entry_hooks_elsewhere)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

// The debug server started and idle beside the same run: its polls at the safe
// point must cost one test each (within 1 % of the run without it). Off and on
// alternate in blocks so that both see the same machine load; the resident
// memory with the server off and on is printed beside the ratio.
long resident_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void BM_generated_calls_debug_server_idle(benchmark::State& state) {
  if (!interpreter_peer(state)) return;
  const long rss_off = resident_kib();
  double off_s = 0, on_s = 0;
  long rss_on = 0;
  uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    for (int block = 0; block < 2; ++block) {
      // Which goes first alternates, so neither gains from the other's warm caches.
      const bool on = (block == 1) == (round % 2 == 0);
      state.PauseTiming();
      if (on) {
        dbg_server_init(free_port());
        rss_on = resident_kib();
      }
      state.ResumeTiming();
      for (int i = 0; i < 4; ++i) {
        state.PauseTiming();
        CpuContext ctx = fresh_machine(true);
        state.ResumeTiming();
        const double t0 = cpu_now();
        run(ctx);
        (on ? on_s : off_s) += cpu_now() - t0;
      }
      state.PauseTiming();
      if (on) dbg_server_shutdown();
      state.ResumeTiming();
    }
  }
  state.counters["on_vs_off"] = off_s / on_s;
  std::printf(
      "generated calls with the debug server idle: %.2f%% of the speed without it (target at least 99%%); resident "
      "memory %ld KiB off, %ld KiB on\n",
      100.0 * off_s / on_s, rss_off, rss_on);
}
BENCHMARK(BM_generated_calls_debug_server_idle)->Unit(benchmark::kMillisecond)->MinTime(4.0);

// One idle poll on its own, server off and on: a test and no lock.
void BM_debug_server_idle_poll(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  if (on) dbg_server_init(free_port());
  for (auto _ : state) dbg_dispatch();
  if (on) dbg_server_shutdown();
  state.SetLabel(on ? "server on, idle" : "server off");
}
BENCHMARK(BM_debug_server_idle_poll)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
