// The 60 FPS smoothing, the FMV start blanking and the netplay present
// helpers of the per-frame work.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/host_services.h"
#include "app/startup_settings.h"
#include "gpu/gpu.h"

namespace {

class Smooth60 : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_video_smooth_60fps;
    g_video_smooth_60fps = 1;
    smooth60_reset();
  }
  void TearDown() override {
    g_video_smooth_60fps = saved_;
    smooth60_reset();
  }
  // An image of w x h whose pixels all carry `value` (opaque).
  static std::vector<uint32_t> image(int32_t w, int32_t h, uint32_t value) {
    return std::vector<uint32_t>(static_cast<size_t>(w) * h, 0xFF000000u | value);
  }
  // One frame through the step; answers what is shown.
  static std::vector<uint32_t> show(std::vector<uint32_t> px, int32_t w, int32_t h, int32_t active = 1) {
    smooth60_step(px.data(), w, h, active);
    return px;
  }

 private:
  int32_t saved_ = 0;
};

constexpr uint32_t kAvg(uint32_t a, uint32_t b) {
  return (((a >> 1) & 0x7F7F7Fu) + ((b >> 1) & 0x7F7F7Fu)) | 0xFF000000u;
}

TEST_F(Smooth60, DoubledFramesBlendOnlyTheFirstNewFrame) {
  const int32_t w = 320, h = 240;
  // A game drawing at 30 fps: A A B B C C. The repeats show as they are; B
  // and C (the first of each pair after a repeat) are blended.
  const uint32_t a = 0x202020, b = 0x404040, c = 0x606060;
  EXPECT_EQ(show(image(w, h, a), w, h)[0], 0xFF000000u | a);
  EXPECT_EQ(show(image(w, h, a), w, h)[0], 0xFF000000u | a);
  EXPECT_EQ(show(image(w, h, b), w, h)[0], kAvg(b, a));
  EXPECT_EQ(show(image(w, h, b), w, h)[0], 0xFF000000u | b);
  const std::vector<uint32_t> shown = show(image(w, h, c), w, h);
  EXPECT_EQ(shown.front(), kAvg(c, b));
  EXPECT_EQ(shown.back(), kAvg(c, b));
  // Every frame new (60 fps): nothing blended.
  const uint32_t d = 0x102030, e = 0x405060;
  EXPECT_EQ(show(image(w, h, d), w, h)[0], 0xFF000000u | d);
  EXPECT_EQ(show(image(w, h, e), w, h)[0], 0xFF000000u | e);
}

TEST_F(Smooth60, ASceneCutStaysUnblended) {
  const int32_t w = 256, h = 224;
  show(image(w, h, 0x000000), w, h);
  show(image(w, h, 0x000000), w, h);
  // White after black: every sample changes by 765 > 320, mean above 360.
  EXPECT_EQ(show(image(w, h, 0xFFFFFF), w, h)[0], 0xFFFFFFFFu);
  // Just under the cut (d = 3 * 106 = 318 per sample) still blends.
  show(image(w, h, 0x000000), w, h);
  show(image(w, h, 0x000000), w, h);
  EXPECT_EQ(show(image(w, h, 0x6A6A6A), w, h)[0], kAvg(0x6A6A6A, 0));
}

TEST_F(Smooth60, ASmallImageIsSampledAtEveryPixel) {
  // 60 x 60 = 3600 pixels, under 4096: a change in one pixel is a new image.
  const int32_t w = 60, h = 60;
  std::vector<uint32_t> base = image(w, h, 0x101010);
  show(base, w, h);
  show(base, w, h);
  std::vector<uint32_t> one = base;
  one[1234] = 0xFF303030u;
  const std::vector<uint32_t> shown = show(one, w, h);
  EXPECT_EQ(shown[1234], kAvg(0x303030, 0x101010));
  EXPECT_EQ(shown[0], 0xFF101010u);  // unchanged pixels average to themselves
}

TEST_F(Smooth60, OffInactiveOrForgottenKeepsTheImage) {
  const int32_t w = 64, h = 64;
  show(image(w, h, 0x101010), w, h);
  show(image(w, h, 0x101010), w, h);
  smooth60_forget();  // a state load or a blank display
  EXPECT_EQ(show(image(w, h, 0x505050), w, h)[0], 0xFF505050u);

  show(image(w, h, 0x101010), w, h);
  show(image(w, h, 0x101010), w, h);
  EXPECT_EQ(show(image(w, h, 0x505050), w, h, 0)[0], 0xFF505050u);  // a 24-bit or wide frame

  g_video_smooth_60fps = 0;
  show(image(w, h, 0x101010), w, h);
  show(image(w, h, 0x101010), w, h);
  EXPECT_EQ(show(image(w, h, 0x505050), w, h)[0], 0xFF505050u);
  smooth60_step(nullptr, w, h, 1);
}

TEST(FmvBlank, TwoBlackFramesOnlyForAMovieAfterThirtyIdleFrames) {
  smooth60_reset();
  struct Frame {
    int32_t depth24;
    int recent, old;
    int32_t countdown;  // after the step, before the 24-bit conversion takes any
  };
  const Frame script[] = {
      {1, 0, 0, 0},  // a 24-bit display, no movie yet
      {1, 1, 1, 2},  // decoding starts after a long idle: two black frames
      {1, 1, 1, 2},  // nothing consumed them in this test; no re-arm while decoding
      {1, 0, 1, 2},  // a short pause, MDEC active within 30 frames
      {1, 1, 1, 2},  // back-to-back movie: not armed, nothing new
  };
  for (size_t i = 0; i < std::size(script); ++i) {
    fmv_blank_update(script[i].depth24, script[i].recent, script[i].old);
    EXPECT_EQ(g_fmv_blank_countdown, script[i].countdown) << "frame " << i;
  }
  g_fmv_blank_countdown = 0;  // the conversion consumed them
  fmv_blank_update(1, 1, 1);
  EXPECT_EQ(g_fmv_blank_countdown, 0) << "the movie that follows at once gets no black frames";
  fmv_blank_update(1, 0, 0);  // thirty idle frames re-arm
  fmv_blank_update(1, 1, 1);
  EXPECT_EQ(g_fmv_blank_countdown, 2);
  fmv_blank_update(0, 0, 0);  // leaving 24-bit forgets the countdown
  EXPECT_EQ(g_fmv_blank_countdown, 0);
  smooth60_reset();
}

TEST(NetplayPresent, LiveRepresentInterval) {
  const std::pair<double, uint32_t> cases[] = {
      {1000.0 / 60.0, 17}, {1000.0 / 59.94, 17}, {1000.0 / 20.0, 33}, {1000.0 / 240.0, 8}, {0.0, 8}, {-5.0, 8}};
  for (const auto& [period, ms] : cases) EXPECT_EQ(netplay_timing_interval_ms(period), ms) << period;
}

TEST(NetplayPresent, OffWithoutASession) {
  EXPECT_EQ(netplay_catchup_report(24), 0);
  EXPECT_EQ(present_split_eye(), -1);
  GpuDisplayInfo info{};
  info.width = 320;
  info.height = 240;
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool applies = true;
  EXPECT_FALSE(present_crop_query(info, &x, &y, &w, &h, &applies));
  EXPECT_FALSE(applies);
  uint32_t gaps[4];
  netplay_present_gap_sample();
  netplay_present_gap_sample();
  EXPECT_EQ(netplay_present_gaps_take(gaps, 4), 0u);
}

}  // namespace
