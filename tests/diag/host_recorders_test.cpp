// Latency stamps and their statistics, the GPU timeline, the presented-image
// ring and the launch spans.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "diag/latency.h"
#include "diag_fixture.h"

namespace {

// Drives the host-side recorders with made-up input and checks what they report. The latency tests
// replace the clock with a tick counter that moves only when a test moves it, so the expected
// times are exact. The timeline, image ring and span tests call the recorders directly and read
// the stored entries back. The recorders keep process-wide state: most tests reset it around
// themselves, while the span test counts on from what is already stored.
uint64_t g_ticks = 0;
uint64_t fake_now() {
  return g_ticks;
}

// Installs the fake clock after a reset and removes it before the closing reset, so no later test
// runs on frozen time.
class Latency : public ::testing::Test {
 protected:
  void SetUp() override {
    latency_reset_for_test();
    latency_set_clock(fake_now, 1000000);  // one tick a microsecond
    g_ticks = 1000;
  }
  void TearDown() override {
    latency_set_clock(nullptr, 0);
    latency_reset_for_test();
  }
  Json summary(int window) {
    static char buf[8192];
    const int n = latency_summary_json(buf, sizeof buf, window);
    const auto j = JsonReader::parse(std::string(buf, static_cast<size_t>(n)));
    // A fatal ASSERT cannot be used in a function that returns a value, so a parse failure is
    // noted here and an empty Json goes back to the caller.
    EXPECT_TRUE(j) << buf;
    return j ? *j : Json{};
  }
};

TEST_F(Latency, MetricsAndPercentiles) {
  // Twenty frames: frame i swaps i+1 microseconds after its input, a 1000
  // microsecond period, and frame 3 has no swap end.
  for (int i = 0; i < 20; ++i) {
    g_ticks = 1000 + 1000 * static_cast<uint64_t>(i);
    latency_frame_begin();
    g_ticks += 2;
    latency_mark_phase(1);
    // Phase 1 falls 2 ticks after the input, phase 2 a further i ticks and phase 3 one more. Frame
    // 4 thus gives input_to_paced 2, input_to_swap 6 and swap_block 1.
    g_ticks += static_cast<uint64_t>(i);
    latency_mark_phase(2);
    g_ticks += 1;
    if (i != 3) latency_mark_phase(3);
  }
  latency_set_backend_name("opengl-backend-name");
  latency_set_present_mode(0);
  const Json j = summary(0);
  EXPECT_EQ(j["backend"].str, "opengl-backend-");
  EXPECT_EQ(j["present_mode"].num, 0);
  EXPECT_EQ(j["frames"].num, 20);
  EXPECT_EQ(j["frame_period"]["n"].num, 19);
  EXPECT_EQ(j["frame_period"]["mean_us"].num, 1000.0);
  EXPECT_EQ(j["input_to_swap"]["n"].num, 20);
  EXPECT_EQ(j["swap_block"]["n"].num, 19);
  // input_to_swap of frame i is i + 2: sorted 2..21; p50 the 11th, p95 the 20th.
  EXPECT_EQ(j["input_to_swap"]["p50_us"].num, 12.0);
  EXPECT_EQ(j["input_to_swap"]["p95_us"].num, 21.0);
  EXPECT_EQ(j["input_to_swap"]["min_us"].num, 2.0);
  EXPECT_EQ(j["input_to_paced"]["max_us"].num, 2.0);
  EXPECT_EQ(summary(5)["frame_period"]["n"].num, 5) << "the frame before the window is still held";
}

TEST_F(Latency, FramesJsonMarksMissingStampsAndStartsAtZero) {
  latency_mark_phase(1);  // ignored with no frame begun
  for (int i = 0; i < 3; ++i) {
    g_ticks += 500;
    latency_frame_begin();
  }
  g_ticks += 7;
  latency_mark_phase(2);
  latency_mark_phase(9);
  char buf[4096];
  const int n = latency_frames_json(buf, sizeof buf, 10);
  const auto j = JsonReader::parse(std::string(buf, static_cast<size_t>(n)));
  ASSERT_TRUE(j) << buf;
  ASSERT_EQ(j->items.size(), 3u);
  // Times count from the first listed frame: the inputs at 1500, 2000 and 2500 become 0, 500 and
  // 1000, and the swap at 2507 becomes 1007. A stamp that was not taken reads -1.
  EXPECT_EQ(j->items[0]["input"].num, 0.0);
  EXPECT_EQ(j->items[0]["paced"].num, -1.0);
  EXPECT_EQ(j->items[2]["input"].num, 1000.0);
  EXPECT_EQ(j->items[2]["swap_begin"].num, 1007.0);
  // Only what the ring still holds, without a separator before the first.
  for (int i = 0; i < 5000; ++i) latency_frame_begin();
  // 5000 frames cannot fit into the 4096 bytes of buf, so the output has to stop early and still
  // be complete JSON.
  const int m = latency_frames_json(buf, 1 << 12, 5000);
  const auto k = JsonReader::parse(std::string(buf, static_cast<size_t>(m)));
  ASSERT_TRUE(k) << buf;
}

TEST(GpuTimeline, RecordsUntilFrozenAndNamesKinds) {
  gpu_timeline_reset_for_test();
  gpu_timeline_record(9, (16u << 16) | 32u, (8u << 16) | 64u);
  gpu_timeline_freeze(1);
  gpu_timeline_record(1, 0, 0);
  gpu_timeline_freeze(0);
  EXPECT_EQ(gpu_timeline_total(), 1u);
  GpuTimelineEvent e{};
  ASSERT_EQ(gpu_timeline_get(0, &e), 1);
  EXPECT_EQ(e.kind, 9u);
  EXPECT_EQ(e.b, (8 << 16) | 64);
  EXPECT_EQ(gpu_timeline_get(1, &e), 0);
  EXPECT_STREQ(gpu_timeline_kind_name(8), "disp_capture");
  EXPECT_STREQ(gpu_timeline_kind_name(10), "?");
  gpu_timeline_reset_for_test();
}

TEST(PresentImage, WidthsTable) {
  struct Case {
    int w, h;
    uint32_t expected;
  };
  // The width scales the image to 120 rows: 368 x 240 gives 368 * 120 / 240 = 184. A result below
  // 1 is raised to 1 (1 x 1000), one above 720 is cut to 720 (10000 x 100 would be 12000), and a
  // side of zero or less gives 0.
  for (const Case& c : {Case{640, 480, 160}, Case{320, 240, 160}, Case{1, 1000, 1}, Case{10000, 100, 720},
                        Case{0, 10, 0}, Case{10, -1, 0}, Case{368, 240, 184}})
    EXPECT_EQ(present_image_width(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

TEST(PresentImage, RingWrapsLowestSlotWinsAndFreezeKeepsEverything) {
  present_image_ring_reset_for_test();
  std::vector<uint8_t> rgba(160 * 4 * 120);
  for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 0xFF, rgba[i + 1] = 0x80, rgba[i + 2] = 0x08;
  for (int i = 0; i < 601; ++i) present_image_ring_push(i == 600 ? 5 : i, rgba.data(), 160, 160 * 4, 0);
  uint32_t lo = 0, hi = 0;
  EXPECT_EQ(present_image_ring_sequence_span(&lo, &hi), 601u);
  // Sequences start at 1 and the ring has 600 slots, so push 601 replaced sequence 1.
  EXPECT_EQ(lo, 2u);
  uint8_t* rgb = nullptr;
  int32_t w = 0, h = 0, frame = -1;
  // Frame 5 is in slot 0 (the 601st push) and slot 5: the lower slot answers.
  ASSERT_EQ(present_image_ring_get_by_sequence(601, &rgb, &w, &h, &frame), 1);
  // A successful get hands over a buffer that the caller must free, so it is released before rgb
  // is reused.
  std::free(rgb);
  EXPECT_EQ(frame, 5);
  ASSERT_EQ(present_image_ring_get(5, &rgb, &w, &h), 1);
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 120);
  // The ring drops the low three bits of red, so 0xFF returns as 0xF8; 0x80 and 0x08 have those
  // bits clear and survive.
  EXPECT_EQ(rgb[0], 0xF8);
  EXPECT_EQ(rgb[1], 0x80);
  EXPECT_EQ(rgb[2], 0x08);
  std::free(rgb);
  rings_freeze_set(1);
  present_image_ring_push(9999, rgba.data(), 160, 160 * 4, 0);
  present_image_ring_push_scaled(9999, rgba.data(), 160, 120, 160);
  rings_freeze_set(0);
  EXPECT_EQ(present_image_ring_sequence_span(nullptr, nullptr), 601u);
  EXPECT_EQ(present_image_ring_get(9999, &rgb, &w, &h), 0);
  // rgba holds only 160 x 120 pixels, so the refusal must come before any pixel is read.
  present_image_ring_push(1, rgba.data(), 721, 721 * 4, 0);
  EXPECT_EQ(present_image_ring_sequence_span(nullptr, nullptr), 601u) << "width above 720 refused";
  present_image_ring_reset_for_test();
}

TEST(PresentImage, ScaledPushAveragesBoxes) {
  present_image_ring_reset_for_test();
  // 2 x 240 BGRA: left column blue 0, right column blue 255; rows pair up.
  std::vector<uint8_t> bgra(2 * 240 * 4, 0);
  for (int y = 0; y < 240; ++y) bgra[(y * 2 + 1) * 4] = 255;
  present_image_ring_push_scaled(42, bgra.data(), 2, 240, 2);
  uint8_t* rgb = nullptr;
  int32_t w = 0, h = 0;
  ASSERT_EQ(present_image_ring_get(42, &rgb, &w, &h), 1);
  EXPECT_EQ(w, 1);
  // Each output pixel averages a 2 x 2 box: (0 + 255 + 0 + 255) / 4 = 127, stored as 120. Blue is
  // byte 0 of the input but byte 2 of the result.
  EXPECT_EQ(rgb[2], (127 >> 3) << 3);
  std::free(rgb);
  present_image_ring_reset_for_test();
}

TEST(LaunchSpans, NestingLabelsAndTheRingOf256) {
  TraceSpan outer, inner;
  trace_span_begin(&outer, 1, nullptr, nullptr);
  trace_span_begin(&inner, 14, std::string(63, 'p').c_str(), std::string(64, 'f').c_str());
  trace_span_end(&inner);
  trace_span_end(&outer);
  EXPECT_EQ(inner.parent_id, outer.scope_id);
  EXPECT_EQ(outer.parent_id, 0u);
  EXPECT_EQ(std::strlen(inner.package), 63u);
  EXPECT_EQ(std::strlen(inner.feature), 63u);
  EXPECT_EQ(inner.labels_truncated, 1u);
  TraceSpan exact;
  trace_span_begin(&exact, 2, std::string(63, 'x').c_str(), nullptr);
  trace_span_end(&exact);
  EXPECT_EQ(exact.labels_truncated, 0u);
  // Another thread's span has no parent.
  TraceSpan other;
  trace_span_begin(&outer, 1, nullptr, nullptr);
  // outer is still open on this thread, so a parent of 0 shows that nesting is tracked per thread.
  // The join makes other readable afterwards.
  std::thread([&] {
    trace_span_begin(&other, 11, nullptr, nullptr);
    trace_span_end(&other);
  }).join();
  trace_span_end(&outer);
  EXPECT_EQ(other.parent_id, 0u);

  uint64_t stored = 0;
  // A null buffer with capacity 0 only fetches the running total. The loop tops it up to 300,
  // which leaves sequences 300 - 256 + 1 = 45 to 300 in the ring; this needs no more than 300
  // spans stored beforehand in the process.
  launch_timing_snapshot(nullptr, 0, &stored);
  for (uint64_t i = stored; i < 300; ++i) {
    TraceSpan s;
    trace_span_begin(&s, 3, nullptr, nullptr);
    trace_span_end(&s);
  }
  static TraceSpanEntry entries[256];
  ASSERT_EQ(launch_timing_snapshot(entries, 256, &stored), 256u);
  EXPECT_EQ(stored, 300u);
  EXPECT_EQ(entries[0].seq, 45u);
  EXPECT_EQ(entries[255].seq, 300u);
  EXPECT_STREQ(launch_stage_name(14), "plugin_callback");
  EXPECT_STREQ(launch_stage_name(16), "unknown");
}

}  // namespace
