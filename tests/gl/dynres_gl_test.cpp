// Dynamic resolution in the renderer: the levels a request reaches, the
// rectangles a resize keeps at full detail, what the surfaces hold after a
// resize, refused allocations, and the request through the render ring.
#include "gl/dynres_gl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "gl/gl_proxy.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gl_fixture.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "rt_fixture.h"

using namespace glt;

namespace {

// ---- which rectangles a resize carries ----

TEST(DynresRects, DisplayAndDrawingArea) {
  // Display fields are disabled flag, x, y, width, height. The drawing area is left, top, right,
  // bottom with both ends included, so 10..100 is 91 columns. `want` lists the rectangles in the
  // order the function returns them, clipped to the 1024 x 512 VRAM: a 320 x 240 display at (960,
  // 400) keeps 64 x 112.
  struct Case {
    const char* what;
    DynresDisplay display;
    int32_t area[4];
    // 0 sets no limit. Otherwise it bounds the scaled size: at scale 4 a 640 wide display needs
    // 2560 texels, so under 1024 it is left out and the 100 x 100 area (400 texels) takes the
    // first place.
    int32_t max_dim;
    std::vector<DynresRect> want;
  } cases[] = {
      {"area inside the display", {0, 0, 0, 320, 240}, {10, 10, 100, 100}, 0, {{0, 0, 320, 240}}},
      {"area sticking out", {0, 0, 0, 320, 240}, {300, 0, 339, 239}, 0, {{0, 0, 320, 240}, {300, 0, 40, 240}}},
      {"inverted area", {0, 0, 0, 320, 240}, {200, 10, 100, 100}, 0, {{0, 0, 320, 240}}},
      {"display at x = -8", {0, -8, 16, 320, 240}, {0, 0, -1, -1}, 0, {{0, 16, 312, 240}}},
      {"display past the right edge", {0, 960, 400, 320, 240}, {0, 0, -1, -1}, 0, {{960, 400, 64, 112}}},
      {"disabled display", {1, 0, 0, 320, 240}, {10, 10, 100, 100}, 0, {{10, 10, 91, 91}}},
      {"empty display", {0, 0, 0, 0, 240}, {0, 0, 1023, 511}, 0, {{0, 0, 1024, 512}}},
      // At scale 4: 320 x 4 = 1280 fits 2048, the area beside it would need 1280 + 400 x 4.
      {"limit drops the second", {0, 0, 0, 320, 240}, {400, 0, 799, 99}, 2048, {{0, 0, 320, 240}}},
      {"limit moves the second up", {0, 0, 0, 640, 480}, {700, 0, 799, 99}, 1024, {{700, 0, 100, 100}}},
  };
  for (const Case& k : cases) {
    DynresRect kept[2];
    // At most two rectangles come back, one for the display and one for the drawing area, which is
    // what sizes `kept`. The area is returned only where the display does not already cover it.
    const int32_t n = dynres_keep_rects(4, k.display, k.area, k.max_dim, kept);
    // A fatal check, because the loop below indexes `want` with n and would read past its end if
    // the counts differed.
    ASSERT_EQ(n, static_cast<int32_t>(k.want.size())) << k.what;
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(kept[i].x, k.want[i].x) << k.what;
      EXPECT_EQ(kept[i].y, k.want[i].y) << k.what;
      EXPECT_EQ(kept[i].w, k.want[i].w) << k.what;
      EXPECT_EQ(kept[i].h, k.want[i].h) << k.what;
    }
  }
}

// ---- the resize on a real renderer ----

// A 320 x 240 15-bit display at (64, 32).
void set_display(uint32_t x, uint32_t y, uint32_t disabled) {
  // Both display ranges are zeroed, so no earlier test's range can influence the size. With these
  // values the threaded test further down sees 320 x 240 arrive at the resize hook.
  g_gpu.display_depth = 0;
  g_gpu.hres1 = 1;
  g_gpu.hres2 = 0;
  g_gpu.vres = 0;
  g_gpu.video_mode = 0;
  g_gpu.h_display_x1 = g_gpu.h_display_x2 = 0;
  g_gpu.v_display_y1 = g_gpu.v_display_y2 = 0;
  g_gpu.display_area_x = x;
  g_gpu.display_area_y = y;
  g_gpu.display_disabled = disabled;
}

// Every texel of the scale-4 surface tells where it sits inside its 4 x 4
// block: red = 16 x column + 64 x row; green 200; mask bit set.
constexpr int kRegionW = 512, kRegionH = 300;

uint32_t red(uint32_t rgba) {
  // Red is the lowest byte of a texel read as one 32-bit value, matching the way the pattern is
  // packed in SetUp.
  return rgba & 0xFF;
}

// Starts each test at scale 4 with dynamic resolution on, a known display and a painted surface.
// Because the paint encodes the position inside each 4 x 4 block, a test can tell from a red value
// which old texel a resized one was taken from.
class DynresResize : public GlRendererTest {
 protected:
  int Scale() const override { return 4; }
  void SetUp() override {
    GlRendererTest::SetUp();
    // A failed assertion in the base SetUp only leaves that function, so without this check the GL
    // calls below would run with no usable renderer.
    if (HasFatalFailure()) return;
    backend_set_active_table(gl_direct_ops(), BACKEND_OPENGL);
    // Clears the counters, so the step, refusal and deferral counts in the tests start from zero.
    dynres_gl_reset();
    ASSERT_EQ(set_dynamic_resolution(1), 4);
    set_display(64, 32, 0);
    // This area lies wholly inside the display (columns 64 to 383, rows 32 to 271), so a resize
    // has just one rectangle to carry.
    g_glr.draw_left = 100;
    g_glr.draw_top = 100;
    g_glr.draw_right = 200;
    g_glr.draw_bottom = 200;
    // The upload comes before the painting; the other way round it could replace the pattern.
    gl_upload_cpu_vram();
    // 2048 x 1200 texels. The largest red is 16 x 3 + 64 x 3 = 240, so it stays in its byte and
    // never spills into green. Texel (2, 1) of a block, for example, gets 32 + 64 = 96.
    std::vector<uint32_t> px(static_cast<size_t>(kRegionW) * 4 * kRegionH * 4);
    for (int y = 0; y < kRegionH * 4; ++y)
      for (int x = 0; x < kRegionW * 4; ++x)
        px[static_cast<size_t>(y) * kRegionW * 4 + x] = (16u * (x % 4) + 64u * (y % 4)) | (200u << 8) | (0xFFu << 24);
    glBindTexture(GL_TEXTURE_2D, g_glr.vram_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kRegionW * 4, kRegionH * 4, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  void TearDown() override {
    // The level state and g_gpu are global and outlive the fixture. They are put back before the
    // base class takes the renderer down, so the next test does not inherit them.
    dynres_gl_reset();
    set_display(0, 0, 0);
    GlRendererTest::TearDown();
  }
  DynresStatus status() {
    DynresStatus s{};
    dynres_status(&s);
    return s;
  }
  // The block of native pixel (x, y) at the current scale.
  std::vector<uint32_t> block(int x, int y) {
    // Uses the current scale, so the result has 16 entries at 4x but 4 at 2x, row after row. Index
    // 2 is therefore column 2 of the top row at 4x, and column 0 of the second row at 2x.
    const int n = g_glr.internal_scale;
    return read_rgba(g_glr.vram_fbo, x * n, y * n, n, n);
  }
};

TEST_F(DynresResize, LevelsClampAndTheCurrentOneAnswersAtOnce) {
  // Requests are clamped to 1..4: 0 and -3 both give 1, and 9 gives 4. The step count rises only
  // when the scale really changes, so the repeated 2 and the -3 after 0 leave it alone.
  struct Step {
    int32_t request;
    int32_t scale;
    uint64_t steps;
  } steps[] = {{2, 2, 1}, {2, 2, 1}, {0, 1, 2}, {-3, 1, 2}, {9, 4, 3}, {3, 3, 4}};
  for (const Step& s : steps) {
    // A request for the level already in force, or one that had to be clamped, still succeeds; the
    // caller need not compare levels first.
    EXPECT_TRUE(dynres_set_level(s.request)) << s.request;
    EXPECT_EQ(g_glr.internal_scale, s.scale) << s.request;
    EXPECT_EQ(g_glr.vram_scale, s.scale);
    const DynresStatus st = status();
    EXPECT_EQ(st.level, s.scale);
    EXPECT_EQ(st.ceiling, 4);
    EXPECT_EQ(st.steps, s.steps) << s.request;
  }
  ScaleInfo info{};
  scale_info(&info);
  EXPECT_EQ(info.internal, 3);
  EXPECT_EQ(info.dynres_ceiling, 4);
}

TEST_F(DynresResize, DisplayKeepsItsDetailAndTheRestIsReseededFrom1x) {
  ASSERT_TRUE(dynres_set_level(2));
  EXPECT_EQ(status().rects, 1);  // the drawing area lies inside the display
  // Pixel (70, 40) is inside the display. Going from 4x to 2x takes texels 0 and 2 on each axis,
  // hence 0, 32, 128 and 32 + 128 = 160. Averaging would have blurred the first to (0 + 16 + 64 +
  // 80) / 4 = 40.
  const std::vector<uint32_t> inside = block(70, 40);
  EXPECT_EQ(red(inside[0]), 0u);
  EXPECT_EQ(red(inside[1]), 32u);   // texel 2 of the old block
  EXPECT_EQ(red(inside[2]), 128u);  // row 2
  EXPECT_EQ(red(inside[3]), 160u);
  // Columns 10 and 400 lie on either side of the display but inside the painted region. Their
  // blocks are rebuilt from one sample per native pixel, so all texels are alike: red 0, green
  // 200, mask set.
  for (int x : {10, 400})
    for (uint32_t p : block(x, 10)) EXPECT_EQ(p, 200u << 8 | 0xFFu << 24) << x;  // the top-left sample, mask kept

  // Growing repeats the 2x texels. Index 2 (column 2) comes from 2x column 1, value 32, and index
  // 8 (row 2, column 0) from 2x row 1, value 128.
  ASSERT_TRUE(dynres_set_level(4));
  const std::vector<uint32_t> back = block(70, 40);
  EXPECT_EQ(red(back[0]), 0u);
  EXPECT_EQ(red(back[2]), 32u);
  EXPECT_EQ(red(back[8]), 128u);
  for (uint32_t p : block(10, 10)) EXPECT_EQ(red(p), 0u);
  // The mask stencil follows the new surface.
  EXPECT_EQ(read_stencil(g_glr.vram_fbo, 70 * 4, 40 * 4, 1, 1)[0] & 1, 1);
  // Native pixel (900, 500) is outside the painted 512 x 300 region, so its mask bit was never set
  // and the stencil must read 0 there.
  EXPECT_EQ(read_stencil(g_glr.vram_fbo, 900 * 4, 500 * 4, 1, 1)[0] & 1, 0);
}

TEST_F(DynresResize, GrowingIntoAFailedAllocationIsRefusedAndShrinkingKeepsTheLargerSurface) {
  // Makes the allocation at this one scale fail. Shrinking can do without it: the 4x surface stays
  // allocated and only part of it is used, which is why allocated_scale and internal_scale differ
  // below.
  g_gl_test.fail_surface_scale = 2;
  ASSERT_TRUE(dynres_set_level(2));
  EXPECT_EQ(g_glr.allocated_scale, 4);
  EXPECT_EQ(g_glr.internal_scale, 2);
  EXPECT_EQ(red(block(70, 40)[1]), 32u);

  // Scale 3 is not the failing one, so a surface of exactly that size replaces the 4x one. The
  // next step up then really needs new memory.
  ASSERT_TRUE(dynres_set_level(3));
  EXPECT_EQ(g_glr.allocated_scale, 3);
  g_gl_test.fail_surface_scale = 4;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(dynres_set_level(4));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "quillrune: dynamic resolution 3x -> 4x refused (the surface could not be allocated)\n");
  // A refusal leaves the old level running. The count is 1, not 2: the earlier shrink that had to
  // keep its larger surface is not a refusal.
  EXPECT_EQ(g_glr.internal_scale, 3);
  EXPECT_EQ(status().refused, 1u);
  EXPECT_EQ(status().level, 3);
}

TEST_F(DynresResize, SwitchingOffRestoresTheCeilingAtTheNextPresent) {
  ASSERT_TRUE(dynres_set_level(2));
  // Switching off reports the ceiling it will return to and makes dynres_ceiling() 0 at once, but
  // the surface stays at 2x. The way back to 4x waits as the pending level until
  // dynres_apply_pending() runs.
  EXPECT_EQ(set_dynamic_resolution(0), 4);
  EXPECT_EQ(dynres_ceiling(), 0);
  EXPECT_EQ(status().pending, 4);
  EXPECT_EQ(g_glr.internal_scale, 2);
  EXPECT_EQ(dynres_apply_pending(), 1);
  EXPECT_EQ(g_glr.internal_scale, 4);
  EXPECT_EQ(status().pending, 0);
  // The first apply returned 1 because it made a step. With nothing pending the call returns 0, so
  // it can be made at every present.
  EXPECT_EQ(dynres_apply_pending(), 0);
}

// The VRAM present applies a pending level at its end; its composition and
// swap are counted only while dynamic resolution is on.
TEST_F(DynresResize, PresentsApplyThePendingLevelAndCountTheirCostWhileOn) {
  testing::internal::CaptureStdout();
  PresentCostStats c0{}, c1{}, c2{};
  // The counters are cumulative, so the test compares snapshots rather than absolute values: c0 to
  // c1 with the feature on, c1 to c2 with it off.
  present_cost_stats(&c0);
  present_oversize(0, 0, 64, 32, 0, 1);
  present_cost_stats(&c1);
  EXPECT_EQ(c1.presents, c0.presents + 1);
  EXPECT_EQ(c1.swaps, c0.swaps + 1);
  EXPECT_GT(c1.present_ticks, c0.present_ticks);
  ASSERT_TRUE(dynres_set_level(2));
  EXPECT_EQ(set_dynamic_resolution(0), 4);
  // This present does two things: it brings the surface back to 4x through the pending level, and
  // it leaves the cost counters as they were, since dynamic resolution is already off.
  present_oversize(0, 0, 64, 32, 0, 1);
  EXPECT_EQ(g_glr.internal_scale, 4);
  EXPECT_EQ(status().pending, 0);
  present_cost_stats(&c2);
  EXPECT_EQ(c2.presents, c1.presents);
  EXPECT_EQ(c2.swaps, c1.swaps);
  testing::internal::GetCapturedStdout();
}

TEST_F(DynresResize, RequestsOfTheCurrentLevelLeaveNothingPending) {
  // dynres_request_level() only records a level, unlike dynres_set_level(), which resizes at once.
  // The current level is accepted but not recorded, which avoids a pointless resize; 0 is clamped
  // and recorded as 1.
  EXPECT_EQ(dynres_request_level(4), 1);
  EXPECT_EQ(dynres_pending_level(), 0);
  EXPECT_EQ(dynres_request_level(0), 1);
  EXPECT_EQ(dynres_pending_level(), 1);
  EXPECT_EQ(dynres_apply_pending(), 1);
  EXPECT_EQ(g_glr.internal_scale, 1);
}

TEST_F(DynresResize, TimingSwitchPrintsThePhases) {
  ScopedEnv timing("PSX_DYNRES_TIMING", "1");
  // SetUp's own reset ran before the variable was set, so the state is reset again with the switch
  // in the environment.
  dynres_gl_reset();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(dynres_set_level(2));
  const std::string out = testing::internal::GetCapturedStdout();
  // regex_match() has to cover the whole capture, so a second line or stray output fails the test
  // as well as a wrong format.
  EXPECT_TRUE(std::regex_match(out, std::regex("quillrune: dynamic resolution 4x -> 2x in [0-9.]+ ms \\(drain "
                                               "[0-9.]+, 1x\\+rects [0-9.]+, reseed [0-9.]+, rects back [0-9.]+, "
                                               "wide [0-9.]+\\)\n")))
      << out;
  const DynresStatus st = status();
  EXPECT_EQ(st.from, 4);
  EXPECT_EQ(st.to, 2);
  // The total also spans work outside these three phases, such as the drain and the wide targets,
  // so it is compared with >= and not for equality.
  EXPECT_GE(st.total_ms, st.prep_ms + st.seed_ms + st.rects_ms);
}

// A native-wide target filled green at 4x, resized to 2x: with the margin
// layout only the two 64-column margins come over, else every column.
TEST_F(DynresResize, NativeWideTargetsCarryTheirMarginsOrEverything) {
  for (int32_t fast : {1, 0}) {
    SetUp();
    gl_set_native_wide(512, 64);
    // The layout flag is set before the target is looked up, so both the target and the later
    // resize work under it.
    g_glr.wide_fast = fast;
    const GLuint old_fbo = gl_wide_target_lookup(0);
    ASSERT_NE(old_fbo, 0u);
    glBindFramebuffer(GL_FRAMEBUFFER, old_fbo);
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    ASSERT_TRUE(dynres_set_level(2));
    // The target is read through its slot, because the resize replaces the framebuffer and old_fbo
    // no longer stands for it.
    const GlWideSlot& slot = g_glr.wide[0];
    ASSERT_NE(slot.fbo, 0u);
    EXPECT_EQ(slot.alloc_scale, 2);
    EXPECT_EQ(status().wide_reallocs, 1u);
    const uint32_t green = 0xFF00FF00u;
    // Positions are native ones times the new scale 2. Column 10 is in the left margin (0 to 63),
    // column 500 in the right one (448 to 511), and column 256 in the centre, which the margin
    // layout leaves at zero.
    EXPECT_EQ(read_rgba(slot.fbo, 10 * 2, 100 * 2, 1, 1)[0], green) << fast;
    EXPECT_EQ(read_rgba(slot.fbo, 500 * 2, 300 * 2, 1, 1)[0], green) << fast;
    EXPECT_EQ(read_rgba(slot.fbo, 256 * 2, 200 * 2, 1, 1)[0], fast ? 0u : green) << fast;
    TearDown();
  }
}

TEST_F(DynresResize, ARenderPassHoldingVramDefersTheStepToThePresent) {
  // Stands in for a render pass that currently holds a 16 x 16 piece of VRAM; the return value 1
  // says that a pass is active.
  g_gl_present_hooks.pass_active = [](int* x, int* y, int* w, int* h) {
    *x = *y = 0;
    *w = *h = 16;
    return 1;
  };
  // False here means postponed, not refused: the level is kept as pending and counted under
  // `deferred`. Once the hook is gone, applying the pending level makes the same step.
  EXPECT_FALSE(dynres_set_level(2));
  EXPECT_EQ(g_glr.internal_scale, 4);
  EXPECT_EQ(status().deferred, 1u);
  EXPECT_EQ(status().pending, 2);
  g_gl_present_hooks.pass_active = nullptr;
  EXPECT_EQ(dynres_apply_pending(), 1);
  EXPECT_EQ(g_glr.internal_scale, 2);
}

TEST_F(DynresResize, WithoutTheGlBackendNothingIsAvailable) {
  // With another backend active, the ceiling, the level and the request results are all 0, and the
  // renderer's scale must stay untouched even though its GL state still exists.
  backend_set_active_table(nullptr, BACKEND_SOFTWARE);
  EXPECT_EQ(dynres_ceiling(), 0);
  EXPECT_FALSE(dynres_set_level(2));
  EXPECT_EQ(dynres_request_level(2), 0);
  EXPECT_EQ(status().level, 0);
  EXPECT_EQ(g_glr.internal_scale, 4);
}

// ---- the request through the render ring ----

struct Seen {
  // The resize hook writes from the render thread while the test reads from its own, so each
  // access to the steps made while that thread runs takes this mutex.
  std::mutex m;
  std::vector<std::vector<int32_t>> steps;
};
// The hook below captures nothing and receives no context pointer, so it reaches the record
// through this function.
Seen& seen() {
  static Seen s;
  return s;
}

class DynresThreaded : public rtf::RenderThreadTest {
 protected:
  void SetUp() override {
    rtf::RenderThreadTest::SetUp();
    RenderThreadLink l = rtf::scripted_link();
    // One entry per resize: level, disabled flag, then display x, y, width and height, in the
    // order the test compares them.
    l.dynres_resize = [](int32_t level, int32_t disabled, const uint32_t d[4]) {
      std::lock_guard<std::mutex> g(seen().m);
      seen().steps.push_back({level, disabled, static_cast<int32_t>(d[0]), static_cast<int32_t>(d[1]),
                              static_cast<int32_t>(d[2]), static_cast<int32_t>(d[3])});
    };
    render_thread_set_link(&l);
    // The record is static and shared by the tests of this fixture, so it is emptied before each
    // one.
    seen().steps.clear();
    set_display(64, 32, 1);
  }
  void TearDown() override {
    set_display(0, 0, 0);
    rtf::RenderThreadTest::TearDown();
  }
  std::string last_sync() {
    // Fetches a single entry of the sync log; an empty string means nothing has been logged.
    RingSyncLogEntry e[1];
    return ring_sync_log(e, 1) ? e[0].name : "";
  }
};

TEST_F(DynresThreaded, StepsTravelAsOpcode36WithTheDisplay) {
  start();
  ASSERT_EQ(proxy_view().scale, 2);
  EXPECT_EQ(dynres_step_threaded(2), 1);  // the level last requested: nothing written
  EXPECT_EQ(dynres_step_threaded(3), 1);
  // The proxy's scale changes as soon as the step is written, before the render thread has carried
  // it out. The hook's record is complete only after the ring has drained.
  EXPECT_EQ(proxy_view().scale, 3);
  ring_wait_drained();
  {
    std::lock_guard<std::mutex> g(seen().m);
    // Exactly one entry shows that the request for the current level 2 wrote no command.
    ASSERT_EQ(seen().steps.size(), 1u);
    EXPECT_EQ(seen().steps[0], (std::vector<int32_t>{3, 1, 64, 32, 320, 240}));
  }
  EXPECT_EQ(ring_held(), 0);

  // A full ring: the caller parks the render thread and resizes itself.
  void* p = ring_reserve(OP_SET_DITHER, 0, 4);
  ASSERT_NE(p, nullptr);
  // This reservation is left open until ring_commit() below. The step asked for in between cannot
  // go through the ring, so it returns 0 and the log names the sync "dyn_step".
  std::memset(p, 0, 4);
  EXPECT_EQ(dynres_step_threaded(4), 0);
  EXPECT_EQ(last_sync(), "dyn_step");
  ring_commit();
  render_thread_service();
}

TEST_F(DynresThreaded, A24BitDisplayParksTheRenderThreadInstead) {
  start();
  // With a 24-bit display the step is not written to the ring. The return value 0 tells the caller
  // to resize itself, and the ring stays held so that it can.
  g_gpu.display_depth = 1;
  EXPECT_EQ(dynres_step_threaded(3), 0);
  EXPECT_EQ(last_sync(), "depth24");
  EXPECT_EQ(ring_held(), 1);
  EXPECT_EQ(dynres_step_threaded(3), 0);  // held: the caller owns GL already
  std::lock_guard<std::mutex> g(seen().m);
  // Neither call reached the resize hook: both left the work to the calling thread.
  EXPECT_TRUE(seen().steps.empty());
}

}  // namespace
