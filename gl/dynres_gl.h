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
// Forgets the display snapshot, the pending level, the counters and the
// cached switch (tests).
void dynres_gl_reset();
