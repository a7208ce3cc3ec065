// Setting, display and native-wide slots of the direct "opengl" table, the
// blend-code rule, the render-pass guard and textured rectangles.
#include <gtest/gtest.h>

#include <string>

#include "gl/gl_renderer.h"
#include "gl_fixture.h"
#include "gpu/gpu.h"
#include "gpu/soft_raster.h"

using namespace glt;

namespace {

TEST(GlSettingSlots, ScaleAndFilterClamps) {
  const RendererBackendOps* ops = gl_direct_ops();
  const int scales[][2] = {{0, 1}, {-5, 1}, {1, 1}, {2, 2}, {31, 31}, {32, 32}, {64, 32}};
  for (const auto& c : scales) {
    ops->set_scale(c[0]);
    EXPECT_EQ(g_glr.requested_scale, c[1]) << c[0];
    EXPECT_EQ(soft_get_scale(), 1) << c[0];
  }
  const int filters[][3] = {{4, 0, 1}, {-1, 0, 1}, {3, 3, 1}, {0, 0, 0}, {1, 1, 1}};
  for (const auto& c : filters) {
    ops->texture_filter(c[0]);
    EXPECT_EQ(ops->get_texture_filter(), c[1]) << c[0];
    EXPECT_EQ(soft_get_texture_filter() != 0, c[2] != 0) << c[0];
  }
  ops->texture_filter(0);
  gl_set_requested_scale(0);
}

TEST(GlSettingSlots, BlendCodeRule) {
  struct Case {
    int mode, forced, no_flush;
    uint64_t code;
  };
  const uint64_t kFlush = 1ull << 32;
  const Case cases[] = {
      {-1, 0, 0, 0xFFFFFFFFull}, {-1, 1, 1, 0xFFFFFFFFull}, {0, 0, 0, kFlush | 4}, {1, 0, 1, 4},
      {2, 0, 0, kFlush | 2},     {3, 1, 0, kFlush | 3},     {0, 1, 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gl_textured_blend_code(c.mode, c.forced, c.no_flush), c.code) << c.mode << c.forced << c.no_flush;
}

TEST(GlSettingSlots, WidescreenAblationKeepsZeroToThree) {
  const int cases[][2] = {{0, 0}, {3, 3}, {1, 1}, {4, 0}, {-1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(set_ws_ablate(c[0]), c[1]);
    EXPECT_EQ(get_ws_ablate(), c[1]);
  }
  set_ws_ablate(0);
}

TEST(GlTexturedRect, TexelBoxAndCoordinates) {
  // Reversed span: texels 1..10, U from 11 down to 1.
  GlRectTriangles t = gl_textured_rect_triangles(0, 0, 10, 4, 10, 0, 0, 4);
  EXPECT_EQ(t.box[0], 1);
  EXPECT_EQ(t.box[2], 10);
  EXPECT_EQ(t.box[1], 0);
  EXPECT_EQ(t.box[3], 3);
  EXPECT_EQ(t.us[0][0], 11);
  EXPECT_EQ(t.us[0][1], 1);
  EXPECT_EQ(t.xs[0][1], 10);
  EXPECT_EQ(t.ys[1][2], 4);
  EXPECT_EQ(t.us[1][2], 1);
  EXPECT_EQ(t.vs[1][2], 4);
  // A span reaching 256 samples the full box.
  t = gl_textured_rect_triangles(0, 0, 16, 16, 240, 0, 256, 16);
  EXPECT_EQ(t.box[0], 0);
  EXPECT_EQ(t.box[1], 0);
  EXPECT_EQ(t.box[2], 255);
  EXPECT_EQ(t.box[3], 255);
}

// ---------------------------------------------------------------------------
// The render-pass guard, scripted through the presentation hooks.

int g_clip_answer = 0;
int pass_on(int* x, int* y, int* w, int* h) {
  *x = 0, *y = 0, *w = 320, *h = 240;
  return 1;
}
int clip(int, int, int, int, int, int, int*, int*, int*, int*) {
  return g_clip_answer;
}
int journal(const uint16_t*, int, int, int, int, int) {
  return 1;
}
int eye_target(int, int, int, int, int) {
  return 1;
}

class GlSlots : public GlRendererTest {
 protected:
  int Scale() const override { return 2; }
  void TearDown() override {
    g_gl_present_hooks = GlPresentHooks{};
    GlRendererTest::TearDown();
    soft_set_vram(gpu_vram);
  }
  const RendererBackendOps* ops() const { return gl_direct_ops(); }
};

TEST_F(GlSlots, RefusedPokeWritesNothing) {
  gl_upload_cpu_vram();
  g_gl_present_hooks.pass_active = pass_on;
  g_gl_present_hooks.pass_sandbox_clip = clip;
  g_clip_answer = 2;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) ops()->poke(400 + i, 300, 0x7FFF);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(vram_[300 * 1024 + 400], 0);
  EXPECT_EQ(g_glr.pending_count, 0);
  EXPECT_EQ(gl_pass_refusals(), 9);
  size_t lines = 0;
  for (char c : err) lines += c == '\n';
  EXPECT_EQ(lines, 8u) << err;
  EXPECT_EQ(err.find("quillrune: render pass refused poke 400,300 1x1 outside 0,0 320x240\n"), 0u) << err;

  g_clip_answer = 0;  // inside the pass: proceeds
  ops()->poke(10, 10, 0x1234);
  EXPECT_EQ(vram_[10 * 1024 + 10], 0x1234);

  g_clip_answer = 1;  // proceeds once the area is saved
  g_gl_present_hooks.pass_sandbox_journal = journal;
  g_gl_present_hooks.pass_eye_target = eye_target;
  std::vector<uint16_t> words(4, 0x2222);
  gl_upload(20, 20, 2, 2, words.data());
  EXPECT_EQ(vram_[20 * 1024 + 20], 0x2222);
  EXPECT_EQ(gl_pass_saved_areas(), 1);
}

TEST_F(GlSlots, WithoutAPassEveryWriteProceeds) {
  EXPECT_EQ(gl_render_pass_guard("fill", 0, 0, 1024, 512), 0);
  EXPECT_EQ(gl_pass_refusals(), 0);
  EXPECT_EQ(gl_pass_saved_areas(), 0);
}

TEST_F(GlSlots, WideTargetsByDisplayX) {
  ops()->set_native_wide(427, 53);
  for (int i = 0; i < 4; ++i) EXPECT_NE(ops()->bind_wide_target(i * 320), nullptr) << i;
  EXPECT_NE(ops()->bind_wide_target(0), nullptr);    // an existing slot again
  EXPECT_EQ(ops()->bind_wide_target(999), nullptr);  // a fifth
  EXPECT_EQ(g_glr.wide_bound, 0u);
  ops()->unbind_wide_target();
  ops()->set_native_wide(428, 53);  // a changed width releases all four
  for (const GlWideSlot& s : g_glr.wide) {
    EXPECT_EQ(s.fbo, 0u);
    EXPECT_EQ(s.display_x, -1);
  }
  ops()->set_native_wide(0, 0);
  EXPECT_EQ(g_glr.wide_width, 0);
  EXPECT_EQ(ops()->bind_wide_target(0), nullptr);
}

TEST_F(GlSlots, WideTargetBeyondTheGpuLimitIsRefusedOnce) {
  ops()->set_native_wide(427, 53);
  g_glr.gpu_max_dim = 512;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ops()->bind_wide_target(0), nullptr);
  EXPECT_EQ(ops()->bind_wide_target(0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "quillrune: GL native-wide surface 854x1024 at 2x exceeds the GPU limit 512; presenting 4:3\n");
}

TEST_F(GlSlots, WideFillsAndTheirRows) {
  ops()->set_native_wide(427, 53);
  const int w = 2 * 427, h = 1024;
  std::vector<uint32_t> img(static_cast<size_t>(w) * h);
  int ow = 0, oh = 0;
  EXPECT_EQ(ops()->wide_dump_full(img.data(), 0, &ow, &oh, 0), 0);  // no slot yet: nothing created
  ops()->wide_fill(0, 500, 40, 0x801F);
  ASSERT_EQ(ops()->wide_dump_full(img.data(), static_cast<int>(img.size()), &ow, &oh, 0), w * h);
  EXPECT_EQ(ow, w);
  EXPECT_EQ(oh, h);
  EXPECT_EQ(img[999 * w + 5], 0xFF000000u);
  EXPECT_EQ(img[1000 * w + 5], 0xFFFF0000u);  // BGRA: red 255 at bits 16..23
  EXPECT_EQ(img[1023 * w + w - 1], 0xFFFF0000u);
  const std::vector<uint8_t> st = read_stencil(g_glr.wide[0].fbo, 0, 1000, 1, 1);
  EXPECT_EQ(st[0] & 1, 1);

  ops()->wide_fill_margins(0, 0, 10, 0x03E0, 3);
  ASSERT_EQ(ops()->wide_dump_full(img.data(), w * 30, &ow, &oh, 0), w * 30);  // capacity limits the rows
  EXPECT_EQ(oh, 30);
  EXPECT_EQ(img[0], 0xFF00FF00u);
  EXPECT_EQ(img[w - 1], 0xFF00FF00u);
  EXPECT_EQ(img[106], 0xFF000000u);  // margin 53 at 2x: columns 0..105
  EXPECT_EQ(img[105], 0xFF00FF00u);
  EXPECT_EQ(img[20 * w], 0xFF000000u);                                  // rows stop at 20
  EXPECT_EQ(ops()->wide_dump_full(img.data(), w - 1, &ow, &oh, 0), 0);  // less than a row

  std::vector<uint32_t> rows(static_cast<size_t>(w) * 4);
  EXPECT_EQ(ops()->render_wide_display(rows.data(), w * 4, 0, 0, 2), w * 4);
  EXPECT_EQ(rows[0], 0xFF00FF00u);
  EXPECT_EQ(ops()->render_wide_display(rows.data(), w * 4, 320, 0, 2), 0);  // no slot for that x

  ops()->set_native_wide(427, 0);  // margin 0: nothing
  ops()->wide_fill_margins(0, 0, 10, 0x7C00, 3);
  ops()->wide_dump_full(img.data(), w, &ow, &oh, 0);
  EXPECT_EQ(img[0], 0xFF00FF00u);
  set_ws_ablate(1);  // ablation mode 1 skips wide fills
  ops()->wide_fill(0, 0, 10, 0x7C00);
  ops()->wide_dump_full(img.data(), w, &ow, &oh, 0);
  EXPECT_EQ(img[0], 0xFF00FF00u);
  set_ws_ablate(0);
}

TEST_F(GlSlots, StencilFollowsAlphaAfterSetup) {
  ops()->poke(1, 1, 0x8000);
  gl_upload_cpu_vram();
  // Spoil the stencil, then rebuild it from the alpha channel.
  glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
  glDisable(GL_SCISSOR_TEST);
  glStencilMask(0xFF);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  g_glr.internal_scale = 1;  // the whole-surface rebuild
  g_glr.mask_stencil_current = 0;
  gl_wide_stencil_setup();
  g_glr.internal_scale = 2;
  EXPECT_EQ(g_glr.mask_stencil_current, 1);
  const std::vector<uint8_t> st = read_stencil(g_glr.vram_fbo, 2, 2, 3, 1);
  EXPECT_EQ(st[0] & 1, 1);
  EXPECT_EQ(st[1] & 1, 1);
  EXPECT_EQ(st[2] & 1, 0);
}

}  // namespace
