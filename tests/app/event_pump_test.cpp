// The event pump with scripted SDL events: which presses reach the fixed keys,
// the texts of their boxes, and the window close that ends the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/event_pump.h"
#include "app/frame_hook.h"
#include "app/host_window.h"
#include "fakes/host_dialog_fake.h"
#include "app/runtime_shutdown.h"
#include "platform/sdl_layer.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"
#include "support/test_support.h"

namespace {

constexpr int32_t kF1 = 0x4000003A, kF2 = 0x4000003B, kF5 = 0x4000003E, kF8 = 0x40000041, kF9 = 0x40000042;
constexpr uint16_t kShift = 0x0001, kCtrl = 0x0040, kAlt = 0x0100;

struct Box {
  std::string title, text;
  std::vector<std::string> buttons;
};

struct BoxLog {
  std::vector<Box> boxes;
  int answer = -1;
};

int record_box(uint32_t, const char* title, const char* text, const std::vector<std::string>& buttons, void* user) {
  auto* log = static_cast<BoxLog*>(user);
  log->boxes.push_back({title, text, buttons});
  return log->answer;
}

uint32_t g_fake_ms = 1000;
uint32_t fake_ms() {
  return g_fake_ms;
}

class EventPump : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdl::Init(sdl::INIT_VIDEO)) << sdl::GetError();
    sdl::SetMessageBoxSeam(record_box, &log_);
    pad_hold_clock_set(fake_ms);
    fake_host_dialog_calls() = {};
    drain();
  }
  void TearDown() override {
    sdl::SetMessageBoxSeam(nullptr, nullptr);
    // A dialog's pad hold would otherwise outlast the test on the real clock and swallow the next test's input.
    g_fake_ms += 700;
    pad_input_hold_active();
    pad_hold_clock_set(nullptr);
    sdl::Quit();
  }
  static void drain() {
    sdl::Event e;
    while (sdl::PollEvent(&e)) {
    }
  }
  static void press(int32_t key, uint16_t mod = 0, bool repeat = false) {
    sdl::Event e;
    e.type = sdl::EVENT_KEY_DOWN;
    e.key = key;
    e.mod = mod;
    e.repeat = repeat;
    ASSERT_TRUE(sdl::PushEvent(e)) << sdl::GetError();
  }
  BoxLog log_;
};

TEST_F(EventPump, OnlyPlainFirstPressesOpenTheDisplayDialog) {
  struct Case {
    uint16_t mod;
    bool repeat;
    int32_t opened;
  } cases[] = {
      {0, false, 1},       {kShift, false, 1},  // Shift does not count as a modifier
      {kCtrl, false, 0},   {kAlt, false, 0},    {0x0400, false, 0},  // GUI
      {0, true, 0},                             // an auto-repeat is never a fixed key
  };
  for (const Case& c : cases) {
    fake_host_dialog_calls() = {};
    press(kF2, c.mod, c.repeat);
    EXPECT_TRUE(host_event_pump());
    EXPECT_EQ(fake_host_dialog_calls().display, c.opened) << "mod " << c.mod << " repeat " << c.repeat;
    // A dialog leaves the pads quiet behind it.
    EXPECT_EQ(pad_input_hold_active(), c.opened);
    g_fake_ms += 100;
    pad_input_hold_active();
  }

  // Holding F2: one press, then repeats; the dialog opens once.
  fake_host_dialog_calls() = {};
  press(kF2);
  for (int i = 0; i < 5; ++i) press(kF2, 0, true);
  host_event_pump();
  EXPECT_EQ(fake_host_dialog_calls().display, 1);
  EXPECT_TRUE(log_.boxes.empty());
}

TEST_F(EventPump, FunctionKeyBoxes) {
  log_.answer = 3;  // "Close"
  press(kF1);
  press(kF5);
  press(kF9);
  press(kF8);
  host_event_pump();
  ASSERT_EQ(log_.boxes.size(), 3u);
  EXPECT_EQ(log_.boxes[0].title, "Game settings");
  EXPECT_EQ(log_.boxes[0].text,
            "F1: Interface / settings\nF2: Display\nF8: Controllers and button mapping\nF9: Diagnostics\nF5: Cheat "
            "status\nChanges are saved separately for this game.");
  EXPECT_EQ(log_.boxes[0].buttons, (std::vector<std::string>{"Display", "Controllers", "Diagnostics", "Close"}));
  EXPECT_EQ(log_.boxes[1].title, "Cindermoss");
  EXPECT_EQ(log_.boxes[1].text, "Cheats are not implemented in this build.\nThis menu does not apply cheat codes.");
  EXPECT_EQ(log_.boxes[1].buttons, (std::vector<std::string>{"OK"}));
  EXPECT_EQ(log_.boxes[2].text.rfind("Native port diagnostics\nWindow: ", 0), 0u) << log_.boxes[2].text;
  EXPECT_NE(log_.boxes[2].text.find("\nRenderer: Software fallback\n"), std::string::npos) << log_.boxes[2].text;
  // SDL's last error text belongs to some earlier call, not to this box.
  EXPECT_EQ(log_.boxes[2].text.find("\nSDL: "), std::string::npos) << log_.boxes[2].text;
  EXPECT_EQ(fake_host_dialog_calls().controllers, 1);

  // The menu's answers lead to the dialogs or the settings-file box.
  log_.boxes.clear();
  fake_host_dialog_calls() = {};
  for (int answer : {0, 1, 2, -1}) {
    log_.answer = answer;
    press(kF1);
    host_event_pump();
  }
  EXPECT_EQ(fake_host_dialog_calls().display, 1);
  EXPECT_EQ(fake_host_dialog_calls().controllers, 1);
  ASSERT_EQ(log_.boxes.size(), 5u);
  EXPECT_EQ(log_.boxes[3].text.rfind("Settings file:\n", 0), 0u);
}

// The plain boxes are captioned with the game window's title (whatever the
// command line or the game gave it), and with the fixed caption without one.
TEST_F(EventPump, PlainBoxesTakeTheWindowsTitle) {
  SDL_Window* window = sdl::CreateWindow("Graywatch", 64, 64, sdl::WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << sdl::GetError();
  host_game_window_adopt(window);
  press(kF5);
  host_event_pump();
  // The FPS readout adds to the title for a while; the caption stays the game's.
  sdl::SetWindowTitle(window, "Graywatch  [Game 60 fps 1.00x]");
  press(kF9);
  host_event_pump();
  host_game_window_adopt(nullptr);
  sdl::DestroyWindow(window);
  press(kF5);
  host_event_pump();
  ASSERT_EQ(log_.boxes.size(), 3u);
  EXPECT_EQ(log_.boxes[0].title, "Graywatch");
  EXPECT_EQ(log_.boxes[1].title, "Graywatch");
  EXPECT_EQ(log_.boxes[2].title, "Cindermoss");
}

TEST_F(EventPump, WindowCloseShutsDownAndEndsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sdl::Event e;
        e.type = sdl::EVENT_QUIT;
        sdl::PushEvent(e);
        host_event_pump();
        std::exit(3);  // not reached when the close is handled
      },
      ::testing::ExitedWithCode(0), "");
}

// A save that still waits for its safe point keeps the run going after the
// window is closed; the run then ends once it is made, or, past the wait,
// with the line that says it was not.
TEST_F(EventPump, WindowClosedWhileASaveIsPendingWaitsForItThenSaysWhyItWasNotMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qrtest::TempDir dir;
  EXPECT_EXIT(
      {
        savestate_service_reset();
        savestate_isolate_legacy(dir.path().c_str(), 0x1234u, 0x80010000u, "openbios", 0);
        if (savestate_request_save(1) != 1) std::exit(4);
        sdl::Event e;
        e.type = sdl::EVENT_QUIT;
        sdl::PushEvent(e);
        host_event_pump();
        if (savestate_pending_save_slot() != 1) std::exit(5);
        host_window_close_poll(sdl::GetTicks());  // within the wait: the run goes on
        std::fprintf(stderr, "still running\n");
        host_window_close_poll(sdl::GetTicks() + 60000);
        std::exit(3);  // not reached: the wait is over
      },
      ::testing::ExitedWithCode(0),
      "window closed while a save is pending.*still running.*savestate: SAVE FAILED slot 2 — not made: the run ended "
      "before its safe point");
}

}  // namespace
