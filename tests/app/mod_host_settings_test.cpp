// The mod host settings: each setter's accepted and refused values with its
// exact line, a refusal changing nothing, and start-up's load-acceleration
// step.
#include "app/mod_host_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "app/host_access.h"
#include "app/host_window.h"
#include "app/startup.h"
#include "app/startup_settings.h"
#include "content/xlate/xlate_tables.h"
#include "mods/mod_startup.h"

namespace {

// These take the place of the display's real callbacks, so an aspect change made by a setter goes
// through its usual path and touches no window.
void no_sink2(int32_t, int32_t) {}
void no_ws(uint32_t, uint32_t, uint32_t, int32_t, int32_t) {}
// Static storage matters here: the fixture hands over this table's address and only withdraws it
// in TearDown.
const DisplayAspectSinks kQuietSinks{no_sink2, no_sink2, no_ws};

// Keeps every host value a setter may change, and puts them back.
class ModHostSettings : public ::testing::Test {
 protected:
  // The table-driven tests also call this by hand before each case, so it must stay repeatable. It
  // resets the aspect and the mod requests only. The plain globals keep what the previous case
  // wrote until TearDown restores them.
  void SetUp() override {
    display_aspect_sinks_set(&kQuietSinks);
    // Starting at 4:3 is what the adaptive cases rely on when they expect "initial 4:3" in their
    // line.
    display_aspect_init(4, 3, 0, 1.0);
    mod_host_requests_reset();
  }
  // The quiet sinks are withdrawn last, so the aspect reset just before still reports to them.
  void TearDown() override {
    g_renderer_kind = renderer_;
    g_video_vsync = vsync_;
    g_video_frame_interpolation = interp_;
    g_video_frame_interpolation_fps = interp_fps_;
    g_interp_blend_mode = blend_;
    g_interp_source = source_;
    g_fmv_auto_skip = fmv_;
    g_video_bezel = bezel_;
    g_turbo_loads = turbo_;
    g_load_accel_multiplier = multiplier_;
    g_load_accel_release_frames = release_;
    g_turbo_audio_sink_enabled = sink_;
    mod_host_requests_reset();
    display_aspect_init(4, 3, 0, 1.0);
    display_aspect_sinks_set(nullptr);
  }
  // These initialisers run when googletest constructs the fixture, before SetUp, and a new fixture
  // is built for each test. They therefore hold the values from before the test. A setter that
  // writes another global needs a member here and a matching line in TearDown.
  const int32_t renderer_ = g_renderer_kind, vsync_ = g_video_vsync, interp_ = g_video_frame_interpolation,
                interp_fps_ = g_video_frame_interpolation_fps, blend_ = g_interp_blend_mode, source_ = g_interp_source,
                fmv_ = g_fmv_auto_skip, turbo_ = g_turbo_loads, multiplier_ = g_load_accel_multiplier,
                release_ = g_load_accel_release_frames, sink_ = g_turbo_audio_sink_enabled;
  const std::string bezel_ = g_video_bezel;
};

// The call is stored rather than made while the table is built, so its output falls inside the
// capture. Both streams are compared, which makes an empty string a check that nothing was printed
// there.
struct SetterCase {
  const char* name;
  std::function<int()> call;
  int result;
  std::string out, err;
};

TEST_F(ModHostSettings, EachSetterAcceptsItsRangeWithItsLine) {
  // Rows sit on or near the limits. An adaptive limit of 0:0 means none, while 0:9 is malformed. A
  // disc divisor of 0 is accepted with budget 256 but not with budget 0. The VBlank line derives
  // its time from the rate: 1000 / 120 = 8.3333 ms. Accepted load, disc and controller values
  // print nothing at this point.
  const std::vector<SetterCase> cases = {
      {"fixed 4:3", [] { return mod_host_set_fixed_aspect(4, 3); }, 1,
       "quillrune: mod selected fixed display aspect 4:3\n", ""},
      {"fixed 16:9", [] { return mod_host_set_fixed_aspect(16, 9); }, 1,
       "quillrune: mod selected fixed display aspect 16:9\n", ""},
      {"fixed 3:4", [] { return mod_host_set_fixed_aspect(3, 4); }, 0, "",
       "quillrune: mod rejected invalid display aspect 3:4\n"},
      {"fixed 100:9", [] { return mod_host_set_fixed_aspect(100, 9); }, 0, "",
       "quillrune: mod rejected invalid display aspect 100:9\n"},
      {"fixed 0:9", [] { return mod_host_set_fixed_aspect(0, 9); }, 0, "",
       "quillrune: mod rejected invalid display aspect 0:9\n"},
      {"adaptive 0:0", [] { return mod_host_set_adaptive_aspect(0, 0); }, 1,
       "quillrune: mod selected adaptive display aspect (initial 4:3, fit to window, no upper aspect limit)\n", ""},
      {"adaptive 21:9", [] { return mod_host_set_adaptive_aspect(21, 9); }, 1,
       "quillrune: mod selected adaptive display aspect (initial 4:3, range 4:3 through 21:9)\n", ""},
      {"adaptive 0:9", [] { return mod_host_set_adaptive_aspect(0, 9); }, 0, "",
       "quillrune: mod rejected invalid adaptive display aspect 0:9\n"},
      {"vblank 0", [] { return mod_host_set_native_vblank_rate(0); }, 1,
       "quillrune: mod selected uncapped native guest VBlank pacing\n", ""},
      {"vblank 120", [] { return mod_host_set_native_vblank_rate(120); }, 1,
       "quillrune: mod selected native guest VBlank pacing at 120 FPS (8.3333 ms/frame)\n", ""},
      {"vblank 59", [] { return mod_host_set_native_vblank_rate(59); }, 0, "",
       "quillrune: mod rejected invalid native VBlank rate 59 FPS\n"},
      {"interpolated 0", [] { return mod_host_set_interpolated_fps(0); }, 1,
       "quillrune: mod selected display-refresh presentation-only temporal blending; guest timing remains stock (no "
       "motion vectors)\n",
       ""},
      {"interpolated 144", [] { return mod_host_set_interpolated_fps(144); }, 1,
       "quillrune: mod selected presentation-only temporal blending at 144 presents/s; guest timing remains stock (no "
       "motion vectors)\n",
       ""},
      {"interpolated 1001", [] { return mod_host_set_interpolated_fps(1001); }, 0, "",
       "quillrune: mod rejected invalid interpolated frame rate 1001 FPS\n"},
      {"blend 2", [] { return mod_host_set_interpolation_blend(2); }, 1,
       "quillrune: frame-interpolation blend = hold (render passes supply in-between frames)\n", ""},
      {"blend 3", [] { return mod_host_set_interpolation_blend(3); }, 0, "",
       "quillrune: mod rejected invalid frame-interpolation blend 3\n"},
      {"source 1", [] { return mod_host_set_interpolation_source(1); }, 1,
       "quillrune: frame-interpolation source = guest frame flips\n", ""},
      {"source 2", [] { return mod_host_set_interpolation_source(2); }, 0, "",
       "quillrune: mod rejected invalid frame-interpolation source 2\n"},
      {"fmv 1", [] { return mod_host_set_auto_skip_fmv(1); }, 1, "quillrune: mod enabled automatic FMV skipping\n", ""},
      {"fmv 2", [] { return mod_host_set_auto_skip_fmv(2); }, 0, "",
       "quillrune: mod rejected invalid auto-skip-FMV value 2\n"},
      {"bezel", [] { return mod_host_set_bezel_artwork("art/bezel.png"); }, 1,
       "quillrune: mod selected bezel artwork art/bezel.png\n", ""},
      {"bezel empty", [] { return mod_host_set_bezel_artwork(""); }, 0, "",
       "quillrune: mod rejected empty bezel artwork path\n"},
      {"load 1024/60", [] { return mod_host_set_load_acceleration(1024, 60); }, 1, "", ""},
      {"load 8/61", [] { return mod_host_set_load_acceleration(8, 61); }, 0, "",
       "quillrune: mod rejected load acceleration (multiplier 8, release frames 61)\n"},
      {"disc 0/256", [] { return mod_host_set_disc_speed(0, 256); }, 1, "", ""},
      {"disc 0/0", [] { return mod_host_set_disc_speed(0, 0); }, 0, "",
       "quillrune: mod rejected disc speed (divisor 0, instant budget 0)\n"},
      {"disc 1025/1", [] { return mod_host_set_disc_speed(1025, 1); }, 0, "",
       "quillrune: mod rejected disc speed (divisor 1025, instant budget 1)\n"},
      {"controller 1/2", [] { return mod_host_set_controller_mode(1, 2); }, 1, "", ""},
      {"controller 2/1", [] { return mod_host_set_controller_mode(2, 1); }, 0, "",
       "quillrune: mod rejected controller-mode override (player 2, mode 1)\n"},
      {"presentation without callback", [] { return mod_host_set_controller_presentation(0, nullptr, 1, 0); }, 0, "",
       "quillrune: mod rejected controller-presentation policy (player 0, initial mode 1)\n"},
  };
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the aspect and requests the previous row left, so rows can be reordered. It runs
    // before the captures start, which keeps its own output out of the comparison.
    SetUp();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The result is held and compared after both captures have ended, so a failure message for it
    // is not swallowed by them.
    const int got = c.call();
    std::fflush(stdout);
    // Reading a capture also ends it. Both must end in every pass, because googletest allows one
    // capture per stream at a time.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(got, c.result);
  }
}

// This is one running sequence with no reset between steps, so each check depends on the state the
// lines above it left.
TEST_F(ModHostSettings, RefusalsChangeNothingAndAcceptedValuesReachTheHost) {
  // Starting from 1 lets the two accepted rates be told apart: 60 leaves the value alone and 120
  // clears it.
  g_video_vsync = 1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(mod_host_set_native_vblank_rate(60), 1);
  EXPECT_EQ(g_video_vsync, 1) << "60 FPS keeps the vsync mode";
  EXPECT_EQ(mod_host_set_native_vblank_rate(120), 1);
  EXPECT_EQ(g_video_vsync, 0);
  EXPECT_EQ(mod_native_vblank_fixed(), 1);
  // Starts at 0 so that the refused empty path, which must leave 0, differs from the accepted
  // path, which switches to 1.
  g_renderer_kind = 0;
  EXPECT_EQ(mod_host_set_bezel_artwork(""), 0);
  EXPECT_EQ(g_renderer_kind, 0);
  EXPECT_EQ(mod_host_set_bezel_artwork("b.png"), 1);
  EXPECT_EQ(g_renderer_kind, 1);
  EXPECT_EQ(g_video_bezel, "b.png");
  EXPECT_EQ(mod_host_set_fixed_aspect(16, 9), 1);
  // Refused on top of an accepted 16:9, so a width still at 16 shows the earlier choice survived.
  EXPECT_EQ(mod_host_set_fixed_aspect(3, 4), 0);
  EXPECT_EQ(display_aspect_width(), 16u);
  EXPECT_EQ(mod_host_set_adaptive_aspect(0, 9), 0);
  EXPECT_FALSE(display_aspect_adaptive());
  EXPECT_EQ(mod_host_set_adaptive_aspect(21, 9), 1);
  EXPECT_TRUE(display_aspect_adaptive());
  EXPECT_EQ(mod_host_set_disc_speed(0, 0), 0);
  // -1 is the "nothing requested" value, distinct from 0, which is a divisor a mod may ask for.
  EXPECT_EQ(mod_host_requests().disc_divisor, -1);
  EXPECT_EQ(mod_host_set_disc_speed(4, 99), 1);
  EXPECT_EQ(mod_host_requests().disc_instant_budget, -1) << "a divisor ignores the budget";
  // The text is thrown away; the table test above compares the exact lines.
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

TEST_F(ModHostSettings, StartUpTurnsLoadAccelerationOnWithItsLine) {
  // The first two fields are the request, and -1 stands for a mod that asked for nothing. The
  // active fields are the globals expected once start-up has applied it.
  struct Case {
    int32_t multiplier, frames;
    std::string line;
    int32_t active_multiplier, active_frames, audio_sink;
  };
  // The sink starts as the game configuration left it (on here), so a
  // multiplier below 2 shows that acceleration switched it off.
  for (const Case& c : {Case{8, 6, "quillrune: mod selected 8x load acceleration (6 release frames)\n", 8, 6, 1},
                        Case{2, 0, "quillrune: mod selected 2x load acceleration (0 release frames)\n", 2, 0, 1},
                        Case{1, 9, "quillrune: mod selected 1x load acceleration (9 release frames)\n", 1, 9, 0},
                        Case{0, 12, "quillrune: mod selected uncapped load acceleration (12 release frames)\n", 0,
                             12, 0},
                        Case{-1, -1, "", 0, 6, 1}}) {
    // Clears the previous row's request. Without it the last row, which makes none, would still
    // find the 0/12 request before it.
    SetUp();
    // SetUp leaves these globals alone, so each row sets them itself. The release count of 6 is
    // what the last row must find untouched, and the 2/0 row shows that a requested 0 replaces it.
    g_turbo_loads = 0;
    g_load_accel_multiplier = 0;
    g_load_accel_release_frames = 6;
    g_turbo_audio_sink_enabled = 1;
    // Skips the setter for the -1 row, since the cast would turn -1 into 4294967295 and make it a
    // request.
    if (c.multiplier >= 0) {
      ASSERT_EQ(mod_host_set_load_acceleration(uint32_t(c.multiplier), uint32_t(c.frames)), 1);
    }
    StartupRun run;
    // The capture opens after the setter has returned, so the expected line can only come from the
    // start-up step.
    testing::internal::CaptureStdout();
    startup_apply_mod_requests(run);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    // The uncapped row is the telling one: its multiplier is 0, yet the switch must read 1.
    EXPECT_EQ(g_turbo_loads, c.multiplier >= 0 ? 1 : 0) << "the switch is on or off; the pace is the multiplier";
    EXPECT_EQ(g_load_accel_multiplier, c.active_multiplier) << c.multiplier;
    EXPECT_EQ(g_load_accel_release_frames, c.active_frames) << c.multiplier;
    EXPECT_EQ(g_turbo_audio_sink_enabled, c.audio_sink) << c.multiplier;
  }
}

// The language the user settings chose replaces the game configuration's
// once the mods have run.
TEST_F(ModHostSettings, StartUpReloadsTheTextTablesInTheRunsLanguage) {
  if (std::getenv("PSX_LANG")) GTEST_SKIP() << "PSX_LANG chooses the language over the run's";
  const std::string before = xlate_summary().language;
  StartupRun run;
  // Picks a language that differs from the loaded one, so the check cannot pass unless a reload
  // happened: "fr" becomes "de", anything else becomes "fr".
  run.language = before == "fr" ? "de" : "fr";
  testing::internal::CaptureStdout();
  startup_apply_mod_requests(run);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(xlate_summary().language, run.language);
  // The fixture does not keep the text tables, so they are put back here. The check above is an
  // EXPECT, which lets this line run even when it fails.
  xlate_reload(before.c_str());
}

}  // namespace
