// The backend wrappers: the only code that reads the active renderer table. They
// forward each call and add what every renderer needs in common: texture-pack
// tracking reports, texel boxes for texture dumping and the perspective shadow.
#include "gpu/backend.h"

#include <algorithm>
#include <cstdio>

#include "gpu/hooks/texture_tracking.h"
#include "gpu/soft_raster.h"

namespace {

// Sends drawing, upload and state calls through one table of function pointers, and keeps a small
// shadow of the state that texture dumping needs. Wrappers that change VRAM normally forward first
// and then report the touched area through track, either directly or after mark_drawn has clipped
// it to the draw area. Textured draws also note their texel box beforehand, from the shadowed
// texture window, blend flag and perspective flag. Selection replaces the table and its kind
// together, and software stands in wherever no other table is available.
const RendererBackendOps* g_ops = nullptr;
// Changes together with g_ops. The initial value agrees with the table that ops() picks when
// nothing has been selected.
int g_kind = BACKEND_SOFTWARE;
uint32_t g_texture_window_shadow = 0;
uint32_t g_semi_shadow = 0;
// Applies to one triangle: each triangle wrapper clears it after drawing, while rectangles and
// lines leave it alone.
int g_perspective_shadow = 0;

inline const RendererBackendOps* ops() {
  // Calls made before any selection land on the software renderer.
  if (!g_ops) g_ops = soft_backend_ops();
  return g_ops;
}

// A report of a VRAM write to texture-pack tracking.
void track(int kind, int a, int b, int c, int d, int e, int f, const uint16_t* pixels = nullptr) {
  if (!texpack_tracking_active()) return;
  const RendererBackendOps* t = ops();
  // A renderer with its own tracking entry receives the report in place of the calls below. That
  // entry gets no pixel pointer, not even for uploads.
  if (t->texture_track) {
    t->texture_track(kind, a, b, c, d, e, f);
    return;
  }
  switch (kind) {
    case 0:
      texpack_track_drawn(a, b, c, d);
      break;
    case 1:
      texpack_track_upload(a, b, c, d, pixels);
      break;
    case 2:
      texpack_track_upload_begin(a, b, c, d);
      break;
    case 3:
      // The destination travels in a to d and the source in e and f, whereas the tracker wants the
      // source first.
      texpack_track_copy_begin(e, f, a, b, c, d);
      break;
    default:
      texpack_track_copy_end();
      break;
  }
}

// Takes inclusive corners and cuts them to the current draw area, whose edges are inclusive too. A
// span from 10 to 400 in an area from 0 to 319 is reported as x 10, width 310.
void mark_drawn(int x0, int y0, int x1, int y1) {
  if (!texpack_tracking_active()) return;
  int left = 0, top = 0, right = 0, bottom = 0;
  ops()->get_draw_area(&left, &top, &right, &bottom);
  x0 = std::max(x0, left);
  x1 = std::min(x1, right);
  y0 = std::max(y0, top);
  y1 = std::min(y1, bottom);
  // The shape lies wholly outside the draw area, so there is nothing to report.
  if (x1 < x0 || y1 < y0) return;
  track(0, x0, y0, x1 - x0 + 1, y1 - y0 + 1, 0, 0);
}

void mark_triangle(int x0, int y0, int x1, int y1, int x2, int y2) {
  // Reports the bounding box, so more than the pixels actually covered may be marked.
  mark_drawn(std::min({x0, x1, x2}), std::min({y0, y1, y2}), std::max({x0, x1, x2}), std::max({y0, y1, y2}));
}

void mark_rect(int x, int y, int w, int h) {
  // The last covered pixel is x + w - 1; an empty or negative size would turn the corners round,
  // so it is dropped.
  if (w > 0 && h > 0) mark_drawn(x, y, x + w - 1, y + h - 1);
}

void note_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                            int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page) {
  // Nothing is noted while OpenGL is the active kind or while dumping is off.
  if (g_kind == BACKEND_OPENGL || !texpack_dump_enabled()) return;
  // Reads the perspective flag, so this has to run before the wrapper clears it.
  TexelBox box = texel_box_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, g_perspective_shadow != 0);
  texpack_note_textured_draw(page, clut_x, clut_y, &box, g_texture_window_shadow, g_semi_shadow);
}

void note_textured_rect(int u0, int v0, int u1, int v1, uint16_t clut_x, uint16_t clut_y, uint16_t page) {
  if (g_kind == BACKEND_OPENGL || !texpack_dump_enabled()) return;
  TexelBox box = texel_box_rect(u0, v0, u1, v1);
  texpack_note_textured_draw(page, clut_x, clut_y, &box, g_texture_window_shadow, g_semi_shadow);
}

// Both forms of the texel-limit rule end alike per axis.
void finish_axis(int32_t& lo, int32_t& hi) {
  // Texture coordinates wrap at 256. If the ends differ in bit 8 or above, the range crosses a
  // wrap and the whole axis is taken: 250 to 260 becomes 0 to 255. Otherwise the low bytes
  // suffice: 260 to 270 becomes 4 to 14.
  if ((lo ^ hi) >= 256) {
    lo = 0;
    hi = 255;
  } else {
    lo &= 0xFF;
    hi &= 0xFF;
  }
}

// Finds the texel range one coordinate covers over a triangle. It starts from the smallest and
// largest corner values and, without perspective, drops the end that the interpolation does not
// reach. With perspective the full range stays.
void triangle_axis(int32_t& lo, int32_t& hi, int a0, int a1, int a2, int x0, int y0, int x1, int y1, int x2, int y2,
                   bool perspective) {
  lo = std::min({a0, a1, a2});
  hi = std::max({a0, a1, a2});
  if (!perspective) {
    // Twice the signed area. gx and gy are the coordinate's change per pixel in x and y,
    // multiplied by this area, which avoids a division.
    int32_t area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    int32_t gx = a0 * (y1 - y2) + a1 * (y2 - y0) + a2 * (y0 - y1);
    int32_t gy = a0 * (x2 - x1) + a1 * (x0 - x2) + a2 * (x1 - x0);
    int32_t d = 0;
    if (area != 0) {
      // Only a coordinate that varies along a single screen axis gets a direction. If both
      // gradients are non-zero, d stays 0 and the range is not trimmed.
      if (gx == 0)
        d = gy;
      else if (gy == 0)
        d = gx;
      // The opposite winding negates both products, so the sign is turned back to the true
      // direction.
      if (area < 0) d = -d;
    }
    // With corners (0,0), (16,0), (0,16) and u of 0, 16, 0, area and gx are 256 and gy is 0, so
    // the coordinate rises and 0 to 16 becomes 0 to 15. With u of 16, 0, 16 it falls, and the
    // range is 1 to 16.
    if (d > 0 && hi > lo) hi -= 1;
    if (d < 0 && lo < hi) lo += 1;
  }
  finish_axis(lo, hi);
}

// The second coordinate is one step past the end, whichever way it runs: 0 to 16 covers 0 to 15,
// and 16 to 0 covers 1 to 16. Equal values cover one texel.
void rect_axis(int32_t& lo, int32_t& hi, int a0, int a1) {
  lo = std::min(a0, a1);
  hi = std::max(a0, a1);
  if (a1 - a0 > 0) hi -= 1;
  if (a1 - a0 < 0 && hi > lo) lo += 1;
  finish_axis(lo, hi);
}

}  // namespace

// Both axes share the same screen corners but are trimmed separately, so U can lose an end where V
// keeps both.
TexelBox texel_box_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                            int v2, bool perspective) {
  TexelBox b{};
  triangle_axis(b.umin, b.umax, u0, u1, u2, x0, y0, x1, y1, x2, y2, perspective);
  triangle_axis(b.vmin, b.vmax, v0, v1, v2, x0, y0, x1, y1, x2, y2, perspective);
  return b;
}

TexelBox texel_box_rect(int u0, int v0, int u1, int v1) {
  TexelBox b{};
  rect_axis(b.umin, b.umax, u0, u1);
  rect_axis(b.vmin, b.vmax, v0, v1);
  return b;
}

// ---------------------------------------------------------------------------
// Selection

namespace {
// Functions are stored in place of tables, so a table can be asked for again later, as
// backend_refresh_gl_table does.
RendererTableProvider g_gl_provider = nullptr;
RendererTableProvider g_vk_provider = nullptr;

const RendererBackendOps* provided_table(int kind) {
  // Any kind other than OpenGL reads the Vulkan slot, so callers must pass one of those two.
  const RendererTableProvider p = kind == BACKEND_OPENGL ? g_gl_provider : g_vk_provider;
  return p ? p() : nullptr;
}
}  // namespace

// Registering does not switch renderers; the provider is first asked on a later select or refresh.
// Kinds other than these two are ignored.
void backend_register_provider(int kind, RendererTableProvider provider) {
  if (kind == BACKEND_OPENGL) g_gl_provider = provider;
  if (kind == BACKEND_VULKAN) g_vk_provider = provider;
}

// Swaps the table and kind only. It does not call init on the new table or reset the shadows;
// backend_init does both.
void backend_select(int kind) {
  const RendererBackendOps* table = nullptr;
  if (kind == BACKEND_OPENGL || kind == BACKEND_VULKAN) {
    const char* label = kind == BACKEND_OPENGL ? "opengl" : "vulkan";
    table = provided_table(kind);
    if (table) {
      g_ops = table;
      g_kind = kind;
      std::printf("quillrune: renderer = %s (%s)\n", label, table->name);
      std::fflush(stdout);
      return;
    }
    std::printf("quillrune: renderer = %s requested but unavailable \xE2\x80\x94 falling back to software\n", label);
    std::fflush(stdout);
  }
  // Reached for software, for an unknown kind and after a failed request, so backend_kind can
  // differ from what was asked for.
  g_ops = soft_backend_ops();
  g_kind = BACKEND_SOFTWARE;
}

int backend_kind() {
  return g_kind;
}

void backend_refresh_gl_table() {
  if (g_kind != BACKEND_OPENGL) return;
  // If the provider has no table now, the old one stays in use.
  if (const RendererBackendOps* t = provided_table(BACKEND_OPENGL)) g_ops = t;
}

const RendererBackendOps* backend_active_table() {
  return ops();
}

void backend_set_active_table(const RendererBackendOps* table, int kind) {
  g_ops = table ? table : soft_backend_ops();
  // A null table means software, whatever kind was passed with it.
  g_kind = table ? kind : BACKEND_SOFTWARE;
}

int backend_perspective_active() {
  return g_perspective_shadow;
}

// ---------------------------------------------------------------------------
// Wrappers

void backend_init(uint16_t* vram) {
  texpack_vram_reset(vram);
  ops()->init(vram);
  // The shadows restart together with the renderer, so dump notes do not carry state from before
  // the init.
  g_texture_window_shadow = 0;
  g_semi_shadow = 0;
  g_perspective_shadow = 0;
}

void backend_set_scale(int n) {
  ops()->set_scale(n);
}
int backend_get_scale() {
  return ops()->get_scale();
}
int backend_set_texture_filter(int mode) {
  return ops()->texture_filter(mode);
}
int backend_get_texture_filter() {
  return ops()->get_texture_filter();
}

void backend_set_semi_transparency(int enabled, int mode) {
  ops()->set_semi_transparency(enabled, mode);
  // Keeps only the enable value; the blend mode is not part of the dump notes.
  g_semi_shadow = static_cast<uint32_t>(enabled);
}

void backend_set_mask_bits(int set, int check) {
  ops()->set_mask_bits(set, check);
}

void backend_set_texture_window(uint32_t raw) {
  ops()->set_texture_window(raw);
  g_texture_window_shadow = raw;
}

void backend_set_texture_modulation(int r, int g, int b, int raw) {
  ops()->set_texture_modulation(r, g, b, raw);
}

void backend_set_precise_vertices(int enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  // Some table entries are optional and are tested before use; a renderer without one ignores the
  // call. Entries called without a test must be filled in by each renderer.
  if (ops()->set_precise_vertices) ops()->set_precise_vertices(enable, x0, y0, x1, y1, x2, y2);
}

// The flag needs the enable and three positive weights: 1, 1, 0 leaves it off. The renderer gets
// the values as given, and the flag is kept even if its table has no such entry.
void backend_set_perspective_w(int enable, float w0, float w1, float w2) {
  // NaN fails every comparison, so it disables the flag as a zero weight does.
  g_perspective_shadow = (enable != 0 && w0 > 0.0f && w1 > 0.0f && w2 > 0.0f) ? 1 : 0;
  if (ops()->set_perspective_w) ops()->set_perspective_w(enable, w0, w1, w2);
}

void backend_set_dither(int enable) {
  if (ops()->set_dither) ops()->set_dither(enable);
}

void backend_fill(int x, int y, int w, int h, uint16_t colour) {
  ops()->fill(x, y, w, h, colour);
  // Reported directly and not through mark_drawn, so the draw area does not clip a fill.
  track(0, x, y, w, h, 0, 0);
}

void backend_copy(int sx, int sy, int dx, int dy, int w, int h) {
  if (!texpack_tracking_active()) {
    ops()->copy(sx, sy, dx, dy, w, h);
    return;
  }
  // The copy is bracketed by a begin and an end report, so both must stay around the renderer's
  // call.
  track(3, dx, dy, w, h, sx, sy);
  ops()->copy(sx, sy, dx, dy, w, h);
  track(4, 0, 0, 0, 0, 0, 0);
}

void backend_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
  ops()->draw_flat_triangle(x0, y0, x1, y1, x2, y2, c);
  mark_triangle(x0, y0, x1, y1, x2, y2);
  // A flat triangle uses no texture but still uses up the flag; otherwise it would carry over to
  // the next textured one.
  g_perspective_shadow = 0;
}

void backend_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                                  uint16_t c2) {
  ops()->draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  mark_triangle(x0, y0, x1, y1, x2, y2);
  g_perspective_shadow = 0;
}

void backend_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                    int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page) {
  // Must come before the flag is cleared at the end, because the texel box depends on it.
  note_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
  ops()->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
  mark_triangle(x0, y0, x1, y1, x2, y2);
  g_perspective_shadow = 0;
}

void backend_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                           uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                           uint16_t clut_y, uint16_t page, int raw) {
  note_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
  ops()->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y, page,
                                       raw);
  mark_triangle(x0, y0, x1, y1, x2, y2);
  g_perspective_shadow = 0;
}

void backend_draw_flat_rect(int x, int y, int w, int h, uint16_t c) {
  ops()->draw_flat_rect(x, y, w, h, c);
  mark_rect(x, y, w, h);
}

void backend_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                                uint16_t page) {
  // One texel per pixel, with the end exclusive: u 8 and width 16 pass 8 and 24, which gives
  // texels 8 to 23.
  note_textured_rect(u, v, u + w, v + h, clut_x, clut_y, page);
  ops()->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page);
  mark_rect(x, y, w, h);
}

void backend_draw_textured_rect_stretched(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                          uint16_t clut_y, uint16_t page) {
  // The ends are passed as given, so a mirrored rectangle with u0 above u1 is handled by
  // rect_axis.
  note_textured_rect(u0, v0, u1, v1, clut_x, clut_y, page);
  ops()->draw_textured_rect_stretched(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
  mark_rect(x, y, w, h);
}

void backend_draw_line(int x0, int y0, int x1, int y1, uint16_t c) {
  ops()->draw_line(x0, y0, x1, y1, c);
  // The endpoints may come in either order, so they are sorted first; the whole box around the
  // line is marked.
  mark_drawn(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

void backend_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  ops()->draw_shaded_line(x0, y0, c0, x1, y1, c1);
  mark_drawn(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

int backend_render_display(uint32_t* dst, int pitch, int x, int y, int w, int h) {
  return ops()->render_display(dst, pitch, x, y, w, h);
}

int backend_render_display_hires(uint32_t* dst, int pitch, int x, int y, int w, int h) {
  return ops()->render_display_hires(dst, pitch, x, y, w, h);
}

void backend_poke(int x, int y, uint16_t value) {
  ops()->poke(x, y, value);
  // A single pixel, reported without clipping to the draw area.
  track(0, x, y, 1, 1, 0, 0);
}

uint16_t backend_vram_read(int x, int y) {
  return ops()->vram_read(x, y);
}

void backend_upload(int x, int y, int w, int h, const uint16_t* pixels) {
  ops()->upload(x, y, w, h, pixels);
  track(1, x, y, w, h, 0, 0, pixels);
  // Ends the state that backend_hd_upload_begin raised, so the flag has to stay up until the
  // pixels have been forwarded.
  if (ops()->hd_upload) ops()->hd_upload(0);
}

// Works as backend_upload does but leaves the renderer's HD upload flag alone.
void backend_restore_upload(int x, int y, int w, int h, const uint16_t* pixels) {
  ops()->upload(x, y, w, h, pixels);
  track(1, x, y, w, h, 0, 0, pixels);
}

void backend_hd_upload_begin(int x, int y, int w, int h) {
  // Raised before the pixels arrive; the matching backend_upload lowers it again.
  if (ops()->hd_upload) ops()->hd_upload(1);
  track(2, x, y, w, h, 0, 0);
}

void backend_set_hd_upload(int flag) {
  // Any non-zero flag reaches the renderer as 1.
  if (ops()->hd_upload) ops()->hd_upload(flag != 0);
}

void backend_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  ops()->vram_transfer_out(x, y, w, h, dst);
}

void backend_set_draw_area(int left, int top, int right, int bottom) {
  ops()->set_draw_area(left, top, right, bottom);
}

void backend_get_draw_area(int* left, int* top, int* right, int* bottom) {
  ops()->get_draw_area(left, top, right, bottom);
}

void backend_set_draw_offset(int x, int y) {
  ops()->set_draw_offset(x, y);
}

void backend_set_native_wide(int width, int margin) {
  if (ops()->set_native_wide) ops()->set_native_wide(width, margin);
}

void backend_set_wide_view(int enabled, int x_offset, int left_clip, int right_margin) {
  if (ops()->set_wide_view) ops()->set_wide_view(enabled, x_offset, left_clip, right_margin);
}

void* backend_bind_wide_target(int display_x) {
  // Null tells the caller that the renderer has no wide target.
  return ops()->bind_wide_target ? ops()->bind_wide_target(display_x) : nullptr;
}

void backend_unbind_wide_target() {
  if (ops()->unbind_wide_target) ops()->unbind_wide_target();
}

void backend_wide_fill(int display_x, int y, int h, uint16_t colour) {
  if (ops()->wide_fill) ops()->wide_fill(display_x, y, h, colour);
}

void backend_wide_fill_margins(int display_x, int y, int h, uint16_t colour, int sides) {
  if (ops()->wide_fill_margins) ops()->wide_fill_margins(display_x, y, h, colour, sides);
}

int backend_render_wide_display(uint32_t* dst, int pitch, int display_x, int y, int h) {
  // Without wide support the answer is 0 and dst is not written; backend_has_wide_display tests
  // the same entry.
  return ops()->render_wide_display ? ops()->render_wide_display(dst, pitch, display_x, y, h) : 0;
}

int backend_wide_dump_full(uint32_t* dst, int capacity, int* out_w, int* out_h, int display_x) {
  return ops()->wide_dump_full ? ops()->wide_dump_full(dst, capacity, out_w, out_h, display_x) : 0;
}

bool backend_has_wide_display() {
  return ops()->render_wide_display != nullptr;
}

void backend_set_vertex_depth(int enable, float z0, float z1, float z2) {
  if (ops()->set_vertex_depth) ops()->set_vertex_depth(enable, z0, z1, z2);
}
