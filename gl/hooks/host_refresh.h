// What the present paths ask the host front end about its refresh.
#pragma once

#include <cstdint>

// True when driver vsync paces the guest (lockstep, interpolation, pacer,
// vsync mode, stall fallback and the 2 % rule).
bool host_driver_vsync_applies();
