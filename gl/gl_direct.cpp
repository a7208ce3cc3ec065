// The direct "opengl" backend table: its initialisation, setting, display
// and VRAM access slots, and the table itself. Every reading slot first brings
// the CPU image up to date so the software rasterizer can answer from it.
#include <algorithm>

#include "gl/gl_internal.h"
#include "gl/render_thread.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/soft_raster.h"

namespace {

// The software rasterizer gets the same pointer, so its writes are at once the CPU image that
// uploads read from.
void gl_init(uint16_t* vram) {
  g_glr.cpu_vram = vram;
  soft_init(vram);
}

// The software side stays at 1x because it works on the CPU image. The request is only stored
// here; gl_get_scale reports the scale in use, which can differ.
void gl_set_scale(int n) {
  g_glr.requested_scale = std::min(std::max(n, 1), 32);
  soft_set_scale(1);
}

int gl_get_scale() {
  return g_glr.internal_scale;
}

// The unsigned comparison sends negative modes to 0 together with those above 3.
int gl_texture_filter(int mode) {
  g_glr.texture_filter = static_cast<uint32_t>(mode) <= 3u ? mode : 0;
  return soft_texture_filter(mode != 0 ? 1 : 0);
}

int gl_get_texture_filter() {
  return g_glr.texture_filter;
}

// The mode change comes first: leaving 24-bit mode marks the cleared region as ahead, and the
// read-back then picks it up in the same call.
void bring_cpu_image_up_to_date() {
  gl_display_mode_sync();
  gl_readback_dirty();
}

int gl_render_display(uint32_t* dst, int pitch, int x, int y, int w, int h) {
  bring_cpu_image_up_to_date();
  return soft_render_display(dst, pitch, x, y, w, h);
}

int gl_render_display_hires(uint32_t* dst, int pitch, int x, int y, int w, int h) {
  bring_cpu_image_up_to_date();
  return soft_render_display_hires(dst, pitch, x, y, w, h);
}

void gl_poke(int x, int y, uint16_t value) {
  // Coordinates wrap as VRAM addresses do, so x = 1030 writes column 6.
  x &= 0x3FF;
  y &= 0x1FF;
  if (gl_render_pass_guard("poke", x, y, 1, 1)) return;
  gl_display_mode_sync();
  // Written after the mode sync, whose read-back could otherwise overwrite the new word.
  soft_poke(x, y, value);
  gl_pending_upload_add(x, y, x, y);
}

uint16_t gl_vram_read(int x, int y) {
  bring_cpu_image_up_to_date();
  return soft_vram_read(x, y);
}

void gl_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  bring_cpu_image_up_to_date();
  soft_vram_transfer_out(x, y, w, h, dst);
}

void gl_set_draw_area(int left, int top, int right, int bottom) {
  if (gl_pgxp_depth_enabled() &&
      (left != g_glr.draw_left || top != g_glr.draw_top || right != g_glr.draw_right || bottom != g_glr.draw_bottom))
    gl_pgxp_depth_invalidate(1);
  // Batched primitives belong to the old area and must be drawn before it changes.
  gl_flush_untextured();
  gl_flush_textured();
  g_glr.draw_left = left;
  g_glr.draw_top = top;
  g_glr.draw_right = right;
  g_glr.draw_bottom = bottom;
  soft_set_draw_area(left, top, right, bottom);
}

void gl_get_draw_area(int* left, int* top, int* right, int* bottom) {
  soft_get_draw_area(left, top, right, bottom);
}

// Flushes for the same reason as the draw area; the offset is kept on the GL side only.
void gl_set_draw_offset(int x, int y) {
  gl_flush_untextured();
  gl_flush_textured();
  g_glr.draw_off_x = x;
  g_glr.draw_off_y = y;
}

// Drops the result of gl_upload to fit the table's signature.
void upload_slot(int x, int y, int w, int h, const uint16_t* pixels) {
  gl_upload(x, y, w, h, pixels);
}

// The entries are positional and must follow the member order of RendererBackendOps. The last two
// slots are null.
const RendererBackendOps kDirectOps = {
    "opengl",
    gl_init,
    gl_set_scale,
    gl_get_scale,
    gl_texture_filter,
    gl_get_texture_filter,
    gl_set_semi_transparency,
    gl_set_mask_bits,
    gl_set_texture_window,
    gl_set_texture_modulation,
    gl_set_precise_vertices,
    gl_set_perspective_w,
    gl_set_dither,
    gl_fill,
    gl_copy,
    gl_draw_flat_triangle,
    gl_draw_shaded_triangle,
    gl_draw_textured_triangle,
    gl_draw_shaded_textured_triangle,
    gl_draw_flat_rect,
    gl_draw_textured_rect,
    gl_draw_textured_rect_stretched,
    gl_draw_line,
    gl_draw_shaded_line,
    gl_render_display,
    gl_render_display_hires,
    gl_poke,
    gl_vram_read,
    upload_slot,
    gl_vram_transfer_out,
    gl_set_draw_area,
    gl_get_draw_area,
    gl_set_draw_offset,
    gl_set_native_wide,
    gl_set_wide_view,
    gl_bind_wide_target,
    gl_unbind_wide_target,
    gl_wide_fill,
    gl_wide_fill_margins,
    gl_render_wide_display,
    gl_wide_dump_full,
    gl_set_vertex_depth,
    nullptr,
    nullptr,
};

// Whether an upload in the 24-bit direct mode is a frame of the 24-bit
// display (it then grows the 24-bit region instead of queueing).
bool upload_is_24bit_frame(int x, int y, int w, int h) {
  // An upload no larger than 256 in both directions is never taken as a frame, so narrow strips of
  // a picture are queued normally.
  if (!gpu_display_is_24bit() || w <= 0 || h <= 0 || (w <= 256 && h <= 256)) return false;
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  const int dx = static_cast<int>(d.display_x & 0x3FF), dy = static_cast<int>(d.display_y & 0x1FF);
  const int dw = std::max(static_cast<int>((d.width * 3 + 1) / 2), 8), dh = std::max(static_cast<int>(d.height), 1);
  const bool overlaps = x < dx + dw && dx < x + w && y < dy + dh && dy < y + h;
  if (!overlaps) return false;
  // A 320 by 240 display gives dw = 480 and dh = 240. An upload then counts as a frame with 232 to
  // 256 rows and at least 360 words in width, or with half the display's area, 57600 words, in any
  // shape.
  const bool frame_shaped = h >= dh - 8 && h <= dh + 16 && 4 * w >= 3 * dw;
  const bool big = 2ll * w * h >= static_cast<int64_t>(dw) * dh;
  return frame_shaped || big;
}

}  // namespace

// A non-zero answer from the guard is passed on and nothing is written. Otherwise the words go to
// the CPU image first, and GL learns of them through the queue or, for a 24-bit frame, only
// through the region record.
int gl_upload(int x, int y, int w, int h, const uint16_t* pixels) {
  if (const int refused = gl_render_pass_guard("upload", x, y, w, h)) return refused;
  gl_display_mode_sync();
  soft_upload(x, y, w, h, pixels);
  if (!g_glr.direct24 || gl_on_render_thread()) {
    gl_pending_upload_add_wrapped(x, y, w, h);
  } else if (upload_is_24bit_frame(x, y, w, h)) {
    // An upload of all VRAM also replaces everything outside the display, so it is queued too, and
    // the region starts again from the current display alone.
    if (w >= 1024 && h >= 512) {
      gl_pending_upload_add_wrapped(x, y, w, h);
      g_glr.region24 = DirtyRect{};
    }
    gl_grow_24bit_region();
  } else {
    gl_pending_upload_add_wrapped(x, y, w, h);
  }
  gl_coh_log(COH_UPLOAD_COMMAND, x, y, x + w - 1, y + h - 1);
  // The event count, at least 1 once the log has its ring.
  return static_cast<int>(g_glr.coh_count);
}

const RendererBackendOps* gl_direct_ops() {
  return &kDirectOps;
}

// Falls back to the direct table when the render thread is active but offers no proxy.
const RendererBackendOps* gl_backend_ops() {
  if (render_thread_active())
    if (const RendererBackendOps* threaded = gl_proxy_ops()) return threaded;
  return &kDirectOps;
}

void gl_set_requested_scale(int32_t scale) {
  g_glr.requested_scale = scale;
}

// The low 32 bits hold the blend code and bit 32 asks for a flush. Mode 1 unforced gives code 4,
// so with no_flush = 0 the result is 0x100000004; mode 2 with no_flush = 1 gives plain 2. A
// negative mode gives 0xFFFFFFFF and never the flush bit.
uint64_t gl_textured_blend_code(int mode, int forced, int no_flush) {
  uint32_t low = 0;
  if (mode < 0)
    low = 0xFFFFFFFFu;
  else if (forced || mode == 2)
    low = static_cast<uint32_t>(mode);
  else
    low = 4;
  const uint64_t flush_bit = (mode >= 0 && no_flush == 0) ? (1ull << 32) : 0;
  return flush_bit | low;
}

uint64_t perf_prim_split(double* textured_share) {
  gl_sync_named("perf_prim_split");
  // With no primitives counted the share is 0, which avoids a division by zero.
  if (textured_share)
    *textured_share = g_glr.prims_all ? static_cast<double>(g_glr.prims_textured) / g_glr.prims_all : 0.0;
  return g_glr.prims_all;
}

int32_t set_ws_ablate(int32_t mode) {
  gl_sync_named("set_ws_ablate");
  // Values outside 0 to 3 select 0, and the caller gets back the mode that took effect.
  g_glr.ws_ablate = mode >= 0 && mode <= 3 ? mode : 0;
  return g_glr.ws_ablate;
}

int32_t get_ws_ablate() {
  return g_glr.ws_ablate;
}

void set_texture_window_batching(int32_t on) {
  gl_sync_named("set_texture_window_batching");
  g_glr.texture_window_batching = on != 0;
}

void set_wide_fast(int32_t on) {
  gl_sync_named("set_wide_fast");
  g_glr.wide_fast = on != 0;
}
int32_t wide_fast_enabled() {
  return g_glr.wide_fast;
}
int32_t texture_window_batching_enabled() {
  return g_glr.texture_window_batching;
}
