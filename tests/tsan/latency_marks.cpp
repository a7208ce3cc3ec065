// The latency recorder under ThreadSanitizer: frames begun on the emulation
// thread, their swaps marked on the thread that presents and reports read by
// a third thread, all at once.
#include <atomic>
#include <cstdio>
#include <thread>

#include "diag/latency.h"

uint64_t g_frame_counter = 0;
uint64_t g_guest_cycles = 0;

int main() {
  latency_reset_for_test();
  std::atomic<bool> stop{false};
  std::thread presenter([&] {
    while (!stop.load()) {
      latency_mark_phase(2);
      latency_mark_phase(3);
    }
  });
  std::thread reader([&] {
    static char buf[1 << 16];
    while (!stop.load()) {
      latency_summary_json(buf, sizeof buf, 240);
      latency_frames_json(buf, sizeof buf, 120);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    latency_frame_begin();
    latency_mark_phase(1);
    latency_mark_input();
  }
  stop.store(true);
  presenter.join();
  reader.join();
  char buf[512];
  latency_summary_json(buf, sizeof buf, 240);
  std::printf("%s\n", buf);
  return 0;
}
