#pragma once
// Host front-end services of the input, hotkey, menu, report and frame-skip
// parts that the frame work, the event pump and start-up call.
#include <cstdint>

#include "state/hooks/host_keys.h"

struct SDL_Window;
namespace sdl {
struct Event;
}

// ---- input mapping and pads ----
// The global stick deadzone, 0..32767; a slot's own below 1 defers to it.
extern int32_t g_input_deadzone;
void input_map_load(const char* argv0);
int controller_config_load();
int controller_open_slot();
void input_update_pads();
void hold_pads_apply();
void pad_apply_forced_buttons(uint16_t buttons);
void mod_controller_source_poll_reset();
// The player's keyboard binding word (active-low, 0xFFFF nothing).
uint16_t keybind_button_mask(const uint8_t* keyboard_state, int32_t player);
// Latches the keyboard state for this frame into a 512-byte copy.
void keybind_latch_update(const uint8_t* keyboard_state, uint8_t* copy);
// 1 while the gamepad hotkey chord is held.
int pad_hotkey_pressed(int32_t index, uint32_t code);
// The no-modifier bit of a gamepad hotkey index.
int pad_hotkey_no_modifier(int32_t index);

// ---- local mouse policy ----
void mouse_policy_reset();
void mouse_policy_release();
bool mouse_policy_active();
void mouse_policy_pump(SDL_Window* window, int32_t idle);
bool mouse_policy_handle_event(const sdl::Event& event);

// ---- hotkey map ----
void host_keymap_load(const char* path);
bool host_keymap_match(int32_t action, int32_t key, int32_t scancode, uint16_t mod);
bool host_keymap_held(int32_t action, const uint8_t* keyboard_state, uint16_t mod);

// ---- dialogs and menus ----
void display_settings_dialog();
void controller_settings_dialog();
void savestate_menu_run();
void rewind_modal_loop();

// ---- reports, probes and smoothing ----
void frame_report_step();
void perf_diag_step();
void fps_telemetry_step();
void fps_readout_toggle();
void post_load_probe_step(int32_t turbo, int32_t presented);
void smooth60_step(uint32_t* pixels, int32_t w, int32_t h, int32_t active);
void fmv_blank_step(int32_t depth24);
// The blanking rule over this frame's answers of mdec_active_within (3) and (30).
void fmv_blank_update(int32_t depth24, int recent, int old);
// The FMV blank countdown: the first frames of a 24-bit movie show black.
extern int32_t g_fmv_blank_countdown;
void netplay_present_gap_sample();
// Forgets the 60 FPS smoothing cache (blank display, after a state load).
void smooth60_forget();
// The smoothing state back to start (tests).
void smooth60_reset();
// While a rollback catches up or the admission waits: re-presents the last
// image at most once per pacer interval; answers 0 (the caller's wait).
double netplay_timing_step();
// The live re-present interval of a pacer period: period + 0.5, 8..33 ms.
uint32_t netplay_timing_interval_ms(double pacer_period_ms);
// 1 when a catch-up report slot was taken (and its line printed).
int netplay_catchup_report(uint32_t frontier_remaining);
// The present gaps of this [FPS] interval, consumed by the line.
uint32_t netplay_present_gaps_take(uint32_t* out, uint32_t capacity);
struct GpuDisplayInfo;
bool present_crop_query(const GpuDisplayInfo& info, int32_t* x, int32_t* y, int32_t* w, int32_t* h, bool* applies);
int32_t present_split_eye();

// ---- fast forward, load acceleration, FMV skipping, rumble and audio ----
extern int32_t ff_latched;
// Parses PSX_FAST_FORWARD_SPEED once: -1 unlimited, else 2..16.
int32_t ff_speed();
// The notice of the fast-forward speed, "Fast forward: 4x" or "... max", with a suffix.
void ff_speed_toast(int32_t speed, const char* suffix);
// The load-acceleration step; answers the turbo flag of this frame.
int32_t load_accel_step();
// Automatic FMV skipping; answers 1 when it acted this frame.
int32_t fmv_skip_step();
// The rules of the two steps over their inputs: the turbo flag of a frame
// (with the ring's run length), and whether FMV skipping acts this frame.
int32_t load_accel_decide(bool on, int32_t loading, uint16_t* ring_run);
int32_t fmv_skip_decide(uint32_t decodes, bool xa);
// The act: the movie's end written into the game's table, or Start held on port 0.
void fmv_skip_act();
// Fast forward over this frame's latched keyboard copy; answers 1 when it ran
// and 2 when it ran and drops this frame.
int32_t fast_forward_step(const uint8_t* latched_keys);
// FMV frame dropping while FMV skipping acted; answers 1 when this frame drops.
int32_t fmv_frame_drop(int32_t fmv_acted);
// Forget the fast-forward, load-acceleration and FMV-skip state (tests).
void fast_forward_reset();
// Load-acceleration pacing; answers 1 when it paced and 2 when it drops this frame.
int32_t load_accel_pacing(int32_t turbo);
void rumble_step();
// The per-frame audio work: FMV-skip fade, the turbo sink, the pump.
void audio_frame_step(int32_t fmv_acted, int32_t turbo);
