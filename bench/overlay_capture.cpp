// What the capture costs: a snapshot of RAM and the capture planes on the
// guest thread (against a plain copy of the same bytes, and against the 1 ms
// it may take), and the time from a capture file of a 64 KiB overlay to its
// published shard with the toolchain's compile script and tcc (as a multiple
// of 1 s, the target being below 1).
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/pages.h"
#include "overlay/capture_internal.h"
#include "overlay/capture_store.h"
#include "platform/child_process.h"

namespace {

namespace fs = std::filesystem;

double g_snapshot = 0, g_copy = 0, g_shard = 0;

void BM_capture_snapshot(benchmark::State& state) {
  // The size and the mask describe the same 2 MiB and must change together: the mask is the size
  // minus one.
  g_ram_size = 0x200000;
  g_ram_mask = 0x1FFFFF;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    CaptureSnapshot* s = capture_snapshot_take(0, g_ram_size);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(s);
    // Freed after the clock has stopped, and in every round, so snapshots neither add to the
    // figure nor pile up.
    capture_snapshot_free(s);
  }
  g_snapshot = total / double(state.iterations());
}

void BM_plain_copy(benchmark::State& state) {
  // RAM plus the capture planes: 2097152 + 1310720 = 3407872 bytes. If the planes change size,
  // this has to follow, or the ratio in main compares different amounts.
  const size_t n = 0x200000 + 5 * 65536 * 4;
  std::vector<uint8_t> src(n, 1);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Allocation is timed with the copy, so the cost of first touching new memory counts too; the
    // free is not timed.
    uint8_t* dst = static_cast<uint8_t*>(std::malloc(n));
    std::memcpy(dst, src.data(), n);
    benchmark::DoNotOptimize(dst);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::free(dst);
  }
  g_copy = total / double(state.iterations());
}

// 16 pages of code: the overlay of the test guest at the start of each page,
// each page's first word a dispatch entry.
void BM_capture_to_shard(benchmark::State& state) {
  const fs::path tdir = fs::path(QR_BUILD_DIR) / "app/overlay_toolchain";
  std::ifstream in(fs::path(QR_BUILD_DIR) / "guest/overlay/ovl_a.bin", std::ios::binary);
  const std::vector<char> code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing ovl_a.bin reads as an empty vector, so this one test covers both the absent guest
  // code and the absent compiler.
  if (code.empty() || !fs::exists(tdir / "tcc/tcc")) {
    state.SkipWithError("no overlay toolchain or overlay code in the build tree");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("qr-bench-capture-" + std::to_string(getpid()));
  fs::create_directories(dir);
  g_ram_size = 0x200000;
  g_ram_mask = 0x1FFFFF;
  g_overlay_region_floor = 0x10000;
  // Clearing the planes first leaves only the marks made below in the capture.
  std::memset(&g_capture_planes, 0, sizeof g_capture_planes);
  // Nothing is executed here: the marks stand in for a guest run. The copies start at 0x100000,
  // above the region floor, and the last page is at 0x10F000, 64 KiB in all. The code is taken to
  // fit in 4096 bytes, since a longer file would run into the next page.
  for (uint32_t page = 0; page < 16; ++page) {
    const uint32_t at = 0x100000 + page * 4096;
    std::memcpy(g_ram_base + at, code.data(), code.size());
    // Every word of the copy is marked as interpreted, while the dispatch and KSEG0 marks below go
    // on its first word alone.
    for (uint32_t w = 0; w < code.size(); w += 4) capture_mark(CAPTURE_INTERPRETED, at + w);
    capture_mark(CAPTURE_DISPATCH, at);
    capture_mark(CAPTURE_KSEG0, at);
  }
  const std::string caps = (dir / "overlay_captures.json").string();
  capture_path_set_checked(caps.c_str());
  capture_store_set_ready(1);
  capture_store_arm_for_test();
  // The flush happens once, before the loop, so its cost stays out of the rounds, which all pass
  // the same capture path to the script.
  capture_flush_now();
  // These strings need to stay alive through the loop, because argv holds only pointers into them.
  const std::string py = (tdir / "python/python3").string(), script = (tdir / "compile_overlays.py").string();
  const std::string recomp = (tdir / "quillrune-game").string(), inc = (tdir / "include").string();
  const std::string tcc = (tdir / "tcc/tcc").string();
  double total = 0;
  int round = 0;
  for (auto _ : state) {
    // A new output directory per round (shards0, shards1, shards2) keeps a shard from an earlier
    // round from being found and reused.
    const std::string out = (dir / ("shards" + std::to_string(round++))).string();
    const char* argv[] = {py.c_str(),  script.c_str(), "--captures", caps.c_str(), "--recompiler", recomp.c_str(),
                          "--runtime-include", inc.c_str(), "--compiler", "tcc", "--tcc", tcc.c_str(), "--shard-dir",
                          out.c_str(), nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    ChildStreams streams;
    const pid_t pid = child_spawn(argv, streams);
    // A failed spawn becomes -1, so the check below handles it like a script that exits with an
    // error. The time runs from spawn to exit and so includes Python's start-up.
    const int code_rc = pid > 0 ? child_wait(pid) : -1;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (code_rc != 0) {
      state.SkipWithError("the compile script failed");
      break;
    }
  }
  g_shard = state.iterations() ? total / double(state.iterations()) : 0;
  capture_store_reset();
  fs::remove_all(dir);
}

// The snapshot and the copy both have to run for the ratio in main. The shard benchmark is fixed
// at three rounds, each a full compile in a child process, which is why wall time is used.
BENCHMARK(BM_capture_snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_copy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_capture_to_shard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\ncapture costs:\n");
  // With no copy time the ratio prints as 0.00, meaning not measured. A snapshot of 0.0008 s
  // prints as 0.800 ms.
  std::printf("  snapshot on the guest thread:    %.3f ms (target <= about 1 ms), %.2fx a plain copy\n",
              g_snapshot * 1e3, g_copy > 0 ? g_snapshot / g_copy : 0.0);
  // The yardstick is one second, so the mean in seconds is already the multiple: 0.45 s prints as
  // 0.45x.
  std::printf("  64 KiB capture to shard (tcc):   %.2fx 1 s (target < 1.00)\n", g_shard);
  return 0;
}
