// Stand-in for the host front end's input mapping, pads, hotkey map, menus,
// reports and frame-skip features until they are built: no device is read,
// no hotkey matches, nothing is skipped and no menu opens.
#include "app/host_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB int32_t g_input_deadzone = 3277;
QR_STUB void input_map_load(const char*) {}
QR_STUB int controller_config_load() { return 1; }
QR_STUB int controller_open_slot() { return 1; }
QR_STUB void input_update_pads() {}
QR_STUB void hold_pads_apply() {}
QR_STUB void pad_apply_forced_buttons(uint16_t) {}
QR_STUB void mod_controller_source_poll_reset() {}
QR_STUB uint16_t keybind_button_mask(const uint8_t*, int32_t) { return 0xFFFF; }
QR_STUB void keybind_latch_update(const uint8_t*, uint8_t*) {}
QR_STUB int pad_hotkey_pressed(int32_t, uint32_t) { return 0; }
QR_STUB int pad_hotkey_no_modifier(int32_t) { return 0; }

QR_STUB void mouse_policy_reset() {}
QR_STUB void mouse_policy_release() {}
QR_STUB bool mouse_policy_active() { return false; }
QR_STUB void mouse_policy_pump(SDL_Window*, int32_t) {}
QR_STUB bool mouse_policy_handle_event(const sdl::Event&) { return false; }

QR_STUB void host_keymap_load(const char*) {}
QR_STUB bool host_keymap_match(int32_t, int32_t, int32_t, uint16_t) { return false; }
QR_STUB bool host_keymap_held(int32_t, const uint8_t*, uint16_t) { return false; }

QR_STUB void display_settings_dialog() {}
QR_STUB void controller_settings_dialog() {}
QR_STUB void savestate_menu_run() {}
QR_STUB void rewind_modal_loop() {}

QR_STUB void frame_report_step() {}
QR_STUB void perf_diag_step() {}
QR_STUB void fps_telemetry_step() {}
QR_STUB void fps_readout_toggle() {}
QR_STUB void post_load_probe_step(int32_t, int32_t) {}
QR_STUB void smooth60_step(uint32_t*, int32_t, int32_t, int32_t) {}
QR_STUB void fmv_blank_step(int32_t) {}
QR_STUB int32_t g_fmv_blank_countdown = 0;
QR_STUB void netplay_present_gap_sample() {}

QR_STUB int32_t ff_latched = 0;
QR_STUB int32_t ff_speed() { return 4; }
QR_STUB int32_t load_accel_step() { return 0; }
QR_STUB int32_t fmv_skip_step() { return 0; }
QR_STUB int32_t fast_forward_step() { return 0; }
QR_STUB int32_t load_accel_pacing(int32_t) { return 0; }
QR_STUB void rumble_step() {}
