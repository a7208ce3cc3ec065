#pragma once
// The local mouse policy: a mod may take the mouse (relative mouse mode) to
// drive player 1's right stick or a hold key. A click on the window starts a
// capture that lasts while the left button is held; menus, focus loss, Escape
// and stale events give the mouse back. Records that cross the mod boundary
// carry their size first and are refused when it differs.
#include <cstdint>

#include "app/host_services.h"

// What the policy is told: 0 released, 1 capture started, 2 motion, 3 hold
// started, 4 hold ended.
struct MousePolicyEvent {
  uint32_t struct_size;  // 32
  uint32_t kind;
  uint64_t time;  // nanoseconds on sdl::GetTicksNS's clock
  double dx, dy;  // motion only
};
// The right stick the policy asks for: {16, active, x, y}, x and y below 256.
struct MousePolicyStick {
  uint32_t struct_size, active, x, y;
};
// May the mouse be taken now: port 0's pad buttons (active-low), the time of
// the last accepted event and of the capture's start.
using MousePolicyAllowFn = int (*)(uint32_t pad_buttons, uint64_t last_event_ns, uint64_t capture_start_ns);
using MousePolicySinkFn = void (*)(const MousePolicyEvent* event);
using MousePolicyStickFn = void (*)(MousePolicyStick* stick);

struct MousePolicyDesc {
  uint32_t struct_size;  // 32
  uint32_t hold_mode;    // 0 no hold key, 1 the right mouse button, 2 the left Alt key
  MousePolicyAllowFn allow;
  MousePolicySinkFn sink;
  MousePolicyStickFn stick;
};
static_assert(sizeof(MousePolicyEvent) == 32 && sizeof(MousePolicyStick) == 16 && sizeof(MousePolicyDesc) == 32);

// 1 when registered; 0 (with its log line) for a bad record or while one is
// registered.
int mouse_policy_register(const MousePolicyDesc* desc);

// What the policy does to the host: take or give back the mouse, latch a key
// so that the game does not see it (kinds 1..5 the mouse buttons, 6 Escape, 7
// left Alt; answers the code latched), and show a notice. Null members keep
// the host's own; a null record restores all three. For tests.
struct MousePolicyHost {
  void* user;
  bool (*set_capture)(void* user, SDL_Window* window, bool on);
  int32_t (*inject_key)(void* user, uint32_t kind);
  void (*notify)(void* user, const char* text);
};
void mouse_policy_set_host(const MousePolicyHost* host);

// The policy's notices, exactly as shown.
inline constexpr const char* kMouseCaptureFailedNotice = "Mouse capture failed; native controls remain active";
inline constexpr const char* kMouseHoldBoundNotice = "Mouse hold disabled: control is bound to P1";
