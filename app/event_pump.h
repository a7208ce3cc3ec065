#pragma once
// The SDL event pump of the host frame, the fixed keys, the hotkey actions and
// the two modal boxes every host dialog uses.
#include <cstdint>
#include <string>
#include <vector>

// Drains the event queue; true once it is empty. A window close ends the
// process with status 0 after the orderly shutdown.
bool host_event_pump();
// A modal box with the single button "OK", captioned with the game window's
// title ("Cindermoss" without a window).
void host_message_box(const char* text);
// A modal information box over the main window, one button per caption;
// the index of the button pressed, -1 when closed or not shown.
int32_t host_choice_box(const char* title, const char* text, const std::vector<std::string>& buttons);
// The full path of the port settings file, as the menus show it.
std::string port_settings_path_text();
