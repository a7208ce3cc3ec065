// The direct table's state and drawing slots: the per-primitive drawing state,
// the dual-raster gate that keeps the CPU copy drawn where it is the truth, and
// the self-contained fill and copy.
#include "gl/gl_draw.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gl/gl_api.h"
#include "gl/gl_batch.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_wide.h"
#include "gpu/soft_raster.h"

namespace {

// This alias and the draw cores share one object. The state slots write it, the drawing slots read
// it, and most state slots also pass their arguments on to the software rasterizer so that both
// rasterizers draw under the same state.
GlDrawState& g_ds = g_gl_draw;
GlDrawUv g_uv;

// The CPU copy is drawn too when GL is not running, in the 24-bit CPU mode, or
// while the HD mode or the dual raster keeps the CPU copy authoritative.
bool soft_draw_needed() {
  if (!gl_draw_env_ready() || gl_env_display24()) return true;
  // An extra render pass or a frame-generation redraw goes to GL alone even in these modes. The
  // test above comes first, so without GL or in 24-bit mode the CPU copy is still drawn during
  // such a pass.
  return (gl_env_hd_mode() || gl_env_cpu_auth_dual()) && !gl_env_extra_pass_drawing() && !gl_env_framegen_drawing();
}

// Runs `draw` on the software rasterizer, in shadow mode while HD textures are on.
template <class F>
void soft_draw(F&& draw) {
  if (!soft_draw_needed()) return;
  if (gl_env_hd_mode()) {
    int prev = soft_set_shadow_mode(1);
    draw();
    // Puts back the mode found on entry instead of 0, so a caller that was already in shadow mode
    // stays in it.
    soft_set_shadow_mode(prev);
  } else {
    draw();
  }
}

// Precise positions, sub-texel coordinates, perspective and depth describe a single triangle. The
// triangle slots drop them after both rasterizers have run, and also when GL is not ready;
// otherwise the next triangle would inherit values set for this one.
void clear_one_shot() {
  g_ds.precise_valid = 0;
  g_ds.precise_uv_valid = false;
  g_ds.persp_valid = 0;
  g_ds.depth_valid = false;
}

// Takes one 5-bit field at `shift` (0 red, 5 green, 10 blue). Full intensity 31 becomes 248/255,
// about 0.973, with accurate blending and exactly 1.0 without it.
float channel(uint16_t c, int shift) {
  int k = (c >> shift) & 0x1F;
  return accurate_blending_enabled() ? static_cast<float>(k * 8) / 255.0f : static_cast<float>(k) / 31.0f;
}

// Gives all three vertices the same colour, laid out as r, g, b per vertex, which is the layout
// the shaded textured slot also builds. A component of 128 becomes about 0.502.
void modulation_colours(float out[9]) {
  for (int i = 0; i < 3; ++i) {
    out[i * 3 + 0] = static_cast<float>(g_ds.mod_r) / 255.0f;
    out[i * 3 + 1] = static_cast<float>(g_ds.mod_g) / 255.0f;
    out[i * 3 + 2] = static_cast<float>(g_ds.mod_b) / 255.0f;
  }
}

void set_tiles(int x, int y, int w, int h) {
  // The corners are inclusive and stop at the VRAM edge: x 1000 with w 100 gives a right edge of
  // 1023, not 1099.
  gl_env_drawn_tiles_set(x, y, std::min(x + w - 1, 1023), std::min(y + h - 1, 511));
}

}  // namespace

GlDrawState& gl_draw_state() {
  return g_ds;
}

GlDrawUv& gl_draw_uv() {
  return g_uv;
}

// Replaces the GL-side state as a whole. The sub-texel coordinates in g_uv and the software
// rasterizer's own state are not touched.
void gl_draw_state_reset() {
  g_ds = GlDrawState{};
}

// Stored modes are masked to 0..3, so -1 cannot be mistaken for a blend mode.
int32_t gl_semi_code() {
  return g_ds.semi_enabled ? static_cast<int32_t>(g_ds.semi_mode) : -1;
}

// Inverse of gl_set_texture_window: four 5-bit fields are packed back in the same order. A raw
// value of 0x421 is stored as mask_x 1, mask_y 1 and off_x 1, and comes back as 1 + 32 + 1024 =
// 0x421. Bits above 19 were not stored and read as zero.
uint32_t gl_twin_raw() {
  return static_cast<uint32_t>(g_ds.twin_mask_x | g_ds.twin_mask_y << 5 | g_ds.twin_off_x << 10 |
                               g_ds.twin_off_y << 15);
}

// ---- state slots ----

void gl_set_semi_transparency(int enabled, int mode) {
  g_ds.semi_enabled = enabled;
  // Keeps the mode in 0..3, so a mode of 5 is stored as 1. The software rasterizer receives the
  // argument unmasked.
  g_ds.semi_mode = static_cast<uint32_t>(mode) & 3;
  soft_set_semi_transparency(enabled, mode);
}

void gl_set_mask_bits(int set_mask, int check_mask) {
  const uint32_t check = check_mask != 0;
  // Only a change of the mask test has to end the open batches. A change of set_mask alone causes
  // no flush here.
  if (check != g_ds.check_mask && gl_draw_env_ready()) {
    batch_site_count(0, 2);
    // Queued primitives were issued under the old mask test, so they are drawn before the new flag
    // is stored further down.
    gl_flush_untextured();
    gl_flush_textured();
    if (check) {
      // Stencil bit 0 must mirror the mask bit exactly before a mask test.
      gl_upload_cpu_vram();
      gl_wide_stencil_setup();
    }
  }
  g_ds.set_mask = set_mask != 0;
  g_ds.check_mask = check;
  soft_set_mask_bits(set_mask, check_mask);
}

void gl_set_texture_window(uint32_t raw) {
  g_ds.twin_mask_x = static_cast<int32_t>(raw & 0x1F);
  g_ds.twin_mask_y = static_cast<int32_t>((raw >> 5) & 0x1F);
  g_ds.twin_off_x = static_cast<int32_t>((raw >> 10) & 0x1F);
  g_ds.twin_off_y = static_cast<int32_t>((raw >> 15) & 0x1F);
  soft_set_texture_window(raw);
}

void gl_set_texture_modulation(int r, int g, int b, int raw) {
  g_ds.mod_r = r;
  g_ds.mod_g = g;
  g_ds.mod_b = b;
  g_ds.raw_texture = raw;
  soft_set_texture_modulation(r, g, b, raw);
}

void gl_set_precise_vertices(int enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  // When disabled, the old coordinates stay in place but the cleared flag marks them as not to be
  // used.
  g_ds.precise_valid = enable != 0;
  if (enable) {
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    for (int i = 0; i < 3; ++i) {
      // The inputs are 16.16 fixed point: 98304 / 65536 gives 1.5.
      g_ds.precise_x[i] = static_cast<float>(xs[i]) / 65536.0f;
      g_ds.precise_y[i] = static_cast<float>(ys[i]) / 65536.0f;
    }
  }
  soft_set_precise_vertices(enable, x0, y0, x1, y1, x2, y2);
}

void gl_set_perspective_w(int enable, float w0, float w1, float w2) {
  // All three weights must be positive. One zero or negative weight turns perspective off for the
  // whole triangle, although the values are stored anyway.
  g_ds.persp_valid = enable && w0 > 0 && w1 > 0 && w2 > 0;
  g_ds.persp_w[0] = w0;
  g_ds.persp_w[1] = w1;
  g_ds.persp_w[2] = w2;
  soft_set_perspective_w(enable, w0, w1, w2);
}

void gl_set_dither(int flag) {
  // Kept for the GL side only; this slot passes nothing to the software rasterizer.
  g_ds.dither = flag != 0;
}

void gl_set_vertex_depth(int enable, float z0, float z1, float z2) {
  // Same rule as for the perspective weights: one depth that is not above zero invalidates the
  // set. clear_one_shot drops the flag after the next triangle.
  g_ds.depth_valid = enable && z0 > 0 && z1 > 0 && z2 > 0;
  g_ds.depth_z[0] = z0;
  g_ds.depth_z[1] = z1;
  g_ds.depth_z[2] = z2;
}

// ---- fill and copy ----

void gl_fill(int x, int y, int w, int h, uint16_t colour) {
  // When the guard takes the fill, neither the CPU copy nor the GL surfaces are changed here.
  if (gl_draw_env_ready() && gl_render_pass_guard("fill", x, y, w, h)) return;
  gl_pgxp_depth_invalidate(2);
  if (gl_draw_env_ready()) gl_display_mode_sync();
  // The software fill gets the caller's coordinates, before the wrapping and clamping below, and
  // runs even for an empty size; only the GL part returns early on that.
  soft_draw([&] { soft_fill(x, y, w, h, colour); });
  if (!gl_draw_env_ready() || w < 1 || h < 1) return;
  batch_site_count(0, 3);
  // Queued primitives were issued before this fill. If they stayed queued, a later flush would
  // paint them over the filled area.
  gl_flush_untextured();
  gl_flush_textured();
  gl_upload_cpu_vram();
  const float r = channel(colour, 0), g = channel(colour, 5), b = channel(colour, 10);
  gl_bind_vram_target(false);
  // The coherence record below wants the start position as given, so it is saved before x and y
  // are wrapped.
  const int32_t ux = x, uy = y;
  // Masking also wraps negative positions: -16 becomes 1008.
  x &= 0x3FF;
  y &= 0x1FF;
  // With the size held to one full VRAM width and height, a wrapped piece ends at the latest where
  // the first piece begins.
  w = std::min(w, 1024);
  h = std::min(h, 512);
  // The rectangle wraps at the VRAM edges into up to four pieces.
  const int32_t w0 = std::min(w, 1024 - x), h0 = std::min(h, 512 - y);
  // With x 1000 and w 100, w0 is 24, so the first piece covers columns 1000..1023 and the second
  // covers the other 76 from column 0. Rows split the same way. Without wrapping the extra pieces
  // have size zero and are skipped in the loop.
  const int32_t pieces[4][4] = {{x, y, w0, h0}, {0, y, w - w0, h0}, {x, 0, w0, h - h0}, {0, 0, w - w0, h - h0}};
  for (const auto& p : pieces) {
    if (p[2] < 1 || p[3] < 1) continue;
    gl_clear_rect(p[0], p[1], p[2], p[3], r, g, b);
    gl_hires_tile_fill(p[0], p[1], p[2], p[3], r, g, b);
  }
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // In the three excluded modes the CPU copy is kept up to date by soft_draw. Otherwise only GL
  // has the filled pixels, and that must be noted for later use of the CPU copy.
  if (!gl_env_hd_mode() && !gl_env_cpu_auth_dual() && !gl_env_display24()) gl_env_note_gl_ahead();
  gl_env_coh_append(2, ux, uy, ux + w - 1, uy + h - 1);
  set_tiles(x, y, w, h);
}

namespace {

// Sets up the stencil for one of the two passes. Bit 0 mirrors the mask bit: pass 1 handles source
// pixels whose mask bit is clear, so the result depends on set_mask, while pass 2 handles those
// with it set, so the result is 1 either way.
void copy_stencil_pass(int32_t pass, uint32_t set_mask, uint32_t check_mask) {
  glEnable(GL_STENCIL_TEST);
  // Only bit 0 may be written; the other stencil bits keep their values.
  glStencilMask(1);
  if (pass == 1) {
    if (check_mask) {
      // With the mask test on, a destination pixel is written only where its bit is 0, which
      // leaves protected pixels alone.
      glStencilFunc(GL_EQUAL, 0, 1);
      // GL_REPLACE would write the reference value, and that has to be 0 for the test. Inverting a
      // bit known to be 0 yields the wanted 1 instead.
      glStencilOp(GL_KEEP, GL_KEEP, set_mask ? GL_INVERT : GL_KEEP);
    } else {
      // Without the mask test every pixel passes, so the reference value is free to carry the new
      // mask bit and GL_REPLACE stores it.
      glStencilFunc(GL_ALWAYS, set_mask ? 1 : 0, 1);
      glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
  } else if (check_mask) {
    glStencilFunc(GL_EQUAL, 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
  } else {
    glStencilFunc(GL_ALWAYS, 1, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
}

}  // namespace

namespace {

// Draws the copy's destination columns [c0, c1) of one window from `src` in
// the two stencil passes; the source pixel of window pixel p is
// p / div + off.
void copy_into_tile(const GlHiresTile& t, int32_t c0, int32_t c1, int32_t dy, int32_t h, GLuint src, int32_t div,
                    int32_t off_x, int32_t off_y) {
  const int32_t s = t.scale;
  // The caller uploads one quad for the window's whole share of the band, and the scissor cuts it
  // down to this run of columns. x is relative to the window: with x0 256, c0 300 and scale 4 it
  // starts at pixel 176. y needs no offset because a window spans all 512 rows.
  glScissor((c0 - t.x0) * s, dy * s, (c1 - c0) * s, h * s);
  const uint32_t prog = gl_env_program(GLP_WIDE_COPY);
  glUniform1i(glGetUniformLocation(prog, "u_src_div"), div);
  glUniform2i(glGetUniformLocation(prog, "u_src_off"), off_x, off_y);
  glBindTexture(GL_TEXTURE_2D, src);
  const GLint pass_loc = glGetUniformLocation(prog, "u_stp_pass");
  for (int32_t pass = 1; pass <= 2; ++pass) {
    copy_stencil_pass(pass, g_ds.set_mask, g_ds.check_mask);
    glUniform1i(pass_loc, pass);
    glDrawArrays(GL_TRIANGLES, 0, 6);
  }
}

// The same band repeated into every window over the destination. Source
// columns a window holds come at the window's scale from the
// high-resolution scratch; the others from the copy scratch, which holds
// the source as the 1x VRAM surface has it. Column bands stay within the
// GPU's texture limit.
void copy_band_tiles(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h, GLuint low) {
  const GlHiresTile* tiles = nullptr;
  const int32_t nt = gl_env_hires_window_mode() ? gl_env_hires_tiles(&tiles) : 0;
  // These windows are handled only while the VRAM surface itself is at 1x; at a larger scale, or
  // with no windows, copy_band's own draw is the whole copy.
  if (nt <= 0 || gl_env_vram_scale() != 1) return;
  bool any = false;
  // Only columns are compared, since each window covers the full VRAM height.
  for (int32_t i = 0; i < nt; ++i) any = any || (tiles[i].x0 < dx + w && dx < tiles[i].x1);
  if (!any) return;
  gl_flush_hires_tiles();
  const int32_t s = gl_env_internal_scale();
  // The widest band whose scaled width still fits a texture: a limit of 8192 at scale 16 gives 512
  // columns, so a 1024-column copy takes two bands. If the GPU limit is not known, the whole width
  // is one band.
  const int32_t limit = g_glr.gpu_max_dim > 0 ? std::max(g_glr.gpu_max_dim / s, 1) : w;
  // One flag per source column of the band; 1 means the column has been put into the
  // high-resolution scratch.
  std::vector<uint8_t> from_tile;
  for (int32_t b0 = 0; b0 < w; b0 += limit) {
    const int32_t bw = std::min(limit, w - b0);
    const int32_t bsx = sx + b0, bdx = dx + b0;
    from_tile.assign(static_cast<size_t>(bw), 0);
    // If the scratch is missing or cannot be sized, the flags stay 0 and each column falls back to
    // the 1x source.
    const bool hires_ok =
        g_glr.hires_fbo != 0 && gl_texture_ensure(g_glr.hires_tex, &g_glr.hires_w, &g_glr.hires_h, bw * s, h * s,
                                                  "high-resolution copy scratch", nullptr) != 0;
    // Within a band, all windows are read into the scratch before any is drawn into, so
    // overlapping source and destination columns still supply the old pixels.
    for (int32_t i = 0; i < nt && hires_ok; ++i) {
      // The part of the source band this window holds. With bsx 100, bw 64 and a window over
      // 128..384, columns 128..163 are read and land at scratch columns 28..63.
      const int32_t a = std::max(bsx, tiles[i].x0), e = std::min(bsx + bw, tiles[i].x1);
      if (a >= e) continue;
      glBindFramebuffer(GL_READ_FRAMEBUFFER, tiles[i].fbo);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_glr.hires_fbo);
      // The scissor test would also clip a blit, so it has to be off here.
      glDisable(GL_SCISSOR_TEST);
      glBlitFramebuffer((a - tiles[i].x0) * s, sy * s, (e - tiles[i].x0) * s, (sy + h) * s, (a - bsx) * s, 0,
                        (e - bsx) * s, h * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      std::fill(from_tile.begin() + (a - bsx), from_tile.begin() + (e - bsx), 1);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const uint32_t prog = gl_env_program(GLP_WIDE_COPY);
    for (int32_t i = 0; i < nt; ++i) {
      const GlHiresTile& t = tiles[i];
      const int32_t c0 = std::max(bdx, t.x0), c1 = std::min(bdx + bw, t.x1);
      if (c0 >= c1) continue;
      glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
      glViewport(0, 0, (t.x1 - t.x0) * s, 512 * s);
      glEnable(GL_SCISSOR_TEST);
      glDisable(GL_BLEND);
      glUseProgram(prog);
      glUniform1f(glGetUniformLocation(prog, "u_shift"), gl_shift_for_scale(s));
      // The quad stays in VRAM coordinates. The shift by the window's left edge and half the
      // window's width stand in for the 0 and 512 used with the full 1024-column surface.
      glUniform1f(glGetUniformLocation(prog, "u_xoff"), static_cast<float>(-t.x0));
      glUniform1f(glGetUniformLocation(prog, "u_xhalf"), static_cast<float>(t.x1 - t.x0) / 2.0f);
      glUniform1i(glGetUniformLocation(prog, "u_maskset"), static_cast<GLint>(g_ds.set_mask));
      glActiveTexture(GL_TEXTURE0);
      const float x0 = static_cast<float>(c0), y0 = static_cast<float>(dy);
      const float x1 = static_cast<float>(c1), y1 = static_cast<float>(dy + h);
      const float quad[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x0, y1, x1, y1};
      glBindVertexArray(g_glr.vao_vram_pixel);
      glBindBuffer(GL_ARRAY_BUFFER, g_glr.vbo_vram_pixel);
      glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
      // Runs of destination columns by where their source comes from.
      for (int32_t c = c0; c < c1;) {
        // Source and destination bands move by the same b0, so a column's distance from bdx is
        // also its index among the source flags.
        const bool hi = from_tile[static_cast<size_t>(c - bdx)] != 0;
        int32_t e = c + 1;
        while (e < c1 && (from_tile[static_cast<size_t>(e - bdx)] != 0) == hi) ++e;
        // With window x0 256, dx and bdx 300 and scale 4, column 310 is window pixel 216. The
        // high-resolution source gives 216 - 176 = 40, ten columns at scale 4; the low one gives
        // 216 / 4 - 44 = 10. The low scratch holds the full copy width, so its offset uses dx,
        // while the high-resolution one starts at this band's bdx.
        if (hi)
          copy_into_tile(t, c, e, dy, h, g_glr.hires_tex, 1, (t.x0 - bdx) * s, -dy * s);
        else
          copy_into_tile(t, c, e, dy, h, low, s, t.x0 - dx, -dy);
        c = e;
      }
    }
  }
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glBindVertexArray(0);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// One band of a copy: the source goes into the scratch first, then to the
// destination in two stencil passes (mask bit clear, then set).
bool copy_band(int sx, int sy, int dx, int dy, int w, int h) {
  const int32_t s = gl_env_vram_scale();
  int32_t* tw = nullptr;
  int32_t* th = nullptr;
  uint32_t* scratch = gl_env_copy_scratch(&tw, &th);
  // Without a scratch of sufficient size nothing of this band is drawn, and false makes gl_copy
  // stop.
  if (!gl_env_texture_ensure(scratch, tw, th, w * s, h * s, "copy/stencil scratch")) return false;
  // Source first into the scratch, so overlapping copies read the old pixels.
  GLuint read_fbo = 0;
  // Despite its name this framebuffer is the blit's draw side. It wraps the scratch texture for
  // this one blit; deleting it afterwards leaves the texture intact.
  glGenFramebuffers(1, &read_fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, read_fbo);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *scratch, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, gl_env_vram_fbo());
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(sx * s, sy * s, (sx + w) * s, (sy + h) * s, 0, 0, w * s, h * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &read_fbo);

  // The blit changed the framebuffer bindings, so the VRAM target is bound only now.
  gl_bind_vram_target(false);
  glScissor(dx * s, dy * s, w * s, h * s);
  glDisable(GL_BLEND);
  const uint32_t prog = gl_env_program(GLP_COPY);
  glUseProgram(prog);
  glUniform1f(glGetUniformLocation(prog, "u_shift"), gl_shift_for_scale(s));
  glUniform1i(glGetUniformLocation(prog, "u_maskset"), static_cast<GLint>(g_ds.set_mask));
  glUniform1i(glGetUniformLocation(prog, "u_src_div"), 1);
  // The scratch starts at the band's own origin and has the surface's scale, so the divisor is 1
  // and the offset takes the destination back to zero: with dx 64 and scale 2, pixel 128 reads
  // scratch pixel 0.
  glUniform2i(glGetUniformLocation(prog, "u_src_off"), -dx * s, -dy * s);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, *scratch);
  const float x0 = static_cast<float>(dx), y0 = static_cast<float>(dy);
  const float x1 = static_cast<float>(dx + w), y1 = static_cast<float>(dy + h);
  const float quad[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x0, y1, x1, y1};
  glBindVertexArray(g_glr.vao_vram_pixel);
  glBindBuffer(GL_ARRAY_BUFFER, g_glr.vbo_vram_pixel);
  glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
  const GLint pass_loc = glGetUniformLocation(prog, "u_stp_pass");
  for (int32_t pass = 1; pass <= 2; ++pass) {
    copy_stencil_pass(pass, g_ds.set_mask, g_ds.check_mask);
    glUniform1i(pass_loc, pass);
    glDrawArrays(GL_TRIANGLES, 0, 6);
  }
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glBindVertexArray(0);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // This runs while the scratch still holds the band's source pixels. The next band blits over
  // them.
  copy_band_tiles(sx, sy, dx, dy, w, h, *scratch);
  return true;
}

}  // namespace

void gl_copy(int sx, int sy, int dx, int dy, int w, int h) {
  if (gl_draw_env_ready() && gl_render_pass_guard("copy", dx, dy, w, h)) return;
  if (gl_draw_env_ready()) gl_display_mode_sync();
  // The software copy receives the unclamped arguments; the limits below apply to the GL copy and
  // its records.
  soft_draw([&] { soft_copy(sx, sy, dx, dy, w, h); });
  if (!gl_draw_env_ready() || w < 1 || h < 1) return;
  batch_site_count(0, 4);
  gl_flush_untextured();
  gl_flush_textured();
  gl_upload_cpu_vram();
  // The source and destination are cut at the VRAM edges here, where gl_fill wraps. With sx 1000
  // and w 100, at most 24 columns are copied.
  sx = std::max(sx, 0);
  sy = std::max(sy, 0);
  dx = std::max(dx, 0);
  dy = std::max(dy, 0);
  w = std::min({w, 1024 - sx, 1024 - dx});
  h = std::min({h, 512 - sy, 512 - dy});
  if (w < 1 || h < 1) return;
  // The console copies row by row: a destination below an overlapping source
  // reads rows this copy already wrote. Bands of (dy - sy) rows keep that.
  const bool overlap = dx < sx + w && sx < dx + w && dy < sy + h && sy < dy + h;
  // With sy 0, dy 16 and h 40 the bands are 16, 16 and 8 rows, and the second reads rows 16..31
  // that the first just wrote. The band height is at least 1 because dy > sy, so the loop
  // advances.
  const int32_t band = (overlap && dy > sy) ? dy - sy : h;
  for (int32_t r = 0; r < h; r += band)
    if (!copy_band(sx, sy + r, dx, dy + r, w, std::min(band, h - r))) return;

  const int32_t ex = std::min(dx + w - 1, 1023), ey = std::min(dy + h - 1, 511);
  // Textures sampled from the destination are now out of date. The records that follow are
  // conditional: the high-resolution one needs a scale above 1, and the GPU-dirty one applies only
  // where soft_draw does not keep the CPU copy current.
  dirty_rect_add(&gl_env_stale_texture_rect(), dx, dy, ex, ey);
  if (gl_env_internal_scale() > 1) dirty_rect_add(&gl_env_hires_dirty_rect(), dx, dy, ex, ey);
  if (!gl_env_hd_mode() && !gl_env_cpu_auth_dual() && !gl_env_display24()) {
    dirty_rect_add(&gl_env_gpu_dirty_rect(), dx, dy, ex, ey);
    gl_env_note_gl_ahead();
  }
  gl_env_coh_append(3, sx, sy, sx + w - 1, sy + h - 1);
  gl_env_coh_append(4, dx, dy, ex, ey);
  set_tiles(dx, dy, w, h);
}

// ---- untextured drawing slots ----

void gl_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
  soft_draw([&] { soft_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c); });
  if (gl_draw_env_ready()) {
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint16_t cs[3] = {c, c, c};
    g_ds.shaded_active = false;
    gl_draw_untextured(GL_TRIANGLES, xs, ys, cs, 3, gl_semi_code());
  }
  // This is outside the GL check, so the one-shot values are also used up when only the software
  // rasterizer drew.
  clear_one_shot();
}

void gl_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
  soft_draw([&] { soft_draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2); });
  if (gl_draw_env_ready()) {
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint16_t cs[3] = {c0, c1, c2};
    // The flag is raised only for the duration of this call, so primitives drawn later are not
    // taken for shaded ones.
    g_ds.shaded_active = true;
    gl_draw_untextured(GL_TRIANGLES, xs, ys, cs, 3, gl_semi_code());
    g_ds.shaded_active = false;
  }
  clear_one_shot();
}

void gl_draw_line(int x0, int y0, int x1, int y1, uint16_t c) {
  soft_draw([&] { soft_draw_line(x0, y0, x1, y1, c); });
  if (!gl_draw_env_ready()) return;
  const int32_t xs[2] = {x0, x1}, ys[2] = {y0, y1};
  const uint16_t cs[2] = {c, c};
  g_ds.shaded_active = false;
  gl_draw_untextured(GL_LINES, xs, ys, cs, 2, gl_semi_code());
}

void gl_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  soft_draw([&] { soft_draw_shaded_line(x0, y0, c0, x1, y1, c1); });
  if (!gl_draw_env_ready()) return;
  const int32_t xs[2] = {x0, x1}, ys[2] = {y0, y1};
  const uint16_t cs[2] = {c0, c1};
  g_ds.shaded_active = true;
  gl_draw_untextured(GL_LINES, xs, ys, cs, 2, gl_semi_code());
  g_ds.shaded_active = false;
}

namespace {

// A rectangle covering the whole 4:3 area of the bound wide target is a
// backdrop: it is also filled across the margins.
bool full_width_backdrop(int x, int w) {
  const GlWideBinding& wb = gl_env_wide();
  // With no wide target bound, or with margins that leave no display area, nothing counts as a
  // backdrop.
  if (!wb.fbo || 2 * wb.margin >= wb.width) return false;
  // With width 400, margin 40 and display_x 0 the display area is 320 columns. x 0 with w 320
  // qualifies; x 8 with w 312 does not, since it starts too far right, nor does x -8 with w 320,
  // which ends 8 columns short.
  return x <= wb.display_x && x + w - wb.display_x >= wb.width - 2 * wb.margin;
}

void draw_backdrop_wide(int y, int h, uint16_t c) {
  const GlWideBinding& wb = gl_env_wide();
  gl_wide_stencil_refresh();
  // Drawing already queued for the wide target is replayed first, so the backdrop lands after it
  // in draw order.
  gl_wide_queue_replay();
  if (!g_ds.check_mask) wide_dirty_add(wb.index, 0, y, wb.width, y + h);
  const int32_t s = gl_env_internal_scale();
  glBindFramebuffer(GL_FRAMEBUFFER, wb.fbo);
  glViewport(0, 0, wb.width * s, 512 * s);
  glEnable(GL_SCISSOR_TEST);
  int32_t l, t, r, b;
  gl_env_draw_area(&l, &t, &r, &b);
  // The drawing area's bottom row is inclusive, while the scissor needs an exclusive end.
  int32_t y1 = b + 1;
  int32_t px, py, pw, ph;
  if (gl_env_render_pass_rect(&px, &py, &pw, &ph)) {
    t = std::max(t, py);
    y1 = std::min(y1, py + ph);
  }
  // Only the top and bottom limits are applied; the left and right ones would cut off the margins.
  // A negative height is a GL error, so a render pass that lies outside the drawing area gives
  // height 0 and draws nothing.
  glScissor(0, t * s, wb.width * s, std::max(y1 - t, 0) * s);
  const float rr = static_cast<float>((c & 0x1F) * 8) / 255.0f;
  const float gg = static_cast<float>(((c >> 5) & 0x1F) * 8) / 255.0f;
  const float bb = static_cast<float>(((c >> 10) & 0x1F) * 8) / 255.0f;
  // The vertex alpha carries the mask bit to be written.
  const float a = g_ds.set_mask ? 1.0f : 0.0f;
  const float x0 = 0, x1 = static_cast<float>(wb.width);
  const float fy0 = static_cast<float>(y), fy1 = static_cast<float>(y + h);
  const GlUntexVertex v[6] = {{x0, fy0, rr, gg, bb, a}, {x1, fy0, rr, gg, bb, a}, {x0, fy1, rr, gg, bb, a},
                              {x1, fy0, rr, gg, bb, a}, {x0, fy1, rr, gg, bb, a}, {x1, fy1, rr, gg, bb, a}};
  const uint32_t prog = gl_env_program(GLP_UNTEXTURED);
  glUseProgram(prog);
  const GlDrawUniforms& u = gl_draw_uniforms(GLP_UNTEXTURED, prog);
  glUniform1f(u.shift, gl_shift_for_scale(s));
  glUniform1f(u.xoff, 0.0f);
  glUniform1f(u.xhalf, static_cast<float>(wb.width) / 2.0f);
  gl_batch_upload(false, v, sizeof v);
  // The quad bypasses the batch queue, so the state a batch would carry is filled in by hand from
  // the current drawing state.
  GlUntexBatchState st{};
  st.semi = gl_semi_code();
  st.set_mask = static_cast<int32_t>(g_ds.set_mask);
  gl_draw_untextured_passes(GL_TRIANGLES, 6, st, static_cast<int32_t>(g_ds.check_mask));
  // Uniform values stay with the program. Without going back to 0 and 512, later untextured
  // drawing into the 1024-column VRAM surface would use the wide target's mapping.
  glUniform1f(u.xoff, 0.0f);
  glUniform1f(u.xhalf, 512.0f);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  gl_bind_vram_target(true);
  glDisable(GL_SCISSOR_TEST);
  glUseProgram(0);
  glBindVertexArray(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace

void gl_draw_flat_rect(int x, int y, int w, int h, uint16_t c) {
  soft_draw([&] { soft_draw_flat_rect(x, y, w, h, c); });
  if (!gl_draw_env_ready() || w < 1 || h < 1) return;
  // The rectangle becomes two triangles that share a diagonal: x 10 with w 4 gives corners 10, 14,
  // 10 and then 14, 10, 14.
  const int32_t xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
  const int32_t xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
  const uint16_t cs[3] = {c, c, c};
  g_ds.shaded_active = false;
  if (!full_width_backdrop(x, w)) {
    gl_draw_untextured(GL_TRIANGLES, xa, ya, cs, 3, gl_semi_code());
    gl_draw_untextured(GL_TRIANGLES, xb, yb, cs, 3, gl_semi_code());
    return;
  }
  // Earlier primitives still have to reach the wide target, so they are flushed before suppression
  // starts.
  gl_flush_untextured();
  gl_flush_textured();
  gl_wide_suppress(true);
  gl_draw_untextured(GL_TRIANGLES, xa, ya, cs, 3, gl_semi_code());
  gl_draw_untextured(GL_TRIANGLES, xb, yb, cs, 3, gl_semi_code());
  // The rectangle itself is flushed while suppression is on. Left in the batch, it would be drawn
  // after suppression ends and reach the wide target a second time.
  gl_flush_untextured();
  gl_wide_suppress(false);
  if (gl_env_ws_ablate() != 1) draw_backdrop_wide(y, h, c);
}

// ---- textured drawing slots ----

namespace {

// The textured slots draw GL first in the HD mode, so the replacement lookup
// hashes the CPU copy as it was before this primitive.
template <class Soft, class Gl>
void textured_gate(Soft&& soft, Gl&& gl) {
  if (!gl_draw_env_ready()) {
    soft_draw(soft);
    return;
  }
  if (!gl_env_hd_mode()) {
    soft_draw(soft);
    gl();
  } else {
    gl();
    soft_draw(soft);
  }
}

}  // namespace

void gl_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page) {
  textured_gate(
      [&] { soft_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page); },
      [&] {
        const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const int32_t us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
        float col[9];
        modulation_colours(col);
        gl_draw_textured_polygon(xs, ys, us, vs, col, page, clut_x, clut_y, g_ds.raw_texture, gl_semi_code(), nullptr);
      });
  // textured_gate may run the two rasterizers in either order, so the one-shot values are dropped
  // only once both are done.
  clear_one_shot();
}

void gl_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t page, int raw) {
  textured_gate(
      [&] {
        soft_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                           page, raw);
      },
      [&] {
        const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const int32_t us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
        const uint32_t cs[3] = {c0, c1, c2};
        float col[9];
        // Each colour holds red in its low byte, then green and blue: 0x804020 gives 32, 64 and
        // 128, each divided by 255.
        for (int i = 0; i < 3; ++i)
          for (int k = 0; k < 3; ++k) col[i * 3 + k] = static_cast<float>((cs[i] >> (8 * k)) & 0xFF) / 255.0f;
        // Here `raw` comes from the caller, whereas the flat textured triangle takes it from the
        // state set by gl_set_texture_modulation.
        gl_draw_textured_polygon(xs, ys, us, vs, col, page, clut_x, clut_y, raw, gl_semi_code(), nullptr);
      });
  clear_one_shot();
}

void gl_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y, uint16_t page) {
  textured_gate([&] { soft_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page); },
                [&] {
                  g_ds.rect_active = true;
                  // One texel per pixel: the end coordinates are the start plus the size, so u 16
                  // with w 32 ends at 48. The stretched slot passes its own end coordinates
                  // instead.
                  gl_draw_textured_rect_pair(x, y, w, h, u, v, u + w, v + h, page, clut_x, clut_y, gl_semi_code());
                  g_ds.rect_active = false;
                });
}

void gl_draw_textured_rect_stretched(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                     uint16_t clut_y, uint16_t page) {
  textured_gate([&] { soft_draw_textured_rect_stretched(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page); },
                [&] {
                  // Tells the draw cores that these triangles form a rectangle. It is lowered
                  // right after the call so that ordinary triangles are not treated as one.
                  g_ds.rect_active = true;
                  gl_draw_textured_rect_pair(x, y, w, h, u0, v0, u1, v1, page, clut_x, clut_y, gl_semi_code());
                  g_ds.rect_active = false;
                });
}
