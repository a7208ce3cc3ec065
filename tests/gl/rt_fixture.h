#pragma once
// A render thread without GL: a scripted renderer link whose direct table
// records every call it receives (with the thread it ran on), so a test can
// compare what the proxies sent through the ring with a direct call.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gl/render_thread.h"

namespace rtf {

struct Call {
  std::string text;
  bool render_thread;
};

// Everything the scripted renderer answers and what it saw. Plain fields are
// set by the test before the render thread runs or while it is held.
struct World {
  int ready = 1;
  int direct_cpu = 0;
  int hd_mode = 0;
  int display24 = 0;
  int interp = 0;
  int render_pass = 0;
  int netplay = 0;
  int openxr = 0;
  int kind = 1;
  int scale = 2;
  int max_dim = 0;
  int ceiling = 0;
  int ablate = 0;
  int ws[3] = {0, 0, 0};
  int dbg_stretch = 0;
  int ring_flags = 0;
  int packet_class = 0;
  int timing = 0;
  int framegen = 0;
  int record_tags = 0;
  // Draw slots on the render thread also log what the draw code's
  // widescreen services answer there.
  int record_services = 0;
  int wide_bound =
      0;  // the renderer's own native-wide bound flag  // draw slots on the render thread also log the primitive tag
  int deferred_hd_applied = 0;
  int prepare_calls = 0;
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
  uint16_t* cpu_image = nullptr;
  std::vector<uint16_t*> soft_images;
  int present_calls = 0;
  std::vector<std::string> presents;

  std::mutex m;
  std::vector<Call> calls;  // guarded by m
  // Holds the render thread inside the direct fill until opened.
  std::condition_variable cv;
  bool fill_gate_open = true;

  void log(const std::string& s, bool rt);
  std::vector<Call> take_calls() {
    std::lock_guard<std::mutex> g(m);
    std::vector<Call> out;
    out.swap(calls);
    return out;
  }
  void close_fill_gate() {
    std::lock_guard<std::mutex> g(m);
    fill_gate_open = false;
  }
  void open_fill_gate() {
    std::lock_guard<std::mutex> g(m);
    fill_gate_open = true;
    cv.notify_all();
  }
};

World& world();
// The recording direct table (slots 1..41; 42 and 43 empty, as the renderer's).
const RendererBackendOps* recording_ops();
// The scripted link over world().
RenderThreadLink scripted_link();

// Installs the scripted link and tears the render thread down afterwards.
class RenderThreadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the render thread; fails the test when it does not start.
  void start(int frames = 2);
  std::vector<Call> drain_calls();
  // The texts of the drained calls that start with prefix, in order.
  std::vector<std::string> drain_calls_named(const char* prefix);
};

}  // namespace rtf
