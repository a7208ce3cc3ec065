#pragma once
// The drawing half of the direct "opengl" table: the per-primitive drawing
// state, the state and drawing slots, the draw cores and the PGXP depth mode.
#include <cstdint>
#include <cstdio>

#include "gl/gl_internal.h"
#include "gpu/backend.h"
#include "content/hooks/renderer.h"

// Sub-texel texture coordinates of the projected-oversize path (with
// precise_uv_valid of the drawing state).
struct GlDrawUv {
  float u[3], v[3];
};
GlDrawUv& gl_draw_uv();
GlDrawState& gl_draw_state();
void gl_draw_state_reset();
// The semi code of the next primitive: semi_mode when enabled, else -1.
int32_t gl_semi_code();
// The raw E2 word of the texture window.
uint32_t gl_twin_raw();

// The state slots 6-12 and 41 and the drawing slots 13-23 are declared with
// the rest of the renderer's shared services (gl/gl_internal.h).

// ---- draw cores ----
// mode GL_TRIANGLES (n 3) or GL_LINES (n 2); returns the batch's vertex count or 0.
int32_t gl_draw_untextured(uint32_t mode, const int32_t* xs, const int32_t* ys, const uint16_t* colours15, int n,
                           int32_t semi);
// One textured triangle; `limits` null derives the texel limits.
// (gl_draw_textured_polygon: see gl_internal.h; limits = umin, vmin, umax, vmax.)
// The texel limits rule of a textured triangle (u, v may be raised by 1).
TexelBox gl_texel_limits(const float xs[3], const float ys[3], int32_t us[3], int32_t vs[3], bool perspective);

// ---- texture banks ----
int32_t select_texture_bank(uint32_t index);
int32_t select_texture_bank_live_clut(int32_t index);
uint32_t gl_current_bank();
bool gl_bank_live_clut();
void gl_banks_release();
// A new context: the GL names of the old one are forgotten, not deleted.
void gl_banks_forget();

// ---- PGXP depth ----
void set_pgxp_depth(int32_t on);
void set_pgxp_color_perspective(int32_t on);
void set_pgxp_seam(int32_t value);
void set_pgxp_depth_threshold(float threshold);
// Reasons: 0 config, 1 area, 2 fill, 3 threshold, 4 present.
void gl_pgxp_depth_invalidate(int32_t reason);
void gl_pgxp_depth_reset();
void gl_apply_depth_mode(int32_t mode, bool textured);
void gl_finish_depth_mode(int32_t mode, bool textured, int32_t count);
bool gl_pgxp_seam_expand(float xs[3], float ys[3], float width, float bary[9]);
void gl_pgxp_seam_attrs(const float bary[9], float* attrs, int32_t stride, int32_t comps, const float* inv_w);
void gl_pgxp_tri_log(char tag, int32_t depth_mode, int32_t semi, const float* verts, int32_t stride);
FILE* gl_pgxp_tri_log_file();
struct PgxpRenderStats {
  uint64_t tested, resets, seams;
  uint64_t reasons[5];
};
void pgxp_render_stats(PgxpRenderStats* out);
// 1 when PGXP depth, perspective-correct colour or seam handling draws with
// the precise vertices.
int32_t gl_vertex_depth_wanted();
// The five depth-reset counters by reason.
void pgxp_depth_clear_reasons(uint64_t out[5]);
struct PgxpDepthFlags {
  bool valid, in_use;
  int32_t reason;
};
PgxpDepthFlags gl_pgxp_depth_flags();
void gl_pgxp_depth_flags_restore(const PgxpDepthFlags& f);
float gl_pgxp_depth_near();
bool gl_pgxp_depth_enabled();
bool gl_pgxp_color_perspective();
int32_t gl_pgxp_seam_mode();
float gl_pgxp_seam_px();
float gl_pgxp_depth_tol();
// Forget cached environment switches and counters (tests).
void gl_pgxp_reset_for_tests();
