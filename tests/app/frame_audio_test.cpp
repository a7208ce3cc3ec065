// The per-frame audio step: one fade while FMV skipping drops frames, no pump
// on those frames nor on the 8 after, a resynchronised pump on the ninth.
#include <gtest/gtest.h>

#include <vector>

#include "app/host_services.h"
#include "devices/audio_out.h"
#include "devices/spu.h"
#include "devices/spu_internal.h"

namespace {

std::vector<AudioEventRecord> events_since(uint64_t seq) {
  std::vector<AudioEventRecord> all(audio_event_ring_get() - seq);
  audio_event_ring_copy(all.data(), uint32_t(all.size()));
  return all;
}

void queue_spu_output(uint32_t n) {
  // Frames as the mixer leaves them: left 1000, right -1000.
  std::vector<uint32_t> frames(n, 0xFC1803E8u);
  spu_output_append(frames.data(), n);
}

TEST(FrameAudio, FmvSkipFadesOnceAndHoldsThePump) {
  spu_reset();
  audio_stats_reset();
  g_audio_output_mode = 0;
  g_audio_resync = 0;

  queue_spu_output(100);
  audio_frame_step(0, 0);
  std::vector<AudioEventRecord> ev = events_since(0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, 2) << "a normal frame pumps";

  uint64_t seq = audio_event_ring_get();
  for (int f = 0; f < 3; ++f) {
    queue_spu_output(500);
    audio_frame_step(1, 0);
  }
  ev = events_since(seq);
  ASSERT_EQ(ev.size(), 1u) << "three skipping frames: one fade, no pump";
  EXPECT_EQ(ev[0].kind, 5);
  EXPECT_EQ(ev[0].a, 500);
  EXPECT_EQ(g_audio_output_mode, 1);

  seq = audio_event_ring_get();
  for (int f = 0; f < 8; ++f) {
    queue_spu_output(10);
    audio_frame_step(0, 0);
  }
  EXPECT_EQ(audio_event_ring_get(), seq) << "the 8 frames after the last skip do not pump";
  audio_frame_step(0, 0);
  ev = events_since(seq);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, 6);
  EXPECT_EQ(ev[0].a, 1764);
  EXPECT_EQ(ev[1].kind, 2) << "the ninth frame pumps again";
  EXPECT_EQ(g_audio_output_mode, 0);
  spu_reset();
}

}  // namespace
