// The guard that keeps VRAM writes inside an extra render pass, the scissored
// rectangle clear behind fills, and textured rectangles as two triangles.
#include <climits>
#include <cstdio>

#include "gl/gl_internal.h"

namespace {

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

void gl_pass_reset() {
  g_saved_areas = g_refusals = g_journal_entries = 0;
}

int gl_render_pass_guard(const char* label, int x, int y, int w, int h) {
  const GlPresentHooks& hooks = g_gl_present_hooks;
  int px = 0, py = 0, pw = 0, ph = 0;
  if (!hooks.pass_active || !hooks.pass_active(&px, &py, &pw, &ph)) return 0;
  int answer = 2;
  if (hooks.pass_sandbox_clip) answer = hooks.pass_sandbox_clip(px, py, pw, ph, 1024, 512, &x, &y, &w, &h);
  if (answer == 0) return 0;
  if (answer == 1 && g_journal_entries < 64) {
    const int s = g_glr.vram_scale;
    const int n = g_journal_entries;
    if (hooks.pass_eye_target && hooks.pass_eye_target(n, w * s, h * s, w, h)) {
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
  glStencilMask(0xFF);
  glClearStencil(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  if (static_cast<int64_t>(x) + w - 1 > INT_MAX || static_cast<int64_t>(y) + h - 1 > INT_MAX) return;
  const int x1 = x + w - 1 < 1023 ? x + w - 1 : 1023, y1 = y + h - 1 < 511 ? y + h - 1 : 511;
  gl_note_drawn(x, y, x1, y1);
}

void gl_draw_textured_rect_pair(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint32_t texpage,
                                uint32_t clut_x, uint32_t clut_y, int semi) {
  if (w <= 0 || h <= 0) return;
  const float cr = static_cast<float>(g_gl_draw.mod_r) / 255.0f, cg = static_cast<float>(g_gl_draw.mod_g) / 255.0f,
              cb = static_cast<float>(g_gl_draw.mod_b) / 255.0f;
  const float colours[9] = {cr, cg, cb, cr, cg, cb, cr, cg, cb};
  auto axis = [](int a0, int a1, int* lo, int* hi) {
    *lo = a0 < a1 ? a0 : a1;
    *hi = a0 < a1 ? a1 : a0;
    if (a1 < a0) *lo += 1;
    if (a1 > a0) *hi -= 1;
  };
  int32_t box[4];
  axis(u0, u1, &box[0], &box[2]);
  axis(v0, v1, &box[1], &box[3]);
  for (int32_t v : box) {
    if (v < 0 || v > 255) {
      box[0] = box[1] = 0;
      box[2] = box[3] = 255;
      break;
    }
  }
  const int ru = u1 < u0 ? 1 : 0, rv = v1 < v0 ? 1 : 0;
  const int U0 = u0 + ru, U1 = u1 + ru, V0 = v0 + rv, V1 = v1 + rv;
  const int32_t xs1[3] = {x, x + w, x}, ys1[3] = {y, y, y + h};
  const int32_t us1[3] = {U0, U1, U0}, vs1[3] = {V0, V0, V1};
  const int32_t xs2[3] = {x + w, x, x + w}, ys2[3] = {y, y + h, y + h};
  const int32_t us2[3] = {U1, U0, U1}, vs2[3] = {V0, V1, V1};
  gl_draw_textured_polygon(xs1, ys1, us1, vs1, colours, texpage, clut_x, clut_y, g_gl_draw.raw_texture, semi, box);
  gl_draw_textured_polygon(xs2, ys2, us2, vs2, colours, texpage, clut_x, clut_y, g_gl_draw.raw_texture, semi, box);
}
