// Cost of the function-entry hook with the function trace off (nothing armed,
// PSX_FNTRACE_ALL unset), per call, as a multiple of the console's time for
// one instruction (1 / 33,868,800 s). Target: at most 1x.
// And what the translation layer's print hook adds to a call of an empty
// function: with translation off (target under 1 ns), and on with a loaded
// table, once with argument registers that hold no text and once with one
// that points at a string the table does not know (target under 20 ns).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/hooks/translation.h"
#include "content/xlate/xlate_tables.h"
#include "core/bus.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/fntrace.h"
#include "psx_runtime.h"

namespace {

constexpr double kConsoleInstructionNs = 1e9 / 33868800.0;
double g_hook_ns = 0, g_empty_ns = 0, g_print_off_ns = 0, g_print_on_ns = 0, g_print_text_ns = 0;

void BM_hook_trace_off(benchmark::State& state) {
  unsetenv("PSX_FNTRACE_ALL");
  fntrace_reset_all();
  CpuContext ctx{};
  ctx.read32 = bus_read32;
  ctx.gpr[29] = 0x801FFF00u;
  ctx.gpr[31] = 0x80010000u;
  uint32_t pc = 0x80020000u;
  for (auto _ : state) {
    fntrace_hook(&ctx, pc);
    pc ^= 0x40u;
    benchmark::ClobberMemory();
  }
  if (g_fntrace_seq != 0) state.SkipWithError("the trace recorded");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_hook_trace_off);

// The peer of the print hook: a call of the same shape that does nothing.
__attribute__((noinline)) void empty_entry(CpuContext* ctx, uint32_t pc) {
  benchmark::DoNotOptimize(ctx);
  benchmark::DoNotOptimize(pc);
}

std::vector<uint8_t>& guest_ram() {
  static std::vector<uint8_t> ram(0x200000, 0);
  return ram;
}

// Translation on (or off) with one entry loaded from a scratch folder.
void translation(bool on) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qr-bench-xlate-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "translations");
  std::ofstream(root / "translations" / "t.toml") << "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi!\"\n";
  std::fflush(stderr);
  xlate_init((on ? root : root / "none").c_str(), "en");
  std::filesystem::remove_all(root);
}

void run_print_hook(benchmark::State& state, bool on, bool text) {
  g_ram_base = guest_ram().data();
  g_ram_mask = 0x1fffff;
  translation(on);
  const char* s = "SOME UNKNOWN TEXT";
  std::copy(s, s + 18, guest_ram().begin() + 0x30000);
  CpuContext ctx{};
  ctx.gpr[29] = 0x801FFF00u;
  ctx.gpr[31] = 0x80010000u;
  ctx.gpr[4] = text ? 0x80030000u : 3;  // a small number: no address
  ctx.gpr[5] = 0x80040000u;             // RAM holding 0: no text
  ctx.gpr[6] = 0x1F801810u;             // an I/O register: not usable
  ctx.gpr[7] = 0xFFFFFFFFu;
  uint32_t pc = 0x80020000u;
  for (auto _ : state) {
    xlate_on_print(&ctx, pc);
    pc ^= 0x40u;
    benchmark::ClobberMemory();
  }
  if (on != xlate_summary().apply) state.SkipWithError("translation is not as asked");
  translation(false);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_entry_empty(benchmark::State& state) {
  CpuContext ctx{};
  void (*volatile call)(CpuContext*, uint32_t) = empty_entry;
  uint32_t pc = 0x80020000u;
  for (auto _ : state) {
    call(&ctx, pc);
    pc ^= 0x40u;
    benchmark::ClobberMemory();
  }
}
void BM_print_hook_off(benchmark::State& state) {
  run_print_hook(state, false, false);
}
void BM_print_hook_apply(benchmark::State& state) {
  run_print_hook(state, true, false);
}
void BM_print_hook_apply_unknown_text(benchmark::State& state) {
  run_print_hook(state, true, true);
}

BENCHMARK(BM_entry_empty);
BENCHMARK(BM_print_hook_off);
BENCHMARK(BM_print_hook_apply);
BENCHMARK(BM_print_hook_apply_unknown_text);

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.benchmark_name() == "BM_hook_trace_off") g_hook_ns = r.GetAdjustedRealTime();
      else if (r.benchmark_name() == "BM_entry_empty") g_empty_ns = r.GetAdjustedRealTime();
      else if (r.benchmark_name() == "BM_print_hook_off") g_print_off_ns = r.GetAdjustedRealTime();
      else if (r.benchmark_name() == "BM_print_hook_apply") g_print_on_ns = r.GetAdjustedRealTime();
      else if (r.benchmark_name() == "BM_print_hook_apply_unknown_text") g_print_text_ns = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nratios (same run):\n");
  std::printf("  function-entry hook, trace off, vs one console instruction (%.1f ns): %.3fx (target <= 1x)\n",
              kConsoleInstructionNs, g_hook_ns / kConsoleInstructionNs);
  std::printf("  print hook, translation off: %+.2f ns over an empty call (target under 1 ns)\n",
              g_print_off_ns - g_empty_ns);
  std::printf("  print hook, translation on, no text in the registers: %+.2f ns over an empty call (target under "
              "20 ns)\n",
              g_print_on_ns - g_empty_ns);
  std::printf("  print hook, translation on, an unknown string in a0: %+.2f ns over an empty call\n",
              g_print_text_ns - g_empty_ns);
  return 0;
}
