#pragma once
// The hotkey map of config.ini's [KeyMap] section: up to four key bindings for
// each of the ten host actions (HostKeymapAction, app/host_services.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/host_services.h"
#include "state/hooks/host_keys.h"

inline constexpr int kHostKeymapActions = 10;

struct HostKeyBinding {
  uint32_t key;       // key code
  uint32_t scancode;  // 0 when unknown
  uint32_t mods;      // only the Shift 0x0003, Ctrl 0x00C0 and Alt 0x0300 bits
};
struct HostKeymapEntry {
  HostKeyBinding bindings[4];
  int32_t count;
  int32_t unbound;  // named in the file without a usable binding: no default
};

// Reads the [KeyMap] lines of a config.ini text into the table (no defaults).
void host_keymap_parse(const std::string& text);
// Gives each action that has no binding and is not unbound its defaults.
void host_keymap_defaults();
const HostKeymapEntry* host_keymap_entry(int32_t action);
// The table as a config.ini that reads back to the same bindings.
std::string host_keymap_file_text();
bool host_keymap_match_key(int32_t action, int32_t key, uint16_t mod);
bool str_equal_nocase(const char* text, const char* name);
