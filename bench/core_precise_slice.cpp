// Cost of a precise-slice check that declines (the next interrupt event far
// beyond the block), per call, as a multiple of the console's time for one
// instruction (1 / 33,868,800 s). Target: at most 1x.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/bus.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/precise_slice.h"
#include "psx_runtime.h"

namespace {

constexpr double kConsoleInstructionNs = 1e9 / 33868800.0;
double g_check_ns = 0;

void BM_declining_check(benchmark::State& state) {
  CpuContext ctx{};
  ctx.cop0[COP0_SR] = 0x401;
  timing_reset();
  safepoint_reset();
  g_i_mask = 1;  // VBlank enabled, a frame away
  event_step();
  g_precise_slice_enabled = 1;
  int fired = 0;
  for (auto _ : state) {
    fired |= precise_slice_check(&ctx, 0x00020000u, 12, 0);
    benchmark::ClobberMemory();
  }
  g_precise_slice_enabled = 0;
  g_i_mask = 0;
  if (fired) state.SkipWithError("the check fired");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_declining_check);

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.benchmark_name() == "BM_declining_check") g_check_ns = r.GetAdjustedRealTime();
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
  std::printf("  declining precise-slice check vs one console instruction (%.1f ns): %.3fx (target <= 1x)\n",
              kConsoleInstructionNs, g_check_ns / kConsoleInstructionNs);
  return 0;
}
