// Keeping the CPU image of VRAM and the GL surfaces coherent: CPU writes
// become pending uploads, GL drawing reaches the R16UI texture by a refresh
// and the CPU image by a read-back, and the 24-bit display, HD texture and
// dual-raster modes decide which side is the truth.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "content/texpack.h"
#include "core/env.h"
#include "core/hooks/diagnostics.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gpu/gpu.h"
#include "gpu/soft_raster.h"
#include "mods/mod_runtime.h"
#include "platform/sdl_layer.h"
#include "state/netplay.h"

namespace {

int32_t g_perf_diag = ENV_UNREAD;
int32_t g_pbo_upload = ENV_UNREAD;

// An unset variable answers false at once; the cached flag is consulted only when the variable
// exists.
bool perf_diag() {
  return env_raw("PSX_RUNTIME_PERF_DIAG") &&
         env_cached_flag(&g_perf_diag, "PSX_RUNTIME_PERF_DIAG", ENV_ON_UNLESS_ZERO) != 0;
}

bool render_thread_here() {
  return gl_on_render_thread();
}

void flush_batches() {
  gl_flush_untextured();
  gl_flush_textured();
}

// Redraws the rectangles from the 1x colour texture into a bound target in two
// stencil passes, so colour, alpha and stencil bit 0 all follow bit 15.
void redraw_two_passes(GLuint program, int x0, int y0, int x1, int y1) {
  const float quad[12] = {float(x0),     float(y0), float(x1 + 1), float(y0),     float(x0),     float(y1 + 1),
                          float(x1 + 1), float(y0), float(x0),     float(y1 + 1), float(x1 + 1), float(y1 + 1)};
  glBindBuffer(GL_ARRAY_BUFFER, g_glr.vbo_vram_pixel);
  glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
  const GLint stp = glGetUniformLocation(program, "u_stp_pass");
  glEnable(GL_STENCIL_TEST);
  // Only stencil bit 0 may be written. Both passes replace it with the reference value, 0 in pass
  // 1 and 1 in pass 2. The mask stays at 1 afterwards, so code that clears the whole stencil has
  // to widen it first.
  glStencilMask(1);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  glUniform1i(stp, 1);
  glStencilFunc(GL_ALWAYS, 0, 1);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glUniform1i(stp, 2);
  glStencilFunc(GL_ALWAYS, 1, 1);
  glDrawArrays(GL_TRIANGLES, 0, 6);
}

// Unbinds what the redraw used and turns its tests off, but leaves the stencil mask, the viewport
// and the texture on unit 0 as they are.
void restore_after_redraw() {
  glDisable(GL_BLEND);
  glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glUseProgram(0);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Both copy programs sample the 1x colour texture, so that texture must hold the new pixels before
// this is called. src_div is the scale of the target, and the offset is the VRAM position of the
// target's left top corner.
void use_copy_program(GLuint program, int src_div, int off_x, int off_y) {
  glUseProgram(program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_glr.color1x_tex);
  glUniform1i(glGetUniformLocation(program, "u_src"), 0);
  glUniform1i(glGetUniformLocation(program, "u_maskset"), 0);
  glUniform1i(glGetUniformLocation(program, "u_src_div"), src_div);
  glUniform2i(glGetUniformLocation(program, "u_src_off"), off_x, off_y);
  glBindVertexArray(g_glr.vao_vram_pixel);
}

uint64_t perf_now() {
  return sdl::GetPerformanceCounter();
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

void dirty_rect_add(DirtyRect* r, int x0, int y0, int x1, int y1) {
  x0 = std::clamp(x0, 0, 1023);
  x1 = std::clamp(x1, 0, 1023);
  y0 = std::clamp(y0, 0, 511);
  y1 = std::clamp(y1, 0, 511);
  if (x1 < x0 || y1 < y0) return;
  if (!r->valid) {
    *r = DirtyRect{x0, y0, x1, y1, 1};
    return;
  }
  r->x0 = std::min(r->x0, x0);
  r->y0 = std::min(r->y0, y0);
  r->x1 = std::max(r->x1, x1);
  r->y1 = std::max(r->y1, y1);
}

// The ring is allocated on first use. If that fails the event is dropped and the count does not
// move. The count itself never wraps to the ring size; only the index does, so the newest entry is
// at (coh_count - 1) % kCohRingEntries.
void gl_coh_log(uint8_t kind, int x0, int y0, int x1, int y1) {
  if (!g_glr.coh_ring) {
    g_glr.coh_ring = static_cast<CohRingEntry*>(std::calloc(kCohRingEntries, sizeof(CohRingEntry)));
    if (!g_glr.coh_ring) return;
  }
  CohRingEntry& e = g_glr.coh_ring[g_glr.coh_count % kCohRingEntries];
  e = CohRingEntry{};
  e.frame = static_cast<uint32_t>(g_frame_counter);
  e.kind = kind;
  e.x0 = static_cast<int16_t>(x0);
  e.y0 = static_cast<int16_t>(y0);
  e.x1 = static_cast<int16_t>(x1);
  e.y1 = static_cast<int16_t>(y1);
  ++g_glr.coh_count;
}

// VRAM is split into 64 columns and 32 bands of 16 by 16 pixels, one 64-bit word for each band.
// Pixels x 20 to 40 touch columns 1 and 2 and set bits 0b110. present_rect_dirty uses the same
// mapping, so the two must change together.
void gl_tiles_mark(int x0, int y0, int x1, int y1) {
  x0 = std::clamp(x0, 0, 1023);
  x1 = std::clamp(x1, 0, 1023);
  y0 = std::clamp(y0, 0, 511);
  y1 = std::clamp(y1, 0, 511);
  if (x1 < x0 || y1 < y0) return;
  uint64_t bits = 0;
  // The 64-bit constant matters: column 63 needs a shift by 63.
  for (int c = x0 / 16; c <= x1 / 16; ++c) bits |= 1ull << c;
  for (int band = y0 / 16; band <= y1 / 16; ++band) g_glr.drawn_tiles[band] |= bits;
  ++g_glr.drawn_gen;
}

// Drawing makes the R16UI texture stale in every mode. It marks the CPU image as behind only when
// GL holds the truth; in the HD, dual-raster and direct 24-bit modes a later read-back would
// overwrite CPU words that are to be kept.
void gl_note_drawn(int x0, int y0, int x1, int y1) {
  dirty_rect_add(&g_glr.stale_texture, x0, y0, x1, y1);
  if (!g_glr.hd_mode && !g_glr.dual_raster && !g_glr.direct24) {
    dirty_rect_add(&g_glr.gpu_dirty, x0, y0, x1, y1);
    g_glr.gpu_ahead = 1;
  }
}

// ---------------------------------------------------------------------------
// Pending uploads

void gl_pending_upload_add(int x0, int y0, int x1, int y1) {
  if (x1 < x0 || y1 < y0) return;
  x1 = std::min(x1, 1023);
  y1 = std::min(y1, 511);
  for (int i = 0; i < g_glr.pending_count; ++i) {
    PendingUpload& e = g_glr.pending[i];
    // Already covered: the upload takes the words as they are when it runs, so nothing needs to be
    // recorded.
    if (x0 >= e.x0 && y0 >= e.y0 && x1 <= e.x1 && y1 <= e.y1) return;
    if (x0 <= e.x0 && y0 <= e.y0 && x1 >= e.x1 && y1 >= e.y1) {
      e = PendingUpload{x0, y0, x1, y1, 1};
      return;
    }
    // Same rows, and the columns overlap or touch. With 0 to 15 queued, a new 16 to 31 passes
    // because 15 >= 16 - 1, and the entry becomes 0 to 31.
    if (y0 == e.y0 && y1 == e.y1 && x1 + 1 >= e.x0 && e.x1 >= x0 - 1) {
      e.x0 = std::min(e.x0, x0);
      e.x1 = std::max(e.x1, x1);
      return;
    }
    if (x0 == e.x0 && x1 == e.x1 && y1 + 1 >= e.y0 && e.y1 >= y0 - 1) {
      e.y0 = std::min(e.y0, y0);
      e.y1 = std::max(e.y1, y1);
      return;
    }
  }
  // A full list is applied early to make room, which issues GL work from inside what looks like
  // plain bookkeeping.
  if (g_glr.pending_count >= kMaxPendingUploads && g_glr.ready) gl_upload_cpu_vram();
  // Not ready (or nothing could be applied): one bounding rectangle.
  if (g_glr.pending_count >= kMaxPendingUploads) {
    // The box can take in pixels that the CPU never wrote, so this path is kept for when the exact
    // list cannot be emptied.
    PendingUpload box{x0, y0, x1, y1, 1};
    for (int i = 0; i < g_glr.pending_count; ++i) {
      const PendingUpload& e = g_glr.pending[i];
      box.x0 = std::min(box.x0, e.x0);
      box.y0 = std::min(box.y0, e.y0);
      box.x1 = std::max(box.x1, e.x1);
      box.y1 = std::max(box.y1, e.y1);
    }
    g_glr.pending[0] = box;
    g_glr.pending_count = 1;
    return;
  }
  g_glr.pending[g_glr.pending_count++] = PendingUpload{x0, y0, x1, y1, 1};
}

// Splits a rectangle that runs over the right or bottom edge into up to four parts, because VRAM
// addresses wrap. With x = 1000 and w = 48 the first part is columns 1000 to 1023 and the second 0
// to 23, since 1000 + 48 - 1025 = 23. Sizes are capped at one full VRAM, so the parts cannot
// overlap.
void gl_pending_upload_add_wrapped(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  x &= 0x3FF;
  y &= 0x1FF;
  w = std::min(w, 1024);
  h = std::min(h, 512);
  const int x1 = std::min(x + w, 1024) - 1, y1 = std::min(y + h, 512) - 1;
  gl_pending_upload_add(x, y, x1, y1);
  const bool wrap_x = x + w > 1024, wrap_y = y + h > 512;
  if (wrap_x) gl_pending_upload_add(0, y, x + w - 1025, y1);
  if (wrap_y) {
    gl_pending_upload_add(x, 0, x1, y + h - 513);
    if (wrap_x) gl_pending_upload_add(0, 0, x + w - 1025, y + h - 513);
  }
}

// Applies the queue in two steps. Each rectangle first goes into the 1x colour texture and the
// R16UI texture; then the 1x texture is redrawn into the scaled VRAM surface and into each
// high-resolution tile it overlaps. If it cannot run yet, the queue is left intact.
void gl_upload_cpu_vram() {
  if (g_glr.pending_count == 0 || !g_glr.ready || !g_glr.cpu_vram) return;
  const bool stats = perf_diag();
  const uint64_t t_start = stats ? perf_now() : 0;
  // Batched primitives were issued before these writes take effect, so they have to land first;
  // otherwise they would paint over the newer CPU pixels.
  flush_batches();
  gl_flush_hires_tiles();
  PendingUpload list[kMaxPendingUploads];
  const int count = g_glr.pending_count;
  std::memcpy(list, g_glr.pending, sizeof(PendingUpload) * static_cast<size_t>(count));
  // The queue is emptied before the work starts and the local copy is used from here on, as the
  // list is walked three times.
  g_glr.pending_count = 0;

  uint64_t convert_ticks = 0, upload_ticks = 0, pixels = 0;
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (int i = 0; i < count; ++i) {
    const PendingUpload& r = list[i];
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    gl_coh_log(COH_UPLOAD_APPLIED, r.x0, r.y0, r.x1, r.y1);
    gl_tiles_mark(r.x0, r.y0, r.x1, r.y1);
    const uint64_t t0 = stats ? perf_now() : 0;
    uint8_t* out = g_glr.staging;
    for (int y = r.y0; y <= r.y1; ++y) {
      const uint16_t* row = g_glr.cpu_vram + static_cast<size_t>(y) * 1024 + r.x0;
      for (int x = 0; x < w; ++x) {
        const uint16_t v = row[x];
        // Five-bit channels are shifted up without filling the low bits, so full intensity is 248.
        // Bit 15 goes to alpha: 0x801F becomes red 248, green 0, blue 0, alpha 255.
        out[0] = static_cast<uint8_t>((v & 0x1F) << 3);
        out[1] = static_cast<uint8_t>(((v >> 5) & 0x1F) << 3);
        out[2] = static_cast<uint8_t>(((v >> 10) & 0x1F) << 3);
        out[3] = (v & 0x8000) ? 255 : 0;
        out += 4;
      }
    }
    const uint64_t t1 = stats ? perf_now() : 0;
    glBindTexture(GL_TEXTURE_2D, g_glr.color1x_tex);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, g_glr.staging);
    glBindTexture(GL_TEXTURE_2D, g_glr.r16_tex);
    // Unlike the tightly packed staging buffer, the CPU image has 1024 words to a row. The row
    // length must go back to 0 afterwards, or the next staging upload would skip through memory.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                    g_glr.cpu_vram + static_cast<size_t>(r.y0) * 1024 + r.x0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (stats) {
      convert_ticks += t1 - t0;
      upload_ticks += perf_now() - t1;
    }
    pixels += static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

  const int s = g_glr.vram_scale;
  glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
  glViewport(0, 0, 1024 * s, 512 * s);
  glEnable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  const GLuint copy = g_glr.programs[GLP_COPY];
  use_copy_program(copy, s, 0, 0);
  // Runs after all texture uploads, so one program set-up serves the whole list. The scissor is in
  // scaled pixels: at scale 4, columns 16 to 31 give x = 64 and width 64.
  for (int i = 0; i < count; ++i) {
    const PendingUpload& r = list[i];
    glScissor(s * r.x0, s * r.y0, s * (r.x1 - r.x0 + 1), s * (r.y1 - r.y0 + 1));
    redraw_two_passes(copy, r.x0, r.y0, r.x1, r.y1);
  }
  restore_after_redraw();

  if (g_glr.hires_window && g_glr.tile_count > 0) {
    gl_flush_hires_tiles();
    const int sp = g_glr.internal_scale;
    const GLuint wide = g_glr.programs[GLP_WIDE_COPY];
    for (int t = 0; t < g_glr.tile_count; ++t) {
      const GlHiresTile& tile = g_glr.tiles[t];
      bool bound = false;
      for (int i = 0; i < count; ++i) {
        const PendingUpload& r = list[i];
        // cx1 is exclusive here while r.x1 is inclusive. For a tile from 320 to 640 and an upload
        // of columns 300 to 399, the overlap is 320 to 400, so the scissor starts at 0 and is 80 *
        // sp wide. redraw_two_passes wants the inclusive 399 again.
        const int cx0 = std::max(r.x0, tile.x0), cx1 = std::min(r.x1 + 1, tile.x1);
        if (cx1 <= cx0) continue;
        // The framebuffer and program are set up on the first overlap only, so a tile that no
        // upload touches costs no GL state changes.
        if (!bound) {
          glBindFramebuffer(GL_FRAMEBUFFER, tile.fbo);
          glViewport(0, 0, sp * (tile.x1 - tile.x0), 512 * sp);
          glEnable(GL_SCISSOR_TEST);
          glDisable(GL_BLEND);
          use_copy_program(wide, sp, tile.x0, 0);
          glUniform1f(glGetUniformLocation(wide, "u_shift"), 0.5f / static_cast<float>(sp) - 0.015625f);
          glUniform1f(glGetUniformLocation(wide, "u_xoff"), static_cast<float>(-tile.x0));
          glUniform1f(glGetUniformLocation(wide, "u_xhalf"), static_cast<float>(tile.x1 - tile.x0) / 2.0f);
          bound = true;
        }
        glScissor(sp * (cx0 - tile.x0), sp * r.y0, sp * (cx1 - cx0), sp * (r.y1 - r.y0 + 1));
        redraw_two_passes(wide, cx0, r.y0, cx1 - 1, r.y1);
      }
      if (bound) restore_after_redraw();
    }
  }
  if (stats) {
    // Slots in order: calls, rectangles, pixels, conversion ticks, texture upload ticks and total
    // ticks. The total also covers the redraws, so it exceeds the two before it. These are
    // CPU-side times; GL may finish the work later.
    g_glr.upload_stats[0] += 1;
    g_glr.upload_stats[1] += static_cast<uint64_t>(count);
    g_glr.upload_stats[2] += pixels;
    g_glr.upload_stats[3] += convert_ticks;
    g_glr.upload_stats[4] += upload_ticks;
    g_glr.upload_stats[5] += perf_now() - t_start;
  }
}

// ---------------------------------------------------------------------------
// Texture refresh and read-back

void gl_upload_dirty_rect() {
  if (!g_glr.ready || !g_glr.stale_texture.valid) return;
  // Leaves the stale record valid, so the refresh is postponed and not lost.
  if (g_gl_present_hooks.framegen_redraw_active && g_gl_present_hooks.framegen_redraw_active()) return;
  gl_flush_hires_tiles();
  const DirtyRect r = g_glr.stale_texture;
  gl_coh_log(COH_TEXTURE_REFRESH, r.x0, r.y0, r.x1, r.y1);
  g_glr.stale_texture.valid = 0;
  const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
  if (g_glr.hd_mode) {
    if (!g_glr.cpu_vram) return;
    const uint16_t* first = g_glr.cpu_vram + static_cast<size_t>(r.y0) * 1024 + r.x0;
    glBindTexture(GL_TEXTURE_2D, g_glr.r16_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
    bool via_buffer = false;
    if (env_raw("PSX_GL_PBO_UPLOAD") && env_cached_flag(&g_pbo_upload, "PSX_GL_PBO_UPLOAD", ENV_ON_UNLESS_ZERO)) {
      if (!g_glr.upload_pbo) glGenBuffers(1, &g_glr.upload_pbo);
      if (g_glr.upload_pbo) {
        // The last row is counted only to its final pixel. A full 2048 bytes there would read past
        // the end of the CPU image when the rectangle touches the bottom edge with x0 above 0. For
        // w = 64 and h = 16 this is 15 * 2048 + 128 = 30848 bytes.
        const size_t bytes = static_cast<size_t>(h - 1) * 2048 + static_cast<size_t>(w) * 2;
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, g_glr.upload_pbo);
        glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(bytes), first, GL_STREAM_DRAW);
        // With a buffer bound to the unpack target the last argument is an offset into it, here 0.
        // The buffer must be unbound right after, or later uploads would have their client
        // pointers read as offsets.
        glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, nullptr);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        via_buffer = true;
      }
    }
    if (!via_buffer) glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, first);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    return;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, g_glr.r16_fbo);
  glViewport(0, 0, 1024, 512);
  glEnable(GL_SCISSOR_TEST);
  glScissor(r.x0, r.y0, w, h);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  const GLuint pack = g_glr.programs[GLP_PACK];
  glUseProgram(pack);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_glr.vram_tex);
  glUniform1i(glGetUniformLocation(pack, "u_hr"), 0);
  glUniform1i(glGetUniformLocation(pack, "u_scale"), g_glr.vram_scale);
  glBindVertexArray(g_glr.vao_empty);
  // Three vertices with no vertex data bound; the scissor above is what confines the write to the
  // stale rectangle.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glUseProgram(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Copies GL drawing back into the CPU image, and does nothing when no drawing is recorded as
// ahead. The glReadPixels call waits for the GPU, so this is an expensive step.
void gl_readback_dirty() {
  if (!g_glr.ready || !g_glr.context || !g_glr.cpu_vram) return;
  if (!g_glr.gpu_ahead && !g_glr.gpu_dirty.valid) return;
  // Returns with the marks untouched, so a later call from another thread still finds the work to
  // do.
  if (render_thread_here()) return;
  // In these cases the CPU image must keep its own words. The marks are dropped as well, so that
  // leaving the mode does not trigger a read-back of outdated pixels.
  if (g_glr.dual_raster || g_glr.hd_mode || g_glr.direct24 || netplay_active()) {
    g_glr.gpu_ahead = 0;
    g_glr.gpu_dirty.valid = 0;
    return;
  }
  flush_batches();
  // The order is essential. The box to be read may include words the CPU has just written; unless
  // they reach GL first, the read-back would replace them with older pixels. The refresh then
  // carries both them and the drawing into the texture that is read.
  gl_upload_cpu_vram();
  gl_upload_dirty_rect();
  DirtyRect r = g_glr.gpu_dirty;
  // Ahead without a recorded rectangle means the extent is unknown, so all of VRAM is read.
  if (!r.valid) r = DirtyRect{0, 0, 1023, 511, 1};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_glr.r16_fbo);
  // The row length lets each row land at its own place in the 1024-word CPU image and leaves the
  // words beside the rectangle alone.
  glPixelStorei(GL_PACK_ROW_LENGTH, 1024);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
               g_glr.cpu_vram + static_cast<size_t>(r.y0) * 1024 + r.x0);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  g_glr.gpu_ahead = 0;
  g_glr.gpu_dirty.valid = 0;
  gl_coh_log(COH_READBACK, r.x0, r.y0, r.x1, r.y1);
}

// ---------------------------------------------------------------------------
// 24-bit display

void gl_grow_24bit_region() {
  if (render_thread_here() || !gpu_display_is_24bit()) return;
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  // A 24-bit pixel takes three bytes and a VRAM word two, so a 320-pixel line covers (960 + 1) / 2
  // = 480 words. The region stops at the VRAM edge and does not wrap.
  const int w = std::max(static_cast<int>((d.width * 3 + 1) / 2), 8);
  const int h = std::max(static_cast<int>(d.height), 1);
  const int x = static_cast<int>(d.display_x & 0x3FF), y = static_cast<int>(d.display_y & 0x1FF);
  dirty_rect_add(&g_glr.region24, x, y, std::min(x + w - 1, 1023), std::min(y + h - 1, 511));
}

// Follows the display in and out of 24-bit mode and is cheap when nothing has changed. Callers run
// it before they touch the CPU image, because the change into 24-bit mode may itself write GL
// pixels into that image.
void gl_display_mode_sync() {
  if (!g_glr.ready) return;
  const bool is24 = render_thread_here() ? false : gpu_display_is_24bit() != 0;
  if (is24 && !g_glr.direct24) {
    // Has to come before direct24 is set, since gl_readback_dirty discards its marks once the flag
    // is on.
    gl_readback_dirty();
    g_glr.pending_count = 0;
    g_glr.region24 = DirtyRect{};
    g_glr.direct24 = 1;
    return;
  }
  if (is24 || !g_glr.direct24) return;
  g_glr.direct24 = 0;
  // The region held 24-bit picture data, which makes no sense as 16-bit pixels. It is cleared to
  // black in the scaled surface, the tiles and the R16UI texture.
  if (g_glr.region24.valid) {
    flush_batches();
    const DirtyRect r = g_glr.region24;
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    const int s = g_glr.vram_scale;
    glEnable(GL_SCISSOR_TEST);
    // glClear obeys the stencil mask, and redraw_two_passes leaves that at 1.
    glStencilMask(0xFF);
    glClearColor(0, 0, 0, 0);
    glClearStencil(0);
    glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
    glScissor(r.x0 * s, r.y0 * s, w * s, h * s);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl_hires_tile_fill(r.x0, r.y0, w, h, 0.0f, 0.0f, 0.0f);
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The R16UI texture is cleared by uploading zero words.
    std::memset(g_glr.staging, 0, static_cast<size_t>(w) * h * 2);
    glBindTexture(GL_TEXTURE_2D, g_glr.r16_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, g_glr.staging);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    dirty_rect_add(&g_glr.stale_texture, r.x0, r.y0, r.x1, r.y1);
    // When GL is the truth, the cleared area also has to reach the CPU image, which the next
    // read-back does.
    if (!g_glr.dual_raster && !g_glr.hd_mode) {
      dirty_rect_add(&g_glr.gpu_dirty, r.x0, r.y0, r.x1, r.y1);
      g_glr.gpu_ahead = 1;
    }
    gl_tiles_mark(r.x0, r.y0, r.x1, r.y1);
    g_glr.region24.valid = 0;
  }
  // Comes after the clear, so 16-bit writes queued during the 24-bit mode end up on top of the
  // black and are not wiped by it.
  gl_upload_cpu_vram();
  gpu_clear_display24_width();
  invalidate_present();
}

// ---------------------------------------------------------------------------
// Modes, restage, peek, diff

double invalidate_present() {
  gl_sync_named("invalidate_present");
  if (g_gl_present_hooks.invalidate_caches) g_gl_present_hooks.invalidate_caches();
  for (uint64_t& t : g_glr.drawn_tiles) t = ~0ull;
  ++g_glr.drawn_gen;
  g_glr.last_present_path = 8;
  return 1.0;
}

// Switching on drops a pending read-back, as the software image is then the one to keep.
void set_cpu_auth_dual(int32_t on) {
  gl_sync_named("set_cpu_auth_dual");
  g_glr.dual_raster = on != 0;
  if (on) {
    g_glr.gpu_ahead = 0;
    g_glr.gpu_dirty = DirtyRect{};
  }
}

int32_t get_cpu_auth_dual() {
  return g_glr.dual_raster;
}

// The profile exception lifts only the dual-raster condition; HD mode and the direct 24-bit mode
// still give 0.
int gl_vram_authoritative() {
  // Dual raster keeps the 1x software image authoritative, unless the title's
  // profile says the GL-held VRAM may be trusted.
  const bool dual_ok = !g_glr.dual_raster || (title_profile_session() && title_profile_needs_gl_textures());
  return g_glr.ready && dual_ok && !g_glr.hd_mode && !g_glr.direct24 ? 1 : 0;
}

void gl_upload_stats(uint64_t out[6]) {
  if (out) std::memcpy(out, g_glr.upload_stats, sizeof g_glr.upload_stats);
}

void sync_cpu() {
  gl_sync_named("sync_cpu");
  gl_readback_dirty();
}

void flush_cpu_uploads() {
  gl_sync_named("flush_cpu_uploads");
  flush_batches();
  gl_upload_cpu_vram();
}

// Rebuilds the GL side from a CPU image that was replaced as a whole. Older queue entries can go
// because the full rectangle covers them. The result tells whether HD or dual-raster mode is on,
// and is also 0 when nothing could be done, so it is no success flag.
int32_t restage_vram_after_savestate() {
  gl_sync_named("restage_vram_after_savestate");
  texpack_vram_restored();
  if (!g_glr.ready || !g_glr.cpu_vram) return 0;
  g_glr.pending_count = 0;
  g_glr.region24 = DirtyRect{};
  g_glr.direct24 = 0;
  gl_pending_upload_add(0, 0, 1023, 511);
  gl_upload_cpu_vram();
  // If the restored display is 24-bit, the mode is entered again and its region recorded, so that
  // leaving it later clears the right area.
  if (!render_thread_here() && gpu_display_is_24bit()) {
    g_glr.direct24 = 1;
    gl_grow_24bit_region();
  }
  if (g_glr.hd_mode || g_glr.dual_raster) {
    g_glr.gpu_ahead = 0;
    g_glr.gpu_dirty = DirtyRect{};
  }
  return g_glr.hd_mode || g_glr.dual_raster ? 1 : 0;
}

void set_hd_texture_mode(int32_t mode) {
  gl_sync_named("set_hd_texture_mode");
  // Each call first cancels an earlier deferral, so asking for off while on is still waiting
  // withdraws the request.
  g_glr.hd_deferred = 0;
  const int32_t want = mode != 0;
  // While an HD upload is active the switch is only noted in hd_deferred; hd_mode stays 0.
  if (!g_glr.hd_mode && g_glr.ready && g_glr.hd_upload_active && want) {
    g_glr.hd_deferred = 1;
    return;
  }
  if (want == g_glr.hd_mode) return;
  if (g_glr.ready) {
    flush_batches();
    gl_upload_cpu_vram();
    gl_flush_hires_tiles();
    if (want) {
      // GL drawing must reach the CPU image before hd_mode is set, because the read-back is
      // refused afterwards and the CPU image becomes the truth.
      gl_readback_dirty();
      g_glr.hd_mode = 1;
      gl_select_texture_bank(0);
    } else {
      // On the way out the CPU image still holds the truth, so all of it is pushed to GL.
      restage_vram_after_savestate();
      g_glr.hd_mode = 0;
    }
  } else {
    g_glr.hd_mode = want;
  }
  g_glr.gpu_ahead = 0;
  g_glr.gpu_dirty = DirtyRect{};
  if (g_gl_present_hooks.framegen_reset_slots) g_gl_present_hooks.framegen_reset_slots();
}

// Reads 16-bit words as GL sees them into a tightly packed buffer of w * h words, without changing
// the CPU image. A rectangle that leaves VRAM is refused, not clipped.
int32_t fbo_peek(int x, int y, int w, int h, uint16_t* out) {
  gl_sync_named("fbo_peek");
  if (!g_glr.ready || !g_glr.context || !out || w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512)
    return 0;
  gl_upload_cpu_vram();
  // Marking the requested area stale forces a fresh copy even if no drawing was recorded there.
  dirty_rect_add(&g_glr.stale_texture, x, y, x + w - 1, y + h - 1);
  gl_upload_dirty_rect();
  gl_coh_log(COH_PEEK, x, y, x + w - 1, y + h - 1);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_glr.r16_fbo);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return 1;
}

// Compares all of VRAM word by word after applying pending uploads. Each output is optional.
// Sample pairs are x then y, and the GL word then the CPU word.
int32_t vram_diff(int32_t* count, int32_t box[4], int32_t samples_xy[16], uint16_t samples_words[16]) {
  gl_sync_named("vram_diff");
  if (!g_glr.ready || !g_glr.context || !g_glr.cpu_vram) return 0;
  gl_upload_cpu_vram();
  dirty_rect_add(&g_glr.stale_texture, 0, 0, 1023, 511);
  gl_upload_dirty_rect();
  gl_coh_log(COH_DIFF, 0, 0, 1023, 511);
  uint16_t* gl_words = static_cast<uint16_t*>(std::malloc(1024 * 512 * 2));
  if (!gl_words) return 0;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_glr.r16_fbo);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, gl_words);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  int32_t n = 0, samples = 0;
  // Starts inverted, so the first difference sets all four sides.
  int32_t bx0 = 1024, by0 = 512, bx1 = -1, by1 = -1;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 1024; ++x) {
      const uint16_t g = gl_words[y * 1024 + x], c = g_glr.cpu_vram[y * 1024 + x];
      if (g == c) continue;
      // Takes differences 0, 977, 1954 and so on, at most eight, which spreads the samples and
      // fills the 16-element arrays exactly.
      if (n % 977 == 0 && samples < 8) {
        if (samples_xy) {
          samples_xy[2 * samples] = x;
          samples_xy[2 * samples + 1] = y;
        }
        if (samples_words) {
          samples_words[2 * samples] = g;
          samples_words[2 * samples + 1] = c;
        }
        ++samples;
      }
      ++n;
      bx0 = std::min(bx0, x);
      by0 = std::min(by0, y);
      bx1 = std::max(bx1, x);
      by1 = std::max(by1, y);
    }
  }
  std::free(gl_words);
  if (count) *count = n;
  if (box) {
    if (n) {
      box[0] = bx0, box[1] = by0, box[2] = bx1, box[3] = by1;
    } else {
      box[0] = box[1] = box[2] = box[3] = 0;
    }
  }
  // The added one separates success from the 0 of a failure: 1 means the images agree, 9 means all
  // eight samples are filled.
  return samples + 1;
}

// Answers at the 16-pixel grain of the tiles, so a mark at x = 17 also makes a query for x = 30 in
// the same band dirty.
int32_t present_rect_dirty(int x, int y, int w, int h) {
  gl_sync_named("present_rect_dirty");
  if (!g_glr.ready || w <= 0 || h <= 0) return 0;
  const int x0 = std::clamp(x, 0, 1023), y0 = std::clamp(y, 0, 511);
  const int x1 = std::clamp(x + w - 1, 0, 1023), y1 = std::clamp(y + h - 1, 0, 511);
  if (x1 < x0 || y1 < y0) return 0;
  uint64_t bits = 0;
  for (int c = x0 / 16; c <= x1 / 16; ++c) bits |= 1ull << c;
  for (int band = y0 / 16; band <= y1 / 16; ++band)
    if (g_glr.drawn_tiles[band] & bits) return 1;
  return 0;
}

// Reads a VRAM rectangle at internal scale and returns the number of pixels, or 0 if refused.
// Capacity is in pixels and stride in bytes. At scale 4, 320 by 240 needs 1280 * 960 = 1228800
// pixels and a stride of at least 5120.
int gl_read_rect(int x, int y, int w, int h, uint32_t* buffer, int stride_bytes, int capacity, int* out_w, int* out_h) {
  const int sp = g_glr.internal_scale;
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || !buffer || !g_glr.ready || !g_glr.context || x + w > 1024 || y + h > 512)
    return 0;
  const int64_t pw = static_cast<int64_t>(w) * sp, ph = static_cast<int64_t>(h) * sp;
  if (capacity < pw * ph || stride_bytes % 4 != 0 || stride_bytes < pw * 4) return 0;
  flush_batches();
  gl_upload_cpu_vram();
  GLuint fbo = g_glr.vram_fbo;
  // One tile has to contain the full width; a rectangle across two tiles is refused. Only x
  // becomes tile-relative, as tiles span the full VRAM height.
  if (g_glr.hires_window) {
    gl_flush_hires_tiles();
    fbo = 0;
    for (int t = 0; t < g_glr.tile_count; ++t) {
      if (g_glr.tiles[t].x0 <= x && x + w <= g_glr.tiles[t].x1) {
        fbo = g_glr.tiles[t].fbo;
        x -= g_glr.tiles[t].x0;
        break;
      }
    }
    if (!fbo) return 0;
  }
  // The caller's read state is saved and put back, as this may run in the middle of other GL work.
  GLint prev_read = 0, prev_pack = 0, prev_row = 0, prev_align = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &prev_read);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &prev_pack);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &prev_row);
  glGetIntegerv(GL_PACK_ALIGNMENT, &prev_align);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glPixelStorei(GL_PACK_ROW_LENGTH, stride_bytes / 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(sp * x, sp * y, static_cast<GLsizei>(pw), static_cast<GLsizei>(ph), GL_BGRA, GL_UNSIGNED_BYTE, buffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(prev_read));
  glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(prev_pack));
  glPixelStorei(GL_PACK_ROW_LENGTH, prev_row);
  glPixelStorei(GL_PACK_ALIGNMENT, prev_align);
  const int row_words = stride_bytes / 4;
  // Alpha carries bit 15, not opacity, so it is forced to 255 for use as a picture. Padding beyond
  // each row stays untouched.
  for (int64_t r = 0; r < ph; ++r)
    for (int64_t c = 0; c < pw; ++c) buffer[r * row_words + c] |= 0xFF000000u;
  if (out_w) *out_w = static_cast<int>(pw);
  if (out_h) *out_h = static_cast<int>(ph);
  return static_cast<int>(pw * ph);
}

int32_t read_display_hires(int x, int y, int w, int h, uint32_t* buffer, int capacity, int* out_w, int* out_h) {
  gl_sync_named("read_display_hires");
  return gl_read_rect(x, y, w, h, buffer, w * g_glr.internal_scale * 4, capacity, out_w, out_h);
}

// Tries the scaled GL surface first and falls back to the software image. No capacity is passed
// in, so dst has to hold h times the scale rows of stride bytes.
int32_t capture_display_hires(uint32_t* dst, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h) {
  gl_sync_named("capture_display_hires");
  const int64_t need = static_cast<int64_t>(w) * std::max(g_glr.internal_scale, 1) * 4;
  if (h < 1 || w < 1 || !dst || stride < need) return 0;
  gl_display_mode_sync();
  if (stride > 0 && stride % 4 == 0 && g_glr.ready && !g_glr.direct24) {
    const int n = gl_read_rect(x, y, w, h, dst, stride, 0x7FFFFFFF, nullptr, nullptr);
    if (n > 0) return n;
  }
  // The window or area cannot be read at scale: the software image at 1x.
  gl_readback_dirty();
  return soft_render_display_hires(dst, stride, x, y, w, h);
}

void present_probe_reset() {
  gl_sync_named("present_probe_reset");
  g_glr.oversize_present_count = 0;
  g_glr.present_count = 0;
  g_glr.drawn_gen = 0;
}

// Reads and resets in one step. The counters are cleared even when their pointers are null; the
// last path is kept.
void present_probe_take(uint64_t* oversize_presents, uint64_t* presents, uint64_t* generation, int32_t* last_path) {
  gl_sync_named("present_probe_take");
  if (oversize_presents) *oversize_presents = g_glr.oversize_present_count;
  if (presents) *presents = g_glr.present_count;
  if (generation) *generation = g_glr.drawn_gen;
  if (last_path) *last_path = g_glr.last_present_path;
  g_glr.oversize_present_count = g_glr.present_count = g_glr.drawn_gen = 0;
}

// Reports without applying anything. The summary box encloses all queued rectangles and means
// nothing when its count is 0.
void diag(int32_t* pending_flag, GlUploadSummary* summary, DirtyRect* stale) {
  gl_sync_named("diag");
  if (pending_flag) *pending_flag = g_glr.gpu_ahead;
  if (summary) {
    *summary = GlUploadSummary{};
    summary->count = g_glr.pending_count;
    for (int i = 0; i < g_glr.pending_count; ++i) {
      const PendingUpload& e = g_glr.pending[i];
      if (i == 0) {
        summary->x0 = e.x0, summary->y0 = e.y0, summary->x1 = e.x1, summary->y1 = e.y1;
        continue;
      }
      summary->x0 = std::min(summary->x0, e.x0);
      summary->y0 = std::min(summary->y0, e.y0);
      summary->x1 = std::max(summary->x1, e.x1);
      summary->y1 = std::max(summary->y1, e.y1);
    }
  }
  if (stale) *stale = g_glr.stale_texture;
}
