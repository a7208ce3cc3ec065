// Cost of the function-entry hook with the function trace off (nothing armed,
// PSX_FNTRACE_ALL unset), per call, as a multiple of the console's time for
// one instruction (1 / 33,868,800 s). Target: at most 1x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "core/bus.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/fntrace.h"
#include "psx_runtime.h"

namespace {

constexpr double kConsoleInstructionNs = 1e9 / 33868800.0;
double g_hook_ns = 0;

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

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.benchmark_name() == "BM_hook_trace_off") g_hook_ns = r.GetAdjustedRealTime();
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
  return 0;
}
