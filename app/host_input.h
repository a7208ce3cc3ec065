#pragma once
// The host side of the two controller ports: the gamepad binding tables of
// input.ini, the keyboard bindings of keybinds.ini, the two device slots, the
// stick and trigger evaluation and the per-frame pad composition.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// ---- device slots ----
// One per player and port. Start-up fills kind, guid, mode and deadzone from
// the configured source text; the port settings and the gamepad search refine
// them. Start-up's "device name" (a source text naming a particular device)
// is kept in `guid`: a text that is no connected device's GUID counts as a
// configured device that is not connected, so any free gamepad is taken and
// the slot then holds that device's GUID. Start-up's pad mode 0 (digital with
// the DualShock features) is kept as mode 0: it composes digitally and keeps
// DualShock on, as only mode 2 turns it off.
struct HostPadSlot {
  int32_t kind;            // 0 none, 1 keyboard, 2 gamepad
  char guid[40];           // GUID text of the wanted or open gamepad, empty for any
  int32_t mode;            // 1 analog, 2 digital without DualShock, 0 digital with it
  int32_t deadzone;        // below 1 the global deadzone applies
  void* gamepad;           // the open SDL gamepad, or null
  int32_t instance;        // its joystick instance id, -1 when none
  int32_t last_instance;   // the gamepad this slot opened last, -1 after a reconfiguration
  uint8_t rumble_sent[2];  // small and large motor values last sent
  uint16_t rumble_state;   // bit 0 values recorded, bit 1 a refusal reported
  uint8_t jogcon;          // the open gamepad is a steering wheel
};

extern HostPadSlot g_host_pad_slots[2];

// ---- gamepad binding tables (input.ini) ----
enum BindingSourceKind : uint32_t { BIND_BUTTON = 1, BIND_AXIS_POS = 2, BIND_AXIS_NEG = 3 };
struct BindingSource {
  uint32_t kind;
  uint32_t index;  // SDL button or axis number
  bool operator==(const BindingSource&) const = default;
};
struct InputBinding {
  int32_t mask;  // console button bit (active-low word bit), 0 for stick directions
  const char* name;
  std::vector<BindingSource> sources;
  int32_t mask2;  // d-pad bit pressed by a left-stick direction while the pad is digital
};
inline constexpr int kInputBindingCount = 24;
struct InputBindingTable {
  InputBinding entries[kInputBindingCount];
};

// The global stick deadzone, 0..32767; a slot's own below 1 defers to it.
extern int32_t g_input_deadzone;

// Start-up: the base table's defaults, then input.ini beside the executable
// (written with its default text when missing), then keybinds.ini.
void input_map_load(const char* argv0);
// The same with the file and keybinds.ini argument given.
void input_map_load_from(const std::filesystem::path& ini, const char* keybinds_arg);
// The base table's default bindings, no device tables.
void input_map_defaults();
// Parses input.ini text into the tables (the base defaults already set).
void input_map_parse(const std::string& text);
// The text written when input.ini is missing.
const char* input_map_default_text();
InputBindingTable& input_base_table();
// The per-device table of a GUID text, created as a copy of the base table.
InputBindingTable& input_device_table(const std::string& guid);
// The per-device table of a GUID text when one exists, else null.
const InputBindingTable* input_device_table_find(const std::string& guid);
void binding_set(InputBindingTable& table, const char* name, const std::string& sources);
std::vector<BindingSource> gamepad_source_parse(const std::string& text);
InputBinding* binding_lookup(InputBindingTable& table, const char* name);
const InputBindingTable& binding_source_find(const HostPadSlot& slot);
std::string str_trim(const std::string& text);

// ---- keyboard bindings (keybinds.ini) ----
inline constexpr int kKeybindPlayers = 5;
inline constexpr int kKeybindRows = 24;
void keybinds_load(const char* path_arg);
// Non-zero on success.
int keybinds_write();
int keybinds_save();
// Parses keybinds.ini text into the bindings in memory (then the defaults for
// players left without any primary code).
void keybinds_parse(const std::string& text);
// The file's text for the bindings in memory.
std::string keybinds_text();
const std::string& keybinds_path();
int32_t keybind_parse_key(const char* name);
uint16_t keybind_button_mask(const uint8_t* keyboard_state, int32_t player);
int keybind_test(const uint8_t* keyboard_state, int32_t player, int32_t row);
// Axis bytes left X, left Y, right X, right Y.
void keybind_stick_bytes(const uint8_t* keyboard_state, int32_t player, uint8_t axes[4]);
int keybind_any_direction(const uint8_t* keyboard_state, int32_t player);
int32_t keybind_get(int32_t player, int32_t row);
int32_t keybind_get_alt(int32_t player, int32_t row);
void keybind_set(int32_t player, int32_t row, int32_t code);
void keybind_set_alt(int32_t player, int32_t row, int32_t code);
void keybind_defaults(int32_t player);
int keybind_latch_test(int32_t player, int32_t code);
void keybind_latch_clear(int32_t player, int32_t code);
// The mouse policy's key injection latches a code until it is released.
void keybind_latch_set(int32_t player, int32_t code);
// Copies the keyboard state (512 bytes, zeros for null) without player 1's latched scancodes.
void keybind_latch_update(const uint8_t* keyboard_state, uint8_t* copy);
int32_t keybind_count();
const char* keybind_name(int32_t row);
const char* keybind_display_name(int32_t row);
const int32_t (*keybind_primary_table())[kKeybindRows];

// ---- controller slots ----
int controller_config_load();
int controller_open_slot();
bool controller_name_is_wheel(const char* name);

// ---- stick, trigger and gamepad hotkey evaluation ----
// The [controller] anti_deadzone setting.
extern int32_t g_pad_anti_deadzone;
uint16_t gamepad_button_mask(const InputBindingTable& table, void* gamepad, int analog, int32_t deadzone,
                             uint32_t excluded);
void stick_binding_read(const HostPadSlot& slot, int32_t player, uint8_t axes[4]);
bool stick_binding_is_native(const InputBindingTable& table, const char* up, const char* down, const char* left,
                             const char* right, uint32_t x_axis, uint32_t y_axis);
void stick_binding_axes(const InputBindingTable& table, const HostPadSlot& slot, const char* up, const char* down,
                        const char* left, const char* right, uint8_t* x, uint8_t* y);
void stick_deadzone_radial(int32_t x, int32_t y, int32_t deadzone, int32_t anti, uint8_t* x_out, uint8_t* y_out);
void sticks_from_any_gamepad(uint8_t axes[4]);
// Every connected gamepad in SDL's order, opened on demand (the slots' own
// handles are reused); SDL_Quit releases those opened here.
struct ConnectedGamepad {
  int32_t id;
  void* pad;
};
std::vector<ConnectedGamepad> connected_gamepads();
uint8_t trigger_byte(int32_t value);
void pad_src_triggers(void* user, uint32_t port, uint32_t* flags, uint32_t* left, uint32_t* right);
int pad_hotkey_pressed(int32_t index, uint32_t code);
int pad_hotkey_no_modifier(int32_t index);
// The mod host API's setter of a hotkey's no-modifier bit; 1 when stored.
int pad_hotkey_no_modifier_set(int32_t index, int32_t on);
void pad_hotkey_no_modifier_reset();
int pad_read_for_port(uint32_t port, uint8_t axes[4]);
// The developer-input switch: PSX_DEV_INPUT, stripped and lower-cased, is
// "1", "on", "yes" or "true"; read once.
bool input_dev_enabled();

// ---- pad pipeline ----
struct PadFrame {
  uint16_t buttons;  // active-low
  uint8_t axes[4];   // left X, left Y, right X, right Y
  uint8_t type;      // 0 digital, 1 analog, 2 JogCon, 3 neGcon
  uint8_t present;
};

// Records handed to and from mod input hooks.
struct ModControllerState {
  uint32_t struct_size, buttons, left_x, left_y, right_x, right_y, analog;
};
struct PadTransformInput {
  uint32_t struct_size, player, buttons, left_x, left_y, right_x, right_y, type, trigger_flags, left_trigger,
      right_trigger;
};
struct PadTransformFrame {
  uint32_t struct_size, buttons, type, left_x, left_y, right_x, right_y, negcon_1, negcon_2, negcon_3;
};
struct ControllerPolicyInput {
  uint32_t struct_size, player_number, port, current_mode, default_mode, stick_active, dpad_active, buttons, left_x,
      left_y, right_x, right_y;
};
// A controller-presentation policy per port, set through the mod host API.
using ControllerPolicyFn = uint32_t (*)(const ControllerPolicyInput* input);
struct ControllerPolicy {
  ControllerPolicyFn fn;
  uint32_t initial_mode;  // 1 analog, 2 digital
  int32_t dualshock;
};
void controller_policy_reset();
int controller_policy_set(uint32_t port, const ControllerPolicy* policy);
// The port's policy, or null when none is registered.
const ControllerPolicy* controller_policy_get(uint32_t port);
int controller_mode_override_set(uint32_t port, int32_t mode);

// The mod input hooks the pipeline calls.
int mod_controller_source_poll(uint32_t player, ModControllerState* state, int* exclusive);
int mod_pad_transform_apply(uint32_t player, const PadTransformInput* input, const PadTransformFrame* current,
                            PadTransformFrame* out);
int32_t mod_pad_transform_type(uint32_t player);
void mouse_policy_feed(uint32_t present, uint32_t type, uint32_t buttons, uint8_t* right_x, uint8_t* right_y);

struct PadSourceOps {
  void* user;
  int (*held_back)(void* user);
  int (*read_port)(void* user, uint32_t port, PadFrame* out, int held);
  int (*mod_source)(void* user, uint32_t port, ModControllerState* state, int* exclusive);
  void (*mod_exclusive_fill)(void* user, uint32_t port, PadFrame* out);
  void (*mod_merge)(void* user, uint32_t port, const ModControllerState* state, int held, PadFrame* out);
  void (*release_mouse)(void* user);
  void (*mouse_feed)(void* user, uint32_t present, uint32_t type, uint32_t buttons, uint8_t* right_x, uint8_t* right_y);
  void (*read_triggers)(void* user, uint32_t port, uint32_t* flags, uint32_t* left, uint32_t* right);
  int (*transform)(void* user, uint32_t port, const PadTransformInput* input, const PadTransformFrame* current,
                   PadTransformFrame* out);
  int (*read_port_raw)(void* user, uint32_t port, uint16_t* buttons, uint32_t* axes);
};

void input_update_pads();
int pad_input_compose(const PadSourceOps* ops, uint32_t port, PadFrame* out);
int pad_compose_report(uint32_t port, PadFrame* out, int held, int raw);
uint32_t pad_compose_with_policy(uint32_t port, uint32_t player, uint32_t mode, uint32_t device_bound,
                                 uint32_t keyboard_dpad, uint32_t dev, const HostPadSlot& slot, uint16_t buttons,
                                 uint32_t axes);
void pad_apply_forced_buttons(uint16_t buttons);
// The frame pad_apply_forced_buttons gives port 0 for a forced word (the
// policy's mode, the d-pad on the left stick in analog mode, JogCon's type).
PadFrame pad_forced_frame(uint16_t buttons);
// The local port's frame for a netplay session: pad_compose_report without
// the hold and raw paths; 0 (and a neutral frame) for a slot with no device.
int pad_compose_netplay(uint32_t port, PadFrame* out);
// Hands one composed frame to the port: buttons, sticks, neGcon values, type.
void pad_frame_apply(uint32_t port, const PadFrame& frame);
void hold_pads_apply();
// Forgets the PSX_HOLD_PADS reading (tests).
void hold_pads_reset();

// The serial-port setters the pipeline and the slots drive. Tests record
// them; null restores the serial port's own.
struct PadPortOps {
  void (*set_buttons)(int32_t port, uint16_t buttons);
  void (*set_sticks)(int32_t port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
  void (*set_negcon)(int32_t port, uint8_t v1, uint8_t v2, uint8_t v3);
  void (*queue_type)(int32_t port, int32_t type);
  void (*set_type)(int32_t port, int32_t type, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
  void (*set_attached)(int32_t port, int32_t attached);
  void (*set_dualshock)(int32_t port, int32_t enabled);
  uint8_t (*get_rumble)(int32_t port, uint8_t* small, uint8_t* large);
};
void pad_port_ops_set(const PadPortOps* ops);
const PadPortOps& pad_port_ops();

// ---- rumble ----
// The per-frame rumble step: the game's motor values go to the slots' gamepads.
void rumble_step();
// The mod host API's extra rumble for a player (8 frames); 1 when stored.
int host_rumble_pulse_set(int32_t player, int32_t small, int32_t large);
void rumble_reset();
// PSX_RUMBLE_TRACE, read once: on unless "0" or empty.
bool rumble_trace_enabled();
