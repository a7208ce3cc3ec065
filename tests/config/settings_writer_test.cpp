// settings.toml writer, [controller] rewriter and relative path texts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config/settings.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Copies the bytes unchanged, carriage returns included, so the comparisons below are byte for
// byte.
std::string read_text(const fs::path& p) {
  auto bytes = qrtest::read_file(p);
  return std::string(bytes.begin(), bytes.end());
}

// Expected at the start of each file the writer makes, with the blank line at its end. The tests
// that compare whole files fail if the writer's wording and this copy drift apart.
const std::string kHeader =
    "# quillrune user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n\n";

TEST(SettingsWriter, EmptyRecordWritesOnlyTheFixedSections) {
  qrtest::TempDir dir;
  // The folder "sub" does not exist yet, so this also requires the writer to create the parent
  // folder.
  ASSERT_TRUE(cfg_write_settings_toml(dir / "sub" / "settings.toml", UserSettings{}));
  // [video] and [audio] are written even with nothing in them; other sections appear once they
  // have a setting to hold.
  EXPECT_EQ(read_text(dir / "sub" / "settings.toml"), kHeader + "[video]\n\n[audio]\n");
}

// Compares the complete file, so section order, padding and blank lines are all fixed by this
// test. Several values are deliberately out of range to pin down what is written for them.
TEST(SettingsWriter, ExactLinesOfEverySection) {
  qrtest::TempDir dir;
  UserSettings s;
  // 7 is no known renderer and is written as "software". The comma operator keeps a flag and its
  // value in one statement; a value without its flag would not be written.
  s.has_renderer = true, s.renderer = 7;
  s.has_supersampling = true, s.supersampling = 4;
  // 2160 has a name and is written as "4k"; 1000 in the next line has none and is written as a
  // plain number.
  s.has_internal_resolution = true, s.internal_resolution = 2160;
  s.has_dynamic_resolution_min = true, s.dynamic_resolution_min = 1000;
  s.has_texture_filtering = true, s.texture_filtering = 2;
  // 9 lies past the known filters and is written as "bicubic", which the reader turns into 3.
  s.has_fmv_filter = true, s.fmv_filter = 9;
  s.has_crt_filter = true, s.crt_filter = 2;
  // Fractions are written with six significant digits, so 0.1234567 becomes 0.123457 and loses its
  // last digit on the way through the file.
  s.has_scanline_strength = true, s.scanline_strength = 0.1234567;
  // Written as "1" without a decimal point, so the reader has to accept an integer for this key.
  s.has_fov_scale = true, s.fov_scale = 1.0;
  // Set on purpose although the expected text has no such line: the writer leaves this key out.
  s.has_turbo_loads = true, s.turbo_loads = true;
  s.has_vsync = true, s.vsync = 0;
  s.has_aspect_ratio = true, s.aspect_w = 16, s.aspect_h = 9;
  s.has_frequency = true, s.frequency = 48000;
  s.has_spu_hq = true, s.spu_hq = true;
  s.has_fast_forward_pad = true, s.fast_forward_pad = 1001;
  // The quotes, the backslash and the tab must come out as TOML escapes; written raw, the inner
  // quote would end the string early.
  s.has_player_name = true, s.player_name = "Ann \"The\" \\ Tab\t";
  s.has_lobby_url = true;  // empty: not written
  s.has_disc_selected = true, s.disc_selected = 2;
  // false is written like any other present value, since the flag and not the value decides.
  s.has_memcard_enable2 = true, s.memcard_enable2 = false;
  s.has_device[0] = true, s.device[0] = "keyboard";
  s.has_mode[0] = true, s.mode[0] = 2;
  s.has_port_deadzone[0] = true, s.port_deadzone[0] = 100;
  // Index 2 is written under the p3_ keys, and the unknown mode 7 as "analog". Port 2 has no flag
  // set and gets no lines.
  s.has_mode[2] = true, s.mode[2] = 7;
  // With port 1 set to 100, the general line is expected to read 100 as well and not 5000.
  s.has_deadzone = true, s.deadzone = 5000;
  s.has_multitap = true, s.multitap = false;
  s.has_language = true, s.language = "fr";
  s.has_wembrix_extra_late = true, s.wembrix_extra_late = 12;
  ASSERT_TRUE(cfg_write_settings_toml(dir / "settings.toml", s));
  // Keys are padded to a common column, and longer ones such as internal_resolution just take one
  // space. The controller lines go port by port, followed by multitap and deadzone, whatever the
  // order of the assignments above.
  EXPECT_EQ(read_text(dir / "settings.toml"), kHeader +
                                                  "[video]\n"
                                                  "renderer          = \"software\"\n"
                                                  "supersampling     = 4\n"
                                                  "internal_resolution = \"4k\"\n"
                                                  "dynamic_resolution_min = 1000\n"
                                                  "texture_filtering = \"bilinear\"\n"
                                                  "fmv_filter        = \"bicubic\"\n"
                                                  "crt_filter        = \"composite\"\n"
                                                  "scanline_strength = 0.123457\n"
                                                  "fov_scale         = 1\n"
                                                  "vsync             = \"immediate\"\n"
                                                  "aspect_ratio      = \"16:9\"\n"
                                                  "\n[audio]\n"
                                                  "frequency = 48000\n"
                                                  "spu_hq = true\n"
                                                  "\n[hotkeys]\n"
                                                  "fast_forward_pad = 1001\n"
                                                  "\n[netplay]\n"
                                                  "player_name = \"Ann \\\"The\\\" \\\\ Tab\\t\"\n"
                                                  "\n[disc]\n"
                                                  "selected = 2\n"
                                                  "\n[memcard]\n"
                                                  "enable2 = false\n"
                                                  "\n[controller]\n"
                                                  "p1_device = \"keyboard\"\n"
                                                  "p1_mode   = \"digital\"\n"
                                                  "p1_deadzone = 100\n"
                                                  "p3_mode   = \"analog\"\n"
                                                  "multitap  = false\n"
                                                  "deadzone  = 100\n"
                                                  "\n[localization]\n"
                                                  "language = \"fr\"\n"
                                                  "\n[wembrix_timing]\n"
                                                  "extra_late = 12\n");
}

TEST(SettingsWriter, ResolutionRenderings) {
  // Heights with a name are written as that name, others from 2 to 8640 as a number. A null text
  // means that no line may appear: 9000, 0 and -2 are left out.
  const std::pair<int32_t, const char*> cases[] = {{-1, "\"display\""}, {1, "\"native\""},   {720, "\"720p\""},
                                                   {1080, "\"1080p\""}, {1440, "\"1440p\""}, {2160, "\"4k\""},
                                                   {2880, "\"5k\""},    {4320, "\"8k\""},    {2, "2"},
                                                   {8640, "8640"},      {9000, nullptr},     {0, nullptr},
                                                   {-2, nullptr}};
  for (auto [lines, text] : cases) {
    qrtest::TempDir dir;
    UserSettings s;
    // The flag is set for each case, so a missing line is due to the value alone.
    s.has_internal_resolution = true;
    s.internal_resolution = lines;
    ASSERT_TRUE(cfg_write_settings_toml(dir / "settings.toml", s));
    std::string out = read_text(dir / "settings.toml");
    if (text) {
      // The newlines on both sides pin the whole line. Without the closing one, the expected "= 2"
      // would be hard to tell from a longer number starting with 2.
      EXPECT_NE(out.find(std::string("\ninternal_resolution = ") + text + "\n"), std::string::npos) << lines;
    } else {
      // The bare key is enough here, because no other key contains it; dynamic_resolution_min does
      // not.
      EXPECT_EQ(out.find("internal_resolution"), std::string::npos) << lines;
    }
  }
}

// Every setting survives a write and a read, modulo the documented renderings
// (vsync "off" comes back as "immediate", both 0).
TEST(SettingsWriter, RoundTripOfEverySetting) {
  qrtest::TempDir dir;
  // Most values differ from the initial ones where those are known, such as antialiasing = false,
  // so a lost setting shows. multitap = true equals its default, and there the flag tells.
  // deadzone and p1_deadzone are both 10 because the writer puts port 1's value on the general
  // line, and two different numbers would not come back alike. A new setting belongs in this text
  // and in the SAME list below.
  const std::string text =
      "[video]\nrenderer = \"vulkan\"\nsupersampling = 8\ninternal_resolution = \"1440p\"\n"
      "dynamic_resolution = true\ndynamic_resolution_min = 500\nwindow_width = 1920\nantialiasing = false\n"
      "texture_filtering = \"xbr\"\nfmv_filter = \"sharp\"\ngeometry_correction = true\n"
      "perspective_texturing = true\ncrt_filter = \"crt\"\nscanlines = true\nscanline_strength = 0.75\n"
      "fov_scale = 1.25\nauto_skip_fmv = true\nfast_boot = true\nbios_hle = true\nfullscreen = 2\n"
      "low_latency_input = false\nrender_thread = true\npresent_thread = true\nframe_generation = true\n"
      "vsync = \"off\"\nframe_interpolation = true\nframe_interpolation_fps = 144\naspect_ratio = \"21:9\"\n"
      "adaptive_view = true\nrewind = true\nrewind_depth = 150\nrewind_interval = 8\n"
      "[audio]\nfrequency = 32000\nspu_hq = true\n"
      "[hotkeys]\nrewind_pad = 5\nsave_state_menu_pad = 0\nfast_forward_pad = 2098151\nfast_forward_toggle_pad = 1003\n"
      "[launcher]\nskip_launcher = true\n"
      "[netplay]\nplayer_name = \"P\\u00e9ter \\\"q\\\"\"\nlobby_url = \"wss://lobby\"\n"
      "[bios]\npath = \"bios/x.bin\"\n[disc]\npath = \"/elsewhere/game.cue\"\nselected = 3\n"
      "[memcard]\ndir = \"cards\"\ncard1 = \"a.mcd\"\ncard2 = \"b.mcd\"\nenable1 = false\nenable2 = true\n"
      "[localization]\nlanguage = \"es\"\n"
      "[wembrix_timing]\nmode = \"medium\"\nextra_early = 3\nextra_late = 4\n"
      "[controller]\np1_device = \"keyboard\"\np1_mode = \"digital\"\np1_deadzone = 10\ndeadzone = 10\np2_device = "
      "\"gamepad0\"\n"
      "p4_mode = \"analog\"\np5_deadzone = 32767\nmultitap = true\nmultitap_analog = false\n";
  qrtest::write_text(dir / "settings.toml", text);
  const UserSettings a = cfg_load_settings_toml(dir / "settings.toml");
  ASSERT_FALSE(a.parse_failed);
  // Written into another folder than the one read from, so relative paths are seen to stay as they
  // are and not to be rebased.
  ASSERT_TRUE(cfg_write_settings_toml(dir / "out" / "settings.toml", a));
  const UserSettings b = cfg_load_settings_toml(dir / "out" / "settings.toml");
  ASSERT_FALSE(b.parse_failed);
  // The rewritten text reads back to a record that writes the same text again.
  ASSERT_TRUE(cfg_write_settings_toml(dir / "out" / "again.toml", b));
  // Both files lie in the same folder, so path texts are formed against the same base and the
  // bytes can be compared directly.
  EXPECT_EQ(read_text(dir / "out" / "settings.toml"), read_text(dir / "out" / "again.toml"));

// Pastes has_ in front of the field name, so it fits fields whose flag bears the same name.
// aspect_w and aspect_h share has_aspect_ratio and are compared by hand below. It expands to two
// statements, so it must not be the body of an if without braces.
#define SAME(f)                          \
  EXPECT_EQ(a.has_##f, b.has_##f) << #f; \
  EXPECT_EQ(a.f, b.f) << #f
  SAME(renderer);
  SAME(supersampling);
  SAME(internal_resolution);
  SAME(dynamic_resolution);
  SAME(dynamic_resolution_min);
  SAME(window_width);
  SAME(antialiasing);
  SAME(texture_filtering);
  SAME(fmv_filter);
  SAME(geometry_correction);
  SAME(perspective_texturing);
  SAME(crt_filter);
  SAME(scanlines);
  // Exact comparison works because 0.75 and the 1.25 of fov_scale fit in six digits and are exact
  // in binary. A value like 0.1234567 would fail here.
  SAME(scanline_strength);
  SAME(fov_scale);
  SAME(auto_skip_fmv);
  SAME(fast_boot);
  SAME(bios_hle);
  SAME(fullscreen);
  SAME(low_latency_input);
  SAME(render_thread);
  SAME(present_thread);
  SAME(frame_generation);
  SAME(vsync);
  SAME(frame_interpolation);
  SAME(frame_interpolation_fps);
  SAME(adaptive_view);
  SAME(rewind);
  SAME(rewind_depth);
  SAME(rewind_interval);
  SAME(rewind_pad);
  SAME(save_state_menu_pad);
  SAME(fast_forward_pad);
  SAME(fast_forward_toggle_pad);
  SAME(spu_hq);
  SAME(frequency);
  SAME(skip_launcher);
  SAME(player_name);
  SAME(lobby_url);
  SAME(disc_selected);
  SAME(memcard_enable1);
  SAME(memcard_enable2);
  SAME(language);
  SAME(wembrix_mode);
  SAME(wembrix_extra_early);
  SAME(wembrix_extra_late);
  SAME(multitap);
  SAME(multitap_analog);
  SAME(deadzone);
#undef SAME
  EXPECT_EQ(a.aspect_w, b.aspect_w);
  EXPECT_EQ(a.aspect_h, b.aspect_h);
  EXPECT_EQ(b.vsync, 0);
  EXPECT_EQ(b.player_name, "P\xC3\xA9ter \"q\"");
  // Ports without keys of their own are compared too. Ports 2 to 4 got their deadzone of 10 from
  // the general line at the first load and must have it again after the second.
  for (int p = 0; p < 5; ++p) {
    EXPECT_EQ(a.has_device[p], b.has_device[p]) << p;
    EXPECT_EQ(a.device[p], b.device[p]) << p;
    EXPECT_EQ(a.has_mode[p], b.has_mode[p]) << p;
    EXPECT_EQ(a.mode[p], b.mode[p]) << p;
    EXPECT_EQ(a.has_port_deadzone[p], b.has_port_deadzone[p]) << p;
    EXPECT_EQ(a.port_deadzone[p], b.port_deadzone[p]) << p;
  }
  // Relative paths stay as written; an absolute path outside the folder stays absolute.
  EXPECT_EQ(b.bios_path, fs::path("bios/x.bin"));
  EXPECT_EQ(b.disc_path, fs::path("/elsewhere/game.cue"));
  EXPECT_EQ(b.memcard_dir, fs::path("cards"));
  EXPECT_EQ(b.memcard_card1, a.memcard_card1);
  EXPECT_EQ(b.memcard_card2, a.memcard_card2);
  // "turbo_loads" is never written.
  EXPECT_EQ(read_text(dir / "out" / "settings.toml").find("turbo_loads"), std::string::npos);
}

TEST(SettingsWriter, PathTextsRelativeToTheSettingsFolder) {
  qrtest::TempDir dir;
  // Symbolic links in the path of the temporary folder are resolved first, so that the absolute
  // texts expected below match paths the code has resolved itself.
  const fs::path base = fs::weakly_canonical(dir.path());
  const fs::path settings = base / "settings.toml";
  EXPECT_EQ(cfg_settings_path_text(settings, base / "discs" / "game.cue"), "discs/game.cue");
  // The ".." is folded away before the comparison, and the folder "a" does not need to exist.
  EXPECT_EQ(cfg_settings_path_text(settings, base / "a" / ".." / "b.bin"), "b.bin");
  EXPECT_EQ(cfg_settings_path_text(settings, "/elsewhere/game.cue"), "/elsewhere/game.cue");
  // Reached only through "..": stays absolute.
  const fs::path sibling = base.parent_path() / "other" / "x.bin";
  // The text comes back just as it was passed in, with its ".." still inside, and not in a
  // shortened form.
  EXPECT_EQ(cfg_settings_path_text(base / "inner" / "settings.toml", base / ".." / "other" / "x.bin"),
            (base / ".." / "other" / "x.bin").string());
  EXPECT_EQ(cfg_settings_path_text(settings, sibling), sibling.string());
  // Backslashes become slashes even on systems where a backslash is an ordinary character in a
  // file name.
  EXPECT_EQ(cfg_settings_path_text(settings, "rel\\win\\path.bin"), "rel/win/path.bin");

  UserSettings s;
  // The same rule seen through the writer: the record holds an absolute path and the file gets the
  // relative text.
  s.has_disc_path = true, s.disc_path = base / "discs" / "game.cue";
  ASSERT_TRUE(cfg_write_settings_toml(settings, s));
  EXPECT_NE(read_text(settings).find("\n[disc]\npath = \"discs/game.cue\"\n"), std::string::npos);
}

TEST(SettingsWriter, RelativePathRules) {
  qrtest::TempDir dir;
  const fs::path base = fs::weakly_canonical(dir.path());
  // An empty path stays empty, and in the next line an empty base leaves the path as it is.
  EXPECT_EQ(cfg_relative_path("", base), fs::path());
  EXPECT_EQ(cfg_relative_path(base / "x", ""), base / "x");
  EXPECT_EQ(cfg_relative_path("x/y", base), fs::path("x/y"));  // not absolute: unchanged
  EXPECT_EQ(cfg_relative_path(base / "x" / "y", base), fs::path("x/y"));
  // The parent folder could be reached from the base through ".." alone, so it stays absolute.
  EXPECT_EQ(cfg_relative_path(base.parent_path(), base), base.parent_path());
  // Symbolic links are resolved before comparing.
  fs::create_directory(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  // As plain text, link/f.bin does not lie under real. Only after the link is resolved does the
  // path start with the base; f.bin itself is never created.
  EXPECT_EQ(cfg_relative_path(base / "link" / "f.bin", base / "real"), fs::path("f.bin"));
}

// The rewriter's line-editing cases, byte for byte.
TEST(SettingsRewriter, LineEditingCases) {
  // The key must match as a whole: a commented line, multitap_analog and "multitap analog" are all
  // left alone when multitap is set. A matching line is replaced entirely, so its indentation,
  // padding and tabs are gone afterwards. If the key stands twice, the first line changes and the
  // second stays.
  struct Case {
    const char* before;
    const char* key;
    bool value;
    const char* after;
  };
  // A key that is missing goes after the last filled line of [controller], ahead of the blank
  // lines that separate the next section. Without that section, a blank line and a new table are
  // added at the end, after closing a last line that had no newline. A header may be indented or
  // followed by a comment, but [controllers] is a different table.
  const Case cases[] = {
      {"[controller]\nmultitap=false\n", "multitap", true, "[controller]\nmultitap = true\n"},
      {"[controller]\n  multitap  = true\np1_mode = \"analog\"\n", "multitap", false,
       "[controller]\nmultitap = false\np1_mode = \"analog\"\n"},
      {"[controller]\n#multitap = false\nmultitap\t=\ttrue\n", "multitap", false,
       "[controller]\n#multitap = false\nmultitap = false\n"},
      {"[controller]\nmultitap_analog = true\n", "multitap", true,
       "[controller]\nmultitap_analog = true\nmultitap = true\n"},
      {"[video]\nx = 1", "multitap", true, "[video]\nx = 1\n\n[controller]\nmultitap = true\n"},
      {"", "multitap", true, "\n[controller]\nmultitap = true\n"},
      {"[video]\r\nx = 1\r\n", "multitap", false, "[video]\r\nx = 1\r\n\n[controller]\nmultitap = false\n"},
      {"[controller]\r\nmultitap = false\r\n[audio]\r\nspu_hq = true\r\n", "multitap", true,
       "[controller]\nmultitap = true\n[audio]\nspu_hq = true\n"},
      {"[controller]\np1_mode = \"analog\"\n\n\n[audio]\nspu_hq = true", "multitap", true,
       "[controller]\np1_mode = \"analog\"\nmultitap = true\n\n\n[audio]\nspu_hq = true"},
      {"[controller]\n\n[audio]\n", "multitap", true, "[controller]\nmultitap = true\n\n[audio]\n"},
      {" [controller] # pads\nmultitap = true\n", "multitap", false, " [controller] # pads\nmultitap = false\n"},
      {"[controllers]\nmultitap = true\n[controller]\n", "multitap", false,
       "[controllers]\nmultitap = true\n[controller]\nmultitap = false\n"},
      {"[controller]\nmultitap = true\nmultitap = true\n", "multitap", false,
       "[controller]\nmultitap = false\nmultitap = true\n"},
      {"[controller]\nmultitap analog = true\n", "multitap", true,
       "[controller]\nmultitap analog = true\nmultitap = true\n"},
  };
  for (const Case& c : cases) {
    qrtest::TempDir dir;
    qrtest::write_text(dir / "settings.toml", c.before);
    ASSERT_TRUE(cfg_rewrite_controller_table(dir / "settings.toml", c.key, c.value)) << c.before;
    // Line endings are compared as well. When [controller] exists, the whole file comes out with
    // plain newlines; when the table is appended, the earlier lines keep their carriage returns.
    EXPECT_EQ(read_text(dir / "settings.toml"), c.after) << c.before;
  }
}

TEST(SettingsRewriter, MissingKeyOrFile) {
  qrtest::TempDir dir;
  // An empty key is refused before anything is written, so no file appears.
  EXPECT_FALSE(cfg_rewrite_controller_table(dir / "settings.toml", "", true));
  EXPECT_FALSE(fs::exists(dir / "settings.toml"));
  // Unlike the settings writer, the rewriter does not create a missing folder.
  EXPECT_FALSE(cfg_rewrite_controller_table(dir / "no" / "settings.toml", "multitap", true));
  EXPECT_FALSE(fs::exists(dir / "no"));
  // An unreadable (absent) file counts as empty text.
  ASSERT_TRUE(cfg_rewrite_controller_table(dir / "settings.toml", "multitap_analog", false));
  // The blank line that separates the new table is written even when there is no text before it.
  EXPECT_EQ(read_text(dir / "settings.toml"), "\n[controller]\nmultitap_analog = false\n");
}

// What the writer pads is found again by the rewriter, so a key never stands twice.
TEST(SettingsRewriter, FindsTheWritersPaddedLine) {
  qrtest::TempDir dir;
  UserSettings s;
  // The writer pads this key to "multitap  = true", with two spaces, while the rewriter writes a
  // single one.
  s.has_multitap = true, s.multitap = true;
  ASSERT_TRUE(cfg_write_settings_toml(dir / "settings.toml", s));
  ASSERT_TRUE(cfg_rewrite_controller_table(dir / "settings.toml", "multitap", false));
  const std::string text = read_text(dir / "settings.toml");
  EXPECT_NE(text.find("\nmultitap = false\n"), std::string::npos);
  // If the padded line were not recognised, the key would be added a second time, and a duplicate
  // key makes the reader reject the whole file.
  EXPECT_EQ(text.find("multitap  ="), std::string::npos);
  UserSettings back = cfg_load_settings_toml(dir / "settings.toml");
  EXPECT_FALSE(back.parse_failed);
  // multitap starts out true, so false can only have come from the file.
  EXPECT_FALSE(back.multitap);
}

// A write that cannot complete leaves the previous file as it was. The
// temporary name is blocked by a folder, which stops root as well.
TEST(SettingsWriter, FailedWriteKeepsTheOldFile) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "settings.toml", "[video]\nsupersampling = 2\n");
  // Must match the temporary name used for the write: the target's name, ".tmp" and the process
  // id. With any other name the folder blocks nothing, and the writes below would succeed.
  fs::create_directory(dir / fmt::format("settings.toml.tmp{}", static_cast<long>(getpid())));
  UserSettings s;
  // 8 differs from the 2 already in the file, so even a partial overwrite would show in the last
  // check.
  s.has_supersampling = true, s.supersampling = 8;
  EXPECT_FALSE(cfg_write_settings_toml(dir / "settings.toml", s));
  // The rewriter has to fail in the same way, without touching the old text.
  EXPECT_FALSE(cfg_rewrite_controller_table(dir / "settings.toml", "multitap", true));
  EXPECT_EQ(read_text(dir / "settings.toml"), "[video]\nsupersampling = 2\n");
}

TEST(SettingsWriter, AtomicWriteLeavesNoTemporary) {
  qrtest::TempDir dir;
  ASSERT_TRUE(cfg_write_file_atomic(dir / "f.txt", "one"));
  // The second write meets an existing file and must replace it completely.
  ASSERT_TRUE(cfg_write_file_atomic(dir / "f.txt", "two"));
  EXPECT_EQ(read_text(dir / "f.txt"), "two");
  // Counts the entries of the folder: f.txt alone gives 1, and a leftover temporary would make it
  // 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(BrokenSettings, SetAsideReplacesAnOlderBadFileAndSaysSo) {
  qrtest::TempDir dir;
  const fs::path settings = dir / "settings.toml";
  qrtest::write_text(settings, "[video\n");
  // An older copy already has the target name, and setting the file aside must replace it instead
  // of failing.
  qrtest::write_text(dir / "settings.toml.bad", "old broken copy");
  UserSettings s = cfg_load_settings_toml(settings);
  ASSERT_TRUE(s.parse_failed);
  // Loading leaves the broken file in place; this separate call moves it and returns the message
  // for the user.
  BrokenSettingsNotice n = cfg_set_aside_broken_settings(settings);
  EXPECT_TRUE(n.renamed);
  EXPECT_EQ(n.title, "Settings file ignored");
  EXPECT_EQ(n.bad_path, dir / "settings.toml.bad");
  EXPECT_FALSE(fs::exists(settings));
  // The content shows that the new broken file took the name, and not that the old copy stayed.
  EXPECT_EQ(read_text(n.bad_path), "[video\n");
  // The message is compared in full, with the complete path of the renamed file, so a change of
  // wording has to be made here too.
  EXPECT_EQ(n.text,
            "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
            "paths, everything).\n\nThe broken file was preserved as:\n" +
                n.bad_path.string() +
                "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a "
                "fresh settings.toml will be written).");
  // The run goes on with defaults: the next load sees no file at all.
  UserSettings next = cfg_load_settings_toml(settings);
  EXPECT_FALSE(next.parse_failed);
}

TEST(BrokenSettings, FailedRenameKeepsBothFilesAndSaysWhereItIs) {
  qrtest::TempDir dir;
  const fs::path settings = dir / "settings.toml";
  qrtest::write_text(settings, "[video\n");
  // A non-empty folder named settings.toml.bad cannot be replaced by a file.
  fs::create_directory(dir / "settings.toml.bad");
  // The file inside is what makes the rename fail, and it must still be there afterwards.
  qrtest::write_text(dir / "settings.toml.bad" / "keep", "x");
  // No load is needed first: the call takes just the path and does not ask for a record.
  BrokenSettingsNotice n = cfg_set_aside_broken_settings(settings);
  EXPECT_FALSE(n.renamed);
  EXPECT_EQ(read_text(settings), "[video\n");
  EXPECT_TRUE(fs::exists(dir / "settings.toml.bad" / "keep"));
  // After a failed rename the text names the original path as the place where the file was left,
  // so the user can still find it.
  EXPECT_NE(n.text.find("\n\nThe broken file was left at:\n" + settings.string() + "\n\nFix"), std::string::npos);
}

}  // namespace
