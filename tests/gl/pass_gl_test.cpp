// The renderer's side of render passes on Mesa: begin refusals and their
// reasons, in-between images kept in ascending order, writes outside the pass
// journaled and undone, and stereo pairs published with their PNG dumps.
#include "gl/pass_gl.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gl/gl_draw_env.h"
#include "gl/interp_blend.h"
#include "gl/pass_helpers.h"
#include "gl/postfx.h"
#include "gl/present.h"
#include "gl_fixture.h"
#include "gpu/backend.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs the real GL operations directly. The reset calls matter because the forced refusal, the
// pass session and the blending history are global and outlast a single test.
class GlPass : public glt::GlRendererTest {
 protected:
  void SetUp() override {
    glt::GlRendererTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would use a renderer that was never set up.
    if (HasFatalFailure()) return;
    backend_set_active_table(gl_direct_ops(), BACKEND_OPENGL);
    pass_force_refuse_reset_for_tests();
    pass_session_reset();
  }
  void TearDown() override {
    pass_session_reset();
    pass_force_refuse_reset_for_tests();
    interp_reset_for_tests();
    glt::GlRendererTest::TearDown();
  }
  // Tells how the latest begin call was decided. The next begin replaces the answer, so read it
  // before starting another pass; it still holds after the pass has ended.
  static GlPassDecision decision() {
    GlPassDecision d{};
    pass_begin_diag(&d);
    return d;
  }
  // One eye with a white square at column sx of the pass rectangle.
  static int32_t eye(int32_t e, int32_t w, int32_t h, int32_t sx) {
    if (!stereo_begin(0, 0, w, h, 0)) return 0;
    gl_fill(0, 0, w, h, 0x0000);
    // The square covers rows 4 to 11 in either eye, so sx is the only difference between the two
    // images of a pair.
    gl_fill(sx, 4, 8, 8, 0x7FFF);
    return stereo_end(e, 1);
  }
};

TEST_F(GlPass, BeginRefusalsNameTheirReason) {
  EXPECT_EQ(stereo_unavailable(), 0);
  EXPECT_EQ(stereo_begin(0, 0, 0, 16, 0), 0);
  EXPECT_STREQ(decision().reason, "rect_range");
  // 1000 + 64 = 1064 goes past the 1024 columns of VRAM.
  EXPECT_EQ(stereo_begin(1000, 0, 64, 16, 0), 0);
  EXPECT_STREQ(decision().reason, "rect_range");
  ASSERT_EQ(stereo_begin(0, 0, 64, 16, 0), 1);
  EXPECT_EQ(local_view_begin(0, 0, 64, 16), 0);
  EXPECT_STREQ(decision().reason, "gl_status") << "a local view without the dual-raster mode";
  // The refused local view left the stereo pass open, so it still has to be ended, and ending it
  // succeeds.
  EXPECT_EQ(stereo_end(0, 0), 1);
  {
    // The refusal setting is remembered after it is first read, hence the reset once the variable
    // is set. The inner block removes the variable before the second reset, which lets the calls
    // after it see it gone.
    glt::ScopedEnv refuse("PSX_RENDER_PASS_REFUSE", "1");
    pass_force_refuse_reset_for_tests();
    testing::internal::CaptureStderr();
    EXPECT_EQ(stereo_begin(0, 0, 64, 16, 0), 0);
    EXPECT_EQ(stereo_begin(0, 0, 64, 16, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(decision().reason, "gl_status");
    EXPECT_EQ(decision().status, 2u);
    // Two begins were refused, yet the exact comparison allows one line only.
    EXPECT_EQ(err, "quillrune: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n");
  }
  pass_force_refuse_reset_for_tests();
  // Status 1 differs from the forced refusal's 2, which shows that the debug refusal is no longer
  // what answers.
  EXPECT_EQ(pass_unavailable(), 1) << "temporal blending is off";
}

TEST_F(GlPass, InBetweenImagesKeepTheirAlphasAscending) {
  testing::internal::CaptureStdout();
  set_interpolation(1, 60.0, 0, 30.0, 2);
  set_interpolation_source(1);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(pass_unavailable(), 6) << "no captured guest frame yet";
  ASSERT_EQ(interp_capture_frame(g_glr.vram_fbo, 0, 0, 64, 32, 0, 0, 0, 0, 0, 1), 1);
  ASSERT_EQ(pass_unavailable(), 0);
  gl_fill(0, 0, 64, 32, 0x001F);
  const std::vector<uint32_t> before = glt::read_rgba(g_glr.vram_fbo, 0, 0, 64, 32);
  // The fifth argument, 1, opens a new generation, while 0 adds to the open one. The 2 after it is
  // kept as the set's vblanks.
  ASSERT_EQ(pass_begin(0, 0, 64, 32, 1, 2, 0), 1) << decision().reason;
  gl_fill(0, 0, 64, 32, 0x7C00);
  // The later moment is rendered first on purpose: 40000 and then 20000 must end up stored as
  // 20000, 40000.
  pass_end(40000, 1);
  EXPECT_EQ(glt::read_rgba(g_glr.vram_fbo, 0, 0, 64, 32), before) << "the surface is put back";
  ASSERT_EQ(pass_begin(0, 0, 64, 32, 0, 2, 0), 1) << decision().reason;
  pass_end(20000, 1);
  EXPECT_EQ(pass_begin(0, 0, 32, 32, 0, 2, 0), 0) << "another rectangle in the open set";
  EXPECT_STREQ(decision().reason, "generation_state");
  // The set is held by reference and checked only after the next refused begin, so any damage that
  // begin did to the open set would show.
  const PassFrameSet& s = g_pass_frame_sets[decision().generation];
  // A new generation must capture at the blending history's size, or its
  // images could never be shown; the open set keeps its images.
  EXPECT_EQ(pass_begin(0, 0, 32, 32, 1, 2, 0), 0);
  EXPECT_STREQ(decision().reason, "capture_size");
  EXPECT_EQ(decision().requested_w, 32);
  EXPECT_EQ(decision().capture_w, 64) << "the generation target's size";
  EXPECT_EQ(decision().capture_h, 32);
  // Two images were rendered. The third is the set's own image at alpha 0, which comes first.
  ASSERT_EQ(s.image_count, 3);
  EXPECT_EQ(s.alpha_q16[0], 0u);
  EXPECT_EQ(s.alpha_q16[1], 20000u);
  EXPECT_EQ(s.alpha_q16[2], 40000u);
  EXPECT_EQ(s.vblanks, 2);
}

TEST_F(GlPass, InBetweenImagesCaptureWhatThePresentShowed) {
  testing::internal::CaptureStdout();
  set_interpolation(1, 60.0, 0, 30.0, 2);
  set_interpolation_source(1);
  // The game shows 48 x 16 of its 64 x 32 buffer, 8 and 4 pixels in.
  present_oversize(8, 4, 48, 16, 0, 0);
  testing::internal::GetCapturedStdout();
  // The present captures the area it showed.
  ASSERT_EQ(interp_capture_frame(g_glr.vram_fbo, 8, 4, 48, 16, 0, 0, 0, 8, 4, 1), 1);
  ASSERT_EQ(pass_unavailable(), 0);
  // The rectangle is larger than the shown area: columns 8 to 55 and rows 4 to 19 lie inside 64 x
  // 32, so the capture is cropped to them.
  ASSERT_EQ(pass_begin(0, 0, 64, 32, 1, 2, 0), 1) << decision().reason;
  pass_end(30000, 1);
  const PassFrameSet& s = g_pass_frame_sets[decision().generation];
  EXPECT_EQ(s.x, 8);
  EXPECT_EQ(s.y, 4);
  EXPECT_EQ(s.w, 48);
  EXPECT_EQ(s.h, 16);
  EXPECT_EQ(s.crop_x, 8);
  EXPECT_EQ(s.crop_y, 4);
  EXPECT_EQ(s.capture_w, 48);
  EXPECT_EQ(s.capture_h, 16);
  EXPECT_EQ(s.image_count, 2);
  // A pass rectangle that does not hold the shown area is refused.
  EXPECT_EQ(pass_begin(16, 0, 32, 32, 1, 2, 0), 0);
  EXPECT_STREQ(decision().reason, "present_crop");
}

TEST_F(GlPass, ANativeWidePassBacksUpAndCapturesTheWideSurface) {
  // The wide surface is the 320 columns of the pass plus 52 on either side: 320 + 2 x 52 = 424.
  glt::ScopedNativeWide native_wide(424, 52);
  const GLuint wide = gl_wide_target_lookup(0);
  ASSERT_NE(wide, 0u);
  gl_wide_fill(0, 0, 512, 0x03E0);
  testing::internal::CaptureStdout();
  set_interpolation(1, 60.0, 0, 30.0, 2);
  set_interpolation_source(1);
  present_oversize_wide(0, 0, 240, 0);  // the native-wide path is the source
  testing::internal::GetCapturedStdout();
  // The wide present captures the whole wide width of the shown rows.
  ASSERT_EQ(interp_capture_frame(wide, 0, 0, 424, 240, 0, 0, 1, 0, 0, 1), 1);
  // All 512 rows are read, not just the 240 of the pass, so damage below the pass would be noticed
  // too.
  const std::vector<uint32_t> before = glt::read_rgba(wide, 0, 0, 424, 512);
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 1, 2, 0), 1) << decision().reason;
  EXPECT_EQ(decision().wide, 1);
  gl_wide_fill(0, 0, 240, 0x7C00);  // the pass draws into the wide surface too
  // Proves that the fill reached the wide surface. Without it, the equality after the pass would
  // hold even if nothing had been drawn there.
  ASSERT_NE(glt::read_rgba(wide, 0, 0, 424, 512), before);
  pass_end(30000, 1);
  EXPECT_EQ(glt::read_rgba(wide, 0, 0, 424, 512), before) << "the wide surface is put back";
  const PassFrameSet& s = g_pass_frame_sets[decision().generation];
  EXPECT_EQ(s.wide, 1);
  EXPECT_EQ(s.capture_w, 424) << "the whole wide width";
  EXPECT_EQ(s.capture_h, 240);
  ASSERT_EQ(s.image_count, 2);
}

TEST_F(GlPass, TheHoldBlendShowsTheInBetweenImagesOfTheNextFrame) {
  qrtest::TempDir dir;
  testing::internal::CaptureStdout();
  set_interpolation(1, 60.0, 0, 30.0, 2);
  set_interpolation_source(1);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(interp_capture_frame(g_glr.vram_fbo, 0, 0, 64, 32, 0, 0, 0, 0, 0, 1), 1);
  ASSERT_EQ(pass_dump_arm(dir.path().c_str(), 1), 1);
  ASSERT_EQ(pass_begin(0, 0, 64, 32, 1, 2, 0), 1) << decision().reason;
  gl_fill(0, 0, 64, 32, 0x7C00);
  pass_end(30000, 1);
  // The guest's next frame arrives: the set rendered for this view is chosen
  // and the service promotes it and presents from it.
  ASSERT_EQ(interp_capture_frame(g_glr.vram_fbo, 0, 0, 64, 32, 0, 0, 0, 0, 0, 1), 1);
  interp_service();
  const InterpPassSetCounts c = interp_pass_set_counts();
  EXPECT_EQ(c.promotions, 1u);
  // At least one, since the number of presents in a service call depends on timing.
  EXPECT_GE(c.pass_presents, 1u) << "the in-between images were presented";
  EXPECT_TRUE(fs::exists(dir.path() / "g000_00_a00000.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "g000_01_a30000.png"));
  uint32_t textures = 0;
  uint64_t bytes = 0;
  pass_image_textures(&textures, &bytes);
  EXPECT_EQ(textures, 2u);
  // Two images of 64 x 32 at four bytes a pixel, 16384 bytes.
  EXPECT_EQ(bytes, 2u * 64 * 32 * 4);
}

TEST_F(GlPass, PlanningSpendsTheBudgetShareOfTheSpareTime) {
  struct Case {
    const char* budget;
    // The budget is a percentage. 50 gives 0.5, while 3 and 150 fall outside the accepted range
    // and give the same 0.8 as no setting at all.
    double fraction;
  } cases[] = {{"3", 0.8}, {"150", 0.8}, {"50", 0.5}, {nullptr, 0.8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget ? c.budget : "unset");
    glt::ScopedEnv budget("PSX_RENDER_PASS_BUDGET", c.budget);
    // Each round needs unserviced blending for the first plan to return 0, and the round before
    // has serviced it.
    interp_reset_for_tests();
    testing::internal::CaptureStdout();
    set_interpolation(1, 120.0, 0, 30.0, 2);
    set_interpolation_source(1);
    testing::internal::GetCapturedStdout();
    uint32_t alphas[16];
    uint32_t wanted = 0;
    EXPECT_EQ(pass_plan(2, 0, alphas, 16, &wanted), 0) << "blending has not been serviced";
    ASSERT_EQ(interp_capture_frame(g_glr.vram_fbo, 0, 0, 64, 32, 0, 0, 0, 0, 0, 1), 1);
    interp_service();
    pass_note_cost(1000000);  // a millisecond of earlier passes
    // The result is ignored because it depends on the machine's speed; what counts is the
    // statistics the call leaves behind.
    pass_plan(2, 0, alphas, 16, &wanted);
    PassPlanStats st{};
    pass_gl_stats_copy(&st);
    EXPECT_GT(st.frame_ms, 0.0);
    // Computed from the reported times, as the spare time cannot be known beforehand. With 1 ms
    // already spent, 9 ms spare and a share of 0.5 the budget is 5 ms, and it never exceeds one
    // frame.
    const double expected = std::min(st.frame_ms, (st.prior_pass_ms + st.spare_ms) * c.fraction);
    EXPECT_NEAR(st.budget_ms, expected, 1e-6);
    EXPECT_NEAR(st.prior_pass_ms, 1.0, 1e-9);
  }
}

TEST_F(GlPass, WritesOutsideThePassAreJournaledAndUndone) {
  gl_fill(0, 0, 1024, 512, 0x03E0);
  const std::vector<uint32_t> before = glt::read_rgba(g_glr.vram_fbo, 0, 0, 1024, 512);
  ASSERT_EQ(stereo_begin(0, 0, 64, 64, 0), 1);
  // With i below 64 the division by 70 stays 0, so the squares form one row from x = 100 to x =
  // 856. They are 8 wide and 12 apart, so none touches another and each needs its own entry.
  for (int i = 0; i < 64; ++i) gl_fill(100 + 12 * (i % 70), 100 + 20 * (i / 70), 8, 8, 0x7C00);
  EXPECT_EQ(g_pass_journal.count, 64);
  EXPECT_EQ(g_pass_journal.entries[63].w, 1024) << "the 64th entry covers VRAM";
  EXPECT_EQ(g_pass_journal.entries[63].h, 512);
  // None of the small squares covers this spot; only the 64th entry, which spans all of VRAM,
  // does.
  gl_fill(900, 400, 16, 16, 0x7C00);
  EXPECT_EQ(g_pass_journal.count, 64) << "a later write needs no entry";
  EXPECT_EQ(pass_leaks(), 0u);
  EXPECT_EQ(pass_journaled(), 64u);
  EXPECT_EQ(stereo_end(0, 0), 1);
  EXPECT_EQ(glt::read_rgba(g_glr.vram_fbo, 0, 0, 1024, 512), before);
  EXPECT_EQ(g_pass_journal.count, 0);
}

// At scale 2, so that the colour read-back is the scaled rectangle.
class GlPassScaled : public GlPass {
 protected:
  int Scale() const override { return 2; }
};

TEST_F(GlPassScaled, TheRegionReadBackHoldsBothSurfacesOfThePassRectangle) {
  // Uploaded words reach both surfaces: red, raw 0x001F.
  uint16_t* cpu = g_glr.cpu_vram;
  ASSERT_NE(cpu, nullptr);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) cpu[y * 1024 + x] = x >= 10 && x < 14 && y >= 20 && y < 23 ? 0x001F : 0;
  gl_pending_upload_add(0, 0, 1023, 511);
  gl_upload_cpu_vram();
  uint8_t* colour = nullptr;
  uint8_t* raw = nullptr;
  size_t colour_cap = 0, raw_cap = 0;
  gl_read_region(10, 20, 4, 3, &colour, &colour_cap, &raw, &raw_cap);
  // Capacities are in bytes. Colour is scaled, 8 x 6 pixels of four bytes = 192; raw stays at
  // native size, 4 x 3 words of two bytes = 24.
  ASSERT_EQ(colour_cap, 2u * 2 * 4 * 3 * 4);
  ASSERT_EQ(raw_cap, 4u * 3 * 2);
  ASSERT_NE(colour, nullptr);
  ASSERT_NE(raw, nullptr);
  for (size_t i = 0; i < raw_cap; i += 2) EXPECT_EQ(raw[i] | raw[i + 1] << 8, 0x001F) << "raw at byte " << i;
  // Full five-bit red, 31, moved up three bits is 0xF8; the low bits are not filled in.
  for (size_t i = 0; i < colour_cap; i += 4) EXPECT_EQ(colour[i], 0xF8) << "red at byte " << i;
  // A smaller region keeps the buffers; a larger one replaces them.
  const uint8_t* kept = colour;
  gl_read_region(10, 20, 1, 1, &colour, &colour_cap, &raw, &raw_cap);
  EXPECT_EQ(colour, kept);
  // The capacity reports what is allocated and not what was last read: one pixel needs 16 bytes,
  // but 192 remain.
  EXPECT_EQ(colour_cap, 2u * 2 * 4 * 3 * 4);
  gl_read_region(0, 0, 64, 64, &colour, &colour_cap, &raw, &raw_cap);
  EXPECT_EQ(colour_cap, 2u * 2 * 64 * 64 * 4);
  EXPECT_EQ(raw_cap, 64u * 64 * 2);
  // The read allocates the buffers but the caller owns them, and they are released with free.
  std::free(colour);
  std::free(raw);
  std::fill(cpu, cpu + 1024 * 512, 0);
}

TEST_F(GlPassScaled, VerificationComparesTheSurfacesAfterTheRestore) {
  glt::ScopedEnv verify("PSX_RENDER_PASS_VERIFY", "1");
  gl_fill(0, 0, 1024, 512, 0x03E0);
  ASSERT_EQ(stereo_begin(8, 8, 64, 64, 0), 1);
  gl_fill(8, 8, 32, 32, 0x7C00);      // inside the pass
  gl_fill(200, 200, 16, 16, 0x001F);  // outside: journaled and undone
  EXPECT_EQ(stereo_end(0, 0), 1);
  EXPECT_EQ(pass_verify_vram(), 1) << "the surfaces and the CPU image are as they were";
  // A CPU image changed behind the pass is found.
  ASSERT_EQ(stereo_begin(8, 8, 64, 64, 0), 1);
  // Flips one bit of a word outside the pass rectangle without going through the renderer, so the
  // journal knows nothing of it. The same XOR afterwards restores the word.
  g_glr.cpu_vram[300 * 1024 + 300] ^= 1;
  EXPECT_EQ(stereo_end(0, 0), 1);
  EXPECT_EQ(pass_verify_vram(), 0);
  g_glr.cpu_vram[300 * 1024 + 300] ^= 1;
}

TEST_F(GlPass, StereoPairsArePublishedWithTheirDumps) {
  qrtest::TempDir dir;
  EXPECT_EQ(stereo_dump_arm(std::string(400, 'd').c_str(), 2), 0) << "a folder name that would be cut";
  ASSERT_EQ(stereo_dump_arm(dir.path().c_str(), 2), 1);
  const int32_t views[2][3] = {{-16, 0, 0}, {16, 0, 0}};
  // Both eyes have to be drawn before each publish. The third pair is published as well, but only
  // two dumps were armed.
  for (uint64_t pair = 1; pair <= 3; ++pair) {
    ASSERT_EQ(eye(0, 64, 32, 8), 1);
    ASSERT_EQ(eye(1, 64, 32, 24), 1);
    ASSERT_EQ(stereo_publish(pair, 1000 * pair, views), 1);
  }
  for (const char* name : {"p000001_left.png", "p000001_right.png", "p000001_sbs.png", "p000002_sbs.png"})
    EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_FALSE(fs::exists(dir.path() / "p000003_sbs.png")) << "two dumps were armed";
  StereoCaptureRecord recs[4];
  EXPECT_EQ(stereo_capture_records(recs, 4), 2);
  EXPECT_EQ(recs[1].pair_id, 2u);
  // The second record's right eye carries the x offset of 16 given in views.
  EXPECT_EQ(recs[1].views[1][0], 16);

  int w = 0, h = 0, n = 0, lw = 0, lh = 0;
  uint8_t* sbs = stbi_load((dir.path() / "p000001_sbs.png").c_str(), &w, &h, &n, 3);
  uint8_t* left = stbi_load((dir.path() / "p000001_left.png").c_str(), &lw, &lh, &n, 3);
  ASSERT_NE(sbs, nullptr);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(lw, 64);
  EXPECT_EQ(w, 2 * lw) << "side by side is twice as wide";
  EXPECT_EQ(h, lh);
  // Scans row 8, which lies inside the square's rows 4 to 11, and returns the first bright column
  // relative to x0, or -1 if there is none. The stride is in pixels; the factor 3 matches the
  // three channels requested from stbi_load.
  auto first_white = [&](const uint8_t* img, int stride, int x0) {
    for (int x = x0; x < x0 + 64; ++x)
      if (img[(8 * stride + x) * 3] > 200) return x - x0;
    return -1;
  };
  EXPECT_EQ(first_white(left, lw, 0), 8);
  EXPECT_EQ(first_white(sbs, w, 0), 8) << "the left eye in the left half";
  // The squares were drawn at columns 8 and 24, so the right half must show its own 16 columns
  // further in.
  EXPECT_EQ(first_white(sbs, w, 64) - first_white(sbs, w, 0), 16) << "the eyes' offset";
  stbi_image_free(sbs);
  stbi_image_free(left);

  StereoDiag d{};
  stereo_diag(&d);
  EXPECT_EQ(d.valid, 1);
  EXPECT_EQ(d.pair_id, 3u);
  EXPECT_EQ(d.width, 64);
}

TEST_F(GlPass, EyesOfDifferentSizesAreNotPublished) {
  ASSERT_EQ(eye(0, 64, 32, 8), 1);
  ASSERT_EQ(eye(1, 32, 32, 8), 1);
  const int32_t views[2][3] = {};
  EXPECT_EQ(stereo_publish(1, 0, views), 0);
  StereoDiag d{};
  stereo_diag(&d);
  EXPECT_EQ(d.valid, 0);
  // Bits 0 and 1 are both set: both eyes had been staged, so the differing sizes stopped the pair
  // and not a missing eye.
  EXPECT_EQ(d.staged_mask, 3u);
}

}  // namespace
