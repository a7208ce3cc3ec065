// The host recorders under ThreadSanitizer, as the threaded renderer uses
// them: frames begun and GPU events recorded on the emulation thread, swaps
// marked and presents recorded on the render thread, reports read meanwhile.
#include <atomic>
#include <cstdio>
#include <thread>

#include "diag/latency.h"

uint64_t g_frame_counter = 0;
uint64_t g_guest_cycles = 0;

int main() {
  latency_reset_for_test();
  gpu_timeline_reset_for_test();
  constexpr int kFrames = 20000, kPresents = 20000;
  std::atomic<bool> stop{false};
  std::thread presenter([&] {
    for (int i = 0; i < kPresents; ++i) {
      latency_mark_phase(2);
      gpu_timeline_record(6, i, 0);
      latency_mark_phase(3);
    }
  });
  std::thread reader([&] {
    static char buf[1 << 16];
    GpuTimelineEvent e;
    while (!stop.load()) {
      latency_summary_json(buf, sizeof buf, 240);
      latency_frames_json(buf, sizeof buf, 120);
      const uint64_t n = gpu_timeline_total();
      if (n) gpu_timeline_get(n - 1, &e);
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    latency_frame_begin();
    gpu_timeline_record(1, i, 0);
    latency_mark_phase(1);
    latency_mark_input();
  }
  presenter.join();
  stop.store(true);
  reader.join();
  const uint64_t events = gpu_timeline_total();
  std::printf("%llu GPU events\n", static_cast<unsigned long long>(events));
  if (events != kFrames + kPresents) {
    std::printf("lost %lld GPU events\n", static_cast<long long>(kFrames + kPresents) - static_cast<long long>(events));
    return 1;
  }
  return 0;
}
