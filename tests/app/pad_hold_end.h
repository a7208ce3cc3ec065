// Ends the pad hold that closing a menu or a dialog, or a load, starts: it
// lasts up to 700 ms of wall time and would swallow the next test's input.
#pragma once

#include <cstdint>

#include "app/frame_hook.h"

inline void end_pad_hold() {
  pad_hold_clock_set([]() -> uint32_t { return UINT32_MAX; });
  pad_input_hold_active();  // asked past its end, the hold clears itself
  pad_hold_clock_set(nullptr);
}
