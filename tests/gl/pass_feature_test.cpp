// A render-pass feature's switch: the presentation rate read from the mod
// package's feature option, and the host setters it runs in order, stopping
// at the first refusal.
#include <gtest/gtest.h>

#include <string>

#include "../mods/mods_fixture.h"
#include "app/host_window.h"
#include "app/startup_settings.h"
#include "gl/pass.h"
#include "mods/runtime/mod_state.h"

namespace {

using modstest::feature;
using modstest::ModsRoot;

std::string rate_option() {
  std::string choices;
  for (const char* v : {"display", "120", "30", "fast", "1234567890123456"})
    choices += std::string(choices.empty() ? "" : ", ") + "{ value = \"" + v + "\", label = \"" + v + "\" }";
  return "\n[[option]]\nfeature = \"smooth\"\nid = \"rate\"\nlabel = \"Rate\"\ntype = \"choice\"\ndefault = "
         "\"display\"\nchoices = [" +
         choices + "]\n";
}

// Keeps the host values the setters change and the selection store, and puts
// them back.
class PassFeature : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.add("installed", "smoothpack", "1.0.0",
              modstest::manifest_text("smoothpack", "1.0.0", feature("smooth", true) + rate_option()));
    saved_ = mod_selection_store();
    mod_selection_store() = root_.scanned();
  }
  void TearDown() override {
    mod_selection_store() = saved_;
    g_renderer_kind = renderer_;
    g_video_vsync = vsync_;
    g_video_frame_interpolation = interp_;
    g_video_frame_interpolation_fps = interp_fps_;
    g_interp_blend_mode = blend_;
    g_interp_source = source_;
    pass_session_reset();
  }
  void choose(const char* value) {
    std::string error;
    ASSERT_TRUE(mod_selection_store().modpkg_set_feature_option("smoothpack", "smooth", "rate", value, &error))
        << error;
  }

  ModsRoot root_;
  QuillruneV4::ModPackageManager saved_;
  const int32_t renderer_ = g_renderer_kind, vsync_ = g_video_vsync, interp_ = g_video_frame_interpolation,
                interp_fps_ = g_video_frame_interpolation_fps, blend_ = g_interp_blend_mode, source_ = g_interp_source;
};

TEST_F(PassFeature, TheOptionGivesTheRateAndTheSettersRunInOrder) {
  struct Case {
    const char* value;  // null: the option's default ("display")
    const char* option;
    int32_t flip_shown;
    int32_t result;
    int32_t fps;       // the interpolated rate the host keeps, -1 unchanged
    bool blend_line;   // the hold blend was set
  } cases[] = {
      {nullptr, "rate", 0, 1, 0, true},
      {"120", "rate", 1, 1, 120, true},
      {"fast", "rate", 0, 1, 0, true},               // not a number
      {"1234567890123456", "rate", 0, 1, 0, true},   // longer than 15 characters
      {"120", "missing", 0, 1, 0, true},             // an absent option
      {"30", "rate", 0, 0, -1, true},                // the host refuses 30 presents a second
      {"120", "rate", 2, 0, -1, false},              // a flip-shown flag that is not 0 or 1 stops it early
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "(default)") + " " + c.option);
    if (c.value) choose(c.value);
    g_video_frame_interpolation_fps = -1;
    g_interp_blend_mode = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass_feature_enable("smoothpack", "smooth", c.option, c.flip_shown), c.result);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("quillrune: frame-interpolation source = guest frame flips\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("quillrune: frame-interpolation blend = hold") != std::string::npos, c.blend_line) << out;
    EXPECT_EQ(g_interp_blend_mode, c.blend_line ? 2 : 0);
    EXPECT_EQ(g_video_frame_interpolation_fps, c.fps);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(pass_feature_enable(nullptr, "smooth", "rate", 0), 1) << "no package: the display refresh";
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_video_frame_interpolation_fps, 0);
}

}  // namespace
