// settings.toml values laid over the start-up values: the field-of-view scale
// and its environment override, hotkeys, the values mods own and the
// environment overrides that come after them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/startup_settings.h"

namespace {

// What one apply() call printed. Notices about mod-owned values are looked for in out, refusals of
// a value in err.
struct Applied {
  std::string out, err;
};

// The values under test are process-wide globals and environment variables, so both are put back
// before and after every test; otherwise one test's override would leak into the next.
class UserValues : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Sets the start values the tests compare against, such as hotkey 1272 and a 4:3 aspect. A test
  // that uses another global must set it itself, as the supersampling test does.
  static void reset() {
    for (const char* v : {"PSX_GTE_FOV_SCALE", "PSX_FRAME_INTERPOLATION", "PSX_FRAME_INTERPOLATION_FPS", "PSX_VSYNC",
                          "PSX_LOW_LATENCY_INPUT", "PSX_SMOOTH_60FPS"})
      unsetenv(v);
    g_video_fov_scale = 1.0;
    g_hotkey_rewind = 1272;
    g_video_frame_interpolation = g_video_frame_interpolation_fps = 0;
    g_video_aspect_w = 4;
    g_video_aspect_h = 3;
    g_fmv_auto_skip = 0;
    g_video_vsync = 1;
  }
  // Nothing is reset here, so calls within one test build on each other's globals and environment.
  // Parsing comes before the capture starts, so the result holds only what laying the values over
  // printed.
  static Applied apply(const std::string& toml) {
    const UserSettings s = cfg_settings_from_text(toml);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    startup_apply_user_values(s);
    Applied a;
    a.out = testing::internal::GetCapturedStdout();
    a.err = testing::internal::GetCapturedStderr();
    return a;
  }
};

TEST_F(UserValues, FovScaleRangeAndEnvironmentOverride) {
  // The range excludes 0 and includes 8: 8.0 is taken, 8.5 is refused. A refused value leaves the
  // 1.0 set before the call.
  const struct {
    const char* value;
    double want;
    bool refused;
  } cases[] = {{"0.0", 1.0, true}, {"-1.0", 1.0, true}, {"8.5", 1.0, true}, {"nan", 1.0, true}, {"8.0", 8.0, false}};
  for (const auto& c : cases) {
    g_video_fov_scale = 1.0;
    const Applied a = apply(std::string("[video]\nfov_scale = ") + c.value + "\n");
    EXPECT_DOUBLE_EQ(g_video_fov_scale, c.want) << c.value;
    EXPECT_EQ(a.err.find("quillrune: settings.toml [video] fov_scale ") == 0, c.refused) << c.value << a.err;
  }
  // A trailing space is accepted but a trailing letter is not, and a variable set to an empty
  // string is reported as a bad number, not treated as unset.
  const struct {
    const char* env;
    double want;
  } envs[] = {{"1.5 ", 1.5}, {"1.5x", 1.0}, {"", 1.0}, {"9", 1.0}};
  for (const auto& e : envs) {
    g_video_fov_scale = 1.0;
    setenv("PSX_GTE_FOV_SCALE", e.env, 1);
    const Applied a = apply("");
    EXPECT_DOUBLE_EQ(g_video_fov_scale, e.want) << '"' << e.env << '"';
    // In this table 1.0 doubles as the mark of a refusal, so a valid "1.0" row would need a flag
    // of its own. The full comparison also rejects extra output on stderr.
    if (e.want == 1.0) {
      EXPECT_EQ(a.err, std::string("quillrune: PSX_GTE_FOV_SCALE=\"") + e.env +
                           "\" ignored (must be a number > 0 and <= 8)\n");
    }
  }
}

TEST_F(UserValues, HotkeyValues) {
  // A refused value becomes the fallback, 1272: 1000 is refused while 1001 stays. 0 is kept as 0.
  const struct {
    int32_t value, want;
  } cases[] = {{1000, 1272}, {1001, 1001}, {0, 0}, {50, 1272}, {105, 105}, {26, 26}, {112, 1272}, {-3, 1272}};
  for (const auto& c : cases) EXPECT_EQ(startup_hotkey_value(c.value, 1272), c.want) << c.value;
  EXPECT_EQ(startup_hotkey_value(-1, 0), 0);
  // The same refusal through settings.toml: 50 leaves the 1272 that reset() stored.
  apply("[hotkeys]\nrewind_pad = 50\n");
  EXPECT_EQ(g_hotkey_rewind, 1272);
}

TEST_F(UserValues, ModOwnedValuesAreClearedThenTheEnvironmentMayReenable) {
  setenv("PSX_FRAME_INTERPOLATION", "1", 1);
  setenv("PSX_FRAME_INTERPOLATION_FPS", "60", 1);
  const Applied a = apply("[video]\naspect_ratio = \"16:9\"\nframe_interpolation = true\nauto_skip_fmv = true\n");
  EXPECT_NE(a.out.find("quillrune: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n"),
            std::string::npos)
      << a.out;
  EXPECT_NE(a.out.find("quillrune: Frame interpolation is mod-owned for this title; ignoring the legacy Settings "
                       "value\n"),
            std::string::npos)
      << a.out;
  EXPECT_NE(a.out.find("quillrune: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3\n"),
            std::string::npos)
      << a.out;
  EXPECT_EQ(g_video_aspect_w, 4);
  EXPECT_EQ(g_fmv_auto_skip, 0);
  // The file's true was ignored, so this 1 comes from the environment, which is read after the
  // clearing.
  EXPECT_EQ(g_video_frame_interpolation, 1);
  EXPECT_EQ(g_video_frame_interpolation_fps, 0);  // 60 is below the accepted rates

  setenv("PSX_FRAME_INTERPOLATION_FPS", "120", 1);
  // With empty settings the rate can only come from the environment.
  apply("");
  EXPECT_EQ(g_video_frame_interpolation_fps, 120);
}

// Only settings.toml's legacy aspect is mod-owned: the aspect game.toml gave
// (already in the display aspect) stays, unless settings.toml names one.
TEST_F(UserValues, TheGameConfigurationsWideAspectIsNotClamped) {
  g_video_aspect_w = 16;  // as game.toml left it
  g_video_aspect_h = 9;
  Applied a = apply("");
  EXPECT_EQ(a.out.find("clamping display aspect"), std::string::npos) << a.out;
  EXPECT_EQ(g_video_aspect_w, 16);
  EXPECT_EQ(g_video_aspect_h, 9);
  a = apply("[video]\naspect_ratio = \"21:9\"\n");
  EXPECT_NE(a.out.find("quillrune: widescreen is mod-owned on PSX; clamping display aspect 21:9 -> 4:3\n"),
            std::string::npos)
      << a.out;
  EXPECT_EQ(g_video_aspect_w, 4);
  // The clamp above left 4:3, so the wide aspect is set again to show that an explicit 4:3 changes
  // it.
  g_video_aspect_w = 16;
  g_video_aspect_h = 9;
  apply("[video]\naspect_ratio = \"4:3\"\n");
  EXPECT_EQ(g_video_aspect_w, 4) << "settings.toml's 4:3 replaces the game's aspect";
}

TEST_F(UserValues, SupersamplingClearsTheConfiguredInternalResolutionUnlessBothAreGiven) {
  // Each row starts from scale 2 and 480 lines. Supersampling alone gives 4 and 0, while a
  // resolution alone gives 2 and 720.
  const struct {
    const char* toml;
    int32_t scale, lines;
  } cases[] = {{"", 2, 480},
               {"[video]\nsupersampling = 4\n", 4, 0},
               {"[video]\nsupersampling = 4\ninternal_resolution = 720\n", 4, 720},
               {"[video]\ninternal_resolution = 720\n", 2, 720}};
  for (const auto& c : cases) {
    // Set again for every row, since the 4 left by an earlier row would fail the last one, which
    // expects 2.
    g_internal_scale = 2;  // as game.toml left them
    g_resolution_lines_config = 480;
    apply(c.toml);
    EXPECT_EQ(g_internal_scale, c.scale) << c.toml;
    EXPECT_EQ(g_resolution_lines_config, c.lines) << c.toml;
  }
}

}  // namespace
