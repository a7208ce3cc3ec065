/*
 * Puts the renderer's operation table behind a ring: while the render thread is active, state and
 * drawing calls made on the emulation thread become records, and otherwise they go straight to the
 * direct table. Before a record is written, gl_should_enqueue decides the route and may put a
 * state record ahead of it. Calls that fill a caller's buffer or need a renderer result mostly
 * synchronise first and then run directly. V is the producer's own copy of the scale, draw area
 * and wide targets, which lets some getters and the wide bind answer without waiting. When the
 * ring refuses a record, the caller synchronises and runs the operation directly, so the order of
 * operations is kept.
 */
#include "gl/gl_proxy.h"

#include <cstring>

#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gpu/backend.h"

namespace {

// Starts at scale 1 with wide mode off. In the wide entries -1 marks a free slot, and in last_ws
// it marks a state not yet sent. proxy_reset repeats this list, so the two must change together.
ProxyView V{1, 0, 0, {-1, -1, -1, -1}, 0, {0, 0, 0, 0}, {-1, -1, -1}};
int32_t g_hd_upload_active = 0;
uint64_t g_oversize_prims = 0;  // render thread while threaded, else the emulation thread
// What a bind that succeeded answers; the GPU only tests it for null.
char g_bound_token = 0;

// Looks the table up on each call and gives null when the link has no getter for it, which the two
// macros below accept.
const RendererBackendOps* direct() {
  const RenderThreadLink& l = rt_link();
  return l.direct_ops ? l.direct_ops() : nullptr;
}

// A missing table or an empty slot makes the call do nothing, without any report. The do/while
// wrapper lets the macro stand as one statement after an if.
#define DIRECT(slot, ...)                      \
  do {                                         \
    const RendererBackendOps* d_ = direct();   \
    if (d_ && d_->slot) d_->slot(__VA_ARGS__); \
  } while (0)
// Contains the return itself, so it leaves the enclosing function and nothing placed after it
// runs. dflt is the answer when the table or the slot is missing.
#define DIRECT_RET(dflt, slot, ...)                       \
  do {                                                    \
    const RendererBackendOps* d_ = direct();              \
    return d_ && d_->slot ? d_->slot(__VA_ARGS__) : dflt; \
  } while (0)

// Keeps the bit pattern of a negative value, so -5 travels as 0xFFFFFFFB and turns back into -5
// when read as a signed word.
inline uint32_t w32(int v) {
  return static_cast<uint32_t>(v);
}
// Moves the bits, not the value: 1.0f becomes 0x3F800000, where a cast would give 1 and lose
// fractions.
inline uint32_t wf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Threaded, on the emulation thread and not held: the producer-side view is
// the answer.
bool view_answers() {
  // Makes the same three checks as the start of gl_should_enqueue but has no side effects, so a
  // getter can use it without synchronising or sending a state record.
  return render_thread_active() && !on_render_thread() && !ring_held();
}

// The payload is copied between reserve and commit, so the caller's words may live on its stack.
// False means nothing was committed and the operation still has to be run.
bool put(int16_t opcode, int16_t flags, const void* payload, uint32_t bytes) {
  void* p = ring_reserve(opcode, flags, bytes);
  if (!p) return false;
  std::memcpy(p, payload, bytes);
  ring_commit();
  return true;
}

// A record the ring refused is not dropped: the render thread is parked and
// the caller runs the operation directly.
void refused(const char* name) {
  gl_sync_named(name);
}

// True when the record went into the ring; false when the caller must run the
// direct operation.
template <size_t N>
bool enqueue(int16_t opcode, const uint32_t (&words)[N], bool tagged = false) {
  // The gate has to run before put, because it may write a state record that must come ahead of
  // this one. N is deduced from the braced list, so the record size follows the words given: seven
  // words make 28 bytes.
  if (!gl_should_enqueue()) return false;
  if (put(opcode, tagged ? proxy_primitive_tag() : 0, words, N * 4)) return true;
  refused("ring_refused");
  return false;
}

// Mirrors the renderer's cache of four native-wide targets keyed by display x
// so the producer knows whether a bind will succeed. `bind` says whether the
// bound flag follows the answer.
void wide_cache_register(int display_x, bool bind) {
  // Predicts the answer of a bind: a known display x succeeds, a new one needs a size the GPU
  // allows and a free slot. If the renderer is not ready or wide mode is off, the answer is 0.
  const RenderThreadLink& l = rt_link();
  int bound = 0;
  if (l.ready() && V.wide_width > 0) {
    if (proxy_wide_target_known(display_x)) {
      bound = 1;
    } else {
      const int ceiling = l.dynres_ceiling();
      const int m = V.scale > ceiling ? V.scale : ceiling;
      const int max_dim = l.max_gl_dim();
      // Sizes the target for the larger of the current scale and the ceiling. With width 428,
      // scale 4 and ceiling 8 it needs 3424 by 4096, so a limit of 4096 passes and 2048 fails. A
      // limit of 0 or less skips the test.
      if (max_dim > 0 && (max_dim < V.wide_width * m || max_dim < m * 512)) {
        bound = 0;
      } else {
        int* slot = nullptr;
        for (int i = 0; i < 4 && !slot; ++i)
          if (V.wide_entries[i] == -1) slot = &V.wide_entries[i];
        // With all four slots taken nothing is evicted and the answer stays 0.
        if (slot) {
          *slot = display_x;
          bound = 1;
        }
      }
    }
  }
  // A wide fill may take a slot, but it must not change which target counts as bound.
  if (bind) V.wide_bound = bound;
}

// ---- the 43 slots ----

void p_init(uint16_t* vram) {
  // The order matters. The ring is synchronised before the emulation VRAM pointer changes, and the
  // direct init runs on the caller's array. Only then are the rasterizer and the texture pack
  // moved to the render thread's copy, since the init would otherwise point the rasterizer back at
  // the caller's array.
  const RenderThreadLink& l = rt_link();
  if (render_thread_active()) {
    if (!on_render_thread() && !ring_held()) gl_sync_named("init");
    render_thread_set_emulation_vram(vram);
  }
  g_hd_upload_active = 0;
  // The direct init makes vram the renderer's CPU image and initialises the
  // software rasterizer on it.
  DIRECT(init, vram);
  l.apply_deferred_hd_mode();
  if (render_thread_active() && !ring_held()) {
    uint16_t* copy = render_thread_vram_copy();
    l.soft_set_vram(copy);
    l.texpack_set_vram(copy);
  }
}

// Clamps to 1..32, so 0 becomes 1 and 40 becomes 32. V.scale is not written here;
// proxy_view_set_scale and proxy_view_load do that.
void p_set_scale(int n) {
  gl_sync_named("set_scale");
  DIRECT(set_scale, n < 1 ? 1 : n > 32 ? 32 : n);
}

int p_get_scale() {
  if (view_answers()) return V.scale;
  const RenderThreadLink& l = rt_link();
  return l.internal_scale();
}

int p_texture_filter(int mode) {
  gl_sync_named("texture_filter");
  DIRECT_RET(0, texture_filter, mode);
}

int p_get_texture_filter() {
  DIRECT_RET(0, get_texture_filter);
}

void p_set_semi_transparency(int enabled, int mode) {
  // This is the pattern of most setters below: the order of the words is the record's layout, and
  // the direct call runs only when enqueue returns false.
  if (!enqueue(OP_SET_SEMI_TRANSPARENCY, {w32(enabled), w32(mode)})) DIRECT(set_semi_transparency, enabled, mode);
}

void p_set_mask_bits(int set, int check) {
  if (!enqueue(OP_SET_MASK_BITS, {w32(set), w32(check)})) DIRECT(set_mask_bits, set, check);
}

void p_set_texture_window(uint32_t raw) {
  if (!enqueue(OP_SET_TEXTURE_WINDOW, {raw})) DIRECT(set_texture_window, raw);
}

void p_set_texture_modulation(int r, int g, int b, int raw) {
  if (!enqueue(OP_SET_TEXTURE_MODULATION, {w32(r), w32(g), w32(b), w32(raw)}))
    DIRECT(set_texture_modulation, r, g, b, raw);
}

void p_set_precise_vertices(int enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (!enqueue(OP_SET_PRECISE_VERTICES, {w32(enable), w32(x0), w32(y0), w32(x1), w32(y1), w32(x2), w32(y2)}))
    DIRECT(set_precise_vertices, enable, x0, y0, x1, y1, x2, y2);
}

void p_set_perspective_w(int enable, float w0, float w1, float w2) {
  if (!enqueue(OP_SET_PERSPECTIVE_W, {w32(enable), wf(w0), wf(w1), wf(w2)}))
    DIRECT(set_perspective_w, enable, w0, w1, w2);
}

void p_set_dither(int enable) {
  if (!enqueue(OP_SET_DITHER, {enable != 0 ? 1u : 0u})) DIRECT(set_dither, enable);
}

void p_fill(int x, int y, int w, int h, uint16_t c) {
  if (!enqueue(OP_FILL, {w32(x), w32(y), w32(w), w32(h), c})) DIRECT(fill, x, y, w, h, c);
}

void p_copy(int sx, int sy, int dx, int dy, int w, int h) {
  if (!enqueue(OP_COPY, {w32(sx), w32(sy), w32(dx), w32(dy), w32(w), w32(h)})) DIRECT(copy, sx, sy, dx, dy, w, h);
}

// The final true stores proxy_primitive_tag in the record's flags, as for the other primitives.
// State setters, fills and copies leave the flags at 0.
void p_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
  if (!enqueue(OP_FLAT_TRIANGLE, {w32(x0), w32(y0), w32(x1), w32(y1), w32(x2), w32(y2), c}, true))
    DIRECT(draw_flat_triangle, x0, y0, x1, y1, x2, y2, c);
}

void p_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
  if (!enqueue(OP_SHADED_TRIANGLE, {w32(x0), w32(y0), c0, w32(x1), w32(y1), c1, w32(x2), w32(y2), c2}, true))
    DIRECT(draw_shaded_triangle, x0, y0, c0, x1, y1, c1, x2, y2, c2);
}

void p_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2, int v2,
                         uint16_t cx, uint16_t cy, uint16_t page) {
  if (!enqueue(OP_TEXTURED_TRIANGLE,
               {w32(x0), w32(y0), w32(u0), w32(v0), w32(x1), w32(y1), w32(u1), w32(v1), w32(x2), w32(y2), w32(u2),
                w32(v2), cx, cy, page},
               true))
    DIRECT(draw_textured_triangle, x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, page);
}

void p_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t cx, uint16_t cy,
                                uint16_t page, int raw) {
  if (!enqueue(OP_SHADED_TEXTURED_TRIANGLE,
               {w32(x0), w32(y0), w32(u0), w32(v0), c0, w32(x1), w32(y1), w32(u1), w32(v1), c1, w32(x2), w32(y2),
                w32(u2), w32(v2), c2, cx, cy, page, w32(raw)},
               true))
    DIRECT(draw_shaded_textured_triangle, x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, page,
           raw);
}

void p_flat_rect(int x, int y, int w, int h, uint16_t c) {
  if (!enqueue(OP_FLAT_RECT, {w32(x), w32(y), w32(w), w32(h), c}, true)) DIRECT(draw_flat_rect, x, y, w, h, c);
}

void p_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t cx, uint16_t cy, uint16_t page) {
  if (!enqueue(OP_TEXTURED_RECT, {w32(x), w32(y), w32(w), w32(h), w32(u), w32(v), cx, cy, page}, true))
    DIRECT(draw_textured_rect, x, y, w, h, u, v, cx, cy, page);
}

void p_textured_rect_stretched(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t cx, uint16_t cy,
                               uint16_t page) {
  if (!enqueue(OP_TEXTURED_RECT_STRETCHED,
               {w32(x), w32(y), w32(w), w32(h), w32(u0), w32(v0), w32(u1), w32(v1), cx, cy, page}, true))
    DIRECT(draw_textured_rect_stretched, x, y, w, h, u0, v0, u1, v1, cx, cy, page);
}

void p_line(int x0, int y0, int x1, int y1, uint16_t c) {
  if (!enqueue(OP_LINE, {w32(x0), w32(y0), w32(x1), w32(y1), c}, true)) DIRECT(draw_line, x0, y0, x1, y1, c);
}

void p_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  if (!enqueue(OP_SHADED_LINE, {w32(x0), w32(y0), c0, w32(x1), w32(y1), c1}, true))
    DIRECT(draw_shaded_line, x0, y0, c0, x1, y1, c1);
}

// Needs both a return value and a filled buffer before it returns, so it cannot be queued.
int p_render_display(uint32_t* dst, int pitch, int x, int y, int w, int h) {
  gl_sync_named("render_display");
  DIRECT_RET(0, render_display, dst, pitch, x, y, w, h);
}

int p_render_display_hires(uint32_t* dst, int pitch, int x, int y, int w, int h) {
  gl_sync_named("render_display_hires");
  DIRECT_RET(0, render_display_hires, dst, pitch, x, y, w, h);
}

void p_poke(int x, int y, uint16_t v) {
  if (!enqueue(OP_POKE, {w32(x), w32(y), v})) DIRECT(poke, x, y, v);
}

uint16_t p_vram_read(int x, int y) {
  gl_sync_named("vram_read");
  DIRECT_RET(0, vram_read, x, y);
}

void p_upload(int x, int y, int w, int h, const uint16_t* pixels) {
  if (gl_should_enqueue()) {
    // The product is taken in 64 bits so that it cannot overflow, and an empty or negative size
    // counts as no pixels. A 64 by 32 upload makes 2048 pixels and 4112 bytes with the 16-byte
    // head. A size beyond 32 bits is never offered to the ring and takes the refused path.
    const uint64_t count = w > 0 && h > 0 ? static_cast<uint64_t>(w) * static_cast<uint64_t>(h) : 0;
    const uint64_t bytes = 16 + 2 * count;
    auto* p = bytes <= 0xFFFFFFFFu ? static_cast<uint8_t*>(ring_reserve(OP_UPLOAD, 0, static_cast<uint32_t>(bytes)))
                                   : nullptr;
    if (p) {
      const uint32_t head[4] = {w32(x), w32(y), w32(w), w32(h)};
      std::memcpy(p, head, 16);
      // The pixels are copied now, so the caller may reuse its buffer at once. A null source with
      // a nonzero count sends zeros, so no stale ring contents are read as pixels.
      if (count && pixels)
        std::memcpy(p + 16, pixels, 2 * count);
      else if (count)
        std::memset(p + 16, 0, 2 * count);
      ring_commit();
      return;
    }
    refused("oversize_upload");
  }
  DIRECT(upload, x, y, w, h, pixels);
}

void p_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  gl_sync_named("vram_transfer_out");
  DIRECT(vram_transfer_out, x, y, w, h, dst);
}

void p_set_draw_area(int left, int top, int right, int bottom) {
  // The view is updated whichever route the call takes, so p_get_draw_area can answer while the
  // record is still waiting.
  V.draw_area[0] = left;
  V.draw_area[1] = top;
  V.draw_area[2] = right;
  V.draw_area[3] = bottom;
  if (!enqueue(OP_SET_DRAW_AREA, {w32(left), w32(top), w32(right), w32(bottom)}))
    DIRECT(set_draw_area, left, top, right, bottom);
}

void p_get_draw_area(int* left, int* top, int* right, int* bottom) {
  // Each output pointer may be null on this path.
  if (view_answers()) {
    if (left) *left = V.draw_area[0];
    if (top) *top = V.draw_area[1];
    if (right) *right = V.draw_area[2];
    if (bottom) *bottom = V.draw_area[3];
    return;
  }
  DIRECT(get_draw_area, left, top, right, bottom);
}

void p_set_draw_offset(int x, int y) {
  if (!enqueue(OP_SET_DRAW_OFFSET, {w32(x), w32(y)})) DIRECT(set_draw_offset, x, y);
}

void p_set_native_wide(int width, int margin) {
  if (rt_link().ready()) {
    // The comparison needs the old width, so it comes before the assignment. A new width or
    // switching off forgets all targets; a change of margin alone keeps them.
    if (width <= 0 || width != V.wide_width) {
      for (int& e : V.wide_entries) e = -1;
      V.wide_bound = 0;
    }
    V.wide_width = width > 0 ? width : 0;
    V.wide_margin = width <= 0 ? 0 : margin;
  }
  if (!enqueue(OP_SET_NATIVE_WIDE, {w32(width), w32(margin)})) DIRECT(set_native_wide, width, margin);
}

void p_set_wide_view(int enabled, int x_offset, int left, int right) {
  if (!enqueue(OP_SET_WIDE_VIEW, {w32(enabled), w32(x_offset), w32(left), w32(right)}))
    DIRECT(set_wide_view, enabled, x_offset, left, right);
}

void* p_bind_wide_target(int display_x) {
  // The result is a prediction, because the real bind happens later on the render thread. The
  // token's address only says "not null" and must not be used as a target; the direct path returns
  // the renderer's own pointer.
  if (gl_should_enqueue()) {
    wide_cache_register(display_x, true);
    const uint32_t words[1] = {w32(display_x)};
    if (put(OP_BIND_WIDE_TARGET, 0, words, 4)) return V.wide_bound ? &g_bound_token : nullptr;
    refused("ring_refused");
  }
  DIRECT_RET(nullptr, bind_wide_target, display_x);
}

void p_unbind_wide_target() {
  if (gl_should_enqueue()) {
    V.wide_bound = 0;
    const uint32_t words[1] = {0};
    if (put(OP_UNBIND_WIDE_TARGET, 0, words, 4)) return;
    refused("ring_refused");
  }
  DIRECT(unbind_wide_target);
}

void p_wide_fill(int display_x, int y, int h, uint16_t c) {
  if (gl_should_enqueue()) {
    // A fill can create the target as well, so the display x is registered here too, or a later
    // bind would be predicted wrongly. Ablate mode 1 skips this.
    if (rt_link().ws_ablate_mode() != 1) wide_cache_register(display_x, false);
    const uint32_t words[4] = {w32(display_x), w32(y), w32(h), c};
    if (put(OP_WIDE_FILL, 0, words, sizeof words)) return;
    refused("ring_refused");
  }
  DIRECT(wide_fill, display_x, y, h, c);
}

void p_wide_fill_margins(int display_x, int y, int h, uint16_t c, int sides) {
  if (gl_should_enqueue()) {
    if (rt_link().ws_ablate_mode() != 1 && V.wide_margin > 0) wide_cache_register(display_x, false);
    const uint32_t words[5] = {w32(display_x), w32(y), w32(h), c, w32(sides)};
    if (put(OP_WIDE_FILL_MARGINS, 0, words, sizeof words)) return;
    refused("ring_refused");
  }
  DIRECT(wide_fill_margins, display_x, y, h, c, sides);
}

int p_render_wide_display(uint32_t* dst, int pitch, int display_x, int y, int h) {
  gl_sync_named("render_wide_display");
  DIRECT_RET(0, render_wide_display, dst, pitch, display_x, y, h);
}

int p_wide_dump_full(uint32_t* dst, int capacity, int* out_w, int* out_h, int display_x) {
  gl_sync_named("wide_dump_full");
  DIRECT_RET(0, wide_dump_full, dst, capacity, out_w, out_h, display_x);
}

void p_set_vertex_depth(int enable, float z0, float z1, float z2) {
  if (!enqueue(OP_SET_VERTEX_DEPTH, {w32(enable), wf(z0), wf(z1), wf(z2)}))
    DIRECT(set_vertex_depth, enable, z0, z1, z2);
}

void gl_texture_track_direct(int kind, int a, int b, int c, int d, int e, int f);

void p_texture_track(int kind, int a, int b, int c, int d, int e, int f) {
  if (!enqueue(OP_TEXTURE_TRACK, {w32(kind), w32(a), w32(b), w32(c), w32(d), w32(e), w32(f)}))
    gl_texture_track_direct(kind, a, b, c, d, e, f);
}

void p_hd_upload(int flag) {
  const RenderThreadLink& l = rt_link();
  // The flag is stored before either branch, so a deferred mode change is applied with the upload
  // already marked as ended.
  g_hd_upload_active = flag;
  if (flag == 0) {
    l.apply_deferred_hd_mode();
    return;
  }
  if (l.hd_texture_mode() && render_thread_active() && !on_render_thread() && !ring_held()) gl_sync_named("hd_upload");
}

// The entries are matched by position. Swapping two with equal signatures, such as
// p_render_display and p_render_display_hires, would still compile.
const RendererBackendOps kProxy = {
    "opengl",
    p_init,
    p_set_scale,
    p_get_scale,
    p_texture_filter,
    p_get_texture_filter,
    p_set_semi_transparency,
    p_set_mask_bits,
    p_set_texture_window,
    p_set_texture_modulation,
    p_set_precise_vertices,
    p_set_perspective_w,
    p_set_dither,
    p_fill,
    p_copy,
    p_flat_triangle,
    p_shaded_triangle,
    p_textured_triangle,
    p_shaded_textured_triangle,
    p_flat_rect,
    p_textured_rect,
    p_textured_rect_stretched,
    p_line,
    p_shaded_line,
    p_render_display,
    p_render_display_hires,
    p_poke,
    p_vram_read,
    p_upload,
    p_vram_transfer_out,
    p_set_draw_area,
    p_get_draw_area,
    p_set_draw_offset,
    p_set_native_wide,
    p_set_wide_view,
    p_bind_wide_target,
    p_unbind_wide_target,
    p_wide_fill,
    p_wide_fill_margins,
    p_render_wide_display,
    p_wide_dump_full,
    p_set_vertex_depth,
    p_texture_track,
    p_hd_upload,
};

}  // namespace

void gl_texture_track(int kind, int a, int b, int c, int d, int e, int f);
namespace {
// Keeps the fallback of p_texture_track out of the operation table: it calls the global function,
// which is declared only just above.
void gl_texture_track_direct(int kind, int a, int b, int c, int d, int e, int f) {
  gl_texture_track(kind, a, b, c, d, e, f);
}
}  // namespace

// The opcode is the index, so inserting an entry in the middle shifts all later ones. An opcode
// outside 0..41 gives -1. An upload record is longer than its fixed part, because the pixels
// follow the head.
int32_t ring_payload_bytes(int16_t opcode) {
  static const int16_t sizes[42] = {0, 8, 8,  4, 16, 28, 16, 20,  24, 28, 36, 60, 76, 20, 36, 44, 20, 24, 12, 16, 16,
                                    8, 8, 16, 4, 4,  16, 20, 216, 4,  4,  80, 80, 12, 24, 0,  24, 4,  84, 16, 28, 4};
  return opcode >= 0 && opcode <= 41 ? sizes[opcode] : -1;
}

const RendererBackendOps* gl_proxy_ops() {
  return &kProxy;
}

// Refreshes V from the renderer's real state. A nonzero reset_ws also forgets the last triple, so
// the next gated call in wide mode sends it again.
void proxy_view_load(int reset_ws) {
  const RenderThreadLink& l = rt_link();
  V.scale = l.internal_scale();
  l.wide_state(&V.wide_width, &V.wide_margin, V.wide_entries, &V.wide_bound);
  l.draw_area(V.draw_area);
  if (reset_ws)
    for (int& s : V.last_ws) s = -1;
}

// The value -1 marks a free slot, so it must not be used as a display x. With wide mode off the
// answer is false whatever the slots hold.
bool proxy_wide_target_known(int32_t display_x) {
  if (V.wide_width <= 0) return false;
  for (int e : V.wide_entries)
    if (e == display_x) return true;
  return false;
}

const ProxyView& proxy_view() {
  return V;
}
void proxy_view_set_scale(int32_t scale) {
  V.scale = scale;
}

// Call this right before writing a record, as it does more than answer. A 24-bit display
// synchronises and sends the caller down the direct route. In wide mode a changed triple is sent
// first, so the render thread has it before the record that depends on it.
int32_t gl_should_enqueue() {
  if (!render_thread_active() || on_render_thread() || ring_held()) return 0;
  const RenderThreadLink& l = rt_link();
  if (l.display_is_24bit()) {
    gl_sync_named("depth24");
    return 0;
  }
  if (V.wide_width > 0) {
    int now[3] = {0, 0, 0};
    l.ws_triple(now);
    if (now[0] != V.last_ws[0] || now[1] != V.last_ws[1] || now[2] != V.last_ws[2]) {
      std::memcpy(V.last_ws, now, sizeof now);
      const uint32_t words[3] = {w32(now[0]), w32(now[1]), w32(now[2])};
      // A refused state record is harmless: the state is sent again with the
      // next record because last_ws is forgotten.
      if (!put(OP_WS_STATE, 0, words, sizeof words))
        for (int& s : V.last_ws) s = -1;
    }
  }
  return 1;
}

// Bit 0 is set in each nonzero tag. With the debug stretch on, the two low flag bits move up by
// two, so flags of 2 give 9; otherwise a packet class gives 3 and none gives 1.
int16_t proxy_primitive_tag() {
  const RenderThreadLink& l = rt_link();
  if (V.wide_width <= 0 || !l.ws_backdrop_stretch_on()) return 0;
  if (l.ws_dbg_stretch_on()) return static_cast<int16_t>((l.ws_primitive_ring_flags() & 3) * 4 + 1);
  return l.ws_packet_class() ? 3 : 1;
}

// On the producer this only queues the flag. Where the gate answers 0, as on the render thread, it
// counts, and it asks the renderer rather than V whether a wide target is bound.
void gl_note_oversize_prim(int32_t flag) {
  if (gl_should_enqueue()) {
    const uint32_t words[1] = {w32(flag)};
    if (put(OP_NOTE_OVERSIZE, 0, words, 4)) return;
    refused("ring_refused");
  }
  if (!flag || !rt_link().ready()) return;
  int width = 0, margin = 0, bound = 0;
  int entries[4];
  rt_link().wide_state(&width, &margin, entries, &bound);
  if (bound) ++g_oversize_prims;
}

uint64_t gl_oversize_prim_count() {
  return g_oversize_prims;
}

// Returns 1 when the primitive was queued and 0 when the caller must draw it itself. vertices must
// cover the whole payload array, which is copied before returning.
int32_t proxy_projected_oversize(const double* vertices, uint16_t texpage, uint16_t clut_x, uint16_t clut_y,
                                 int32_t raw, int32_t semi, int32_t perspective) {
  if (!gl_should_enqueue()) return 0;
  OversizePayload p;
  std::memcpy(p.vertices, vertices, sizeof p.vertices);
  p.texpage = texpage;
  p.clut_x = clut_x;
  p.clut_y = clut_y;
  p.raw = raw;
  p.semi = semi;
  p.perspective = perspective;
  if (put(OP_PROJECTED_OVERSIZE, proxy_primitive_tag(), &p, sizeof p)) return 1;
  refused("ring_refused");
  return 0;
}

int32_t proxy_hd_upload_active() {
  return g_hd_upload_active;
}

void proxy_reset() {
  V = ProxyView{1, 0, 0, {-1, -1, -1, -1}, 0, {0, 0, 0, 0}, {-1, -1, -1}};
  g_hd_upload_active = 0;
  g_oversize_prims = 0;
}

int fbo_peek_request(int x, int y, int w, int h, uint16_t* dst) {
  const RenderThreadLink& l = rt_link();
  if (!gl_should_enqueue()) return l.fbo_peek(x, y, w, h, dst);
  // Checked before queuing, because the caller gets 1 before the read takes place. At x 1000 a
  // width of 24 fits and 25 is turned down.
  if (!dst || w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512) return 0;
  // Only the address travels, so dst must stay alive until the render thread has handled the
  // record, and it must not be read before then.
  FboPeekPayload p{x, y, w, h, reinterpret_cast<uint64_t>(dst)};
  if (put(OP_FBO_PEEK, 0, &p, sizeof p)) return 1;
  // The ring refused the record: peek now, so 1 always means the buffer is
  // (or will be) filled.
  gl_sync_named("fbo_peek");
  return l.fbo_peek(x, y, w, h, dst);
}
