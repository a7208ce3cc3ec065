#pragma once
// Dynamic resolution inside the renderer: the resize itself and what the
// renderer's start-up and the render thread call.
#include <cstdint>

// Builds the resample programs and the 1x copy target once per context; 1 on success.
int32_t dynres_prepare_levels();
// Carries every scaled surface to `level` (clamped to 1..ceiling); 1 when the
// internal scale is now that level.
int32_t dynres_resize(int32_t level);
// 1 when the request went into the render ring.
int32_t dynres_step_threaded(int32_t level);
// The level waiting for the next present, 0 for none.
int32_t dynres_pending_level();
// Counts one native-wide target re-created by a resize.
void dynres_status_note_wide_realloc();
// Forgets the programs and the 1x copy target of a context being destroyed.
void dynres_gl_forget_objects();
// Forgets the display snapshot, the pending level, the counters and the
// cached switch (tests).
void dynres_gl_reset();

// The rectangles a resize carries at full detail: the display (unless
// disabled or empty) and the drawing area (x1, y1, x2, y2 inclusive; unless
// empty or inside the display), clipped to VRAM and kept while their widths
// side by side and the tallest stay within max_dim at scale s (none below 1).
struct DynresRect {
  int32_t x, y, w, h;
};
struct DynresDisplay {
  int32_t disabled, x, y, w, h;
};
int32_t dynres_keep_rects(int32_t s, const DynresDisplay& display, const int32_t area[4], int32_t max_dim,
                          DynresRect kept[2]);
