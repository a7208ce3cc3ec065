// The guard that keeps VRAM writes inside an extra render pass, the scissored
// rectangle clear behind fills, and textured rectangles as two triangles.
#include <climits>
#include <cstdio>
#include <initializer_list>

#include "gl/gl_internal.h"

namespace {

// Decides whether a VRAM write may go ahead during an extra render pass, and holds two ways of
// drawing rectangles. The guard asks the presentation hooks and answers 0 to proceed or 1 to
// refuse, keeping its counts in the variables below. The clear works on the framebuffer bound by
// the caller and reports the area as drawn. A textured rectangle becomes two triangles sharing one
// texel box, which go to the textured polygon core.
int g_saved_areas = 0;
int g_refusals = 0;
int g_journal_entries = 0;

}  // namespace

int gl_pass_refusals() {
  return g_refusals;
}

int gl_pass_saved_areas() {
  return g_saved_areas;
}

// Restarts the save index for the next pass but leaves both running totals alone.
void gl_pass_journal_reset() {
  g_journal_entries = 0;
}

void gl_pass_reset() {
  g_saved_areas = g_refusals = g_journal_entries = 0;
}

int gl_render_pass_guard(const char* label, int x, int y, int w, int h) {
  const GlPresentHooks& hooks = g_gl_present_hooks;
  int px = 0, py = 0, pw = 0, ph = 0;
  if (!hooks.pass_active || !hooks.pass_active(&px, &py, &pw, &ph)) return 0;
  // Starts as a refusal, so an active pass without a clip hook lets no write through.
  int answer = 2;
  if (hooks.pass_sandbox_clip) answer = hooks.pass_sandbox_clip(px, py, pw, ph, 1024, 512, &x, &y, &w, &h);
  if (answer == 0) return 0;
  // The count doubles as the index of the next save target, so it rises only once the journal hook
  // succeeds. After 64 saved areas, further ones are refused until the journal is reset.
  if (answer == 1 && g_journal_entries < 64) {
    const int s = g_glr.vram_scale;
    const int n = g_journal_entries;
    if (hooks.pass_eye_target && hooks.pass_eye_target(n, w * s, h * s, w, h)) {
      // Queued draws and CPU uploads go out first, so the area is saved with them included.
      gl_flush_untextured();
      gl_flush_textured();
      gl_upload_cpu_vram();
      if (hooks.pass_sandbox_journal && hooks.pass_sandbox_journal(g_glr.cpu_vram, 1024, x, y, w, h)) {
        // The pass's targets belong to presentation; it blits the area there.
        gl_flush_hires_tiles();
        ++g_journal_entries;
        ++g_saved_areas;
        return 0;
      }
    }
  }
  if (g_refusals < 8)
    std::fprintf(stderr, "quillrune: render pass refused %s %d,%d %dx%d outside %d,%d %dx%d\n", label, x, y, w, h, px,
                 py, pw, ph);
  ++g_refusals;
  return 1;
}

void gl_clear_rect(int x, int y, int w, int h, float r, float g, float b) {
  if (w <= 0 || h <= 0) return;
  const int s = g_glr.vram_scale;
  glEnable(GL_SCISSOR_TEST);
  glScissor(x * s, y * s, w * s, h * s);
  glClearColor(r, g, b, 0.0f);
  // glClear obeys the stencil write mask, so a narrower mask left by earlier drawing would keep
  // old stencil bits.
  glStencilMask(0xFF);
  glClearStencil(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  if (static_cast<int64_t>(x) + w - 1 > INT_MAX || static_cast<int64_t>(y) + h - 1 > INT_MAX) return;
  // The noted rectangle is inclusive and cut at the VRAM edge: x 1000 with w 100 ends at 1023, not
  // 1099.
  const int x1 = x + w - 1 < 1023 ? x + w - 1 : 1023, y1 = y + h - 1 < 511 ? y + h - 1 : 511;
  gl_note_drawn(x, y, x1, y1);
}

GlRectTriangles gl_textured_rect_triangles(int x, int y, int w, int h, int u0, int v0, int u1, int v1) {
  GlRectTriangles t{};
  auto axis = [](int a0, int a1, int32_t* lo, int32_t* hi) {
    *lo = a0 < a1 ? a0 : a1;
    *hi = a0 < a1 ? a1 : a0;
    // The end coordinate is exclusive: 0 to 16 gives texels 0 to 15, and the reversed 16 to 0
    // gives 1 to 16.
    if (a1 < a0) *lo += 1;
    if (a1 > a0) *hi -= 1;
  };
  axis(u0, u1, &t.box[0], &t.box[2]);
  axis(v0, v1, &t.box[1], &t.box[3]);
  // One endpoint outside 0 to 255 opens the box fully on both axes, so 240 to 256 is limited only
  // to 0 to 255.
  for (int v : {u0, v0, u1, v1}) {
    if (v < 0 || v > 255) {
      t.box[0] = t.box[1] = 0;
      t.box[2] = t.box[3] = 255;
      break;
    }
  }
  // A reversed span samples from one texel further, so its first texel is
  // the one past its start.
  const int ru = u1 < u0 ? 1 : 0, rv = v1 < v0 ? 1 : 0;
  const int U0 = u0 + ru, U1 = u1 + ru, V0 = v0 + rv, V1 = v1 + rv;
  const int32_t corner_x[4] = {x, x + w, x, x + w}, corner_y[4] = {y, y, y + h, y + h};
  const int32_t corner_u[4] = {U0, U1, U0, U1}, corner_v[4] = {V0, V0, V1, V1};
  // Corners run top left, top right, bottom left, bottom right; both triangles use the diagonal
  // between corners 1 and 2.
  const int order[2][3] = {{0, 1, 2}, {1, 2, 3}};
  for (int tri = 0; tri < 2; ++tri)
    for (int k = 0; k < 3; ++k) {
      const int c = order[tri][k];
      t.xs[tri][k] = corner_x[c];
      t.ys[tri][k] = corner_y[c];
      t.us[tri][k] = corner_u[c];
      t.vs[tri][k] = corner_v[c];
    }
  return t;
}

void gl_draw_textured_rect_pair(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint32_t texpage,
                                uint32_t clut_x, uint32_t clut_y, int semi) {
  if (w <= 0 || h <= 0) return;
  const float cr = static_cast<float>(g_gl_draw.mod_r) / 255.0f, cg = static_cast<float>(g_gl_draw.mod_g) / 255.0f,
              cb = static_cast<float>(g_gl_draw.mod_b) / 255.0f;
  const float colours[9] = {cr, cg, cb, cr, cg, cb, cr, cg, cb};
  const GlRectTriangles t = gl_textured_rect_triangles(x, y, w, h, u0, v0, u1, v1);
  for (int tri = 0; tri < 2; ++tri)
    gl_draw_textured_polygon(t.xs[tri], t.ys[tri], t.us[tri], t.vs[tri], colours, texpage, clut_x, clut_y,
                             g_gl_draw.raw_texture, semi, t.box);
}
