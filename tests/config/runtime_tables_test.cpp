// [localization], [runtime], [timing], [wembrix_timing], [audio], [controller].
#include "config_test_util.h"

using cfgtest::Case;
using cfgtest::run_cases;

namespace {

// The routes share first LBA 1 and differ in arm_lba, 0 to n-1. Duplicates are judged by the pair
// of arm and first LBA, so 16 of them load. routes(1) is also the base of the duplicate row, which
// appends a second table with arm 0 and first LBA 1.
std::string routes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("[[runtime.warm_cd_routes]]\narm_lba = {}\nlbas = [1]\n", i);
  return s;
}

// The gates are identical, and repeated predicates are accepted, so the count alone decides
// between eight and nine. The closing newline lets a row append one more table.
std::string gates(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "[[timing.guest_cycle_scale_gate]]\naddr = 0x80010000\nvalue = 1\n";
  return s;
}

// A row appends the refused value. One that fits in 32 bits is printed as eight hex digits,
// 0x800000 as 0x00800000; a negative or larger one is printed in decimal, such as -1.
const char* const kFloorMsg =
    "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): ";

}  // namespace

TEST(RuntimeTables, DefaultsWithoutAnyTable) {
  cfgtest::Project p;
  const auto o = p.load("");
  ASSERT_TRUE(o.ok) << o.error;
  const GameConfig& c = o.cfg;
  EXPECT_EQ(c.language, "en");
  EXPECT_TRUE(c.openbios);
  EXPECT_TRUE(c.bios_hle);
  EXPECT_TRUE(c.hle_scheduler);
  EXPECT_TRUE(c.warm_cd_routes.empty());
  EXPECT_FALSE(c.has_debug_port);
  EXPECT_FALSE(c.wembrix_timing);
  // The mode has its default although the table is absent. Whether the table was given is told by
  // wembrix_timing, not by the mode.
  EXPECT_EQ(c.wembrix_timing_mode, "stock");
  EXPECT_EQ(c.guest_cycle_scale, 1);
  EXPECT_EQ(c.supersampling, 1);
  EXPECT_EQ(c.depth24_trailing_margin, 8);
  EXPECT_EQ(c.dynamic_resolution_min, 720);
  // supersample is a different member from supersampling above, with its own default; the two are
  // easy to mix up.
  EXPECT_EQ(c.supersample, 1000);
  EXPECT_EQ(c.renderer, 1);
  EXPECT_EQ(c.dithering, 1);
  EXPECT_EQ(c.vsync, 1);
  EXPECT_DOUBLE_EQ(c.pgxp_depth_threshold, 4096.0);
  EXPECT_EQ(c.aspect_ratio_w, 4);
  EXPECT_EQ(c.aspect_ratio_h, 3);
  EXPECT_EQ(c.audio_buffer_ms, 180);
  EXPECT_EQ(c.p1_pad_mode, kPadModeAnalog);
  EXPECT_EQ(c.p2_pad_mode, kPadModeAnalog);
  EXPECT_TRUE(c.multitap);
  EXPECT_TRUE(c.multitap_analog);
  EXPECT_EQ(c.multitap_port, 1);
}

TEST(RuntimeTables, LocalizationAndRuntimeCases) {
  // The language can come from three keys. The reader takes [localization] language, then default,
  // then [runtime] language, and a later one overwrites an earlier one, so "de", "fr" and "it" end
  // as "it".
  const std::vector<Case> cases = {
      {"language read order: default after language", "[localization]\nlanguage = \"de\"\ndefault = \"fr\"\n", "",
       [](const GameConfig& c) { EXPECT_EQ(c.language, "fr"); }},
      {"runtime language last", "[localization]\nlanguage = \"de\"\ndefault = \"fr\"\n[runtime]\nlanguage = \"it\"\n",
       "", [](const GameConfig& c) { EXPECT_EQ(c.language, "it"); }},
      {"languages list",
       "[localization]\nlanguages = [{code = \"\"}, {label = \"no code\"}, {code = \"ja\"}, "
       "{code = \"en\", label = \"English\"}]\n",
       "",
       [](const GameConfig& c) {
         // Of the four entries, the one with an empty code and the one with a label alone are
         // skipped without an error. An entry that has just a code uses it as its label too.
         ASSERT_EQ(c.languages.size(), 2u);
         EXPECT_EQ(c.languages[0].code, "ja");
         EXPECT_EQ(c.languages[0].label, "ja");
         EXPECT_EQ(c.languages[1].label, "English");
       }},
      {"languages not an array is ignored", "[localization]\nlanguages = \"en\"\n", "",
       [](const GameConfig& c) { EXPECT_TRUE(c.languages.empty()); }},
      {"languages element not a table", "[localization]\nlanguages = [\"en\"]\n", "toml"},
      {"plain values",
       "[runtime]\ndebug_port = 65535\nwindow_title = \"W\"\ncontroller = \"DualShock\"\nmemcard_dir = \"cards\"\n"
       "disc_speed = \"2x\"\ninstant_max_per_frame = 4096\nfast_boot = true\nopenbios = false\nbios_hle = false\n"
       "bios_hle_keep_intro = true\nhide_hidden_mod_features = true\nhle_scheduler = false\noverlay_cache = true\n"
       "overlay_capture_history = true\noverlay_capture_persist_dir = \"a/..b\"\nturbo_loads = false\n"
       "offer_turbo_loads = true\nturbo_audio_sink = true\nidle_skip = true\n"
       "overlay_autocompile_cmd = \"tool --x; rm -rf /\"\noverlay_autocompile_cmd_tcc = \"\"\n"
       "overlay_backend = \"tcc\"\noverlay_native_block = [\"80010000\", \"80020000\"]\n",
       "",
       [](const GameConfig& c) {
         // 65535 is the top of the range; 65536 is refused below, not wrapped to 0.
         EXPECT_EQ(c.debug_port, 65535);
         EXPECT_TRUE(c.has_debug_port);
         EXPECT_EQ(c.window_title, "W");
         EXPECT_TRUE(c.has_window_title);
         EXPECT_EQ(c.controller, "dualshock");
         // The file gives the relative path cards. It is made absolute on load, so later use does
         // not depend on the working directory.
         EXPECT_TRUE(c.memcard_dir.is_absolute());
         EXPECT_EQ(c.memcard_dir.filename(), "cards");
         EXPECT_TRUE(c.has_memcard_dir);
         EXPECT_EQ(c.disc_speed, "2x");
         EXPECT_EQ(c.instant_max_per_frame, 4096);
         EXPECT_TRUE(c.fast_boot);
         EXPECT_FALSE(c.openbios);
         EXPECT_FALSE(c.bios_hle);
         EXPECT_TRUE(c.bios_hle_keep_intro);
         EXPECT_TRUE(c.hide_hidden_mod_features);
         EXPECT_FALSE(c.hle_scheduler);
         EXPECT_TRUE(c.overlay_cache);
         EXPECT_TRUE(c.overlay_capture_history);
         // ..b is an ordinary folder name, not a step up. The check has to compare whole path
         // parts: a plain search for two dots would refuse this value.
         EXPECT_EQ(c.overlay_capture_persist_dir, "a/..b");
         // The flag records that the key was present, whatever its value, so a given false can be
         // told from a missing key.
         EXPECT_TRUE(c.has_turbo_loads);
         EXPECT_FALSE(c.turbo_loads);
         EXPECT_TRUE(c.offer_turbo_loads);
         EXPECT_TRUE(c.turbo_audio_sink);
         EXPECT_TRUE(c.idle_skip);
         EXPECT_EQ(c.overlay_autocompile_cmd, "tool --x; rm -rf /");  // stored as written
         EXPECT_TRUE(c.has_overlay_autocompile_cmd);
         // The file sets this command to an empty string, and that counts as not given.
         EXPECT_FALSE(c.has_overlay_autocompile_cmd_tcc);
         EXPECT_EQ(c.overlay_backend, "tcc");
         EXPECT_EQ(c.overlay_native_block, (std::vector<uint32_t>{0x80010000, 0x80020000}));
       }},
      {"debug_port too big", "[runtime]\ndebug_port = 65536\n", "[runtime] debug_port out of range (0..65535): 65536"},
      {"debug_port negative", "[runtime]\ndebug_port = -1\n", "[runtime] debug_port out of range (0..65535): -1"},
      {"debug_port wrong type", "[runtime]\ndebug_port = \"1\"\n", "toml"},
      {"controller analog", "[runtime]\ncontroller = \"Analog\"\n",
       "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
      {"instant_max_per_frame 0", "[runtime]\ninstant_max_per_frame = 0\n",
       "[runtime] instant_max_per_frame out of range (1..4096): 0"},
      {"floor hex string", "[runtime]\noverlay_region_floor = \"80010000\"\n", "",
       [](const GameConfig& c) {
         // The KSEG0 prefix stays in the stored value; the range is judged on the physical part,
         // here 0x10000, its lowest legal value.
         EXPECT_EQ(c.overlay_region_floor, 0x80010000u);
         EXPECT_TRUE(c.has_overlay_region_floor);
       }},
      {"floor integers", "[runtime]\noverlay_region_floor = 0x10000\n", ""},
      {"floor KSEG1 top", "[runtime]\noverlay_region_floor = 0xA07FFFFF\n", "",
       [](const GameConfig& c) { EXPECT_EQ(c.overlay_region_floor, 0xA07FFFFFu); }},
      {"floor 0x800000", "[runtime]\noverlay_region_floor = 0x800000\n", std::string(kFloorMsg) + "0x00800000"},
      {"floor 0xFFFF", "[runtime]\noverlay_region_floor = 0xFFFF\n", std::string(kFloorMsg) + "0x0000FFFF"},
      {"floor negative", "[runtime]\noverlay_region_floor = -1\n", std::string(kFloorMsg) + "-1"},
      {"floor above 32 bits", "[runtime]\noverlay_region_floor = 0x100010000\n", std::string(kFloorMsg) + "4295032832"},
      {"floor bad hex", "[runtime]\noverlay_region_floor = \"x\"\n",
       "config field 'runtime.overlay_region_floor': expected hex string, got 'x' (no hexadecimal digits)"},
      {"floor boolean", "[runtime]\noverlay_region_floor = true\n", "toml"},
      {"persist C:/x", "[runtime]\noverlay_capture_persist_dir = \"C:/x\"\n",
       "runtime.overlay_capture_persist_dir must be project-relative"},
      {"persist /x", "[runtime]\noverlay_capture_persist_dir = \"/x\"\n",
       "runtime.overlay_capture_persist_dir must be project-relative"},
      {"persist \\x", "[runtime]\noverlay_capture_persist_dir = '\\x'\n",
       "runtime.overlay_capture_persist_dir must be project-relative"},
      {"persist a/../b", "[runtime]\noverlay_capture_persist_dir = \"a/../b\"\n",
       "runtime.overlay_capture_persist_dir must stay inside the project"},
      {"persist a\\..", "[runtime]\noverlay_capture_persist_dir = 'a\\..'\n",
       "runtime.overlay_capture_persist_dir must stay inside the project"},
      {"persist NUL", "[runtime]\noverlay_capture_persist_dir = \"a\\u0000b\"\n",
       "runtime.overlay_capture_persist_dir must not contain a NUL byte"},
      {"persist empty", "[runtime]\noverlay_capture_persist_dir = \"\"\n", ""},
      {"runtime not a table", "[[runtime]]\n", "toml"},
  };
  // The floor is checked at full width before it is narrowed: 0x100010000 cut to 32 bits would be
  // 0x10000 and pass. For the persist folder, slash and backslash both count as separators, so
  // a\.. is a step up and \x is not relative. a/../b is refused although it resolves to a folder
  // inside the project; memcard_dir accepts the same value.
  run_cases(cases);
}

TEST(RuntimeTables, WarmCdRouteCases) {
  std::string lbas65;
  // The loop writes 0 to 64, which is 65 values, one above the limit for a route.
  for (int i = 0; i < 65; ++i) lbas65 += fmt::format("{}{}", i ? ", " : "", i);
  const std::vector<Case> cases = {
      {"old form first, then the array",
       "[runtime.warm_cd_route]\narm_lba = 100\nlbas = [5, 6]\n"
       "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [7]\ninstant_max_per_frame = 8\n"
       "[[runtime.warm_cd_routes]]\narm_lba = 101\nlbas = [5]\n",
       "",
       [](const GameConfig& c) {
         // The single old table comes first, then the array in file order. The checks below index
         // by that order, so a wrong count stops the lambda here.
         ASSERT_EQ(c.warm_cd_routes.size(), 3u);
         EXPECT_EQ(c.warm_cd_routes[0].arm_lba, 100);
         EXPECT_EQ(c.warm_cd_routes[0].lbas, (std::vector<int32_t>{5, 6}));
         // 32 is the default for a route that gives no limit; the next one sets 8.
         EXPECT_EQ(c.warm_cd_routes[0].instant_max_per_frame, 32);
         EXPECT_EQ(c.warm_cd_routes[1].instant_max_per_frame, 8);
         // Routes may overlap in part: the first two share arm 100, and the first and third start
         // at LBA 5. No two repeat both numbers, so none is a duplicate.
         EXPECT_EQ(c.warm_cd_routes[2].arm_lba, 101);
       }},
      {"old form without lbas", "[runtime.warm_cd_route]\narm_lba = 1\n",
       "[runtime.warm_cd_route] arm_lba and lbas are required"},
      {"empty array", "[runtime]\nwarm_cd_routes = []\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"17 routes", routes(17), "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"16 routes", routes(16), "", [](const GameConfig& c) { EXPECT_EQ(c.warm_cd_routes.size(), 16u); }},
      {"not an array", "[runtime]\nwarm_cd_routes = 1\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"entry not a table", "[runtime]\nwarm_cd_routes = [1]\n", "[[runtime.warm_cd_routes]] entries must be tables"},
      {"duplicate arm and first LBA", routes(1) + "[[runtime.warm_cd_routes]]\narm_lba = 0\nlbas = [1, 9]\n",
       "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 0 / first LBA 1"},
      {"arm out of range", "[[runtime.warm_cd_routes]]\narm_lba = -1\nlbas = [1]\n",
       "[[runtime.warm_cd_routes]] entry 0 arm_lba out of range: -1"},
      {"65 LBAs", "[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [" + lbas65 + "]\n",
       "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
      {"0 LBAs", "[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = []\n",
       "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
      {"LBA 2147483648", "[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1, 2147483648]\n",
       "[[runtime.warm_cd_routes]] entry 0 LBA out of range: 2147483648"},
      {"route instant out of range", "[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1]\ninstant_max_per_frame = 0\n",
       "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 0"},
      {"lbas not integers", "[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [\"1\"]\n", "toml"},
  };
  // An empty array is refused, though leaving the key out is fine. Duplicates compare the first
  // LBA alone, so [1] and [1, 9] clash under arm 0. 2147483648 is one past the largest int32_t and
  // has to be refused before it is stored in one. Entry numbers in the messages count from 0.
  run_cases(cases);
}

// The old form still loads and gives one route; the warning on stderr is no error.
TEST(RuntimeTables, DeprecatedRouteFormWarns) {
  cfgtest::Project p;
  testing::internal::CaptureStderr();
  const auto o = p.load("[runtime.warm_cd_route]\narm_lba = 1\nlbas = [2]\n");
  // The capture is ended before the ASSERT. Were the order reversed, a failed load would return
  // early and leave stderr captured for the tests that follow.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(err, "quillrune: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");
  EXPECT_EQ(o.cfg.warm_cd_routes.size(), 1u);
}

TEST(RuntimeTables, TimingCases) {
  const std::vector<Case> cases = {
      {"scale 64 and gated", "[timing]\nguest_cycle_scale = 64\nguest_cycle_scale_gated = true\n", "",
       [](const GameConfig& c) {
         EXPECT_EQ(c.guest_cycle_scale, 64);
         EXPECT_TRUE(c.guest_cycle_scale_gated);
       }},
      {"scale 0", "[timing]\nguest_cycle_scale = 0\n", "[timing] guest_cycle_scale must be 1..64"},
      {"scale 65", "[timing]\nguest_cycle_scale = 65\n", "[timing] guest_cycle_scale must be 1..64"},
      {"one inline table", "[timing]\nguest_cycle_scale_gate = {addr = 0x800F0001, value = 7, size = 1}\n", "",
       [](const GameConfig& c) {
         // A lone inline table is accepted as a list of one, besides the array form.
         ASSERT_EQ(c.guest_cycle_scale_gate.size(), 1u);
         const CycleScaleGate& g = c.guest_cycle_scale_gate[0];
         // An odd address is legal because size is 1. With size left out the row at 0x80010002 is
         // refused, so the default is 4: the address is a multiple of 2 but not of 4.
         EXPECT_EQ(g.addr, 0x800F0001u);
         EXPECT_EQ(g.size, 1u);
         EXPECT_EQ(g.mask, 0xFFFFFFFFu);
         EXPECT_EQ(g.value, 7u);
       }},
      {"empty array", "[timing]\nguest_cycle_scale_gate = []\n", ""},
      {"nine predicates read none", gates(8) + "[[timing.guest_cycle_scale_gate]]\nvalue = 1\n",
       "[timing] guest_cycle_scale_gate: at most 8 predicates"},
      {"eight predicates", gates(8), "", [](const GameConfig& c) { EXPECT_EQ(c.guest_cycle_scale_gate.size(), 8u); }},
      {"missing value", "[timing]\nguest_cycle_scale_gate = {addr = 0x80010000, size = 3}\n", "out_of_range"},
      {"mask -1", "[timing]\nguest_cycle_scale_gate = {addr = 0x80010000, value = 1, mask = -1}\n",
       "[timing] guest_cycle_scale_gate: mask must be 0..0xFFFFFFFF"},
      {"addr above 32 bits", "[timing]\nguest_cycle_scale_gate = {addr = 0x100000000, value = 1}\n",
       "[timing] guest_cycle_scale_gate: addr must be 0..0xFFFFFFFF"},
      {"size 3", "[timing]\nguest_cycle_scale_gate = {addr = 0x80010000, value = 1, size = 3}\n",
       "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4"},
      {"unaligned for its size", "[timing]\nguest_cycle_scale_gate = {addr = 0x80010002, value = 1}\n",
       "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4"},
      {"past 8 MiB", "[timing]\nguest_cycle_scale_gate = {addr = 0x80800000, value = 1}\n",
       "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4"},
      {"KSEG1 top word", "[timing]\nguest_cycle_scale_gate = {addr = 0xA07FFFFC, value = 1, size = 4}\n", ""},
      {"element not a table", "[timing]\nguest_cycle_scale_gate = [1]\n", "toml"},
      {"value wrong type", "[timing]\nguest_cycle_scale_gate = {addr = 0x80010000, value = \"1\"}\n", "toml"},
  };
  // The ninth gate has no addr, yet the count is what gets reported, so the limit is tested before
  // entries are read. The row without value also has size 3 and reports the missing key, so value
  // is fetched before size is judged. Mask and addr are tested before narrowing: -1 would become
  // 0xFFFFFFFF, a legal mask, and 0x100000000 would become 0. The KSEG1 word passes because
  // 0x7FFFFC + 4 = 0x800000 just reaches the end.
  run_cases(cases);
}

TEST(RuntimeTables, WembrixAudioControllerCases) {
  const std::string hybrid =
      "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml value. "
      "Use \"analog\" or \"digital\" here.";
  const std::vector<Case> cases = {
      {"empty wembrix table", "[wembrix_timing]\n", "",
       [](const GameConfig& c) {
         // The bare header is enough to switch this on; no key is needed.
         EXPECT_TRUE(c.wembrix_timing);
         EXPECT_EQ(c.wembrix_timing_mode, "stock");
       }},
      {"wembrix values", "[wembrix_timing]\nmode = \"Custom\"\nextra_early = 60\nextra_late = 0\n", "",
       [](const GameConfig& c) {
         EXPECT_EQ(c.wembrix_timing_mode, "custom");
         EXPECT_EQ(c.wembrix_timing_extra_early, 60);
       }},
      {"extra_early 61", "[wembrix_timing]\nextra_early = 61\n",
       "[wembrix_timing] extra_early out of range (0..60): 61"},
      {"extra_late -1", "[wembrix_timing]\nextra_late = -1\n", "[wembrix_timing] extra_late out of range (0..60): -1"},
      {"buffer 30 and hq", "[audio]\nbuffer_ms = 30\nspu_hq = true\n", "",
       [](const GameConfig& c) {
         EXPECT_EQ(c.audio_buffer_ms, 30);
         EXPECT_TRUE(c.spu_hq);
       }},
      {"buffer 500", "[audio]\nbuffer_ms = 500\n", ""},
      {"buffer 29", "[audio]\nbuffer_ms = 29\n", "[audio] buffer_ms out of range (30..500): 29"},
      {"buffer 501", "[audio]\nbuffer_ms = 501\n", "[audio] buffer_ms out of range (30..500): 501"},
      {"default_analog false, p1_mode ANALOG", "[controller]\ndefault_analog = false\np1_mode = \"ANALOG\"\n", "",
       [](const GameConfig& c) {
         EXPECT_TRUE(c.has_pad_modes);
         // default_analog = false makes both pads digital first, then p1_mode puts pad 1 back to
         // analog. Pad 2 shows what the default left.
         EXPECT_EQ(c.p1_pad_mode, kPadModeAnalog);
         EXPECT_EQ(c.p2_pad_mode, kPadModeDigital);
       }},
      {"default_mode read after p2_analog", "[controller]\np2_analog = true\ndefault_mode = \"digital\"\n", "",
       [](const GameConfig& c) {
         EXPECT_EQ(c.p1_pad_mode, kPadModeDigital);
         // default_mode is read after p2_analog and overwrites it, so pad 2 ends digital although
         // its own key said analog. p1_mode is read later still, which is why it wins in the next
         // row. Moving these reads changes the result for files that mix the keys.
         EXPECT_EQ(c.p2_pad_mode, kPadModeDigital);
       }},
      {"p1_mode beats default_mode", "[controller]\ndefault_mode = \"digital\"\np1_mode = \"analog\"\n", "",
       [](const GameConfig& c) {
         EXPECT_EQ(c.p1_pad_mode, kPadModeAnalog);
         EXPECT_EQ(c.p2_pad_mode, kPadModeDigital);
       }},
      {"unknown mode word falls back to analog", "[controller]\ndefault_mode = \"dualshock\"\n", "",
       [](const GameConfig& c) { EXPECT_EQ(c.p2_pad_mode, kPadModeAnalog); }},
      {"hybrid", "[controller]\np2_mode = \"HyBrid\"\n", hybrid},
      {"devices and flags",
       "[controller]\np1_device = \"\"\np2_device = \"pad\"\nlock_mode = true\nlock_device = true\n"
       "deadzone = 32767\nmultitap_port = 2\nmultitap = false\nmultitap_analog = false\nlegacy_pad_config = true\n"
       "anti_deadzone = 0\n",
       "",
       [](const GameConfig& c) {
         // Locking the mode does not count as choosing one: with no mode key in the row, the flag
         // stays false.
         EXPECT_FALSE(c.has_pad_modes);
         EXPECT_FALSE(c.has_p1_device);
         EXPECT_TRUE(c.has_p2_device);
         EXPECT_EQ(c.p2_device, "pad");
         EXPECT_TRUE(c.lock_mode);
         EXPECT_TRUE(c.lock_device);
         EXPECT_TRUE(c.has_deadzone);
         EXPECT_EQ(c.deadzone, 32767);
         EXPECT_EQ(c.multitap_port, 2);
         // The multitap flags follow the presence of the key, so they are true here though both
         // switches are false. In the same way anti_deadzone = 0 counts as given, while the empty
         // p1_device does not.
         EXPECT_TRUE(c.has_multitap);
         EXPECT_FALSE(c.multitap);
         EXPECT_TRUE(c.has_multitap_analog);
         EXPECT_FALSE(c.multitap_analog);
         EXPECT_TRUE(c.legacy_pad_config);
         EXPECT_TRUE(c.has_anti_deadzone);
       }},
      {"deadzone 32768", "[controller]\ndeadzone = 32768\n", "[controller] deadzone out of range (0..32767): 32768"},
      {"deadzone -1", "[controller]\ndeadzone = -1\n", "[controller] deadzone out of range (0..32767): -1"},
      {"anti_deadzone 40000", "[controller]\nanti_deadzone = 40000\n",
       "[controller] anti_deadzone out of range (0..32767): 40000"},
      {"multitap_port 0", "[controller]\nmultitap_port = 0\n", "[controller] multitap_port must be 1 or 2, got 0"},
      {"multitap_port 3", "[controller]\nmultitap_port = 3\n", "[controller] multitap_port must be 1 or 2, got 3"},
      {"shortcut", "[controller]\ndirect_shortcut = \"fast_forward_toggle\"\ndirect_shortcut_button = \"L3\"\n", "",
       [](const GameConfig& c) {
         // Shortcut words are matched exactly, unlike the controller and pad mode words: "Rewind"
         // is refused below.
         EXPECT_EQ(c.direct_shortcut, "fast_forward_toggle");
         EXPECT_EQ(c.direct_shortcut_button, "L3");
       }},
      {"shortcut in capitals", "[controller]\ndirect_shortcut = \"Rewind\"\ndirect_shortcut_button = \"L3\"\n",
       "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got "
       "'Rewind'"},
      {"shortcut without button", "[controller]\ndirect_shortcut = \"rewind\"\n",
       "[controller] direct_shortcut needs direct_shortcut_button"},
      {"button alone ignored", "[controller]\ndirect_shortcut_button = 5\n", "",
       [](const GameConfig& c) { EXPECT_TRUE(c.direct_shortcut_button.empty()); }},
      {"pad analog wrong type", "[controller]\np1_analog = \"yes\"\n", "toml"},
  };
  // The unknown pad mode word "dualshock" falls back to analog, but hybrid is an error. A shortcut
  // needs a button, whereas a button alone is not even read: the integer 5 there would otherwise
  // be a type error.
  run_cases(cases);
}

TEST(RuntimeTables, TheFirstRefusedValueEndsTheRead) {
  // [runtime] is read before [controller]: its fault is the one reported.
  cfgtest::Project p;
  const auto o = p.load("[controller]\ndeadzone = -1\n[runtime]\ndebug_port = -5\n");
  EXPECT_EQ(o.error, "[runtime] debug_port out of range (0..65535): -5");
}

// Calls the reader directly on a config that already holds values. Loading into a used object must
// not keep settings from before, list entries included.
TEST(RuntimeTables, ResetsEveryMemberBeforeReading) {
  GameConfig cfg;
  cfg.language = "xx";
  cfg.guest_cycle_scale = 9;
  cfg.warm_cd_routes.push_back({});
  cfg.p1_pad_mode = kPadModeDigital;
  // name is not set by these tables, so the reset has to leave it alone.
  cfg.name = "kept";
  // With an empty root no key can overwrite a member, so what the checks see is the reset itself.
  const toml::value root = toml::table{};
  cfg_read_runtime_tables(cfg, root, "/");
  EXPECT_EQ(cfg.language, "en");
  EXPECT_EQ(cfg.guest_cycle_scale, 1);
  EXPECT_TRUE(cfg.warm_cd_routes.empty());
  EXPECT_EQ(cfg.p1_pad_mode, kPadModeAnalog);
  EXPECT_EQ(cfg.name, "kept");
}

// [runtime] memcard_dir from a game file names a folder in the game's own
// project; one outside it (absolute, escaping with "..", or through a link)
// is ignored with a warning that says where the player sets one.
TEST(RuntimeTables, MemcardDirStaysInTheGamesFolder) {
  namespace fs = std::filesystem;
  // Made once before the loop, so it outlives the rows that point or link to it.
  qrtest::TempDir outside;
  const struct {
    const char* name;
    std::string value;   // "{O}" stands for the folder outside the project
    const char* inside;  // the folder under the project root it names, or null: ignored
  } cases[] = {
      {"relative", "cards", "cards"},
      {"relative with a step back inside", "a/../b", "b"},
      {"the project root itself", ".", ""},
      {"absolute inside", "{R}/saves", "saves"},
      {"a link to a folder inside", "inner-link/cards", "inner/cards"},
      {"absolute outside", "{O}/cards", nullptr},
      {"escaping with ..", "../cards", nullptr},
      {"escaping after a folder", "a/../../cards", nullptr},
      {"a link leading outside", "outer-link/cards", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh project per row; in a shared one the links below would already exist on the second
    // pass, and creating them again would throw.
    cfgtest::Project p;
    fs::create_directories(p.root() / "inner");
    fs::create_directory_symlink(p.root() / "inner", p.root() / "inner-link");
    // In the text of a path the two links look alike, but inner-link leads back into the project
    // and this one out of it. The path has to be resolved to tell them apart.
    fs::create_directory_symlink(outside.path(), p.root() / "outer-link");
    std::string value = c.value;
    // rfind with position 0 tests whether the string starts with the mark. The temporary paths are
    // not known until run time, so they replace the three characters here.
    if (value.rfind("{O}", 0) == 0) value.replace(0, 3, outside.path().string());
    if (value.rfind("{R}", 0) == 0) value.replace(0, 3, p.root().string());
    testing::internal::CaptureStderr();
    const auto o = p.load("[runtime]\nmemcard_dir = \"" + value + "\"\n");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(o.ok) << o.error;
    // A null inside means the value is ignored. The project root itself is the empty string, which
    // is not null and so takes the first branch.
    if (c.inside) {
      EXPECT_TRUE(o.cfg.has_memcard_dir);
      // Both sides are resolved, so a dot or a link compares by the folder it leads to.
      // weakly_canonical also accepts paths whose last parts do not exist, and no cards folder is
      // created here.
      EXPECT_EQ(fs::weakly_canonical(o.cfg.memcard_dir), fs::weakly_canonical(p.root() / c.inside));
      EXPECT_EQ(err, "");
    } else {
      // An outside folder does not fail the load: it has already passed above, and the setting is
      // left unset with an empty path.
      EXPECT_FALSE(o.cfg.has_memcard_dir);
      EXPECT_TRUE(o.cfg.memcard_dir.empty());
      EXPECT_EQ(err, "quillrune: warning: [runtime] memcard_dir \"" + value + "\" is outside the game's folder " +
                         p.root().string() +
                         " and is ignored; a folder elsewhere is set with --memcard-dir or settings.toml "
                         "[memcard] dir\n");
    }
  }
}
