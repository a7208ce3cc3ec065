// Settings of the execution core that start-up takes from the game
// configuration: cycle scale, vsync-poll sites, precise slices, draw-distance
// clamps, idle skip and the text image bounds.
#pragma once

#include <cstdint>

// The idle-skip switch (-1 until start-up decides, 0 off, above 0 on) and the
// physical low bound of the game's text image (default 0x10000).
#include "include/psx_runtime.h"

// Reads PSX_PRECISE_SLICE once.
void precise_slice_init();
// Horizon sites of the vsync-poll service (at most 48 each; 0 and repeats ignored).
void vsync_hle_site_add(uint32_t address);
void vsync_hle_extra_site_add(uint32_t address);

// Guest cycle scale: factor 1..64, optionally only while memory conditions hold.
using OverclockReader = uint32_t (*)(uint32_t address, uint32_t bytes);
void overclock_loading_only(int32_t on);
void overclock_conditions_clear();
void overclock_reader_set(OverclockReader reader);
int overclock_condition_add(uint32_t address, uint32_t size, uint32_t mask, uint32_t value);
void overclock_set(uint32_t factor);
uint32_t overclock_factor();

struct DrawDistanceClamp {
  uint32_t address;
  uint32_t expected;
  int32_t reg;
  int32_t max;
};
// Keeps at most 256 sites, sorted by address; returns how many.
int draw_distance_clamp_load(const DrawDistanceClamp* sites, int count);
