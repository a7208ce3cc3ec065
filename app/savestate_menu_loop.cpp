// While the menu is open the guest stands still: this loop owns the main
// thread until the menu closes, keeping the window responsive and the freeze
// watch paused so the wait is not taken for a hang.
#include "app/savestate_menu_loop.h"

#include <cstdio>
#include <cstdlib>

#include "app/frame_hook.h"
#include "app/host_input.h"
#include "app/host_pacing.h"
#include "app/host_services.h"
#include "app/host_window.h"
#include "app/present_pixels.h"
#include "app/runtime_shutdown.h"
#include "app/startup_settings.h"
#include "diag/crash.h"
#include "diag/freeze.h"
#include "gl/present.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "state/netplay.h"
#include "state/savestate.h"
#include "state/savestate_links.h"
#include "state/savestate_slots.h"

namespace {

constexpr int32_t kSlots = 12;
// Printable keys carry their ASCII value as the SDL keycode, so they can be compared with
// character literals.
constexpr int32_t kKeyReturn = 13, kKeyEscape = 27, kKeyBackspace = 8, kKeySpace = 32, kKeyMinus = '-',
                  kKeyEquals = '=', kKeyL = 'l', kKeyS = 's';
// Keys without a character use SDL's form: the scancode with bit 30 set, so Right, scancode 0x4F,
// is 0x4000004F.
constexpr int32_t kKeyRight = 0x4000004F, kKeyLeft = 0x40000050, kKeyDown = 0x40000051, kKeyUp = 0x40000052;
// Covers both Shift keys: bit 0 is the left one, bit 1 the right one.
constexpr uint16_t kModShift = 0x0003;
constexpr int kPadSouth = 0, kPadEast = 1, kPadWest = 2, kPadUp = 11, kPadDown = 12, kPadLeft = 13, kPadRight = 14;
constexpr int kAxisLeftX = 0;
constexpr int32_t kStickThreshold = 16000;
constexpr uint32_t kRepeatMs = 160;

// Button levels from the previous poll, so that a held button acts once, plus the direction and
// time of the last move for the repeat.
struct PadEdges {
  int32_t south = 0, west = 0, close = 0, hotkey = 0;
  int32_t last_dir = 0;
  uint32_t last_move = 0;
};
PadEdges g_pad;
uint8_t g_pad_hotkey_latch = 0;
uint32_t g_pass_limit = 0;

uint32_t now_ms() {
  return static_cast<uint32_t>(sdl::GetTicks());
}

// The double modulo wraps both ways, since C++ keeps the sign of a remainder: -1 gives -1, then
// 11, and 12 gives 0.
void select(int32_t slot) {
  g_savestate_selected_slot = ((slot % kSlots) + kSlots) % kSlots;
  savestate_menu_set(g_savestate_menu_open, g_savestate_selected_slot);
}

// Clearing the open flag is what ends the modal loop, at its next test of the flag.
void close_menu(bool notice) {
  g_savestate_menu_open = 0;
  savestate_menu_set(0, g_savestate_selected_slot);
  if (notice) host_osd_toast("Save states closed", 800);
}

// Held keys do not repeat here, unlike pad directions. The opener key is dropped before any other
// test, so the key that opened the menu cannot close it or pick a slot while it is still recorded.
void on_key_down(const sdl::Event& e) {
  if (e.repeat) return;
  if (g_savestate_menu_opener_key != 0 && e.key == g_savestate_menu_opener_key) return;
  // The number row maps onto the slots from left to right: '1' is slot 0, '9' slot 8, then '0',
  // '-' and '=' give 9, 10 and 11. These come before the hotkey test, so a menu hotkey bound to
  // one of them selects instead of closing.
  if (e.key >= '1' && e.key <= '9') {
    select(e.key - '1');
    return;
  }
  if (e.key == '0') return select(9);
  if (e.key == kKeyMinus) return select(10);
  if (e.key == kKeyEquals) return select(11);
  if (host_keymap_match(HK_SAVE_STATE_MENU, e.key, e.scancode, e.mod) || e.key == kKeyEscape ||
      e.key == kKeyBackspace) {
    close_menu(true);
    return;
  }
  if (e.key == kKeyLeft || e.key == kKeyUp) return select(g_savestate_selected_slot - 1);
  if (e.key == kKeyRight || e.key == kKeyDown) return select(g_savestate_selected_slot + 1);
  if (e.key == kKeyReturn || e.key == kKeySpace) {
    savestate_menu_perform((e.mod & kModShift) ? 1 : 0);
    return;
  }
  if (e.key == kKeyL) savestate_menu_perform(0);
  if (e.key == kKeyS) savestate_menu_perform(1);
}

// Starts over with all pads instead of finding the one that left: the stale instance ids are
// cleared before a slot is opened again.
void gamepads_removed() {
  controllers_close();
  for (HostPadSlot& slot : g_host_pad_slots) slot.instance = -1;
  controller_open_slot();
}

// Returns false when the queue held a quit (which does not return).
void drain_events() {
  sdl::Event e;
  // The flag is tested before the poll, so events queued behind the one that closed the menu stay
  // in the queue.
  while (g_savestate_menu_open && sdl::PollEvent(&e)) {
    mouse_policy_handle_event(e);
    switch (e.type) {
      case sdl::EVENT_QUIT:
        // Returns only while a save waits for its safe point: the menu
        // closes so that the guest reaches it.
        host_window_close(sdl::GetTicks());
        close_menu(false);
        break;
      case sdl::EVENT_KEY_UP:
        savestate_menu_key_up(e.key);
        break;
      case sdl::EVENT_GAMEPAD_ADDED:
        controller_open_slot();
        break;
      case sdl::EVENT_GAMEPAD_REMOVED:
        gamepads_removed();
        break;
      case sdl::EVENT_KEY_DOWN:
        on_key_down(e);
        break;
      default:
        break;
    }
  }
}

// Works on levels, not events. With no pad in slot 0, the buttons read as up and the stick as
// centred.
void poll_gamepad() {
  auto* pad = static_cast<SDL_GameController*>(g_host_pad_slots[0].gamepad);
  auto button = [&](int b) { return pad && sdl::GetGamepadButton(pad, b) ? 1 : 0; };
  const int32_t x = pad ? sdl::GetGamepadAxis(pad, kAxisLeftX) : 0;
  int32_t dir = 0;
  if (button(kPadLeft) || button(kPadUp) || x < -kStickThreshold) dir = -1;
  // Tested second, so right or down wins when opposite directions are held.
  if (button(kPadRight) || button(kPadDown) || x > kStickThreshold) dir = 1;
  const int32_t south = button(kPadSouth), west = button(kPadWest), east = button(kPadEast);
  const int32_t hotkey = pad_hotkey_pressed(1, static_cast<uint32_t>(g_hotkey_save_state_menu)) ? 1 : 0;

  bool hotkey_close = false;
  // The hotkey that opened the menu may still be down; it must be seen released once before a new
  // press can close the menu.
  if (g_pad_hotkey_latch) {
    if (!hotkey) g_pad_hotkey_latch = 0;
  } else {
    hotkey_close = hotkey && !g_pad.hotkey;
  }
  const int32_t close = (east || hotkey_close) ? 1 : 0;
  if (south && !g_pad.south) savestate_menu_perform(0);
  // The flag is read again because an accepted load has just closed the menu: with both buttons
  // pressed in one poll, the save runs only if the load was refused.
  if (west && !g_pad.west && g_savestate_menu_open) savestate_menu_perform(1);
  if (close && !g_pad.close && g_savestate_menu_open) close_menu(true);
  g_pad.south = south;
  g_pad.west = west;
  g_pad.close = close;
  g_pad.hotkey = hotkey;

  if (!g_savestate_menu_open) return;
  // Centring forgets the direction, so the next push moves at once without waiting for the repeat.
  if (dir == 0) {
    g_pad.last_dir = 0;
    return;
  }
  const uint32_t now = now_ms();
  // A new direction moves immediately, a held one every 160 ms: after a move at 1000, a poll at
  // 1159 does nothing and one at 1160 moves. The unsigned difference stays right when the 32-bit
  // clock wraps.
  if (dir != g_pad.last_dir || now - g_pad.last_move >= kRepeatMs) {
    g_savestate_selected_slot = ((g_savestate_selected_slot + dir) % kSlots + kSlots) % kSlots;
    savestate_menu_set(1, g_savestate_selected_slot);
    g_pad.last_dir = dir;
    g_pad.last_move = now;
  }
}

}  // namespace

void savestate_menu_pass_limit_set(uint32_t passes) {
  g_pass_limit = passes;
}

int savestate_menu_perform(int32_t save) {
  const int32_t slot = g_savestate_selected_slot;
  if (savestate_game_mode_blocked() || !title_profile_allows()) {
    host_osd_toast("Save states are unavailable in this game mode", 1800);
    return 0;
  }
  int accepted = 0;
  if (save) {
    if (netplay_active()) {
      if (netplay_is_host())
        accepted = netplay_savestate_save(slot);
      else
        host_osd_toast("Save states are host-only in netplay", 1500);
    } else {
      accepted = savestate_request_save(slot);
    }
  } else {
    // Only a load needs a filled slot. The message counts from 1, so slot 0 is shown as "Slot 1".
    if (!savestate_slot_exists(slot)) {
      char text[32];
      std::snprintf(text, sizeof text, "Slot %d is empty", slot + 1);
      host_osd_toast(text, 1200);
      return 0;
    }
    mouse_policy_release();
    pad_quiet_stamps_set();
    if (netplay_active()) {
      if (netplay_is_host())
        accepted = netplay_savestate_load(slot);
      else
        host_osd_toast("Save states are host-only in netplay", 1500);
    } else {
      accepted = savestate_request_load(slot);
    }
  }
  // A queued request needs the guest running again, so acceptance closes the menu; a refusal
  // leaves it open for another choice.
  if (accepted && g_savestate_menu_open) close_menu(false);
  return accepted ? 1 : 0;
}

void host_menu_present() {
  rewind_tick(sdl::GetTicks());
  if (g_gl_ready) {
    set_interpolation_paused(1);
    present_hold_last();
    return;
  }
  SDL_Renderer* renderer = host_sdl_renderer();
  if (!renderer) return;
  // The back buffer's content is undefined after a present, so each pass clears it, redraws the
  // held picture and puts the overlays on top.
  sdl::SetRenderDrawColor(renderer, 0, 0, 0, 255);
  sdl::RenderClear(renderer);
  present_redraw_last(renderer);
  host_overlays_present_sdl(renderer);
  sdl::RenderPresent(renderer);
}

void savestate_menu_run() {
  mouse_policy_pump(host_game_window(), 0);
  mouse_policy_release();
  freeze_watch_pause(1);
  if (g_savestate_menu_open) {
    // Set on each entry, together with fresh edges, so nothing from an earlier visit leaks in.
    g_pad_hotkey_latch = 1;
    g_pad = PadEdges{};
    uint32_t passes = 0;
    while (g_savestate_menu_open) {
      drain_events();
      if (g_savestate_menu_open) poll_gamepad();
      // Skips the present and the delay once input has closed the menu.
      if (!g_savestate_menu_open) break;
      host_menu_present();
      sdl::Delay(8);
      // A limit of 3 leaves after the third presented pass, with the menu flag still set.
      if (g_pass_limit && ++passes >= g_pass_limit) break;
    }
  }
  // Both ways out of the loop come through here, so the pause above is always undone.
  freeze_watch_pause(0);
  mouse_policy_release();
  pad_quiet_stamps_set();
}

// Rewind is absent: rewind_open never answers true, so this loop's body
// never runs; it keeps the shape the front end expects.
void rewind_modal_loop() {
  if (!rewind_open()) return;
  mouse_policy_release();
  freeze_watch_pause(1);
  while (rewind_open()) {
    sdl::Event e;
    // Empties the whole queue before rewind_open is asked again, unlike drain_events, which stops
    // at the closing event.
    while (sdl::PollEvent(&e)) {
      mouse_policy_handle_event(e);
      if (e.type == sdl::EVENT_QUIT) host_window_close(sdl::GetTicks());
      if (e.type == sdl::EVENT_KEY_DOWN && !e.repeat && host_keymap_match(HK_REWIND, e.key, e.scancode, e.mod))
        rewind_begin();
      if (e.type == sdl::EVENT_GAMEPAD_ADDED) controller_open_slot();
      if (e.type == sdl::EVENT_GAMEPAD_REMOVED) gamepads_removed();
    }
    rewind_nav_input(0, 0, 0, 0);
    host_menu_present();
    sdl::Delay(8);
  }
  freeze_watch_pause(0);
  mouse_policy_release();
  pad_quiet_stamps_set();
}
