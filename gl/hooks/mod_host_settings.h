// The mod host setters a render-pass feature calls (the host front end owns
// them): each answers 1 when it took the value, 0 with its refusal line.
#pragma once

#include <cstdint>

int mod_host_set_interpolation_source(uint32_t source);  // 0 every guest VBlank, 1 guest frame flips
int mod_host_set_interpolation_blend(uint32_t blend);    // 0 crossfade, 1 clarity, 2 hold
int mod_host_set_interpolated_fps(uint32_t rate);        // 0 the display refresh, else 60..1000
