// High-resolution display windows at 4x with VRAM at 1x: alignment, reuse,
// merging or placing beside within the budget, and the fall-back to 1x with
// its message printed once. The texture limit and the budget are the
// renderer's own fields, set per case.
#include "gl/hires_window.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gl/gl_renderer.h"
#include "gl/interp_blend.h"
#include "gl/postfx.h"
#include "gl/present.h"
#include "gl_fixture.h"

using namespace glt;

namespace {

constexpr uint64_t MiB = 1ull << 20;

class HiresWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gl_window()) GTEST_FAIL() << "no OpenGL window (run under xvfb-run)";
    ScopedEnv force("PSX_GL_HIRES_WINDOW", "1");
    std::string out;
    ASSERT_EQ(start_renderer(4, vram_.data(), &out), 1) << out;
    ASSERT_EQ(g_glr.hires_window, 1);
    ASSERT_EQ(g_glr.internal_scale, 4);
    g_glr.gpu_max_dim = 0;
    g_glr.vram_budget = 0;
  }
  void TearDown() override {
    // The effect chain keeps this context's GL names, which the next test's new context hands out to other objects.
    postfx_reset_for_tests();
    stop_renderer();
  }
  // Fits and returns the printed text.
  std::string fit(int32_t x0, int32_t x1, const GlHiresTile** tile = nullptr) {
    testing::internal::CaptureStdout();
    const GlHiresTile* t = hires_window_fit(x0, x1);
    if (tile) *tile = t;
    return testing::internal::GetCapturedStdout();
  }
  std::vector<std::pair<int32_t, int32_t>> tiles() {
    std::vector<std::pair<int32_t, int32_t>> v;
    for (int32_t i = 0; i < g_glr.tile_count; ++i) v.emplace_back(g_glr.tiles[i].x0, g_glr.tiles[i].x1);
    return v;
  }
  std::vector<uint16_t> vram_ = std::vector<uint16_t>(1024 * 512);
};

TEST_F(HiresWindows, AlignedTo64ColumnsAndReusedWhileTheSpanFits) {
  const GlHiresTile* t = nullptr;
  EXPECT_EQ(fit(10, 300, &t), "quillrune: GL high-resolution window x=[0,320) at 4x: 1280x2048 (20 MiB; 1 tile)\n");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->x0, 0);
  EXPECT_EQ(t->x1, 320);
  GLint w = 0, h = 0;
  glBindTexture(GL_TEXTURE_2D, t->tex);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 2048);

  const GlHiresTile* again = nullptr;
  EXPECT_EQ(fit(0, 320, &again), "");
  EXPECT_EQ(again, t);
  EXPECT_EQ(g_glr.hires_alloc_count, 1);
  EXPECT_EQ(fit(-50, 40, &again), "");  // clamped to [0, 40)
  EXPECT_EQ(again, t);
  EXPECT_EQ(fit(400, 400), "");  // empty
  ScaleInfo info{};
  scale_info(&info);
  EXPECT_EQ(info.window_tiles, 1);
  EXPECT_EQ(info.window_mib, 20);
}

TEST_F(HiresWindows, ASecondDisplayMergesWhenTheBudgetAllowsElseGoesBeside) {
  struct Case {
    uint64_t budget;
    std::vector<std::pair<int32_t, int32_t>> want;
    const char* line;
  } cases[] = {
      {0, {{0, 832}}, "quillrune: GL high-resolution window x=[0,832) at 4x: 3328x2048 (52 MiB; 1 tile)\n"},
      {45 * MiB,
       {{0, 320}, {512, 832}},
       "quillrune: GL high-resolution window x=[512,832) at 4x: 1280x2048 (20 MiB; 2 tiles)\n"},
  };
  for (const Case& k : cases) {
    SetUp();
    fit(0, 320);
    g_glr.vram_budget = k.budget;
    EXPECT_EQ(fit(512, 832), k.line) << k.budget;
    EXPECT_EQ(tiles(), k.want) << k.budget;
  }
}

TEST_F(HiresWindows, AnOverlappingDisplayReplacesOnlyTheTilesItTouches) {
  fit(0, 128);
  g_glr.vram_budget = 35 * MiB;
  fit(512, 640);
  ASSERT_EQ(tiles(), (std::vector<std::pair<int32_t, int32_t>>{{0, 128}, {512, 640}}));
  // [600, 700) overlaps the second: [0, 704) is over budget (44 MiB), [512, 704) beside [0, 128) is not.
  fit(600, 700);
  EXPECT_EQ(tiles(), (std::vector<std::pair<int32_t, int32_t>>{{0, 128}, {512, 704}}));
}

TEST_F(HiresWindows, WithoutRoomTheDisplayPresentsAt1xAndSaysSoOnce) {
  g_glr.vram_budget = 15 * MiB;  // less than one window
  const GlHiresTile* t = reinterpret_cast<const GlHiresTile*>(1);
  EXPECT_EQ(fit(0, 320, &t),
            "quillrune: GL high-resolution window [0,320) at 4x does not fit beside 0 tiles (GPU limit 0, 15 MiB "
            "budget); that display presents at 1x\n");
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(fit(0, 320, &t), "");
  EXPECT_EQ(t, nullptr);

  // Four tiles, and neither a window replacing them nor one beside them fits.
  SetUp();
  for (int32_t i = 0; i < 4; ++i) {
    g_glr.vram_budget = static_cast<uint64_t>(i + 1) * 5 * MiB;
    fit(i * 256, i * 256 + 64);
  }
  ASSERT_EQ(g_glr.tile_count, 4);
  EXPECT_EQ(fit(128, 192),
            "quillrune: GL high-resolution window [128,192) at 4x does not fit beside 4 tiles (GPU "
            "limit 0, 20 MiB budget); that display presents at 1x\n");
  EXPECT_EQ(fit(128, 192), "");
  // The texture limit refuses too.
  SetUp();
  g_glr.gpu_max_dim = 2047;
  const GlHiresTile* none = reinterpret_cast<const GlHiresTile*>(1);
  fit(0, 64, &none);
  EXPECT_EQ(none, nullptr);
}

TEST_F(HiresWindows, TheWindowTakesVramAndTheDetailOfTilesItReplaces) {
  // A red native pixel at (5, 7) in VRAM, and green detail drawn into the
  // first tile at 4x that VRAM at 1x does not have.
  vram_[7 * 1024 + 5] = 0x801F;
  gl_pending_upload_add(0, 0, 1023, 511);
  gl_upload_cpu_vram();
  const GlHiresTile* first = nullptr;
  fit(0, 64, &first);
  ASSERT_NE(first, nullptr);
  glBindFramebuffer(GL_FRAMEBUFFER, first->fbo);
  glEnable(GL_SCISSOR_TEST);
  glScissor(40 * 4 + 1, 9 * 4 + 2, 1, 1);
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);

  const GlHiresTile* merged = nullptr;
  fit(0, 200, &merged);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(g_glr.tile_count, 1);
  EXPECT_EQ(read_rgba(merged->fbo, 5 * 4 + 3, 7 * 4 + 3, 1, 1)[0], 0xFF0000F8u);  // red, mask set
  EXPECT_EQ(read_rgba(merged->fbo, 40 * 4 + 1, 9 * 4 + 2, 1, 1)[0], 0xFF00FF00u);
  EXPECT_EQ(read_stencil(merged->fbo, 5 * 4, 7 * 4, 1, 1)[0] & 1, 1);
  EXPECT_EQ(read_stencil(merged->fbo, 6 * 4, 7 * 4, 1, 1)[0] & 1, 0);
}

// A VRAM present in this mode reads the window that holds its columns: the
// mask source is that window's depth-stencil, and temporal blending captures
// the displayed columns at their place inside the window.
TEST_F(HiresWindows, PresentsReadTheDisplayedColumnsOfTheirWindow) {
  const GlHiresTile* tile = nullptr;
  fit(100, 420, &tile);
  ASSERT_NE(tile, nullptr);
  ASSERT_EQ(tile->x0, 64);
  auto paint = [&](int x0, int x1, float r, float g) {
    glBindFramebuffer(GL_FRAMEBUFFER, tile->fbo);
    glEnable(GL_SCISSOR_TEST);
    glScissor((x0 - 64) * 4, 0, (x1 - x0) * 4, 512 * 4);
    glClearColor(r, g, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  };
  gl_upload_cpu_vram();  // what start-up left pending must not land over the paint
  gl_flush_hires_tiles();
  paint(64, 100, 1, 0);   // left of the display: red
  paint(100, 140, 0, 1);  // the display's first columns: green

  testing::internal::CaptureStdout();
  set_bloom(1.0f);
  present_oversize(100, 0, 320, 240, 0, 1);
  const PostMaskEye& eye = post_mask_source().eye0;
  EXPECT_EQ(eye.renderbuffer, tile->rb);
  EXPECT_EQ((std::vector<int>{eye.x0, eye.y0, eye.x1, eye.y1}), (std::vector<int>{144, 0, 1424, 960}));
  set_bloom(0.0f);

  interp_reset_for_tests();
  set_interpolation(1, 60, 0, 30, 0);
  present_oversize(100, 0, 320, 240, 0, 1);
  testing::internal::GetCapturedStdout();
  const InterpHistoryView v = interp_history_view();
  ASSERT_EQ(v.fill, 1);
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g_glr.present_tex[1 + v.current], 0);
  const uint32_t first = read_rgba(fbo, 0, v.capture_h / 2, 1, 1)[0];
  glDeleteFramebuffers(1, &fbo);
  interp_reset_for_tests();
  EXPECT_EQ(first, 0xFF00FF00u);
}

}  // namespace
