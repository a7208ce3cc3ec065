// Generated frames drawn by the OpenGL renderer on Mesa: records go through
// the executor as the render thread runs them, frame generation plans at the
// present and draws the generated frame into its own target, and the
// renderer's drawing state and VRAM surface are as they were afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gl/framegen_internal.h"
#include "gl/framegen_reproject.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_fixture.h"
#include "gl/gl_proxy.h"
#include "gl/present.h"
#include "gl/render_ring.h"
#include "gl/ring_exec.h"

namespace {

class FramegenDraw : public glt::GlRendererTest {
 protected:
  void SetUp() override {
    GlRendererTest::SetUp();
    if (HasFatalFailure()) return;
    present_paths_reset();
    framegen_set_link(nullptr);
    framegen_rec_reset();
    framegen_counters_reset();
    frame_generation_method(0);
    frame_generation(1);
    framegen_set_rates(60.0, 59.94);
  }
  void TearDown() override {
    frame_generation(0);
    framegen_set_rates(0.0, 0.0);
    g_fg.guest_hz.store(0.0);
    framegen_rec_reset();
    framegen_counters_reset();
    present_paths_reset();
    ring_exec_reset();
    GlRendererTest::TearDown();
  }
  void run(int16_t opcode, std::vector<int32_t> words) {
    RingRecordHeader h{0, opcode, 0, static_cast<uint32_t>(words.size() * 4), 0};
    ring_execute(nullptr, &h, reinterpret_cast<const uint8_t*>(words.data()));
  }
  // A present record of buffer y: the VRAM path (x, y, 320 x 240), or the
  // native-wide one (display x, y, height 240).
  void present(int y, bool wide = false) {
    PresentRecord r{};
    r.args[0] = 0, r.args[1] = y, r.args[2] = wide ? 240 : 320, r.args[3] = wide ? 0 : 240;
    r.arg_count = wide ? 4 : 6;
    std::vector<int32_t> words(sizeof r / 4);
    std::memcpy(words.data(), &r, sizeof r);
    run(wide ? OP_PRESENT_WIDE : OP_PRESENT_AREA, words);
  }
  // Frame n of a 30 fps game: drawn into buffer n & 1, a triangle that moves
  // by 8 pixels a frame over a filled background, then shown twice. With
  // `blended` the triangle alone is half-transparent (average); with `wide`
  // the frame is drawn into its native-wide target too and shown through the
  // native-wide path.
  void frame(int n, bool blended = false, bool wide = false) {
    const int y = (n & 1) * 240;
    if (wide) run(OP_BIND_WIDE_TARGET, {0});
    run(OP_SET_DRAW_AREA, {0, y, 319, y + 239});
    run(OP_SET_DRAW_OFFSET, {0, y});
    run(OP_FILL, {0, y, 320, 240, 0x0010});
    run(OP_SET_SEMI_TRANSPARENCY, {blended ? 1 : 0, 0});
    run(OP_FLAT_TRIANGLE, {40 + 8 * n, y + 40, 120 + 8 * n, y + 40, 40 + 8 * n, y + 140, 0x7C00});
    if (blended) run(OP_SET_SEMI_TRANSPARENCY, {0, 0});
    present(y, wide);
    present(y, wide);
  }
};

TEST_F(FramegenDraw, AGeneratedFrameLeavesTheRendererAsItWas) {
  glt::ScopedEnv force("PSX_FRAME_GEN_FORCE", "1");
  frame_generation(1);
  for (int n = 0; n < 4; ++n) frame(n);
  gl_flush_untextured();
  gl_flush_textured();
  run(OP_SET_MASK_BITS, {1, 1});
  run(OP_SET_TEXTURE_WINDOW, {0x12345});
  run(OP_SET_TEXTURE_MODULATION, {100, 90, 80, 0});

  const std::vector<uint32_t> vram = glt::read_rgba(g_glr.vram_fbo, 0, 0, 1024, 512);
  const uint64_t generated = framegen_counters().generated.load();

  // Frame 4 is drawn and shown: the plan's first generated frame follows at once.
  const int y = 0;
  run(OP_SET_DRAW_AREA, {0, y, 319, y + 239});
  run(OP_SET_DRAW_OFFSET, {0, y});
  run(OP_FLAT_TRIANGLE, {72, y + 40, 152, y + 40, 72, y + 140, 0x7C00});
  run(OP_SET_MASK_BITS, {1, 1});
  run(OP_SET_TEXTURE_WINDOW, {0x12345});
  run(OP_SET_TEXTURE_MODULATION, {100, 90, 80, 0});
  gl_flush_untextured();
  gl_flush_textured();
  const std::vector<uint32_t> drawn = glt::read_rgba(g_glr.vram_fbo, 0, 0, 1024, 512);
  const GlDrawState before = g_gl_draw;
  const int32_t area[6] = {g_glr.draw_left, g_glr.draw_top, g_glr.draw_right, g_glr.draw_bottom, g_glr.draw_off_x,
                           g_glr.draw_off_y};
  const GLuint surface[3] = {g_glr.vram_tex, g_glr.vram_rb, g_glr.vram_fbo};
  present(y);
  ASSERT_EQ(framegen_counters().generated.load(), generated + 1) << framegen_noplan_why();

  EXPECT_EQ(std::memcmp(&before, &g_gl_draw, sizeof before), 0) << "the drawing state";
  EXPECT_EQ(g_glr.draw_left, area[0]);
  EXPECT_EQ(g_glr.draw_top, area[1]);
  EXPECT_EQ(g_glr.draw_right, area[2]);
  EXPECT_EQ(g_glr.draw_bottom, area[3]);
  EXPECT_EQ(g_glr.draw_off_x, area[4]);
  EXPECT_EQ(g_glr.draw_off_y, area[5]);
  EXPECT_EQ(g_glr.vram_tex, surface[0]);
  EXPECT_EQ(g_glr.vram_rb, surface[1]);
  EXPECT_EQ(g_glr.vram_fbo, surface[2]);
  EXPECT_EQ(glt::read_rgba(g_glr.vram_fbo, 0, 0, 1024, 512), drawn) << "the generated frame drew into its own target";
  EXPECT_NE(drawn, vram);
}

TEST_F(FramegenDraw, StateChangesInsideTheFrameAreReplayed) {
  glt::ScopedEnv force("PSX_FRAME_GEN_FORCE", "1");
  frame_generation(1);
  // Each frame starts opaque, draws its triangle half-transparent and ends
  // opaque again.
  for (int n = 0; n < 4; ++n) frame(n, true);
  const uint64_t generated = framegen_counters().generated.load();
  frame(4, true);
  ASSERT_GT(framegen_counters().generated.load(), generated) << framegen_noplan_why();
  // Column 70 is the moved triangle's only in the generated frame: the
  // background's red and the triangle's blue, averaged.
  const uint32_t px = glt::read_rgba(framegen_target_fbo(), 70, 90, 1, 1)[0];
  const int r = px & 0xFF, b = (px >> 16) & 0xFF;
  EXPECT_NEAR(r, 0x40, 8) << std::hex << px;
  EXPECT_NEAR(b, 0x7C, 8) << std::hex << px;
}

TEST_F(FramegenDraw, GeneratedFramesAreTimedByTheirOwnGpuQueries) {
  glt::ScopedEnv force("PSX_FRAME_GEN_FORCE", "1");
  frame_generation(1);
  gl_drain_errors();
  // A loaded machine can make a frame's measured cost leave no room for a
  // generated one, so the test waits for three rather than counting frames.
  for (int n = 0; n < 60 && (n < 6 || framegen_counters().generated.load() < 3); ++n) {
    frame(n);
    glFinish();  // the queries of the frames generated so far are done
  }
  const uint64_t generated = framegen_counters().generated.load();
  ASSERT_GE(generated, 3u) << framegen_noplan_why();
  uint64_t counted = 0, samples = 0, total_ns = 0;
  framegen_timing(&counted, &samples, &total_ns);
  EXPECT_EQ(counted, generated);
  // Each present collects the finished queries of the frames before it; the
  // last generated frame waits for the next present.
  EXPECT_GE(samples, generated - 1);
  EXPECT_LE(samples, generated);
  EXPECT_GT(total_ns, 0u);
  EXPECT_GE(g_fg.gen_gpu_ms, 0.0);
  EXPECT_GT(g_fg.gen_cpu_ms, 0.0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "no query was nested in another";
}

TEST_F(FramegenDraw, ProjectedOversizePrimitivesAreRedrawnAtTheirMovedPositions) {
  glt::ScopedEnv force("PSX_FRAME_GEN_FORCE", "1");
  frame_generation(1);
  gl_fill(512, 0, 64, 64, 0x7C00);  // the texture page: blue texels
  // Frame n: a textured oversize triangle whose left edge is at 40 + 8n, in
  // homogeneous coordinates with w = 2.
  auto oversize_frame = [&](int n) {
    const int y = (n & 1) * 240;
    run(OP_SET_DRAW_AREA, {0, y, 319, y + 239});
    run(OP_SET_DRAW_OFFSET, {0, y});
    run(OP_FILL, {0, y, 320, 240, 0x0010});
    OversizePayload o{};
    const double xs[3] = {40.0 + 8 * n, 120.0 + 8 * n, 40.0 + 8 * n}, ys[3] = {y + 40.0, y + 40.0, y + 140.0};
    const double us[3] = {0, 63, 0}, vs[3] = {0, 0, 63};
    for (int k = 0; k < 3; ++k) {
      const double v[8] = {2 * xs[k], 2 * ys[k], 2.0, us[k], vs[k], 128, 128, 128};
      std::memcpy(&o.vertices[8 * k], v, sizeof v);
    }
    o.texpage = 0x108;  // x 512, y 0, 15-bit
    o.raw = 1;
    std::vector<int32_t> words(sizeof o / 4);
    std::memcpy(words.data(), &o, sizeof o);
    run(OP_PROJECTED_OVERSIZE, words);
    present(y);
    present(y);
  };
  for (int n = 0; n < 4; ++n) oversize_frame(n);
  const uint64_t generated = framegen_counters().generated.load();
  oversize_frame(4);  // buffer 0: its left edge at 72, the frame before at 64
  ASSERT_GT(framegen_counters().generated.load(), generated) << framegen_noplan_why();
  const FrameGenSlot& newest = framegen_slot(framegen_newest_slot());
  ASSERT_EQ(newest.prims.count, 1);
  EXPECT_FLOAT_EQ(newest.prims.items[0].sx[0], 72.0f) << "the position is x w / w";
  EXPECT_FLOAT_EQ(newest.prims.items[0].sy[2], 140.0f);
  // Halfway between the two frames the edge is at 68: column 70 is the
  // primitive's in the generated frame, still the background in the real one.
  const uint32_t generated_px = glt::read_rgba(framegen_target_fbo(), 70, 90, 1, 1)[0];
  const uint32_t real_px = glt::read_rgba(g_glr.vram_fbo, 70, 90, 1, 1)[0];
  EXPECT_EQ(generated_px & 0xFFFFFFu, 0xF80000u) << std::hex << generated_px;
  EXPECT_NE(real_px & 0xFFFFFFu, 0xF80000u) << std::hex << real_px;
}

TEST_F(FramegenDraw, NativeWideFramesAreGeneratedInTheirOwnWideTarget) {
  glt::ScopedEnv force("PSX_FRAME_GEN_FORCE", "1");
  frame_generation(1);
  glt::ScopedNativeWide native_wide(424, 52);
  for (int n = 0; n < 4; ++n) frame(n, false, true);
  const GLuint wide_fbo = gl_wide_target_lookup(0);
  ASSERT_NE(wide_fbo, 0u);
  const uint64_t before = framegen_counters().generated.load();
  frame(4, false, true);
  EXPECT_GT(framegen_counters().generated.load(), before) << framegen_noplan_why();
  EXPECT_TRUE(framegen_slot(framegen_newest_slot()).wide_present.load());
  EXPECT_EQ(gl_wide_target_lookup(0), wide_fbo) << "the real wide target is back in its slot";
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  // A wide width that changed since the frames were stored gives no frame.
  const uint64_t generated = framegen_counters().generated.load();
  frame(5, false, true);
  gl_set_native_wide(432, 56);
  run(OP_BIND_WIDE_TARGET, {0});
  run(OP_SET_DRAW_AREA, {0, 0, 319, 239});
  const uint64_t after_five = framegen_counters().generated.load();
  present(0, true);
  EXPECT_EQ(framegen_counters().generated.load(), after_five);
  EXPECT_GE(after_five, generated);
}

// Frames of 30 identified triangles (an opcode-38 record before each) that
// stand still in view space, so the camera estimate holds and reprojection
// runs; with `wide` drawn into the native-wide target too and shown through
// the native-wide path.
class FramegenReproject : public FramegenDraw {
 protected:
  void identified_frame(int n, bool wide = false) {
    const int y = (n & 1) * 240;
    if (wide) run(OP_BIND_WIDE_TARGET, {0});
    run(OP_SET_DRAW_AREA, {0, y, 319, y + 239});
    run(OP_SET_DRAW_OFFSET, {0, y});
    run(OP_FILL, {0, y, 320, 240, 0x0010});
    for (int i = 0; i < 30; ++i) {
      const int x0 = 20 + (i % 6) * 45, y0 = 20 + (i / 6) * 40;
      const int32_t sx[3] = {x0, x0 + 30, x0}, sy[3] = {y0, y0, y0 + 30};
      FrameGenPrimRecord r{};
      for (int k = 0; k < 3; ++k) {
        r.vertex_id[k] = static_cast<uint32_t>(3 * i + k + 1);
        r.screen[2 * k] = sx[k];
        r.screen[2 * k + 1] = y + sy[k];
        const int z = 200 + 3 * i + 7 * k;
        r.view_pos[3 * k] = (sx[k] - 160) * z / 256;
        r.view_pos[3 * k + 1] = (sy[k] - 120) * z / 256;
        r.view_pos[3 * k + 2] = z;
        r.proj_dist[k] = 256;
      }
      std::vector<int32_t> words(21);
      std::memcpy(words.data(), &r, sizeof r);
      run(OP_FRAMEGEN_PRIM, words);
      run(OP_FLAT_TRIANGLE, {sx[0], y + sy[0], sx[1], y + sy[1], sx[2], y + sy[2], 0x03E0});
    }
    present(y, wide);
    present(y, wide);
  }
};

TEST_F(FramegenReproject, TheWarpRunsOncePerGeneratedFrameAndShowsItsClasses) {
  glt::ScopedEnv force("PSX_FRAME_GEN_FORCE", "1");
  glt::ScopedEnv debug("PSX_RP_DEBUG", "2");
  frame_generation_method(1);
  frame_generation(1);
  for (int n = 0; n < 4; ++n) identified_frame(n);
  const FramegenCounters& c = framegen_counters();
  ASSERT_GE(c.generated.load(), 1u) << framegen_noplan_why() << " " << framegen_reject_why();
  EXPECT_EQ(c.reprojected.load(), c.generated.load()) << "every generated frame was warped";
  EXPECT_EQ(c.reproject_fallback.load(), 0u);
  EXPECT_EQ(framegen_estimate().ok, 1);
  EXPECT_GT(g_fg.rp_zn, 0u);
  // The last generated frame shows the classes: the background (no
  // primitive) keeps the real pixel (class 0, magenta-blue), the triangles
  // are camera-static (class 1, black); the frame's fill, which the redraw
  // after a reprojection never replays, did not cover them.
  const int y = (3 & 1) * 240;
  const std::vector<uint32_t> background = glt::read_rgba(framegen_target_fbo(), 5, y + 5, 1, 1);
  EXPECT_EQ(background[0] & 0xFFFFFF, 0x8000FFu) << std::hex << background[0];
  const std::vector<uint32_t> inside = glt::read_rgba(framegen_target_fbo(), 25, y + 25, 1, 1);
  EXPECT_EQ(inside[0] & 0xFFFFFF, 0u) << std::hex << inside[0];
}

TEST_F(FramegenReproject, NativeWideFramesAreWarpedWholeInTheirWideTarget) {
  glt::ScopedEnv force("PSX_FRAME_GEN_FORCE", "1");
  glt::ScopedEnv debug("PSX_RP_DEBUG", "2");
  frame_generation_method(1);
  frame_generation(1);
  glt::ScopedNativeWide native_wide(424, 52);
  for (int n = 0; n < 4; ++n) identified_frame(n, true);
  const FramegenCounters& c = framegen_counters();
  ASSERT_GE(c.generated.load(), 1u) << framegen_noplan_why() << " " << framegen_reject_why();
  EXPECT_TRUE(framegen_slot(framegen_newest_slot()).wide_present.load());
  EXPECT_EQ(c.reprojected.load(), c.generated.load()) << "every generated frame was warped";
  EXPECT_EQ(c.reproject_fallback.load(), 0u);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  // The class colours in the wide generation target stand one margin (52)
  // right of the display: 25 pixels into the margin lies no primitive (class
  // 0), while 25 pixels into the display lies the first triangle (class 1,
  // black). Without the margin the first pixel would be inside it.
  const GLuint target = framegen_wide_target_fbo();
  ASSERT_NE(target, 0u);
  const int y = (3 & 1) * 240;
  const uint32_t margin = glt::read_rgba(target, 30, y + 25, 1, 1)[0];
  EXPECT_EQ(margin & 0xFFFFFF, 0x8000FFu) << std::hex << margin;
  const uint32_t inside = glt::read_rgba(target, 52 + 25, y + 25, 1, 1)[0];
  EXPECT_EQ(inside & 0xFFFFFF, 0u) << std::hex << inside;
}

TEST_F(FramegenReproject, WithoutAFrameCopyGeneratedFramesAreRedrawn) {
  glt::ScopedEnv force("PSX_FRAME_GEN_FORCE", "1");
  frame_generation_method(1);
  frame_generation(1);
  FramegenLink l = framegen_default_link();
  l.frame_copy = nullptr;  // no copy of the newer frame is ever made
  framegen_set_link(&l);
  for (int n = 0; n < 4; ++n) identified_frame(n);
  framegen_set_link(nullptr);
  const FramegenCounters& c = framegen_counters();
  ASSERT_GE(c.generated.load(), 1u);
  EXPECT_EQ(c.reprojected.load(), 0u);
  EXPECT_EQ(c.reproject_fallback.load(), 0u) << "without a copy reprojection is not tried";
  EXPECT_EQ(framegen_method(), 1) << "and the method stays";
}

}  // namespace
