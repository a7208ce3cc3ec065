// The drawing half's view of the renderer state: surfaces, scales, modes and
// coherence records, plus the neighbouring services it asks (settable so tests
// can script them).
#include "gl/gl_draw_env.h"

#include <algorithm>
#include <utility>

#include "content/texpack.h"
#include "gl/gl_batch.h"
#include "gl/gl_draw.h"
#include "gl/gl_wide.h"
#include "gl/postfx.h"
#include "gl/render_ring.h"
#include "gl/ring_exec.h"
#include "gpu/widescreen.h"
#include "mods/mod_runtime.h"

namespace {

GlDrawServices g_services;
// Storage for the result of gl_env_wide, filled again on each call.
GlWideBinding g_wide;
uint32_t g_placeholder;

const uint16_t* svc_bank_select(uint32_t i, int32_t* w, int32_t* h) {
  return mod_texture_bank_select(i, w, h);
}
bool svc_bank_applies(bool s, int32_t c, int32_t m) {
  return mod_texture_bank_applies(s, c, m);
}
bool svc_session() {
  return title_profile_session();
}
bool svc_flag48() {
  return title_profile_needs_gl_textures();
}
int32_t svc_lookup(uint32_t p, uint32_t cx, uint32_t cy, const TexelBox* b, uint32_t w, bool s, TexpackLookup* o) {
  return texpack_lookup_gl(p, cx, cy, b, w, s, o);
}
void svc_release(TexpackLookup* l) {
  texpack_lookup_release(l);
}
// The widescreen engine's state belongs to the emulation thread, which has
// moved on by the time the render thread runs a record: there the answers are
// the copies the ring carried (the record's primitive tag and the last
// widescreen-state record), taken when the record was written.
int32_t ring_ws(int i) {
  // The record holds three values that are picked by position: 0 flat backdrop, 1 split width, 2
  // native-wide GL active. The indices used below must match the order in which the ring fills
  // them.
  int32_t ws[3];
  ring_ws_state(ws);
  return ws[i];
}
int svc_class() {
  return on_render_thread() ? ring_prim_tag().classified : ws_packet_class();
}
int svc_flat() {
  return on_render_thread() ? ring_ws(0) : ws_nw_flat_backdrop();
}
int svc_split() {
  return on_render_thread() ? ring_ws(1) : ws_split_wide_width();
}
int svc_nwgl() {
  return on_render_thread() ? ring_ws(2) : ws_nw_gl_active();
}
int svc_flags() {
  return on_render_thread() ? ring_prim_tag().wide_class : ws_primitive_ring_flags();
}
// Hands out a pointer into the renderer's own array, not a copy, so changes to the windows show
// through it.
int32_t svc_tiles(const GlHiresTile** t) {
  *t = g_glr.tiles;
  return g_glr.tile_count;
}
int32_t svc_edge() {
  return ws_nw_textured_edge_scale();
}
int svc_nw_on() {
  return ws_native_wide_active();
}

}  // namespace

GlDrawServices& gl_draw_services() {
  // The table is filled on first use, with bank_select as the sign that this has happened. A
  // scripted table must therefore set bank_select, or the next access replaces all of it with the
  // defaults.
  if (!g_services.bank_select) gl_draw_services_reset();
  return g_services;
}

void gl_draw_services_reset() {
  // The entries are matched by position and must follow the field order of GlDrawServices. Several
  // share the same signature, so swapping two of them would still compile and give wrong answers.
  g_services =
      GlDrawServices{svc_bank_select, svc_bank_applies, svc_session, svc_flag48, svc_lookup, svc_release, svc_class,
                     svc_flat,        svc_split,        svc_nwgl,    svc_flags,  svc_tiles,  svc_edge,    svc_nw_on};
}

// Everything the drawing half keeps in GL objects belongs to the context that
// start-up just made: forget what an earlier context held, then set the
// programs' drawing uniforms.
void gl_draw_init() {
  gl_batch_reset();
  gl_wide_reset();
  gl_banks_forget();
  // The old name belonged to the earlier context, so it is simply overwritten, like the forgotten
  // texture banks.
  g_placeholder = gl_create_texture(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
  const std::pair<GlProgramKind, GLuint> progs[3] = {{GLP_UNTEXTURED, g_glr.programs[GLP_UNTEXTURED]},
                                                      {GLP_TEXTURED, g_glr.textured_variants[0]},
                                                      {GLP_TEXTURED, g_glr.textured_variants[1]}};
  for (const auto& [k, prog] : progs) {
    // A program that was not built has the name 0 and is skipped.
    if (!prog) continue;
    // glUniform calls act on the program in use, so each program is made current before its values
    // are set.
    glUseProgram(prog);
    const GlDrawUniforms& u = gl_draw_uniforms(k, prog);
    // A location of -1 means the program has no such uniform, so each one is tested before it is
    // set.
    if (u.shift >= 0) glUniform1f(u.shift, gl_shift_for_scale(g_glr.vram_scale));
    if (u.xscale >= 0) glUniform1f(u.xscale, 1.0f);
    // Half of the 1024 VRAM columns. Code that draws into a wide target changes this value and has
    // to put it back.
    if (u.xhalf >= 0) glUniform1f(u.xhalf, 512.0f);
    // The samplers are tied to fixed texture units: VRAM 0, palette 1, HD texture 2. Drawing code
    // must bind its textures to the same units.
    if (u.vram >= 0) glUniform1i(u.vram, 0);
    if (u.palette >= 0) glUniform1i(u.palette, 1);
    if (u.hd >= 0) glUniform1i(u.hd, 2);
  }
  glUseProgram(0);
  gl_options_apply(g_glr.programs[GLP_UNTEXTURED], g_glr.programs[GLP_TEXTURED]);
}

void gl_select_texture_bank(int bank) {
  select_texture_bank(static_cast<uint32_t>(bank));
}

// ---- readers ----

bool gl_draw_env_ready() {
  return g_glr.ready != 0;
}
uint32_t gl_env_program(GlProgramKind kind) {
  return g_glr.programs[kind];
}
void gl_env_sync_call(const char* name) {
  gl_sync_named(name);
}
int32_t gl_env_vram_scale() {
  // Never below 1, so callers may multiply and divide by the scale before it has been set. The
  // same holds for the internal scale.
  return std::max(g_glr.vram_scale, 1);
}
int32_t gl_env_internal_scale() {
  return std::max(g_glr.internal_scale, 1);
}
uint32_t gl_env_vram_fbo() {
  return g_glr.vram_fbo;
}
uint32_t gl_env_vram_r16_tex() {
  return g_glr.r16_tex;
}
uint32_t gl_env_hd_placeholder() {
  return g_placeholder;
}

uint32_t gl_env_texture_ensure(uint32_t* tex, int32_t* tw, int32_t* th, int32_t w, int32_t h, const char* label) {
  // The texture starts as a 1x1 placeholder on first use and is then brought to the requested size
  // by gl_texture_ensure.
  if (!*tex) *tex = gl_create_texture(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
  // Only the shared copy scratch has a warned flag to pass on; other textures pass null.
  uint8_t* warned = tex == &g_glr.scratch_tex ? &g_glr.scratch_warned : nullptr;
  // On failure the result is 0 but *tex keeps its name, so a later call can try again with the
  // same texture.
  return gl_texture_ensure(*tex, tw, th, w, h, label, warned) ? *tex : 0;
}

// Returns pointers into the renderer state, so gl_env_texture_ensure can store a new name and size
// where the next user of the scratch finds them.
uint32_t* gl_env_copy_scratch(int32_t** tw, int32_t** th) {
  *tw = &g_glr.scratch_w;
  *th = &g_glr.scratch_h;
  return &g_glr.scratch_tex;
}

void gl_env_draw_area(int32_t* l, int32_t* t, int32_t* r, int32_t* b) {
  *l = g_glr.draw_left;
  *t = g_glr.draw_top;
  *r = g_glr.draw_right;
  *b = g_glr.draw_bottom;
}
bool gl_env_render_pass_rect(int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
  // An unset hook counts as no active pass. The outputs are meaningful only when the result is
  // true.
  return g_gl_present_hooks.pass_active && g_gl_present_hooks.pass_active(x, y, w, h);
}
bool gl_env_hd_mode() {
  return g_glr.hd_mode != 0;
}
bool gl_env_cpu_auth_dual() {
  return g_glr.dual_raster != 0;
}
bool gl_env_display24() {
  return g_glr.direct24 != 0;
}
bool gl_env_extra_pass_drawing() {
  // The rectangle is not needed here; the variables only give the hook somewhere to write.
  int32_t x, y, w, h;
  return gl_env_render_pass_rect(&x, &y, &w, &h);
}
bool gl_env_framegen_drawing() {
  // As with the render pass, an unset hook means no redraw is running.
  return g_gl_present_hooks.framegen_redraw_active && g_gl_present_hooks.framegen_redraw_active();
}
// Primitives are tagged for the post-processing mask only while an enabled
// effect reads it.
bool gl_env_bloom_tagging() {
  return post_mask_needed();
}
int32_t gl_env_texture_filter() {
  return g_glr.texture_filter;
}
int32_t gl_env_ws_ablate() {
  return g_glr.ws_ablate;
}
bool gl_env_texture_window_batching() {
  return g_glr.texture_window_batching != 0;
}
bool gl_env_wide_fast() {
  return g_glr.wide_fast != 0;
}
bool gl_env_hires_window_mode() {
  return g_glr.hires_window != 0;
}

// ---- coherence ----

DirtyRect& gl_env_stale_texture_rect() {
  return g_glr.stale_texture;
}
DirtyRect& gl_env_hires_dirty_rect() {
  return g_glr.hires_dirty;
}
DirtyRect& gl_env_gpu_dirty_rect() {
  return g_glr.gpu_dirty;
}
void gl_env_note_gl_ahead() {
  // Only raises the flag; nothing in the drawing half's readers here lowers it.
  g_glr.gpu_ahead = 1;
}
void gl_env_coh_append(int32_t kind, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  gl_coh_log(static_cast<uint8_t>(kind), x0, y0, x1, y1);
}
void gl_env_drawn_tiles_set(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  gl_tiles_mark(x0, y0, x1, y1);
}

const GlWideBinding& gl_env_wide() {
  // Rebuilt from the renderer state on each call and returned by reference. References from
  // earlier calls name the same object, so they see the new values too.
  g_wide = GlWideBinding{};
  g_wide.fbo = g_glr.wide_bound;
  // Index 0 is also the answer when no wide target is bound or none of the four matches, so
  // callers must check fbo before relying on it.
  g_wide.index = 0;
  for (int i = 0; i < 4; ++i)
    if (g_glr.wide_bound && g_glr.wide[i].fbo == g_glr.wide_bound) g_wide.index = i;
  g_wide.width = g_glr.wide_width;
  g_wide.margin = g_glr.wide_margin;
  g_wide.display_x = g_glr.wide_bound_display_x;
  g_wide.view_on = g_glr.wide_view_enable;
  g_wide.view_x_offset = g_glr.wide_view_x;
  g_wide.view_left_clip = g_glr.wide_view_left;
  g_wide.view_right_margin = g_glr.wide_view_right;
  return g_wide;
}
int32_t gl_env_hires_tiles(const GlHiresTile** tiles) {
  // Goes through the service table instead of reading the renderer state directly, so a scripted
  // table can supply its own windows.
  return gl_draw_services().hires_tiles(tiles);
}
