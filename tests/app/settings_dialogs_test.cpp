// The display and controller settings dialogs driven through the message-box
// seam (a scripted answer per box; no box is ever shown), the writer of
// tolvane-port.ini, and the binding capture over SDL2 virtual joysticks with
// an injected clock.
#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/host_input.h"
#include "app/host_services.h"
#include "app/port_settings.h"
#include "app/settings_dialogs.h"
#include "app/startup_settings.h"
#include "platform/sdl_layer.h"
#include "support/test_support.h"

namespace {

// One message box as the dialog asked for it. A button's place in buttons is the number that a
// scripted answer gives.
struct Box {
  std::string title, text;
  std::vector<std::string> buttons;
};

// Answers are button indices used from the front, one per box. Running out counts as closing the
// box, so a script that is too short still ends the dialog.
struct Script {
  std::deque<int> answers;  // -1 (closed) once they run out
  std::vector<Box> boxes;
};

// Stands in for the real message box. The box is recorded before the answer is looked up, so one
// that gets -1 still appears in boxes. The user pointer has to be the Script handed over together
// with this function.
int scripted_box(uint32_t, const char* title, const char* text, const std::vector<std::string>& buttons, void* user) {
  auto* s = static_cast<Script*>(user);
  s->boxes.push_back({title, text, buttons});
  if (s->answers.empty()) return -1;
  const int a = s->answers.front();
  s->answers.pop_front();
  return a;
}

// Reads in binary mode so that line ends compare byte for byte. A missing file reads as an empty
// string, so a save that never happened shows up as a text mismatch.
std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kSaved =
    "Saved. Resolution, refresh rate and filtering apply next time you launch this game.\nYour current game will "
    "keep running.";
constexpr const char* kSaveFailed = "Could not save settings. Check that this game folder is writable.";
// The line that starts a written settings file. The expected texts below are this header followed
// by key=value lines in key order.
constexpr const char* kHeader = "# Cindermoss native port settings\n";

// The variables the export writes, restored after each test.
constexpr const char* kExported[] = {"PS1_TOLVANE_FILL_SCREEN", "PS1_TOLVANE_OUTPUT_ASPECT", "PS1_TOLVANE_WINDOW_WIDTH",
                                     "PS1_TOLVANE_WINDOW_HEIGHT", "PS1_TOLVANE_REFRESH_HZ", "PSX_INTERNAL_RESOLUTION",
                                     "PSX_AA_MODE", "PSX_TEXTURE_FILTER", "PSX_VSYNC", "PSX_BLOOM", "PSX_POST_SHADER"};

// Gives each test a settings file in its own temporary folder and an empty script, and puts back
// the process-wide state that the dialogs change: the environment, g_port_settings and
// g_video_fullscreen.
class SettingsDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kExported) {
      const char* v = std::getenv(name);
      // nullopt marks a variable that was not set, as distinct from one set to an empty string.
      // Entries are pushed in the order of kExported, and TearDown pairs them up again by index.
      saved_env_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    saved_settings_ = g_port_settings;
    saved_fullscreen_ = g_video_fullscreen;
    g_port_settings.path = dir_ / "tolvane-port.ini";
    g_port_settings.values.clear();
    // The seam keeps a pointer to script_ itself. A test that needs a fresh script assigns a new
    // value to the member, which leaves the address unchanged.
    sdl::SetMessageBoxSeam(scripted_box, &script_);
  }
  void TearDown() override {
    // The seam is cleared first, because script_ goes away with the fixture and a later box would
    // otherwise write through a dangling pointer.
    sdl::SetMessageBoxSeam(nullptr, nullptr);
    for (size_t i = 0; i < std::size(kExported); ++i) {
      if (saved_env_[i])
        setenv(kExported[i], saved_env_[i]->c_str(), 1);
      else
        unsetenv(kExported[i]);
    }
    g_port_settings = saved_settings_;
    g_video_fullscreen = saved_fullscreen_;
    // One test takes write permission from the folder. It is given back here, while dir_ still
    // exists, so that the folder's contents can be deleted again.
    chmod(dir_.path().c_str(), 0755);
  }
  std::filesystem::path ini() const { return dir_ / "tolvane-port.ini"; }
  std::vector<std::string> titles() const {
    std::vector<std::string> t;
    for (const Box& b : script_.boxes) t.push_back(b.title);
    return t;
  }
  // Compares the whole text, not a part of it, so a changed word in a notice makes this return
  // false.
  bool shown(const std::string& text) const {
    for (const Box& b : script_.boxes)
      if (b.text == text) return true;
    return false;
  }

  qrtest::TempDir dir_;
  Script script_;
  std::vector<std::optional<std::string>> saved_env_;
  PortSettings saved_settings_;
  int32_t saved_fullscreen_ = 0;
};

}  // namespace

// Answer 2 is the third button, "1440p 21:9", which sets aspect, width 3440, height 1440 and
// resolution together. The unrelated keys fill and zoom must survive the save.
TEST_F(SettingsDialogs, WidePresetWritesTheExactFileAndKeepsTheOldOneAsBak) {
  qrtest::write_text(ini(), "# old\nfill=1\n");
  g_port_settings.values = {{"fill", "1"}, {"zoom", "2"}};
  // Main box: Resolution preset; "1440p 21:9"; the saved notice; Back.
  script_.answers = {0, 2, 0, 5};
  display_settings_run();
  EXPECT_EQ(text_of(ini()), std::string(kHeader) +
                                "aspect=21:9\nfill=1\nheight=1440\nresolution=1440p\nwidth=3440\nzoom=2\n");
  // The backup has to be the old file's own bytes: its "# old" line is still there, and it lacks
  // the zoom key that was set in memory alone.
  EXPECT_EQ(text_of(dir_ / "tolvane-port.ini.bak"), "# old\nfill=1\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tolvane-port.ini.tmp"));
  EXPECT_TRUE(shown(kSaved));
  // The choice also reaches the environment during the same run, not just the file.
  EXPECT_STREQ(std::getenv("PS1_TOLVANE_OUTPUT_ASPECT"), "21:9");
  EXPECT_STREQ(std::getenv("PS1_TOLVANE_WINDOW_WIDTH"), "3440");
  ASSERT_GE(script_.boxes.size(), 2u);
  EXPECT_EQ(script_.boxes[0].title, "Display settings");
  // rfind with position 0 can match at the start alone, so this is a prefix test. The On or Off
  // that follows is left open here.
  EXPECT_EQ(script_.boxes[0].text.rfind("Fill Screen: ", 0), 0u);
  EXPECT_EQ(script_.boxes[1].buttons,
            (std::vector<std::string>{"1080p 16:9", "1440p 16:9", "1440p 21:9", "4K 16:9", "Cancel"}));
}

// The first answer picks the main box's button. {4, 0, 2, 0} goes to button 4, its first entry,
// the third value (fxaa_hq), and then dismisses the notice. After that the answers run out and -1
// closes the main box, so no Back is scripted.
TEST_F(SettingsDialogs, EachChoiceStoresItsKeys) {
  struct Case {
    std::deque<int> answers;  // after the main box's choice, up to the last box
    std::map<std::string, std::string> expect;
    bool announced;
  } cases[] = {
      {{3, 1, 0}, {{"fullscreen", "2"}, {"refresh", "60"}}, true},  // 60 Hz also asks for exclusive fullscreen
      {{3, 0, 0}, {{"fullscreen", "1"}, {"refresh", "0"}}, true},   // Desktop leaves fullscreen alone
      {{2, 0}, {{"fill", "1"}, {"fullscreen", "1"}}, false},
      {{2, 3}, {{"aspect", "21:9"}, {"fill", "0"}, {"fullscreen", "1"}}, false},
      {{4, 0, 2, 0}, {{"aa", "fxaa_hq"}, {"fullscreen", "1"}}, true},
      {{4, 1, 2, 0}, {{"filter", "3"}, {"fullscreen", "1"}}, true},
      {{4, 2, 2, 0}, {{"fullscreen", "1"}, {"vsync", "-1"}}, true},
      {{4, 3, 1, 0}, {{"fullscreen", "1"}, {"style", "vibrant"}}, true},
      {{4, 4, 1, 0}, {{"bloom", "0.1"}, {"fullscreen", "1"}}, true},
  };
  for (const Case& c : cases) {
    g_port_settings.values = {{"fullscreen", "1"}};
    // Without this, a case that wrote nothing would read back the file of the case before it.
    std::filesystem::remove(ini());
    // Drops the recorded boxes too, so that shown() below looks at this case's boxes alone.
    script_ = Script{};
    script_.answers = c.answers;
    display_settings_run();
    EXPECT_EQ(g_port_settings.values, c.expect) << c.answers[0];
    std::string file = kHeader;
    // The map iterates in key order, which is the order the file must have.
    for (const auto& [k, v] : c.expect) file += k + "=" + v + "\n";
    EXPECT_EQ(text_of(ini()), file);
    EXPECT_EQ(shown(kSaved), c.announced);
  }
}

// Image fit applies at once: the main box shown again after the choice
// tells the new fill state, which the presentation reads from the same place.
TEST_F(SettingsDialogs, ImageFitShowsAtOnceInTheMainBox) {
  // Gives the first main box a known state to show, since the settings map starts empty. The
  // fixture restores the variable afterwards.
  setenv("PS1_TOLVANE_FILL_SCREEN", "1", 1);
  // Image fit: Fit 16:9; Image fit: Fill Screen; Back.
  script_.answers = {2, 2, 2, 0, 5};
  display_settings_run();
  std::vector<std::string> fill_lines;
  // Keeps the first line of each main box. The two choices make three such boxes: before, after
  // Fit 16:9, and after Fill Screen.
  for (const Box& b : script_.boxes)
    if (b.title == "Display settings") fill_lines.push_back(b.text.substr(0, b.text.find('\n')));
  EXPECT_EQ(fill_lines, (std::vector<std::string>{"Fill Screen: On", "Fill Screen: Off", "Fill Screen: On"}));
  EXPECT_STREQ(std::getenv("PS1_TOLVANE_FILL_SCREEN"), "1");
  EXPECT_STREQ(std::getenv("PS1_TOLVANE_OUTPUT_ASPECT"), "16:9");
  EXPECT_EQ(text_of(ini()), std::string(kHeader) + "aspect=16:9\nfill=1\n");
}

TEST_F(SettingsDialogs, CancellingAnySubBoxWritesNothing) {
  // Each sub-box answered with its Cancel or Back button, or closed.
  const std::deque<int> cases[] = {{0, 4}, {1, 3}, {2, 4}, {3, 8}, {4, 5}, {4, 0, 3}, {4, 4, 3}, {0, -1}};
  for (const auto& answers : cases) {
    g_port_settings.values = {{"fill", "0"}};
    script_ = Script{};
    script_.answers = answers;
    // Button 5 is the main box's Back, reached once the sub-box has been left.
    script_.answers.push_back(5);
    display_settings_run();
    EXPECT_EQ(g_port_settings.values, (std::map<std::string, std::string>{{"fill", "0"}})) << answers[0];
    EXPECT_FALSE(std::filesystem::exists(ini()));
  }
}

// A save that cannot create its temporary file must fail before it touches the settings file or
// the backup. Answers 3, 2 choose 120 Hz, 0 dismisses the failure notice and 5 goes back.
TEST_F(SettingsDialogs, ReadOnlyFolderKeepsBothFilesAndSaysSo) {
  qrtest::write_text(ini(), "# current\n");
  qrtest::write_text(dir_ / "tolvane-port.ini.bak", "# previous\n");
  chmod(dir_.path().c_str(), 0555);
  // Root ignores the folder's mode: a folder in the way of the ".tmp" name
  // makes the same refusal.
  if (geteuid() == 0) {
    chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directory(dir_ / "tolvane-port.ini.tmp");
    chmod(dir_.path().c_str(), 0555);
  }
  g_port_settings.values = {{"fill", "1"}};
  script_.answers = {3, 2, 0, 5};
  display_settings_run();
  EXPECT_EQ(text_of(ini()), "# current\n");
  EXPECT_EQ(text_of(dir_ / "tolvane-port.ini.bak"), "# previous\n");
  EXPECT_TRUE(shown(kSaveFailed));
  EXPECT_FALSE(shown(kSaved));
  // The values stay changed in memory.
  EXPECT_EQ(g_port_settings.values["refresh"], "120");
}

// Calls the writer directly, without a dialog. With no earlier file there is nothing to keep, so
// the first save must succeed without making a backup.
TEST_F(SettingsDialogs, FirstSaveLeavesNoBak) {
  g_port_settings.values = {{"a", "1"}};
  ASSERT_TRUE(settings_file_save(g_port_settings));
  EXPECT_EQ(text_of(ini()), std::string(kHeader) + "a=1\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tolvane-port.ini.bak"));
  // A second save keeps the first file as the ".bak": its inode is the one
  // the settings path had.
  struct stat before {};
  // Taken before the second save, while the settings path still names the first file. Copying the
  // file to the backup name would give a different inode.
  ASSERT_EQ(stat(ini().c_str(), &before), 0);
  g_port_settings.values["b"] = "2";
  ASSERT_TRUE(settings_file_save(g_port_settings));
  struct stat bak {};
  ASSERT_EQ(stat((dir_ / "tolvane-port.ini.bak").c_str(), &bak), 0);
  EXPECT_EQ(bak.st_ino, before.st_ino);
  EXPECT_EQ(text_of(dir_ / "tolvane-port.ini.bak"), std::string(kHeader) + "a=1\n");
  EXPECT_EQ(text_of(ini()), std::string(kHeader) + "a=1\nb=2\n");
}

// ---- controller dialog ----
namespace {

uint64_t g_clock_ms = 0;
int g_delays = 0;
// Called after each fake delay with the number of delays so far, which lets a test change the
// pad's state in the middle of a capture. It is a plain function pointer, so a lambda stored here
// cannot capture anything.
void (*g_on_delay)(int) = nullptr;
uint64_t fake_now() {
  return g_clock_ms;
}
// Fake time moves nowhere else, so a capture reaches its timeout only by asking for delays. The
// count goes up before the hook runs, so the hook sees 1 on the first delay.
void fake_delay(uint32_t ms) {
  g_clock_ms += ms;
  ++g_delays;
  if (g_on_delay) g_on_delay(g_delays);
}
const CaptureClock kFakeClock{fake_now, fake_delay};

// Global rather than a fixture member so that the captureless delay hooks can reach it through the
// static set_axis and set_button.
SDL_Joystick* g_joy = nullptr;

// Adds SDL, empty pad slots and the fake clock to the settings fixture. Tests that need a pad call
// attach_pad themselves; the others run with no controller in the slots.
class ControllerDialog : public SettingsDialogs {
 protected:
  void SetUp() override {
    SettingsDialogs::SetUp();
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS), 0) << SDL_GetError();
    for (HostPadSlot& s : g_host_pad_slots) s = HostPadSlot{0, "", 1, 0, nullptr, -1, -1, {0, 0}, 0, 0};
    g_clock_ms = 1000;
    g_delays = 0;
    g_on_delay = nullptr;
    controller_capture_clock_set(&kFakeClock);
  }
  // Undoes SetUp from the inside out: the slots' gamepads are closed first, then the joystick,
  // then SDL as a whole, and the base fixture's settings and environment come last.
  void TearDown() override {
    controller_capture_clock_set(nullptr);
    g_on_delay = nullptr;
    for (HostPadSlot& s : g_host_pad_slots) {
      if (s.gamepad) sdl::CloseGamepad(static_cast<SDL_GameController*>(s.gamepad));
      s = HostPadSlot{0, "", 1, 0, nullptr, -1, -1, {0, 0}, 0, 0};
    }
    if (g_joy) {
      // The instance id is read while the joystick is still open. Detaching needs a device index,
      // which may have shifted since the pad was attached, so the loop finds it again by that id.
      const SDL_JoystickID id = SDL_JoystickInstanceID(g_joy);
      SDL_JoystickClose(g_joy);
      g_joy = nullptr;
      for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
    SDL_Quit();
    SettingsDialogs::TearDown();
  }
  // A virtual gamepad, opened by player 1's slot.
  void attach_pad() {
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.vendor_id = 0x1234;
    d.product_id = 0x77;
    // One bit for each button and axis, so that SDL treats them all as present. With six axes the
    // axis mask is (1 << 6) - 1 = 0x3F.
    d.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    d.name = "Bench Pad";
    const int index = SDL_JoystickAttachVirtualEx(&d);
    ASSERT_GE(index, 0) << SDL_GetError();
    g_joy = SDL_JoystickOpen(index);
    // This setting makes controller_config_load open the pad for player 1. It is cleared again at
    // the end, so that later checks on the map see just what the dialog stored.
    g_port_settings.values["player0.kind"] = "2";
    testing::internal::CaptureStdout();
    controller_config_load();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(g_host_pad_slots[0].gamepad, nullptr);
    g_port_settings.values.clear();
  }
  static void set_button(int b, bool down) {
    SDL_JoystickSetVirtualButton(g_joy, b, down ? 1 : 0);
    // A virtual joystick's new state becomes visible to readers with an update, so each setter
    // runs one straight away.
    SDL_JoystickUpdate();
  }
  static void set_axis(int a, int16_t v) {
    SDL_JoystickSetVirtualAxis(g_joy, a, v);
    SDL_JoystickUpdate();
  }
  // Reads the pad from slot 0, so attach_pad must have succeeded first. The GUID is part of the
  // key under which a binding is stored.
  static std::string pad_guid() {
    return sdl::GetGamepadGUIDString(static_cast<SDL_GameController*>(g_host_pad_slots[0].gamepad));
  }
  void run_quiet() {
    testing::internal::CaptureStdout();
    controller_settings_run();
    testing::internal::GetCapturedStdout();
  }
};

}  // namespace

// The script is built as player, inner answers, Back (4). For {1, {3, 0}} that is 1, 3, 0, 4, and
// the player choice is then closed by -1. The deadzones are truncated shares of 32767: 5% gives
// 1638 and 20% gives 6553.
TEST_F(ControllerDialog, DeadzoneModeAndDeviceKeysPerPlayer) {
  struct Case {
    int player;
    std::deque<int> answers;  // inside the player box, before its Back
    std::string key, value;
  } cases[] = {
      {0, {3, 0}, "player0.deadzone", "1638"},  {1, {3, 0}, "player1.deadzone", "1638"},
      {1, {3, 3}, "player1.deadzone", "6553"},  {0, {2, 1}, "player0.mode", "2"},
      {1, {0, 1}, "player1.kind", "1"},         {0, {0, 2}, "player0.kind", "0"},
  };
  for (const Case& c : cases) {
    g_port_settings.values.clear();
    std::filesystem::remove(ini());
    script_ = Script{};
    script_.answers = {c.player};
    for (int a : c.answers) script_.answers.push_back(a);
    script_.answers.push_back(4);
    run_quiet();
    EXPECT_EQ(g_port_settings.values[c.key], c.value) << c.key;
    // No key of the other player, and no key without a player prefix, may be written along the
    // way.
    for (const auto& [k, v] : g_port_settings.values)
      EXPECT_EQ(k.rfind("player" + std::to_string(c.player) + ".", 0), 0u) << k;
    EXPECT_NE(text_of(ini()).find(c.key + "=" + c.value + "\n"), std::string::npos);
  }
}

// 1638 * 100 / 32767 is 4.99, which is cut to 4 rather than rounded. Box 3 is the player box shown
// again, after the player choice, the player box and the deadzone box.
TEST_F(ControllerDialog, FivePercentIsShownAsFour) {
  script_.answers = {0, 3, 0, 4};
  run_quiet();
  EXPECT_EQ(g_port_settings.values["player0.deadzone"], "1638");
  ASSERT_GE(script_.boxes.size(), 4u);
  EXPECT_EQ(script_.boxes[3].title, "Player 1");
  EXPECT_EQ(script_.boxes[3].text, "Device: No controller connected\nMode: Analog\nDeadzone: 4%");
}

// The second 0 dismisses the notice, after which 7 and 4 are Back on the mapping page and in the
// player box.
TEST_F(ControllerDialog, MappingWithoutAPadAsksForOne) {
  script_.answers = {0, 1, 0, 0, 7, 4};
  run_quiet();
  EXPECT_TRUE(shown("Select a connected controller first."));
  EXPECT_TRUE(g_port_settings.values.empty());
}

// Button 6 is Next page. Four presses show five pages, and the fifth must equal the first.
TEST_F(ControllerDialog, NextPageWrapsAfterTheFourth) {
  script_.answers = {0, 1, 6, 6, 6, 6, 7, 4};
  run_quiet();
  std::vector<std::vector<std::string>> pages;
  for (const Box& b : script_.boxes)
    if (b.title == "Map buttons") pages.push_back(b.buttons);
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[0], (std::vector<std::string>{"up", "down", "left", "right", "cross", "circle", "Next page", "Back"}));
  EXPECT_EQ(pages[3][0], "ls_left");
  EXPECT_EQ(pages[3][5], "rs_right");
  EXPECT_EQ(pages[4], pages[0]);
}

TEST_F(ControllerDialog, StickPushedAfterBeginIsBound) {
  attach_pad();
  // The first pass finds the stick at rest; then it is pushed fully left.
  g_on_delay = [](int n) {
    // Moves the stick once, after the first pass has seen it at rest. The axis keeps its value, so
    // later passes go on seeing it pushed.
    if (n == 1) set_axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
  };
  // Player 1; Map buttons; "left" (page 0, third row); Begin; Back; Back.
  script_.answers = {0, 1, 2, 0, 7, 4};
  run_quiet();
  // The minus sign stands for the negative half of the axis, matching the push to -32768.
  EXPECT_EQ(g_port_settings.values["map." + pad_guid() + ".left"], "leftx-");
  EXPECT_FALSE(shown("No binding saved. The capture was cancelled, timed out, or the controller disconnected."));
  // A handful of passes shows that the push itself ended the capture, not the timeout.
  EXPECT_LT(g_delays, 10);
}

TEST_F(ControllerDialog, HeldButtonTimesOutWithoutBinding) {
  attach_pad();
  // Pressed before the capture begins and never released, so it must not be taken as a new press.
  set_button(SDL_CONTROLLER_BUTTON_A, true);
  script_.answers = {0, 1, 4, 0, 0, 7, 4};
  run_quiet();
  EXPECT_TRUE(shown("No binding saved. The capture was cancelled, timed out, or the controller disconnected."));
  EXPECT_TRUE(g_port_settings.values.empty());
  // 15 s of 10 ms passes on the injected clock, none on the real one.
  EXPECT_EQ(g_delays, 1500);
}

TEST_F(ControllerDialog, QuitDuringCaptureIsPutBack) {
  attach_pad();
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  // Queued before the dialog runs, so the capture finds it on its first pass and ends without a
  // single delay.
  SDL_PushEvent(&quit);
  script_.answers = {0, 1, 0, 0, 0, 7, 4};
  run_quiet();
  EXPECT_TRUE(shown("No binding saved. The capture was cancelled, timed out, or the controller disconnected."));
  EXPECT_EQ(g_delays, 0);
  SDL_PumpEvents();
  // Peeking leaves the queue as it is. Exactly one quit event must remain, so that the program's
  // own event loop still gets the request, and gets it once.
  EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT), 1);
}
