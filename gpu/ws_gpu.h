#pragma once
// The GPU's side of widescreen: the bookkeeping of the GP0 command path (the
// census ring; the frame notes, off-screen counts, backdrop coverage grid and
// split pass it keeps in the engine's per-frame state), the squash adjustments
// of mode 1, the native-wide and precise-vertex adjustments of primitives, and
// two trigonometric services the engine calls.
#include <algorithm>
#include <cstdint>

#include "gpu/gpu_dma_prewalk.h"
#include "gpu/ws_engine.h"

// What the adjustments read of the widescreen engine, the precise-vertex
// shadows and the renderer. The defaults read the real services; tests install
// their own.
struct WsPrimLinks {
  int (*mode)();  // 0 off, 1 X-squash, 2 native-wide
  int (*suspended)();
  int (*extra_columns)();  // E, the extra columns per side in mode 2
  int (*split_layout)(int* origin_x, int* half_width, int* widened_width, int* extra);
  int (*local_view_width)();
  int (*split_origin_x2)();
  int (*packet_class)();
  int (*ring_flags)();
  void (*squash_ratio)(int32_t* num, int32_t* den);  // 1:1 outside mode 1
  void (*display_aspect)(int32_t* w, int32_t* h);
  uint32_t (*sprite_anchor_addr)();
  int (*hud_sprt_squash)();
  int (*auto_ui_proportional)();
  int (*nw_hud_corners)();
  int (*tag_rects)();
  void (*nw_left_hud_range)(uint32_t* lo, uint32_t* hi);
  int (*nw_backdrop)();
  int (*margin_override)();  // -1 none
  int (*x_margin_pad)();
  void (*adaptive_view)(int* configured, int* engaged);
  void (*view_status)(int32_t out[5]);
  const SquashAnchorSlot* (*squash_anchor_table)();  // null: none kept
  const HudTagRingEntry* (*hud_tag_ring)();
  const ScaledTagSlot* (*scaled_tag_table)();
  const SpriteTagSlot* (*hud_sprite_tags)();  // the HUD sprite-tag table
  uint32_t (*frame)();                        // low 32 bits of the host frame number
  int (*backend_kind)();                      // 1 OpenGL
  int (*geometry_correction)();
  int (*lookup_vertex)(uint32_t address, uint32_t word, int32_t* x, int32_t* y, int32_t* z);
  int (*packet_vertex)(uint32_t address, uint32_t word, int32_t native_x, int32_t native_y, int32_t* x, int32_t* y,
                       int32_t* z);
  int32_t (*vertex_depth_wanted)();  // nonzero while the renderer draws with vertex depth
};
WsPrimLinks& ws_prim_links();
const WsPrimLinks& ws_prim_links_default();
// Forgets which precise vertices, perspective and depths were handed to the
// renderer, as for a renderer table that has been given none yet.
void ws_prim_forget_sent();

// ---- GP0 bookkeeping ----

// One census row per drawing command.
struct CensusRow {
  uint32_t frame;
  uint32_t src_addr;
  uint16_t cam_x, cam_y;
  int16_t x, y;
  int16_t xmin, xmax;
  uint16_t base_x;
  uint8_t opcode;
  uint8_t tagged;
};
static_assert(sizeof(CensusRow) == 24, "a census row is 24 bytes");
inline constexpr uint32_t CENSUS_ROWS = 0x200000;

// The GP0 path's notes live in the engine's per-frame state.
extern WsGpuNotes& g_ws_gpu;

// Part of ws_frame_state_reset: frame stamps to F - 1000, counting restarts,
// the grid and its record cleared. The census and the shaded note survive.
void ws_gpu_notes_reset();

void prim_x_range(uint32_t opcode, int32_t* xmin, int32_t* xmax);
void bd_note_rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void bd_evaluate();
// The census rows written so far and read access to the ring (null before the
// first row).
const CensusRow* gpu_census_ring();

// Whether every adjustment below leaves the command being run as it is: mode 0
// with a 1:1 squash ratio moves nothing, and with no UI packet records the
// memo rule finds nothing to move or count. The executor then skips them all.
int prim_adjustments_inert();

// ---- squash adjustments (mode 1); coordinates before the drawing offset ----
int rect_squash_x(int32_t* x, int32_t* y, int32_t w, int32_t* h);
int rect_squash_fit(int32_t* x, int32_t* y, int32_t* w, int32_t* h);
int prim_squash_vertices(int32_t* xs, int32_t* ys, int n);
void prim_squash_anchor_vertices(int32_t* xs, int32_t* ys);
void prim_squash_group(int32_t* xs);
const SquashAnchorSlot* squash_group_lookup();
int squash_anchor_lookup(int32_t* anchor);
int hud_tag_anchor(int32_t* anchor);
double ui_proportional_factor();
int ui_squash_coord(int32_t v, int32_t anchor, double factor);
int split_pass_x_offset();
// a + (num (v - a) +- den / 2) / den, halves away from zero.
int32_t ws_squash_scale(int32_t v, int32_t anchor, int32_t num, int32_t den);

// ---- native-wide and precise-vertex adjustments ----
int prim_nw_shift(int32_t x, int32_t width);
void prim_nw_offset_vertices(int32_t* xs, int n);
int prim_extent_reject(const int32_t* xs, const int32_t* ys, int i, int j);
int prim_outside_draw_area(const int32_t* xs, const int32_t* ys, int n);
// The plain forms of the two tests above, which they widen in native-wide
// mode: whether triangle (i 1 j) spans 1024 columns or 512 rows, and whether
// the box of n vertices misses columns left..right and rows top..bottom.
inline bool prim_extent_over(const int32_t* xs, const int32_t* ys, int i, int j) {
  const int32_t minx = std::min({xs[i], xs[1], xs[j]}), maxx = std::max({xs[i], xs[1], xs[j]});
  const int32_t miny = std::min({ys[i], ys[1], ys[j]}), maxy = std::max({ys[i], ys[1], ys[j]});
  return maxx - minx >= 1024 || maxy - miny >= 512;
}
inline bool prim_box_outside(const int32_t* xs, const int32_t* ys, int n, int32_t left, int32_t right, int32_t top,
                             int32_t bottom) {
  int32_t minx = xs[0], maxx = xs[0], miny = ys[0], maxy = ys[0];
  for (int i = 1; i < n; ++i) {
    minx = std::min(minx, xs[i]);
    maxx = std::max(maxx, xs[i]);
    miny = std::min(miny, ys[i]);
    maxy = std::max(maxy, ys[i]);
  }
  return miny > bottom || minx > right || maxy < top || maxx < left;
}
int nw_draw_area_extra();
void prim_precise_vertices(int k0, int k1, int k2, const int32_t* xs, const int32_t* ys);
void prim_perspective_w(int k0, int k1, int k2);
int quad_nw_exempt(int32_t* xs, int32_t* ys);
// Draws a textured polygon whose projected vertices leave the 11-bit range
// through the renderer's oversize path; 1 when it did.
int prim_projected_oversize();
void rect_nw_widen_fullscreen(int32_t* x, int32_t y, int32_t* width, int32_t height);
void quad_nw_adjust(int32_t* xs, const int32_t* ys);
// The five perspective-weight counters and the projection-rescued vertices.
struct WsTexcorrCounters {
  uint64_t attempts, armed, no_correction, no_source, no_depth;
};
extern WsTexcorrCounters g_ws_texcorr;
extern uint64_t g_ws_projection_vertices;
