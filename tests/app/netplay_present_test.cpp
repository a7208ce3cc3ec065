// The netplay software present: the sizes it asks for, and its renderer,
// texture and staging buffer made on a real SDL window (Xvfb).
#include "app/netplay_present.h"

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
// Defined only if the compiler reports AddressSanitizer through __has_feature. The tests of the
// two conditions are nested because a preprocessor without __has_feature could not parse them in
// one line. The leak checker calls in the fixture depend on it.
#define QR_TEST_LSAN 1
#endif
#endif

#include <cstdio>
#include <string>

#include "app/frame_hook.h"
#include "app/host_window.h"
#include "app/startup_settings.h"
#include "gpu/backend.h"
#include "gpu/soft_raster.h"
#include "platform/sdl_layer.h"
#include "support/test_support.h"

namespace {

TEST(NetplayPresentSizes, LogicalWidth) {
  struct Case {
    uint32_t aw, ah;
    int32_t lines, width;
  };
  // The width is lines times aw over ah, rounded down: 480 * 16 / 9 is 853.3 and gives 853. If
  // either side of the aspect is 0, the width is 640, so nothing is divided by 0.
  const Case cases[] = {{16, 9, 480, 853}, {4, 3, 480, 640}, {21, 9, 480, 1120}, {16, 9, 1440, 2560},
                        {0, 3, 480, 640},  {4, 0, 480, 640}, {0, 0, 480, 640}};
  for (const Case& c : cases)
    EXPECT_EQ(netplay_present_logical_width(c.aw, c.ah, c.lines), c.width) << c.aw << ":" << c.ah;
}

TEST(NetplayPresentSizes, TextureFollowsTheUserScaleStagingStopsAtFour) {
  struct Case {
    int32_t user_scale;
    bool at_1x;
    int32_t texture_k;
    size_t staging;
  };
  // Staging pixels are 640 * 576 * k * k: 368640 for 1, 3317760 for 3 and 5898240 for 4. A user
  // scale of 6 keeps a texture of 6 but a staging of 4; 40 is cut to 32 for the texture, 0 is
  // raised to 1, and at_1x overrides the user scale in both.
  const Case cases[] = {{3, false, 3, 3317760u}, {6, false, 6, 5898240u}, {6, true, 1, 368640u},
                        {1, false, 1, 368640u},  {0, false, 1, 368640u},  {40, false, 32, 5898240u}};
  for (const Case& c : cases) {
    const int32_t k = netplay_present_texture_scale(c.user_scale, c.at_1x);
    EXPECT_EQ(k, c.texture_k) << c.user_scale;
    EXPECT_EQ(netplay_present_staging_pixels(netplay_present_staging_scale(c.user_scale, c.at_1x)), c.staging)
        << c.user_scale;
  }
  EXPECT_EQ(640 * netplay_present_texture_scale(3, false), 1920);
  EXPECT_EQ(576 * netplay_present_texture_scale(3, false), 1728);
}

// SDL's renderer, scripted to refuse the first try.
int g_creates = 0, g_vsyncs = 0;
// The counter is raised before the comparison, so the first call gets null and later ones a real
// renderer from SDL.
SDL_Renderer* refuse_once(SDL_Window* window) {
  return ++g_creates == 1 ? nullptr : sdl::CreateRenderer(window, nullptr);
}
// Reports success without touching the renderer; only the number of calls matters.
bool count_vsync(SDL_Renderer*, int) {
  ++g_vsyncs;
  return true;
}

class NetplayPresentWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = qrtest::no_display_reason();
    // Without a display the test fails with the reason; it is not skipped.
    ASSERT_TRUE(why.empty()) << why;
#ifdef QR_TEST_LSAN
    // The renderers SDL creates here come from Mesa, whose allocations outlive
    // the driver it unloads; the leak checker cannot attribute them.
    __lsan_disable();
#endif
    ASSERT_TRUE(sdl::Init(sdl::INIT_VIDEO)) << sdl::GetError();
    window_ = sdl::CreateWindow("netplay present", 640, 480, sdl::WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << sdl::GetError();
    // From here on the host code holds the window, which is why TearDown has no destroy call of
    // its own for it.
    host_game_window_adopt(window_);
    // These settings are process-wide and the tests change them, so they are saved before the body
    // runs.
    saved_scale_ = g_internal_scale;
    saved_backend_scale_ = backend_get_scale();
    saved_aspect_[0] = g_present_aspect_w;
    saved_aspect_[1] = g_present_aspect_h;
    saved_width_ = g_present_logical_width;
    netplay_present_reset();
    g_creates = g_vsyncs = 0;
  }
  void TearDown() override {
    // The ops a test installs are locals of its body, so they are taken out before anything else
    // is undone.
    netplay_present_ops_set(nullptr);
    netplay_present_reset();
    // Undoes what the init test causes in the GPU code, where the software path and a scale of 1
    // are forced.
    soft_set_shadow_mode(0);
    backend_set_scale(saved_backend_scale_);
    host_window_destroy_all();  // texture, renderer and the adopted window
    present_pixels_free();
#ifdef QR_TEST_LSAN
    __lsan_enable();
#endif
    g_internal_scale = saved_scale_;
    g_present_aspect_w = saved_aspect_[0];
    g_present_aspect_h = saved_aspect_[1];
    g_present_logical_width = saved_width_;
    // Comes last, after the texture, renderer and window are gone, since those belong to the video
    // subsystem it shuts down.
    sdl::Quit();
  }
  SDL_Window* window_ = nullptr;
  // The defaults are neutral values: scale 1 and a 4:3 picture 640 wide.
  int32_t saved_scale_ = 1, saved_width_ = 640, saved_backend_scale_ = 1;
  uint32_t saved_aspect_[2] = {4, 3};
};

TEST_F(NetplayPresentWindow, ASecondTrySucceedsSilentlyWithoutVsync) {
  const NetplayPresentOps ops{refuse_once, count_vsync};
  netplay_present_ops_set(&ops);
  g_internal_scale = 3;
  g_present_aspect_w = 16;
  g_present_aspect_h = 9;
  testing::internal::CaptureStderr();
  const int r = netplay_sw_present_prepare();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(g_creates, 2);
  // The refused try yields no renderer to set vsync on, and the second try does without it, so the
  // hook stays unused.
  EXPECT_EQ(g_vsyncs, 0);
  ASSERT_NE(host_sdl_renderer(), nullptr);
  ASSERT_NE(host_present_texture(), nullptr);
  int w = 0, h = 0;
  ASSERT_TRUE(sdl::GetRenderLogicalPresentation(host_sdl_renderer(), &w, &h));
  EXPECT_EQ(w, 2560);  // 16:9 of 3 x 480 lines
  EXPECT_EQ(h, 1440);
  EXPECT_EQ(g_present_logical_width, 2560);
  // The staging buffer for scale 3: 1920 * 1728 pixels.
  EXPECT_GE(present_pixels_capacity(), 3317760u);
  // Everything exists: a second call is ready at once.
  EXPECT_EQ(netplay_sw_present_prepare(), 0);
  // Still 2: the second call made no further renderer.
  EXPECT_EQ(g_creates, 2);
}

TEST_F(NetplayPresentWindow, TwoRefusalsAreReported) {
  const NetplayPresentOps ops{[](SDL_Window*) -> SDL_Renderer* { return nullptr; }, count_vsync};
  netplay_present_ops_set(&ops);
  testing::internal::CaptureStderr();
  EXPECT_EQ(netplay_sw_present_prepare(), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the start is compared, because the rest is SDL's own error text.
  EXPECT_EQ(err.rfind("quillrune: netplay SW present: SDL_CreateRenderer failed: ", 0), 0u) << err;
  EXPECT_EQ(host_sdl_renderer(), nullptr);
}

TEST_F(NetplayPresentWindow, InitWithoutOpenGLForcesTheSoftwareGpuAtScaleOne) {
  // A user scale of 2 that must not show in the result: the height below stays 480, not 960, and
  // the staging buffer is asked for at scale 1.
  g_internal_scale = 2;
  g_present_aspect_w = 4;
  g_present_aspect_h = 0;  // a display aspect without height: 640 wide
  testing::internal::CaptureStderr();
  netplay_sw_present_init();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "quillrune: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
  EXPECT_TRUE(g_netplay_sw_configured);
  EXPECT_TRUE(g_netplay_sw_forced);
  EXPECT_TRUE(g_netplay_scale_pinned);
  EXPECT_FALSE(netplay_sw_present_ready());
  int w = 0, h = 0;
  ASSERT_TRUE(sdl::GetRenderLogicalPresentation(host_sdl_renderer(), &w, &h));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);  // pinned: 1x
  EXPECT_GE(present_pixels_capacity(), 368640u);
}

}  // namespace
