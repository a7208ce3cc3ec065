// The emulation thread's cost of one threaded present carrying a 640 x 480
// overlay image (the SAVE STATES menu's size): present_enqueue writes the
// record and copies the image into the render ring, and an executor that only
// consumes the record runs on the render thread. The peer is a plain memcpy of
// the record's bytes measured in the same run. The cost is the emulation
// thread's own CPU time: "vs_memcpy" is the enqueue throughput by that time
// divided by the memcpy throughput by the copying thread's CPU time (target:
// at least 0.5). "vs_memcpy_wall" divides wall-clock throughputs instead; it
// also counts the time the thread waits for the render thread to drain frames,
// which on a loaded machine is mostly the scheduler.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "gl/gl_proxy.h"
#include "gl/present.h"
#include "gl/render_ring.h"
#include "gl/ring_exec.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr size_t kRecordBytes = sizeof(PresentRecord) + size_t{4} * kW * kH;
constexpr uint64_t kRingBytes = 32u << 20;  // the render thread's ring

uint64_t g_consumed = 0;

void consume(void*, const RingRecordHeader* h, const uint8_t* payload) {
  g_consumed += payload[0] + h->payload_bytes;
}

void context_noop(void*, int32_t) {}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Throughput {
  double wall, cpu;  // bytes per second
};

// The peer copies into a destination as large as the ring, walking it the way
// records do, so both sides write the same amount of memory the cache cannot hold.
Throughput memcpy_bytes_per_s(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst) {
  using clock = std::chrono::steady_clock;
  const int reps = 400;
  const size_t slots = dst.size() / src.size();
  for (size_t i = 0; i < slots; ++i) std::memcpy(dst.data() + i * src.size(), src.data(), src.size());
  const auto t0 = clock::now();
  const double c0 = thread_cpu_seconds();
  for (int i = 0; i < reps; ++i) {
    std::memcpy(dst.data() + (i % slots) * src.size(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  const double s = std::chrono::duration<double>(clock::now() - t0).count();
  const double c = thread_cpu_seconds() - c0;
  const double bytes = static_cast<double>(src.size()) * reps;
  return {bytes / s, bytes / c};
}

void BM_ThreadedPresentWithMenuImage(benchmark::State& state) {
  std::vector<uint32_t> menu(static_cast<size_t>(kW) * kH, 0xFF204060u);
  PresentRecordOverlay o{};
  o.visible = 1;
  o.layer_bits = 8;
  o.widths[3] = kW;
  o.heights[3] = kH;
  o.layers[3] = menu.data();

  RingConfig cfg{};
  cfg.ring_bytes = kRingBytes;
  cfg.max_frames = 2;
  cfg.execute = consume;
  cfg.context = context_noop;
  if (!ring_start(&cfg)) {
    state.SkipWithError("ring_start refused");
    return;
  }
  present_set_record_overlay(&o);
  const int32_t args[6] = {0, 0, 320, 240, 0, 1};
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = thread_cpu_seconds();
  for (auto _ : state) {
    if (!present_enqueue(31, 6, args)) {
      state.SkipWithError("record refused");
      break;
    }
    ring_end_frame();
  }
  ring_wait_drained();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_seconds() - c0;
  present_set_record_overlay(nullptr);
  ring_stop();

  std::vector<uint8_t> src(kRecordBytes, 7), dst(kRingBytes);
  const Throughput peer = memcpy_bytes_per_s(src, dst);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecordBytes));
  const double bytes = static_cast<double>(state.iterations()) * kRecordBytes;
  state.counters["memcpy_GBps"] = peer.cpu / 1e9;
  state.counters["enqueue_GBps"] = bytes / cpu / 1e9;
  state.counters["vs_memcpy"] = bytes / cpu / peer.cpu;
  state.counters["vs_memcpy_wall"] = bytes / seconds / peer.wall;
}
BENCHMARK(BM_ThreadedPresentWithMenuImage)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
