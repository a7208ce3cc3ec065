// The host's rebindable hotkeys, and the names the SAVE STATES menu shows.
#pragma once

#include <cstddef>
#include <cstdint>

enum HostKeymapAction : int32_t {
  HK_FULLSCREEN = 0,
  HK_TURBO = 1,
  HK_VOLUME_UP = 2,
  HK_VOLUME_DOWN = 3,
  HK_DISPLAY_PERF = 4,
  HK_REWIND = 5,
  HK_SAVE_STATE_MENU = 6,
  HK_SCANLINES = 7,
  HK_TURBO_TOGGLE = 8,
  HK_CAPTURE_MARK = 9,
};

// Text of the action's first binding, e.g. "Ctrl+M"; always terminated.
const char* host_keymap_describe(int32_t action, char* buffer, size_t size);
