// GPU switches of the precise-geometry features, the GP0 source address, the
// census and quad capture controls, and read accessors for diagnostics.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gpu/hooks/renderer_state.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/pgxp.h"
#include "gpu/soft_raster.h"
#include "gpu/widescreen.h"
#include "gpu/ws_gpu.h"

namespace {

// Both flags hold 0 or 1. They are two of the inputs that pgxp_decision weighs, so a setter stores
// its flag before asking for a decision.
uint32_t g_projection_correction = 0;
uint32_t g_texture_correction = 0;

// The capture fills g_quads from index 0 while armed. g_quad_count never passes 32, the size of
// the array.
uint32_t g_quad_armed = 0;
uint32_t g_quad_count = 0;
GpuCapturedQuad g_quads[32];

// The precise shadows stay on while any feature needs them.
void pgxp_decision() {
  // Texture correction alone is enough to enable the shadows. Without it the GTE correction or the
  // precise NCLIP keeps them on, and only when neither does so does the projection flag decide.
  if (g_texture_correction)
    pgxp_enable(1);
  else if (gte_geometry_correction_enabled() || ws_precise_nclip())
    pgxp_enable(1);
  else
    pgxp_enable(static_cast<int>(g_projection_correction));
}

// Index of the i-th oldest kept VRAM-to-CPU entry, or -1 when out of range.
int c0_slot(int i) {
  const GpuHistories& h = g_gpu_hist;
  uint64_t kept = h.c0_total < GPU_C0_HISTORY ? h.c0_total : GPU_C0_HISTORY;
  // With 5 entries kept, i may run from 0 to 4. The sign test comes first because a negative i
  // would turn into a huge unsigned value.
  if (i < 0 || static_cast<uint64_t>(i) >= kept) return -1;
  if (h.c0_total <= GPU_C0_HISTORY) return i;
  // Once the history has wrapped, the oldest entry sits where the total points: a total of 300 and
  // i = 0 give slot 300 & 255 = 44. The mask assumes 256 slots, so it has to change together with
  // GPU_C0_HISTORY.
  return static_cast<int>((h.c0_total + static_cast<uint64_t>(i)) & 255);
}

const GpuA0Entry* a0_entry(int i) {
  // This history is read straight from index 0 and has no wrap, unlike the VRAM-to-CPU one.
  if (i < 0 || static_cast<uint32_t>(i) >= g_gpu_hist.a0_count) return nullptr;
  return &g_gpu_hist.a0[i];
}

}  // namespace

void gpu_set_native_wide(int flag) {
  g_projection_correction = flag != 0;
  // The vertex count restarts on every call, even when the flag keeps its value.
  g_ws_projection_vertices = 0;
  gte_set_projection_correction(flag);
  pgxp_decision();
}

int gpu_native_wide_status(uint64_t* vertices) {
  if (vertices) *vertices = g_ws_projection_vertices;
  return static_cast<int>(g_projection_correction);
}

void gpu_set_pgxp_forced(int flag) {
  g_texture_correction = flag != 0;
  // Switching off goes through the decision instead of disabling at once, so shadows another
  // feature still needs stay on.
  if (flag)
    pgxp_enable(1);
  else
    pgxp_decision();
}

uint32_t gpu_pgxp_forced() {
  return g_texture_correction;
}

void gpu_set_next_source_addr(uint32_t address) {
  g_gpu.gp0_next_source_addr = address;
}

void gpu_quad_capture_arm() {
  // Arming again drops the earlier quads by resetting the count. Their data stays in the array
  // until new quads overwrite it.
  g_quad_armed = 1;
  g_quad_count = 0;
}

uint32_t gpu_quad_capture_take(const GpuCapturedQuad** list) {
  g_quad_armed = 0;
  // The caller gets a pointer into the static array, not a copy, so the quads have to be used
  // before the next armed capture overwrites them.
  if (list) *list = g_quads;
  return g_quad_count;
}

void gpu_quad_capture_record(const int32_t* xs, const int32_t* ys, const uint32_t* colours) {
  // Quads after the 32nd are dropped, so the first 32 since arming are the ones kept.
  if (!g_quad_armed || g_quad_count >= 32) return;
  GpuCapturedQuad& q = g_quads[g_quad_count++];
  for (int k = 0; k < 4; ++k) {
    q.x[k] = xs[k];
    q.y[k] = ys[k];
    q.colour[k] = colours[k];
  }
}

uint32_t gpu_opcode_count(uint32_t opcode) {
  // The mask keeps the index within 256 opcodes; 0x1A0 reads the count of A0.
  return g_gpu_counters.opcode_counts[opcode & 0xFF];
}

uint64_t gpu_gp0_write_count() {
  return g_gpu_counters.gp0_writes;
}

void gpu_command_counters(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy) {
  if (nop) *nop = g_gpu_counters.gp0_nop;
  if (fill) *fill = g_gpu_counters.gp0_fill;
  if (draw) *draw = g_gpu_counters.gp0_draw;
  if (env) *env = g_gpu_counters.gp0_env;
  if (copy) *copy = g_gpu_counters.gp0_copy;
}

void gpu_draw_area_and_offset(GpuDrawAreaOffset* out) {
  if (!out) return;
  *out = GpuDrawAreaOffset{g_gpu.draw_area_left,   g_gpu.draw_area_top, g_gpu.draw_area_right,
                           g_gpu.draw_area_bottom, g_gpu.draw_offset_x, g_gpu.draw_offset_y};
}

uint16_t gpu_vram_peek(uint32_t x, uint32_t y) {
  // Coordinates outside the image do not wrap. They read as 0, which a caller can't tell from a
  // pixel that holds 0.
  if (x >= 1024 || y >= 512) return 0;
  return backend_vram_read(static_cast<int>(x), static_cast<int>(y));
}

int backend_opengl_ready() {
  // Choosing the OpenGL backend is not enough; it must also hold the authoritative VRAM.
  return backend_kind() == BACKEND_OPENGL && gl_vram_authoritative() ? 1 : 0;
}

uint32_t geom_correction_vertex_hits() {
  return soft_perspective_count();
}

void geom_correction_stats(uint64_t* attempts, uint64_t* armed, uint64_t* no_correction, uint64_t* no_source,
                           uint64_t* no_depth) {
  const WsTexcorrCounters& c = g_ws_texcorr;
  if (attempts) *attempts = c.attempts;
  if (armed) *armed = c.armed;
  if (no_correction) *no_correction = c.no_correction;
  if (no_source) *no_source = c.no_source;
  if (no_depth) *no_depth = c.no_depth;
}

uint32_t gpu_a0_transfer_count() {
  return g_gpu_hist.a0_count;
}

int gpu_a0_transfer_entry(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* word0, uint32_t* word1,
                          int32_t* words) {
  const GpuA0Entry* e = a0_entry(i);
  // An index out of range returns 0 and leaves the outputs untouched.
  if (!e) return 0;
  if (x) *x = e->x;
  if (y) *y = e->y;
  if (w) *w = e->w;
  if (h) *h = e->h;
  if (word0) *word0 = e->first[0];
  if (word1) *word1 = e->first[1];
  if (words) *words = e->words;
  return 1;
}

int gpu_a0_transfer_words(int i, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint8_t* stack40) {
  const GpuA0Entry* e = a0_entry(i);
  if (!e) return 0;
  if (func) *func = e->func;
  if (sp) *sp = e->sp;
  if (ra) *ra = e->ra;
  if (s1) *s1 = e->s1;
  // The size copied is that of the stack field, so the caller's buffer must hold at least that
  // many bytes.
  if (stack40) std::memcpy(stack40, e->stack, sizeof e->stack);
  return 1;
}

int gpu_a0_transfer_source(int i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame) {
  const GpuA0Entry* e = a0_entry(i);
  if (!e) return 0;
  if (s2) *s2 = e->s2;
  if (a0) *a0 = e->a0;
  if (a1) *a1 = e->a1;
  if (frame) *frame = e->frame;
  return 1;
}

uint64_t gpu_c0_transfer_total() {
  return g_gpu_hist.c0_total;
}

uint32_t gpu_c0_transfer_count() {
  // The total keeps growing, while this count stops at GPU_C0_HISTORY and is the exclusive upper
  // limit for the index of the entry readers.
  return static_cast<uint32_t>(g_gpu_hist.c0_total < GPU_C0_HISTORY ? g_gpu_hist.c0_total : GPU_C0_HISTORY);
}

int gpu_c0_transfer_entry(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* func, uint32_t* sp,
                          uint32_t* s1, uint32_t* word0, uint32_t* word1, int32_t* words) {
  int slot = c0_slot(i);
  if (slot < 0) return 0;
  const GpuC0Entry& e = g_gpu_hist.c0[slot];
  if (x) *x = e.x;
  if (y) *y = e.y;
  if (w) *w = e.w;
  if (h) *h = e.h;
  if (func) *func = e.func;
  if (sp) *sp = e.sp;
  if (s1) *s1 = e.s1;
  if (word0) *word0 = e.first[0];
  if (word1) *word1 = e.first[1];
  if (words) *words = e.words;
  return 1;
}

uint32_t gpu_c0_transfer_word(int i) {
  int slot = c0_slot(i);
  // The word returned is the entry's frame. A result of 0 can also mean that the index was out of
  // range.
  return slot < 0 ? 0 : g_gpu_hist.c0[slot].frame;
}

uint32_t gpu_ring_stat_a() {
  return 0;
}
uint32_t gpu_ring_stat_b() {
  return 0;
}
uint32_t gpu_ring_record_words() {
  return 12;
}

void gpu_ring_counts(uint64_t* a, uint64_t* b) {
  // The outputs are set to zero rather than left alone, so a caller may pass uninitialised
  // variables.
  if (a) *a = 0;
  if (b) *b = 0;
}

uint32_t gpu_frame_dump_fill(uint32_t, void*, uint32_t) {
  // Zero tells the caller that nothing was filled in; the buffer is not touched.
  return 0;
}

void gpu_capture_mark(const char*) {}
