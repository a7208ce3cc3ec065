// The controller settings dialog: each player slot's device, pad mode, stick
// deadzone and button bindings, captured by pressing them.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/event_pump.h"
#include "app/host_input.h"
#include "app/host_services.h"
#include "app/host_window.h"
#include "app/port_settings.h"
#include "app/settings_dialogs.h"
#include "platform/sdl_layer.h"

namespace {

// The names double as the last part of the saved "map.GUID.row" keys, so renaming one orphans the
// bindings stored under the old name. map_buttons shows them as four pages of six, so the length
// has to stay 24 while the page count there is 4.
constexpr const char* kRows[24] = {"up",     "down",    "left",  "right",   "cross",    "circle",
                                   "square", "triangle", "l1",   "r1",      "l2",       "r2",
                                   "l3",     "r3",      "start", "select",  "ls_up",    "ls_down",
                                   "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right"};
// The capture loop runs while the elapsed time is at most this, so it gives up at 15000 ms, the 15
// seconds that bind_row's prompt promises.
constexpr int32_t kCaptureMs = 14999;
// SDL axes run from -32768 to 32767, so a stick has to pass about 55% of its travel before it
// counts, which keeps drift near the centre from being bound.
constexpr int kAxisThreshold = 18000;

uint64_t sdl_now() {
  return sdl::GetTicks();
}
void sdl_delay(uint32_t ms) {
  sdl::Delay(ms);
}
// capture reads the time and sleeps through this pair alone, so a replacement set by
// controller_capture_clock_set can run the timeout without real waiting.
CaptureClock g_clock{sdl_now, sdl_delay};

// The slot number is zero-based here although the dialog shows it plus one: the device kind of
// "Player 1" is stored as "player0.kind".
std::string key_of(int s, const char* name) {
  return "player" + std::to_string(s) + "." + name;
}

// The slots take the new values before the file is written, so a change works in this session even
// when saving fails. The load may close and reopen gamepads, so a pointer from slot_pad has to be
// fetched again afterwards.
void apply_and_save() {
  controller_config_load();
  if (!settings_file_save(g_port_settings))
    host_message_box("Could not save settings. Check that this game folder is writable.");
}

SDL_GameController* slot_pad(int s) {
  return static_cast<SDL_GameController*>(g_host_pad_slots[s].gamepad);
}

// An open gamepad decides the device line before the slot's kind does. With nothing open, kind 1
// reads "Keyboard", while kind 0 and a kind 2 still waiting for its pad both read "No controller
// connected".
std::string player_text(int s) {
  const HostPadSlot& slot = g_host_pad_slots[s];
  std::string device;
  if (SDL_GameController* pad = slot_pad(s)) {
    const char* name = sdl::GetGamepadName(pad);
    device = name ? name : "";
  } else {
    device = slot.kind == 1 ? "Keyboard" : "No controller connected";
  }
  return "Device: " + device + "\nMode: " + (slot.mode == 2 ? "Digital" : "Analog") +
         "\nDeadzone: " + std::to_string(slot.deadzone * 100 / 32767) + "%";
}

void choose_device(int s) {
  std::vector<std::string> buttons = {"Automatic controller", "Keyboard", "None"};
  // The list is taken once, before the box opens, so the answer still indexes the same ids if a
  // pad is plugged in or out meanwhile.
  const std::vector<int32_t> pads = sdl::GetGamepads();
  for (size_t i = 0; i < pads.size(); ++i) {
    const char* name = sdl::GetGamepadNameForID(pads[i]);
    buttons.push_back(std::to_string(i + 1) + ": " + (name ? name : "Controller"));
  }
  buttons.push_back("Cancel");
  const int32_t a = host_choice_box("Choose controller", "Connect your wired PS4 controller before opening this list.",
                                    buttons);
  // Three fixed buttons come first, then the pads, then Cancel. With two pads, answers 3 and 4
  // pick pads[0] and pads[1], and Cancel is 5, which equals 3 + 2 and returns like a closed box.
  if (a < 0 || a >= static_cast<int32_t>(3 + pads.size())) return;
  // The buttons run opposite to the stored kinds: automatic gamepad is 2, keyboard 1 and none 0.
  static constexpr const char* kKinds[] = {"2", "1", "0"};
  g_port_settings.values[key_of(s, "kind")] = a < 3 ? kKinds[a] : "2";
  // The first three choices store an empty GUID, which clears an earlier pick and lets
  // choose_gamepad take any free pad.
  g_port_settings.values[key_of(s, "guid")] = a < 3 ? std::string() : sdl::GetJoystickGUIDStringForID(pads[a - 3]);
  apply_and_save();
}

// The first pressed button, else the first axis pushed past the threshold.
std::string capture_source(SDL_GameController* pad) {
  // A button without an SDL name is passed over, because the name is what gets stored as the
  // binding.
  for (int b = 0; b < sdl::GAMEPAD_BUTTON_COUNT; ++b)
    if (sdl::GetGamepadButton(pad, b))
      if (const char* name = sdl::GetGamepadStringForButton(b)) return name;
  for (int a = 0; a < sdl::GAMEPAD_AXIS_COUNT; ++a) {
    const int v = sdl::GetGamepadAxis(pad, a);
    // The direction becomes part of the name: an axis called "leftx" gives "leftx-" at -20000 and
    // "leftx+" at 20000.
    if (v > kAxisThreshold || v < -kAxisThreshold)
      if (const char* name = sdl::GetGamepadStringForAxis(a)) return std::string(name) + (v < 0 ? "-" : "+");
  }
  // Empty means that nothing is held, which capture also uses to see that the pad has been let go.
  return {};
}

// Returns the first source pressed after the pad was seen at rest, or an empty string on Escape,
// quit, disconnection or timeout. Each way out breaks from the loop rather than returning, so the
// window title is restored in every case.
std::string capture(SDL_GameController* pad, const char* row) {
  SDL_Window* window = host_game_window();
  const uint64_t start = g_clock.now_ms();
  const std::string title = sdl::GetWindowTitle(window);
  sdl::SetWindowTitle(window, (std::string("Bind ") + row + " - press button / move stick (Esc cancels)").c_str());
  std::string found;
  // Set once nothing is held. Without it, a button still down when Begin is clicked would be bound
  // at once.
  bool released = false;
  while (g_clock.now_ms() - start <= static_cast<uint64_t>(kCaptureMs)) {
    bool stop = false;
    sdl::Event e;
    // Polling also refreshes the gamepad state that capture_source reads, so the loop needs it
    // even when no event matters.
    while (sdl::PollEvent(&e)) {
      if (e.type == sdl::EVENT_QUIT) {
        // The program still ends once the dialog returns.
        sdl::PushEvent(e);
        stop = true;
        // Another poll would hand back the quit event just pushed, and this inner loop would not
        // end.
        break;
      }
      if (e.type == sdl::EVENT_KEY_DOWN && e.key == 27) {
        stop = true;
        break;
      }
    }
    if (stop || !sdl::GamepadConnected(pad)) break;
    const std::string source = capture_source(pad);
    if (source.empty()) {
      released = true;
    } else if (released) {
      found = source;
      break;
    }
    g_clock.delay_ms(10);
  }
  sdl::SetWindowTitle(window, title.c_str());
  return found;
}

void bind_row(int s, const char* row) {
  SDL_GameController* pad = slot_pad(s);
  if (!pad) {
    host_message_box("Select a connected controller first.");
    return;
  }
  // The slot can lose or change its pad while the box and the capture run, so the instance is
  // noted now and compared afterwards.
  const int32_t instance = g_host_pad_slots[s].instance;
  const std::string text = std::string("Bind ") + row +
                           ".\nRelease the controller, then click Begin.\nPress the desired button or move a stick. "
                           "Escape cancels. Timeout: 15 seconds.";
  if (host_choice_box("Map controller button", text.c_str(), {"Begin", "Cancel"}) != 0) return;
  const std::string source = capture(pad, row);
  const HostPadSlot& slot = g_host_pad_slots[s];
  // These checks come before pad is used again below: a changed instance or an empty slot means
  // that the pointer may belong to a closed gamepad.
  if (source.empty() || slot.instance != instance || !slot.gamepad) {
    host_message_box("No binding saved. The capture was cancelled, timed out, or the controller disconnected.");
    return;
  }
  // A slot that takes any pad keeps the bindings under the open pad's GUID.
  std::string guid = slot.guid;
  if (guid.empty()) guid = sdl::GetGamepadGUIDString(pad);
  g_port_settings.values["map." + guid + "." + row] = source;
  apply_and_save();
}

void map_buttons(int s) {
  int page = 0;
  for (;;) {
    // Page 1 covers rows 6 to 11, so its third button, answer 2, is kRows[8], "l1".
    std::vector<std::string> buttons(kRows + 6 * page, kRows + 6 * page + 6);
    buttons.push_back("Next page");
    buttons.push_back("Back");
    const int a = sdl::ShowMessageBox(sdl::MESSAGEBOX_INFORMATION, host_game_window(), "Map buttons",
                                      "Choose a PS1 button or stick direction.", buttons);
    if (a == 6) {
      page = (page + 1) % 4;
    } else if (a >= 0 && a < 6) {
      bind_row(s, kRows[6 * page + a]);
    } else {
      return;
    }
  }
}

void pad_mode(int s) {
  const int32_t a = host_choice_box("PS1 pad mode", "Older games may require Digital mode.",
                                    {"Analog", "Digital", "Cancel"});
  if (a < 0 || a > 1) return;
  g_port_settings.values[key_of(s, "mode")] = a == 0 ? "1" : "2";
  apply_and_save();
}

void deadzone(int s) {
  const int32_t a = host_choice_box("Deadzone", "Choose stick deadzone", {"5%", "10%", "15%", "20%", "Cancel"});
  if (a < 0 || a > 3) return;
  // The choice becomes raw axis units in steps of a twentieth: "15%" is a = 2, and 3 * 32767 / 20
  // gives 4915.
  g_port_settings.values[key_of(s, "deadzone")] = std::to_string((a + 1) * 32767 / 20);
  apply_and_save();
}

}  // namespace

void controller_capture_clock_set(const CaptureClock* clock) {
  // Null puts SDL's clock back.
  g_clock = clock ? *clock : CaptureClock{sdl_now, sdl_delay};
}

void controller_settings_run() {
  const int32_t s = host_choice_box("Controllers", "Select player", {"Player 1", "Player 2", "Back"});
  if (s < 0 || s > 1) return;
  const std::string title = "Player " + std::to_string(s + 1);
  for (;;) {
    // Rebuilt on each turn, so the box shows the result of the choice just made.
    const std::string text = player_text(s);
    const int32_t a = host_choice_box(title.c_str(), text.c_str(),
                                      {"Choose device", "Map buttons", "Pad mode", "Deadzone", "Back"});
    switch (a) {
      case 0: choose_device(s); break;
      case 1: map_buttons(s); break;
      case 2: pad_mode(s); break;
      case 3: deadzone(s); break;
      default: return;
    }
  }
}
