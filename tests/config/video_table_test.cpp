// [video], its parsers and the separate fov_scale reader.
#include <cmath>

#include "config/cfg_readers.h"
#include "config_test_util.h"
#include "gpu/backend.h"

using cfgtest::Case;
using cfgtest::run_cases;

namespace {

// This text is compared whole for refused values, with no value appended. kAspectMsg below ends in
// a colon and a space because the refused text follows it.
const char* const kResMsg =
    "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines";
const char* const kAspectMsg =
    "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", \"16:9\"): ";

// The line may hold several keys separated by newlines. The newline at the end lets a caller
// append another table, as the [timing] row does.
std::string video(const std::string& line) {
  return "[video]\n" + line + "\n";
}

}  // namespace

// A row gives a name, the file text, the expected error and, for some, a check on the loaded
// config. An empty error means the load must succeed, and "toml" stands on the rows whose value
// has the wrong TOML type.
TEST(VideoTable, RangesAndStoredForms) {
  // Rows just above 2^32 check that a range is tested before the value is narrowed: 4294967386 is
  // 2^32 + 90, so its low 32 bits alone would pass as a valid 90. The supersample rows show a
  // factor stored in rounded thousandths: 1.25 becomes 1250, and 1.0005 becomes 1001 where
  // truncation would give 1000.
  const std::vector<Case> cases = {
      {"supersampling 32", video("supersampling = 32"), "",
       [](const GameConfig& c) { EXPECT_EQ(c.supersampling, 32); }},
      {"supersampling 0", video("supersampling = 0"), "[video] supersampling out of range (1..32): 0"},
      {"depth24 65", video("depth24_trailing_margin = 65"), "[video] depth24_trailing_margin out of range (0..64): 65"},
      {"reference lines 119", video("resolution_reference_lines = 119"),
       "[video] resolution_reference_lines out of range (120..1024): 119"},
      {"window_width 7681", video("window_width = 7681"), "[video] window_width out of range (640..7680): 7681"},
      {"window_width 640", video("window_width = 640"), "",
       [](const GameConfig& c) { EXPECT_EQ(c.window_width, 640); }},
      {"bloom nan", video("bloom = nan"), "[video] bloom out of range (0.0..2.0): nan"},
      {"bloom -0.1", video("bloom = -0.1"), "[video] bloom out of range (0.0..2.0): -0.1"},
      {"bloom integer 2", video("bloom = 2"), "", [](const GameConfig& c) { EXPECT_EQ(c.bloom, 2.0f); }},
      {"bloom string", video("bloom = \"1\""), "toml"},
      {"supersample 1.0005", video("supersample = 1.0005"), "",
       [](const GameConfig& c) { EXPECT_EQ(c.supersample, 1001); }},
      {"supersample 1.25", video("supersample = 1.25"), "",
       [](const GameConfig& c) { EXPECT_EQ(c.supersample, 1250); }},
      {"supersample integer 4", video("supersample = 4"), "",
       [](const GameConfig& c) { EXPECT_EQ(c.supersample, 4000); }},
      {"supersample 0.99", video("supersample = 0.99"), "[video] supersample out of range (1.0..4.0): 0.99"},
      {"anisotropic 2^32+1", video("anisotropic_filtering = 4294967297"),
       "[video] anisotropic_filtering must be 1..16: 4294967297"},
      {"anisotropic 16", video("anisotropic_filtering = 16"), ""},
      {"no_xa_hold 3", video("fmv_skip_no_xa_hold = 3"),
       "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"no_xa_hold 3601", video("fmv_skip_no_xa_hold = 3601"),
       "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"no_xa_hold 2^32+4", video("fmv_skip_no_xa_hold = 4294967300"),
       "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"interp fps 60", video("frame_interpolation_fps = 60"),
       "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"interp fps -5", video("frame_interpolation_fps = -5"),
       "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"interp fps beyond 32 bits", video("frame_interpolation_fps = 4294967386"),
       "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"interp fps 90", video("frame_interpolation_fps = 90"), "",
       [](const GameConfig& c) { EXPECT_EQ(c.frame_interpolation_fps, 90); }},
      {"interp fps 0", video("frame_interpolation_fps = 0"), ""},
      {"scanline clamp high", video("scanline_strength = 3"), "",
       [](const GameConfig& c) { EXPECT_EQ(c.scanline_strength, 1.0); }},
      {"scanline clamp low", video("scanline_strength = -1.5"), "",
       [](const GameConfig& c) { EXPECT_EQ(c.scanline_strength, 0.0); }},
      {"fmv skip ints keep low 32 bits", video("fmv_skip_total_table = 4294967297\nfmv_skip_movie_id = -2"), "",
       [](const GameConfig& c) {
         // Unlike the ranged keys, this one accepts a wide value: 4294967297 is 2^32 + 1, which
         // leaves 1.
         EXPECT_EQ(c.fmv_skip_total_table, 1);
         EXPECT_EQ(c.fmv_skip_movie_id, -2);
       }},
      {"pgxp numbers and flags",
       video("pgxp_tolerance = 2\npgxp_position_fallback = false\npgxp_depth_threshold = 1.5"), "",
       [](const GameConfig& c) {
         // The file has the integer 2 here, so a floating-point key must accept a TOML integer as
         // well.
         EXPECT_EQ(c.pgxp_tolerance, 2.0);
         EXPECT_TRUE(c.has_pgxp_tolerance);
         EXPECT_FALSE(c.pgxp_position_fallback);
         // The flag records that the key was written. It has to be true even though the value is
         // false, or an explicit false could not be told from an absent key.
         EXPECT_TRUE(c.has_pgxp_position_fallback);
         EXPECT_EQ(c.pgxp_depth_threshold, 1.5);
       }},
      {"post_shader resolved", video("post_shader = \"shaders/crt.glsl\""), "",
       [](const GameConfig& c) {
         // A relative path is made absolute on loading. Only the file name is compared, because
         // the directory depends on where the test project lives.
         EXPECT_TRUE(c.post_shader.is_absolute());
         EXPECT_EQ(c.post_shader.filename(), "crt.glsl");
       }},
      {"post_shader empty", video("post_shader = \"\""), "",
       [](const GameConfig& c) { EXPECT_TRUE(c.post_shader.empty()); }},
      {"integer key given a float", video("supersampling = 2.0"), "toml"},
      {"boolean key given an integer", video("render_thread = 1"), "toml"},
      {"video not a table", "[[video]]\n", "toml"},
      {"read order: bloom before texture_filtering", video("texture_filtering = \"XBR\"\nbloom = 3.0"),
       "[video] bloom out of range (0.0..2.0): 3"},
      {"read order: renderer before vsync", video("vsync = \"x\"\nrenderer = \"x\""),
       "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": x"},
      {"read order: [timing] before [video]", video("supersampling = 0") + "[timing]\nguest_cycle_scale = 0\n",
       "[timing] guest_cycle_scale must be 1..64"},
  };
  // The rows on read order hold two bad values each. One message is reported, and it shows which
  // key is read first whatever the order in the text: bloom wins although texture_filtering is
  // written above it.
  run_cases(cases);
}

TEST(VideoTable, WordCodes) {
  // The member pointer lets one table check different fields. Applying it to cfg needs a config
  // type that is GameRuntimeTables or derives from it.
  struct Word {
    const char* line;
    int32_t GameRuntimeTables::*member;
    int32_t code;
  };
  // Some accepted words are not listed in the refusal messages, such as "scaled" for dithering and
  // "vsync" for vsync. Codes need not be positive: adaptive is stored as -1.
  const Word ok[] = {
      {"antialiasing_mode = \"fxaa_hq\"", &GameRuntimeTables::antialiasing_mode, 2},
      {"texture_filtering = \"nearest\"", &GameRuntimeTables::texture_filtering, 0},
      {"texture_filtering = \"bilinear\"", &GameRuntimeTables::texture_filtering, 1},
      {"fmv_filter = \"bicubic\"", &GameRuntimeTables::fmv_filter, 3},
      {"fmv_filter = \"sharp\"", &GameRuntimeTables::fmv_filter, 2},
      {"renderer = \"software\"", &GameRuntimeTables::renderer, 0},
      {"renderer = \"vulkan\"", &GameRuntimeTables::renderer, 2},
      {"dithering = \"scaled\"", &GameRuntimeTables::dithering, 1},
      {"dithering = \"fine\"", &GameRuntimeTables::dithering, 2},
      {"dithering = \"off\"", &GameRuntimeTables::dithering, 0},
      {"pgxp_seam = \"wide\"", &GameRuntimeTables::pgxp_seam, 2},
      {"crt_filter = \"trinitron\"", &GameRuntimeTables::crt_filter, 3},
      {"frame_generation_method = \"reprojection\"", &GameRuntimeTables::frame_generation_method, 1},
      {"vsync = \"adaptive\"", &GameRuntimeTables::vsync, -1},
      {"vsync = \"vsync\"", &GameRuntimeTables::vsync, 1},
      {"vsync = \"immediate\"", &GameRuntimeTables::vsync, 0},
      {"vsync = \"vrr\"", &GameRuntimeTables::vsync, 2},
  };
  for (const Word& w : ok) {
    SCOPED_TRACE(w.line);
    cfgtest::Project p;
    const auto o = p.load(video(w.line));
    // A failed load ends the test here, before a field of that config is read. The trace names the
    // line that caused it.
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.cfg.*w.member, w.code);
  }
  // These words are matched by case, so "XBR", "Sharp", "On" and "Off" are refused, whereas the
  // resolution words in ResolutionKeys accept either case. The last row is a word that must load,
  // in spite of the name of the list.
  const std::vector<Case> bad = {
      {"texture_filtering XBR", video("texture_filtering = \"XBR\""),
       "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": XBR"},
      {"antialiasing_mode", video("antialiasing_mode = \"msaa\""),
       "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": msaa"},
      {"fmv_filter", video("fmv_filter = \"Sharp\""),
       "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": Sharp"},
      {"renderer", video("renderer = \"d3d\""), "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": d3d"},
      {"texture_lod", video("texture_lod = \"on\""), "[video] texture_lod must be \"off\" or \"mipmap\": on"},
      {"dithering", video("dithering = \"On\""), "[video] dithering must be \"on\", \"fine\" or \"off\": On"},
      {"pgxp_seam carries no value", video("pgxp_seam = \"med\""),
       "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\""},
      {"crt_filter", video("crt_filter = \"lcd\""),
       "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": lcd"},
      {"frame_generation_method", video("frame_generation_method = \"x\""),
       "[video] frame_generation_method must be \"redraw\"|\"reprojection\": x"},
      {"vsync Off", video("vsync = \"Off\""),
       "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": Off"},
      {"word of wrong type", video("vsync = 1"), "toml"},
      {"texture_lod mipmap", video("texture_lod = \"mipmap\""), "",
       [](const GameConfig& c) { EXPECT_TRUE(c.texture_lod); }},
  };
  run_cases(bad);
}

namespace {
// A plain function has no captured state, so the recorder passes the mode back through this
// global. The value -1 matches no expected mode and means that the recorder was not called.
int g_recorded_filter = -1;
int record_texture_filter(int mode) {
  g_recorded_filter = mode;
  return mode;
}
}  // namespace

// "xbr" must reach the renderer backend as the renderer's own xbr mode (3),
// not as 2, which the renderer takes for its "stable" filter: the stored code
// goes to the backend's texture_filter slot unchanged.
TEST(VideoTable, XbrKeepsOneNumberingFromGameTomlToTheRenderer) {
  const struct {
    const char* word;
    int mode;
  } cases[] = {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}};
  // Only the name and the filter slot are filled in, so the test should reach the backend through
  // no other slot while this table is active.
  RendererBackendOps recorder{};
  recorder.name = "recorder";
  recorder.texture_filter = record_texture_filter;
  // The active backend is shared state beyond this test. Table and kind are installed together, so
  // both are read before the swap and handed back as a pair after the loop.
  const RendererBackendOps* previous = backend_active_table();
  const int previous_kind = backend_kind();
  backend_set_active_table(&recorder, BACKEND_OPENGL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    cfgtest::Project p;
    const auto o = p.load(video(std::string("texture_filtering = \"") + c.word + "\""));
    ASSERT_TRUE(o.ok) << o.error;
    // Without the reset, a call that never reached the recorder would leave the mode of the
    // previous word behind.
    g_recorded_filter = -1;
    backend_set_texture_filter(o.cfg.texture_filtering);
    EXPECT_EQ(g_recorded_filter, c.mode);
  }
  backend_set_active_table(previous, previous_kind);
  // The table above holds plain numbers, which would not notice a renumbering in the renderer.
  // Pinning its constants ties the two together.
  EXPECT_EQ(kTextureFilterXbr, 3);
  EXPECT_EQ(kTextureFilterStable, 2);
}

TEST(VideoTable, ResolutionKeys) {
  // Plain numbers are accepted from 2 to 8640. The number 1 is refused, quoted or not, although
  // "native" is stored as 1, and "display" is stored as -1. The last row decodes to 72, a NUL
  // character and 0: code that stopped at the NUL would read a valid 72, so the whole string has
  // to be checked.
  const struct {
    // This is raw TOML source, quotes included, so strings, integers, a float and a boolean can
    // share one table.
    const char* value;
    int32_t lines;  // 0: refused
  } cases[] = {
      {"\"4K\"", 2160},
      {"\"NATIVE\"", 1},
      {"\"Display\"", -1},
      {"\"1080P\"", 1080},
      {"\"720\"", 720},
      {"\"0004\"", 4},
      {"2", 2},
      {"8640", 8640},
      {"1", 0},
      {"8641", 0},
      {"-720", 0},
      {"720.0", 0},
      {"true", 0},
      {"\"720px\"", 0},
      {"\"1\"", 0},
      {"\"0\"", 0},
      {"\"\"", 0},
      {"\"8641\"", 0},
      {"\"+720\"", 0},
      {"\"72\\u00000\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    cfgtest::Project p;
    auto o = p.load(video(std::string("internal_resolution = ") + c.value));
    if (c.lines == 0) {
      // A value of the wrong type, such as true or 720.0, gets the same message as a number out of
      // range, not an error from the library.
      EXPECT_EQ(o.error, kResMsg);
    } else {
      ASSERT_TRUE(o.ok) << o.error;
      EXPECT_EQ(o.cfg.internal_resolution, c.lines);
    }
    // The second key must accept and refuse exactly the same values. Only the key name in its
    // message differs.
    o = p.load(video(std::string("dynamic_resolution_min = ") + c.value));
    if (c.lines == 0) {
      EXPECT_EQ(o.error,
                "[video] dynamic_resolution_min must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number "
                "of lines");
    } else {
      ASSERT_TRUE(o.ok) << o.error;
      EXPECT_EQ(o.cfg.dynamic_resolution_min, c.lines);
    }
  }
}

TEST(VideoTable, ParseResolutionLeavesOutputOnFailure) {
  // 77 is none of the results expected below, so it shows whether a failed call wrote to the
  // output. The failures are a null pointer and a number of 20 digits, too large for 64 bits.
  int32_t lines = 77;
  EXPECT_FALSE(cfg_parse_resolution(nullptr, lines));
  EXPECT_FALSE(cfg_parse_resolution("99999999999999999999", lines));
  EXPECT_EQ(lines, 77);
  // The k words stand for fixed line counts, not for multiples of 1000: 5k is 2880 and 8k is 4320.
  EXPECT_TRUE(cfg_parse_resolution("5k", lines));
  EXPECT_EQ(lines, 2880);
  EXPECT_TRUE(cfg_parse_resolution("1440P", lines));
  EXPECT_EQ(lines, 1440);
  EXPECT_TRUE(cfg_parse_resolution("8K", lines));
  EXPECT_EQ(lines, 4320);
}

TEST(VideoTable, AspectRatio) {
  // Both limits are inclusive: 4:3 and 32:9 pass, while 5:4 (1.25) is too narrow and 33:9 (about
  // 3.67) too wide. The ratio alone does not decide, since 100:75 equals 4:3 and is still refused,
  // as is -16:-9. A space before either number is accepted, but one before the colon is not.
  const struct {
    const char* text;
    int32_t w;  // 0: refused
    int32_t h;
  } cases[] = {
      {"16:9", 16, 9},  {"21:9", 21, 9},  {"32:9", 32, 9},  {"4:3", 4, 3},    {" 16:9", 16, 9},
      {"16: 9", 16, 9}, {"+16:9", 16, 9}, {"5:4", 0, 0},    {"33:9", 0, 0},   {"16:0", 0, 0},
      {"100:75", 0, 0}, {":9", 0, 0},     {"16:", 0, 0},    {"16:9x", 0, 0},  {"16 :9", 0, 0},
      {"", 0, 0},       {"169", 0, 0},    {"-16:-9", 0, 0}, {"16:9:1", 0, 0}, {"99999999999999999999:9", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The -1 values must survive a refusal in both outputs, even for "16:", where the first number
    // is readable by itself.
    int32_t w = -1;
    int32_t h = -1;
    const bool ok = cfg_parse_aspect_ratio(c.text, w, h);
    EXPECT_EQ(ok, c.w != 0);
    EXPECT_EQ(w, c.w != 0 ? c.w : -1);
    EXPECT_EQ(h, c.w != 0 ? c.h : -1);
  }
  cfgtest::Project p;
  auto o = p.load(video("aspect_ratio = \"21:9\""));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.cfg.aspect_ratio_w, 21);
  EXPECT_EQ(o.cfg.aspect_ratio_h, 9);
  o = p.load(video("aspect_ratio = \"5:4\""));
  // The loader reports the refused text after the fixed message, so the user sees what was
  // written.
  EXPECT_EQ(o.error, std::string(kAspectMsg) + "5:4");
}

TEST(VideoTable, ValueAsFloat) {
  const toml::value t = toml::table{{"f", 1.5}, {"i", 3}, {"s", "x"}};
  // An integer is widened to a double, but a string is not converted. A missing key throws a
  // different exception from a wrong type, so a caller with an optional key has to look for it
  // first or catch std::out_of_range.
  EXPECT_EQ(cfg_value_as_float(t, "f"), 1.5);
  EXPECT_EQ(cfg_value_as_float(t, "i"), 3.0);
  EXPECT_THROW(cfg_value_as_float(t, "s"), toml::type_error);
  EXPECT_THROW(cfg_value_as_float(t, "missing"), std::out_of_range);
}

TEST(VideoTable, FovScale) {
  const char* const kWarn = "quillrune: [video] fov_scale ignored (";
  // The accepted range excludes 0 and includes 8. A nan compares false with everything, so a check
  // written as "refuse if <= 0 or > 8" would let it through. An absent key or table gives 1.0
  // without a warning.
  const struct {
    const char* text;
    double value;
    const char* reason;  // nullptr: silent
  } cases[] = {
      {"[video]\nfov_scale = 8\n", 8.0, nullptr},
      {"[video]\nfov_scale = 0.5\n", 0.5, nullptr},
      {"[video]\nrenderer = \"opengl\"\n", 1.0, nullptr},
      {"[game]\n", 1.0, nullptr},
      {"[video]\nfov_scale = 0\n", 1.0, "must be > 0 and <= 8"},
      {"[video]\nfov_scale = -1\n", 1.0, "must be > 0 and <= 8"},
      {"[video]\nfov_scale = 9\n", 1.0, "must be > 0 and <= 8"},
      {"[video]\nfov_scale = inf\n", 1.0, "must be > 0 and <= 8"},
      {"[video]\nfov_scale = nan\n", 1.0, "must be > 0 and <= 8"},
      {"[video]\nfov_scale = \"2\"\n", 1.0, "must be a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cfgtest::Project p;
    qrtest::write_text(p.config(), c.text);
    // Only one capture of stderr can be open at a time, so each is ended by GetCapturedStderr
    // before the next one starts.
    testing::internal::CaptureStderr();
    const double v = gte_read_fov_scale(p.config());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v, c.value);
    if (c.reason) {
      // The whole output is compared, so a second warning or any other text would fail too. A
      // fallback to 1.0 looks the same as the default by value, and only the warning tells them
      // apart.
      EXPECT_EQ(err, std::string(kWarn) + c.reason + "); using 1.0 (faithful)\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // A file that does not parse quotes the library's message.
  cfgtest::Project p;
  qrtest::write_text(p.config(), "[video\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(gte_read_fov_scale(p.config()), 1.0);
  const std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this tests that the output
  // begins with the warning.
  EXPECT_EQ(err.rfind(kWarn, 0), 0u);
  // The ending used in the table above takes 24 characters, so asking for more than 30 past the
  // prefix requires some message text as well.
  EXPECT_GT(err.size(), std::string(kWarn).size() + 30);
  testing::internal::CaptureStderr();
  // A missing file gives 1.0 with a warning, unlike a missing key, which is silent.
  EXPECT_EQ(gte_read_fov_scale(p.root() / "missing.toml"), 1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(kWarn, 0), 0u);
}
