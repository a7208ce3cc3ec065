// game.toml handed out at start-up: the start-up settings it sets, the guards
// of its steps, the environment overrides and the direct-shortcut buttons.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/disc_select.h"
#include "app/startup.h"
#include "app/startup_settings.h"
#include "config/game_config.h"
#include "core/game_tuning.h"
#include "core/pages.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace {

// Runs a small game.toml through cfg_load_game_toml and startup_hand_out, then checks what comes
// out. Results arrive by three routes: the StartupRun, process-wide globals and the printed lines.
// HandedOut carries the first and the last, while the tests read the globals directly. Since those
// globals and the PSX_ variables outlive a test, the fixture sets them to known values before and
// after each one. Within a test nothing resets them between two hand-outs, so the order of calls
// matters there.
struct HandedOut {
  StartupRun run;
  std::string out, err;
};

class HandOut : public ::testing::Test {
 protected:
  void SetUp() override { clear_env(); }
  void TearDown() override { clear_env(); }
  // Sets the start values the tests rely on. Some are expected to survive a hand-out: 1272 for a
  // rejected shortcut and 3 for an end total of 0. A new test that depends on another global or
  // PSX_ variable needs it added here, or it inherits whatever an earlier test left.
  static void clear_env() {
    for (const char* v : {"PSX_IDLE_SKIP", "PSX_OVERLAY_REGION_FLOOR", "PSX_GL_FORCE_CPU_PRESENT"}) unsetenv(v);
    g_hotkey_rewind = 1272;
    g_hotkey_fast_forward_toggle = 0;
    g_fmv_skip_end_total = 3;
    g_video_window_width = 0;
    g_gl_force_cpu_present = 0;
    g_overlay_region_floor = 0x98000;
    g_text_image_lo = 0x10000;
  }
  // Writes the file, loads it and hands it out, overwriting the game.toml of an earlier call in
  // the same test. The load happens before the capture starts, so out and err hold only what
  // startup_hand_out itself prints.
  HandedOut hand_out(const std::string& extra, const std::string& disc = "disc.iso") {
    qrtest::write_text(dir_ / "game.toml", startuptest::game_toml(extra, disc));
    HandedOut h;
    h.run.config_path = dir_ / "game.toml";
    const GameConfig cfg = cfg_load_game_toml(h.run.config_path);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    startup_hand_out(cfg, h.run);
    h.out = testing::internal::GetCapturedStdout();
    h.err = testing::internal::GetCapturedStderr();
    return h;
  }
  qrtest::TempDir dir_;
};

TEST_F(HandOut, StartupSettingsAndRunValues) {
  const HandedOut h = hand_out(
      "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"21:9\"\n"
      "required_disc_fps = [\"ABCDEF\"]\n"
      "[runtime]\nturbo_audio_sink = true\nopenbios = false\ndisc_speed = \"4x\"\ninstant_max_per_frame = 12\n"
      "window_title = \"Gray\"\n"
      "[video]\nsupersampling = 3\nfmv_skip_end_total = 0\nvsync = \"off\"\n"
      "[audio]\nbuffer_ms = 90\nspu_hq = true\n"
      "[controller]\np1_device = \"gamepad\"\ndeadzone = 4000\n");
  EXPECT_EQ(g_pad_slots, 1);
  EXPECT_EQ(g_netplay_local_viewport_vertical_split, 1);
  EXPECT_EQ(g_netplay_local_viewport_aspect, 2);
  // The size is checked before the lookup, because subscripting a standard map with a missing key
  // would add an entry. The digest typed as ABCDEF is expected in lower case.
  EXPECT_EQ(g_disc_file_digests.size(), 1u);
  EXPECT_EQ(g_disc_file_digests["DISC"], "abcdef");
  EXPECT_EQ(g_turbo_audio_sink_flag, 1);
  EXPECT_EQ(g_turbo_audio_sink_enabled, 1);
  EXPECT_EQ(g_openbios_choice, 0);
  EXPECT_FALSE(h.run.openbios);
  EXPECT_EQ(g_internal_scale, 3);
  EXPECT_EQ(g_fmv_skip_end_total, 3) << "an end total of 0 leaves the setting";
  EXPECT_EQ(g_video_vsync, 0);
  EXPECT_EQ(g_audio_spu_hq, 1);
  EXPECT_EQ(h.run.audio_buffer_ms, 90);
  EXPECT_EQ(h.run.disc_speed, "4x");
  EXPECT_EQ(h.run.instant_max_per_frame, 12);
  EXPECT_EQ(h.run.window_title, "Gray");
  EXPECT_EQ(h.run.pad_device[0], "gamepad");
  // Only p1_device is in the file, so the second pad shows the value for a device nobody
  // configured.
  EXPECT_EQ(h.run.pad_device[1], "none");
  // The one deadzone key is expected in two places, the first pad's own value and the shared one.
  EXPECT_EQ(h.run.pad_deadzone[0], 4000);
  EXPECT_EQ(h.run.shared_deadzone, 4000);
  EXPECT_EQ(h.run.entry_pc, 0x80010000u);
  EXPECT_EQ(h.out.find("is DEPRECATED"), std::string::npos);
  EXPECT_NE(h.out.find("quillrune: turbo_audio_sink enabled (opt-in)\n"), std::string::npos) << h.out;
  // The [runtime] table above has no idle_skip key, so this is also the check that it is off
  // unless asked for.
  EXPECT_NE(h.out.find("quillrune: idle_skip disabled\n"), std::string::npos) << h.out;
}

TEST_F(HandOut, OverlayRegionFromTheGameTextAndTheEnvironment) {
  HandedOut h = hand_out("");
  EXPECT_EQ(g_overlay_region_floor, 0x11000u);
  EXPECT_NE(h.out.find("quillrune: overlay_region_floor = 0x11000 (game text end), text_image_lo = 0x10000\n"),
            std::string::npos)
      << h.out;
  // The first address loses its upper bits: 0x80100000 becomes 0x100000. 0x8000 lies below the
  // game text end, so the floor stays 0x11000, as it does for an empty value. The last text has a
  // leading 0 and no x, so it is read as octal: 01000000 is 8 to the 6th, 262144, or 0x40000.
  const struct {
    const char* env;
    uint32_t floor;
  } cases[] = {{"0x80100000", 0x100000}, {"0x8000", 0x11000}, {"", 0x11000}, {"01000000", 0x40000}};
  // The second case follows one that left 0x100000 and still expects 0x11000, so the floor has to
  // be worked out anew on each hand-out rather than only raised.
  for (const auto& c : cases) {
    setenv("PSX_OVERLAY_REGION_FLOOR", c.env, 1);
    hand_out("");
    EXPECT_EQ(g_overlay_region_floor, c.floor) << c.env;
  }
  unsetenv("PSX_OVERLAY_REGION_FLOOR");
  // A game loaded above the low bound moves it; one that ends at 0x10000 keeps the floor.
  qrtest::write_text(dir_ / "game.toml",
                     "[game]\nname = \"G\"\nexe = \"M.EXE\"\nload_address = \"80020000\"\ntext_size = \"800\"\n"
                     "[recompiler]\nseeds = \"s.txt\"\n");
  // The loop left 0x40000 behind. This goes back to the fixture's start value, which lies above
  // the expected 0x20800, so the check shows the floor being brought down to the text end.
  g_overlay_region_floor = 0x98000;
  StartupRun run;
  run.config_path = dir_ / "game.toml";
  testing::internal::CaptureStdout();
  startup_hand_out(cfg_load_game_toml(run.config_path), run);
  testing::internal::GetCapturedStdout();
  // Both numbers in the file are hexadecimal: load address 0x20000 without its upper bits plus
  // size 0x800 gives 0x20800.
  EXPECT_EQ(g_overlay_region_floor, 0x20800u);
  EXPECT_EQ(g_text_image_lo, 0x20000u);
}

TEST_F(HandOut, IdleSkipEnvironmentOverride) {
  // The file says idle_skip = true in every case, so a "disabled" line can only come from the
  // variable. Being set is enough to override, even when empty, and "yes" counts as off here.
  const struct {
    const char* env;  // null: unset
    const char* line;
  } cases[] = {{nullptr, "quillrune: idle_skip enabled\n"},
               {"0", "quillrune: idle_skip disabled (environment override)\n"},
               {"", "quillrune: idle_skip disabled (environment override)\n"},
               {"yes", "quillrune: idle_skip disabled (environment override)\n"},
               {"1", "quillrune: idle_skip enabled (environment override)\n"},
               {"12", "quillrune: idle_skip enabled (environment override)\n"}};
  for (const auto& c : cases) {
    if (c.env)
      setenv("PSX_IDLE_SKIP", c.env, 1);
    else
      unsetenv("PSX_IDLE_SKIP");
    const HandedOut h = hand_out("[runtime]\nidle_skip = true\n");
    // The unset case has a null env, and streaming a null char pointer is undefined, hence the
    // substitute text.
    EXPECT_NE(h.out.find(c.line), std::string::npos) << (c.env ? c.env : "(unset)") << "\n" << h.out;
    // The expected flag is read off the expected line. This works because "disabled" does not
    // contain the text "enabled".
    EXPECT_EQ(g_idle_skip_enabled, std::string(c.line).find("enabled") != std::string::npos ? 1 : 0);
  }
}

TEST_F(HandOut, DirectShortcutButtons) {
  EXPECT_EQ(startup_gamepad_button("south"), 0);
  EXPECT_EQ(startup_gamepad_button("A"), 0);
  EXPECT_EQ(startup_gamepad_button("leftshoulder"), 9);
  EXPECT_EQ(startup_gamepad_button("misc6"), 25);
  EXPECT_EQ(startup_gamepad_button("triangle"), -1);

  hand_out("[controller]\ndirect_shortcut = \"fast_forward_toggle\"\ndirect_shortcut_button = \"rightshoulder\"\n");
  // A button is stored as 1000 plus a bit at its index: rightshoulder is 10, so the value is 1000
  // + 1024 = 2024.
  EXPECT_EQ(g_hotkey_fast_forward_toggle, 1000 + (1 << 10));
  // The action is known but the button is not, which is enough to drop the whole shortcut: rewind
  // keeps the 1272 from clear_env, and the refusal goes to stderr.
  const HandedOut h =
      hand_out("[controller]\ndirect_shortcut = \"rewind\"\ndirect_shortcut_button = \"triangle\"\n");
  EXPECT_EQ(g_hotkey_rewind, 1272);
  EXPECT_NE(h.err.find("quillrune: [controller] direct_shortcut 'rewind' / button 'triangle' not recognised; ignored\n"),
            std::string::npos)
      << h.err;
}

TEST_F(HandOut, ForceCpuPresentFromTheEnvironment) {
  // The off values run first, while the flag still has its 0 from clear_env, so the 1 at the end
  // can only come from "yes". That word switches this variable on, although it switches
  // PSX_IDLE_SKIP off.
  for (const char* v : {"0", ""}) {
    setenv("PSX_GL_FORCE_CPU_PRESENT", v, 1);
    hand_out("");
    EXPECT_EQ(g_gl_force_cpu_present, 0) << v;
  }
  setenv("PSX_GL_FORCE_CPU_PRESENT", "yes", 1);
  hand_out("");
  EXPECT_EQ(g_gl_force_cpu_present, 1);
}

}  // namespace
