#pragma once
// What the drawing half of the OpenGL renderer reads and calls of the rest of
// the renderer: readiness, scales, surfaces, coherence bookkeeping and the
// native-wide layout. One place, so the batches and draw cores stay free of the
// start-up and coherence code.
#include <cstdint>

#include "gl/gl_internal.h"
#include "gl/gl_programs.h"

// ---- renderer state ----
bool gl_draw_env_ready();
uint32_t gl_env_program(GlProgramKind kind);
// Named synchronous call (drain the ring, take the context) when threaded.
void gl_env_sync_call(const char* name);
int32_t gl_env_vram_scale();      // scale of the scaled VRAM target
int32_t gl_env_internal_scale();  // scale of wide targets and tiles
uint32_t gl_env_vram_fbo();       // RGBA8 scaled colour
uint32_t gl_env_vram_r16_tex();   // 1024 x 512 R16UI words
uint32_t gl_env_hd_placeholder();
// Grows a scratch texture (RGBA8) to at least w x h; 0 when it cannot.
uint32_t gl_env_texture_ensure(uint32_t* tex, int32_t* tw, int32_t* th, int32_t w, int32_t h, const char* label);
uint32_t* gl_env_copy_scratch(int32_t** tw, int32_t** th);

// ---- drawing state owned by the VRAM operations ----
void gl_env_draw_area(int32_t* l, int32_t* t, int32_t* r, int32_t* b);
// The active render pass's rectangle; false when none.
bool gl_env_render_pass_rect(int32_t* x, int32_t* y, int32_t* w, int32_t* h);
bool gl_env_hd_mode();
bool gl_env_cpu_auth_dual();
bool gl_env_display24();
bool gl_env_extra_pass_drawing();
bool gl_env_framegen_drawing();
bool gl_env_bloom_tagging();
int32_t gl_env_texture_filter();
int32_t gl_env_ws_ablate();
bool gl_env_texture_window_batching();
bool gl_env_wide_fast();
bool gl_env_hires_window_mode();

// ---- coherence (the records are the VRAM operations'; drawing writes them) ----
DirtyRect& gl_env_stale_texture_rect();
DirtyRect& gl_env_hires_dirty_rect();
DirtyRect& gl_env_gpu_dirty_rect();
void gl_env_note_gl_ahead();
void gl_env_coh_append(int32_t kind, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void gl_env_drawn_tiles_set(int32_t x0, int32_t y0, int32_t x1, int32_t y1);

// ---- native-wide layout ----
struct GlWideBinding {
  uint32_t fbo;       // 0: none bound
  int32_t index;      // slot 0..3
  int32_t width;      // in native pixels
  int32_t margin;     // per side
  int32_t display_x;  // VRAM column of the 4:3 area
  int32_t view_on;    // slot 34
  int32_t view_x_offset, view_left_clip, view_right_margin;
};
const GlWideBinding& gl_env_wide();
// The wide target's colour texture (for the stencil rebuild blits).

// ---- high-resolution window tiles (presentation) ----
int32_t gl_env_hires_tiles(const GlHiresTile** tiles);

// ---- neighbouring services, settable so tests can script them ----
struct TexpackLookup;
struct TexelBox;
struct GlDrawServices {
  const uint16_t* (*bank_select)(uint32_t index, int32_t* w, int32_t* h);
  bool (*bank_applies)(bool selected, int32_t check_mask, int32_t semi);
  bool (*profile_session)();
  bool (*profile_flag48)();
  int32_t (*texpack_lookup)(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const TexelBox* box, uint32_t window,
                            bool semi, TexpackLookup* out);
  void (*texpack_release)(TexpackLookup* lookup);
  int (*packet_class)();
  int (*flat_backdrop)();
  int (*split_wide_width)();
  int (*nw_gl_active)();
  int (*primitive_ring_flags)();
  int32_t (*hires_tiles)(const GlHiresTile** tiles);
  int32_t (*textured_edge_scale)();
  int (*native_wide_on)();
};
GlDrawServices& gl_draw_services();
void gl_draw_services_reset();
