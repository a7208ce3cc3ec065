// The post-processing settings: the environment's effect choice holds for the
// run, bloom strength is clamped, an effect that does not load says why and
// stays off, and the mask is asked for only while something uses it.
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

class PfxSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    postfx_reset_for_tests();
    dir_ = fs::temp_directory_path() / ("qr-pfxset-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    postfx_reset_for_tests();
    fs::remove_all(dir_);
  }
  std::string write(const char* name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  static std::string select(const char* path) {
    testing::internal::CaptureStdout();
    post_shader(path);
    return testing::internal::GetCapturedStdout();
  }
  fs::path dir_;
};

constexpr const char kMasked[] =
    "pfx 1\npass a\nshader builtin:blur\ninput u_tex source\ninput u_m mask\nuniform u_dir 1 0\n";

TEST_F(PfxSettingsTest, EnvironmentChoiceLocksTheEffectName) {
  const std::string env_fx = write("env.pfx", kMasked);
  const std::string other = write("other.pfx", "pfx 1\npass a\nshader builtin:blur\n");
  glt::ScopedEnv env("PSX_POST_SHADER", env_fx.c_str());
  EXPECT_EQ(select(other.c_str()), "quillrune: post shader '" + env_fx + "' (1 passes, mask)\n");
  EXPECT_TRUE(post_shader_active());
  EXPECT_TRUE(post_mask_needed());
  // A later choice (even with the variable gone) keeps the environment's; the
  // loaded slot is not parsed again.
  glt::ScopedEnv gone("PSX_POST_SHADER", nullptr);
  EXPECT_EQ(select(other.c_str()), "");
  EXPECT_STREQ(post_effect_slot(POST_SLOT_USER).fx.name, std::string(env_fx).substr(0, 31).c_str());
}

TEST_F(PfxSettingsTest, AnEffectThatDoesNotLoadSaysWhyAndStaysOff) {
  const std::string broken = write("vibrant.pfx", "pfx 1\npass a\n  shader builtin:blur\n  scale 9\n");
  EXPECT_EQ(select(broken.c_str()),
            "quillrune: post effect '" + broken + "' not loaded: line 4: scale must be in (0, 4]\n");
  EXPECT_FALSE(post_shader_active());
  EXPECT_EQ(post_effect_slot(POST_SLOT_USER).failed, 1);
  EXPECT_EQ(pfx_load_effect(POST_SLOT_USER), 0);  // no second attempt, no second line
  const std::string missing = (dir_ / "none.pfx").string();
  EXPECT_EQ(select(missing.c_str()),
            "quillrune: post effect '" + missing + "' not loaded: cannot open '" + missing + "'\n");
  // A new choice resets the slot.
  const std::string good = write("good.pfx", "pfx 1\npass a\nshader builtin:blur\n");
  EXPECT_EQ(select(good.c_str()), "quillrune: post shader '" + good + "' (1 passes)\n");
  EXPECT_TRUE(post_shader_active());
  EXPECT_EQ(select(nullptr), "");
  EXPECT_FALSE(post_shader_active());
}

TEST_F(PfxSettingsTest, BloomStrengthIsClampedAndDrivesTheMaskFlag) {
  struct Case {
    const char* env;
    float arg;
    float want;
  };
  const Case cases[] = {{nullptr, 0.7f, 0.7f}, {nullptr, 3.0f, 2.0f}, {nullptr, -1.0f, 0.0f}, {nullptr, NAN, 0.0f},
                        {"5", 0.5f, 2.0f},     {"-1", 1.0f, 0.0f},    {"", 0.25f, 0.25f},     {"0.4", 0.0f, 0.4f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.env ? c.env : "(unset)") << " " << c.arg);
    glt::ScopedEnv env("PSX_BLOOM", c.env);
    set_bloom(c.arg);
    EXPECT_FLOAT_EQ(bloom_strength(), c.want);
    EXPECT_EQ(post_mask_needed(), c.want > 0.0f);
  }
  // The debug setter ignores the variable and leaves out-of-range values alone.
  glt::ScopedEnv env("PSX_BLOOM", "2");
  BloomDebugInfo info;
  bloom_debug(0.5f, 0.7f, 0.0, &info);
  EXPECT_FLOAT_EQ(info.strength, 0.5f);
  EXPECT_FLOAT_EQ(info.threshold, 0.7f);
  bloom_debug(3.0f, -1.0f, 0.0, &info);
  EXPECT_FLOAT_EQ(info.strength, 0.5f);
  EXPECT_FLOAT_EQ(info.threshold, 0.7f);
}

}  // namespace

namespace {

TEST(BatchSitesReport, WalksTheTableInOrderSkippingIdZeroUpToMax) {
  batch_sites_reset();
  for (int site : {130, 3, 3, 0, 2}) batch_site_count(0, site, 0);
  batch_site_count(1, 7, 0);
  int32_t ids[8] = {0};
  uint64_t counts[8] = {0};
  ASSERT_EQ(batch_sites(0, ids, counts, 8), 3);
  // Site 2 found its own bucket taken by 130 and the next by 3.
  EXPECT_EQ(ids[0], 130);
  EXPECT_EQ(ids[1], 3);
  EXPECT_EQ(counts[1], 2u);
  EXPECT_EQ(ids[2], 2);
  EXPECT_EQ(batch_sites(0, ids, counts, 2), 2);
  EXPECT_EQ(batch_sites(1, ids, counts, 8), 1);
  EXPECT_EQ(batch_sites(2, ids, counts, 8), 0);
  batch_sites_reset();
}

}  // namespace
