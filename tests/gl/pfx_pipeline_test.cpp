// The post-processing runner on small images in the 64x64 test window: pass
// sizes and clipping, the built-in blur and bright pass, the masked composite
// with its screen blend, compile failures, and the GL state left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "gl/postfx.h"
#include "gl/present.h"
#include "gl/render_thread.h"
#include "gl_fixture.h"

namespace fs = std::filesystem;

namespace {

uint8_t ch(uint32_t px, int c) {
  return static_cast<uint8_t>(px >> (8 * c));
}

class PfxPipelineTest : public glt::GlRendererTest {
 protected:
  void SetUp() override {
    glt::GlRendererTest::SetUp();
    postfx_reset_for_tests();
    post_aa(0);
    dir_ = fs::temp_directory_path() / ("qr-pfxrun-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (scene_fbo_) glDeleteFramebuffers(1, &scene_fbo_);
    if (rb_) glDeleteRenderbuffers(1, &rb_);
    set_bloom(0.0f);
    post_shader(nullptr);
    postfx_reset_for_tests();
    fs::remove_all(dir_);
    glt::GlRendererTest::TearDown();
  }
  // Writes the effect and its shader files, selects it and answers the log.
  std::string use_effect(const std::string& pfx, std::initializer_list<std::pair<const char*, const char*>> files) {
    for (const auto& f : files) std::ofstream(dir_ / f.first) << f.second;
    const fs::path path = dir_ / "fx.pfx";
    std::ofstream(path) << pfx;
    testing::internal::CaptureStdout();
    post_shader(path.c_str());
    return testing::internal::GetCapturedStdout();
  }
  static void paint(float r, float g, float b, int x = 0, int y = 0, int w = 64, int h = 64) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, w, h);
    glClearColor(r, g, b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
  }
  static uint32_t at(int x, int y) { return glt::read_rgba(0, x, y, 1, 1)[0]; }
  // A 16x16 scene whose stencil holds 2 inside (x0, y0, w, h) (rows counted
  // from GL's bottom), noted as the source of the frame's mask.
  void mask_scene(int x0, int y0, int w, int h) {
    glGenRenderbuffers(1, &rb_);
    glBindRenderbuffer(GL_RENDERBUFFER, rb_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 16, 16);
    glGenFramebuffers(1, &scene_fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, scene_fbo_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb_);
    glClearStencil(0);
    glClear(GL_STENCIL_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x0, y0, w, h);
    glClearStencil(2);
    glClear(GL_STENCIL_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    glClearStencil(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  void note_mask() {
    PostMaskSource& m = post_mask_source();
    m = PostMaskSource{};
    m.captured = 1;
    m.eye0 = PostMaskEye{rb_, 16, 16, 0, 0, 16, 16};
  }
  fs::path dir_;
  GLuint rb_ = 0, scene_fbo_ = 0;
};

// The last pass reports what it was given: its size in red and green, its
// origin as 100 + x + 10 y in blue (the window keeps no alpha).
constexpr const char kReport[] =
    "void main() { o = vec4(u_size / 255.0, float(100 + u_org.x + 10 * u_org.y) / 255.0, 1.0); }\n";

TEST_F(PfxPipelineTest, PassSizesClippingAndTheSevenPixelSkip) {
  const std::string log = use_effect(
      "pfx 1\npass quarter\nshader fill.glsl\nscale 0.25\npass tiny\nshader fill.glsl\nscale 0.05\n"
      "pass report\nshader report.glsl\ninput u_a quarter\ninput u_b tiny\nuniform u_undeclared 1 2\n",
      {{"fill.glsl", "void main() { o = vec4(1.0); }\n"}, {"report.glsl", kReport}});
  EXPECT_NE(log.find("quillrune: post shader '" + (dir_ / "fx.pfx").string() + "' (3 passes)\n"), std::string::npos)
      << log;
  ASSERT_TRUE(post_shader_active());

  paint(0, 0, 0);
  pfx_run(true, true, 4, 6, 12, 12);
  const PostEffectSlot& slot = post_effect_slot(POST_SLOT_USER);
  EXPECT_EQ(slot.gl[0].tex_w, 3);
  EXPECT_EQ(slot.gl[0].tex_h, 3);
  EXPECT_EQ(slot.gl[1].tex_w, 1);
  EXPECT_EQ(slot.gl[1].tex_h, 1);
  const uint32_t px = at(5, 7);
  EXPECT_EQ(ch(px, 0), 12);
  EXPECT_EQ(ch(px, 1), 12);
  EXPECT_EQ(ch(px, 2), 100 + 4 + 60);

  // Clipped to the drawable: (-10, 0, 100, 64) runs as (0, 0, 64, 64).
  paint(0, 0, 0);
  pfx_run(true, true, -10, 0, 100, 64);
  EXPECT_EQ(ch(at(63, 63), 0), 64);
  EXPECT_EQ(ch(at(63, 63), 2), 100);

  struct Skip {
    int x, y, w, h;
    bool runs;
  };
  for (const Skip& s : {Skip{10, 10, 8, 20, true}, Skip{10, 10, 7, 20, false}, Skip{10, 10, 20, 7, false},
                        Skip{60, 10, 20, 20, false}, Skip{-12, 10, 20, 20, true}}) {
    SCOPED_TRACE(testing::Message() << s.x << "," << s.y << " " << s.w << "x" << s.h);
    paint(0, 0, 0);
    // The state a present leaves must come back unchanged.
    glEnable(GL_SCISSOR_TEST);
    glEnable(GL_BLEND);
    glViewport(1, 2, 3, 4);
    pfx_run(true, true, s.x, s.y, s.w, s.h);
    EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(glIsEnabled(GL_STENCIL_TEST));
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(vp[0], 1);
    EXPECT_EQ(vp[3], 4);
    GLint fb = -1, unit = -1, program = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fb);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(fb, 0);
    EXPECT_EQ(unit, GL_TEXTURE0);
    EXPECT_EQ(program, 0);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glViewport(0, 0, 64, 64);
    const int cx = std::max(s.x, 0);
    EXPECT_EQ(ch(at(cx, s.y), 2) != 0, s.runs);
  }
}

TEST_F(PfxPipelineTest, BlurSpreadsOneColumnWithTheGaussianWeights) {
  use_effect("pfx 1\npass b\nshader builtin:blur\ninput u_tex source\nuniform u_dir 1 0\n", {});
  paint(0, 0, 0);
  paint(1, 1, 1, 20, 0, 1, 64);
  pfx_run(true, true, 8, 8, 32, 16);
  // One texel of 1.0 read through five linear taps at 0, +-1.3846 and +-3.2308.
  const double w0 = 0.2270270, w1 = 0.3162162, w2 = 0.0702703;
  const double want[5] = {w0, w1 * (1 - 0.3846154), w1 * 0.3846154, w2 * (1 - 0.2307692), w2 * 0.2307692};
  for (int d = -5; d <= 5; ++d) {
    const double v = std::abs(d) < 5 ? want[std::abs(d)] : 0.0;
    EXPECT_NEAR(ch(at(20 + d, 12), 0), v * 255.0, 2.0) << d;
  }
  // Vertical spread is zero for a horizontal direction.
  EXPECT_NEAR(ch(at(20, 20), 0), w0 * 255.0, 2.0);
}

TEST_F(PfxPipelineTest, BrightPassKeepsOnlyWhatClearsTheKnee) {
  // The mask input is a white pass, so the coverage is 1 everywhere.
  use_effect(
      "pfx 1\npass white\nshader white.glsl\npass bright\nshader builtin:bloom_bright\ninput u_tex source\n"
      "input u_mask white\nuniform u_thr 0.55\n",
      {{"white.glsl", "void main() { o = vec4(1.0); }\n"}});
  for (int level : {77, 115, 140, 153, 230, 255}) {
    SCOPED_TRACE(level);
    const double l = level / 255.0;
    double s = std::clamp(l - 0.55 + 0.15, 0.0, 0.3);
    s = s * s / (0.6 + 0.00001);
    const double out = l * std::max(s, l - 0.55) / std::max(l, 0.0001);
    paint(static_cast<float>(l), 0, 0);
    pfx_run(true, true, 0, 0, 16, 16);
    EXPECT_NEAR(ch(at(8, 8), 0), out * 255.0, 1.5);
  }
}

TEST_F(PfxPipelineTest, CompositeDrawsOnlyOverTheMaskWithAScreenBlend) {
  use_effect(
      "pfx 1\npass glow\nshader glow.glsl\npass composite\nshader builtin:bloom_composite\ninput u_bloom previous\n"
      "input u_mask mask\nblend screen\nuniform u_strength 1.0\n",
      {{"glow.glsl", "void main() { o = vec4(0.5, 0.0, 0.0, 1.0); }\n"}});
  EXPECT_TRUE(post_mask_needed());  // the loaded user effect reads the mask
  // The eye's rows 0..3 count from the top: they land in the image's top rows.
  mask_scene(0, 0, 8, 4);

  // First without a mask ever built (the effect is skipped), then with one.
  for (bool available : {false, true}) {
    SCOPED_TRACE(available);
    note_mask();
    paint(0.2f, 0.4f, 0.6f);
    pfx_run(available, true, 16, 16, 16, 16);
    EXPECT_EQ(post_mask_source().captured, 0);
    const uint32_t glow = at(16 + 2, 16 + 14), plain = at(16 + 12, 16 + 14), low = at(16 + 2, 16 + 2);
    if (available) {
      EXPECT_NEAR(ch(glow, 0), 0.6 * 255, 1.5);  // 0.5 + 0.2 x (1 - 0.5)
      EXPECT_NEAR(ch(glow, 1), 0.4 * 255, 1.5);
      EXPECT_NEAR(ch(glow, 2), 0.6 * 255, 1.5);
    } else {
      EXPECT_NEAR(ch(glow, 0), 0.2 * 255, 1.5);
    }
    EXPECT_NEAR(ch(plain, 0), 0.2 * 255, 1.5);
    EXPECT_NEAR(ch(low, 0), 0.2 * 255, 1.5);
  }
}

TEST_F(PfxPipelineTest, BloomGlowsOverTheMaskAndGeneratedFramesReuseItsPasses) {
  glt::ScopedEnv no_env("PSX_BLOOM", nullptr);
  mask_scene(0, 0, 8, 16);  // the left half
  set_bloom(1.0f);
  paint(0.8f, 0.8f, 0.8f);
  note_mask();
  pfx_run(true, true, 16, 16, 16, 16);
  EXPECT_GT(ch(at(16 + 3, 16 + 8), 0), 0.8 * 255 + 3);
  EXPECT_NEAR(ch(at(16 + 12, 16 + 8), 0), 0.8 * 255, 1.0);
  BloomDebugInfo info;
  bloom_debug(-1.0f, -1.0f, 0.0, &info);
  EXPECT_EQ(info.runs, 1u);
  EXPECT_EQ(info.reused, 0u);

  // A generated frame keeps the seven quarter-size passes and the real
  // frame's mask, and runs only the composite over its own picture.
  paint(0.8f, 0.8f, 0.8f);
  pfx_run(false, false, 16, 16, 16, 16);
  EXPECT_GT(ch(at(16 + 3, 16 + 8), 0), 0.8 * 255 + 3);
  EXPECT_NEAR(ch(at(16 + 12, 16 + 8), 0), 0.8 * 255, 1.0);
  bloom_debug(-1.0f, -1.0f, 0.0, &info);
  EXPECT_EQ(info.runs, 2u);
  EXPECT_EQ(info.reused, 7u);

  // The strength setting replaces the preset's number: 0 turns bloom off.
  set_bloom(0.0f);
  paint(0.8f, 0.8f, 0.8f);
  note_mask();
  pfx_run(true, true, 16, 16, 16, 16);
  EXPECT_NEAR(ch(at(16 + 3, 16 + 8), 0), 0.8 * 255, 1.0);
}

TEST_F(PfxPipelineTest, FxaaThresholdsSeparateTheTwoQualities) {
  // A vertical edge of luma 0.10 against 0.15: its contrast (0.05) is above
  // the high-quality threshold (0.0417) and below the normal one (0.0625).
  struct Case {
    int32_t mode;
    float lo, hi;
    bool smoothed;
  };
  for (const Case& c : {Case{1, 0.10f, 0.15f, false}, Case{2, 0.10f, 0.15f, true}, Case{1, 0.0f, 1.0f, true}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.lo << "|" << c.hi);
    post_aa(c.mode);
    paint(c.lo, c.lo, c.lo);
    paint(c.hi, c.hi, c.hi, 32, 0, 32, 64);
    // A notch in the edge gives the search its ends.
    paint(c.hi, c.hi, c.hi, 31, 30, 1, 4);
    const uint32_t before_l = at(31, 20), before_r = at(32, 20);
    pfx_run(true, true, 0, 0, 64, 64);
    const bool changed = at(31, 20) != before_l || at(32, 20) != before_r;
    EXPECT_EQ(changed, c.smoothed);
  }
  post_aa(0);
}

TEST_F(PfxPipelineTest, APassThatDoesNotCompileTurnsOnlyItsEffectOff) {
  use_effect("pfx 1\npass broken\nshader bad.glsl\n", {{"bad.glsl", "void main() { o = nonsense; }\n"}});
  post_aa(1);
  paint(0, 0, 0);
  paint(1, 1, 1, 0, 0, 32, 64);
  testing::internal::CaptureStdout();
  pfx_run(true, true, 0, 0, 64, 64);
  pfx_run(true, true, 0, 0, 64, 64);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "quillrune: post effect '" + std::string(post_effect_slot(POST_SLOT_USER).fx.name) +
                           "' pass 'broken' did not compile; effect off\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << "printed once";
  EXPECT_EQ(post_effect_slot(POST_SLOT_USER).failed, 1);
  EXPECT_FALSE(post_shader_active());
  // FXAA still ran on both presents; it never runs on generated frames.
  EXPECT_EQ(post_aa_stats(), 2u);
  pfx_run(true, false, 0, 0, 64, 64);
  EXPECT_EQ(post_aa_stats(), 2u);
  post_aa(0);
}

}  // namespace
