#pragma once
// High-resolution display windows: when VRAM stays at 1x because the full
// scaled surface does not fit, the displayed columns get render targets of
// their own at the internal scale (at most four, kept for the run).
#include <cstdint>

struct GlHiresTile;

// The window to read the display columns [x0, x1) from, creating or merging
// windows when needed; null when that display presents at 1x.
const GlHiresTile* hires_window_fit(int32_t x0, int32_t x1);
// Creates a window over [x0, x1), filled from VRAM and the tiles it overlaps,
// and drops the tiles whose bit is set in replace_mask; null when it does not
// fit the texture limit, the budget or the four-tile table.
const GlHiresTile* hires_window_alloc(int32_t x0, int32_t x1, uint32_t replace_mask);
