// What a gamepad says in console terms: the button word through a binding
// table, stick bytes with a radial deadzone, trigger bytes, and whether a
// gamepad hotkey chord is held.
#include <cmath>

#include "app/host_input.h"
#include "app/startup_settings.h"
#include "core/env.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "state/netplay.h"

namespace {

// The Back button in SDL's gamepad numbering; it is the modifier of the hotkey chords.
constexpr int kBack = 4;
// Bit i belongs to hotkey i, for 0 to 3; a set bit lets a single-button chord work without Back.
uint8_t g_hotkey_no_modifier = 0;
int32_t g_dev_input = ENV_UNREAD;

SDL_GameController* pad_of(void* p) {
  return static_cast<SDL_GameController*>(p);
}

// A slot value of 0 or less means that the slot has no deadzone of its own.
int32_t slot_deadzone(const HostPadSlot& slot) {
  return slot.deadzone > 0 ? slot.deadzone : g_input_deadzone;
}

// Tells whether one bound source is pressed. An axis has to pass the deadzone strictly: with 8000,
// a reading of 8001 counts and 8000 does not.
bool source_active(SDL_GameController* pad, const BindingSource& s, int32_t dz, bool skip_stick_axes,
                   uint32_t excluded) {
  if (s.kind == BIND_BUTTON) {
    // The index is tested before the shift because shifting a 32-bit value by 32 or more is
    // undefined.
    if (s.index < 32 && (excluded >> s.index) & 1u) return false;
    return sdl::GetGamepadButton(pad, static_cast<int>(s.index));
  }
  if (s.kind != BIND_AXIS_POS && s.kind != BIND_AXIS_NEG) return false;
  // Axes 0 to 3 are the two sticks; the triggers, 4 and 5, still act as buttons when the sticks
  // are read as analog.
  if (skip_stick_axes && s.index <= 3) return false;
  const int32_t v = sdl::GetGamepadAxis(pad, static_cast<int>(s.index));
  return s.kind == BIND_AXIS_POS ? v > dz : v < -dz;
}

bool entry_active(SDL_GameController* pad, const InputBinding& e, int32_t dz, bool skip, uint32_t excluded) {
  for (const BindingSource& s : e.sources)
    if (source_active(pad, s, dz, skip, excluded)) return true;
  return false;
}

const InputBinding* entry(const InputBindingTable& table, const char* name) {
  return binding_lookup(const_cast<InputBindingTable&>(table), name);
}

// Turns a signed 16-bit axis value into a pad byte: -32768 gives 0, 0 gives 128 and 32767 gives
// 255. The clamp comes before the cast, so the shift works on a value in range.
uint8_t axis_byte(double v) {
  // Nearest integer, halves away from zero, within the signed 16-bit range.
  double r = std::round(v);
  if (r < -32768.0) r = -32768.0;
  if (r > 32767.0) r = 32767.0;
  return static_cast<uint8_t>((static_cast<int32_t>(r) >> 8) + 128);
}

}  // namespace

std::vector<ConnectedGamepad> connected_gamepads() {
  std::vector<ConnectedGamepad> out;
  for (int32_t id : sdl::GetGamepads()) {
    // A gamepad that is already open is reused, which avoids taking another SDL reference on each
    // call. One that cannot be opened is left out.
    SDL_GameController* pad = sdl::GetGamepadFromID(id);
    if (!pad) pad = sdl::OpenGamepad(id);
    if (pad) out.push_back({id, pad});
  }
  return out;
}

// Builds an active-low word: it starts at 0xFFFF, nothing pressed, and each active entry clears
// its bits, so a mask of 0x0010 gives 0xFFEF. In analog mode the stick axes and the second masks
// are left out, so a tilted stick does not press buttons as well.
uint16_t gamepad_button_mask(const InputBindingTable& table, void* gamepad, int analog, int32_t deadzone,
                             uint32_t excluded) {
  SDL_GameController* pad = pad_of(gamepad);
  if (!pad) return 0xFFFF;
  const int32_t dz = deadzone > 0 ? deadzone : g_input_deadzone;
  uint16_t w = 0xFFFF;
  for (const InputBinding& e : table.entries) {
    if (!entry_active(pad, e, dz, analog != 0, excluded)) continue;
    w = static_cast<uint16_t>(w & ~e.mask);
    if (!analog) w = static_cast<uint16_t>(w & ~e.mask2);
  }
  return w;
}

// Rescales the stick by its distance from the centre, which keeps its direction. With x = 20000, y
// = 0, a deadzone of 8000 and no anti-deadzone, t is 12000 / 24767, x becomes 15876 and the byte
// is 190.
void stick_deadzone_radial(int32_t x, int32_t y, int32_t deadzone, int32_t anti, uint8_t* x_out, uint8_t* y_out) {
  *x_out = *y_out = 128;
  anti = anti < 0 ? 0 : (anti > 32767 ? 32767 : anti);
  // Such a deadzone would make the divisor below zero or negative; the outputs stay at 128.
  if (deadzone >= 32767) return;
  const double r = std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y);
  const double dz = deadzone > 0 ? deadzone : 0;
  // The test for zero matters when there is no deadzone, because r is a divisor further down.
  if (r == 0.0 || r <= dz) return;
  double t = ((r < 32767.0 ? r : 32767.0) - dz) / (32767.0 - dz);
  t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  // The strength runs from the anti value just past the deadzone up to 32767. Dividing by the
  // unclamped r pulls corners back onto the circle: x = y = 32767 becomes 23170 each, byte 218.
  const double scale = ((32767.0 - anti) * t + anti) / r;
  *x_out = axis_byte(x * scale);
  *y_out = axis_byte(y * scale);
}

// True when each direction has exactly one source and it is the expected half of the expected
// axis. Then the stick can be read with its full range; otherwise it is treated as four on/off
// directions.
bool stick_binding_is_native(const InputBindingTable& table, const char* up, const char* down, const char* left,
                             const char* right, uint32_t x_axis, uint32_t y_axis) {
  const struct {
    const char* name;
    uint32_t kind, axis;
  } want[] = {{up, BIND_AXIS_NEG, y_axis},
              {down, BIND_AXIS_POS, y_axis},
              {left, BIND_AXIS_NEG, x_axis},
              {right, BIND_AXIS_POS, x_axis}};
  for (const auto& w : want) {
    const InputBinding* e = entry(table, w.name);
    if (!e || e->sources.size() != 1 || e->sources[0].kind != w.kind || e->sources[0].index != w.axis) return false;
  }
  return true;
}

void stick_binding_axes(const InputBindingTable& table, const HostPadSlot& slot, const char* up, const char* down,
                        const char* left, const char* right, uint8_t* x, uint8_t* y) {
  *x = *y = 128;
  SDL_GameController* pad = pad_of(slot.gamepad);
  if (!pad) return;
  const int32_t dz = slot_deadzone(slot);
  auto held = [&](const char* name) {
    const InputBinding* e = entry(table, name);
    return e && entry_active(pad, *e, dz, false, 0);
  };
  // The later test wins, so right beats left and down beats up when opposite directions are held.
  if (held(left)) *x = 0;
  if (held(right)) *x = 255;
  if (held(up)) *y = 0;
  if (held(down)) *y = 255;
}

void stick_binding_read(const HostPadSlot& slot, int32_t player, uint8_t axes[4]) {
  axes[0] = axes[1] = axes[2] = axes[3] = 128;
  if (slot.kind == 2 && slot.gamepad) {
    const InputBindingTable& table = binding_source_find(slot);
    SDL_GameController* pad = pad_of(slot.gamepad);
    const struct {
      const char *up, *down, *left, *right;
      uint32_t x, y;
    } sticks[2] = {{"ls_up", "ls_down", "ls_left", "ls_right", 0, 1},
                   {"rs_up", "rs_down", "rs_left", "rs_right", 2, 3}};
    // Each stick is decided separately, so rebinding one of them leaves the other one analog.
    // Stick 0 fills bytes 0 and 1, stick 1 fills bytes 2 and 3.
    for (int s = 0; s < 2; ++s) {
      const auto& k = sticks[s];
      if (stick_binding_is_native(table, k.up, k.down, k.left, k.right, k.x, k.y))
        stick_deadzone_radial(sdl::GetGamepadAxis(pad, static_cast<int>(k.x)),
                              sdl::GetGamepadAxis(pad, static_cast<int>(k.y)), slot_deadzone(slot), g_pad_anti_deadzone,
                              &axes[2 * s], &axes[2 * s + 1]);
      else
        stick_binding_axes(table, slot, k.up, k.down, k.left, k.right, &axes[2 * s], &axes[2 * s + 1]);
    }
  } else if (slot.kind == 1) {
    int count = 0;
    keybind_stick_bytes(sdl::GetKeyboardState(&count), player, axes);
  }
}

// Overwrites a stick only when a gamepad has moved it off centre, so the caller must fill the
// bytes first, and resting pads keep what the keyboard gave. With several moved pads the last in
// the list wins.
void sticks_from_any_gamepad(uint8_t axes[4]) {
  for (const ConnectedGamepad& g : connected_gamepads()) {
    SDL_GameController* pad = pad_of(g.pad);
    uint8_t l[2], r[2];
    stick_deadzone_radial(sdl::GetGamepadAxis(pad, 0), sdl::GetGamepadAxis(pad, 1), g_input_deadzone,
                          g_pad_anti_deadzone, &l[0], &l[1]);
    stick_deadzone_radial(sdl::GetGamepadAxis(pad, 2), sdl::GetGamepadAxis(pad, 3), g_input_deadzone,
                          g_pad_anti_deadzone, &r[0], &r[1]);
    if (l[0] != 128 || l[1] != 128) axes[0] = l[0], axes[1] = l[1];
    if (r[0] != 128 || r[1] != 128) axes[2] = r[0], axes[3] = r[1];
  }
}

uint8_t trigger_byte(int32_t v) {
  if (v <= 0) return 0;
  if (v >= 32767) return 255;
  // Adding half the divisor rounds to nearest: 16384 gives 128, and readings below 65 still give
  // 0.
  return static_cast<uint8_t>((v * 255 + 16383) / 32767);
}

// Flag 1 says that the port has a gamepad, 2 and 4 that its left and right trigger axes exist. A
// missing trigger can thus be told from one at rest.
void pad_src_triggers(void*, uint32_t port, uint32_t* flags, uint32_t* left, uint32_t* right) {
  *flags = *left = *right = 0;
  if (port > 1) return;
  const HostPadSlot& slot = g_host_pad_slots[port];
  SDL_GameController* pad = pad_of(slot.gamepad);
  if (slot.kind != 2 || !pad) return;
  *flags = 1;
  if (sdl::GamepadHasAxis(pad, 4)) {
    *flags |= 2;
    *left = trigger_byte(sdl::GetGamepadAxis(pad, 4));
  }
  if (sdl::GamepadHasAxis(pad, 5)) {
    *flags |= 4;
    *right = trigger_byte(sdl::GetGamepadAxis(pad, 5));
  }
}

// Codes 1 to 26 are one button plus Back, 100 to 111 are half an axis plus Back, and those above
// 1000 are a button mask. Code 103 is axis 1 in the positive direction; code 1005 has mask 5,
// buttons 0 and 2.
int pad_hotkey_pressed(int32_t index, uint32_t code) {
  SDL_GameController* pad = pad_of(g_host_pad_slots[0].gamepad);
  if (code == 0 || !pad) return 0;
  const bool back = sdl::GetGamepadButton(pad, kBack);
  if (code >= 1 && code <= 26) return back && sdl::GetGamepadButton(pad, static_cast<int>(code - 1)) ? 1 : 0;
  if (code >= 100 && code <= 111) {
    const int32_t v = sdl::GetGamepadAxis(pad, static_cast<int>((code - 100) / 2));
    const bool half = (code & 1u) ? v > 16000 : v < -16000;
    return back && half ? 1 : 0;
  }
  // This also keeps the subtraction below from wrapping and the mask from being 0, which would
  // match with no button held.
  if (code <= 1000) return 0;
  const uint32_t mask = code - 1000;
  if (mask >> 26) return 0;
  for (int b = 0; b < 26; ++b)
    if (((mask >> b) & 1u) && !sdl::GetGamepadButton(pad, b)) return 0;
  // The rewind hotkey goes without Back only while rewinding is possible.
  bool no_modifier = pad_hotkey_no_modifier(index) != 0;
  if (index == 0 && no_modifier) no_modifier = g_rewind_enabled && !rewind_title_blocked();
  // A mask of two or more buttons is a chord in itself and does not need Back.
  const bool single = (mask & (mask - 1)) == 0;
  if (single && !no_modifier && !back) return 0;
  return 1;
}

int pad_hotkey_no_modifier(int32_t index) {
  return index >= 0 && index < 4 ? (g_hotkey_no_modifier >> index) & 1 : 0;
}

// A value out of range returns 0 and leaves the bits as they were.
int pad_hotkey_no_modifier_set(int32_t index, int32_t on) {
  if (index < 0 || index > 3 || on < 0 || on > 1) return 0;
  g_hotkey_no_modifier = static_cast<uint8_t>((g_hotkey_no_modifier & ~(1u << index)) | (on ? 1u << index : 0));
  return 1;
}

void pad_hotkey_no_modifier_reset() {
  g_hotkey_no_modifier = 0;
}

bool input_dev_enabled() {
  return env_cached_flag(&g_dev_input, "PSX_DEV_INPUT", ENV_ON_IF_WORD) != 0;
}

int pad_read_for_port(uint32_t port, uint8_t axes[4]) {
  axes[0] = axes[1] = axes[2] = axes[3] = 128;
  // During netplay the local sticks are not reported here; the caller gets centred bytes and 0.
  if (netplay_active() || port > 1) return 0;
  if (port == 0 && input_dev_enabled()) {
    int count = 0;
    keybind_stick_bytes(sdl::GetKeyboardState(&count), 1, axes);
    sticks_from_any_gamepad(axes);
    return 1;
  }
  stick_binding_read(g_host_pad_slots[port], static_cast<int32_t>(port) + 1, axes);
  return 1;
}
