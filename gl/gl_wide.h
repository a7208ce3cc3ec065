#pragma once
// Native-wide replication of flushed batches, the deferred replay queue and the
// high-resolution tiles it also feeds.
#include <cstdint>

#include "gl/gl_draw_env.h"

// A wide target's dirty rectangle in its own pixels, [x0, x1) x [y0, y1).
struct WideRect {
  int32_t x0, y0, x1, y1;
  bool valid;
};

// One flushed batch as the replication and the replay queue see it.
struct GlBatchRecord {
  int32_t kind;  // 1 textured, 2 untextured
  const void* verts;
  int32_t count;  // vertices
  int32_t semi;   // untextured semi code, or the textured blend code
  int32_t set_mask, check_mask;
  uint32_t tex[3];  // textured: units 0, 1, 2
  int32_t depth_mode;
  bool lines;  // a GL_LINES batch
  int32_t wide_class;
  bool is3d;
};

// The vertex x range of a batch (floor of the smallest, ceil of the largest).
void gl_batch_x_range(const GlBatchRecord& r, int32_t* min_x, int32_t* max_x, float* min_y, float* max_y);
// Replication into the bound native-wide target and tile queueing after a flush.
void gl_wide_after_flush(const GlBatchRecord& r);
void gl_wide_stencil_refresh();
// Set while a full-width backdrop is drawn: its batch is not replicated.
void gl_wide_suppress(bool on);
// Native-wide class of a primitive: 0, 1 (stretched backdrop) or 2.
int32_t gl_prim_wide_class(const float* xs, int32_t n, bool skip_backdrop);
void wide_dirty_add(int32_t index, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void gl_wide_queue_replay();
int32_t gl_wide_queue_size();
// Counters of the backdrop stretch ("applied") and classification ("prims").
void gl_wide_stretch_counts(uint64_t* applied, uint64_t* prims);
// The present path's stretch diagnostics: those two counters and the wide
// target bound now (slot, the 4:3 area's VRAM column, width, margin per side).
// Parks the render thread first.
struct GlWideStretchDiag {
  uint64_t applied, prims;
  int32_t wide_cur, base, wide_w, off;
};
void gl_wide_stretch_diag(GlWideStretchDiag* out);
void gl_wide_reset();
// u_shift of a target at scale s.
float gl_shift_for_scale(int32_t s);
