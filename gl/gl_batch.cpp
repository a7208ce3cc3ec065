// The two pending batches and their flush. A primitive joins its batch while
// everything the batch draws with as a whole is the same; otherwise the batch
// is drawn first with the blend, stencil and depth state of the console's
// semi-transparency, mask bit and PGXP depth.
#include "gl/gl_batch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gl/gl_api.h"
#include "gl/gl_draw.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_wide.h"

namespace {

// The endpoints wait here until the flush, when they are copied behind the batch's triangle
// vertices. `quad_index` is the batch vertex where the line's six-vertex quad starts, so one
// record gives both ways to draw the same line.
struct LineRun {
  GlUntexVertex ends[2];
  int32_t quad_index;
};

// A batch of 8190 vertices holds at most 1365 six-vertex quads, so 1366 run slots are enough.
// `staging` has room for a full batch plus two endpoints for each slot, which lets a flush upload
// both in one buffer.
struct UntexBatch {
  GlUntexVertex v[kGlBatchMax];
  int32_t count = 0;
  GlUntexBatchState st{};
  LineRun runs[kGlBatchMax / 6 + 1];
  int32_t run_count = 0;
  GlUntexVertex run_verts[2 * (kGlBatchMax / 6 + 1)];
  GlUntexVertex staging[kGlBatchMax + 2 * (kGlBatchMax / 6 + 1)];
};

struct TexBatch {
  GlTexVertex v[kGlBatchMax];
  int32_t count = 0;
  GlTexBatchState st{};
};

// Both batches are allocated by `untex()` and `tex()` on first use, so code here goes through
// those accessors and not through the pointers.
UntexBatch* g_untex;
TexBatch* g_tex;
GlBatchDiag g_diag;

// Open-addressed hash table from site number to hit count. A count of 0 marks a free slot, so a
// zeroed table is an empty one.
struct SiteTable {
  uint32_t site[128];
  uint32_t count[128];
};
SiteTable g_sites[2];

UntexBatch& untex() {
  if (!g_untex) g_untex = new UntexBatch();
  return *g_untex;
}
TexBatch& tex() {
  if (!g_tex) g_tex = new TexBatch();
  return *g_tex;
}

bool same_untex(const GlUntexBatchState& a, const GlUntexBatchState& b) {
  return a.semi == b.semi && a.set_mask == b.set_mask && a.lines1x == b.lines1x && a.wide_class == b.wide_class &&
         a.depth_mode == b.depth_mode && (!gl_env_bloom_tagging() || a.is3d == b.is3d);
}

// The first reason the textured batch must break for `b`, or -1.
int32_t tex_break_reason(const GlTexBatchState& a, const GlTexBatchState& b) {
  const bool check = gl_draw_state().check_mask != 0;
  if (a.bank != b.bank || a.live_clut != b.live_clut || a.hd_tex != b.hd_tex) return kBreakSource;
  if (a.blend != b.blend) return kBreakBlend;
  if (a.set_mask != b.set_mask) return kBreakSetMask;
  if (check && a.filter != b.filter) return kBreakFilter;
  if (a.wide_class != b.wide_class) return kBreakWideClass;
  if ((!gl_env_texture_window_batching() || check) && a.twin != b.twin) return kBreakWindow;
  if (a.depth_mode != b.depth_mode) return kBreakDepth;
  if (gl_env_bloom_tagging() && a.is3d != b.is3d) return kBreakDepth;
  return -1;
}

// Write mask and compare mask are both 1, so the console's mask bit in stencil bit 0 is handled
// without touching the bloom tag in bit 1.
void set_stencil(GLenum func, GLint ref, GLenum pass_op) {
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  glStencilFunc(func, ref, 1);
  glStencilOp(GL_KEEP, GL_KEEP, pass_op);
}

void draw_prims(GLenum prim, int32_t first, int32_t count) {
  if (count > 0) glDrawArrays(prim, first, count);
}

// Draws the batch's triangles, replacing each group of adjacent line quads by
// GL lines of the recorded endpoints (uploaded after the batch's vertices).
void draw_lines_mixed(int32_t count, const LineRun* runs, int32_t run_count) {
  glLineWidth(static_cast<float>(gl_env_vram_scale()));
  int32_t cursor = 0;
  int32_t i = 0;
  while (i < run_count) {
    int32_t j = i;
    while (j + 1 < run_count && runs[j + 1].quad_index == runs[j].quad_index + 6) ++j;
    draw_prims(GL_TRIANGLES, cursor, runs[i].quad_index - cursor);
    // Run k has its endpoints at `count + 2 * k`, so adjacent runs are contiguous in the buffer
    // and need a single line draw.
    draw_prims(GL_LINES, count + 2 * i, 2 * (j - i + 1));
    cursor = runs[j].quad_index + 6;
    i = j + 1;
  }
  draw_prims(GL_TRIANGLES, cursor, count - cursor);
}

void set_int(int32_t loc, int32_t v) {
  if (loc >= 0) glUniform1i(loc, v);
}

// Stencil bit 1 marks what the bloom of the post-processing chain may pick up.
void bloom_untextured(GLenum prim, int32_t count, const GlUntexBatchState& st, const LineRun* runs, int32_t run_count,
                      int32_t check_mask) {
  if (!gl_env_bloom_tagging() || st.depth_mode == 2 || gl_env_framegen_drawing()) return;
  const GlDrawUniforms& u = gl_draw_uniforms(GLP_UNTEXTURED, gl_env_program(GLP_UNTEXTURED));
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  glStencilMask(2);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  // Semi codes 1 and 3 are the two that add to the background at its full weight.
  set_int(u.badd, (st.semi == 1 || st.semi == 3) ? 1 : 0);
  auto draw = [&] {
    if (run_count)
      draw_lines_mixed(count, runs, run_count);
    else
      draw_prims(prim, 0, count);
  };
  const bool opaque = st.semi < 0;
  // A plain 2D opaque batch clears the tag bit and any other batch sets it. A batch with line runs
  // draws both ways, with `bcls` telling the shader which class the draw is for.
  if ((opaque && !st.is3d) || run_count) {
    glStencilFunc(GL_ALWAYS, 0, 2);
    set_int(u.bcls, 2);
    draw();
  }
  if (!(opaque && !st.is3d) || run_count) {
    glStencilFunc(GL_ALWAYS, 2, 2);
    set_int(u.bcls, 1);
    draw();
  }
  set_int(u.bcls, 0);
  set_int(u.badd, 0);
  // The tagging changed colour mask, blend and stencil, the stencil write mask included. All are
  // put back here, so the caller's depth finish runs under the state of the colour pass.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl_apply_blend(st.semi);
  gl_apply_mask_stencil(st.set_mask, check_mask);
}

void untex_passes(GLenum prim, int32_t count, const GlUntexBatchState& st, int32_t check_mask, const LineRun* runs,
                  int32_t run_count) {
  gl_apply_blend(st.semi);
  gl_apply_mask_stencil(st.set_mask, check_mask);
  if (prim == GL_LINES || run_count) glLineWidth(static_cast<float>(gl_env_vram_scale()));
  gl_apply_depth_mode(st.depth_mode, false);
  if (run_count)
    draw_lines_mixed(count, runs, run_count);
  else
    draw_prims(prim, 0, count);
  bloom_untextured(prim, count, st, runs, run_count, check_mask);
  gl_finish_depth_mode(st.depth_mode, false, count);
}

}  // namespace

// Half a scaled pixel less a 1/64 margin, in VRAM units: scale 1 gives 0.484375 and scale 4 gives
// 0.109375. Scales below 1 count as 1, which also avoids a division by zero.
float gl_shift_for_scale(int32_t s) {
  return 0.5f / static_cast<float>(std::max(s, 1)) - 1.0f / 64.0f;
}

// ---- statistics ----

void batch_diag(GlBatchDiag* out) {
  if (out) *out = g_diag;
}

void batch_site_count(int32_t batch, uint32_t site) {
  SiteTable& t = g_sites[batch ? 1 : 0];
  // The multiplication wraps at 32 bits and the shift keeps the top 7, giving a slot from 0 to
  // 127; site 1 starts at slot 79. Collisions move on to the next slot, and a new site is dropped
  // once all 128 are taken.
  uint32_t h = (site * 2654435761u) >> 25;
  for (int i = 0; i < 128; ++i) {
    uint32_t k = (h + static_cast<uint32_t>(i)) & 127;
    if (t.count[k] == 0) t.site[k] = site;
    if (t.site[k] == site) {
      ++t.count[k];
      return;
    }
  }
}

// Scans the slots without hashing. The count test keeps the zero in a free slot from being taken
// for site 0.
uint32_t batch_site_total(int32_t batch, uint32_t site) {
  const SiteTable& t = g_sites[batch ? 1 : 0];
  for (int i = 0; i < 128; ++i)
    if (t.count[i] && t.site[i] == site) return t.count[i];
  return 0;
}

// ---- GL objects ----

uint32_t gl_batch_vao(bool textured) {
  return textured ? g_glr.vao_textured : g_glr.vao_untextured;
}

uint32_t gl_batch_vbo(bool textured) {
  return textured ? g_glr.vbo_textured : g_glr.vbo_untextured;
}

// Leaves the vertex array and buffer bound, which the draws that follow rely on. The whole buffer
// store is replaced each time.
void gl_batch_upload(bool textured, const void* data, int32_t bytes) {
  glBindVertexArray(gl_batch_vao(textured));
  glBindBuffer(GL_ARRAY_BUFFER, gl_batch_vbo(textured));
  glBufferData(GL_ARRAY_BUFFER, bytes, data, GL_STREAM_DRAW);
}

uint32_t gl_empty_vao() {
  return g_glr.vao_empty;
}

// Pending vertices are discarded, not drawn, and the statistics start again from zero. Flush first
// if the pending primitives still matter.
void gl_batch_reset() {
  untex().count = 0;
  untex().run_count = 0;
  tex().count = 0;
  g_diag = GlBatchDiag{};
  std::memset(g_sites, 0, sizeof g_sites);
}

// ---- blend and stencil ----

void gl_apply_blend(int32_t semi) {
  if (semi < 0) {
    glDisable(GL_BLEND);
    return;
  }
  const bool acc = accurate_blending_enabled() != 0;
  glEnable(GL_BLEND);
  switch (semi & 3) {
    case 0: {
      // Half background plus half source. Accurate blending uses 128/255 so that the factor is an
      // exact 8-bit step, where 0.5 falls between 127 and 128.
      float c = acc ? 128.0f / 255.0f : 0.5f;
      glBlendColor(c, c, c, c);
      glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
      break;
    }
    case 1:
      glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    case 2:
      // Reverse subtract gives background minus source; a plain subtract would swap the operands.
      // Alpha keeps the add equation so that it is still simply replaced.
      glBlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
      glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    case 3: {
      float c = acc ? 64.0f / 255.0f : 0.25f;
      glBlendColor(c, c, c, c);
      glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
      break;
    }
  }
}

void gl_apply_mask_stencil(int32_t set_mask, int32_t check_mask) {
  // With the check on, only pixels whose bit is 0 pass. Setting the bit then needs GL_INVERT,
  // since GL_REPLACE would write the reference 0. A later triangle of the same draw is therefore
  // stopped by pixels an earlier one has marked. Without the check, each drawn pixel gets the bit
  // written to 1 or 0.
  if (check_mask)
    set_stencil(GL_EQUAL, 0, set_mask ? GL_INVERT : GL_KEEP);
  else
    set_stencil(GL_ALWAYS, set_mask ? 1 : 0, GL_REPLACE);
}

void gl_bind_vram_target(bool with_scissor) {
  const int32_t s = gl_env_vram_scale();
  glBindFramebuffer(GL_FRAMEBUFFER, gl_env_vram_fbo());
  glViewport(0, 0, 1024 * s, 512 * s);
  glEnable(GL_SCISSOR_TEST);
  if (!with_scissor) {
    glScissor(0, 0, 1024 * s, 512 * s);
    return;
  }
  int32_t l, t, r, b;
  gl_env_draw_area(&l, &t, &r, &b);
  // The draw area includes its right and bottom edges, while the scissor takes a size. Left 0 and
  // right 319 give width 320, or 640 at scale 2.
  int32_t x1 = r + 1, y1 = b + 1;
  int32_t px, py, pw, ph;
  if (gl_env_render_pass_rect(&px, &py, &pw, &ph)) {
    l = std::max(l, px);
    t = std::max(t, py);
    x1 = std::min(x1, px + pw);
    y1 = std::min(y1, py + ph);
  }
  // An area that is inverted or outside the render pass becomes an empty scissor, which draws
  // nothing. A negative size would be a GL error and leave the previous scissor in force.
  int32_t w = std::max(x1 - l, 0), h = std::max(y1 - t, 0);
  if (w == 0 || h == 0) w = h = 0;
  glScissor(l * s, t * s, w * s, h * s);
}

// ---- untextured batch ----

int32_t gl_untex_count() {
  return untex().count;
}
const GlUntexBatchState& gl_untex_state() {
  return untex().st;
}

// The count already includes the `n` vertices on return, so the caller must fill them all before
// anything can flush. `n` must not exceed `kGlBatchMax`. `limit` is tested before adding: with 5
// pending, a limit of 6 and `n` 6, the batch grows to 11.
GlUntexVertex* gl_untex_reserve(const GlUntexBatchState& st, int32_t n, int32_t limit) {
  UntexBatch& b = untex();
  if (b.count > 0 && (!same_untex(b.st, st) || b.count >= limit)) {
    batch_site_count(0, 1);
    gl_flush_untextured();
  }
  if (b.count + n > kGlBatchMax) gl_flush_untextured();
  // Only an empty batch takes over the state; otherwise it already matches in every field that is
  // compared.
  if (b.count == 0) b.st = st;
  GlUntexVertex* out = &b.v[b.count];
  b.count += n;
  return out;
}

// Call it after reserving the quad, since a reserve may flush, and that flush draws and clears the
// runs recorded so far. Quads must be recorded in ascending order. A line that finds no free slot
// is still drawn, as its quad.
void gl_untex_add_line_run(const GlUntexVertex ends[2], int32_t quad_index) {
  UntexBatch& b = untex();
  if (b.run_count >= static_cast<int32_t>(sizeof b.runs / sizeof b.runs[0])) return;
  LineRun& r = b.runs[b.run_count++];
  r.ends[0] = ends[0];
  r.ends[1] = ends[1];
  r.quad_index = quad_index;
}

void gl_draw_untextured_passes(uint32_t prim, int32_t count, const GlUntexBatchState& st, int32_t check_mask) {
  untex_passes(prim, count, st, check_mask, nullptr, 0);
}

namespace {
// A flush leaves GL as the renderer's other passes expect to find it.
void leave_flush_state() {
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glBindVertexArray(0);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}
}  // namespace

void gl_flush_untextured() {
  UntexBatch& b = untex();
  if (b.count == 0) return;
  gl_wide_stencil_refresh();
  const GlHiresTile* tiles = nullptr;
  if (b.st.lines1x && gl_env_hires_tiles(&tiles) == 0) gl_flush_hires_tiles();
  // The batch is marked empty before the GL work, but its vertices stay in `b.v` and are read
  // until the end of this function. Nothing may reserve vertices in between, or it would overwrite
  // them.
  const GlUntexBatchState st = b.st;
  const int32_t n = b.count, runs = b.run_count;
  b.count = 0;
  b.run_count = 0;
  ++g_diag.untextured_flushes;

  gl_bind_vram_target(true);
  const uint32_t prog = gl_env_program(GLP_UNTEXTURED);
  glUseProgram(prog);
  const GlDrawUniforms& u = gl_draw_uniforms(GLP_UNTEXTURED, prog);
  if (u.shift >= 0) glUniform1f(u.shift, gl_shift_for_scale(gl_env_vram_scale()));
  glBindVertexArray(gl_batch_vao(false));
  // The array buffer binding is not part of the vertex array object, so it has to be bound
  // separately for the upload below.
  glBindBuffer(GL_ARRAY_BUFFER, gl_batch_vbo(false));
  const GLsizeiptr vbytes = static_cast<GLsizeiptr>(n) * sizeof(GlUntexVertex);
  if (runs) {
    // The run endpoints follow the quads in the same buffer.
    for (int32_t i = 0; i < runs; ++i) {
      b.run_verts[2 * i] = b.runs[i].ends[0];
      b.run_verts[2 * i + 1] = b.runs[i].ends[1];
    }
    std::memcpy(&b.staging[0], b.v, static_cast<size_t>(vbytes));
    std::memcpy(&b.staging[n], b.run_verts, static_cast<size_t>(runs) * 2 * sizeof(GlUntexVertex));
    glBufferData(GL_ARRAY_BUFFER, vbytes + static_cast<GLsizeiptr>(runs) * 2 * sizeof(GlUntexVertex), b.staging,
                 GL_STREAM_DRAW);
  } else {
    glBufferData(GL_ARRAY_BUFFER, vbytes, b.v, GL_STREAM_DRAW);
  }
  // In a `lines1x` batch the vertices are themselves line endpoints, so the whole batch is drawn
  // as GL lines.
  const GLenum prim = st.lines1x ? GL_LINES : GL_TRIANGLES;
  const int32_t check = static_cast<int32_t>(gl_draw_state().check_mask);
  untex_passes(prim, n, st, check, b.runs, runs);

  GlBatchRecord rec{};
  rec.kind = 2;
  // Borrowed pointer: the contents hold only until the next reserve writes into the emptied batch.
  rec.verts = b.v;
  rec.count = n;
  rec.semi = st.semi;
  rec.set_mask = st.set_mask;
  rec.check_mask = check;
  rec.depth_mode = st.depth_mode;
  rec.lines = st.lines1x;
  rec.wide_class = st.wide_class;
  rec.is3d = st.is3d;
  gl_wide_after_flush(rec);
  leave_flush_state();
}

// Only a pending `lines1x` batch is drawn here; an ordinary triangle batch stays pending.
void gl_flush_untextured_for_state() {
  if (untex().count && untex().st.lines1x) gl_flush_untextured();
}

// ---- textured batch ----

int32_t gl_tex_count() {
  return tex().count;
}
const GlTexBatchState& gl_tex_state() {
  return tex().st;
}

GlTexVertex* gl_tex_reserve(const GlTexBatchState& st, int32_t n) {
  TexBatch& b = tex();
  if (b.count > 0) {
    int32_t reason = tex_break_reason(b.st, st);
    // Counts as full when another triangle would not fit: 8187 pending vertices still leave room
    // for three, 8188 do not. A larger `n` is caught by the capacity check further down, which
    // counts no reason.
    if (reason < 0 && b.count > kGlBatchMax - 3) reason = kBreakFull;
    if (reason >= 0) {
      ++g_diag.reasons[reason];
      batch_site_count(1, 100 + static_cast<uint32_t>(reason));
      gl_flush_textured();
    }
  }
  if (b.count + n > kGlBatchMax) gl_flush_textured();
  if (b.count == 0) b.st = st;
  GlTexVertex* out = &b.v[b.count];
  b.count += n;
  return out;
}

// GL blend and stencil operations are fixed for a whole draw, while semi-transparency is decided
// per texel. The batch is therefore drawn more than once, with `semipass` telling the shader which
// texels to keep. `last_pass` remembers the value to restore after bloom tagging.
void gl_draw_textured_passes(int32_t count, int32_t blend, int32_t set_mask, int32_t check_mask, int32_t first,
                             bool is3d) {
  const GlDrawUniforms& u = gl_draw_uniforms(GLP_TEXTURED, gl_env_program(GLP_TEXTURED));
  set_int(u.semimode, std::max(blend, 0));
  int32_t last_pass = 0;
  if (blend < 0) {
    glDisable(GL_BLEND);
    gl_apply_mask_stencil(set_mask, check_mask);
    set_int(u.semipass, 0);
    draw_prims(GL_TRIANGLES, 0, count);
    if (check_mask) {
      // STP texels carry the mask bit: mirror it into stencil bit 0.
      glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      // Pixels the colour draw has already marked fail the EQUAL 0 test, so they are not inverted
      // back to 0.
      set_stencil(GL_EQUAL, 0, GL_INVERT);
      set_int(u.semipass, 2);
      draw_prims(GL_TRIANGLES, 0, count);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      gl_apply_mask_stencil(set_mask, check_mask);
      set_int(u.semipass, 0);
    }
  } else if (blend < 4 || check_mask) {
    glDisable(GL_BLEND);
    gl_apply_mask_stencil(set_mask, check_mask);
    set_int(u.semipass, 1);
    draw_prims(GL_TRIANGLES, 0, count);
    if (blend < 4) {
      gl_apply_blend(blend);
    } else {
      glEnable(GL_BLEND);
      glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      // Dual-source blending: the shader's second output gives the background factor per fragment,
      // so one batch can mix blend modes. The result is source plus background times that alpha.
      glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    }
    // The mask bit is set here whatever `set_mask` says, because the texels of this pass carry it
    // themselves.
    if (check_mask)
      set_stencil(GL_EQUAL, 0, GL_INVERT);
    else
      set_stencil(GL_ALWAYS, 1, GL_REPLACE);
    set_int(u.semipass, 2);
    draw_prims(GL_TRIANGLES, 0, count);
    last_pass = 2;
  } else {
    glEnable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    if (set_mask)
      set_stencil(GL_ALWAYS, 1, GL_REPLACE);
    else
      glDisable(GL_STENCIL_TEST);
    set_int(u.semipass, 0);
    draw_prims(GL_TRIANGLES, 0, count);
  }
  if (first && gl_env_bloom_tagging() && !gl_env_framegen_drawing()) {
    // The paths above leave different blend and stencil states, so the current one is read back
    // from GL and restored after tagging.
    GLboolean blend_on = glIsEnabled(GL_BLEND), stencil_on = glIsEnabled(GL_STENCIL_TEST);
    GLint func = 0, ref = 0, pass = 0;
    glGetIntegerv(GL_STENCIL_FUNC, &func);
    glGetIntegerv(GL_STENCIL_REF, &ref);
    glGetIntegerv(GL_STENCIL_PASS_DEPTH_PASS, &pass);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glDisable(GL_BLEND);
    glEnable(GL_STENCIL_TEST);
    glStencilMask(2);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    set_int(u.semipass, 0);
    // Opaque 2D clears the tag in stencil bit 1; semi-transparent or 3D content sets it. Exactly
    // one of the two draws runs.
    if (blend < 0 && !is3d) {
      glStencilFunc(GL_ALWAYS, 0, 2);
      set_int(u.bcls, 2);
      draw_prims(GL_TRIANGLES, 0, count);
    }
    if (blend >= 0 || is3d) {
      glStencilFunc(GL_ALWAYS, 2, 2);
      set_int(u.bcls, 1);
      draw_prims(GL_TRIANGLES, 0, count);
    }
    set_int(u.bcls, 0);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Back to bit 0 only, so that later mask-bit writes leave the new tags alone.
    glStencilMask(1);
    if (stencil_on) {
      glEnable(GL_STENCIL_TEST);
      glStencilFunc(static_cast<GLenum>(func), ref, 1);
      glStencilOp(GL_KEEP, GL_KEEP, static_cast<GLenum>(pass));
    } else {
      glDisable(GL_STENCIL_TEST);
    }
    if (blend_on) glEnable(GL_BLEND);
    set_int(u.semipass, last_pass);
  }
}

void gl_flush_textured() {
  TexBatch& b = tex();
  if (b.count == 0) return;
  gl_wide_stencil_refresh();
  ++g_diag.textured_flushes;
  const GlTexBatchState st = b.st;
  const int32_t n = b.count;
  b.count = 0;

  gl_bind_vram_target(true);
  // The variant is chosen from the vertices before the program is looked up, since the uniforms
  // set below belong to that program.
  gl_use_textured_variant(gl_textured_batch_plain(b.v, n));
  const uint32_t prog = gl_env_program(GLP_TEXTURED);
  glUseProgram(prog);
  const GlDrawUniforms& u = gl_draw_uniforms(GLP_TEXTURED, prog);
  if (u.shift >= 0) glUniform1f(u.shift, gl_shift_for_scale(gl_env_vram_scale()));
  const uint32_t r16 = gl_env_vram_r16_tex();
  // With no bank, units 0 and 1 both read live VRAM. With a bank, unit 0 reads the bank, and unit
  // 1 does too unless `live_clut` sends it to live VRAM.
  const uint32_t t0 = st.bank ? st.bank : r16;
  const uint32_t t1 = (st.bank && !st.live_clut) ? st.bank : r16;
  const uint32_t t2 = st.hd_tex ? st.hd_tex : gl_env_hd_placeholder();
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, t0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, t1);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, t2);
  glActiveTexture(GL_TEXTURE0);
  set_int(u.maskset, st.set_mask);
  gl_batch_upload(true, b.v, n * static_cast<int32_t>(sizeof(GlTexVertex)));
  const int32_t check = static_cast<int32_t>(gl_draw_state().check_mask);
  gl_apply_depth_mode(st.depth_mode, true);
  gl_draw_textured_passes(n, st.blend, st.set_mask, check, 1, st.is3d);
  gl_finish_depth_mode(st.depth_mode, true, n);

  GlBatchRecord rec{};
  rec.kind = 1;
  rec.verts = b.v;
  rec.count = n;
  rec.semi = st.blend;
  rec.set_mask = st.set_mask;
  rec.check_mask = check;
  rec.tex[0] = t0;
  rec.tex[1] = t1;
  rec.tex[2] = t2;
  rec.depth_mode = st.depth_mode;
  rec.wide_class = st.wide_class;
  rec.is3d = st.is3d;
  gl_wide_after_flush(rec);
  leave_flush_state();
}

// ---- drawn-area bookkeeping ----

namespace {

void grow(DirtyRect& r, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  dirty_rect_add(&r, x0, y0, x1, y1);
}

// Edges are inclusive on both sides: columns 0 to 63 overlap a range that starts at 63, but not
// one that starts at 64. An invalid rectangle overlaps nothing.
bool overlaps(const DirtyRect& r, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return r.valid && r.x0 <= x1 && x0 <= r.x1 && r.y0 <= y1 && y0 <= r.y1;
}

}  // namespace

// Needs at least one vertex, as the box starts from the first.
void gl_note_prim_bounds(const int32_t* xs, const int32_t* ys, int32_t n) {
  int32_t x0 = xs[0], x1 = xs[0], y0 = ys[0], y1 = ys[0];
  for (int32_t i = 1; i < n; ++i) {
    x0 = std::min(x0, xs[i]);
    x1 = std::max(x1, xs[i]);
    y0 = std::min(y0, ys[i]);
    y1 = std::max(y1, ys[i]);
  }
  if (gl_draw_state().precise_valid) {
    ++x1;
    ++y1;
  }
  int32_t l, t, r, b;
  gl_env_draw_area(&l, &t, &r, &b);
  // Clips to the draw area and to the 1024 by 512 VRAM, edges included: x from 10 to 400 in a draw
  // area ending at 319 becomes 10 to 319. A primitive left with no area marks nothing.
  x0 = std::max({x0, l, 0});
  y0 = std::max({y0, t, 0});
  x1 = std::min({x1, r, 1023});
  y1 = std::min({y1, b, 511});
  if (x0 > x1 || y0 > y1) return;
  grow(gl_env_stale_texture_rect(), x0, y0, x1, y1);
  if (gl_env_internal_scale() > 1) grow(gl_env_hires_dirty_rect(), x0, y0, x1, y1);
  if (!gl_env_hd_mode() && !gl_env_cpu_auth_dual() && !gl_env_display24()) {
    grow(gl_env_gpu_dirty_rect(), x0, y0, x1, y1);
    gl_env_note_gl_ahead();
  }
  gl_env_coh_append(5, x0, y0, x1, y1);
  gl_env_drawn_tiles_set(x0, y0, x1, y1);
}

void gl_texture_hazard_check(int32_t page_x, int32_t page_y, int32_t depth, int32_t clut_x, int32_t clut_y) {
  DirtyRect& stale = gl_env_stale_texture_rect();
  if (!stale.valid) return;
  bool hit = false;
  if (page_x >= 0) {
    // Page width in 16-bit VRAM words for 256 texels: 64 at 4 bits, 128 at 8 bits, 256 for direct
    // colour. A 4-bit page at x 320 covers columns 320 to 383.
    const int32_t w = depth == 0 ? 64 : (depth == 1 ? 128 : 256);
    if (overlaps(stale, page_x, page_y, page_x + w - 1, page_y + 255)) {
      ++g_diag.page_hazards;
      hit = true;
    }
  }
  // Direct colour has no CLUT, so only depths 0 and 1 are tested, against one row of 16 or 256
  // words. A page hit skips this test, so a call counts at most one hazard.
  if (!hit && depth < 2) {
    const int32_t w = depth == 0 ? 16 : 256;
    if (overlaps(stale, clut_x, clut_y, clut_x + w - 1, clut_y)) {
      ++g_diag.clut_hazards;
      hit = true;
    }
  }
  if (!hit) return;
  batch_site_count(1, 200);
  // The pending untextured batch may hold what was drawn there: it must reach
  // the target before the words are refreshed from it.
  gl_flush_untextured();
  // Pending textured primitives may also have drawn there, and those that sample VRAM must do so
  // before the refresh changes what they read. The upload therefore comes last.
  gl_flush_textured();
  gl_upload_dirty_rect();
}
