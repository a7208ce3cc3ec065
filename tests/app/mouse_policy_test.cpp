// The local mouse policy: which records register, and scripts of mouse, key
// and window events with what the policy is told, when the mouse is taken
// and given back, which events the game never sees, and the notices.
#include "app/mouse_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/host_input.h"
#include "keyboard_map_kept.h"
#include "platform/sdl_layer.h"
#include "support/test_support.h"

namespace {

// A window the layer can be asked about without a video subsystem: SDL
// knows no such window, so it has id 0 and no flags (shown).
alignas(16) unsigned char g_fake_window[256] = {};
SDL_Window* const kWindow = reinterpret_cast<SDL_Window*>(g_fake_window);

struct Recorder {
  std::vector<MousePolicyEvent> events;
  std::vector<bool> captures;  // every set_capture asked, on or off
  std::vector<std::string> notices;
  bool capture_ok = true;
  int allow = 1;
  MousePolicyStick stick{16, 0, 128, 128};
  std::vector<uint32_t> kinds() const {
    std::vector<uint32_t> k;
    for (const MousePolicyEvent& e : events) k.push_back(e.kind);
    return k;
  }
};
Recorder* g_rec = nullptr;

int allow(uint32_t, uint64_t, uint64_t) {
  return g_rec->allow;
}
void sink(const MousePolicyEvent* e) {
  EXPECT_EQ(e->struct_size, 32u);
  g_rec->events.push_back(*e);
}
void stick(MousePolicyStick* s) {
  EXPECT_EQ(s->struct_size, 16u);
  EXPECT_EQ(s->active, 0u);
  *s = g_rec->stick;
}
bool set_capture(void*, SDL_Window* w, bool on) {
  EXPECT_EQ(w, kWindow);
  g_rec->captures.push_back(on);
  return !on || g_rec->capture_ok;
}
void notify(void*, const char* text) {
  g_rec->notices.push_back(text);
}

constexpr int32_t kEsc = 41, kAlt = 226;

class MousePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Staleness is measured back from now: let SDL's clock pass 300 ms.
    while (sdl::GetTicks() < 400) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_rec = &rec_;
    seam_.keys = keys_;
    seam_.mouse_buttons = 0;
    seam_.keyboard_focus = kWindow;
    sdl::SetInputStateSeam(&seam_);
    // No default binding takes the hold keys.
    for (int32_t r = 0; r < keybind_count(); ++r)
      for (int32_t code : {kAlt, 515})
        if (keybind_get(1, r) == code || keybind_get_alt(1, r) == code) keybind_set(1, r, 0);
    const MousePolicyHost host{nullptr, set_capture, nullptr, notify};
    mouse_policy_set_host(&host);
    mouse_policy_reset();
  }
  void TearDown() override {
    mouse_policy_reset();
    mouse_policy_set_host(nullptr);
    sdl::SetInputStateSeam(nullptr);
    g_rec = nullptr;
  }
  // Registers a policy and serves the window, idle; drops the registration's
  // own kind-0 event.
  void start(uint32_t hold_mode) {
    const MousePolicyDesc d{32, hold_mode, allow, sink, stick};
    ASSERT_EQ(mouse_policy_register(&d), 1);
    mouse_policy_pump(kWindow, 1);
    rec_.events.clear();
  }

  Recorder rec_;
  uint8_t keys_[512] = {};
  sdl::InputStateSeam seam_;
  // The map as the test found it, put back once TearDown has run.
  qrtest::KeyboardMapKept kept_;
};

// One scripted step: an event (its age in ms; negative is the future), or a
// per-frame call, and whether the event is kept from the game.
enum class Op { press, release, motion, key_down, key_up, pump, pump_busy, feed, hidden, minimized, focus_lost, removed };
struct Step {
  Op op;
  int arg = 1;  // button or scancode
  int age_ms = 0;
  float dx = 0, dy = 0;
  bool consumed = false;
  uint32_t window = 0;  // the served window's id is 0 here
  uint32_t mouse = 0;
};

sdl::Event event_of(const Step& s) {
  sdl::Event e;
  e.window_id = s.window;
  e.mouse_id = s.mouse;
  e.timestamp = sdl::GetTicksNS() - int64_t(s.age_ms) * 1000000;
  switch (s.op) {
    case Op::press:
    case Op::release:
      e.type = s.op == Op::press ? sdl::EVENT_MOUSE_BUTTON_DOWN : sdl::EVENT_MOUSE_BUTTON_UP;
      e.button = uint8_t(s.arg);
      e.down = s.op == Op::press;
      break;
    case Op::motion:
      e.type = sdl::EVENT_MOUSE_MOTION;
      e.xrel = s.dx;
      e.yrel = s.dy;
      break;
    case Op::key_down:
    case Op::key_up:
      e.type = s.op == Op::key_down ? sdl::EVENT_KEY_DOWN : sdl::EVENT_KEY_UP;
      e.scancode = s.arg;
      break;
    case Op::hidden: e.type = sdl::EVENT_WINDOW_HIDDEN; break;
    case Op::minimized: e.type = sdl::EVENT_WINDOW_MINIMIZED; break;
    case Op::focus_lost: e.type = sdl::EVENT_WINDOW_FOCUS_LOST; break;
    case Op::removed: e.type = sdl::EVENT_MOUSE_REMOVED; break;
    default: break;
  }
  return e;
}

struct Script {
  const char* name;
  uint32_t hold_mode;
  std::vector<Step> steps;
  std::vector<uint32_t> kinds;  // what the policy was told
  std::vector<bool> captures;   // the mouse taken (true) and given back
  bool capture_ok = true;
  int allow = 1;
};

const Step kPress{Op::press, 1, 0, 0, 0, true};
const Step kRelease{Op::release, 1, 0, 0, 0, true};

TEST_F(MousePolicyTest, ScriptedEvents) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Script scripts[] = {
      {"a click takes the mouse while it is held", 0, {kPress, kRelease}, {1, 0}, {true, false}},
      {"a refusing policy leaves the click to the game", 0, {{Op::press, 1, 0, 0, 0, false}}, {}, {}, true, 0},
      {"a stale click releases instead", 0, {{Op::press, 1, 300, 0, 0, false}}, {0}, {}},
      {"a click from the future releases instead", 0, {{Op::press, 1, -1000, 0, 0, false}}, {0}, {}},
      {"a click older than the last release is stale", 0,
       {kPress, kRelease, {Op::press, 1, 200, 0, 0, false}}, {1, 0, 0}, {true, false}},
      {"a failed capture gives the mouse back", 0, {kPress, kRelease, kPress}, {0, 0}, {true, false, true, false},
       false},
      {"motion while captured is the policy's", 0,
       {kPress, {Op::motion, 0, 0, 3, -2, true}, {Op::motion, 0, 0, 0, 0, false}}, {1, 2}, {true}},
      {"motion without a capture is not", 0, {{Op::motion, 0, 0, 3, -2, false}}, {}, {}},
      {"motion that is not a number releases", 0, {kPress, {Op::motion, 0, 0, nan, 1, false}}, {1, 0}, {true, false}},
      {"motion of 1e9 releases", 0, {kPress, {Op::motion, 0, 0, 1e9f, 0, false}}, {1, 0}, {true, false}},
      {"stale motion releases", 0, {kPress, {Op::motion, 0, 300, 1, 1, false}}, {1, 0}, {true, false}},
      {"motion from a touch screen is not the mouse's", 0,
       {kPress, {Op::motion, 0, 0, 1, 1, false, 0, sdl::TOUCH_MOUSEID}}, {1}, {true}},
      {"a touch press is not a click", 0, {{Op::press, 1, 0, 0, 0, false, 0, sdl::TOUCH_MOUSEID}}, {}, {}},
      {"a press on another window is not a click", 0, {{Op::press, 1, 0, 0, 0, false, 7}}, {}, {}},
      {"a release on another window still ends the capture", 0, {kPress, {Op::release, 1, 0, 0, 0, true, 7}},
       {1, 0}, {true, false}},
      {"the right button holds in mode 1", 1,
       {kPress, {Op::press, 3, 0, 0, 0, true}, {Op::release, 3, 0, 0, 0, true}, kRelease}, {1, 3, 4, 0},
       {true, false}},
      {"left Alt holds in mode 2", 2,
       {kPress, {Op::key_down, kAlt, 0, 0, 0, true}, {Op::key_up, kAlt, 0, 0, 0, true}}, {1, 3, 4}, {true}},
      {"no hold key in mode 0", 0, {kPress, {Op::press, 3, 0, 0, 0, false}, {Op::key_down, kAlt, 0, 0, 0, false}},
       {1}, {true}},
      {"a hold needs a capture", 1, {{Op::press, 3, 0, 0, 0, false}}, {}, {}},
      {"a stale hold press releases", 1, {kPress, {Op::press, 3, 300, 0, 0, false}}, {1, 0}, {true, false}},
      {"Escape gives the mouse back and is kept from the game", 0,
       {kPress, {Op::key_down, kEsc, 0, 0, 0, true}, {Op::key_up, kEsc, 0, 0, 0, true},
        {Op::key_down, kEsc, 0, 0, 0, false}},
       {1, 0}, {true, false}},
      {"Escape without a capture is the game's", 0, {{Op::key_down, kEsc, 0, 0, 0, false}}, {}, {}},
      {"focus loss releases", 0, {kPress, {Op::focus_lost}}, {1, 0}, {true, false}},
      {"hiding releases", 0, {kPress, {Op::hidden}}, {1, 0}, {true, false}},
      {"minimizing releases", 0, {kPress, {Op::minimized}}, {1, 0}, {true, false}},
      {"another window's focus loss does not", 0, {kPress, {Op::focus_lost, 1, 0, 0, 0, false, 7}}, {1}, {true}},
      {"an unplugged mouse releases", 0, {kPress, {Op::removed}}, {1, 0}, {true, false}},
      {"a menu coming up releases", 0, {kPress, {Op::pump_busy}}, {1, 0}, {true, false}},
      {"a button let go of outside the window is seen by the next frame", 0, {kPress, {Op::pump, 0}}, {1, 0},
       {true, false}},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    start(s.hold_mode);
    rec_.capture_ok = s.capture_ok;
    rec_.allow = s.allow;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& st = s.steps[i];
      if (st.op == Op::pump || st.op == Op::pump_busy) {
        if (st.arg == 0) seam_.mouse_buttons = 0;  // let go of outside the window: no event
        mouse_policy_pump(kWindow, st.op == Op::pump ? 1 : 0);
        continue;
      }
      // The seam holds the buttons the events leave held.
      if (st.op == Op::press && st.mouse == 0 && st.window == 0) seam_.mouse_buttons |= 1u << (st.arg - 1);
      if (st.op == Op::release) seam_.mouse_buttons &= ~(1u << (st.arg - 1));
      EXPECT_EQ(mouse_policy_handle_event(event_of(st)), st.consumed) << "step " << i;
    }
    EXPECT_EQ(rec_.kinds(), s.kinds);
    EXPECT_EQ(rec_.captures, s.captures);
    if (s.name == std::string("motion while captured is the policy's")) {
      ASSERT_EQ(rec_.events.size(), 2u);
      EXPECT_EQ(rec_.events[1].dx, 3.0);
      EXPECT_EQ(rec_.events[1].dy, -2.0);
      EXPECT_GT(rec_.events[1].time, 0u);
    }
    if (!s.capture_ok) {
      EXPECT_EQ(rec_.notices, std::vector<std::string>{kMouseCaptureFailedNotice}) << "once per registration";
    } else {
      EXPECT_TRUE(rec_.notices.empty());
    }
    mouse_policy_reset();
    seam_.mouse_buttons = 0;
    rec_ = Recorder{};
  }
}

TEST_F(MousePolicyTest, RecordsAreCheckedBeforeTheyRegister) {
  struct Case {
    const char* name;
    MousePolicyDesc desc;
    bool null;
    unsigned size_said;
  };
  const Case cases[] = {
      {"null", {}, true, 0},
      {"short", {31, 0, allow, sink, stick}, false, 31},
      {"hold mode 3", {32, 3, allow, sink, stick}, false, 32},
      {"no allow", {32, 0, nullptr, sink, stick}, false, 32},
      {"no sink", {32, 0, allow, nullptr, stick}, false, 32},
      {"no stick", {32, 0, allow, sink, nullptr}, false, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mouse_policy_register(c.null ? nullptr : &c.desc), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quillrune: local mouse policy rejected (null/invalid, struct_size " + std::to_string(c.size_said) +
                  " expected 32, or one is already registered)\n");
    EXPECT_FALSE(mouse_policy_active());
  }
  EXPECT_TRUE(rec_.events.empty());
  const MousePolicyDesc good{32, 2, allow, sink, stick};
  EXPECT_EQ(mouse_policy_register(&good), 1);
  EXPECT_TRUE(mouse_policy_active());
  EXPECT_EQ(rec_.kinds(), std::vector<uint32_t>{0}) << "a registration starts released";
  testing::internal::CaptureStderr();
  EXPECT_EQ(mouse_policy_register(&good), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("struct_size 32 expected 32"), std::string::npos);
  mouse_policy_reset();
  EXPECT_FALSE(mouse_policy_active());
}

TEST_F(MousePolicyTest, TheStickFollowsThePolicyOnlyWhileCaptured) {
  start(0);
  uint8_t rx = 128, ry = 128;
  rec_.stick = {16, 1, 200, 50};
  mouse_policy_feed(1, 1, 0xFFFF, &rx, &ry);
  EXPECT_EQ(rx, 128) << "not captured: the policy is not asked";
  seam_.mouse_buttons = 1;
  ASSERT_TRUE(mouse_policy_handle_event(event_of(kPress)));
  EXPECT_EQ(keybind_latch_test(1, 513), 1) << "the click is latched away from the game";
  mouse_policy_feed(1, 1, 0xFFFF, &rx, &ry);
  EXPECT_EQ(rx, 200);
  EXPECT_EQ(ry, 50);
  rec_.stick = {16, 0, 10, 10};
  rx = ry = 128;
  mouse_policy_feed(1, 1, 0xFFFF, &rx, &ry);
  EXPECT_EQ(rx, 128) << "inactive leaves the stick";
  rec_.stick = {16, 1, 256, 10};
  mouse_policy_feed(1, 1, 0xFFFF, &rx, &ry);
  EXPECT_EQ(rx, 128) << "an invalid answer releases";
  EXPECT_EQ(rec_.kinds(), (std::vector<uint32_t>{1, 0}));
  // The release of the latched click is still kept from the game, once.
  seam_.mouse_buttons = 0;
  EXPECT_TRUE(mouse_policy_handle_event(event_of(kRelease)));
  EXPECT_EQ(keybind_latch_test(1, 513), 0);
  EXPECT_FALSE(mouse_policy_handle_event(event_of(kRelease)));
}

TEST_F(MousePolicyTest, AHoldKeyBoundToPlayerOneIsTheGames) {
  start(1);
  seam_.mouse_buttons = 1;
  ASSERT_TRUE(mouse_policy_handle_event(event_of(kPress)));
  seam_.mouse_buttons = 5;
  ASSERT_TRUE(mouse_policy_handle_event(event_of({Op::press, 3})));
  const int32_t up = keybind_get(1, 0);
  keybind_set(1, 0, 515);  // Mouse3 now drives one of player 1's buttons
  mouse_policy_pump(kWindow, 1);
  EXPECT_EQ(rec_.kinds(), (std::vector<uint32_t>{1, 3, 4})) << "the running hold ends";
  EXPECT_EQ(rec_.notices, std::vector<std::string>{kMouseHoldBoundNotice});
  mouse_policy_pump(kWindow, 1);
  EXPECT_EQ(rec_.notices.size(), 1u) << "once each time the conflict begins";
  EXPECT_FALSE(mouse_policy_handle_event(event_of({Op::press, 3})));
  EXPECT_EQ(rec_.kinds().size(), 3u);
  keybind_set(1, 0, up);
  mouse_policy_pump(kWindow, 1);
  EXPECT_TRUE(mouse_policy_handle_event(event_of({Op::press, 3})));
  keybind_set(1, 0, 515);
  mouse_policy_pump(kWindow, 1);
  EXPECT_EQ(rec_.notices.size(), 2u);
}

TEST_F(MousePolicyTest, WithoutAPolicyOnlyLatchedCodesAreKeptFromTheGame) {
  EXPECT_FALSE(mouse_policy_handle_event(event_of(kPress)));
  keybind_latch_set(1, 513);
  keybind_latch_set(1, kEsc);
  EXPECT_TRUE(mouse_policy_handle_event(event_of(kPress)));
  EXPECT_TRUE(mouse_policy_handle_event(event_of(kRelease)));
  EXPECT_FALSE(mouse_policy_handle_event(event_of(kRelease))) << "the release ended the latch";
  EXPECT_TRUE(mouse_policy_handle_event(event_of({Op::key_down, kEsc})));
  EXPECT_TRUE(mouse_policy_handle_event(event_of({Op::key_up, kEsc})));
  EXPECT_EQ(keybind_latch_test(1, kEsc), 0);
  EXPECT_FALSE(mouse_policy_handle_event(event_of({Op::motion, 0, 0, 5, 5})));
  // Nothing a frame does without a policy touches the stick.
  uint8_t rx = 7, ry = 9;
  mouse_policy_feed(1, 1, 0xFFFF, &rx, &ry);
  mouse_policy_pump(kWindow, 1);
  EXPECT_EQ(rx, 7);
  EXPECT_EQ(ry, 9);
  EXPECT_TRUE(rec_.captures.empty());
}

// A real window on the display (Xvfb in the test run) with the host's own
// capture: SDL events pushed through the layer and read back as the event
// pump reads them take the mouse into relative mode and give it back.
class MousePolicyWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
    ASSERT_TRUE(sdl::Init(sdl::INIT_VIDEO)) << sdl::GetError();
    window_ = sdl::CreateWindow("mouse policy", 320, 240, 0);
    ASSERT_NE(window_, nullptr) << sdl::GetError();
    SDL_RaiseWindow(window_);
    SDL_SetWindowInputFocus(window_);
    for (int i = 0; i < 500 && sdl::GetKeyboardFocus() != window_; ++i) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(sdl::GetKeyboardFocus(), window_) << "the window never got keyboard focus";
    g_rec = &rec_;
    mouse_policy_set_host(nullptr);
    mouse_policy_reset();
  }
  void TearDown() override {
    mouse_policy_reset();
    g_rec = nullptr;
    if (window_) sdl::DestroyWindow(window_);
    sdl::Quit();
  }
  // What the event pump would hand the policy: every queued event, and
  // whether the policy kept each from the game.
  std::vector<bool> pump_events() {
    std::vector<bool> consumed;
    sdl::Event e;
    while (sdl::PollEvent(&e)) {
      // Taking and giving back the mouse moves the pointer too; only the
      // motion pushed here counts.
      const bool pushed_motion = e.type == sdl::EVENT_MOUSE_MOTION && e.xrel == 4 && e.yrel == -3;
      if (pushed_motion || e.type == sdl::EVENT_MOUSE_BUTTON_DOWN || e.type == sdl::EVENT_MOUSE_BUTTON_UP ||
          e.type == sdl::EVENT_WINDOW_FOCUS_LOST)
        consumed.push_back(mouse_policy_handle_event(e));
      else
        mouse_policy_handle_event(e);
    }
    return consumed;
  }
  static void drain() {
    sdl::Event e;
    while (sdl::PollEvent(&e)) {
    }
  }
  void push(uint32_t type, uint8_t button = 0, int32_t scancode = 0) {
    sdl::Event e;
    e.type = type;
    e.window_id = sdl::GetWindowID(window_);
    e.button = button;
    e.scancode = scancode;
    e.xrel = 4;
    e.yrel = -3;
    ASSERT_TRUE(sdl::PushEvent(e)) << sdl::GetError();
  }
  // What the policy was told, without motion the display made by itself.
  std::vector<uint32_t> kinds() const {
    std::vector<uint32_t> k;
    for (const MousePolicyEvent& e : rec_.events)
      if (e.kind != 2 || (e.dx == 4 && e.dy == -3)) k.push_back(e.kind);
    return k;
  }
  SDL_Window* window_ = nullptr;
  Recorder rec_;
};

TEST_F(MousePolicyWindow, AClickTakesTheMouseIntoRelativeModeAndFocusLossGivesItBack) {
  const MousePolicyDesc d{32, 0, allow, sink, stick};
  ASSERT_EQ(mouse_policy_register(&d), 1);
  mouse_policy_pump(window_, 1);
  drain();
  rec_.events.clear();
  push(sdl::EVENT_MOUSE_BUTTON_DOWN, 1);
  EXPECT_EQ(pump_events(), std::vector<bool>{true});
  EXPECT_TRUE(sdl::GetWindowRelativeMouseMode(window_));
  // (Turning relative mode on drops the motion queued before it.)
  push(sdl::EVENT_MOUSE_MOTION);
  EXPECT_EQ(pump_events(), std::vector<bool>{true});
  ASSERT_EQ(kinds(), (std::vector<uint32_t>{1, 2}));
  const uint64_t now = sdl::GetTicksNS();
  EXPECT_LE(rec_.events[0].time, now) << "event times are on the clock the policy reads";
  EXPECT_GT(rec_.events[0].time + 250'000'000u, now);

  push(sdl::EVENT_WINDOW_FOCUS_LOST);
  EXPECT_EQ(pump_events(), std::vector<bool>{false});
  EXPECT_FALSE(sdl::GetWindowRelativeMouseMode(window_));
  EXPECT_EQ(kinds(), (std::vector<uint32_t>{1, 2, 0}));
  // The click's release never reaches the game; the next click is a new capture.
  push(sdl::EVENT_MOUSE_BUTTON_UP, 1);
  EXPECT_EQ(pump_events(), std::vector<bool>{true});
  EXPECT_EQ(keybind_latch_test(1, 513), 0);

  // No button is held on the display, so the frame after a click sees it let
  // go of (as when it is released outside the window) and gives the mouse back.
  push(sdl::EVENT_MOUSE_BUTTON_DOWN, 1);
  EXPECT_EQ(pump_events(), std::vector<bool>{true});
  EXPECT_TRUE(sdl::GetWindowRelativeMouseMode(window_));
  mouse_policy_pump(window_, 1);
  EXPECT_FALSE(sdl::GetWindowRelativeMouseMode(window_));
  EXPECT_EQ(kinds(), (std::vector<uint32_t>{1, 2, 0, 1, 0}));
}

}  // namespace
