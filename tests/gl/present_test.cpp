// The present paths in a real window: the output fit, what each path draws
// and where, the probe line and GL present ring, elision, the overlay layers
// and the present settings. Draws that go to the window are redirected into a
// framebuffer of the drawable's size so they can be read back exactly.
#include "gl/present.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/latency.h"
#include "gl/gl_proxy.h"
#include "gl/gl_renderer.h"
#include "gl/interp_blend.h"
#include "gl/postfx.h"
#include "gl/present_internal.h"
#include "gl/render_ring.h"
#include "gl/ring_exec.h"
#include "gl_fixture.h"
#include "gpu/backend.h"
#include "platform/clock.h"
#include "platform/sdl_layer.h"

namespace {

using glt::ScopedEnv;

// Framebuffer that stands in for the window. It is 0 until Resize has made one, and to_target then
// changes nothing.
GLuint g_target = 0;

// Swaps only framebuffer 0, the window. Passes that draw into their own framebuffers keep their
// target, so the whole chain runs as usual and just its last step lands in g_target.
void to_target(GLenum, GLuint* fbo) {
  if (*fbo == 0) *fbo = g_target;
}

// RGBA bytes read back as a little-endian word; VRAM pictures keep the mask
// bit's alpha, so they are compared without it.
constexpr uint32_t kRed = 0x0000F8u;
// Opaque black, with alpha in the top byte. Clears and bars write alpha 255, so these pixels are
// compared as whole words.
constexpr uint32_t kBlack = 0xFF000000u;

// Gives each test a present path with fresh counters, settings and probe memory, and a 1920 x 1080
// window whose draws can be read back. Tests that need another shape call Resize, which replaces
// the read-back target as well.
class Present : public glt::GlRendererTest {
 protected:
  void SetUp() override {
    GlRendererTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // calls below would run without a usable renderer.
    if (HasFatalFailure()) return;
    present_paths_reset();
    present_settings_reset();
    present_probe_forget();
    Resize(1920, 1080);
  }
  void TearDown() override {
    // The redirect goes first, so no later draw can be sent to a framebuffer that DropTarget is
    // about to delete. The GL names have to be freed before the base class takes the renderer
    // down.
    g_gl_present_hooks.bind_framebuffer_redirect = nullptr;
    DropTarget();
    present_paths_reset();
    present_probe_forget();
    sdl::SetWindowSize(glt::gl_window(), 64, 64);
    // The effect chain keeps this context's GL names, which the next test's new context hands out to other objects.
    postfx_reset_for_tests();
    GlRendererTest::TearDown();
  }
  // The window and the read-back framebuffer follow the same size.
  void Resize(int w, int h) {
    sdl::SetWindowSize(glt::gl_window(), w, h);
    // Resizing may finish later than the call. Waiting for the window to settle keeps
    // present_drawable from returning the old size.
    sdl::SyncWindow(glt::gl_window());
    int dw = 0, dh = 0;
    present_drawable(&dw, &dh);
    // The positions in the tests are in drawable pixels, so a display that scales the window, or a
    // resize that was refused, has to stop here.
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    DropTarget();
    tex_ = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    ASSERT_EQ(gl_create_fbo(&g_target, tex_, 0), 1);
    g_gl_present_hooks.bind_framebuffer_redirect = to_target;
    w_ = w;
    h_ = h;
  }
  // Skips names that are 0 and sets both to 0 afterwards, so it may run before the first target
  // exists and again in TearDown.
  void DropTarget() {
    if (g_target) glDeleteFramebuffers(1, &g_target);
    if (tex_) glDeleteTextures(1, &tex_);
    g_target = tex_ = 0;
  }
  // x, y in window pixels from the bottom-left.
  uint32_t Pixel(int x, int y) { return glt::read_rgba(g_target, x, y, 1, 1)[0]; }
  uint32_t Rgb(int x, int y) { return Pixel(x, y) & 0xFFFFFFu; }
  // The ring's count is also the index after the newest entry. With nothing recorded the zeroed
  // entry is returned, which looks like path 0 with empty rectangles.
  GlPresentRingEntry LastEntry() {
    GlPresentRingEntry e{};
    const uint64_t n = gl_present_ring_count();
    if (n) gl_present_ring_entry(static_cast<uint32_t>(n - 1), &e);
    return e;
  }
  static std::vector<int> Rect(const int16_t r[4]) { return {r[0], r[1], r[2], r[3]}; }

  GLuint tex_ = 0;
  int w_ = 0, h_ = 0;
};

TEST(PresentFit, AspectOverrideFillScreenAndCentring) {
  struct Case {
    int dw, dh, aw, ah;
    const char* aspect;
    const char* fill;
    std::vector<int> rect;
  };
  // In the first row 4:3 at 1080 lines is 1440 wide, leaving (1920 - 1440) / 2 = 240 on each side.
  // With 21:9 the height is 1920 * 9 / 21 = 822 rounded down, and the top lies at 129. The value
  // 16:10 is not accepted and falls back to the caller's 4:3. Filling the screen wins over the
  // aspect, and a zero aspect gives the whole drawable.
  const Case cases[] = {
      {1920, 1080, 4, 3, nullptr, nullptr, {240, 0, 1440, 1080}},
      {1920, 1080, 4, 3, "21:9", nullptr, {0, 129, 1920, 822}},
      {1920, 1080, 4, 3, "16:9", nullptr, {0, 0, 1920, 1080}},
      {1920, 1080, 4, 3, "16:10", nullptr, {240, 0, 1440, 1080}},
      {1920, 1080, 4, 3, "21:9", "1", {0, 0, 1920, 1080}},
      {1920, 1080, 4, 3, nullptr, "0", {240, 0, 1440, 1080}},
      {1000, 1500, 4, 3, nullptr, nullptr, {0, 375, 1000, 750}},
      {1920, 1080, 0, 3, nullptr, nullptr, {0, 0, 1920, 1080}},
  };
  for (const Case& c : cases) {
    // Both variables are set or removed for each row, so neither a previous row nor the user's own
    // environment affects the rectangle.
    ScopedEnv aspect("PS1_TOLVANE_OUTPUT_ASPECT", c.aspect);
    ScopedEnv fill("PS1_TOLVANE_FILL_SCREEN", c.fill);
    int32_t r[4];
    present_fit_rect(c.dw, c.dh, c.aw, c.ah, r);
    EXPECT_EQ(std::vector<int>(r, r + 4), c.rect)
        << c.dw << "x" << c.dh << " " << (c.aspect ? c.aspect : "-") << " fill " << (c.fill ? c.fill : "-");
  }
}

TEST(PresentFit, AreaResolveOnlyWhenTheScaledSourceIsMuchLarger) {
  struct Case {
    int scale;
    float sw, sh;
    int vw, vh;
    bool down;
  };
  // The test compares scaled source lines with 1.25 times the viewport's lines: 4 * 320 = 1280
  // against 900 resolves, 2 * 320 = 640 does not. The last row would pass with 960 against 900,
  // but its viewport has no width.
  const Case cases[] = {
      {4, 320, 320, 960, 720, true},    // 1280 > 1.25 x 720
      {2, 320, 320, 960, 720, false},   // 640 < 900, width not reduced either
      {1, 1024, 512, 100, 100, false},  // 1x sources are never resolved
      {4, 320, 240, 0, 720, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(present_source_downscales(c.scale, c.sw, c.sh, c.vw, c.vh), c.down) << c.scale << " " << c.vh;
}

TEST(PresentFit, WideAspectNarrowedToTheWidestSurface) {
  struct Case {
    int32_t limit, scale, width;
    uint32_t aw, ah;
    int32_t changed;
    uint32_t out_w, out_h;
  };
  // The widest surface is limit / scale, here 2048 / 4 = 512. A 16:9 view of 320 needs 320 * (16 /
  // 9) / (4 / 3) = 426 and fits. A 21:9 view of 400 needs 700, so the aspect becomes 4 * 511 : 3 *
  // 400 = 2044 : 1200, reduced to 511 : 300.
  const Case cases[] = {
      {0, 4, 640, 16, 9, 0, 16, 9},        // limit unknown
      {2048, 4, 320, 16, 9, 0, 16, 9},     // 426 wide fits 512
      {2048, 4, 640, 16, 9, 1, 4, 3},      // 854 does not, and 640 >= 511
      {2048, 4, 400, 21, 9, 1, 511, 300},  // 4 x 511 : 3 x 400 reduced
      {1024, 4, 320, 4, 3, 1, 4, 3},       // below 512 x s the widest is 1
  };
  // The rows write straight into the global renderer state, so it is saved as a whole and put back
  // for the tests that use a real renderer.
  const GlRendererState saved = g_glr;
  for (const Case& c : cases) {
    g_glr.ready = 1;
    g_glr.gpu_max_dim = c.limit;
    g_glr.internal_scale = c.scale;
    g_glr.dynres_ceiling = 0;
    // The aspect goes in and comes out through the same two variables; the return value tells
    // whether it was narrowed. In the last row 4:3 stays 4:3 and is still reported as changed.
    uint32_t w = c.aw, h = c.ah;
    EXPECT_EQ(gl_fit_wide_aspect(c.width, &w, &h), c.changed) << c.limit << " " << c.width;
    EXPECT_EQ(w, c.out_w) << c.width;
    EXPECT_EQ(h, c.out_h) << c.width;
  }
  g_glr = saved;
}

TEST_F(Present, VramPresentFillsItsFittedRectangleAndLogsOnce) {
  // The colour has five bits per channel with red lowest, so 0x001F is full red and reads back as
  // 31 * 8 = 0xF8.
  gl_fill(0, 0, 320, 240, 0x001F);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(present_oversize(0, 0, 320, 240, 0, 1));
  gl_fill(0, 0, 16, 16, 0x001F);  // dirty again, so the second present draws too
  EXPECT_TRUE(present_oversize(0, 0, 320, 240, 0, 1));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "TOLVANE_PRESENT path=0 source=320x240 drawable=1920x1080 image_rect=240,0,1440,1080\n";
  // Two presents with the same path, sizes and rectangle give a single line, while the ring and
  // the counter record both.
  EXPECT_EQ(out, line);
  EXPECT_EQ(Rgb(960, 540), kRed);
  // One pixel inside the left edge at 240. The next two checks lie just outside: column 239, and
  // column 1680 = 240 + 1440.
  EXPECT_EQ(Rgb(241, 1), kRed);
  EXPECT_EQ(Pixel(239, 540), kBlack);
  EXPECT_EQ(Pixel(1680, 540), kBlack);
  const GlPresentRingEntry e = LastEntry();
  EXPECT_EQ(e.path, 0);
  EXPECT_EQ(Rect(e.src), (std::vector<int>{0, 0, 320, 240}));
  EXPECT_EQ(Rect(e.image), (std::vector<int>{240, 0, 1440, 1080}));
  EXPECT_EQ(gl_present_ring_count(), 2u);
  EXPECT_EQ(present_counters().presents, 2u);

  // A changed rectangle prints again.
  set_display_aspect(16, 9);
  gl_fill(0, 0, 16, 16, 0x001F);
  testing::internal::CaptureStdout();
  present_oversize(0, 0, 320, 240, 0, 0);
  // The new aspect fills the drawable, so the logged rectangle differs from the last one and the
  // line appears again.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("image_rect=0,0,1920,1080"), std::string::npos);
}

TEST_F(Present, ProbeSwitchAddsWindowAndVramColours) {
  // The casts give both list elements the same type, which a braced list in a range loop needs; a
  // literal and nullptr alone would not agree.
  for (const char* probe : {static_cast<const char*>("1"), static_cast<const char*>(nullptr)}) {
    ScopedEnv env("PSX_GL_PRESENT_PROBE", probe);
    present_probe_forget();
    gl_fill(0, 0, 320, 240, 0x001F);
    testing::internal::CaptureStdout();
    present_oversize(0, 0, 320, 240, 0, 1);
    testing::internal::GetCapturedStdout();
    const GlPresentRingEntry e = LastEntry();
    // Without the switch the colours stay 0 and vram_valid is clear, so a reader of the ring must
    // look at that flag before taking 0 for black.
    const int want = probe ? 0xF8 : 0;
    EXPECT_EQ(e.centre_rgb[0], want) << (probe ? "probing" : "not probing");
    EXPECT_EQ(e.centre_rgb[1], 0);
    EXPECT_EQ(e.vram_rgb[0], want);
    EXPECT_EQ(e.vram_valid, probe ? 1 : 0);
    EXPECT_EQ(e.gl_error, 0);
  }
}

TEST_F(Present, CpuPresentShortFramesCropAndFill) {
  struct Case {
    int ww, wh, w, h, crop;
    const char* fill;
    std::vector<int> image;
  };
  // A frame of 180 lines keeps its line height: 1080 * 180 / 240 = 810 lines, centred with 135
  // above and below. Filling the screen stretches it instead. A crop of 160 out of 320 columns
  // halves the width from 1440 to 720, and the image stays at the left edge.
  const Case cases[] = {
      {1440, 1080, 320, 180, 0, nullptr, {0, 135, 1440, 810}},
      {1440, 1080, 320, 180, 0, "1", {0, 0, 1440, 1080}},
      {1440, 1080, 320, 240, 160, nullptr, {0, 0, 720, 1080}},
      {1920, 1080, 640, 480, 0, nullptr, {240, 0, 1440, 1080}},
  };
  for (const Case& c : cases) {
    Resize(c.ww, c.wh);
    ScopedEnv fill("PS1_TOLVANE_FILL_SCREEN", c.fill);
    // Green with full alpha is the same word in the frame's byte order and in the read-back's, so
    // one constant serves for both.
    const std::vector<uint32_t> px(static_cast<size_t>(c.w) * c.h, 0xFF00FF00u);  // green, 0xAARRGGBB
    testing::internal::CaptureStdout();
    present(px.data(), c.w, c.h, 1, 1, c.crop);
    testing::internal::GetCapturedStdout();
    const GlPresentRingEntry e = LastEntry();
    EXPECT_EQ(e.path, 2);
    EXPECT_EQ(Rect(e.image), c.image) << c.ww << "x" << c.wh << " " << c.w << "x" << c.h;
    const int cx = c.image[0] + c.image[2] / 2, cy = c.image[1] + c.image[3] / 2;
    EXPECT_EQ(Pixel(cx, cy), 0xFF00FF00u);
    // Only a letterboxed image has a row beneath it to look at; elsewhere the row would lie
    // outside the target.
    if (c.image[1] > 0) {
      EXPECT_EQ(Pixel(cx, c.image[1] - 1), kBlack);
    }
  }
}

TEST_F(Present, BlankClearsTheWindow) {
  gl_fill(0, 0, 320, 240, 0x001F);
  // Puts a red picture on the window first, so the black pixel afterwards must come from the blank
  // present.
  testing::internal::CaptureStdout();
  present_oversize(0, 0, 320, 240, 0, 1);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  present_blank();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TOLVANE_PRESENT path=3 source=0x0 drawable=1920x1080 image_rect=0,0,1920,1080\n");
  EXPECT_EQ(Pixel(960, 540), kBlack);
  EXPECT_EQ(LastEntry().path, 3);
}

// Kind-7 timeline events recorded since `from`.
int elided_events(uint64_t from) {
  int n = 0;
  for (uint64_t s = from; s < gpu_timeline_total(); ++s) {
    // Events that cannot be fetched are left out, so the count covers just those still readable.
    GpuTimelineEvent ev{};
    if (gpu_timeline_get(s, &ev) && ev.kind == 7 && ev.a == 2) ++n;
  }
  return n;
}

TEST_F(Present, UnchangedVramPresentIsElidedUnlessSomethingAsksForIt) {
  testing::internal::CaptureStdout();
  present_oversize(0, 0, 320, 240, 0, 1);
  // Taken after the first present, which has to draw; the comparison covers the identical second
  // one, which must raise only the elided counter and leave one timeline event.
  const uint64_t from = gpu_timeline_total();
  const PresentCounters before = present_counters();
  present_oversize(0, 0, 320, 240, 0, 1);
  PresentCounters now = present_counters();
  EXPECT_EQ(now.presents, before.presents);
  EXPECT_EQ(now.elided, before.elided + 1);
  EXPECT_EQ(now.swaps, before.swaps);
  EXPECT_EQ(elided_events(from), 1);

  struct Trigger {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture. That is why the overlay below is
    // static.
    void (*apply)();
    int draws;  // presents that draw before elision returns
  };
  static PresentRecordOverlay visible{};
  visible.visible = 1;
  const Trigger triggers[] = {
      {"overlay visible", [] { present_set_record_overlay(&visible); }, 1},
      {"dirty cell", [] { gl_fill(300, 200, 4, 4, 0x7FFF); }, 1},
      {"gamma change", [] { set_post_gamma(1.5f); }, 2},
      {"invalidate", [] { invalidate_present(); }, 1},
      {"other rectangle", [] {}, 1},
  };
  int x = 0;
  for (const Trigger& t : triggers) {
    // The last row changes the rectangle itself, and x stays 16 for all its presents, so only the
    // first of them is new.
    if (std::string(t.what) == "other rectangle") x = 16;
    t.apply();
    const uint64_t p0 = present_counters().presents;
    present_oversize(x, 0, 320, 240, 0, 1);
    // A visible overlay forces drawing as long as it is set. Taking it away after the first
    // present lets the other two show whether elision comes back; after a gamma change one more
    // present draws before it does.
    present_set_record_overlay(nullptr);
    present_oversize(x, 0, 320, 240, 0, 1);
    present_oversize(x, 0, 320, 240, 0, 1);
    EXPECT_EQ(present_counters().presents - p0, static_cast<uint64_t>(t.draws)) << t.what;
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(Present, OverlayLayersArePlacedAndScaledByWindowHeight) {
  // Overlay pixels have blue in the low byte, the read-back has red there, so blue 0xFF0000FF is
  // expected as 0xFFFF0000 below.
  const std::vector<uint32_t> blue(4 * 2, 0xFF0000FFu), green(10 * 10, 0xFF00FF00u);
  PresentRecordOverlay o{};
  // Bits 0 and 1 switch on the first two layers; each bit belongs to the same index in the size
  // and pixel arrays.
  o.layer_bits = 3;
  o.widths[0] = 4;
  o.heights[0] = 2;
  o.layers[0] = blue.data();
  o.widths[1] = 10;
  o.heights[1] = 10;
  o.layers[1] = green.data();
  present_set_record_overlay(&o);
  testing::internal::CaptureStdout();
  present_blank();
  testing::internal::GetCapturedStdout();
  present_set_record_overlay(nullptr);
  // 1080 lines: scale 2, margin 16. The OSD is 8 x 4 at (16, 16) from the top.
  const int top = h_ - 1;
  // The first layer covers columns 16 to 23 and rows 16 to 19 from the top. Both corners are
  // checked, then the pixels just past the right, lower and left edges.
  EXPECT_EQ(Pixel(16, top - 16), 0xFFFF0000u);
  EXPECT_EQ(Pixel(23, top - 19), 0xFFFF0000u);
  EXPECT_EQ(Pixel(24, top - 16), kBlack);
  EXPECT_EQ(Pixel(16, top - 20), kBlack);
  EXPECT_EQ(Pixel(15, top - 16), kBlack);
  // Layer 2: 20 x 20 at the right margin, centred vertically.
  EXPECT_EQ(Pixel(1920 - 16 - 20, top - 530), 0xFF00FF00u);
  // The 20-pixel square spans columns 1884 to 1903 and, from (1080 - 20) / 2, rows 530 to 549 from
  // the top. This is its last column and row.
  EXPECT_EQ(Pixel(1920 - 16 - 1, top - 549), 0xFF00FF00u);
  EXPECT_EQ(Pixel(1920 - 16, top - 530), kBlack);
  EXPECT_EQ(Pixel(1920 - 16 - 21, top - 530), kBlack);
}

TEST_F(Present, OverlayPastTheRightEdgeIsSqueezedNotCropped) {
  std::vector<uint32_t> img(100 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 100; ++x) img[y * 100 + x] = x < 50 ? 0xFFFF0000u : 0xFF0000FFu;  // red | blue
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // A known black background, so the pixel left of the overlay shows that nothing was drawn there.
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  present_draw_overlay(img.data(), 100, 4, 100, 4, w_ - 10, 0, w_, h_);
  EXPECT_EQ(Pixel(w_ - 11, h_ - 1), kBlack);
  // Only 10 columns are left for an image 100 wide. Cropping would show red in all of them;
  // squeezing brings the blue half in, so the last column is blue.
  EXPECT_EQ(Pixel(w_ - 10, h_ - 1), 0xFF0000FFu);
  EXPECT_EQ(Pixel(w_ - 1, h_ - 1), 0xFFFF0000u);
}

TEST_F(Present, HoldLastShowsTheWindowCopyWithoutOverlays) {
  // Before the first present there is no copy to show, and the call says so with 0.
  EXPECT_EQ(present_hold_last(), 0);
  gl_fill(0, 0, 320, 240, 0x001F);
  testing::internal::CaptureStdout();
  present_oversize(0, 0, 320, 240, 0, 1);
  testing::internal::GetCapturedStdout();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Paints the window blue, so both the red picture and the black bar found afterwards must have
  // come from the kept copy.
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  EXPECT_EQ(present_hold_last(), 1);
  EXPECT_EQ(Rgb(960, 540), kRed);
  EXPECT_EQ(Pixel(100, 540), kBlack);
}

TEST_F(Present, SettingsClampAndFallBack) {
  struct Gamma {
    float in, stored;
  };
  // Gamma is held between 0.5 and 3, a value very near 1 becomes exactly 1, and values that are
  // not finite fall back to 1.
  for (const Gamma& g :
       {Gamma{1.004f, 1.0f}, Gamma{10.0f, 3.0f}, Gamma{0.1f, 0.5f}, Gamma{2.2f, 2.2f},
        Gamma{std::numeric_limits<float>::quiet_NaN(), 1.0f}, Gamma{std::numeric_limits<float>::infinity(), 1.0f}}) {
    set_post_gamma(g.in);
    EXPECT_EQ(get_post_gamma(), g.stored) << g.in;
  }
  // An aspect with a zero side is replaced as a whole by 4:3; the return value is the width in
  // use.
  EXPECT_EQ(set_display_aspect(0, 9), 4);
  EXPECT_EQ(g_pset.aspect_h, 3);
  EXPECT_EQ(set_display_aspect(16, 9), 16);
  set_fmv_filter(2);
  // 4 is out of range and ignored, so the filter keeps the 2 set before it.
  set_fmv_filter(4);
  EXPECT_EQ(g_pset.fmv_filter, 2u);
  for (float s : {2.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    set_scanlines(1, s);
    // A start value outside the range shows a getter that does not write. A strength that is not a
    // number would fail both comparisons below.
    float got = -5;
    EXPECT_EQ(get_scanlines(&got), 1);
    EXPECT_GE(got, 0.0f) << s;
    EXPECT_LE(got, 1.0f) << s;
  }
  EXPECT_EQ(fmv_chroma(5), 1);
  EXPECT_EQ(present_d24(0), 0);
  // Asks the driver first whether it takes adaptive sync. Where it refuses -1, the setting must
  // fall back to an interval of 1.
  const bool adaptive = sdl::GL_SetSwapInterval(-1);
  set_swap_interval(-1);
  EXPECT_EQ(g_swap_interval.load(), adaptive ? -1 : 1);
}

TEST_F(Present, BezelBehindTheImageOnlyWhenTheImageLeavesRoom) {
  // Bezel bytes are in red, green, blue, alpha order, so this pixel reads back as 0xFFFF0000.
  const std::vector<uint8_t> rgba = {0, 0, 255, 255};  // one blue pixel
  EXPECT_EQ(set_bezel(rgba.data(), 1, 1), 1);
  EXPECT_TRUE(has_bezel());
  gl_fill(0, 0, 320, 240, 0x001F);
  testing::internal::CaptureStdout();
  present_oversize(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(Pixel(100, 540), 0xFFFF0000u);  // the bezel, left of the picture
  EXPECT_EQ(Rgb(960, 540), kRed);
  {
    ScopedEnv fill("PS1_TOLVANE_FILL_SCREEN", "1");
    gl_fill(0, 0, 16, 16, 0x001F);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Green is neither the bezel nor the picture, so it survives only if the bezel is not drawn.
    // An image as large as the window leaves it no room.
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    present_draw_bezel(w_, h_, 0, 0, w_, h_);
    EXPECT_EQ(Pixel(100, 540), 0xFF00FF00u);  // covered: not drawn
  }
  testing::internal::GetCapturedStdout();
  // Null pixels remove the bezel, and that counts as success.
  EXPECT_EQ(set_bezel(nullptr, 0, 0), 1);
  EXPECT_FALSE(has_bezel());
}

TEST_F(Present, ChromaSmoothingOnlyForTwentyFourBitFrames) {
  // A one-texel colour spike in grey: smoothing spreads its chroma.
  std::vector<uint32_t> px(8 * 6, 0xFF808080u);
  // Row 3, column 4 of the frame. It covers window columns 40 to 49, so the pixel read at (45, 25)
  // lies in its middle, away from filtered edges.
  px[3 * 8 + 4] = 0xFFFF0000u;
  Resize(80, 60);
  ScopedEnv fill("PS1_TOLVANE_FILL_SCREEN", "1");  // no short-frame squeeze
  fmv_chroma(1);
  // The loop value doubles as the expected rise of the statistics: no smoothing pass for an
  // ordinary frame, one for a 24-bit frame, although smoothing is enabled in both rounds.
  for (int d24 : {0, 1}) {
    present_d24(d24);
    const uint64_t before = fmv_chroma_stats();
    testing::internal::CaptureStdout();
    present(px.data(), 8, 6, 0, 1, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fmv_chroma_stats() - before, static_cast<uint64_t>(d24));
    // 10 x 10 pixels per texel; (4, 3) from the top is rows 20..29 from the bottom.
    const uint32_t spike = Pixel(45, 25);
    const GlPresentRingEntry e = LastEntry();
    // The pixel position assumes exactly 10 window pixels per texel, so a differently placed image
    // has to stop the test.
    ASSERT_EQ(Rect(e.image), (std::vector<int>{0, 0, 80, 60}));
    if (d24)
      EXPECT_NE(spike, 0xFF0000FFu) << std::hex << spike;
    else
      EXPECT_EQ(spike, 0xFF0000FFu) << std::hex << spike;
  }
}

// Gamma 1 presents every colour as it is (the program without the gamma step
// draws it); any other gamma brightens a mid grey through the one with it.
TEST_F(Present, GammaOneKeepsTheColourAndOtherGammasBrightenIt) {
  struct Case {
    float gamma;
    bool brighter;
  };
  // Gamma 1 comes again at the end to show that a gamma used in between leaves no trace in the
  // plain path.
  for (const Case c : {Case{1.0f, false}, Case{2.2f, true}, Case{1.0f, false}}) {
    set_post_gamma(c.gamma);
    gl_fill(0, 0, 320, 240, 0x3DEF);  // grey of 15 in every channel
    testing::internal::CaptureStdout();
    EXPECT_TRUE(present_oversize(0, 0, 320, 240, 0, 1));
    testing::internal::GetCapturedStdout();
    // Each channel holds 15 of 31, which presents as 15 * 8 = 0x78 = 120. Brightened grey must
    // exceed 140, well beyond rounding.
    const uint32_t g = Rgb(960, 540) & 0xFF;
    if (c.brighter) {
      EXPECT_GT(g, 0x78u + 20) << c.gamma;
    } else {
      EXPECT_EQ(Rgb(960, 540), 0x787878u) << c.gamma;
    }
  }
  set_post_gamma(1.0f);
}

TEST_F(Present, ScanlinesDarkenLineEdgesByStrength) {
  // 4 lines drawn into 60 rows: 15 output rows per line, full gate. The
  // half-texel inset puts line centres at rows 0, 20, 40 and edges at 10, 30, 50.
  const std::vector<uint32_t> px(4 * 4, 0xFFFFFFFFu);
  Resize(80, 60);
  ScopedEnv fill("PS1_TOLVANE_FILL_SCREEN", "1");  // no short-frame squeeze
  set_scanlines(1, 1.0f);
  testing::internal::CaptureStdout();
  present(px.data(), 4, 4, 0, 1, 0);
  testing::internal::GetCapturedStdout();
  // Rows count from the bottom. Row 20 is the centre of a line and must stay nearly white, while
  // row 30 lies between two lines and must be dark at full strength.
  const uint32_t centre = Pixel(40, 20) & 0xFF, edge = Pixel(40, 30) & 0xFF;
  EXPECT_GE(centre, 250u);
  EXPECT_LE(edge, 60u);
  set_scanlines(1, 0.5f);
  testing::internal::CaptureStdout();
  present(px.data(), 4, 4, 0, 1, 0);
  testing::internal::GetCapturedStdout();
  const uint32_t half_edge = Pixel(40, 30) & 0xFF;
  // At half strength the edge has to lie between the two extremes: clearly brighter than at full
  // strength, but still darker than a line centre.
  EXPECT_GT(half_edge, edge + 60);
  EXPECT_LT(half_edge, 250u);
}

TEST_F(Present, WidePresentShowsTheTargetOfItsDisplayOrigin) {
  gl_set_native_wide(400, 40);
  gl_bind_wide_target(0);
  // Fills only the target bound for display origin 0. Origin 64 has none, so its present returns
  // false without drawing.
  gl_wide_fill(0, 0, 240, 0x001F);
  gl_unbind_wide_target();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(present_oversize_wide(64, 0, 240, 0));  // no target there: the caller presents another way
  EXPECT_TRUE(present_oversize_wide(0, 0, 240, 0));
  const std::string out = testing::internal::GetCapturedStdout();
  // The source is 400 wide, yet the picture keeps the 4:3 rectangle; the width of the wide target
  // does not change the display aspect.
  EXPECT_NE(out.find("TOLVANE_PRESENT path=1 source=400x240 drawable=1920x1080 image_rect=240,0,1440,1080"),
            std::string::npos)
      << out;
  EXPECT_EQ(Rgb(960, 540) & 0xFFFF00u, 0u);  // red, widened by the wide fill's own rule
  EXPECT_GE(Rgb(960, 540) & 0xFFu, 0xF8u);
  EXPECT_EQ(Pixel(100, 540), kBlack);
  const PresentCounters before = present_counters();
  // The wide path elides an unchanged picture in the same way as the plain VRAM path.
  present_oversize_wide(0, 0, 240, 0);
  EXPECT_EQ(present_counters().elided, before.elided + 1);
}

// While the render thread runs, the producer decides from its own mirror of
// the wide targets: the bind that makes the target is still in the ring (or
// being run) when the present is asked for, and the renderer's targets are the
// render thread's to read.
TEST_F(Present, ThreadedWidePresentIsDecidedFromTheProducersMirror) {
  // Sets the table the render thread works with before the thread starts; the calls through ops
  // below are then queued for it.
  backend_set_active_table(gl_direct_ops(), BACKEND_OPENGL);
  ASSERT_EQ(render_thread_start(2), 1);
  const RendererBackendOps* ops = gl_backend_ops();
  ops->set_native_wide(400, 40);
  ASSERT_NE(ops->bind_wide_target(0), nullptr);
  ops->unbind_wide_target();
  const uint64_t before = present_counters().queued;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(present_oversize_wide(64, 0, 240, 0)) << "no target there";
  EXPECT_TRUE(present_oversize_wide(0, 0, 240, 0)) << "queued behind the bind that makes its target";
  // Waits until the queued commands have run. The present prints its line on the render thread, so
  // ending the capture earlier could let it through.
  gl_sync_named("check");
  testing::internal::GetCapturedStdout();
  // Just the accepted present was queued; the refused one never reached the ring.
  EXPECT_EQ(present_counters().queued, before + 1);
  render_thread_stop();
  backend_set_active_table(nullptr, BACKEND_SOFTWARE);
}

// The overlay layers of a present record belong to the render thread that is
// presenting it: a present made meanwhile on another thread draws the
// providers' layers (none here), not the record's.
TEST_F(Present, ARecordsOverlaySnapshotServesOnlyTheThreadPresentingIt) {
  const std::vector<uint32_t> black(4 * 4, 0xFF000000u);
  const std::vector<uint32_t> menu(4 * 4, 0xFF0000FFu);
  PresentRecordOverlay snap{};
  snap.visible = 1;
  snap.layer_bits = 1 << 3;
  snap.widths[3] = 4;
  snap.heights[3] = 4;
  snap.layers[3] = menu.data();
  std::mutex m;
  std::condition_variable cv;
  // Steps of the handshake: 1 means the other thread has its snapshot set, 2 means the present
  // here is finished and the snapshot may go.
  int stage = 0;
  // A std::thread destroyed while still joinable ends the program, so nothing between this line
  // and the join may leave the test early.
  std::thread render([&] {
    present_set_record_overlay(&snap);
    std::unique_lock<std::mutex> g(m);
    stage = 1;
    cv.notify_all();
    // The condition is tested again after each wake-up, so a spurious one does not release the
    // snapshot while the main thread still presents.
    cv.wait(g, [&] { return stage == 2; });
    present_set_record_overlay(nullptr);
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return stage == 1; });
  }
  testing::internal::CaptureStdout();
  // The frame is black and the other thread's layer is red. A snapshot shared between threads
  // would colour the centre.
  present(black.data(), 4, 4, 0, 1, 0);
  testing::internal::GetCapturedStdout();
  const uint32_t centre = Rgb(960, 540);
  {
    std::lock_guard<std::mutex> g(m);
    stage = 2;
  }
  cv.notify_all();
  render.join();
  EXPECT_EQ(centre, 0u) << std::hex << centre;
}

// ---- temporal blending, the mask source and the held frame ----

uint32_t Channel(uint32_t rgb, int i) {
  // Channel 0 is red, 1 green and 2 blue, matching the 0xBBGGRR words in the table below.
  return (rgb >> (8 * i)) & 0xFFu;
}

TEST_F(Present, BlendedPresentMixesTheTwoHeldFrames) {
  struct Case {
    const char* what;
    int32_t mode;
    uint16_t prev, curr;
    float alpha;
    uint32_t want;  // 0xBBGGRR
  };
  // Linear at 0.25 keeps 248 * 0.75 = 186 = 0xBA of red and adds 248 * 0.25 = 62 = 0x3E of blue.
  // The small change goes from 16 * 8 = 128 to 18 * 8 = 144, which gives 128 + 4 = 132 = 0x84.
  // Strong changes show the frame nearer to alpha unmixed.
  const Case cases[] = {
      {"linear", 0, 0x001F, 0x7C00, 0.25f, 0x3E00BA},
      {"change-adaptive snaps a strong change back", 1, 0x001F, 0x7C00, 0.25f, 0x0000F8},
      {"change-adaptive snaps a strong change forward", 1, 0x001F, 0x7C00, 0.75f, 0xF80000},
      {"change-adaptive crossfades a small change", 1, 0x0010, 0x0012, 0.25f, 0x000084},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    interp_reset_for_tests();
    set_interpolation(1, 60, 0, 30, c.mode);
    gl_fill(0, 0, 320, 240, c.prev);
    ASSERT_EQ(interp_capture_frame(g_glr.vram_fbo, 0, 0, 320, 240, 0, 1, 0, 0, 0, 1), 1);
    gl_fill(0, 0, 320, 240, c.curr);
    ASSERT_EQ(interp_capture_frame(g_glr.vram_fbo, 0, 0, 320, 240, 0, 1, 0, 0, 0, 1), 1);
    // The history swaps roles between its slots, so the test asks which one holds the older frame
    // instead of assuming an order.
    const InterpHistoryView v = interp_history_view();
    ASSERT_EQ(v.fill, 2);
    const uint64_t blended = present_counters().blended;
    // Slot 0 of present_tex is not part of the history; history index n is texture 1 + n.
    ASSERT_EQ(present_blend(g_glr.present_tex[1 + v.previous], g_glr.present_tex[1 + v.current], c.alpha, c.mode), 1);
    EXPECT_EQ(present_counters().blended, blended + 1);
    const uint32_t got = Rgb(960, 540);
    // Two steps of tolerance per channel cover rounding in the blend and in the 8-bit target.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(Channel(got, i), Channel(c.want, i), 2.0) << "channel " << i;
    EXPECT_EQ(Pixel(100, 540), kBlack);  // 4:3 of the held frames
    const GlPresentRingEntry e = LastEntry();
    EXPECT_EQ(e.path, 4);
    EXPECT_EQ(Rect(e.src), (std::vector<int>{0, 0, 320, 240}));
  }
  // Refused: without a held frame, while paused, or disabled.
  interp_reset_history();
  EXPECT_EQ(present_blend(g_glr.present_tex[1], g_glr.present_tex[2], 0.5f, 0), 0);
  ASSERT_EQ(interp_capture_frame(g_glr.vram_fbo, 0, 0, 320, 240, 0, 1, 0, 0, 0, 1), 1);
  // Pausing makes the blend return 0 even though a frame has been captured again; the same holds
  // below once interpolation is disabled.
  set_interpolation_paused(1);
  EXPECT_EQ(present_blend(g_glr.present_tex[1], g_glr.present_tex[2], 0.5f, 0), 0);
  set_interpolation_paused(0);
  ASSERT_EQ(interp_capture_frame(g_glr.vram_fbo, 0, 0, 320, 240, 0, 1, 0, 0, 0, 1), 1);
  set_interpolation(0, 60, 0, 30, 0);
  EXPECT_EQ(present_blend(g_glr.present_tex[1], g_glr.present_tex[2], 0.5f, 0), 0);
  testing::internal::GetCapturedStdout();
  interp_reset_for_tests();
}

uint64_t g_fake_ticks = 0;
// Each reading moves time on by one tick, so a loop that polls the clock until a deadline ends
// without real waiting.
uint64_t fake_ticks() {
  return ++g_fake_ticks;
}
int fake_sleep(uint64_t us) {
  // The clock is set to 1,000,000 ticks per second, so a tick is a microsecond and sleeping adds
  // its length directly; the coarse sleep converts from milliseconds.
  g_fake_ticks += us;
  return 0;
}
void fake_coarse_sleep(uint64_t ms) {
  g_fake_ticks += ms * 1000;
}

// With blending on, a VRAM present is captured and shown through blended
// presents at the present rate, also when the same frame comes again.
TEST_F(Present, VramPresentGoesThroughTemporalBlending) {
  g_fake_ticks = 1000000;
  interp_set_clock(fake_ticks, 1000000);
  const HostSleepBackend sleeps{fake_sleep, fake_coarse_sleep};
  host_sleep_backend_set(&sleeps);
  testing::internal::CaptureStdout();
  interp_reset_for_tests();
  // Set again after the reset, so the fake clock is in force when interpolation is switched on.
  interp_set_clock(fake_ticks, 1000000);
  set_interpolation(1, 60, 0, 30, 0);
  gl_fill(0, 0, 320, 240, 0x001F);
  const PresentCounters before = present_counters();
  present_oversize(0, 0, 320, 240, 0, 1);
  present_oversize(0, 0, 320, 240, 0, 1);
  // The sleep functions are taken out before the checks, while the local record they came from
  // still exists.
  host_sleep_backend_set(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  const PresentCounters now = present_counters();
  // With blending on, neither the plain present counter nor the elided one moves: the repeated
  // frame is captured as a second guest frame, since its blended presents are still due.
  EXPECT_EQ(now.presents, before.presents);
  EXPECT_EQ(now.elided, before.elided);
  // Two guest frames at 30 Hz shown at 60 Hz make about four presents; three are required, so one
  // may fall away.
  EXPECT_GE(now.blended - before.blended, 3u);  // two presents per guest frame
  EXPECT_EQ(interp_history_view().captures, 2u);
  EXPECT_EQ(Rgb(960, 540), kRed);
  EXPECT_EQ(last_frame_target().state, 2);
  EXPECT_NE(out.find("TOLVANE_PRESENT path=4 source=320x240 drawable=1920x1080 image_rect=240,0,1440,1080"),
            std::string::npos)
      << out;
  interp_reset_for_tests();
}

TEST_F(Present, MaskSourceIsTheSceneDepthStencilOfTheShownRectangle) {
  testing::internal::CaptureStdout();
  // A bloom strength above 0 is what makes the mask needed.
  set_bloom(1.0f);
  present_oversize(8, 4, 320, 240, 0, 1);
  const PostMaskEye& e = post_mask_source().eye0;
  EXPECT_EQ(e.renderbuffer, g_glr.vram_rb);
  // The mask covers the whole 1024 x 512 VRAM surface, and the corners pick the shown part: 8 +
  // 320 = 328 and 4 + 240 = 244.
  EXPECT_EQ(e.width, 1024);
  EXPECT_EQ(e.height, 512);
  EXPECT_EQ((std::vector<int>{e.x0, e.y0, e.x1, e.y1}), (std::vector<int>{8, 4, 328, 244}));
  EXPECT_EQ(post_mask_source().captured, 0);  // used up by the run
  set_bloom(0.0f);
  // Another x makes this present draw instead of being elided, so the mask source is decided anew,
  // now without a user.
  present_oversize(16, 4, 320, 240, 0, 1);
  EXPECT_EQ(post_mask_source().eye0.renderbuffer, 0u);
  testing::internal::GetCapturedStdout();
}

TEST_F(Present, HeldRealFrameIsKeptInsteadOfSwapped) {
  testing::internal::CaptureStdout();
  gl_fill(0, 0, 320, 240, 0x001F);
  // While holding is on, a real frame is drawn and kept in a framebuffer of the drawable's size,
  // and the swap is left to whoever shows it.
  present_frame_hold(1);
  const uint64_t swaps = present_counters().swaps;
  present_oversize(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(present_counters().swaps, swaps);
  PresentHeldFrame held = present_held_frame();
  EXPECT_EQ(held.ready, 1);
  EXPECT_EQ(held.w, 1920);
  EXPECT_EQ(held.h, 1080);
  EXPECT_EQ(glt::read_rgba(held.fbo, 960, 540, 1, 1)[0] & 0xFFFFFFu, kRed);
  // The kept copy is the whole window picture including its black bars, not just the image.
  EXPECT_EQ(glt::read_rgba(held.fbo, 100, 540, 1, 1)[0], kBlack);
  present_held_frame_shown();
  // Reporting the frame as shown clears ready, so the same frame is not taken twice.
  EXPECT_EQ(present_held_frame().ready, 0);
  Resize(640, 480);
  // The held target follows the new window size, and a new frame makes it ready again.
  present_oversize(16, 0, 320, 240, 0, 1);
  held = present_held_frame();
  EXPECT_EQ(held.w, 640);
  EXPECT_EQ(held.h, 480);
  EXPECT_EQ(held.ready, 1);
  present_frame_hold(0);
  present_oversize(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(present_counters().swaps, swaps + 1);
  testing::internal::GetCapturedStdout();
}

// A drawable wider than any texture leaves the held-frame target incomplete:
// the line is printed and the frame is swapped as usual.
TEST_F(Present, AnIncompleteHeldFrameTargetIsReportedAndTheFrameSwapped) {
  GLint limit = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  // Does not use Resize, because its read-back texture would exceed the same limit and fail before
  // the present is reached.
  sdl::SetWindowSize(glt::gl_window(), limit + 64, 64);
  sdl::SyncWindow(glt::gl_window());
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  // Many window systems cap the size. Without a drawable beyond the limit the failure cannot
  // occur, so the test is skipped rather than passed.
  if (dw <= limit) GTEST_SKIP() << "the window cannot be wider than " << limit;
  present_frame_hold(1);
  const uint64_t swaps = present_counters().swaps;
  testing::internal::CaptureStdout();
  present_oversize(0, 0, 320, 240, 0, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("quillrune: GL FBO incomplete (0x"), std::string::npos) << out;
  EXPECT_EQ(present_counters().swaps, swaps + 1);
  // After the failure no texture is kept and ready stays clear, so nobody shows an incomplete
  // frame; the frame itself was swapped and no GL error is left behind.
  EXPECT_EQ(present_held_frame().tex, 0u);
  EXPECT_EQ(present_held_frame().ready, 0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Records as the render thread's executor sees them.
std::vector<uint8_t> g_record;
int16_t g_opcode = 0;
void keep_record(void*, const RingRecordHeader* h, const uint8_t* payload) {
  // Lets only the two present opcodes through, so other records in the ring do not overwrite the
  // kept one. The payload is copied because the test reads it after the ring has stopped.
  if (h->opcode == 31 || h->opcode == 32) {
    g_opcode = h->opcode;
    g_record.assign(payload, payload + h->payload_bytes);
  }
}
// The ring expects a context callback; these records are only copied, so there is nothing to make
// current.
void no_context(void*, int32_t) {}

TEST(PresentRecordLayout, ArgumentsAndImagesInFlagOrder) {
  const std::vector<uint32_t> osd = {0x11111111u, 0x22222222u}, menu = {0x33333333u};
  PresentRecordOverlay o{};
  o.visible = 1;
  // Bits 0 and 3, which makes 9. The gap in the middle shows how layers that are switched off are
  // stored.
  o.layer_bits = 1 | 8;
  o.widths[0] = 2;
  o.heights[0] = 1;
  o.layers[0] = osd.data();
  o.widths[3] = 1;
  o.heights[3] = 1;
  o.layers[3] = menu.data();
  o.layer3_opacity = 0.25f;
  RingConfig cfg{};
  cfg.ring_bytes = 1u << 20;
  cfg.max_frames = 2;
  cfg.execute = keep_record;
  cfg.context = no_context;
  ASSERT_EQ(ring_start(&cfg), 1);
  present_set_record_overlay(&o);
  const int32_t args[6] = {16, 8, 320, 240, 1, 0};
  EXPECT_EQ(present_enqueue(31, 6, args), 1);
  // The overlay is withdrawn without waiting for the ring, so the record must already carry its
  // own copy of flags and pixels.
  present_set_record_overlay(nullptr);
  ring_wait_drained();
  // Draining and stopping come before any look at g_record, which the executor fills from the
  // ring's side.
  ring_stop();
  // The fixed part takes 80 bytes, followed by three pixels of 4 bytes: 92 in all.
  ASSERT_EQ(g_record.size(), 80u + 4 * 3);
  EXPECT_EQ(g_opcode, 31);
  PresentRecord r;
  std::memcpy(&r, g_record.data(), sizeof r);
  EXPECT_EQ(r.overlay_visible, 1);
  EXPECT_EQ(r.layer_bits, 9);
  // Layers that are off have zero width and height and add no pixels.
  EXPECT_EQ(std::vector<int>(r.widths, r.widths + 4), (std::vector<int>{2, 0, 0, 1}));
  EXPECT_EQ(std::vector<int>(r.heights, r.heights + 4), (std::vector<int>{1, 0, 0, 1}));
  EXPECT_EQ(r.layer3_opacity, 0.25f);
  EXPECT_EQ(std::vector<int>(r.args, r.args + 6), (std::vector<int>{16, 8, 320, 240, 1, 0}));
  EXPECT_EQ(r.arg_count, 6);
  uint32_t px[3];
  std::memcpy(px, g_record.data() + 80, sizeof px);
  // The two pixels of layer 0 are followed directly by the one of layer 3, so a reader finds each
  // image by adding up the sizes of the layers before it.
  EXPECT_EQ(std::vector<uint32_t>(px, px + 3), (std::vector<uint32_t>{0x11111111u, 0x22222222u, 0x33333333u}));
}

}  // namespace
