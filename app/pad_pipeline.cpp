// Once per host frame the keyboard, the mouse buttons and the gamepads become
// the two emulated ports' frames; the per-frame rumble step sends the game's
// motor values back to the gamepads.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/frame_hook.h"
#include "app/host_input.h"
#include "app/host_services.h"
#include "app/startup_settings.h"
#include "devices/sio.h"
#include "diag/dbg_hooks.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "state/selfcheck.h"

namespace {

// Four stick bytes of 128, in the packed form of pack_axes.
constexpr uint32_t kCentred = 0x80808080u;

// ---- serial-port setters ----
const PadPortOps kSioOps = {
    pad_set_buttons,           pad_set_sticks, pad_set_negcon, pad_queue_type, pad_set_type, pad_set_attached,
    pad_set_dualshock_enabled, pad_get_rumble};
const PadPortOps* g_port_ops = &kSioOps;

// ---- controller-presentation policies and mode overrides ----
ControllerPolicy g_policy[2] = {{nullptr, 1, 0}, {nullptr, 1, 0}};
// -1 means no override; 1 and 2 replace the slot's mode when a mod's input is merged.
int32_t g_mode_override[2] = {-1, -1};

SDL_GameController* pad_of(const HostPadSlot& slot) {
  return static_cast<SDL_GameController*>(slot.gamepad);
}

const uint8_t* keyboard() {
  int count = 0;
  return sdl::GetKeyboardState(&count);
}

// The left stick's x goes in the lowest byte, so {1, 2, 3, 4} packs to 0x04030201; unpack_axes is
// the exact reverse.
uint32_t pack_axes(const uint8_t a[4]) {
  return static_cast<uint32_t>(a[0]) | static_cast<uint32_t>(a[1]) << 8 | static_cast<uint32_t>(a[2]) << 16 |
         static_cast<uint32_t>(a[3]) << 24;
}
void unpack_axes(uint32_t v, uint8_t a[4]) {
  for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool dev_port(uint32_t port) {
  return port == 0 && input_dev_enabled();
}

// The slot's mode as the port sees it (a multitap without analog is digital).
int32_t port_mode(uint32_t port) {
  const int32_t p = static_cast<int32_t>(port);
  return sio_multitap_active(p) && !pad_multitap_analog() ? 2 : g_host_pad_slots[port].mode;
}

// Looks up the bindings by the device's GUID and falls back to the base table for a device without
// its own.
const InputBindingTable& table_for_id(int32_t id) {
  const InputBindingTable* t = input_device_table_find(sdl::GetJoystickGUIDStringForID(id));
  return t ? *t : input_base_table();
}

bool left_stick_active(SDL_GameController* pad, int32_t dz) {
  // Doubles keep the squares from overflowing: two full axes sum to about 2.1 billion, at the edge
  // of 32 bits.
  const double x = sdl::GetGamepadAxis(pad, 0), y = sdl::GetGamepadAxis(pad, 1);
  return std::sqrt(x * x + y * y) > dz;
}

// ---- the ten pad sources ----
int src_held_back(void*) {
  return pad_input_hold_active();
}
int src_read_port(void*, uint32_t port, PadFrame* out, int held) {
  return pad_compose_report(port, out, held, 0);
}
int src_mod_source(void*, uint32_t port, ModControllerState* state, int* exclusive) {
  return mod_controller_source_poll(port, state, exclusive);
}
void src_release_mouse(void*) {
  mouse_policy_release();
}
void src_mouse_feed(void*, uint32_t present, uint32_t type, uint32_t buttons, uint8_t* rx, uint8_t* ry) {
  mouse_policy_feed(present, type, buttons, rx, ry);
}
int src_transform(void*, uint32_t port, const PadTransformInput* input, const PadTransformFrame* current,
                  PadTransformFrame* out) {
  return mod_pad_transform_apply(port, input, current, out);
}
// Asks for the same report with the raw flag set, which keeps the real stick bytes even when the
// port is digital. When there is no report the outputs stay unwritten.
int src_read_raw(void*, uint32_t port, uint16_t* buttons, uint32_t* axes) {
  PadFrame f{};
  if (port > 1 || !pad_compose_report(port, &f, 0, 1)) return 0;
  *buttons = f.buttons;
  *axes = pack_axes(f.axes);
  return 1;
}

// Used when a mod owns the port alone: the game sees an attached pad with nothing pressed and
// sticks centred. A policy's initial mode replaces the slot's own mode in choosing the type.
void src_mod_exclusive(void*, uint32_t port, PadFrame* out) {
  const HostPadSlot& slot = g_host_pad_slots[port];
  const bool dev = dev_port(port);
  int32_t mode = port_mode(port);
  const ControllerPolicy* policy = controller_policy_get(port);
  if (policy) mode = static_cast<int32_t>(policy->initial_mode);
  const PadPortOps& io = pad_port_ops();
  io.set_attached(static_cast<int32_t>(port), (dev || slot.kind != 0) ? 1 : 0);
  if (policy ? policy->dualshock : (mode != 2 || slot.jogcon)) io.set_dualshock(static_cast<int32_t>(port), 1);
  *out = PadFrame{0xFFFF, {128, 128, 128, 128}, static_cast<uint8_t>(mode == 1 ? 1 : 0), 1};
}

uint8_t clamp_byte(uint32_t v) {
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// Expects out->buttons to hold the mod's buttons already joined with the host's, since the policy
// is shown that word. The mod's stick bytes replace the host's.
void src_mod_merge(void*, uint32_t port, const ModControllerState* state, int held, PadFrame* out) {
  const HostPadSlot& slot = g_host_pad_slots[port];
  out->axes[0] = clamp_byte(state->left_x);
  out->axes[1] = clamp_byte(state->left_y);
  out->axes[2] = clamp_byte(state->right_x);
  out->axes[3] = clamp_byte(state->right_y);
  out->present = 1;
  int32_t mode = slot.mode;
  if (g_mode_override[port] >= 0) mode = g_mode_override[port];
  // A mod state without analog is offered to the policy as mode 2, whatever the slot or the
  // override says.
  const uint32_t passed = state->analog ? static_cast<uint32_t>(mode) : 2u;
  const uint32_t answer = pad_compose_with_policy(port, port + 1, passed, slot.kind != 0, 1, dev_port(port), slot,
                                                  out->buttons, pack_axes(out->axes));
  // The port becomes analog only when both the mod state and the policy's answer say so; otherwise
  // the sticks are centred.
  if (!state->analog || answer != 1) {
    out->type = 0;
    unpack_axes(kCentred, out->axes);
  } else {
    out->type = 1;
  }
  // Done after the type is settled, so that holding input back does not change the kind of pad the
  // game sees.
  if (held) {
    out->buttons = 0xFFFF;
    unpack_axes(kCentred, out->axes);
  }
  const PadPortOps& io = pad_port_ops();
  io.set_attached(static_cast<int32_t>(port), 1);
  const ControllerPolicy* policy = controller_policy_get(port);
  if (policy ? policy->dualshock : passed != 2) io.set_dualshock(static_cast<int32_t>(port), 1);
}

// ---- PSX_HOLD_PADS ----
int g_hold_count = -1;
// Active-low words; 0xFFFF presses nothing. They are plain unsigned because sscanf's %x writes to
// that type.
unsigned g_hold_words[2] = {0xFFFF, 0xFFFF};

// ---- rumble ----
struct RumblePulse {
  uint8_t small, large, active;
  // The value of the rumble frame counter when the pulse was set; its age is the difference from
  // the current count.
  uint32_t start;
};
RumblePulse g_pulse[2] = {};
uint32_t g_rumble_frames = 0;
int32_t g_rumble_trace = -1;

bool rumble_trace() {
  // The environment is read once. Unset, empty and exactly "0" mean off; other values turn tracing
  // on.
  if (g_rumble_trace < 0) {
    const char* v = std::getenv("PSX_RUMBLE_TRACE");
    g_rumble_trace = v && v[0] != '\0' && !(v[0] == '0' && v[1] == '\0') ? 1 : 0;
  }
  return g_rumble_trace != 0;
}

}  // namespace

// The table is kept by pointer, so it has to outlive its use; null goes back to the serial-port
// setters.
void pad_port_ops_set(const PadPortOps* ops) {
  g_port_ops = ops ? ops : &kSioOps;
}
const PadPortOps& pad_port_ops() {
  return *g_port_ops;
}

void controller_policy_reset() {
  for (int p = 0; p < 2; ++p) {
    g_policy[p] = {nullptr, 1, 0};
    g_mode_override[p] = -1;
  }
}
// Null removes the policy. One without a function, or with an initial mode other than 1 or 2, is
// refused and the current one stays in force.
int controller_policy_set(uint32_t port, const ControllerPolicy* policy) {
  if (port > 1) return 0;
  if (!policy) {
    g_policy[port] = {nullptr, 1, 0};
    return 1;
  }
  if (!policy->fn || (policy->initial_mode != 1 && policy->initial_mode != 2)) return 0;
  g_policy[port] = *policy;
  return 1;
}
// A set function marks a policy as present, so callers can call it without a further test. The
// pointer leads into the shared array, and a later set changes what it shows.
const ControllerPolicy* controller_policy_get(uint32_t port) {
  return port <= 1 && g_policy[port].fn ? &g_policy[port] : nullptr;
}
int controller_mode_override_set(uint32_t port, int32_t mode) {
  if (port > 1 || (mode != -1 && mode != 1 && mode != 2)) return 0;
  g_mode_override[port] = mode;
  return 1;
}

// Asks the mod's policy which mode the port should use, telling it whether the player is using a
// stick or the direction buttons. Without a policy the mode comes back unchanged, and so it does
// after an answer other than 1 or 2, which is also reported.
uint32_t pad_compose_with_policy(uint32_t port, uint32_t player, uint32_t mode, uint32_t device_bound,
                                 uint32_t keyboard_dpad, uint32_t dev, const HostPadSlot& slot, uint16_t buttons,
                                 uint32_t axes) {
  const ControllerPolicy* policy = controller_policy_get(port);
  if (!policy) return mode;
  const int32_t slot_dz = slot.deadzone > 0 ? slot.deadzone : g_input_deadzone;
  SDL_GameController* pad = slot.kind == 2 ? pad_of(slot) : nullptr;
  uint32_t stick = 0, dpad = 0;
  if (device_bound && pad) {
    stick = left_stick_active(pad, slot_dz);
    // Bits 0xF0 are the four directions, active low. With up pressed the word is 0xFFEF, the
    // masked part is 0xE0, and the test is true. Analog mode is asked for so that a tilted stick
    // does not count as a direction button.
    dpad = (gamepad_button_mask(binding_source_find(slot), pad, 1, slot.deadzone, 0) & 0xF0) != 0xF0;
  }
  if (dev)
    for (const ConnectedGamepad& g : connected_gamepads()) {
      SDL_GameController* p = static_cast<SDL_GameController*>(g.pad);
      stick = stick || left_stick_active(p, g_input_deadzone);
      dpad = dpad || (gamepad_button_mask(table_for_id(g.id), p, 1, g_input_deadzone, 0) & 0xF0) != 0xF0;
    }
  // The keyboard is asked only when no gamepad has shown a direction.
  if (!dpad && keyboard_dpad) dpad = keybind_any_direction(keyboard(), static_cast<int32_t>(player)) != 0;
  uint8_t a[4];
  unpack_axes(axes, a);
  // The policy knows two modes, so whatever is not 2 is passed as 1; the fallback below still
  // returns the unchanged value.
  const uint32_t m = mode == 2 ? 2 : 1;
  const ControllerPolicyInput in{48, player, port, m, m, stick, dpad, buttons, a[0], a[1], a[2], a[3]};
  const uint32_t answer = policy->fn(&in);
  if (answer == 1 || answer == 2) return answer;
  std::fprintf(stderr, "quillrune: mod controller policy returned invalid mode %u (player %u)\n", answer, player);
  return mode;
}

// Builds one port's frame from the slot's device, the keyboard and, in developer mode, each
// connected gamepad. The order is sticks, policy, then the button word, because the policy's
// answer decides how the gamepad's buttons are read. Returns 0, with a neutral frame, when the
// port has no device.
int pad_compose_report(uint32_t port, PadFrame* out, int held, int raw) {
  if (!out) return 0;
  *out = PadFrame{0xFFFF, {128, 128, 128, 128}, 0, 0};
  if (port > 1) return 0;
  const HostPadSlot& slot = g_host_pad_slots[port];
  const bool dev = dev_port(port);
  if (slot.kind == 0 && !dev) return 0;
  const int32_t player = static_cast<int32_t>(port) + 1;
  const uint8_t* keys = keyboard();
  int32_t mode = port_mode(port);
  uint8_t axes[4] = {128, 128, 128, 128};
  // A policy needs the stick bytes even on a digital port, where they would otherwise not be read.
  if (mode == 1 || slot.jogcon || raw || controller_policy_get(port)) stick_binding_read(slot, player, axes);

  // The hotkeys are read from slot 0's gamepad, so only port 0 leaves out their buttons.
  const uint32_t excluded = port == 0 ? pad_hotkey_excluded_set() : 0;
  const InputBindingTable& table = binding_source_find(slot);
  uint16_t policy_buttons = 0xFFFF;
  if (slot.kind == 2)
    policy_buttons = gamepad_button_mask(table, slot.gamepad, 1, slot.deadzone, excluded);
  else if (slot.kind == 1)
    policy_buttons = keybind_button_mask(keys, player);
  mode = static_cast<int32_t>(pad_compose_with_policy(port, port + 1, static_cast<uint32_t>(mode), slot.kind != 0, 1,
                                                      dev, slot, policy_buttons, pack_axes(axes)));
  // Tested after the policy call, so the reported type stays current while input is held back.
  if (held) {
    *out = PadFrame{0xFFFF, {128, 128, 128, 128}, static_cast<uint8_t>(slot.jogcon ? 2 : (mode == 1 ? 1 : 0)), 1};
    return 1;
  }
  const bool analog = raw || slot.jogcon || mode == 1;
  uint16_t w = 0xFFFF;
  if (slot.kind == 2)
    w = gamepad_button_mask(table, slot.gamepad, analog, slot.deadzone, excluded);
  else if (slot.kind == 1)
    w = keybind_button_mask(keys, player);
  // In active-low words AND joins the presses: 0xFFEF and 0xFFDF give 0xFFCF. The player's keys
  // therefore work beside a gamepad as well.
  w &= keybind_button_mask(keys, player);
  if (dev)
    for (const ConnectedGamepad& g : connected_gamepads())
      w &= gamepad_button_mask(table_for_id(g.id), g.pad, analog, g_input_deadzone, 0);
  if (raw || mode == 1) {
    // The keyboard goes first, and in developer mode gamepads that are off centre then overwrite
    // it.
    keybind_stick_bytes(keys, player, axes);
    if (dev) sticks_from_any_gamepad(axes);
    if (mode == 1) {
      *out = PadFrame{w, {axes[0], axes[1], axes[2], axes[3]}, static_cast<uint8_t>(slot.jogcon ? 2 : 1), 1};
      return 1;
    }
  }
  // A digital port reports centred sticks. A raw read keeps the real ones for the transform, and a
  // jogcon slot keeps them as well.
  if (!raw && !slot.jogcon) unpack_axes(kCentred, axes);
  *out = PadFrame{w, {axes[0], axes[1], axes[2], axes[3]}, static_cast<uint8_t>(slot.jogcon ? 2 : 0), 1};
  return 1;
}

// Produces one port's frame by one of three routes: a mod that owns the port, a mod joined with
// the host's input, or the host alone. The last two can then pass through the transform, and port
// 0 ends with the mouse. Returns 0 when the host route has nothing to report.
int pad_input_compose(const PadSourceOps* ops, uint32_t port, PadFrame* out) {
  const int held = ops->held_back ? ops->held_back(ops->user) : 0;
  int exclusive = 0, got = 0, composed = 0, result = 1;
  bool filled_exclusive = false;
  ModControllerState state{};
  if (ops->mod_source) got = ops->mod_source(ops->user, port, &state, &exclusive);
  if (got && exclusive) {
    ops->mod_exclusive_fill(ops->user, port, out);
    filled_exclusive = true;
  } else {
    if (got) {
      PadFrame host{};
      const int read = ops->read_port(ops->user, port, &host, held);
      // When the host has no device, 0xFFFF leaves the mod's buttons as they are.
      out->buttons = static_cast<uint16_t>(state.buttons & (read ? host.buttons : 0xFFFFu));
      ops->mod_merge(ops->user, port, &state, held, out);
      composed = 1;
    } else if (!ops->read_port(ops->user, port, out, held)) {
      result = 0;
    } else {
      // A frame that is held back or mixed with a mod's input counts as composed, which stops the
      // raw read below from bringing the host's input in again.
      composed = held;
    }
    if (result && ops->transform) {
      // The transform gets two views: the input, which the raw read may replace, and the current
      // frame, which stays as composed.
      PadTransformInput in{44, port, out->buttons, out->axes[0], out->axes[1], out->axes[2], out->axes[3], out->type, 0,
                           0,  0};
      const PadTransformFrame current{
          40, out->buttons, out->type, out->axes[0], out->axes[1], out->axes[2], out->axes[3], 0, 0, 0};
      uint16_t raw_buttons = 0;
      uint32_t raw_axes = 0;
      // A type 0 frame has lost its stick positions, so they are fetched again for the transform.
      // An analog frame still has them and needs no second read.
      if (!composed && out->type == 0 && ops->read_port_raw &&
          ops->read_port_raw(ops->user, port, &raw_buttons, &raw_axes) == 1) {
        in.buttons = raw_buttons;
        in.left_x = raw_axes & 0xFF;
        in.left_y = (raw_axes >> 8) & 0xFF;
        in.right_x = (raw_axes >> 16) & 0xFF;
        in.right_y = raw_axes >> 24;
      }
      if (ops->read_triggers)
        ops->read_triggers(ops->user, port, &in.trigger_flags, &in.left_trigger, &in.right_trigger);
      if (held) in.left_trigger = in.right_trigger = 0;
      PadTransformFrame r{};
      if (ops->transform(ops->user, port, &in, &current, &r)) {
        // Input held back stays held back: whatever the transform returned, buttons, sticks and
        // analog button values are made neutral, and only its type is kept.
        if (held) {
          r.buttons = 0xFFFF;
          r.left_x = r.left_y = r.right_x = r.right_y = 128;
          r.negcon_1 = r.negcon_2 = r.negcon_3 = 0;
        }
        out->buttons = static_cast<uint16_t>(r.buttons);
        out->type = static_cast<uint8_t>(r.type);
        if (r.type == 0) {
          unpack_axes(kCentred, out->axes);
        } else if (r.type == 3) {
          // Type 3 reuses the four bytes: the first keeps the left stick's x, and the rest hold
          // negcon values 3, 1 and 2. pad_frame_apply undoes this order, so both must change
          // together.
          out->axes[0] = static_cast<uint8_t>(r.left_x);
          out->axes[1] = static_cast<uint8_t>(r.negcon_3);
          out->axes[2] = static_cast<uint8_t>(r.negcon_1);
          out->axes[3] = static_cast<uint8_t>(r.negcon_2);
        } else {
          out->axes[0] = static_cast<uint8_t>(r.left_x);
          out->axes[1] = static_cast<uint8_t>(r.left_y);
          out->axes[2] = static_cast<uint8_t>(r.right_x);
          out->axes[3] = static_cast<uint8_t>(r.right_y);
        }
      }
    }
  }
  // The mouse works on port 0 alone and writes into the right stick's bytes. It is let go when
  // there is no host frame for it to act on, when input is held back, and for type 3, where those
  // bytes are not a stick.
  if (port == 0) {
    if (filled_exclusive || !result || held || out->type == 3) {
      if (ops->release_mouse) ops->release_mouse(ops->user);
    } else if (ops->mouse_feed) {
      ops->mouse_feed(ops->user, out->present, out->type, out->buttons, &out->axes[2], &out->axes[3]);
    }
  }
  return result;
}

// Writes a finished frame to the port. Negcon values are zeroed for the other types so that none
// stay behind from an earlier frame, and a type above 3 is queued as 0.
void pad_frame_apply(uint32_t port, const PadFrame& f) {
  const PadPortOps& io = pad_port_ops();
  const int32_t p = static_cast<int32_t>(port);
  io.set_buttons(p, f.buttons);
  if (f.type == 3) {
    io.set_sticks(p, f.axes[0], 128, 128, 128);
    io.set_negcon(p, f.axes[2], f.axes[3], f.axes[1]);
  } else {
    io.set_sticks(p, f.axes[0], f.axes[1], f.axes[2], f.axes[3]);
    io.set_negcon(p, 0, 0, 0);
  }
  io.queue_type(p, f.type > 3 ? 0 : f.type);
}

void input_update_pads() {
  uint16_t forced = 0xFFFF;
  // A self-check input takes the place of all other sources for this frame, so the mouse is let go
  // and the normal route is skipped.
  if (selfcheck_mash_input(&forced)) {
    mouse_policy_release();
    pad_apply_forced_buttons(forced);
    return;
  }
  const uint32_t ports = g_pad_slots >= 2 ? 2 : 1;
  const PadSourceOps ops{nullptr,           src_held_back, src_read_port,     src_mod_source,
                         src_mod_exclusive, src_mod_merge, src_release_mouse, src_mouse_feed,
                         pad_src_triggers,  src_transform, src_read_raw};
  for (uint32_t port = 0; port < ports; ++port) {
    PadFrame frame{};
    // Without a frame the port is neither written nor recorded here.
    if (!pad_input_compose(&ops, port, &frame)) continue;
    pad_frame_apply(port, frame);
    selfcheck_record_input(static_cast<int32_t>(port), frame.buttons, frame.axes[0], frame.axes[1], frame.axes[2],
                           frame.axes[3], frame.type);
  }
}

// Builds port 0's frame from a given button word. The policy is asked as in normal play, with
// centred sticks.
PadFrame pad_forced_frame(uint16_t word) {
  const HostPadSlot& slot = g_host_pad_slots[0];
  // Developer input without a bound device counts as analog, mode 1.
  uint32_t mode = slot.kind == 0 && input_dev_enabled() ? 1 : static_cast<uint32_t>(slot.mode);
  if (controller_policy_get(0)) {
    const uint32_t m = mode == 2 ? 2 : 1;
    const ControllerPolicyInput in{48, 1, 0, m, m, 0, (word & 0xF0) != 0xF0, word, 128, 128, 128, 128};
    const uint32_t answer = controller_policy_get(0)->fn(&in);
    if (answer == 1 || answer == 2)
      mode = answer;
    else
      std::fprintf(stderr, "quillrune: mod controller policy returned invalid mode %u (player %u)\n", answer, 1u);
  }
  uint8_t lx = 128, ly = 128;
  if (mode == 1) {
    // In analog mode the directions also push the left stick fully: 0xFFDF is right and gives an x
    // of 255. Right beats left and down beats up.
    const bool right = !(word & 0x0020), left = !(word & 0x0080), down = !(word & 0x0040), up = !(word & 0x0010);
    lx = right ? 255 : (left ? 0 : 128);
    ly = down ? 255 : (up ? 0 : 128);
  }
  const uint8_t type = slot.jogcon ? 2 : (mode == 1 ? 1 : 0);
  return PadFrame{word, {lx, ly, 128, 128}, type, 1};
}

void pad_apply_forced_buttons(uint16_t word) {
  const PadPortOps& io = pad_port_ops();
  io.set_buttons(0, word);
  const PadFrame f = pad_forced_frame(word);
  io.set_sticks(0, f.axes[0], f.axes[1], 128, 128);
  io.queue_type(0, f.type);
  selfcheck_record_input(0, word, f.axes[0], f.axes[1], 128, 128, f.type);
}

int pad_compose_netplay(uint32_t port, PadFrame* out) {
  if (!out) return 0;
  *out = PadFrame{0xFFFF, {128, 128, 128, 128}, 0, 0};
  // An unbound slot is refused here, because the report below would accept port 0 in developer
  // mode even without a device.
  if (port > 1 || g_host_pad_slots[port].kind == 0) return 0;
  return pad_compose_report(port, out, 0, 0);
}

// The debug server's overrides, asked once a frame (each ask counts one poll
// of a timed press or of the input route): the host layer stands in for what
// the host read, then the pad-1 and pad-2 words, axes and type replace it.
static void pad_debug_overrides_apply() {
  const PadPortOps& io = pad_port_ops();
  uint16_t host = 0xFFFF;
  uint32_t axes = 0;
  uint8_t a[4];
  // This layer is written first, so a pad-1 override that is also active wins over it.
  if (dbg_set_input_override(&host, &axes, nullptr, nullptr)) {
    io.set_buttons(0, host);
    unpack_axes(axes, a);
    io.set_sticks(0, a[0], a[1], a[2], a[3]);
  }
  const int32_t pad1 = dbg_pad_override_buttons();
  if (pad1 >= 0) io.set_buttons(0, static_cast<uint16_t>(pad1));
  if (dbg_pad_override_analog(&axes)) {
    unpack_axes(axes, a);
    io.set_sticks(0, a[0], a[1], a[2], a[3]);
  }
  const int32_t type = dbg_initial_pad_type();
  // The type is changed only together with a pad-1 button override.
  if (pad1 >= 0 && type >= 0) io.queue_type(0, static_cast<uint8_t>(type));
  const int32_t pad2 = dbg_pad2_override_buttons();
  if (pad2 >= 0) io.set_buttons(1, static_cast<uint16_t>(pad2));
}

// Runs the debug overrides first, so that the held words, written afterwards, win on the buttons
// they share.
void hold_pads_apply() {
  pad_debug_overrides_apply();
  if (g_hold_count < 0) {
    // Set before the variable is read, so that an unset one is remembered as off and not looked up
    // each frame.
    g_hold_count = 0;
    g_hold_words[0] = g_hold_words[1] = 0xFFFF;
    if (const char* v = std::getenv("PSX_HOLD_PADS")) {
      // Counts the words that were read: "FFEF,FFFF" gives 2 and "FFEF" gives 1, which leaves port
      // 1 alone. Text that is not hexadecimal gives 0 or less and holds nothing.
      const int n = std::sscanf(v, "%x,%x", &g_hold_words[0], &g_hold_words[1]);
      g_hold_count = n > 0 ? n : 0;
    }
    if (g_hold_count > 0) {
      std::printf("quillrune: PSX_HOLD_PADS %d port(s)\n", g_hold_count);
      std::fflush(stdout);
    }
  }
  if (g_hold_count <= 0) return;
  const PadPortOps& io = pad_port_ops();
  io.set_buttons(0, static_cast<uint16_t>(g_hold_words[0]));
  if (g_hold_count > 1) {
    // The second port may have no device, so it is attached before its buttons are set.
    io.set_attached(1, 1);
    io.set_buttons(1, static_cast<uint16_t>(g_hold_words[1]));
  }
}

void hold_pads_reset() {
  g_hold_count = -1;
}

// Starts a short extra rumble that replaces a pulse still running for that player. Values out of
// range return 0 and change nothing.
int host_rumble_pulse_set(int32_t player, int32_t small, int32_t large) {
  if (player < 0 || player > 1 || small < 0 || small > 1 || large < 0 || large > 255) return 0;
  g_pulse[player] = {static_cast<uint8_t>(small), static_cast<uint8_t>(large), 1, g_rumble_frames};
  return 1;
}

void rumble_reset() {
  for (RumblePulse& p : g_pulse) p = {};
  g_rumble_frames = 0;
  g_rumble_trace = -1;
}

bool rumble_trace_enabled() {
  return rumble_trace();
}

// Runs once per frame: it takes the game's motor values, lets a pulse raise them, and sends them
// to the slot's gamepad. The values last recorded in the slot decide whether a stop has to be
// sent.
void rumble_step() {
  ++g_rumble_frames;
  const PadPortOps& io = pad_port_ops();
  for (int s = 0; s < 2; ++s) {
    HostPadSlot& slot = g_host_pad_slots[s];
    uint8_t small = 0, large = 0;
    io.get_rumble(s, &small, &large);
    const RumblePulse& pulse = g_pulse[s];
    // The counter has already moved on, so a pulse set between steps has age 1 at the next one and
    // lasts seven steps.
    if (pulse.active && g_rumble_frames - pulse.start < 8) {
      // A pulse only raises the game's values, so it cannot weaken a stronger rumble.
      if (pulse.small && small == 0) small = 0xFF;
      if (pulse.large > large) large = pulse.large;
    }
    // Bit 0 says that rumble_sent holds values from an earlier step; until then each state counts
    // as changed.
    const bool recorded = slot.rumble_state & 1u;
    const bool changed = !recorded || small != slot.rumble_sent[0] || large != slot.rumble_sent[1];
    SDL_GameController* pad = pad_of(slot);
    if (!pad) {
      if (rumble_trace() && changed)
        std::printf("quillrune rumble: slot=%d small=%u large=%u host=none\n", s + 1, small, large);
    } else {
      const bool running = small || large;
      // A first all-zero state is only recorded.
      if (running || (recorded && changed)) {
        // Repeated on each step while a motor runs, because a command lasts 100 ms; the motors
        // stop by themselves if the steps cease. Multiplying by 0x101 spreads the byte over 16
        // bits, so 0x80 becomes 0x8080 and 0xFF becomes 0xFFFF.
        if (!sdl::RumbleGamepad(pad, static_cast<uint16_t>(large * 0x101), small ? 0xFFFF : 0, running ? 100 : 0) &&
            !(slot.rumble_state & 2u)) {
          std::fprintf(stderr, "quillrune runtime: controller for slot %d rejected rumble: %s\n", s + 1,
                       sdl::GetError());
          // Bit 1 limits the message to once per slot while it stays set; the sending itself goes
          // on.
          slot.rumble_state |= 2u;
        }
      }
      if (rumble_trace() && changed) std::printf("quillrune rumble: slot=%d small=%u large=%u\n", s + 1, small, large);
    }
    // Recorded without a gamepad as well, so that the trace prints changes and not each frame.
    slot.rumble_sent[0] = small;
    slot.rumble_sent[1] = large;
    slot.rumble_state |= 1u;
  }
}
