// The event pump: window close, the fixed function keys with their boxes,
// the hotkey actions and gamepad arrivals, once per host frame.
#include "app/event_pump.h"

#include <cstdio>
#include <cstdlib>

#include "app/cli.h"
#include "app/frame_hook.h"
#include "app/host_access.h"
#include "app/host_input.h"
#include "app/host_pacing.h"
#include "app/host_services.h"
#include "app/host_window.h"
#include "app/player_notices.h"
#include "app/port_settings.h"
#include "app/runtime_shutdown.h"
#include "app/startup_settings.h"
#include "devices/cdrom.h"
#include "diag/latency.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "state/netplay.h"

namespace {

constexpr int32_t kKeyF1 = 0x4000003A, kKeyF2 = 0x4000003B, kKeyF5 = 0x4000003E, kKeyF8 = 0x40000041,
                  kKeyF9 = 0x40000042, kKeyF12 = 0x40000045, kKeyEscape = 27, kKeyC = 0x63;
constexpr uint16_t kModCtrlAltGui = 0x0FC0, kModCtrl = 0x00C0;

bool is_fixed_key(int32_t key) {
  return key == kKeyF1 || key == kKeyF2 || key == kKeyF5 || key == kKeyF8 || key == kKeyF9;
}

void diagnostics_box() {
  int w = 0, h = 0;
  sdl::GetWindowSize(host_game_window(), &w, &h);
  // SDL's last error text is whatever call failed last, long before the box
  // and unrelated to it ("That operation is not supported"): the box leaves
  // it out rather than show it as the state of the program.
  std::string text = "Native port diagnostics\nWindow: " + std::to_string(w) + " x " + std::to_string(h) +
                     "\nRenderer: " + (g_gl_ready ? "OpenGL" : "Software fallback") +
                     "\nInternal scale: " + std::to_string(g_internal_scale) + "x\nSettings: " +
                     port_settings_path_text();
  host_message_box(text.c_str());
}

void settings_menu() {
  const int32_t answer =
      host_choice_box("Game settings",
                      "F1: Interface / settings\nF2: Display\nF8: Controllers and button mapping\nF9: "
                      "Diagnostics\nF5: Cheat status\nChanges are saved separately for this game.",
                      {"Display", "Controllers", "Diagnostics", "Close"});
  if (answer == 0) {
    display_settings_dialog();
  } else if (answer == 1) {
    controller_settings_dialog();
  } else if (answer == 2) {
    const std::string text = "Settings file:\n" + port_settings_path_text();
    host_message_box(text.c_str());
  }
}

void fixed_key(int32_t key) {
  if (netplay_active()) {
    host_message_box("Settings cannot be changed during netplay.");
    return;
  }
  freeze_watch_pause(1);
  if (key == kKeyF1)
    settings_menu();
  else if (key == kKeyF2)
    display_settings_dialog();
  else if (key == kKeyF5)
    host_message_box("Cheats are not implemented in this build.\nThis menu does not apply cheat codes.");
  else if (key == kKeyF8)
    controller_settings_dialog();
  else
    diagnostics_box();
  freeze_watch_pause(0);
  mouse_policy_release();
  pad_quiet_stamps_set();
}

void reinsert_cd() {
  std::printf("[DEBUG] Forzando reinserci\xC3\xB3n de CD...\n");
  std::fflush(stdout);
  cdrom_reinsert();
  host_osd_toast("CD reinsert", 1500);
}

// The hotkey tests of a press that is not a repeat; the first match ends it.
void hotkeys(const sdl::Event& e) {
  auto match = [&](int32_t action) { return host_keymap_match(action, e.key, e.scancode, e.mod); };
  if (match(HK_REWIND)) {
    mouse_policy_release();
    rewind_begin();
    return;
  }
  if (match(HK_SAVE_STATE_MENU)) {
    mouse_policy_release();
    mouse_policy_release();
    if (rewind_open()) return;
    savestate_menu_toggle(e.key);
    return;
  }
  if (e.key == kKeyC && (e.mod & kModCtrl)) {
    reinsert_cd();
    return;
  }
  if (match(HK_TURBO_TOGGLE)) {
    fast_forward_toggle();
    return;
  }
  if (match(HK_CAPTURE_MARK)) {
    host_osd_toast("Capture mark needs a debug-tools build", 2000);
    return;
  }
  if (match(HK_DISPLAY_PERF)) {
    fps_readout_toggle();
    return;
  }
  if (match(HK_SCANLINES)) {
    float strength = 0.0f;
    const int on = scanlines_get(&strength);
    scanlines_set(!on, strength);
    char text[48];
    std::snprintf(text, sizeof text, "Scanlines %s", scanlines_get(nullptr) ? "on" : "off");
    host_osd_toast(text, 1200);
    return;
  }
  if (match(HK_VOLUME_UP)) {
    volume_step(5);
    return;
  }
  if (match(HK_VOLUME_DOWN)) {
    volume_step(-5);
    return;
  }
  // The screenshot key is fixed, as the function keys of the boxes are.
  if (e.key == kKeyF12 && (e.mod & kModCtrlAltGui) == 0) {
    screenshot_key();
    return;
  }
  if (match(HK_FULLSCREEN)) {
    const int current = host_fullscreen_mode_current();
    int preferred = g_video_fullscreen == 0 ? 1 : g_video_fullscreen;
    const int target = current != 0 ? 0 : preferred;
    const int status = host_set_fullscreen_mode(host_game_window(), target);
    host_osd_toast(status != 0 ? "Fullscreen change failed" : current == 0 ? "Fullscreen" : "Windowed", 1500);
  }
}

void key_down(const sdl::Event& e) {
  const bool plain = (e.mod & kModCtrlAltGui) == 0 && !e.repeat;
  if (plain && is_fixed_key(e.key)) {
    fixed_key(e.key);
    return;
  }
  if (e.key == kKeyEscape && netplay_active()) {
    host_exit_with_reason("netplay_escape");
    return;
  }
  if (!e.repeat) {
    hotkeys(e);
    return;
  }
  // Auto-repeat reaches only the CD reinsert chord and the volume keys.
  if (e.key == kKeyC && (e.mod & kModCtrl)) {
    reinsert_cd();
    return;
  }
  if (host_keymap_match(HK_VOLUME_UP, e.key, e.scancode, e.mod)) {
    volume_step(5);
    return;
  }
  if (host_keymap_match(HK_VOLUME_DOWN, e.key, e.scancode, e.mod)) volume_step(-5);
}

}  // namespace

std::string port_settings_path_text() {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(g_port_settings.path, ec);
  return (ec ? g_port_settings.path : p).string();
}

bool host_event_pump() {
  player_notices_poll();
  host_window_close_poll(sdl::GetTicks());
  sdl::Event e;
  while (sdl::PollEvent(&e)) {
    if (mouse_policy_handle_event(e)) continue;
    switch (e.type) {
      case sdl::EVENT_QUIT:
        if (netplay_active()) {
          host_exit_with_reason("sdl_window_close");
        } else {
          host_window_close(sdl::GetTicks());
        }
        break;
      case sdl::EVENT_GAMEPAD_ADDED:
        controller_open_slot();
        break;
      case sdl::EVENT_GAMEPAD_REMOVED:
        if ((g_host_pad_slots[0].gamepad && g_host_pad_slots[0].instance == e.which) ||
            (g_host_pad_slots[1].gamepad && g_host_pad_slots[1].instance == e.which)) {
          controllers_close();
          controller_open_slot();
        }
        break;
      case sdl::EVENT_KEY_DOWN:
        key_down(e);
        break;
      case sdl::EVENT_KEY_UP:
        // A short tap's release often comes in the same drain as the press
        // that opened the menu; the menu loop would wait for it in vain and
        // take the next tap of that key for the rest of the same press.
        savestate_menu_key_up(e.key);
        break;
      default:
        break;
    }
  }
  return true;
}

void host_message_box(const char* text) {
  // The caption is the window's own title, so that box and window name the
  // same game.
  const std::string& title = host_window_title();
  host_choice_box(title.empty() ? "Cindermoss" : title.c_str(), text, {"OK"});
}

int32_t host_choice_box(const char* title, const char* text, const std::vector<std::string>& buttons) {
  // A box closed by a stop signal answers -1 (nothing chosen); the guest's
  // next safe point then ends the run as it does without a box.
  return host_show_box(sdl::MESSAGEBOX_INFORMATION, host_game_window(), title, text, buttons);
}
