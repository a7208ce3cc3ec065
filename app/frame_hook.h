#pragma once
// The host's side of every guest VBlank: the frame hook the GPU calls, the
// per-frame work it runs, and the small predicates they share.
#include <cstdint>

struct HostFrameResult {
  int32_t lockstep;        // a netplay session is active this frame
  int32_t skipped;         // the frame was not presented
  int32_t forced_buttons;  // netplay's forced pad word, -1 for none
};

// The per-VBlank host step (registered with set_frame_callback).
void host_frame_hook();
// The per-frame host work; fills the result.
void host_frame_work(HostFrameResult* result);
// Applies the swap interval to the live renderers (the 2 % rule, else 0).
void host_update_swap_interval();
// True when the wall-clock pacer runs (false while temporal blending owns pacing).
bool host_pacer_enabled();
// True when pad input may reach the game this frame.
bool host_input_unblocked();
// True when all ten values are 0.
bool pad_frame_is_neutral(const uint32_t values[10]);
// The SDL gamepad buttons of slot 0 withheld from the game this frame for the
// gamepad hotkeys.
uint32_t pad_hotkey_excluded_set();

// Opens the save-state menu, or closes it with its notice; a key that opened
// it is remembered (0: a gamepad hotkey).
void savestate_menu_toggle(int32_t opener_key);
// A key came up: the menu's opener is released, wherever the release was
// seen (the event pump or the menu loop).
void savestate_menu_key_up(int32_t key);
// Flips the fast-forward latch and shows its notice.
void fast_forward_toggle();
// Stops rumble and closes both slots' gamepads.
void controllers_close();
// 1 while pad input is held back after a menu or dialog.
int32_t pad_input_hold_active();
// Sets the pad-quiet stamps (now + 90 ms, now + 700 ms) a dialog leaves behind.
void pad_quiet_stamps_set();
// Tests: the millisecond clock of the pad hold (null: SDL's ticks).
void pad_hold_clock_set(uint32_t (*now_ms)());

// 1 while fast forward, load acceleration or FMV skipping runs this frame.
extern int32_t g_fast_active;
// The save-state menu's open flag and selected slot.
extern uint8_t g_savestate_menu_open;
extern int32_t g_savestate_selected_slot;
extern int32_t g_savestate_menu_opener_key;  // the key that opened the menu, 0 for none
// The last display aspect handed to the presenters.
extern uint32_t g_present_aspect_w, g_present_aspect_h;
// Forces the next present (after a load) and the black frame of a blank period.
extern uint8_t g_present_invalidated, g_present_blanked;

// ---- rings the accessors read by sequence number ----
struct PresentRingEntry {
  uint32_t frame;
  uint16_t display_w, display_h, presented_w, nw_extra;
  uint8_t route, fallback, game_mode, present_native_43;
  int32_t since_3d;
  uint16_t last_world3d, last_ovh;
  uint8_t backdrop_veto;
  uint8_t pad[3];
};
static_assert(sizeof(PresentRingEntry) == 28);
struct LoadTransitionEntry {
  uint32_t frame;
  uint32_t ticks_ms;
  uint16_t load_run;
  uint8_t reading, loading, turbo;
  uint8_t pad[3];
};
static_assert(sizeof(LoadTransitionEntry) == 16);

inline constexpr uint32_t kPresentRingSize = 4096;
inline constexpr uint32_t kLoadRingSize = 512;

void present_ring_record(const PresentRingEntry& e);
// Rewrites the newest entry (a native-wide render that fell back to route 3).
void present_ring_rewrite_last(const PresentRingEntry& e);
uint64_t present_ring_count();
int present_ring_get(uint64_t seq, PresentRingEntry* out);
// Appends an entry only when (reading, loading, turbo) changed.
void load_transition_note(uint16_t load_run, uint8_t reading, uint8_t loading, uint8_t turbo);
uint64_t load_transition_count();
int load_transition_get(uint64_t seq, LoadTransitionEntry* out);

// Forgets the per-run state of the hook and the frame work (tests).
void host_frame_state_reset();
