#pragma once
// The environment switches a process reads once and then keeps: the core's
// (core/env) and the pad pipeline's own readings of PSX_HOLD_PADS and
// PSX_RUMBLE_TRACE. Forgetting them all makes the next reader, a later test
// or a demo child (a copy of the test process), read its own environment.
#include "app/host_input.h"
#include "core/env.h"

namespace qrtest {

inline void forget_switch_readings() {
  env_cache_reset();
  hold_pads_reset();
  rumble_reset();
}

}  // namespace qrtest
