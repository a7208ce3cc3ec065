// Where the picture lands: the window size at start-up, the software route's
// placement of the image, and the vsync fallback after stalled presents.
#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define QR_TEST_LSAN 1
#endif
#endif

#include "app/host_pacing.h"
#include "app/host_window.h"
#include "app/present_pixels.h"
#include "platform/sdl_layer.h"

namespace {

TEST(WindowFit, FollowsTheUsableArea) {
  struct Case {
    int32_t width_in;
    bool bounds;
    int32_t usable_w, usable_h;
    int32_t aspect_w, aspect_h;
    int32_t w, h;
  } cases[] = {
      {0, true, 1920, 1040, 4, 3, 640, 480},    // 1040 / 360 = 2
      {0, true, 2560, 1400, 4, 3, 960, 720},    // factor 3
      {0, true, 3840, 2100, 4, 3, 1600, 1200},  // factor 5
      {0, true, 3840, 2100, 16, 9, 2133, 1199},
      {500, true, 1920, 1040, 4, 3, 640, 480},  // below 640 grows to 640
      {3000, true, 1920, 1040, 4, 3, 1386, 1039},
      {0, false, 0, 0, 4, 3, 640, 480},
      {500, false, 0, 0, 4, 3, 640, 480},
      {0, true, 1920, 0, 16, 9, 853, 479},      // no usable height: no clamp
      {0, true, 600, 1040, 4, 3, 600, 450},     // narrower than 640: clamped to the area
  };
  for (const Case& c : cases) {
    int32_t w = c.width_in, h = -1;
    window_fit_compute(&w, &h, c.aspect_w, c.aspect_h, c.bounds, c.usable_w, c.usable_h);
    EXPECT_EQ(w, c.w) << "in " << c.width_in << " usable " << c.usable_w << "x" << c.usable_h;
    EXPECT_EQ(h, c.h) << "in " << c.width_in << " usable " << c.usable_w << "x" << c.usable_h;
  }
}

TEST(WindowFit, SizeVariablesOnlyWithinTheirRanges) {
  struct Case {
    const char *w, *h;
    int32_t out_w, out_h;
  } cases[] = {
      {"1024", "768", 1024, 768}, {"640", "480", 640, 480}, {"7680", "4320", 7680, 4320},
      {"800", "300", 1, 2},       {"7681", "1000", 1, 2},   {"639", "480", 1, 2},
      {"1024", nullptr, 1, 2},    {"abc", "768", 1, 2},     {"1000", "4321", 1, 2},
  };
  for (const Case& c : cases) {
    int32_t w = 1, h = 2;
    window_env_size(c.w, c.h, &w, &h);
    EXPECT_EQ(w, c.out_w) << (c.w ? c.w : "-") << "x" << (c.h ? c.h : "-");
    EXPECT_EQ(h, c.out_h) << (c.w ? c.w : "-") << "x" << (c.h ? c.h : "-");
  }
}

class SoftPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PS1_TOLVANE_OUTPUT_ASPECT");
    unsetenv("PS1_TOLVANE_FILL_SCREEN");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(SoftPlace, ShortDisplayIsCentredInTheLogicalSpace) {
  // 256x224 at scale 2: 1280x960 logical space, 224 * 960 / 240 = 896 lines.
  const SoftPresentRects r = soft_present_place(224, 2, true, 1280, 4, 3, 0, 0);
  EXPECT_FALSE(r.fitted);
  EXPECT_EQ(r.logical[0], 0);
  EXPECT_EQ(r.logical[1], 32);
  EXPECT_EQ(r.logical[2], 1280);
  EXPECT_EQ(r.logical[3], 896);
  const SoftPresentRects full = soft_present_place(240, 2, true, 1280, 4, 3, 0, 0);
  EXPECT_EQ(full.logical[1], 0);
  EXPECT_EQ(full.logical[3], 960);
}

TEST_F(SoftPlace, OutputFitLetterboxesAndHonoursTheSwitches) {
  // A 16:9 output shows a 4:3 picture pillarboxed.
  SoftPresentRects r = soft_present_place(240, 1, true, 640, 4, 3, 1920, 1080);
  ASSERT_TRUE(r.fitted);
  EXPECT_EQ(r.output[0], 240);
  EXPECT_EQ(r.output[1], 0);
  EXPECT_EQ(r.output[2], 1440);
  EXPECT_EQ(r.output[3], 1080);
  // Without the 4:3 flag the display aspect rules.
  r = soft_present_place(240, 1, false, 853, 16, 9, 1920, 1200);
  EXPECT_EQ(r.output[2], 1920);
  EXPECT_EQ(r.output[3], 1080);
  EXPECT_EQ(r.output[1], 60);
  setenv("PS1_TOLVANE_OUTPUT_ASPECT", "16:9", 1);
  r = soft_present_place(240, 1, true, 640, 4, 3, 1920, 1080);
  EXPECT_EQ(r.output[2], 1920);
  setenv("PS1_TOLVANE_FILL_SCREEN", "1", 1);
  setenv("PS1_TOLVANE_OUTPUT_ASPECT", "21:9", 1);
  r = soft_present_place(240, 1, true, 640, 4, 3, 1000, 1000);
  EXPECT_EQ(r.output[2], 1000);
  EXPECT_EQ(r.output[3], 1000);
  // Fewer than 192 lines shrink the output height around the middle.
  unsetenv("PS1_TOLVANE_FILL_SCREEN");
  unsetenv("PS1_TOLVANE_OUTPUT_ASPECT");
  r = soft_present_place(120, 1, true, 640, 4, 3, 640, 480);
  EXPECT_EQ(r.output[3], 240);
  EXPECT_EQ(r.output[1], 120);
}

// Three presents of 251 ms or more give up driver vsync once; after that no
// slow present touches the renderer again.
TEST(VsyncStall, ThirdSlowPresentTurnsVsyncOffOnce) {
  present_pixels_state_reset();
  g_vsync_stall_fallback = 0;
  present_vsync_stall_note(250, nullptr);  // not slow
  present_vsync_stall_note(251, nullptr);
  present_vsync_stall_note(400, nullptr);
  EXPECT_EQ(present_vsync_stall_count(), 2u);
  EXPECT_EQ(g_vsync_stall_fallback, 0);
  // No renderer: the switch fails and is tried again at the next slow present.
  present_vsync_stall_note(300, nullptr);
  EXPECT_EQ(g_vsync_stall_fallback, 0);

  // Mesa's GL driver, which SDL's renderer loads, keeps allocations that it
  // never frees and unloads itself before the leak check can name it; they are
  // not ours, so the sanitized build does not count what is allocated here.
#ifdef QR_TEST_LSAN
  __lsan_disable();
#endif
  const bool video = sdl::Init(sdl::INIT_VIDEO);
  SDL_Window* window = video ? sdl::CreateWindow("stall", 64, 64, sdl::WINDOW_HIDDEN) : nullptr;
  SDL_Renderer* renderer = window ? sdl::CreateRenderer(window, nullptr) : nullptr;
#ifdef QR_TEST_LSAN
  __lsan_enable();
#endif
  ASSERT_TRUE(video) << sdl::GetError();
  ASSERT_NE(window, nullptr) << sdl::GetError();
  ASSERT_NE(renderer, nullptr) << sdl::GetError();
  present_vsync_stall_note(300, renderer);
  EXPECT_EQ(g_vsync_stall_fallback, 1);
  const uint32_t count = present_vsync_stall_count();
  present_vsync_stall_note(300, renderer);
  EXPECT_EQ(present_vsync_stall_count(), count);
  sdl::DestroyRenderer(renderer);
  sdl::DestroyWindow(window);
  sdl::Quit();
  g_vsync_stall_fallback = 0;
  present_pixels_state_reset();
}

}  // namespace
