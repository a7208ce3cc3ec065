// The three input files: input.ini (gamepad bindings), keybinds.ini (keyboard
// and mouse bindings, latches) and config.ini's [KeyMap] (hotkeys).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/host_input.h"
#include "app/host_keymap.h"
#include "keyboard_map_kept.h"
#include "platform/sdl_layer.h"
#include "platform/user_file.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const BindingSource kButtonA{BIND_BUTTON, 0};

std::vector<BindingSource> sources_of(const char* name) {
  return binding_lookup(input_base_table(), name)->sources;
}

// Loads input.ini text written in a fresh folder (nullptr: no file).
void load_input_ini(const qrtest::TempDir& dir, const char* text) {
  if (text) qrtest::write_text(dir / "input.ini", text);
  const std::string kb = (dir.path() / "").string();
  input_map_load_from(dir / "input.ini", kb.c_str());
}

std::string slurp(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

}  // namespace

TEST(InputIni, MissingFileIsWrittenWithTheDefaultTextAndKeybindsBesideIt) {
  qrtest::TempDir dir;
  testing::internal::CaptureStdout();
  load_input_ini(dir, nullptr);
  testing::internal::GetCapturedStdout();
  const std::string text = slurp(dir / "input.ini");
  EXPECT_EQ(text.size(), 872u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 37);
  EXPECT_EQ(text, input_map_default_text());
  EXPECT_NE(text.find("append +/\xE2\x88\x92; both"), std::string::npos);  // the minus sign of line 5
  EXPECT_NE(text.find("\n\n[mapping]\nup = dpup\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 19), "rs_right = rightx+\n");
  EXPECT_TRUE(fs::exists(dir / "keybinds.ini"));
  EXPECT_FALSE(fs::exists(dir / "input.ini.tmp"));
  // The written defaults read back as the table's defaults.
  EXPECT_EQ(sources_of("cross"), std::vector<BindingSource>{kButtonA});
  EXPECT_EQ(sources_of("ls_left"), (std::vector<BindingSource>{{BIND_AXIS_NEG, 0}}));
  EXPECT_EQ(sources_of("r2"), (std::vector<BindingSource>{{BIND_AXIS_POS, 5}}));
}

TEST(InputIni, AnExistingFileThatCannotBeReadIsLeftAlone) {
  qrtest::TempDir dir;
  fs::create_directory(dir / "input.ini");
  testing::internal::CaptureStdout();
  load_input_ini(dir, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::is_directory(dir / "input.ini"));
  EXPECT_EQ(sources_of("cross"), std::vector<BindingSource>{kButtonA});
}

// A FIFO, a device, a folder, a file too large or text that is no INI text
// under any of the three names: the run goes on with the defaults, says which
// file it ignored and why, and leaves the file as it is.
TEST(InputFiles, UnusableFilesAreIgnoredWithTheirReason) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  } kinds[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "it is not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a directory"},
      {"too large",
       [](const fs::path& p) {
         { std::ofstream create(p, std::ios::binary); }
         fs::resize_file(p, kUserTextFileMaxBytes + 1);
       },
       "more than the"},
      {"NUL bytes", [](const fs::path& p) { qrtest::write_text(p, std::string("[mapping]\0\x01\x02", 13)); },
       "it holds NUL bytes, so it is not a text file"},
      {"no INI lines", [](const fs::path& p) { qrtest::write_text(p, "\x89PNG garbage\nmore garbage\n"); },
       "none of its lines is a comment, a [section] or a key = value line"},
  };
  const char* const files[] = {"input.ini", "keybinds.ini", "config.ini"};
  for (const auto& k : kinds) {
    for (const char* file : files) {
      SCOPED_TRACE(std::string(k.name) + " as " + file);
      qrtest::TempDir dir;
      const fs::path path = dir / file;
      k.make(path);
      const fs::file_type type_before = fs::symlink_status(path).type();
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      if (std::string(file) == "config.ini")
        host_keymap_load(path.string().c_str());
      else
        load_input_ini(dir, nullptr);
      const std::string err = testing::internal::GetCapturedStderr();
      testing::internal::GetCapturedStdout();
      const std::string line = "quillrune: cannot read " + path.string() + ": ";
      const size_t at = err.find(line);
      ASSERT_NE(at, std::string::npos) << err;
      const std::string rest = err.substr(at, err.find('\n', at) - at);
      EXPECT_NE(rest.find(k.reason), std::string::npos) << rest;
      EXPECT_NE(rest.find(std::string("; ") + file + " is ignored"), std::string::npos) << rest;
      EXPECT_EQ(fs::symlink_status(path).type(), type_before) << "the file is left as it is";
      EXPECT_EQ(sources_of("cross"), std::vector<BindingSource>{kButtonA});
    }
  }
  host_keymap_load(nullptr);
  keybind_defaults(1);
}

// The temporaries a run killed while writing either file left beside it go
// at the next load.
TEST(InputFiles, StaleTemporariesAreRemovedAtLoad) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "input.ini.tmp", "[mapping]\nup = ");
  qrtest::write_text(dir / "keybinds.ini.tmp", "[player1]\n");
  testing::internal::CaptureStdout();
  load_input_ini(dir, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(dir / "input.ini.tmp"));
  EXPECT_FALSE(fs::exists(dir / "keybinds.ini.tmp"));
  EXPECT_TRUE(fs::exists(dir / "input.ini"));
}

TEST(InputIni, MappingLines) {
  const struct {
    const char* line;
    const char* entry;
    std::vector<BindingSource> want;
  } cases[] = {
      {"cross = a, rightx+", "cross", {{BIND_BUTTON, 0}, {BIND_AXIS_POS, 2}}},
      {"l2 = lefttrigger-", "l2", {{BIND_AXIS_NEG, 4}}},
      {"up = leftx", "up", {}},
      {"r2 = RT", "r2", {{BIND_AXIS_POS, 5}}},
      {"circle = lb, l1, dpadup ; comment", "circle", {{BIND_BUTTON, 9}, {BIND_BUTTON, 9}, {BIND_BUTTON, 11}}},
      {"square = lsleft+, rsup", "square", {{BIND_AXIS_NEG, 0}, {BIND_AXIS_NEG, 3}}},
      {"triangle = none, disabled, , bogus", "triangle", {}},
      {"start = menu # comment", "start", {{BIND_BUTTON, 6}}},
      // SDL3's names are understood as well as SDL2's.
      {"select = south, EAST, north, misc2",
       "select",
       {{BIND_BUTTON, 0}, {BIND_BUTTON, 1}, {BIND_BUTTON, 3}, {BIND_BUTTON, 21}}},
      {"l1 = paddle1, touchpad, leftx-", "l1", {{BIND_BUTTON, 16}, {BIND_BUTTON, 20}, {BIND_AXIS_NEG, 0}}},
      {"L3 = y", "l3", {{BIND_BUTTON, 3}}},  // keys are lower-cased
  };
  for (const auto& c : cases) {
    qrtest::TempDir dir;
    load_input_ini(dir, (std::string("[Mapping]\n") + c.line + "\n").c_str());
    EXPECT_EQ(sources_of(c.entry), c.want) << c.line;
  }
}

TEST(InputIni, ControllerSectionAndDeviceSections) {
  const struct {
    const char* text;
    int32_t deadzone;
    bool cross_bound;
  } cases[] = {
      {"[controller]\ndeadzone = -5\n", 0, true},
      {"[controller]\ndeadzone = 40000\n", 32767, true},
      {"[controller]\nenabled = off\ndeadzone = 100\n", 100, false},
      {"[controller]\nenabled = off\nenabled = maybe\n", 3277, false},
      {"[controller]\nenabled = no\nenabled = YES\n", 3277, true},
      {"[mapping]\ndeadzone = 9\n", 3277, true},  // only [controller] sets it
  };
  for (const auto& c : cases) {
    qrtest::TempDir dir;
    g_input_deadzone = 3277;
    load_input_ini(dir, c.text);
    EXPECT_EQ(g_input_deadzone, c.deadzone) << c.text;
    EXPECT_EQ(!sources_of("cross").empty(), c.cross_bound) << c.text;
  }

  qrtest::TempDir dir;
  load_input_ini(dir, "[Mapping.03000000ABCDEF]\ncross = b\n[mapping.]\ncross = y\n");
  const InputBindingTable* t = input_device_table_find("03000000abcdef");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->entries[4].sources, (std::vector<BindingSource>{{BIND_BUTTON, 1}}));
  EXPECT_EQ(t->entries[5].sources, (std::vector<BindingSource>{{BIND_BUTTON, 1}}));  // the base copy
  EXPECT_EQ(sources_of("cross"), std::vector<BindingSource>{kButtonA});
  HostPadSlot slot{};
  std::strcpy(slot.guid, "03000000abcdef");
  EXPECT_EQ(&binding_source_find(slot), t);
  std::strcpy(slot.guid, "");
  EXPECT_EQ(&binding_source_find(slot), &input_base_table());

  // An off switch also empties every device table; a reload forgets them.
  load_input_ini(dir, "[mapping.aa]\ncross = b\n[controller]\nenabled = false\n");
  EXPECT_TRUE(input_device_table_find("aa")->entries[4].sources.empty());
  load_input_ini(dir, "");
  EXPECT_EQ(input_device_table_find("aa"), nullptr);
}

// ---- keybinds.ini ----

namespace {

void load_keybinds(const qrtest::TempDir& dir, const char* text) {
  for (int p = 1; p <= kKeybindPlayers; ++p) keybind_defaults(p);
  if (text) qrtest::write_text(dir / "keybinds.ini", text);
  testing::internal::CaptureStdout();
  keybinds_load((dir.path() / "").string().c_str());
  testing::internal::GetCapturedStdout();
}

// Each test loads or sets maps of its own; the next test, and a demo child
// forked later, find the map this one found.
class KeybindsIni : public ::testing::Test {
  qrtest::KeyboardMapKept kept_;
};

}  // namespace

TEST_F(KeybindsIni, TwoBindingsRoundTripAndOddSectionsAreIgnored) {
  qrtest::TempDir dir;
  load_keybinds(dir,
                "# comment\n[player1]\ncross = X, Mouse1\nCircle = Left Shift\nsquare = lshift\n"
                "[player6]\ncross = B\n[player2]\n"
                "up = None\ndown = None\nleft = None\nright = None\ncross = None\ncircle = None\nsquare = None\n"
                "triangle = None\nl1 = None\nr1 = None\nl2 = None\nr2 = None\nl3 = None\nr3 = None\n"
                "start = None\nselect = None\nls_up = None\nls_down = None\nls_left = None\nls_right = None\n"
                "[other]\ncross = C\n");
  EXPECT_EQ(keybind_get(1, 4), 27);
  EXPECT_EQ(keybind_get_alt(1, 4), 513);
  EXPECT_EQ(keybind_get(1, 6), 225);  // square: lshift through the alias list
  EXPECT_EQ(keybind_get(1, 5), 225);  // Circle: row names are read in any case
  for (int p = 1; p <= kKeybindPlayers; ++p) EXPECT_NE(keybind_get(p, 4), 5) << p;  // B never bound
  EXPECT_EQ(keybind_get(2, 0), 82);  // an all-None player gets the defaults
  EXPECT_EQ(keybind_get(2, 14), 40);

  ASSERT_NE(keybinds_write(), 0);
  const std::string text = slurp(dir / "keybinds.ini");
  EXPECT_NE(text.find("\ncross     = X, Mouse1\n"), std::string::npos);
  EXPECT_NE(text.find("\nsquare    = Left Shift\n"), std::string::npos);
  EXPECT_EQ(text.rfind("# Quillrune Keyboard Keybinds (keyboard -> DualShock).\n", 0), 0u);
  // The header sends the player to nothing this program lacks (there is no
  // launcher to rebind in).
  EXPECT_NE(text.find("\n# Edit values and start the program again: the file is read at start.\n"), std::string::npos);
  EXPECT_EQ(text.find("launcher"), std::string::npos);
  EXPECT_NE(text.find("# assert the input:  cross = X, Mouse1\n#\n# Buttons:"), std::string::npos);
  EXPECT_NE(text.find("keyboard (analog pad modes).\n#\n# Every"), std::string::npos);
  EXPECT_NE(text.find("(route a port to \"Keyboard\").\n\n[player1]\n"), std::string::npos);
  EXPECT_NE(text.find("[player5]\n"), std::string::npos);
  EXPECT_EQ(text.find("[player6]"), std::string::npos);
  // What was written reads back the same.
  load_keybinds(dir, nullptr);
  EXPECT_EQ(keybind_get(1, 4), 27);
  EXPECT_EQ(keybind_get_alt(1, 4), 513);
  EXPECT_EQ(keybind_get(1, 6), 225);
}

TEST_F(KeybindsIni, KeyNames) {
  const struct {
    const char* name;
    int32_t code;
  } cases[] = {
      {"Left Shift", 225}, {"lshift", 225}, {"X", 27},     {"Return", 40},  {"enter", 40},         {"ESC", 41},
      {"mouse 3", 515},    {"Mouse5", 517}, {"mouse6", 0}, {"LMB", 513},    {"mouse middle", 514}, {"rmb", 515},
      {"mouse x2", 517},   {"none", 0},     {"", 0},       {"nonsense", 0}, {"rctrl", 228},        {"Backslash", 49},
  };
  for (const auto& c : cases) EXPECT_EQ(keybind_parse_key(c.name), c.code) << c.name;
}

TEST_F(KeybindsIni, PathFromTheArgument) {
  qrtest::TempDir dir;
  const std::string base = dir.path().string();
  const struct {
    std::string arg, path;
  } cases[] = {
      {base + "/", base + "/keybinds.ini"},
      {base + "/quillrune", base + "/quillrune/keybinds.ini"},  // no '.': a folder
      {base + "/run.exe", base + "/keybinds.ini"},
      {"", "keybinds.ini"},
  };
  // A bare name is the working folder's file: there the test's own folder,
  // not the test binary's, which other tests and earlier runs share.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  for (const auto& c : cases) {
    fs::create_directories(dir / "quillrune");
    testing::internal::CaptureStdout();
    keybinds_load(c.arg.empty() ? nullptr : c.arg.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(keybinds_path(), c.path);
    EXPECT_NE(out.find("[Keybinds] "), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - c.path.size() - 1), c.path + "\n");
  }
  fs::current_path(cwd);
}

TEST_F(KeybindsIni, SetKeepsACodeOncePerPlayer) {
  for (int p = 1; p <= 2; ++p) keybind_defaults(p);
  keybind_set(1, 5, 29);  // Z to circle
  EXPECT_EQ(keybind_get(1, 5), 29);
  EXPECT_EQ(keybind_get(1, 6), 0);   // square lost it
  EXPECT_EQ(keybind_get(2, 6), 29);  // another player keeps it
  keybind_set_alt(1, 4, 29);         // and Z as cross's second key
  EXPECT_EQ(keybind_get(1, 5), 0);
  EXPECT_EQ(keybind_get_alt(1, 4), 29);
  keybind_set(1, 4, 29);  // the same row's primary takes it from its own secondary
  EXPECT_EQ(keybind_get(1, 4), 29);
  EXPECT_EQ(keybind_get_alt(1, 4), 0);
  keybind_set(1, 0, 0);  // unbinding clears nothing else
  EXPECT_EQ(keybind_get(1, 16), 82);
  EXPECT_EQ(keybind_get(6, 0), 0);
}

TEST_F(KeybindsIni, MasksSticksAndLatches) {
  for (int p = 1; p <= 2; ++p) keybind_defaults(p);
  uint8_t keys[512] = {};
  sdl::InputStateSeam seam;
  seam.keys = keys;
  sdl::SetInputStateSeam(&seam);
  keys[27] = 1;  // X: cross
  keys[80] = 1;  // Left: left and ls_left
  keys[79] = 1;  // Right: right and ls_right
  EXPECT_EQ(keybind_button_mask(keys, 1), 0xFFFF & ~0x4000 & ~0x0080 & ~0x0020);
  uint8_t axes[4] = {128, 128, 128, 128};
  keybind_stick_bytes(keys, 1, axes);
  EXPECT_EQ(axes[0], 255);  // right is tested later and wins
  EXPECT_EQ(axes[1], 128);
  EXPECT_EQ(keybind_any_direction(keys, 1), 1);
  EXPECT_EQ(keybind_button_mask(nullptr, 1), 0xFFFF);
  EXPECT_EQ(keybind_button_mask(keys, 6), 0xFFFF);

  seam.mouse_buttons = 1;  // left mouse button
  keybind_set_alt(1, 7, 513);
  EXPECT_EQ(keybind_button_mask(keys, 1) & 0x1000, 0);

  // A latched key does not press until it has been let go once.
  keybind_latch_set(1, 27);
  keybind_latch_set(1, 513);
  EXPECT_NE(keybind_button_mask(keys, 1) & 0x4000, 0);
  EXPECT_NE(keybind_button_mask(keys, 1) & 0x1000, 0);
  EXPECT_EQ(keybind_button_mask(keys, 2) & 0x4000, 0);  // other players are not latched
  uint8_t copy[512];
  keybind_latch_update(keys, copy);
  EXPECT_EQ(copy[27], 0);
  EXPECT_EQ(copy[80], 1);
  keys[27] = 0;
  seam.mouse_buttons = 0;
  EXPECT_EQ(keybind_button_mask(keys, 1) & 0x4000, 0x4000);
  EXPECT_EQ(keybind_latch_test(1, 27), 0);
  EXPECT_EQ(keybind_latch_test(1, 513), 0);
  keys[27] = 1;
  EXPECT_EQ(keybind_button_mask(keys, 1) & 0x4000, 0);
  keybind_latch_update(nullptr, copy);
  EXPECT_EQ(copy[80], 0);
  sdl::SetInputStateSeam(nullptr);
}

// ---- config.ini [KeyMap] ----

namespace {

constexpr uint32_t kRet = 0x0D;

void load_keymap(const std::string& text, std::string* err = nullptr) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "config.ini", text);
  testing::internal::CaptureStderr();
  host_keymap_load((dir / "config.ini").string().c_str());
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
}

std::string describe(int action, size_t size = 64) {
  char buf[64];
  return host_keymap_describe(action, buf, size);
}

// The tests that follow find the map as start-up leaves it without a file.
class HotkeyMap : public ::testing::Test {
 protected:
  void TearDown() override { host_keymap_load(nullptr); }
};

}  // namespace

TEST_F(HotkeyMap, SectionsValuesAndDefaults) {
  std::string err;
  load_keymap(
      "Fullscreen = F1\n[keymap]\n  fullscreen = Ctrl+Alt+Return, F11\nRewind =\nScanlines = None\n"
      "Turbo = A, B, C, D, E\nVolumeUp = NoSuchKey, shift+ctrl+P\n[KeyMap2]\nDisplayPerf = G\n",
      &err);
  EXPECT_EQ(err, "host_keymap: unknown key 'NoSuchKey'\n");
  const HostKeymapEntry* fs = host_keymap_entry(HK_FULLSCREEN);
  ASSERT_EQ(fs->count, 2);
  EXPECT_EQ(fs->bindings[0].key, kRet);
  EXPECT_EQ(fs->bindings[0].scancode, 40u);
  EXPECT_EQ(fs->bindings[0].mods, 0x00C0u | 0x0300u);
  EXPECT_EQ(fs->bindings[1].key, 0x40000044u);  // F11
  EXPECT_EQ(host_keymap_entry(HK_REWIND)->count, 0);
  EXPECT_EQ(host_keymap_entry(HK_REWIND)->unbound, 1);
  EXPECT_EQ(host_keymap_entry(HK_SCANLINES)->count, 0);  // no default either
  EXPECT_EQ(host_keymap_entry(HK_TURBO)->count, 4);
  EXPECT_EQ(host_keymap_entry(HK_TURBO)->bindings[3].key, uint32_t{'d'});
  EXPECT_EQ(host_keymap_entry(HK_VOLUME_UP)->count, 1);
  EXPECT_EQ(host_keymap_entry(HK_VOLUME_UP)->bindings[0].mods, 0x00C3u);
  // KeyMap2 is another section: DisplayPerf keeps its default F.
  ASSERT_EQ(host_keymap_entry(HK_DISPLAY_PERF)->count, 1);
  EXPECT_EQ(host_keymap_entry(HK_DISPLAY_PERF)->bindings[0].key, 0x66u);
  EXPECT_EQ(host_keymap_entry(HK_CAPTURE_MARK)->bindings[0].mods, 0x00C0u);
  EXPECT_EQ(describe(HK_SCANLINES), "");
}

TEST_F(HotkeyMap, MatchingByModifierClassKeyAndScancode) {
  host_keymap_load(nullptr);  // defaults
  const struct {
    int action;
    int32_t key, scancode;
    uint16_t mod;
    bool match;
  } cases[] = {
      {HK_CAPTURE_MARK, 'm', 16, 0x0080, true},                    // right Ctrl is the Ctrl class
      {HK_CAPTURE_MARK, 'm', 16, 0x0040 | 0x0001, false},          // Ctrl+Shift is not Ctrl
      {HK_CAPTURE_MARK, 'm', 16, 0x0040 | 0x2000 | 0x1000, true},  // Caps and Num Lock ignored
      {HK_CAPTURE_MARK, 'm', 16, 0, false},
      {HK_CAPTURE_MARK, ';', 16, 0x0040, true},  // another layout: same scancode
      {HK_CAPTURE_MARK, ';', 0, 0x0040, false},  // no scancode: key code only
      {HK_FULLSCREEN, kRet, 0, 0x0200, true},
      {HK_DISPLAY_PERF, 'f', 9, 0, true},
      {HK_DISPLAY_PERF, 'f', 9, 0x0400, true},  // GUI is no class
      {HK_REWIND, 'r', 21, 0, false},
      {10, 'f', 9, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_keymap_match(c.action, c.key, c.scancode, c.mod), c.match)
        << c.action << " " << c.key << " " << c.mod;
  uint8_t keys[512] = {};
  keys[43] = 1;  // Tab
  EXPECT_TRUE(host_keymap_held(HK_TURBO, keys, 0x1000));
  EXPECT_FALSE(host_keymap_held(HK_TURBO, keys, 0x0040));
  EXPECT_FALSE(host_keymap_held(HK_VOLUME_UP, keys, 0));
}

TEST_F(HotkeyMap, Describe) {
  host_keymap_load(nullptr);
  EXPECT_EQ(describe(HK_CAPTURE_MARK), "Ctrl+M");
  EXPECT_EQ(describe(HK_CAPTURE_MARK, 4), "Ctr");
  EXPECT_EQ(describe(HK_FULLSCREEN), "Alt+RETURN");
  EXPECT_EQ(describe(HK_VOLUME_UP), "KEYPAD +");
  EXPECT_EQ(describe(10), "");
  char none[1];
  EXPECT_STREQ(host_keymap_describe(HK_CAPTURE_MARK, none, 0), "");
  load_keymap("[KeyMap]\nScanlines = /\nFullscreen = Shift+Alt+.\n");
  EXPECT_EQ(describe(HK_SCANLINES), "SLASH");
  EXPECT_EQ(describe(HK_FULLSCREEN), "Alt+Shift+DOT");
  // SaveStateMenu without bindings reads F7 unless it was unbound on purpose.
  load_keymap("[KeyMap]\n");
  EXPECT_EQ(describe(HK_SAVE_STATE_MENU), "F7");
  load_keymap("[KeyMap]\nSaveStateMenu = (unbound)\n");
  EXPECT_EQ(describe(HK_SAVE_STATE_MENU), "");
}

TEST_F(HotkeyMap, LongLinesContinueAsTheNextLine) {
  // The part past 511 characters is read as a line of its own.
  std::string first = "Rewind = F2";
  first.resize(511, ' ');
  load_keymap("[KeyMap]\n" + first + "Turbo=F3\n");
  EXPECT_EQ(host_keymap_entry(HK_REWIND)->bindings[0].key, 0x4000003Bu);
  EXPECT_EQ(host_keymap_entry(HK_TURBO)->bindings[0].key, 0x4000003Cu);
}
