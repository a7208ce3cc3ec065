// Frame generation's own costs on the render thread, without GL.
//
// Recording: a 5,000-triangle frame (each triangle with its opcode-38 record,
// a state record every ten triangles) through the command ring to an executor
// that only counts, with and without the recorder on every record (and the
// present step on the present record, which stores the finished frame, as the
// render thread's executor does; the host rate is unknown, so nothing is
// planned and no GL is needed); compare the recorded run's time with the
// plain run's, measured in the same run. Target: the recorded run at most
// 1.10 times the plain one. The two threads' frame time swings by up to 2x
// from run to run on a shared machine (where each lands, what else runs), so
// BM_RecordingAgainstPlain alternates short plain and recorded runs, each on
// a new ring: its "ratio", the median of the pairs' ratios, is the figure
// held against the target ("best_ratio" compares the best run of each). The inline pair runs the same two frames through the
// same executor on one thread: the recorder's own cost per frame.
//
// Estimation: the camera estimate and the motion analysis of a plan for two
// frames of 3,000 identified triangles in four views whose camera turned a
// little; "of_60hz_frame" is the time as a share of a 16.67 ms frame.
// Target: under 2 ms (0.12 of a frame).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "gl/framegen_camera.h"
#include "gl/framegen_rec.h"
#include "gl/gl_proxy.h"
#include "gl/render_ring.h"

namespace {

constexpr int kTriangles = 5000;
uint64_t g_executed = 0;
bool g_record = false;

void execute(void*, const RingRecordHeader* h, const uint8_t* payload) {
  if (g_record) {
    if (h->opcode == OP_PRESENT_AREA)
      framegen_present_step(h->opcode, payload, false);
    else
      framegen_record_command(h, payload);
  }
  g_executed += payload[0];
}

uint64_t bench_now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
void context_noop(void*, int32_t) {}

// Where put() writes when not into the ring: the inline run's frames, laid
// out as the ring lays out its records.
std::vector<uint8_t>* g_capture = nullptr;

void put(int16_t op, const void* words, uint32_t bytes) {
  if (g_capture) {
    const uint32_t size = (bytes + 31u) & ~15u;
    const size_t at = g_capture->size();
    g_capture->resize(at + size);
    const RingRecordHeader h{size, op, 0, bytes, 0};
    std::memcpy(g_capture->data() + at, &h, sizeof h);
    std::memcpy(g_capture->data() + at + sizeof h, words, bytes);
    return;
  }
  void* p = ring_reserve(op, 0, bytes);
  std::memcpy(p, words, bytes);
  ring_commit();
}

// One frame into buffer `buffer` (y 0 or 240), shown by a present record.
void frame(int buffer) {
  const int32_t y = buffer * 240;
  const int32_t area[4] = {0, y, 319, y + 239};
  put(OP_SET_DRAW_AREA, area, sizeof area);
  for (int i = 0; i < kTriangles; ++i) {
    const int32_t x = i % 300, ty = y + (i / 300) % 220;
    FrameGenPrimRecord r{};
    const int32_t screen[6] = {x, ty, x + 10, ty, x, ty + 10};
    std::memcpy(r.screen, screen, sizeof screen);
    r.vertex_id[0] = static_cast<uint32_t>(3 * i + 1);
    put(OP_FRAMEGEN_PRIM, &r, sizeof r);
    if (i % 10 == 0) {
      const int32_t semi[2] = {i & 1, 0};
      put(OP_SET_SEMI_TRANSPARENCY, semi, sizeof semi);
    }
    const int32_t tri[7] = {x, ty, x + 10, ty, x, ty + 10, 0x7FFF};
    put(OP_FLAT_TRIANGLE, tri, sizeof tri);
  }
  PresentRecord p{};
  p.args[1] = y;
  p.args[2] = 320;
  p.args[3] = 240;
  p.arg_count = 6;
  put(OP_PRESENT_AREA, &p, sizeof p);
  if (!g_capture) ring_end_frame();
}

// A ring as the render thread's, with or without the recorder; false when
// it cannot start.
bool start_ring(bool record) {
  g_record = record;
  RingConfig cfg{};
  cfg.ring_bytes = 0x2000000;
  cfg.max_frames = 2;
  cfg.execute = execute;
  cfg.context = context_noop;
  framegen_rec_reset();
  // Only the clock: the present step reaches nothing else here.
  static FramegenLink link{};
  link.now_ns = bench_now_ns;
  framegen_set_link(&link);
  if (ring_start(&cfg)) return true;
  framegen_set_link(nullptr);
  return false;
}

// Drains and stops the ring; the render thread's busy time and the
// producer's waits per frame.
void stop_ring(double frames, double* busy_us, double* wait_us) {
  ring_wait_drained();
  RingStats st{};
  ring_stats(&st);
  ring_stop();
  framegen_rec_reset();
  framegen_set_link(nullptr);
  *busy_us = st.render_busy_ns / 1e3 / frames;
  *wait_us = (st.backpressure_ns + st.ring_full_ns) / 1e3 / frames;
}

void BM_FrameThroughTheRing(benchmark::State& state) {
  if (!start_ring(state.range(0) != 0)) {
    state.SkipWithError("ring_start refused");
    return;
  }
  int n = 0;
  for (auto _ : state) frame(n++ & 1);
  double busy = 0, wait = 0;
  stop_ring(static_cast<double>(state.iterations()), &busy, &wait);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTriangles);
  state.counters["render_busy_us"] = busy;
  state.counters["producer_wait_us"] = wait;
}
BENCHMARK(BM_FrameThroughTheRing)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0)->ArgName("recorded");

// Microseconds a frame of one short run (after a few frames that grow the
// buffers), or a negative value when the ring did not start.
double timed_run(bool record, int frames) {
  if (!start_ring(record)) return -1;
  for (int i = 0; i < 8; ++i) frame(i & 1);
  ring_wait_drained();
  const uint64_t t0 = bench_now_ns();
  for (int i = 0; i < frames; ++i) frame(i & 1);
  ring_wait_drained();
  const double us = (bench_now_ns() - t0) / 1e3 / frames;
  double busy = 0, wait = 0;
  stop_ring(frames, &busy, &wait);
  return us;
}

void BM_RecordingAgainstPlain(benchmark::State& state) {
  constexpr int kRounds = 41, kFrames = 150;
  double plain = 0, recorded = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      // Alternating, so that a change in the machine's load reaches both;
      // each round's pair ran side by side in time.
      const double a = timed_run(false, kFrames), b = timed_run(true, kFrames);
      if (a < 0 || b < 0) {
        state.SkipWithError("ring_start refused");
        return;
      }
      if (plain == 0 || a < plain) plain = a;
      if (recorded == 0 || b < recorded) recorded = b;
      ratios.push_back(b / a);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["plain_us"] = plain;
  state.counters["recorded_us"] = recorded;
  state.counters["best_ratio"] = recorded / plain;
  // The figure held against the target: the median of the rounds' ratios.
  state.counters["ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_RecordingAgainstPlain)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same two frames executed inline on one thread, with and without the
// recorder: what recording costs the render thread, without the hand-over
// between two threads (whose waits make the ring figures swing on a loaded
// machine).
void BM_FrameInline(benchmark::State& state) {
  g_record = state.range(0) != 0;
  std::vector<uint8_t> frames[2];
  for (int b = 0; b < 2; ++b) {
    g_capture = &frames[b];
    frame(b);
  }
  g_capture = nullptr;
  framegen_rec_reset();
  FramegenLink link{};
  link.now_ns = bench_now_ns;
  framegen_set_link(&link);
  int n = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& f = frames[n++ & 1];
    for (size_t at = 0; at < f.size();) {
      const auto* h = reinterpret_cast<const RingRecordHeader*>(f.data() + at);
      execute(nullptr, h, f.data() + at + sizeof *h);
      at += h->size;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTriangles);
  framegen_rec_reset();
  framegen_set_link(nullptr);
}
BENCHMARK(BM_FrameInline)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0)->ArgName("recorded");

struct Lists {
  FrameGenPrimList older{}, newer{};
  ~Lists() {
    framegen_list_free(&older);
    framegen_list_free(&newer);
  }
};

// 3,000 triangles spread over four views; the newer frame sees every vertex
// turned by 0.02 rad about y and moved by (2, 0, 3).
void make_lists(Lists* l) {
  uint32_t s = 12345;
  auto next = [&] {
    s = s * 1103515245u + 12345u;
    return static_cast<double>((s >> 8) & 0xFFFF) / 65535.0;
  };
  const double c = std::cos(0.02), sn = std::sin(0.02);
  for (int i = 0; i < 3000; ++i) {
    FrameGenPrim a{}, b{};
    const uint32_t view = static_cast<uint32_t>(i % 4);
    a.area_key = b.area_key = 100 + view;
    a.area[2] = b.area[2] = 160;
    a.area[3] = b.area[3] = 120;
    for (int k = 0; k < 3; ++k) {
      const double x = next() * 200 - 100, y = next() * 160 - 80, z = 150 + next() * 150;
      const double bx = c * x + sn * z + 2, by = y, bz = -sn * x + c * z + 3;
      a.vertex_id[k] = b.vertex_id[k] = static_cast<uint32_t>(3 * i + k + 1);
      const double pa[3] = {x, y, z}, pb[3] = {bx, by, bz};
      for (int d = 0; d < 3; ++d) {
        a.view_pos[3 * k + d] = static_cast<float>(pa[d]);
        b.view_pos[3 * k + d] = static_cast<float>(pb[d]);
      }
      a.proj_dist[k] = b.proj_dist[k] = 256;
      a.sx[k] = static_cast<float>(x * 256 / z + 80), a.sy[k] = static_cast<float>(y * 256 / z + 60);
      b.sx[k] = static_cast<float>(bx * 256 / bz + 80), b.sy[k] = static_cast<float>(by * 256 / bz + 60);
    }
    framegen_list_push(&l->older, &a);
    framegen_list_push(&l->newer, &b);
  }
}

void BM_CameraEstimateAndMotion(benchmark::State& state) {
  Lists l;
  make_lists(&l);
  std::vector<FrameGenVertexClass> classes(3 * 3000);
  std::vector<float> xs(3 * 3000), ys(3 * 3000);
  FrameGenMatchConfig c;
  framegen_match_config_defaults(&c);
  FrameGenCameraEstimate e{};
  int ok = 0;
  for (auto _ : state) {
    ok = framegen_estimate_camera(&l.newer, &l.older, &c, &e, classes.data());
    framegen_estimate_motion(&l.older, &e, classes.data(), 0.5, xs.data(), ys.data(), nullptr);
    benchmark::DoNotOptimize(xs.data());
  }
  if (!ok) state.SkipWithError("the estimate failed");
  state.counters["views"] = e.view_count;
  // Seconds per iteration over the 60 Hz frame: kIsRate inverted gives
  // seconds per iteration, scaled by 60.
  state.counters["of_60hz_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) / 60.0,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CameraEstimateAndMotion)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
