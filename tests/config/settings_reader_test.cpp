// settings.toml reader: every setting is optional, a bad value only drops its
// own setting, and a file that does not parse contributes nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "config/settings.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Each call works in its own TempDir, so one case never reads the file of another. The record is
// returned by value, and callers do not need the folder afterwards.
UserSettings load_text(const std::string& text) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "settings.toml", text);
  return cfg_load_settings_toml(dir / "settings.toml");
}

// True when every present flag of the record is clear.
bool nothing_present(const UserSettings& s) {
  const UserSettings initial;
  // Writing a record emits exactly the present settings, so an all-absent record
  // writes the same text as the initial one.
  qrtest::TempDir dir;
  // EXPECT instead of ASSERT, because GoogleTest's fatal macros return without a value and do not
  // compile in a function that returns bool.
  EXPECT_TRUE(cfg_write_settings_toml(dir / "a.toml", s));
  EXPECT_TRUE(cfg_write_settings_toml(dir / "b.toml", initial));
  // parse_failed has no part in this comparison: the records of unparseable files further down
  // pass it as well, although they carry that flag.
  return qrtest::read_file(dir / "a.toml") == qrtest::read_file(dir / "b.toml");
}

TEST(SettingsReader, MissingFileGivesInitialRecordWithoutFailure) {
  qrtest::TempDir dir;
  // Two ways for the file to be absent: an empty path, and a name inside a fresh folder where
  // nothing was written. Neither counts as a parse failure.
  for (const fs::path& p : {fs::path(), dir / "settings.toml"}) {
    UserSettings s = cfg_load_settings_toml(p);
    EXPECT_FALSE(s.parse_failed);
    EXPECT_TRUE(nothing_present(s));
    // The literals from here on repeat the initial values of the record, so a changed default has
    // to be changed here too.
    EXPECT_EQ(s.renderer, 1);
    EXPECT_EQ(s.window_width, 1280);
    EXPECT_EQ(s.device[0], "keyboard");
    // Ports are indexed from 0: index 0 belongs to the p1_ keys and index 4 to the p5_ keys. Port
    // 1 starts with a device, the fifth with "none".
    EXPECT_EQ(s.device[4], "none");
    EXPECT_EQ(s.port_deadzone[2], 3277);
    EXPECT_EQ(s.rewind_pad, 1272);
    EXPECT_EQ(s.language, "en");
    EXPECT_EQ(s.wembrix_mode, "stock");
    EXPECT_TRUE(s.antialiasing);
    EXPECT_TRUE(s.multitap);
  }
}

TEST(SettingsReader, UnparseableFileContributesNothing) {
  // In the first text the bad line comes last, after good ones. Its supersampling = 4 must still
  // end up as the initial 1, which shows that nothing read before the error is kept.
  const char* cases[] = {
      "[video]\nsupersampling = 4\nrenderer = \"software\"\n[audio]\nfrequency = 48000\nthis is = not toml =\n",
      "[video]\nsupersampling = 4\nsupersampling = 8\n",  // duplicate key
      "[video\n",
  };
  for (const char* text : cases) {
    UserSettings s = load_text(text);
    EXPECT_TRUE(s.parse_failed) << text;
    EXPECT_FALSE(s.has_supersampling) << text;
    EXPECT_EQ(s.supersampling, 1) << text;
    EXPECT_TRUE(nothing_present(s)) << text;
  }
  // Text that is not UTF-8 is no TOML document (and would send the TOML library
  // past the end of its buffer).
  const std::string not_utf8[] = {
      "'" + std::string(92, '\xFF') + "odioide'/cer &",
      "[video]\nrenderer = \"opengl\"\n[netplay]\nplayer_name = \"\xC3\"\n",  // cut sequence
      "# \xC0\xAF overlong\n",
      "# \xED\xA0\x80 surrogate\n",
      "# \xF4\x90\x80\x80 beyond U+10FFFF\n",
  };
  // The flag matters most for the second text, where a good renderer line stands before the cut
  // sequence: 0xC3 announces a second byte, but the closing quote follows.
  for (const std::string& text : not_utf8) {
    UserSettings s = load_text(text);
    EXPECT_TRUE(s.parse_failed);
    EXPECT_FALSE(s.has_renderer);
  }
  // The counterpart: complete sequences of two, three and four bytes are accepted. In C++ a \x
  // escape swallows every hex digit after it, so the character following one must not be a hex
  // digit; the "r" ends \xB6 here.
  EXPECT_FALSE(load_text("[netplay]\nplayer_name = \"J\xC3\xB6rg \xE2\x82\xAC \xF0\x9F\x8E\xAE\"\n").parse_failed);

  // A directory where the file should be cannot be read.
  qrtest::TempDir dir;
  fs::create_directory(dir / "settings.toml");
  // An existing path that cannot be read sets parse_failed, while a missing file does not.
  EXPECT_TRUE(cfg_load_settings_toml(dir / "settings.toml").parse_failed);
}

// One text and the checks on the record it loads into. The lambdas in the table take auto&, which
// deduces to a const record because check passes it by const reference.
struct Case {
  const char* toml;
  std::function<void(const UserSettings&)> check;
};

TEST(SettingsReader, RulesOfEveryKey) {
  // Limits are tested on both sides, such as 32 and 33 or 640 and 639. Out-of-range integers are
  // mostly dropped, while scanline_strength is pulled to the nearer end, 2 to 1.0 and -1 to 0.0.
  // 4294967300 is 2^32 + 4: cut to 32 bits it would pass as 4, so supersampling must be
  // range-checked at full width. New texts must be valid TOML, since the loop below expects
  // parse_failed to be clear.
  const Case cases[] = {
      {"[video]\nrenderer = \"vulkan\"", [](auto& s) { EXPECT_TRUE(s.has_renderer && s.renderer == 2); }},
      {"[video]\nrenderer = \"software\"", [](auto& s) { EXPECT_TRUE(s.has_renderer && s.renderer == 0); }},
      {"[video]\nrenderer = \"OpenGL\"", [](auto& s) { EXPECT_FALSE(s.has_renderer); }},
      {"[video]\nsupersampling = 32", [](auto& s) { EXPECT_TRUE(s.has_supersampling && s.supersampling == 32); }},
      {"[video]\nsupersampling = 33", [](auto& s) { EXPECT_FALSE(s.has_supersampling); }},
      {"[video]\nsupersampling = 4294967300", [](auto& s) { EXPECT_FALSE(s.has_supersampling); }},
      {"[video]\nsupersampling = \"4\"\nwindow_width = 800",
       [](auto& s) {
         // A string where a number belongs drops that key alone; the next key of the same table
         // still loads.
         EXPECT_FALSE(s.has_supersampling);
         EXPECT_TRUE(s.has_window_width && s.window_width == 800);
       }},
      {"[video]\ninternal_resolution = 1", [](auto& s) { EXPECT_FALSE(s.has_internal_resolution); }},
      {"[video]\ninternal_resolution = -1", [](auto& s) { EXPECT_FALSE(s.has_internal_resolution); }},
      {"[video]\ninternal_resolution = 2", [](auto& s) { EXPECT_EQ(s.internal_resolution, 2); }},
      {"[video]\ninternal_resolution = 8641", [](auto& s) { EXPECT_FALSE(s.has_internal_resolution); }},
      {"[video]\ninternal_resolution = \"native\"",
       [](auto& s) { EXPECT_TRUE(s.has_internal_resolution && s.internal_resolution == 1); }},
      {"[video]\ninternal_resolution = \"display\"",
       [](auto& s) { EXPECT_TRUE(s.has_internal_resolution && s.internal_resolution == -1); }},
      {"[video]\ninternal_resolution = \"4K\"", [](auto& s) { EXPECT_EQ(s.internal_resolution, 2160); }},
      {"[video]\ninternal_resolution = \"huge\"", [](auto& s) { EXPECT_FALSE(s.has_internal_resolution); }},
      {"[video]\ninternal_resolution = 1.5", [](auto& s) { EXPECT_FALSE(s.has_internal_resolution); }},
      {"[video]\ndynamic_resolution_min = \"720p\"\ndynamic_resolution = true",
       [](auto& s) {
         // The minimum takes the same kind of resolution word as internal_resolution, so "720p"
         // becomes 720.
         EXPECT_TRUE(s.has_dynamic_resolution_min && s.dynamic_resolution_min == 720);
         EXPECT_TRUE(s.has_dynamic_resolution && s.dynamic_resolution);
       }},
      {"[video]\nwindow_width = 639", [](auto& s) { EXPECT_FALSE(s.has_window_width); }},
      {"[video]\nwindow_width = 640", [](auto& s) { EXPECT_TRUE(s.has_window_width); }},
      {"[video]\nwindow_width = 7680", [](auto& s) { EXPECT_TRUE(s.has_window_width); }},
      {"[video]\nwindow_width = 7681", [](auto& s) { EXPECT_FALSE(s.has_window_width); }},
      {"[video]\ntexture_filtering = \"xbr\"", [](auto& s) { EXPECT_EQ(s.texture_filtering, 3); }},
      {"[video]\ntexture_filtering = \"trilinear\"", [](auto& s) { EXPECT_FALSE(s.has_texture_filtering); }},
      {"[video]\nfmv_filter = \"bicubic\"", [](auto& s) { EXPECT_EQ(s.fmv_filter, 3); }},
      {"[video]\ncrt_filter = \"trinitron\"", [](auto& s) { EXPECT_EQ(s.crt_filter, 3); }},
      {"[video]\ncrt_filter = 1", [](auto& s) { EXPECT_FALSE(s.has_crt_filter); }},
      {"[video]\nscanline_strength = 2", [](auto& s) { EXPECT_EQ(s.scanline_strength, 1.0); }},
      {"[video]\nscanline_strength = -1", [](auto& s) { EXPECT_EQ(s.scanline_strength, 0.0); }},
      {"[video]\nscanline_strength = 0.25",
       [](auto& s) { EXPECT_TRUE(s.has_scanline_strength && s.scanline_strength == 0.25); }},
      {"[video]\nscanline_strength = nan", [](auto& s) { EXPECT_FALSE(std::isnan(s.scanline_strength)); }},
      {"[video]\nfov_scale = 20", [](auto& s) { EXPECT_TRUE(s.has_fov_scale && s.fov_scale == 20.0); }},
      {"[video]\nfov_scale = \"wide\"", [](auto& s) { EXPECT_FALSE(s.has_fov_scale); }},
      {"[video]\nfullscreen = 3", [](auto& s) { EXPECT_TRUE(s.has_fullscreen && s.fullscreen == 0); }},
      {"[video]\nfullscreen = 2", [](auto& s) { EXPECT_EQ(s.fullscreen, 2); }},
      {"[video]\nfullscreen = 4294967298", [](auto& s) { EXPECT_EQ(s.fullscreen, 2); }},  // low 32 bits
      {"[video]\nfullscreen = true", [](auto& s) { EXPECT_TRUE(s.has_fullscreen && s.fullscreen == 1); }},
      {"[video]\nfullscreen = false", [](auto& s) { EXPECT_TRUE(s.has_fullscreen && s.fullscreen == 0); }},
      {"[video]\nfullscreen = \"yes\"", [](auto& s) { EXPECT_FALSE(s.has_fullscreen); }},
      {"[video]\nvsync = \"off\"", [](auto& s) { EXPECT_TRUE(s.has_vsync && s.vsync == 0); }},
      {"[video]\nvsync = \"vsync\"", [](auto& s) { EXPECT_EQ(s.vsync, 1); }},
      {"[video]\nvsync = \"adaptive\"", [](auto& s) { EXPECT_EQ(s.vsync, -1); }},
      {"[video]\nvsync = \"vrr\"", [](auto& s) { EXPECT_EQ(s.vsync, 2); }},
      {"[video]\nvsync = \"On\"", [](auto& s) { EXPECT_FALSE(s.has_vsync); }},
      {"[video]\nframe_interpolation_fps = 60", [](auto& s) { EXPECT_FALSE(s.has_frame_interpolation_fps); }},
      {"[video]\nframe_interpolation_fps = 0",
       [](auto& s) { EXPECT_TRUE(s.has_frame_interpolation_fps && s.frame_interpolation_fps == 0); }},
      {"[video]\nframe_interpolation_fps = 120", [](auto& s) { EXPECT_EQ(s.frame_interpolation_fps, 120); }},
      {"[video]\naspect_ratio = \"21:9\"",
       [](auto& s) { EXPECT_TRUE(s.has_aspect_ratio && s.aspect_w == 21 && s.aspect_h == 9); }},
      {"[video]\naspect_ratio = \"32:9\"", [](auto& s) { EXPECT_TRUE(s.has_aspect_ratio); }},
      {"[video]\naspect_ratio = \"4:3\"", [](auto& s) { EXPECT_TRUE(s.has_aspect_ratio); }},
      {"[video]\naspect_ratio = \"1:1\"", [](auto& s) { EXPECT_FALSE(s.has_aspect_ratio); }},
      {"[video]\naspect_ratio = \"16:10:1\"", [](auto& s) { EXPECT_FALSE(s.has_aspect_ratio); }},
      {"[video]\nturbo_loads = true", [](auto& s) { EXPECT_TRUE(s.has_turbo_loads && s.turbo_loads); }},
      {"[video]\nantialiasing = 1", [](auto& s) { EXPECT_FALSE(s.has_antialiasing); }},
      {"[audio]\nfrequency = 22050", [](auto& s) { EXPECT_FALSE(s.has_frequency); }},
      {"[audio]\nfrequency = 32040\nspu_hq = true",
       [](auto& s) { EXPECT_TRUE(s.has_frequency && s.frequency == 32040 && s.has_spu_hq && s.spu_hq); }},
      {"[hotkeys]\nrewind_pad = 2098151\nfast_forward_pad = 2098152\nsave_state_menu_pad = -1\n"
       "fast_forward_toggle_pad = 0",
       [](auto& s) {
         // 2098151 is the largest value accepted, and one more is dropped. Zero is a real value
         // here: the toggle key below is present with 0, while -1 is not accepted.
         EXPECT_TRUE(s.has_rewind_pad && s.rewind_pad == 2098151);
         EXPECT_FALSE(s.has_fast_forward_pad);
         EXPECT_FALSE(s.has_save_state_menu_pad);
         EXPECT_TRUE(s.has_fast_forward_toggle_pad);
       }},
      {"[launcher]\nskip_launcher = true", [](auto& s) { EXPECT_TRUE(s.has_skip_launcher && s.skip_launcher); }},
      {"[netplay]\nplayer_name = \"\"\nlobby_url = \"https://x\"",
       [](auto& s) {
         // An empty name counts as absent, so the flag stays clear even though the key is in the
         // file.
         EXPECT_FALSE(s.has_player_name);
         EXPECT_TRUE(s.has_lobby_url && s.lobby_url == "https://x");
       }},
      {"[bios]\npath = \"bios/scph.bin\"", [](auto& s) { EXPECT_EQ(s.bios_path, fs::path("bios/scph.bin")); }},
      {"[bios]\npath = \"\"", [](auto& s) { EXPECT_FALSE(s.has_bios_path); }},
      {"[disc]\nselected = 0", [](auto& s) { EXPECT_TRUE(s.has_disc_selected && s.disc_selected == 1); }},
      {"[disc]\nselected = 7", [](auto& s) { EXPECT_EQ(s.disc_selected, 7); }},
      {"[memcard]\ndir = \"cards\"\ncard2 = \"/abs/b.mcd\"\nenable1 = false",
       [](auto& s) {
         // Paths come back as written; the reader does not join them to the folder of the settings
         // file.
         EXPECT_EQ(s.memcard_dir, fs::path("cards"));
         EXPECT_FALSE(s.has_memcard_card1);
         EXPECT_EQ(s.memcard_card2, fs::path("/abs/b.mcd"));
         // Presence and value are separate: a setting of false still sets its flag.
         EXPECT_TRUE(s.has_memcard_enable1 && !s.memcard_enable1);
       }},
      {"[localization]\nlanguage = \"de\"", [](auto& s) { EXPECT_EQ(s.language, "de"); }},
      {"[wembrix_timing]\nmode = \"Stock\"",
       [](auto& s) { EXPECT_TRUE(s.has_wembrix_mode && s.wembrix_mode == "stock"); }},
      {"[wembrix_timing]\nmode = \"PERMISSIVE\"", [](auto& s) { EXPECT_EQ(s.wembrix_mode, "permissive"); }},
      {"[wembrix_timing]\nmode = \"fast\"", [](auto& s) { EXPECT_FALSE(s.has_wembrix_mode); }},
      {"[wembrix_timing]\nextra_early = 60\nextra_late = 61",
       [](auto& s) {
         // 60 is the last value accepted for these two keys; 61 leaves its flag clear.
         EXPECT_TRUE(s.has_wembrix_extra_early && s.wembrix_extra_early == 60);
         EXPECT_FALSE(s.has_wembrix_extra_late);
       }},
      // A section bound to a non-table is ignored; the others are still read.
      {"video = 1\n[audio]\nfrequency = 48000",
       [](auto& s) {
         // "video = 1" is valid TOML, so this is not a parse failure; there is just no table to
         // read the video keys from.
         EXPECT_FALSE(s.has_renderer);
         EXPECT_EQ(s.frequency, 48000);
       }},
      {"[video]\nunknown_key = 5\n[mystery]\nx = 1", [](auto& s) { EXPECT_TRUE(nothing_present(s)); }},
  };
  for (const Case& c : cases) {
    // The checks carry no message of their own, so the trace is what names the failing text.
    SCOPED_TRACE(c.toml);
    UserSettings s = load_text(c.toml);
    // A dropped value must not be mistaken for a broken file, which would discard all the other
    // settings.
    EXPECT_FALSE(s.parse_failed);
    c.check(s);
  }
}

TEST(SettingsReader, RewindValuesSnapToTheNearestStep) {
  // A tie goes to the lower step: 75 lies 25 from both 50 and 100 and becomes 50. 130 is 20 from
  // 150 but 30 from 100, so it goes up. Values beyond the ends take the end step, 1000 to 200 and
  // -5 to 50, and the flag is set in all these cases.
  const std::pair<int, int> depth[] = {{75, 50}, {125, 100}, {130, 150}, {1000, 200}, {-5, 50}, {175, 150}};
  for (auto [in, out] : depth) {
    UserSettings s = load_text(fmt::format("[video]\nrewind_depth = {}", in));
    EXPECT_TRUE(s.has_rewind_depth);
    EXPECT_EQ(s.rewind_depth, out) << in;
  }
  // The steps are uneven, ending in 12 and 15: 13 is 1 away from 12 and goes down, 14 is 1 away
  // from 15 and goes up. 6 is a tie between 4 and 8 and takes 4.
  const std::pair<int, int> interval[] = {{6, 4}, {10, 8}, {13, 12}, {14, 15}, {0, 1}, {-100, 1}, {99, 15}};
  for (auto [in, out] : interval) {
    UserSettings s = load_text(fmt::format("[video]\nrewind_interval = {}", in));
    EXPECT_EQ(s.rewind_interval, out) << in;
  }
}

TEST(SettingsReader, ControllerModesAndDeadzones) {
  // One text for all ports, so that the keys of one port can be seen not to disturb another. Words
  // are matched without regard to case, as "Hybrid" and "DIGITAL" show.
  UserSettings s = load_text(
      "[controller]\np1_analog = false\np1_mode = \"analog\"\np2_analog = false\np3_mode = \"Hybrid\"\n"
      "p4_mode = \"joystick\"\np5_mode = \"DIGITAL\"\np2_deadzone = 100\ndeadzone = 5000\np1_device = \"pad\"\n"
      "p3_device = \"\"\nmultitap = false\n");
  EXPECT_EQ(s.mode[0], 1);  // p1_mode wins over p1_analog
  // With no p2_mode in the file, p2_analog = false sets the mode by itself, to 2.
  EXPECT_TRUE(s.has_mode[1]);
  EXPECT_EQ(s.mode[1], 2);
  EXPECT_EQ(s.mode[2], 1);
  // An unknown word still sets the flag and gives mode 1, unlike the words of [video], where an
  // unknown one leaves the flag clear.
  EXPECT_TRUE(s.has_mode[3]);
  EXPECT_EQ(s.mode[3], 1);
  EXPECT_EQ(s.mode[4], 2);
  EXPECT_TRUE(s.has_device[0]);
  EXPECT_EQ(s.device[0], "pad");
  // An empty device name counts as absent.
  EXPECT_FALSE(s.has_device[2]);
  // The general deadzone fills the ports that have no value of their own and sets their flags.
  // Port 2 keeps its 100 although the general line comes later in the text.
  const int32_t expected_dz[5] = {5000, 100, 5000, 5000, 5000};
  for (int p = 0; p < 5; ++p) {
    EXPECT_TRUE(s.has_port_deadzone[p]) << p;
    EXPECT_EQ(s.port_deadzone[p], expected_dz[p]) << p;
  }
  EXPECT_TRUE(s.has_deadzone);
  EXPECT_EQ(s.deadzone, 5000);
  EXPECT_TRUE(s.has_multitap && !s.multitap);

  UserSettings big = load_text("[controller]\ndeadzone = 40000\n");
  // A general value out of range is dropped before it can spread, so no port gets a flag from it.
  EXPECT_FALSE(big.has_deadzone);
  for (int p = 0; p < 5; ++p) EXPECT_FALSE(big.has_port_deadzone[p]);
}

TEST(SettingsReader, PadModeSettingWords) {
  // The second argument is the result for unknown words. 9 is none of the modes used here, so
  // getting it back proves that the fallback was taken, also for an empty word.
  const std::pair<const char*, int32_t> cases[] = {{"digital", 2}, {"Digital", 2}, {"analog", 1},
                                                   {"HYBRID", 1},  {"wheel", 9},   {"", 9}};
  for (auto [text, mode] : cases) EXPECT_EQ(cfg_parse_pad_mode_setting(text, 9), mode) << text;
}

}  // namespace
