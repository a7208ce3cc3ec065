#pragma once
// The two pending batches of the OpenGL renderer (untextured and textured
// vertices), the batch state that breaks them, and the flush with the blend,
// mask-stencil, semi-transparency and depth state that emulates the console.
#include <cstdint>

#include "gl/gl_programs.h"

constexpr int32_t kGlBatchMax = 8190;

struct GlUntexBatchState {
  int32_t semi;  // -1 opaque, 0..3
  int32_t set_mask;
  bool lines1x;
  int32_t wide_class;
  int32_t depth_mode;  // 0 none, 1 PGXP depth test, 2 depth reset
  bool is3d;           // compared only while bloom tagging is on
};

struct GlTexBatchState {
  uint32_t bank;  // 0: live VRAM
  bool live_clut;
  uint32_t hd_tex;
  int32_t blend;  // -1, 0..3, 4 mixed
  int32_t set_mask;
  int32_t filter;  // compared only while check_mask is on
  int32_t wide_class;
  uint32_t twin;  // compared unless window batching is on and check_mask is off
  int32_t depth_mode;
  bool is3d;
};

// Reasons of a textured flush (`batch_diag`).
enum GlBreakReason : int {
  kBreakSource = 0,
  kBreakBlend,
  kBreakSetMask,
  kBreakFilter,
  kBreakWideClass,
  kBreakWindow,
  kBreakFull,
  kBreakDepth,
  kBreakReasons
};
struct GlBatchDiag {
  uint64_t textured_flushes, untextured_flushes;
  uint64_t reasons[kBreakReasons];
  uint64_t page_hazards, clut_hazards;
};
void batch_diag(GlBatchDiag* out);
// Break-site counters (instrumentation): call sites count themselves.
void batch_site_count(int32_t batch, uint32_t site);
uint32_t batch_site_total(int32_t batch, uint32_t site);

// ---- untextured batch ----
int32_t gl_untex_count();
const GlUntexBatchState& gl_untex_state();
// Makes room for `n` more vertices with state `st` (flushing on a difference or
// when the count would reach `limit`) and returns where to write them.
GlUntexVertex* gl_untex_reserve(const GlUntexBatchState& st, int32_t n, int32_t limit);
// Records the two endpoints of a line drawn as the quad at vertex `quad_index`.
void gl_untex_add_line_run(const GlUntexVertex ends[2], int32_t quad_index);

// ---- textured batch ----
int32_t gl_tex_count();
const GlTexBatchState& gl_tex_state();
// Flushes when the state differs (counting the reason) or the batch is full.
GlTexVertex* gl_tex_reserve(const GlTexBatchState& st, int32_t n);

void gl_flush_untextured();
void gl_flush_textured();
void gl_flush_untextured_for_state();

// ---- shared flush pieces ----
// Blend state of a semi code (-1 off, 0..3 the table).
void gl_apply_blend(int32_t semi);
// Stencil test of the mask bit: check_mask protects set pixels, set_mask writes bit 0.
void gl_apply_mask_stencil(int32_t set_mask, int32_t check_mask);
// Binds the scaled VRAM target with its viewport; with the draw-area scissor
// when asked (clipped to the render pass).
void gl_bind_vram_target(bool with_scissor);
// The semi-transparency passes of one textured batch already uploaded and bound.
void gl_draw_textured_passes(int32_t count, int32_t blend, int32_t set_mask, int32_t check_mask, int32_t first,
                             bool is3d);
// Colour pass and bloom tagging of an untextured batch already uploaded and bound.
void gl_draw_untextured_passes(uint32_t prim, int32_t count, const GlUntexBatchState& st, int32_t check_mask);

// Drawn-area bookkeeping of one primitive (2 or 3 vertices).
void gl_note_prim_bounds(const int32_t* xs, const int32_t* ys, int32_t n);
// Flushes and refreshes the R16UI texture when a page or CLUT about to be read
// was drawn since the last refresh. page_x -1 checks only the CLUT.
void gl_texture_hazard_check(int32_t page_x, int32_t page_y, int32_t depth, int32_t clut_x, int32_t clut_y);

// The batch vertex arrays (created on first use) and their release.
uint32_t gl_batch_vao(bool textured);
uint32_t gl_batch_vbo(bool textured);
void gl_batch_upload(bool textured, const void* data, int32_t bytes);
// A vertex array without attributes, for full-screen triangles.
uint32_t gl_empty_vao();
void gl_batch_reset();
