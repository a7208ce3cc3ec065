// Drawing into high-resolution display windows and reading them back: with
// VRAM kept at 1x, the golden streams replayed into two side-by-side windows
// (the second starting at column 128, so its offset and the seam between
// them count) and captured at the internal scale must give the picture the
// full scaled surface gives at that scale. The 4:3 centre of a native-wide
// target is composed from the window that holds the display, or from VRAM
// with every window's part laid over it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/hires_window.h"
#include "gl/present.h"
#include "gl/render_thread.h"
#include "gl_draw_fixture.h"
#include "gl_fixture.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "support/golden_streams.h"

using namespace gldraw;

namespace {

constexpr int kW = 256, kH = 256;
constexpr uint64_t MiB = 1ull << 20;
// Full red as GL keeps it (5 bits shifted up) and as the software image
// expands it.
constexpr uint32_t kGlRed = 0xFFF80000u, kSoftRed = 0xFFFF0000u;

const char* const kStreams[] = {"flat", "shaded", "textured", "semi", "lines", "rects", "upload_copy", "copy_detail"};

// A golden stream, or "copy_detail": edges drawn at scale on both sides of
// the windows' seam at column 128, then copied within and across windows, so
// a copy that took its source from the 1x surface shows blocky edges.
bool run_stream(const char* name) {
  if (std::string(name) != "copy_detail") return golden::run(name, ::gp0_write);
  for (uint32_t w : {0x2000FFFFu, vtx(100, 5), vtx(150, 9), vtx(104, 60)}) ::gp0_write(w);
  for (uint32_t w : {0x40FF00FFu, vtx(20, 70), vtx(90, 95)}) ::gp0_write(w);
  for (uint32_t w : {0x80000000u, vtx(96, 0), vtx(150, 120), (64u << 16) | 64u}) ::gp0_write(w);
  for (uint32_t w : {0x80000000u, vtx(10, 64), vtx(120, 190), (40u << 16) | 90u}) ::gp0_write(w);
  return true;
}

// BGRA display pixels as 15-bit words, for the tolerance classes.
std::vector<uint16_t> words(const std::vector<uint32_t>& px) {
  std::vector<uint16_t> out(px.size());
  for (size_t i = 0; i < px.size(); ++i) {
    const uint32_t p = px[i];
    out[i] = static_cast<uint16_t>(((p >> 19) & 31) | ((p >> 11) & 31) << 5 | ((p >> 3) & 31) << 10);
  }
  return out;
}

class GlHiresTiles : public GlDrawTest {
 protected:
  void open_windows(int s) {
    glt::ScopedEnv force("PSX_GL_HIRES_WINDOW", "1");
    open(s);
    if (IsSkipped()) return;
    ASSERT_EQ(g_glr.hires_window, 1);
    ASSERT_EQ(g_glr.internal_scale, s);
    ASSERT_EQ(g_glr.vram_scale, 1);
    g_glr.gpu_max_dim = 0;
    g_glr.vram_budget = 0;
  }
  const GlHiresTile* alloc(int32_t x0, int32_t x1) {
    testing::internal::CaptureStdout();
    const GlHiresTile* t = hires_window_alloc(x0, x1, 0);
    testing::internal::GetCapturedStdout();
    return t;
  }
  // The area [0, 256) x [0, 256) at scale s through capture_display_hires,
  // in pieces of `cut` columns.
  std::vector<uint32_t> capture(int s, int cut) {
    std::vector<uint32_t> px(static_cast<size_t>(kW * s) * kH * s, 0);
    for (int x = 0; x < kW; x += cut) {
      const int n = capture_display_hires(px.data() + x * s, kW * s * 4, x, 0, cut, kH);
      EXPECT_EQ(n, cut * kH * s * s) << "columns " << x;
    }
    return px;
  }
  void TearDown() override {
    gl_draw_services_reset();
    GlDrawTest::TearDown();
  }
};

TEST_F(GlHiresTiles, CaptureFromTwoWindowsEqualsTheScaledSurface) {
  for (int s : {2, 4}) {
    for (const char* name : kStreams) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(s) + "x");
      open(s);
      if (IsSkipped()) return;
      ASSERT_TRUE(run_stream(name));
      const std::vector<uint16_t> direct = words(capture(s, kW));
      TearDown();

      open_windows(s);
      ASSERT_NE(alloc(0, 128), nullptr);
      ASSERT_NE(alloc(128, 320), nullptr);
      ASSERT_EQ(g_glr.tile_count, 2);
      ASSERT_TRUE(run_stream(name));
      const std::vector<uint16_t> tiled = words(capture(s, 128));
      TearDown();

      const Classes c = classify(direct, tiled, kW * s, kW * s, kH * s);
      EXPECT_EQ(c.bad, 0) << c.edge << " edge, " << c.step << " one-step; first at " << c.first_bad_x << ","
                          << c.first_bad_y << std::hex << " direct " << c.first_bad_expected << " windows "
                          << c.first_bad_actual;
      EXPECT_LT(c.edge + c.step + c.step2, kW * s * kH * s / 100);
    }
  }
}

// From another thread the capture takes the context through a named
// synchronous call and reads what the render thread drew.
TEST_F(GlHiresTiles, ThreadedCaptureEqualsDirect) {
  open_windows(2);
  if (IsSkipped()) return;
  ASSERT_NE(alloc(0, 320), nullptr);
  ASSERT_TRUE(golden::run("semi", ::gp0_write));
  const std::vector<uint32_t> direct = capture(2, kW);
  TearDown();

  open_windows(2);
  ASSERT_NE(alloc(0, 320), nullptr);
  ASSERT_EQ(render_thread_start(2), 1);
  backend_set_active_table(gl_backend_ops(), BACKEND_OPENGL);
  ASSERT_TRUE(golden::run("semi", ::gp0_write));
  const std::vector<uint32_t> threaded = capture(2, kW);
  render_thread_stop();
  EXPECT_TRUE(direct == threaded);
}

TEST_F(GlHiresTiles, RefusalsLeaveTheBufferAndFallBackToTheSoftwareImage) {
  open(2);
  if (IsSkipped()) return;
  gp0({0x020000FF, vtx(0, 0), vtx(64, 32)});  // fill (0, 0) 64 x 32 with red
  std::vector<uint32_t> buf(64 * 2 * 32 * 2 + 8, 0xDEADBEEFu);
  struct Case {
    const char* what;
    uint32_t* dst;
    int32_t stride, w, h;
  } refused[] = {
      {"stride one pixel short", buf.data(), 64 * 2 * 4 - 4, 64, 32},
      {"no rows", buf.data(), 64 * 2 * 4, 64, 0},
      {"no columns", buf.data(), 64 * 2 * 4, 0, 32},
      {"null buffer", nullptr, 64 * 2 * 4, 64, 32},
      {"negative stride", buf.data(), -4, 64, 32},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(capture_display_hires(c.dst, c.stride, 0, 0, c.w, c.h), 0) << c.what;
    for (uint32_t v : buf) ASSERT_EQ(v, 0xDEADBEEFu) << c.what;
  }
  EXPECT_EQ(capture_display_hires(buf.data(), 64 * 2 * 4, 0, 0, 64, 32), 64 * 32 * 4);
  EXPECT_EQ(buf[0], kGlRed);
  EXPECT_EQ(buf[64 * 2 * 32 * 2 - 1], kGlRed);
  EXPECT_EQ(buf[64 * 2 * 32 * 2], 0xDEADBEEFu);  // nothing past the area

  TearDown();

  // With windows, an area that no window holds comes from the software image.
  open_windows(2);
  gp0({0x020000FF, vtx(0, 0), vtx(64, 32)});
  ASSERT_NE(alloc(0, 64), nullptr);
  std::fill(buf.begin(), buf.end(), 0u);
  EXPECT_EQ(capture_display_hires(buf.data(), 128 * 2 * 4, 32, 0, 64, 2), 64 * 2);
  EXPECT_EQ(buf[0], kSoftRed);      // VRAM (32, 0)
  EXPECT_EQ(buf[40], 0xFF000000u);  // VRAM (72, 0), outside the fill
  EXPECT_EQ(capture_display_hires(buf.data(), 64 * 2 * 4, 0, 0, 64, 32), 64 * 32 * 4);
  EXPECT_EQ(buf[64 * 2 * 32 * 2 - 1], kGlRed);
}

// ---- the 4:3 centre of a native-wide target ----

class GlHiresCompose : public GlHiresTiles {
 protected:
  static constexpr int kS = 2, kWidth = 424, kMargin = 52;
  uint32_t wide_ = 0;
  void SetUp() override {
    open_windows(kS);
    if (IsSkipped()) return;
    gl_draw_services().native_wide_on = [] { return 1; };
    gl_set_native_wide(kWidth, kMargin);
    wide_ = gl_wide_target_lookup(0);
    ASSERT_NE(wide_, 0u);
    // VRAM at 1x: a column of blue at 100, the rest red, mask bits set
    // (alpha 1).
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 1024; ++x) gpu_vram[y * 1024 + x] = x == 100 ? 0xFC00 : 0x801F;
    gl_pending_upload_add(0, 0, 1023, 511);
    gl_upload_cpu_vram();
  }
  // Paints a window's own columns [x0, x1) green, at a finer step than VRAM:
  // only every other scaled column.
  void paint(const GlHiresTile* t, int32_t x0, int32_t x1) {
    glBindFramebuffer(GL_FRAMEBUFFER, t->fbo);
    glEnable(GL_SCISSOR_TEST);
    glClearColor(0, 1, 0, 1);
    for (int32_t c = (x0 - t->x0) * kS; c < (x1 - t->x0) * kS; c += 2) {
      glScissor(c, 0, 1, 512 * kS);
      glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  // The wide target's row 10 (scaled), one word per scaled column.
  std::vector<uint32_t> row() { return glt::read_rgba(wide_, 0, 10 * kS, kWidth * kS, 1); }
};

constexpr uint32_t kRed = 0xFF0000F8u, kGreen = 0xFF00FF00u, kBlue = 0xFFF80000u;

TEST_F(GlHiresCompose, TheWindowHoldingTheDisplayFillsTheCentre) {
  if (IsSkipped()) return;
  testing::internal::CaptureStdout();
  gl_wide_compose_center(wide_, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "quillrune: GL high-resolution window x=[0,320) at 2x: 640x1024 (5 MiB; 1 tile)\n");
  ASSERT_EQ(g_glr.tile_count, 1);
  paint(&g_glr.tiles[0], 0, 320);
  gl_wide_compose_center(wide_, 0);
  const std::vector<uint32_t> r = row();
  const std::vector<uint32_t> t = glt::read_rgba(g_glr.tiles[0].fbo, 0, 10 * kS, 320 * kS, 1);
  EXPECT_EQ(r[kMargin * kS - 1], 0u) << "the margin stays";
  EXPECT_EQ(r[(kWidth - kMargin) * kS], 0u);
  for (int c = 0; c < 320 * kS; ++c) ASSERT_EQ(r[kMargin * kS + c], t[c]) << "scaled column " << c;
  EXPECT_EQ(t[0], kGreen);
  EXPECT_EQ(t[100 * kS + 1], kBlue);  // the window's own VRAM copy between the painted columns

  // The window's mask stencil (every VRAM word has bit 15) reaches the wide
  // target only while the post-processing mask is read.
  auto centre_stencil = [&] { return glt::read_stencil(wide_, (kMargin + 10) * kS, 10 * kS, 1, 1)[0] & 1; };
  EXPECT_EQ(centre_stencil(), 0);
  set_bloom(1.0f);
  gl_wide_compose_center(wide_, 0);
  set_bloom(0.0f);
  EXPECT_EQ(centre_stencil(), 1);
  EXPECT_EQ(glt::read_stencil(wide_, (kMargin - 1) * kS, 10 * kS, 1, 1)[0] & 1, 0);
}

TEST_F(GlHiresCompose, WithoutAHoldingWindowVramIsStretchedAndEveryWindowLaidOver) {
  if (IsSkipped()) return;
  const GlHiresTile* a = alloc(0, 64);
  const GlHiresTile* b = alloc(128, 192);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  paint(&g_glr.tiles[0], 0, 64);
  paint(&g_glr.tiles[1], 128, 192);
  g_glr.vram_budget = 3 * MiB;  // no window for [0, 320) fits any more
  testing::internal::CaptureStdout();
  gl_wide_compose_center(wide_, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("does not fit beside 2 tiles"), std::string::npos) << out;
  ASSERT_EQ(g_glr.tile_count, 2);
  const std::vector<uint32_t> r = row();
  for (int x = 0; x < 320; ++x)
    for (int k = 0; k < kS; ++k) {
      const bool windowed = x < 64 || (x >= 128 && x < 192);
      const uint32_t want = windowed ? (k == 0 ? kGreen : kRed) : (x == 100 ? kBlue : kRed);
      ASSERT_EQ(r[(kMargin + x) * kS + k], want) << "column " << x << " sample " << k;
    }
}

TEST_F(GlHiresCompose, TheWidePresentComposesItsTarget) {
  if (IsSkipped()) return;
  ASSERT_NE(alloc(0, 320), nullptr);
  paint(&g_glr.tiles[0], 0, 320);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(present_oversize_wide(0, 0, 240, 0));
  testing::internal::GetCapturedStdout();
  const std::vector<uint32_t> r = row();
  EXPECT_EQ(r[kMargin * kS], kGreen);
  EXPECT_EQ(r[kMargin * kS + 1], kRed);
  EXPECT_EQ(r[(kMargin + 100) * kS + 1], kBlue);
  EXPECT_EQ(r[0], 0u);
}

}  // namespace
