// VRAM targets, the native-wide targets keyed by display x, and the rule that
// keeps stencil bit 0 of every scaled target equal to the mask bit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/env.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_internal.h"

namespace {

// While it is on, gl_wide_stencil_setup widens the band of each live slot to the whole surface and
// never asks for the margins-only copy.
int32_t g_wide_stencil_full = ENV_UNREAD;

bool wide_stencil_full() {
  return env_cached_flag(&g_wide_stencil_full, "PSX_GL_WIDE_STENCIL_FULL", ENV_ON_IF_ONE) != 0;
}

// Takes half-built targets too: a name of 0 is skipped. All three end as 0, so a second call
// deletes nothing.
void delete_target(GLuint* tex, GLuint* rb, GLuint* fbo) {
  if (*fbo) glDeleteFramebuffers(1, fbo);
  if (*rb) glDeleteRenderbuffers(1, rb);
  if (*tex) glDeleteTextures(1, tex);
  *tex = *rb = *fbo = 0;
}

// Texture, depth-stencil buffer and framebuffer of w x h; cleared as asked.
int create_target(int w, int h, bool clear_colour, GLuint* tex, GLuint* rb, GLuint* fbo) {
  // Errors left by earlier GL calls would otherwise make the glGetError test below reject a good
  // target.
  gl_drain_errors();
  *tex = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  glGenRenderbuffers(1, rb);
  glBindRenderbuffer(GL_RENDERBUFFER, *rb);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  // On failure whatever was created is released again, so the caller gets 0 with all three names
  // at 0.
  if (glGetError() != GL_NO_ERROR || !gl_create_fbo(fbo, *tex, *rb)) {
    delete_target(tex, rb, fbo);
    return 0;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
  // glClear obeys the scissor box and the stencil write mask. With either left narrowed, part of
  // the new surface would keep undefined contents.
  glDisable(GL_SCISSOR_TEST);
  glStencilMask(0xFF);
  glClearStencil(0);
  // Stencil is cleared in both cases; the flag only picks the second buffer. Wide targets get
  // transparent black and no depth clear, VRAM targets get depth 1.0 and no colour clear.
  GLbitfield bits = GL_STENCIL_BUFFER_BIT;
  if (clear_colour) {
    glClearColor(0, 0, 0, 0);
    bits |= GL_COLOR_BUFFER_BIT;
  } else {
    glClearDepth(1.0);
    bits |= GL_DEPTH_BUFFER_BIT;
  }
  glClear(bits);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (glGetError() != GL_NO_ERROR) {
    delete_target(tex, rb, fbo);
    return 0;
  }
  return 1;
}

// Expands one 5-bit channel. The top value 31 becomes 248/255 (about 0.973) with accurate blending
// and 1.0 without, so fills depend on that switch.
float channel(uint16_t c, int shift) {
  const int v = (c >> shift) & 0x1F;
  return g_glr.accurate_blending ? static_cast<float>(v * 8) / 255.0f : static_cast<float>(v) / 31.0f;
}

// Takes pixels already scaled, with y1 exclusive. Bit 15 of the colour goes into both alpha and
// stencil, so the cleared rows need no stencil rebuild: 0x801F gives full red in channel 0, alpha
// 1 and stencil 1.
void clear_wide_rows(GLuint fbo, int x, int w, int y0, int y1, uint16_t colour) {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glEnable(GL_SCISSOR_TEST);
  glScissor(x, y0, w, y1 - y0);
  glClearColor(channel(colour, 0), channel(colour, 5), channel(colour, 10), (colour & 0x8000) ? 1.0f : 0.0f);
  glStencilMask(0xFF);
  glClearStencil((colour & 0x8000) ? 1 : 0);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void flush_both() {
  gl_flush_untextured();
  gl_flush_textured();
}

// Reads rows [y0, y0 + rows) of a wide slot as BGRA with alpha 255.
bool read_wide_rows(GLuint fbo, int width, int y0, int rows, std::vector<uint32_t>& out) {
  // A failed allocation turns into false here, which both readback callers pass on as 0 pixels.
  try {
    out.resize(static_cast<size_t>(width) * static_cast<size_t>(rows));
  } catch (...) {
    return false;
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  // Row length 0 makes GL pack rows at exactly the given width, which is how the vector is sized.
  // A leftover larger value would write past its end.
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, y0, width, rows, GL_BGRA, GL_UNSIGNED_BYTE, out.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  // Alpha carries the mask bit in these surfaces, so it is overwritten to make the image opaque.
  for (uint32_t& p : out) p |= 0xFF000000u;
  return true;
}

// Finds a slot without creating one. A framebuffer of 0 marks a slot as free, whatever its
// display_x says.
GlWideSlot* existing_slot(int display_x) {
  for (GlWideSlot& s : g_glr.wide)
    if (s.fbo && s.display_x == display_x) return &s;
  return nullptr;
}

}  // namespace

int gl_create_vram_target(int scale, GLuint* tex, GLuint* rb, GLuint* fbo) {
  return create_target(1024 * scale, 512 * scale, false, tex, rb, fbo);
}

// Counted before the attempt, so failed creations are included.
int gl_create_wide_target(int scale, GLuint* tex, GLuint* rb, GLuint* fbo) {
  ++g_glr.wide_target_count;
  return create_target(g_glr.wide_width * scale, 512 * scale, true, tex, rb, fbo);
}

// Returns the slot for this display x, or creates it in the first free one. Slots are not evicted:
// once all are taken, a new x gets 0 until gl_wide_targets_release. 0 also means that native wide
// is off, the surface is too large or creation failed.
GLuint gl_wide_target_lookup(int display_x) {
  if (g_glr.wide_width <= 0) return 0;
  if (GlWideSlot* s = existing_slot(display_x)) return s->fbo;
  if (g_glr.gpu_max_dim > 0) {
    // The check uses the higher of the current scale and the dynamic ceiling, so a width accepted
    // now still fits if the scale rises. With e = 8, a width of 560 needs 4480 x 4096 and is
    // refused at a limit of 4096.
    const int e = std::max(g_glr.internal_scale, g_glr.dynres_ceiling);
    if (static_cast<int64_t>(e) * g_glr.wide_width > g_glr.gpu_max_dim || e * 512 > g_glr.gpu_max_dim) {
      // Printed once per width; gl_set_native_wide rearms it when the width changes.
      if (!g_glr.wide_limit_warned) {
        std::printf("quillrune: GL native-wide surface %dx%d at %dx exceeds the GPU limit %d; presenting 4:3\n",
                    e * g_glr.wide_width, e * 512, e, g_glr.gpu_max_dim);
        g_glr.wide_limit_warned = 1;
      }
      return 0;
    }
  }
  for (GlWideSlot& s : g_glr.wide) {
    if (s.fbo) continue;
    if (!gl_create_wide_target(g_glr.internal_scale, &s.tex, &s.rb, &s.fbo)) return 0;
    s.alloc_scale = g_glr.internal_scale;
    s.display_x = display_x;
    // Colour and stencil were both just cleared to 0 and so already agree, which is why the band
    // starts empty.
    s.band_x0 = s.band_x1 = s.band_y0 = s.band_y1 = 0;
    s.track0 = s.track1 = 0;
    return s.fbo;
  }
  return 0;
}

void gl_wide_targets_release() {
  if (g_glr.context) gl_flush_hires_tiles();
  for (GlWideSlot& s : g_glr.wide) {
    // Without a context no GL call can be made, so the names are simply forgotten.
    if (g_glr.context) delete_target(&s.tex, &s.rb, &s.fbo);
    s.tex = s.rb = s.fbo = 0;
    s.display_x = -1;
    s.band_x0 = s.band_x1 = s.band_y0 = s.band_y1 = 0;
  }
  // The bound name may belong to a framebuffer that was just deleted.
  g_glr.wide_bound = 0;
}

// ---------------------------------------------------------------------------
// Slots 33-40

void gl_set_native_wide(int width, int margin) {
  if (!g_glr.ready) return;
  const auto t0 = std::chrono::steady_clock::now();
  // Queued drawing belongs to the old layout and has to go out before its targets can be deleted.
  flush_both();
  gl_flush_hires_tiles();
  if (width <= 0) {
    gl_wide_targets_release();
    g_glr.wide_width = g_glr.wide_margin = 0;
  } else {
    // Only the width affects the size of a target, so a new margin alone keeps the existing ones.
    // After a release, gl_wide_target_lookup creates new ones on demand.
    if (width != g_glr.wide_width) {
      gl_wide_targets_release();
      g_glr.wide_limit_warned = 0;
    }
    g_glr.wide_width = width;
    g_glr.wide_margin = margin;
  }
  g_glr.wide_ms += ms_since(t0);
  ++g_glr.wide_calls[3];
}

void gl_set_wide_view(int enabled, int x_offset, int left, int right) {
  // Zeroing the values makes repeated disabling calls compare equal below, so they return without
  // a flush.
  if (!enabled) x_offset = left = right = 0;
  if (enabled == g_glr.wide_view_enable && x_offset == g_glr.wide_view_x && left == g_glr.wide_view_left &&
      right == g_glr.wide_view_right)
    return;
  // Must precede the stores, so that queued primitives are drawn with the old view.
  flush_both();
  g_glr.wide_view_enable = enabled;
  g_glr.wide_view_x = x_offset;
  g_glr.wide_view_left = left;
  g_glr.wide_view_right = right;
}

void* gl_bind_wide_target(int display_x) {
  if (!g_glr.ready) {
    g_glr.wide_bound = 0;
    return nullptr;
  }
  const auto t0 = std::chrono::steady_clock::now();
  // Queued drawing goes to the previously bound target before the binding changes.
  flush_both();
  g_glr.wide_bound = gl_wide_target_lookup(display_x);
  g_glr.wide_bound_display_x = display_x;
  g_glr.wide_ms += ms_since(t0);
  ++g_glr.wide_calls[0];
  // The pointer is the framebuffer name in disguise, null when the lookup gave 0. It must not be
  // dereferenced.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(g_glr.wide_bound));
}

void gl_unbind_wide_target() {
  flush_both();
  g_glr.wide_bound = 0;
}

namespace {

// The rows of a wide fill at the internal scale; false when empty.
bool wide_rows(int y, int h, int* y0, int* y1) {
  // Clips to the surface, with y1 exclusive. At scale 2, y = 500 and h = 20 give rows 1000 to 1024
  // instead of 1040.
  const int sp = g_glr.internal_scale;
  *y0 = std::max(y * sp, 0);
  *y1 = std::min((y + h) * sp, 512 * sp);
  return *y1 > *y0;
}

}  // namespace

void gl_wide_fill(int display_x, int y, int h, uint16_t colour) {
  if (!g_glr.ready || g_glr.ws_ablate == 1) return;
  const auto t0 = std::chrono::steady_clock::now();
  gl_flush_textured();
  gl_flush_hires_tiles();
  // The lookup may create the target, so a fill can be the first use of a display x.
  const GLuint fbo = gl_wide_target_lookup(display_x);
  int y0 = 0, y1 = 0;
  if (fbo && wide_rows(y, h, &y0, &y1))
    clear_wide_rows(fbo, 0, g_glr.internal_scale * g_glr.wide_width, y0, y1, colour);
  g_glr.wide_ms += ms_since(t0);
  ++g_glr.wide_calls[1];
}

void gl_wide_fill_margins(int display_x, int y, int h, uint16_t colour, int sides) {
  if (!g_glr.ready || g_glr.ws_ablate == 1 || g_glr.wide_margin < 1) return;
  const auto t0 = std::chrono::steady_clock::now();
  flush_both();
  gl_flush_hires_tiles();
  const GLuint fbo = gl_wide_target_lookup(display_x);
  const int sp = g_glr.internal_scale;
  const int t = g_glr.wide_margin * sp, full = sp * g_glr.wide_width;
  int y0 = 0, y1 = 0;
  // The strips must leave a centre between them. Width 512, margin 96 and scale 2 give t = 192 and
  // full = 1024: bit 1 clears columns 0 to 192, bit 2 clears 832 to 1024.
  if (fbo && wide_rows(y, h, &y0, &y1) && 2 * t < full) {
    if (sides & 1) clear_wide_rows(fbo, 0, t, y0, y1, colour);
    if (sides & 2) clear_wide_rows(fbo, full - t, t, y0, y1, colour);
  }
  g_glr.wide_ms += ms_since(t0);
  ++g_glr.wide_calls[2];
}

int gl_render_wide_display(uint32_t* dst, int pitch, int display_x, int y, int h) {
  if (!g_glr.ready || !g_glr.context || g_glr.wide_width <= 0 || !dst) return 0;
  // Reading never creates a target; a display x without a slot answers 0.
  GlWideSlot* slot = existing_slot(display_x);
  if (!slot) return 0;
  // Pending draws, CPU uploads and tiles have to land first, because the centre is composed into
  // the slot from them and the slot is then read back.
  flush_both();
  gl_upload_cpu_vram();
  gl_flush_hires_tiles();
  gl_wide_compose_center(slot->fbo, display_x);
  glFinish();
  const int sp = g_glr.internal_scale;
  const int y0 = std::max(y * sp, 0);
  const int rows = std::min(h * sp, 512 * sp - y0);
  if (rows <= 0) return 0;
  const int width = sp * g_glr.wide_width;
  std::vector<uint32_t> tmp;
  if (!read_wide_rows(slot->fbo, width, y0, rows, tmp)) return 0;
  // Copied row by row because pitch is in bytes and may exceed width x 4.
  for (int r = 0; r < rows; ++r)
    std::copy_n(tmp.data() + static_cast<size_t>(r) * width, width,
                reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + static_cast<size_t>(r) * pitch));
  return width * rows;
}

int gl_wide_dump_full(uint32_t* dst, int capacity, int* out_w, int* out_h, int display_x) {
  if (!g_glr.ready || !g_glr.context || g_glr.wide_width <= 0 || !dst) return 0;
  GlWideSlot* slot = existing_slot(display_x);
  if (!slot) return 0;
  gl_flush_textured();
  gl_upload_cpu_vram();
  gl_flush_hires_tiles();
  gl_wide_compose_center(slot->fbo, display_x);
  glFinish();
  const int sp = g_glr.internal_scale;
  const int width = sp * g_glr.wide_width;
  int height = 512 * sp;
  // Capacity counts pixels, and a short buffer loses whole rows at the end: width 1000 with
  // capacity 500500 gives 500 rows. Zero or less means no limit, so dst must then hold the full
  // surface.
  if (capacity > 0 && static_cast<int64_t>(capacity) < static_cast<int64_t>(width) * height) height = capacity / width;
  if (height <= 0) return 0;
  std::vector<uint32_t> tmp;
  if (!read_wide_rows(slot->fbo, width, 0, height, tmp)) return 0;
  std::copy(tmp.begin(), tmp.end(), dst);
  if (out_w) *out_w = width;
  if (out_h) *out_h = height;
  return width * height;
}

// ---------------------------------------------------------------------------
// Mask stencil

void gl_stencil_from_mask(GLuint fbo, int w, int h) {
  // The pass below draws into fbo while sampling its colour. Sampling a texture attached to the
  // current framebuffer is undefined, so the colour is copied to the scratch texture first.
  gl_texture_ensure(g_glr.scratch_tex, &g_glr.scratch_w, &g_glr.scratch_h, w, h, "copy/stencil scratch", nullptr);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_glr.scratch_fbo);
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, w, h);
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  // Limits both the clear and the draw to bit 0. The draw can only write 1, so the zeros have to
  // come from this clear.
  glStencilMask(1);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  glStencilFunc(GL_ALWAYS, 1, 1);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  // Only stencil may change in this pass; colour writes are switched back on afterwards.
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  const GLuint program = g_glr.programs[GLP_TILE_STENCIL];
  glUseProgram(program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_glr.scratch_tex);
  glUniform1i(glGetUniformLocation(program, "u_src"), 0);
  glUniform2i(glGetUniformLocation(program, "u_off"), 0, 0);
  glBindVertexArray(g_glr.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glUseProgram(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDisable(GL_STENCIL_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void gl_wide_stencil_setup() {
  // Does nothing while the stencil is marked current, so code that changes mask bits without
  // updating stencil has to clear that flag.
  if (g_glr.mask_stencil_current || !g_glr.ready) return;
  gl_flush_hires_tiles();
  const int s = g_glr.vram_scale, sp = g_glr.internal_scale;
  if (sp > 1) {
    const DirtyRect r = g_glr.hires_dirty;
    if (r.valid) {
      // The dirty rectangle has inclusive ends, hence the + 1.
      const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
      gl_rebuild_mask_stencil(g_glr.vram_fbo, 1024 * s, 512 * s, r.x0 * s, r.y0 * s, w * s, h * s);
      if (g_glr.hires_window) {
        for (int t = 0; t < g_glr.tile_count; ++t) {
          const GlHiresTile& tile = g_glr.tiles[t];
          // Tile ranges exclude x1, so the dirty end is converted first. Dirty columns 100 to 299
          // against a tile from 256 to 512 give 256 to 300: 44 columns starting at 0 within the
          // tile, then multiplied by the scale.
          const int cx0 = std::max(r.x0, tile.x0), cx1 = std::min(r.x1 + 1, tile.x1);
          if (cx1 <= cx0) continue;
          gl_rebuild_mask_stencil(tile.fbo, (tile.x1 - tile.x0) * sp, 512 * sp, (cx0 - tile.x0) * sp, r.y0 * sp,
                                  (cx1 - cx0) * sp, h * sp);
        }
      }
    }
    const GlDrawServices& sv = gl_draw_services();
    const bool margins_only = g_glr.wide_fast && sv.split_wide_width() < 1 && sv.nw_gl_active() == 0;
    for (int i = 0; i < 4; ++i) {
      GlWideSlot& slot = g_glr.wide[i];
      if (!slot.fbo) continue;
      if (wide_stencil_full()) {
        slot.band_x0 = 0;
        slot.band_x1 = g_glr.wide_width;
        slot.band_y0 = 0;
        slot.band_y1 = 512;
      }
      // The last argument is 1 only if the fast wide path is on, no split or native-wide drawing
      // is active, the wide view is off and the full switch is off.
      gl_wide_stencil_copy(i, margins_only && !g_glr.wide_view_enable && !wide_stencil_full() ? 1 : 0);
    }
  } else {
    // At scale 1 whole surfaces are rebuilt from their own alpha, ignoring the dirty rectangle, so
    // the slot bands can be emptied.
    gl_stencil_from_mask(g_glr.vram_fbo, 1024 * s, 512 * s);
    for (GlWideSlot& slot : g_glr.wide) {
      if (!slot.fbo) continue;
      gl_stencil_from_mask(slot.fbo, sp * g_glr.wide_width, 512 * sp);
      slot.band_x0 = slot.band_x1 = slot.band_y0 = slot.band_y1 = 0;
    }
  }
  // Reset only now, since the VRAM surface and the tiles above all read the same rectangle.
  g_glr.hires_dirty = DirtyRect{};
  g_glr.mask_stencil_current = 1;
}
