// The local mouse policy. Only a mod registers one; without it the event
// pump's calls here only honour the keys a policy latched, and the per-frame
// calls return at once.
//
// Times are compared on one clock: SDL's event stamps and GetTicksNS. An
// event older than 250 ms, from the future, or older than the last release
// is stale: it never starts a capture or a hold, it releases instead.
#include "app/mouse_policy.h"

#include <cmath>
#include <cstdio>

#include "app/host_input.h"
#include "platform/sdl_layer.h"

namespace {

constexpr uint64_t kStaleNs = 250'000'000;
constexpr int32_t kMouseCode = 512;  // + button 1..5
constexpr int32_t kScancodeEscape = 41, kScancodeLeftAlt = 226;
constexpr uint32_t kKindMouse1 = 1, kKindEscape = 6;
enum Kind : uint32_t { kReleased = 0, kCaptureStarted = 1, kMotion = 2, kHoldStarted = 3, kHoldEnded = 4 };

bool host_set_capture(void*, SDL_Window* window, bool on) {
  return sdl::SetWindowRelativeMouseMode(window, on);
}
int32_t key_code_of(uint32_t kind) {
  if (kind >= 1 && kind <= 5) return kMouseCode + int32_t(kind);
  if (kind == 6) return kScancodeEscape;
  if (kind == 7) return kScancodeLeftAlt;
  return 0;
}
int32_t host_inject_key(void*, uint32_t kind) {
  const int32_t code = key_code_of(kind);
  if (code) keybind_latch_set(1, code);
  return code;
}
void host_notify(void*, const char*) {}

struct MousePolicy {
  MousePolicyHost host{nullptr, host_set_capture, host_inject_key, host_notify};
  MousePolicyDesc desc{};  // no policy while sink is null
  // Port 0 as last fed, and the window as last refreshed.
  uint32_t pad_present = 0, pad_type = 0, pad_buttons = 0xFFFF;
  bool start_down = false, right_off_centre = false;
  bool focused = false, visible = false, idle = false;
  uint64_t last_refresh = 0;
  SDL_Window* window = nullptr;
  // Capture state. button1_down: the click that started the capture is
  // still held as far as the policy knows.
  bool captured = false, button1_down = false, hold_running = false, hold_blocked = false;
  uint64_t last_event = 0, capture_start = 0, last_release = 0;
  bool capture_failed_shown = false;
};

MousePolicy& policy() {
  static MousePolicy p;
  return p;
}

bool registered(const MousePolicy& p) {
  return p.desc.sink != nullptr;
}

void send(const MousePolicy& p, uint32_t kind, uint64_t time, double dx = 0, double dy = 0) {
  const MousePolicyEvent e{sizeof(MousePolicyEvent), kind, time, dx, dy};
  p.desc.sink(&e);
}

bool stale(const MousePolicy& p, uint64_t t) {
  const uint64_t now = sdl::GetTicksNS();
  return t > now || now - t > kStaleNs || t < p.last_release;
}

// The policy is only ever asked while the window has focus, is shown, and no
// menu or overlay is up.
bool allowed(const MousePolicy& p) {
  return p.focused && p.visible && p.idle && p.desc.allow(p.pad_buttons, p.last_event, p.capture_start) != 0;
}

void release(MousePolicy& p) {
  if (!registered(p)) return;
  if (p.captured) p.host.set_capture(p.host.user, p.window, false);
  p.captured = p.button1_down = p.hold_running = false;
  p.last_release = sdl::GetTicksNS();
  send(p, kReleased, p.last_release);
}

int32_t hold_code(const MousePolicy& p) {
  return p.desc.hold_mode == 1 ? kMouseCode + 3 : p.desc.hold_mode == 2 ? kScancodeLeftAlt : 0;
}

bool hold_key_held(const MousePolicy& p) {
  if (p.desc.hold_mode == 1) return (sdl::GetMouseButtons() & 0x4) != 0;
  const uint8_t* keys = sdl::GetKeyboardState(nullptr);
  return p.desc.hold_mode == 2 && keys && keys[kScancodeLeftAlt];
}

// A hold key that is also one of player 1's bindings belongs to the game.
void hold_conflict_check(MousePolicy& p) {
  const int32_t code = hold_code(p);
  bool bound = false;
  for (int32_t row = 0; code && row < keybind_count() && !bound; ++row)
    bound = keybind_get(1, row) == code || keybind_get_alt(1, row) == code;
  if (bound && !p.hold_blocked) {
    if (p.hold_running) {
      p.hold_running = false;
      send(p, kHoldEnded, 0);
    }
    p.host.notify(p.host.user, kMouseHoldBoundNotice);
  }
  p.hold_blocked = bound;
}

// Looks at the window again; a capture lapses when the last look is too
// old (the frames stopped) or the policy no longer agrees.
void refresh(MousePolicy& p) {
  const uint64_t now = sdl::GetTicksNS();
  const bool lapsed = p.last_refresh != 0 && (p.last_refresh > now || now - p.last_refresh > kStaleNs);
  p.last_refresh = now;
  p.focused = p.window && sdl::GetKeyboardFocus() == p.window;
  p.visible = p.window && !(sdl::GetWindowFlags(p.window) & (sdl::WINDOW_HIDDEN | sdl::WINDOW_MINIMIZED));
  hold_conflict_check(p);
  if ((p.captured || p.hold_running) && (lapsed || !allowed(p))) release(p);
}

bool click_press(MousePolicy& p, uint64_t t) {
  if (p.captured || !allowed(p)) return false;
  if (stale(p, t)) {
    release(p);
    return false;
  }
  p.host.inject_key(p.host.user, kKindMouse1);  // the click is the policy's, not the game's
  if (p.host.set_capture(p.host.user, p.window, true)) {
    p.captured = p.button1_down = true;
    p.capture_start = p.last_event = t;
    send(p, kCaptureStarted, t);
    return true;
  }
  p.host.set_capture(p.host.user, p.window, false);
  release(p);
  if (!p.capture_failed_shown) {
    p.capture_failed_shown = true;
    p.host.notify(p.host.user, kMouseCaptureFailedNotice);
  }
  return true;
}

bool click_release(MousePolicy& p) {
  if (!p.captured && !p.button1_down) return false;
  release(p);
  return true;
}

bool hold_press(MousePolicy& p, uint64_t t) {
  if (!p.captured || p.hold_blocked || p.hold_running) return false;
  if (stale(p, t)) {
    release(p);
    return false;
  }
  p.hold_running = true;
  p.last_event = t;
  send(p, kHoldStarted, t);
  return true;
}

bool hold_release(MousePolicy& p, uint64_t t) {
  if (!p.hold_running) return false;
  p.hold_running = false;
  send(p, kHoldEnded, 0);
  if (t > p.last_event) p.last_event = t;
  return true;
}

// The key or button code of a key or mouse-button event (0 for others) and
// whether it goes down.
int32_t event_code(const sdl::Event& e, bool* down) {
  if (e.type == sdl::EVENT_KEY_DOWN || e.type == sdl::EVENT_KEY_UP) {
    *down = e.type == sdl::EVENT_KEY_DOWN;
    return e.scancode;
  }
  if ((e.type == sdl::EVENT_MOUSE_BUTTON_DOWN || e.type == sdl::EVENT_MOUSE_BUTTON_UP) && e.button >= 1 &&
      e.button <= 5) {
    *down = e.type == sdl::EVENT_MOUSE_BUTTON_DOWN;
    return kMouseCode + e.button;
  }
  return 0;
}

// A latched code is the policy's: its press and release never reach the
// game, and the release ends the latch.
bool latched(int32_t code, bool down) {
  if (code <= 0 || !keybind_latch_test(1, code)) return false;
  if (!down) keybind_latch_clear(1, code);
  return true;
}

bool from_touch_or_pen(const sdl::Event& e) {
  return e.mouse_id == sdl::TOUCH_MOUSEID || e.mouse_id == sdl::PEN_MOUSEID;
}

bool motion(MousePolicy& p, const sdl::Event& e) {
  if (!allowed(p) || stale(p, e.timestamp)) {
    release(p);
    return false;
  }
  const double dx = e.xrel, dy = e.yrel;
  if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) >= 1e9 || std::fabs(dy) >= 1e9) {
    release(p);
    return false;
  }
  if (dx == 0 && dy == 0) return false;
  p.last_event = e.timestamp;
  send(p, kMotion, e.timestamp, dx, dy);
  return true;
}

}  // namespace

int mouse_policy_register(const MousePolicyDesc* desc) {
  MousePolicy& p = policy();
  // The size is checked first: a shorter record is not read past its end.
  if (!desc || registered(p) || desc->struct_size != sizeof(MousePolicyDesc) || desc->hold_mode > 2 ||
      !desc->allow || !desc->sink || !desc->stick) {
    std::fprintf(stderr,
                 "quillrune: local mouse policy rejected (null/invalid, struct_size %u expected %u, or one is already "
                 "registered)\n",
                 desc ? desc->struct_size : 0u, unsigned(sizeof(MousePolicyDesc)));
    return 0;
  }
  p.desc = *desc;
  if (p.captured) p.host.set_capture(p.host.user, p.window, false);
  p.captured = p.button1_down = p.hold_running = p.hold_blocked = false;
  p.capture_start = p.last_release = p.last_event;
  p.capture_failed_shown = false;
  send(p, kReleased, sdl::GetTicksNS());
  return 1;
}

void mouse_policy_set_host(const MousePolicyHost* host) {
  MousePolicy& p = policy();
  p.host = MousePolicyHost{nullptr, host_set_capture, host_inject_key, host_notify};
  if (!host) return;
  p.host.user = host->user;
  if (host->set_capture) p.host.set_capture = host->set_capture;
  if (host->inject_key) p.host.inject_key = host->inject_key;
  if (host->notify) p.host.notify = host->notify;
}

void mouse_policy_reset() {
  MousePolicy& p = policy();
  release(p);
  const MousePolicyHost host = p.host;
  p = MousePolicy{};
  p.host = host;
  for (uint32_t kind = 1; kind <= 7; ++kind) keybind_latch_clear(1, key_code_of(kind));
}

void mouse_policy_release() {
  release(policy());
}

bool mouse_policy_active() {
  return registered(policy());
}

void mouse_policy_pump(SDL_Window* window, int32_t idle) {
  MousePolicy& p = policy();
  if (!registered(p)) return;
  if (window != p.window) {
    if (p.window) release(p);
    p.window = window;
  }
  p.idle = idle != 0;
  refresh(p);
  // Buttons let go of outside the window send no event here.
  if (p.button1_down && !(sdl::GetGlobalMouseButtons() & 0x1)) click_release(p);
  if (p.hold_running && !hold_key_held(p)) hold_release(p, sdl::GetTicksNS());
}

void mouse_policy_feed(uint32_t present, uint32_t type, uint32_t buttons, uint8_t* right_x, uint8_t* right_y) {
  MousePolicy& p = policy();
  if (!registered(p)) return;
  p.pad_present = present;
  p.pad_type = type;
  p.pad_buttons = buttons;
  p.start_down = !(buttons & 0x0008);
  p.right_off_centre = (right_x && *right_x != 128) || (right_y && *right_y != 128);
  refresh(p);
  if (!p.captured) return;
  if (!allowed(p)) return release(p);
  MousePolicyStick s{sizeof(MousePolicyStick), 0, 128, 128};
  p.desc.stick(&s);
  if (s.struct_size != sizeof(MousePolicyStick) || s.active > 1 || s.x >= 256 || s.y >= 256) return release(p);
  if (s.active && right_x && right_y) {
    *right_x = uint8_t(s.x);
    *right_y = uint8_t(s.y);
  }
}

bool mouse_policy_handle_event(const sdl::Event& e) {
  MousePolicy& p = policy();
  bool down = false;
  const int32_t code = event_code(e, &down);
  if (!registered(p)) return latched(code, down);
  const uint32_t served = sdl::GetWindowID(p.window);
  const bool ours = e.window_id == served;
  bool consumed = false;
  switch (e.type) {
    case sdl::EVENT_WINDOW_HIDDEN:
    case sdl::EVENT_WINDOW_MINIMIZED:
    case sdl::EVENT_WINDOW_FOCUS_LOST:
      if (ours) release(p);
      return false;
    case sdl::EVENT_MOUSE_REMOVED:
      release(p);
      return false;
    case sdl::EVENT_MOUSE_MOTION:
      return ours && !from_touch_or_pen(e) && p.captured && motion(p, e);
    case sdl::EVENT_KEY_DOWN:
    case sdl::EVENT_KEY_UP:
      if (!ours) break;
      if (code == kScancodeEscape && down && !e.repeat && p.captured) {
        p.host.inject_key(p.host.user, kKindEscape);
        release(p);
        consumed = true;
      } else if (code == kScancodeLeftAlt && p.desc.hold_mode == 2) {
        consumed = down ? !e.repeat && hold_press(p, e.timestamp) : hold_release(p, e.timestamp);
      }
      break;
    case sdl::EVENT_MOUSE_BUTTON_DOWN:
    case sdl::EVENT_MOUSE_BUTTON_UP:
      if (!code || from_touch_or_pen(e) || (down && !ours)) break;
      if (e.button == 1)
        consumed = down ? click_press(p, e.timestamp) : click_release(p);
      else if (e.button == 3 && p.desc.hold_mode == 1)
        consumed = down ? hold_press(p, e.timestamp) : hold_release(p, e.timestamp);
      break;
    default:
      break;
  }
  // The latch is looked at (and a release clears it) whatever the policy did.
  return latched(code, down) || consumed;
}
