// Start-up of the OpenGL renderer: the scale decision, the environment
// switches that bound it, entry points, surface retries and shutdown.
#include "gl/gl_startup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gl/gl_renderer.h"
#include "gl_fixture.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/soft_raster.h"

using namespace glt;

namespace {

constexpr uint64_t MiB = 1ull << 20;
// The dash takes three UTF-8 bytes, so the line is 73 bytes long although it shows 71 characters;
// MissingEntryPoints checks that length and compares the text byte for byte.
const char kFailureLine[] = "quillrune: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n";

// The full surface is 1024 x 512 native pixels, so scale s needs a texture limit of at least 1024
// * s, and the expected values fit a cost of 4 MiB * s * s. A limit or budget of 0 sets no bound.
// The reason bits are 1 for the texture limit, 2 for the budget and 4 for the ceiling of 32. With
// 24 requested and 1024 MiB, 17x would need 1156 MiB and 16x exactly 1024, so 16 passes with
// reason 2.
TEST(GlScaleClamp, CaseTable) {
  struct Case {
    int32_t requested, max_dim;
    uint64_t budget;
    int32_t scale;
    uint32_t reasons;
  };
  const Case cases[] = {
      {0, 16384, 2048 * MiB, 1, 0},
      {-5, 16384, 2048 * MiB, 1, 0},
      {1, 16384, 2048 * MiB, 1, 0},
      {40, 16384, 2048 * MiB, 16, 7},  // 32..23 fail both tests, 22..17 the limit only
      {8, 4096, 2048 * MiB, 4, 1},
      {24, 0, 1024 * MiB, 16, 2},
      {32, 0, 0, 32, 0},
      {40, 0, 0, 32, 4},
      {2, 1024, 0, 1, 1},
      {3, 0, 4 * MiB, 1, 2},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a clamp that leaves the reasons unwritten when it
    // lowers nothing fails here.
    uint32_t reasons = 99;
    EXPECT_EQ(gl_scale_clamp(c.requested, c.max_dim, c.budget, &reasons), c.scale) << c.requested << " " << c.max_dim;
    EXPECT_EQ(reasons, c.reasons) << c.requested << " " << c.max_dim;
  }
}

// Text that is not plain digits gives the 2048 MiB default, while "0" stays 0, which the clamp
// takes as no budget. The bound of 16777216 is tested before a further digit is taken in: 16777217
// is reached from 1677721 and accepted, while 167772170 has a digit left after passing the bound
// and gives the default.
TEST(GlScaleClamp, BudgetText) {
  struct Case {
    const char* text;
    uint64_t bytes;
  };
  const Case cases[] = {
      {nullptr, 2048 * MiB},
      {"", 2048 * MiB},
      {"0", 0},
      {"12x", 2048 * MiB},
      {"x12", 2048 * MiB},
      {"-1", 2048 * MiB},
      {"512", 512 * MiB},
      {"16777216", 16777216ull * MiB},
      {"16777217", 16777217ull * MiB},  // passes the bound on its last digit
      {"167772170", 2048 * MiB},        // a digit left after passing it
      {"99999999999999999999999", 2048 * MiB},
  };
  for (const Case& c : cases) EXPECT_EQ(gl_parse_budget(c.text), c.bytes) << (c.text ? c.text : "(unset)");
}

// A 0 stands for a limit that is not known and is skipped, so 0, 8192, 0, 4096 gives 4096 and four
// zeros give 0. The override text can lower the result or supply one where none is known; a
// negative number is ignored.
TEST(GlScaleClamp, GpuLimitIsTheSmallestKnown) {
  EXPECT_EQ(gl_gpu_max_dimension(16384, 8192, 16384, 16384, nullptr), 8192);
  EXPECT_EQ(gl_gpu_max_dimension(0, 8192, 0, 4096, nullptr), 4096);
  EXPECT_EQ(gl_gpu_max_dimension(0, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(gl_gpu_max_dimension(16384, 16384, 16384, 16384, "32768"), 16384);  // only lowers
  EXPECT_EQ(gl_gpu_max_dimension(16384, 16384, 16384, 16384, "4096"), 4096);
  EXPECT_EQ(gl_gpu_max_dimension(0, 0, 0, 0, "2048"), 2048);
  EXPECT_EQ(gl_gpu_max_dimension(16384, 0, 0, 0, "-5"), 16384);
}

TEST(GlScaleClamp, HighResolutionWindowDecision) {
  // 40 at 16384 and 2 GiB: the window reaches 32x while the full surface stops at 16x.
  const int32_t m = gl_hires_window_candidate(40, 16384, 2048 * MiB);
  // A window spans all 512 rows but not all 1024 columns, so 32x needs 16384 rows and fits where
  // the full surface would need 32768 columns.
  EXPECT_EQ(m, 32);
  EXPECT_TRUE(gl_hires_window_wanted(m, 16, nullptr));
  EXPECT_FALSE(gl_hires_window_wanted(m, 16, "0"));
  EXPECT_TRUE(gl_hires_window_wanted(4, 4, "1"));  // forced while the full surface fits
  EXPECT_FALSE(gl_hires_window_wanted(4, 4, nullptr));
  // At 1x a window would hold no more detail than VRAM itself, so even the forcing value does not
  // bring one.
  EXPECT_FALSE(gl_hires_window_wanted(1, 1, "1"));
  EXPECT_EQ(gl_hires_window_candidate(40, 0, 0), 32);
  // 2x would need 1024 rows against a limit of 1000. With only 1x left the answer is 0, not 1.
  EXPECT_EQ(gl_hires_window_candidate(4, 1000, 0), 0);
}

class GlDecideScale : public ::testing::Test {
 protected:
  // Runs the decision on a blank state with just the limit and the budget filled in, so no context
  // is needed, and returns what was printed. The other results stay in g_glr for the test to read
  // until the next call wipes them.
  std::string decide(int32_t requested, int32_t max_dim, uint64_t budget) {
    g_glr = GlRendererState{};
    g_glr.gpu_max_dim = max_dim;
    g_glr.vram_budget = budget;
    testing::internal::CaptureStdout();
    gl_decide_scale(requested);
    return testing::internal::GetCapturedStdout();
  }
  void TearDown() override { g_glr = GlRendererState{}; }
};

TEST_F(GlDecideScale, ClampLineNamesEveryReason) {
  ScopedEnv window("PSX_GL_HIRES_WINDOW", "0");
  EXPECT_EQ(decide(40, 16384, 2048 * MiB),
            "quillrune: GL internal scale 40x clamped to 16x (texture limit memory budget ceiling ; GPU max texture "
            "16384, budget 2048 MiB)\n");
  EXPECT_EQ(g_glr.internal_scale, 16);
  EXPECT_EQ(g_glr.vram_scale, 16);
  EXPECT_EQ(g_glr.hires_window, 0);
  // Raising 0 to 1 counts as a change and is printed, but it sets no reason. Each reason word
  // brings its own trailing space, so an empty list leaves the semicolon right after the bracket.
  EXPECT_EQ(decide(0, 16384, 2048 * MiB),
            "quillrune: GL internal scale 0x clamped to 1x (; GPU max texture 16384, budget 2048 MiB)\n");
  EXPECT_EQ(decide(4, 16384, 2048 * MiB), "");
}

TEST_F(GlDecideScale, WindowKeepsVramAtOneScale) {
  ScopedEnv window("PSX_GL_HIRES_WINDOW", nullptr);
  EXPECT_EQ(decide(40, 16384, 2048 * MiB),
            "quillrune: GL internal scale 40x: the full-VRAM surface stops at 16x here (GPU max texture 16384, budget "
            "2048 MiB); keeping VRAM at 1x and the displayed area at 32x (high-resolution window)\n");
  EXPECT_EQ(g_glr.internal_scale, 32);
  EXPECT_EQ(g_glr.vram_scale, 1);
  // The window leaves reason 1 here, where the full-surface clamp of the same request gives 7.
  EXPECT_EQ(g_glr.clamp_reasons, 1u);
  // 4x fits the full surface, so it takes the forcing value to bring the window in; the request is
  // granted whole and no reason remains.
  ScopedEnv forced("PSX_GL_HIRES_WINDOW", "1");
  decide(4, 16384, 2048 * MiB);
  EXPECT_EQ(g_glr.hires_window, 1);
  EXPECT_EQ(g_glr.internal_scale, 4);
  EXPECT_EQ(g_glr.clamp_reasons, 0u);
}

// ---------------------------------------------------------------------------
// Start-up on a real context

class GlStartup : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
  // therefore has to cope with a renderer that was not started.
  void SetUp() override {
    if (!gl_window()) GTEST_FAIL() << "no OpenGL window (run under xvfb-run)";
  }
  // Shutdown can write GL's picture back into vram_, so the renderer must stop while the fixture
  // still owns that memory. The rasterizer then gets the GPU's own VRAM again, because vram_ goes
  // away with the fixture.
  void TearDown() override {
    stop_renderer();
    g_gl_test = GlTestSeams{};
    soft_set_vram(gpu_vram);
  }
  std::vector<uint16_t> vram_ = std::vector<uint16_t>(1024 * 512);
};

TEST_F(GlStartup, ReadyAtOneScale) {
  std::string out;
  ASSERT_EQ(start_renderer(1, vram_.data(), &out), 1);
  EXPECT_EQ(out.find("quillrune: OpenGL context created ("), 0u) << out;
  // Both lines are searched for as one string, so nothing may be printed between them.
  EXPECT_NE(out.find("quillrune: GL GPU pipeline ready (internal scale 1x, mask-bit stencil, texture window, GPU "
                     "copy/upload)\nquillrune: GL textured batching = LLE\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(g_glr.ready, 1);
  ScaleInfo info{};
  EXPECT_EQ(scale_info(&info), 1);
  EXPECT_EQ(info.requested, 1);
  EXPECT_EQ(info.internal, 1);
  EXPECT_EQ(info.surface_w, 1024);
  EXPECT_EQ(info.surface_h, 512);
  EXPECT_EQ(info.vram_scale, 1);
  EXPECT_EQ(info.budget_mib, 2048);
  EXPECT_GT(info.drawable_w, 0);
  EXPECT_EQ(scale_info(nullptr), 0);
}

// A missing required entry point ends start-up with the software renderer still selected; a
// missing optional one leaves it to succeed. The names sit at the edges of the two groups, so a
// shifted boundary shows up.
TEST_F(GlStartup, MissingEntryPoints) {
  struct Case {
    const char* name;
    bool ready;
  };
  const Case cases[] = {{"glCreateShader", false},
                        {"glFramebufferRenderbuffer", false},  // the last required one
                        {"glGenQueries", true},                // the first optional one
                        {"glDeleteSync", true}};
  for (const Case& c : cases) {
    backend_select(BACKEND_SOFTWARE);
    std::string out;
    // The old context has to go before g_glr is blanked, since g_glr is what holds it.
    stop_renderer();
    g_glr = GlRendererState{};
    gl_direct_ops()->init(vram_.data());
    gl_set_requested_scale(1);
    g_gl_test.null_entry_point = c.name;
    testing::internal::CaptureStdout();
    const int ok = gl_renderer_init(gl_window());
    out = testing::internal::GetCapturedStdout();
    g_gl_test.null_entry_point = nullptr;
    EXPECT_EQ(ok, c.ready ? 1 : 0) << c.name;
    EXPECT_EQ(g_glr.ready, c.ready ? 1 : 0) << c.name;
    if (c.ready) continue;
    // Only the context line and the failure line: no pipeline half-started.
    const size_t first_line = out.find('\n') + 1;
    EXPECT_EQ(out.substr(first_line), kFailureLine) << c.name;
    EXPECT_EQ(std::strlen(kFailureLine), 73u);
    EXPECT_EQ(g_glr.context, nullptr);
    EXPECT_EQ(backend_kind(), BACKEND_SOFTWARE);
    EXPECT_EQ(backend_active_table(), soft_backend_ops());
  }
}

// The seam refuses just the 4x surface, so the second attempt goes through at 3x: the step down is
// one scale, not a halving.
TEST_F(GlStartup, RefusedSurfaceRetriesOneScaleLower) {
  ScopedEnv window("PSX_GL_HIRES_WINDOW", "0");
  g_gl_test = GlTestSeams{};
  std::string out;
  stop_renderer();
  g_glr = GlRendererState{};
  gl_direct_ops()->init(vram_.data());
  gl_set_requested_scale(4);
  g_gl_test.fail_surface_scale = 4;
  testing::internal::CaptureStdout();
  ASSERT_EQ(gl_renderer_init(gl_window()), 1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("quillrune: GL hr surface 4096x2048 (4x) failed to allocate; retrying at 3x\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("GL GPU pipeline ready (internal scale 3x,"), std::string::npos) << out;
  ScaleInfo info{};
  scale_info(&info);
  EXPECT_EQ(info.internal, 3);
  EXPECT_EQ(info.alloc_retries, 1);
  EXPECT_EQ(info.surface_w, 3072);
  EXPECT_EQ(info.surface_h, 1536);
}

// No scale lies below 1x, so a refusal there must print no retry line and go straight to the
// failure line.
TEST_F(GlStartup, FailureAtOneScaleEndsThePipeline) {
  g_gl_test = GlTestSeams{};
  stop_renderer();
  g_glr = GlRendererState{};
  gl_direct_ops()->init(vram_.data());
  gl_set_requested_scale(1);
  g_gl_test.fail_surface_scale = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(gl_renderer_init(gl_window()), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(kFailureLine), std::string::npos) << out;
  EXPECT_EQ(out.find("retrying"), std::string::npos) << out;
  EXPECT_EQ(g_glr.ready, 0);
}

TEST_F(GlStartup, LimitSeamClampsTheRealStart) {
  ScopedEnv window("PSX_GL_HIRES_WINDOW", "0");
  ScopedEnv dim("PSX_GL_MAX_DIM", "99999");  // above the limit: no effect
  stop_renderer();
  g_glr = GlRendererState{};
  // The smallest of the four limits, 2048, wins. 3x would need 3072 columns and 2x needs exactly
  // 2048, so 3 becomes 2. The initialiser is positional and follows the member order of
  // GlTestSeams.
  g_gl_test = GlTestSeams{1, 2048, 2048, 4096, 4096, nullptr, 0};
  gl_direct_ops()->init(vram_.data());
  gl_set_requested_scale(3);
  testing::internal::CaptureStdout();
  ASSERT_EQ(gl_renderer_init(gl_window()), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("quillrune: GL internal scale 3x clamped to 2x (texture limit ; GPU max texture 2048, budget "
                     "2048 MiB)\n"),
            std::string::npos)
      << out;
  ScaleInfo info{};
  scale_info(&info);
  EXPECT_EQ(info.gpu_max_dim, 2048);
  // The reported ceiling is above the scale in use: 512 rows at 4x fill the 2048 limit, while 1024
  // columns reach it at 2x.
  EXPECT_EQ(info.ceiling, 4);
  EXPECT_EQ(info.internal, 2);
}

// 2x would fit the full surface, so the window comes from the forcing value alone. VRAM stays 1024
// wide, while height_scaled is 512 * 2 = 1024.
TEST_F(GlStartup, ForcedWindowKeepsVramAtOneScale) {
  ScopedEnv window("PSX_GL_HIRES_WINDOW", "1");
  std::string out;
  ASSERT_EQ(start_renderer(2, vram_.data(), &out), 1);
  EXPECT_NE(out.find("keeping VRAM at 1x and the displayed area at 2x (high-resolution window)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("GL GPU pipeline ready (internal scale 2x windowed, mask-bit stencil"), std::string::npos) << out;
  ScaleInfo info{};
  scale_info(&info);
  EXPECT_EQ(info.internal, 2);
  EXPECT_EQ(info.vram_scale, 1);
  EXPECT_EQ(info.surface_w, 1024);
  EXPECT_EQ(info.hires_window, 1);
  EXPECT_EQ(info.height_scaled, 1024);
  EXPECT_NE(g_glr.hires_fbo, 0u);
}

// What the hook below answers; the test sets it before each start.
int g_levels_answer = 0;
int prepare_levels(int) {
  return g_levels_answer;
}

TEST_F(GlStartup, DynamicResolutionLevelsOrTheirAbsence) {
  ScopedEnv window("PSX_GL_HIRES_WINDOW", "0");
  for (int answer : {1, 0}) {
    stop_renderer();
    g_glr = GlRendererState{};
    g_gl_present_hooks = GlPresentHooks{};
    g_gl_present_hooks.dynres_prepare_levels = prepare_levels;
    g_levels_answer = answer;
    // Has to follow the reset of g_glr, which would clear it.
    g_glr.dynres_requested = 1;
    gl_direct_ops()->init(vram_.data());
    gl_set_requested_scale(2);
    testing::internal::CaptureStdout();
    ASSERT_EQ(gl_renderer_init(gl_window()), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    const char* line = answer ? "quillrune: GL dynamic resolution: levels 1x..2x (surfaces allocated at the level, "
                                "ceiling 2x)\n"
                              : "quillrune: GL dynamic resolution unavailable (step resources failed); the scale "
                                "stays 2x\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    ScaleInfo info{};
    scale_info(&info);
    // A failed preparation costs only the levels: start-up still returns 1 and the scale stays at
    // 2x, with a ceiling of 0.
    EXPECT_EQ(info.dynres_ceiling, answer ? 2 : 0);
  }
  // TearDown does not clear the hooks, so the test does it itself.
  g_gl_present_hooks = GlPresentHooks{};
}

TEST_F(GlStartup, ShutdownReadsDirtyVramBackAndIsSafeWithoutContext) {
  ASSERT_EQ(start_renderer(2, vram_.data()), 1);
  // Sends the pending CPU image first, so that it cannot land over the red drawn next.
  gl_upload_cpu_vram();
  glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
  gl_clear_rect(10, 20, 4, 2, 1.0f, 0.0f, 0.0f);  // GL draws red the CPU image lacks
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  EXPECT_EQ(vram_[20 * 1024 + 10], 0);
  gl_shutdown();
  EXPECT_EQ(g_glr.context, nullptr);
  EXPECT_EQ(g_glr.ready, 0);
  // Native pixels 10 to 13 on rows 20 and 21 come back from the 2x surface as 0x001F, full red
  // with the mask bit clear; column 14, just outside, keeps its 0.
  for (int y = 20; y < 22; ++y)
    for (int x = 10; x < 14; ++x) EXPECT_EQ(vram_[y * 1024 + x], 0x001F) << x << "," << y;
  EXPECT_EQ(vram_[20 * 1024 + 14], 0);
  gl_shutdown();  // again, with no context
  EXPECT_EQ(g_glr.context, nullptr);
}

}  // namespace
