// The float shadow mixer: calibration, degradation, and a playing voice whose
// shadow mix takes over once it agrees with the console mix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "spu_fixture.h"

namespace spu_test {
namespace {

// One comparison window is 1024 points of 64 frames.
constexpr int kWindowFrames = 1024 * 64;

// Feeds `windows` windows of a slowly swelling tone: canon at amplitude a, shadow at a x ratio
// (or an unrelated shadow when `unrelated`). Returns the last verdict.
int feed(int windows, double ratio, bool unrelated = false) {
  int verdict = 0;
  static uint64_t t = 0;
  for (int w = 0; w < windows; ++w) {
    for (int f = 0; f < kWindowFrames; ++f, ++t) {
      const double env = 0.3 + 0.25 * std::sin(double(t) / 9000.0);
      const double c = env * std::sin(double(t) * 0.05);
      const double senv = unrelated ? 0.3 + 0.25 * std::sin(double(t) / 2300.0 + 1.7) : env;
      const double s = senv * std::sin(double(t) * 0.05) * ratio;
      const int r = spu_shadow_compare(float(c), float(c), float(s), float(s));
      if (r) verdict = r;
    }
  }
  return verdict;
}

class SpuShadowTest : public SpuTest {
 public:
  void SetUp() override {
    setenv("PSX_AUDIO_SHADOW", "1", 1);
    spu_set_shadow_enabled(0);
    SpuTest::SetUp();
  }
  void TearDown() override {
    unsetenv("PSX_AUDIO_SHADOW");
    spu_set_shadow_enabled(0);
    SpuTest::TearDown();
  }
};

TEST_F(SpuShadowTest, LouderShadowCalibratesTheGain) {
  EXPECT_EQ(feed(2, 1.3), 0) << "the first estimates give no verdict";
  EXPECT_EQ(spu_shadow_stats().calibrated, 0);
  feed(1, 1.3);
  const SpuShadowStats s = spu_shadow_stats();
  EXPECT_EQ(s.calibrated, 1);
  EXPECT_NEAR(s.gain, 1 / 1.3, 0.02);
}

TEST_F(SpuShadowTest, SilenceGivesNoVerdict) {
  EXPECT_EQ(feed(3, 0.0 + 1e-9), 2) << "a silent shadow against a playing canon is bad";
  spu_shadow_init();
  int verdict = 0;
  for (int f = 0; f < 3 * kWindowFrames; ++f) verdict |= spu_shadow_compare(0.001f, -0.001f, 0.5f, 0.5f);
  EXPECT_EQ(verdict, 0) << "a canon level below 0.002 never decides";
  EXPECT_EQ(spu_shadow_stats().active, 0);
}

TEST_F(SpuShadowTest, ThreeBadWindowsDegradeAndDoubleTheWindowsNeeded) {
  EXPECT_EQ(feed(1, 1.0), 1);
  EXPECT_EQ(spu_shadow_stats().active, 1) << "one good window activates at first";
  // A shadow at a tenth of the level is bad (and too far off to be a calibration estimate).
  EXPECT_EQ(feed(2, 0.1), 2);
  EXPECT_EQ(spu_shadow_stats().active, 1);
  feed(1, 1.0);  // a good window takes one back
  feed(1, 0.1);
  EXPECT_EQ(spu_shadow_stats().active, 1);
  feed(1, 0.1);
  const SpuShadowStats s = spu_shadow_stats();
  EXPECT_EQ(s.active, 0);
  EXPECT_EQ(s.needed, 2u);
  EXPECT_EQ(s.degradations, 1u);
  EXPECT_NE(std::string(s.text).find("level ratio 0.10 (driver variant or unsupported feature)"), std::string::npos)
      << s.text;
  EXPECT_EQ(std::string(s.text).rfind("shadow/canon correlation ", 0), 0u);
  feed(1, 1.0);
  EXPECT_EQ(spu_shadow_stats().active, 0) << "now two good windows are needed";
  feed(1, 1.0);
  EXPECT_EQ(spu_shadow_stats().active, 1);
}

TEST_F(SpuShadowTest, AgreeingShadowMixTakesOverThePlayingVoice) {
  ASSERT_EQ(spu_shadow_enabled(), 1);
  wr(SPU_CTRL, 0x8000);
  wr(SPU_MAIN_VOL_L, 0x3FFF);
  wr(SPU_MAIN_VOL_R, 0x3FFF);
  // A looping block of a slow ramp, played at a low pitch.
  std::vector<uint8_t> b = block(0x00, 0x07);
  for (int i = 2; i < 16; ++i) b[i] = uint8_t((((i - 2) * 2) & 0xF) | ((((i - 2) * 2 + 1) & 0xF) << 4));
  put_ram(0x1000, b);
  voice_setup(0, 0x1000, 0x0400);
  wr(0x00E, 0x1000 / 8);
  wr(SPU_KON_LO, 0x0001);
  frames(3 * kWindowFrames);
  EXPECT_EQ(spu_shadow_stats().active, 1) << "w " << spu_shadow_stats().last_w << " v " << spu_shadow_stats().last_v;
  frames(100);
  const std::vector<uint32_t> out = take_output();
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back(), 0u);
}

}  // namespace
}  // namespace spu_test
