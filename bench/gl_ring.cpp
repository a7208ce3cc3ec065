// Records per second through the render thread's command ring, producer to
// executor: drawing-record payloads of 28 to 76 bytes, a frame end every 2,000
// records, two frames in flight, and an execute callback that only counts (no
// GL work). The peer runs the same records through the same callback inline on
// one thread, so the ratio shows what the hand-over to the render thread costs.
// Target: at least 20 million records per second through the ring.
#include <benchmark/benchmark.h>

#include <cstring>

#include "gl/render_ring.h"

namespace {

// Payload sizes of the drawing opcodes: flat triangle 28, shaded 36, textured
// 60, shaded textured 76, rectangles 20/36/44, lines 20/24.
constexpr uint32_t kSizes[] = {28, 36, 60, 76, 20, 36, 44, 20, 24, 60, 28, 76};
constexpr int kSizeCount = sizeof kSizes / sizeof kSizes[0];
constexpr int kFrameRecords = 2000;

// Written by the executing thread only; read after the ring is drained, which
// orders the reads after every execution.
uint64_t g_executed = 0;
uint64_t g_sum = 0;

void counting_execute(void*, const RingRecordHeader* h, const uint8_t* payload) {
  g_sum += payload[0] + h->payload_bytes;
  ++g_executed;
}

void context_noop(void*, int32_t) {}

const uint32_t kWords[19] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

void BM_RingProducerToExecutor(benchmark::State& state) {
  RingConfig cfg{};
  cfg.ring_bytes = static_cast<uint64_t>(state.range(0));
  cfg.max_frames = 2;
  cfg.execute = counting_execute;
  cfg.context = context_noop;
  if (!ring_start(&cfg)) {
    state.SkipWithError("ring_start refused");
    return;
  }
  g_executed = 0;
  int n = 0;
  int size = 0;
  for (auto _ : state) {
    const uint32_t bytes = kSizes[size];
    if (++size == kSizeCount) size = 0;
    void* p = ring_reserve(static_cast<int16_t>(9 + size % 9), 0, bytes);
    std::memcpy(p, kWords, bytes);
    ring_commit();
    if (++n == kFrameRecords) {
      n = 0;
      ring_end_frame();
    }
  }
  ring_wait_drained();
  RingStats s{};
  ring_stats(&s);
  ring_stop();
  state.SetItemsProcessed(static_cast<int64_t>(g_executed));
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(g_executed), benchmark::Counter::kIsRate);
  state.counters["backpressure_waits"] = static_cast<double>(s.backpressure_waits);
  state.counters["ring_full_waits"] = static_cast<double>(s.ring_full_waits);
  state.counters["backpressure_ms"] = s.backpressure_ns / 1e6;
  state.counters["frames"] = static_cast<double>(s.frames_produced);
}
// The renderer's 32 MiB ring, and a 1 MiB ring that stays in the caches for
// comparison (every line of the large ring is cold when the producer reaches it).
BENCHMARK(BM_RingProducerToExecutor)->Arg(0x2000000)->Arg(0x100000)->UseRealTime()->MinTime(1.0);

// The peer: the same records, built in a local buffer and executed inline.
void BM_InlinePeer(benchmark::State& state) {
  alignas(16) uint8_t record[128];
  int size = 0;
  uint64_t executed = 0;
  for (auto _ : state) {
    const uint32_t bytes = kSizes[size];
    if (++size == kSizeCount) size = 0;
    auto* h = reinterpret_cast<RingRecordHeader*>(record);
    *h = RingRecordHeader{(bytes + 31u) & ~15u, static_cast<int16_t>(9 + size % 9), 0, bytes,
                          static_cast<uint32_t>(executed)};
    std::memcpy(record + 16, kWords, bytes);
    benchmark::ClobberMemory();
    counting_execute(nullptr, h, record + 16);
    ++executed;
  }
  state.SetItemsProcessed(static_cast<int64_t>(executed));
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InlinePeer)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
