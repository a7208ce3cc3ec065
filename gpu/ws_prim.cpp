// Widescreen adjustments of primitives. Mode 1 (the GTE narrows the 3D scene
// and presentation stretches it): 2D pieces are squashed horizontally towards
// an anchor so that they keep their shape after the stretch. Mode 2 (the scene
// is drawn into a wider target): HUD pieces move to the wide corners, full-view
// backdrops stretch over the extra columns, the drawing-area test widens and
// triangles beyond the 11-bit range may be kept. Every triangle also hands its
// precise vertices and perspective weights to the renderer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/bus.h"
#include "core/hooks/diagnostics.h"
#include "gpu/hooks/oversize.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gte.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_lookup.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"
#include "gpu/ws_gpu.h"
#include "include/psx_runtime.h"

WsTexcorrCounters g_ws_texcorr{};
uint64_t g_ws_projection_vertices = 0;

namespace {

// ---- defaults of the links: the engine's and the renderer's real services ----
void link_squash_ratio(int32_t* num, int32_t* den) {
  // The ratio falls back to 1:1 outside mode 1 and also when the GTE reports a numerator or
  // denominator that is not positive. That keeps the denominator positive for the divisions by it
  // further down.
  if (ws_mode() == 1) {
    gte_x_squash_ratio(num, den);
    if (*num > 0 && *den > 0) return;
  }
  *num = *den = 1;
}
void link_aspect(int32_t* w, int32_t* h) {
  *w = ws_aspect_w();
  *h = ws_aspect_h();
}
void link_left_hud_range(uint32_t* lo, uint32_t* hi) {
  ws_nw_left_hud_packet_range(lo, hi);
}
void link_adaptive(int* configured, int* engaged) {
  *configured = ws_adaptive_view();
  *engaged = ws_adaptive_view_engaged();
}
const SquashAnchorSlot* link_anchors() {
  return g_ws_frame.anchors;
}
const HudTagRingEntry* link_hud_ring() {
  return g_ws_frame.hud;
}
const ScaledTagSlot* link_scaled() {
  return g_ws_frame.scaled;
}
const SpriteTagSlot* link_hud_sprites() {
  return g_ws_frame.hud_sprites;
}
uint32_t link_frame() {
  // Cutting the counter to 32 bits suits the age tests below: they subtract unsigned, so a
  // difference stays right when the counter wraps.
  return static_cast<uint32_t>(g_frame_counter);
}

// The entries are matched to the fields of WsPrimLinks by position. Many fields share the type int
// (*)(), so two swapped entries would still compile; a new link has to go in at the same place in
// both lists.
const WsPrimLinks kDefaultLinks{ws_mode,
                                ws_is_suspended,
                                ws_nw_extra_columns,
                                ws_split_layout,
                                ws_local_view_width,
                                ws_split_origin_x2,
                                ws_packet_class,
                                ws_primitive_ring_flags,
                                link_squash_ratio,
                                link_aspect,
                                ws_sprite_anchor_addr,
                                ws_hud_sprt_squash,
                                ws_auto_ui_proportional,
                                ws_nw_hud_corners,
                                ws_tag_rects,
                                link_left_hud_range,
                                ws_nw_backdrop,
                                ws_x_margin_override,
                                ws_x_margin_pad,
                                link_adaptive,
                                ws_view_status,
                                link_anchors,
                                link_hud_ring,
                                link_scaled,
                                link_hud_sprites,
                                link_frame,
                                backend_kind,
                                gte_geometry_correction_enabled,
                                pgxp_lookup_vertex,
                                pgxp_packet_vertex,
                                gl_vertex_depth_wanted};
// This is a writable copy, handed out by reference through ws_prim_links. kDefaultLinks stays as
// it was, and prim_adjustments_inert compares against it to see whether links were replaced.
WsPrimLinks g_links = kDefaultLinks;

// When the command's source address has this value, the rules that look something up by packet
// address are skipped, because there is no address to form a key from.
constexpr uint32_t kNoSource = 0xFFFFFFFFu;

// What the renderer was last told about precise vertices and perspective
// weights. The per-triangle reset is sent only when an earlier triangle
// switched them on, so with the features off nothing reaches the renderer.
bool g_precise_sent = false;
bool g_perspective_sent = false;

void clear_perspective() {
  // The reset is sent once per arming. Without the flag, each triangle drawn with the feature off
  // would still cost a call into the backend.
  if (!g_perspective_sent) return;
  backend_set_perspective_w(0, 0, 0, 0);
  g_perspective_sent = false;
}

bool g_depth_sent = false;

void clear_depth() {
  if (!g_depth_sent) return;
  backend_set_vertex_depth(0, 0, 0, 0);
  g_depth_sent = false;
}

void clear_precise() {
  if (!g_precise_sent) return;
  backend_set_precise_vertices(0, 0, 0, 0, 0, 0, 0);
  g_precise_sent = false;
}

struct View {
  int32_t w, h;
};
View display_view() {
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  // A display that reports zero width or height is taken as 320 by 240, so the halves, thirds and
  // quarters computed from the view stay meaningful.
  return {info.width ? static_cast<int32_t>(info.width) : 320, info.height ? static_cast<int32_t>(info.height) : 240};
}

void squash_ratio(int32_t* num, int32_t* den) {
  g_links.squash_ratio(num, den);
}

bool ratio_is_one() {
  int32_t num, den;
  squash_ratio(&num, &den);
  return num == den;
}

bool nw_active() {
  return g_links.mode() == 2 && !g_links.suspended();
}

uint32_t source() {
  return g_gpu.gp0_cmd_source_addr;
}

// The command's HUD tag side, from the HUD sprite-tag table; false without one.
bool hud_tag_lookup(int32_t* side) {
  const SpriteTagSlot* table = g_links.hud_sprite_tags();
  if (!table || source() == kNoSource) return false;
  int32_t value = 0;
  // The key is the address of the word just before the command's first word. Only a result of
  // exactly 1 counts as a hit, and the caller's side is left unwritten otherwise.
  if (gpu_packet_memo_find(table, bus_phys_word_addr(source() - 4), g_gpu.gp0_words_needed, g_links.frame(), &value) !=
      1)
    return false;
  if (side) *side = value;
  return true;
}

bool nw_hud_tag() {
  return nw_active() && hud_tag_lookup(nullptr);
}

// Squash-anchor slot matching a key, or null.
const SquashAnchorSlot* anchor_slot(uint32_t key, bool first_attempt, bool need_words) {
  const SquashAnchorSlot* table = g_links.squash_anchor_table();
  if (!table) return nullptr;
  const uint32_t now = g_links.frame();
  const uint32_t needed = g_gpu.gp0_words_needed;
  const uint32_t home = (key >> 2) & (SQUASH_ANCHOR_SLOTS - 1);
  // The search looks at eight slots from the home slot, wrapping at the end of the table. It does
  // not stop at an empty or stale slot, so an entry pushed along by a collision is still found.
  for (uint32_t p = 0; p < 8; ++p) {
    const SquashAnchorSlot& s = table[(home + p) & (SQUASH_ANCHOR_SLOTS - 1)];
    // The age is an unsigned difference, so entries of this frame and the two before it pass. A
    // stamp ahead of the current frame wraps to a huge age and is refused.
    if (s.address != key || now - s.frame > 2) continue;
    bool words_match;
    // The length test comes before the hash, so a command longer than 16 words is never hashed and
    // cannot match. With no words needed, only a slot recorded with the empty hash matches.
    if (needed > 0)
      words_match = s.word_count == needed && needed <= 16 && s.hash == gpu_word_hash(g_gpu.gp0_cmd_buf, needed);
    else
      words_match = s.word_count == 0 && s.hash == WORD_HASH_EMPTY;
    // There are three grades of strictness. need_words wants recorded words that match; a first
    // attempt in mode 1 also takes a slot without recorded words; any other attempt takes only
    // slots without them. A slot whose recorded words differ is refused by all three, so a reused
    // address does not inherit an old anchor.
    if (need_words) {
      if (s.words_recorded && words_match) return &s;
    } else if (first_attempt && g_links.mode() == 1) {
      if (!s.words_recorded || words_match) return &s;
    } else if (!s.words_recorded) {
      return &s;
    }
  }
  return nullptr;
}

// The per-vertex rule of a memo-anchored primitive.
void memo_squash_vertex(int32_t* x, int32_t* y, const UiPacketRecord& r, double factor) {
  // With factor 1 only x moves, by the integer rule. Below 1 both axes shrink about their own
  // anchors: at a ratio of 9:16 the factor is about 0.866, so a point 100 columns and 100 rows
  // from the anchors ends 49 columns and 87 rows away.
  int32_t num, den;
  squash_ratio(&num, &den);
  const int32_t a = r.anchor;
  int32_t d;
  if (factor >= 1)
    d = ws_squash_scale(*x, a, num, den) - a;
  else
    d = static_cast<int32_t>(std::lround(double(num) * (*x - a) / den * factor));
  *x = a + d + split_pass_x_offset();
  if (factor < 1) *y = r.v_anchor + static_cast<int32_t>(std::lround((*y - r.v_anchor) * factor));
}

bool squash_blocked() {
  // The first test can hold only in mode 2, where a tagged HUD piece is moved to a corner instead.
  // The second leaves every packet with a nonzero class alone.
  return nw_hud_tag() || g_links.packet_class() != 0;
}

// Rectangles that cover the view, or are wider than half of it and taller
// than a quarter, are backdrops and panels, never squashed.
bool squash_exempt_box(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  const View v = display_view();
  // Both rules work on the box before any squash. In a 320 by 240 view a box of 161 by 61 is
  // exempt by the second rule, while one of 160 by 61 is not, since both comparisons are strict.
  if (x0 <= 0 && x1 >= v.w && y0 <= 0 && y1 >= v.h) return true;
  return x1 - x0 > v.w / 2 && y1 - y0 > v.h / 4;
}

int32_t sign(int32_t v) {
  return (v > 0) - (v < 0);
}

}  // namespace

WsPrimLinks& ws_prim_links() {
  return g_links;
}

int prim_adjustments_inert() {
  // A single memo record is enough to keep the adjustments running, whatever the mode, because the
  // memo lookup does not depend on the mode.
  if (gpu_packet_memo_record_count() != 0) return 0;
  // The engine's own links give a 1:1 ratio outside mode 1.
  if (g_links.mode == kDefaultLinks.mode && g_links.squash_ratio == kDefaultLinks.squash_ratio) return ws_mode() == 0;
  // Replaced links may give a ratio other than 1:1 in mode 0, so here both have to be asked.
  return g_links.mode() == 0 && ratio_is_one();
}
const WsPrimLinks& ws_prim_links_default() {
  return kDefaultLinks;
}

int32_t ws_squash_scale(int32_t v, int32_t a, int32_t num, int32_t den) {
  // The bias of half the denominator takes the sign of the distance, because integer division
  // truncates towards zero. At 3:4 a distance of 2 gives (6 + 2) / 4 = 2 and a distance of -2
  // gives -2, so both sides of the anchor round alike. The product is formed in 64 bits; the
  // denominator must not be zero.
  const int64_t d = v - a;
  const int64_t s = d >= 0 ? den / 2 : -(den / 2);
  return static_cast<int32_t>(a + (int64_t(num) * d + s) / den);
}

namespace {
int32_t squashed_width(int32_t w) {
  int32_t num, den;
  squash_ratio(&num, &den);
  // The floor of 1 keeps thin pieces visible: at 1:4 a width of 1 would round to (1 + 2) / 4 = 0.
  // It also lets rect_squash_x use 0 as its "not squashed" result.
  return std::max<int32_t>(1, static_cast<int32_t>((int64_t(w) * num + den / 2) / den));
}
int32_t scale(int32_t v, int32_t a) {
  int32_t num, den;
  squash_ratio(&num, &den);
  return ws_squash_scale(v, a, num, den);
}
}  // namespace

double ui_proportional_factor() {
  int32_t num, den;
  squash_ratio(&num, &den);
  if (!g_links.auto_ui_proportional() || g_links.mode() == 2 || den <= 0) return 1.0;
  // The factor measures how far the ratio falls below 3:4, and its square root is what both axes
  // are scaled by. At 3:4 or milder it is 1 and heights stay as they are; at 9:16 f is 0.75 and
  // the factor about 0.866.
  const double f = num * 1.3333333333333333 / den;
  return f >= 1 ? 1.0 : std::sqrt(f);
}

int ui_squash_coord(int32_t v, int32_t a, double factor) {
  // The split pass offset is not included; rect_squash_fit adds it after taking the width from two
  // such coordinates.
  if (factor >= 1) return scale(v, a);
  int32_t num, den;
  squash_ratio(&num, &den);
  return a + static_cast<int>(std::lround(factor * (double(num) * (v - a) / den)));
}

int split_pass_x_offset() {
  const int32_t pass = g_ws_gpu.split_pass;
  // A negative pass means no split is being drawn. Otherwise the offset carries the view's centre
  // to the centre of one half: in a view of 320 columns pass 0 gives 80 - 160 = -80 and a later
  // pass gives 240 - 160 = 80.
  if (pass < 0) return 0;
  const int32_t w = display_view().w;
  return pass == 0 ? w / 4 - w / 2 : (3 * w) / 4 - w / 2;
}

int hud_tag_anchor(int32_t* anchor) {
  if (ratio_is_one() || g_links.suspended()) return 0;
  int32_t side = 0;
  if (!hud_tag_lookup(&side)) return 0;
  // A null anchor asks only whether the command is tagged. Otherwise a negative side pins the
  // piece to column 0, zero to the middle and a positive side to the right edge, so 0, 160 or 320
  // in a view of 320.
  if (!anchor) return 1;
  const int32_t w = display_view().w;
  *anchor = side < 0 ? 0 : side == 0 ? w / 2 : w;
  return 1;
}

int prim_squash_vertices(int32_t* xs, int32_t* ys, int n) {
  int32_t a = 0;
  // The HUD tag comes before the memo. A tagged primitive keeps its rows, gets no split pass
  // offset and is not counted as a memo transform.
  if (hud_tag_anchor(&a)) {
    for (int i = 0; i < n; ++i) xs[i] = scale(xs[i], a);
    return 1;
  }
  if (squash_blocked()) return 0;
  const UiPacketRecord* r = gpu_packet_memo_lookup();
  if (!r) return 0;
  const double factor = ui_proportional_factor();
  for (int i = 0; i < n; ++i) memo_squash_vertex(&xs[i], &ys[i], *r, factor);
  gpu_packet_memo_count_transform();
  return 1;
}

void prim_squash_anchor_vertices(int32_t* xs, int32_t* ys) {
  int32_t a = 0;
  if (hud_tag_anchor(&a)) {
    for (int i = 0; i < 4; ++i) xs[i] = scale(xs[i], a);
    return;
  }
  if (squash_blocked()) return;
  // A slanted quad is not tested against the backdrop sizes: its bounding box says little about
  // its shape, so it takes the plain per-vertex rule.
  if (!quad_is_axis_aligned(xs, ys)) {
    prim_squash_vertices(xs, ys, 4);
    return;
  }
  const int32_t x0 = std::min({xs[0], xs[1], xs[2], xs[3]}), x1 = std::max({xs[0], xs[1], xs[2], xs[3]});
  const int32_t y0 = std::min({ys[0], ys[1], ys[2], ys[3]}), y1 = std::max({ys[0], ys[1], ys[2], ys[3]});
  if (squash_exempt_box(x0, y0, x1, y1)) return;
  const UiPacketRecord* r = gpu_packet_memo_lookup();
  if (!r) return;
  const double factor = ui_proportional_factor();
  for (int i = 0; i < 4; ++i) memo_squash_vertex(&xs[i], &ys[i], *r, factor);
  gpu_packet_memo_count_transform();
}

const SquashAnchorSlot* squash_group_lookup() {
  if (g_links.mode() != 1 || ratio_is_one() || g_links.suspended() || source() == kNoSource) return nullptr;
  // Here the recorded words must match the command. The result points into the engine's table, so
  // it is good only as long as that slot is not rewritten.
  return anchor_slot(bus_phys_word_addr(source() - 4), true, true);
}

void prim_squash_group(int32_t* xs) {
  const SquashAnchorSlot* s = squash_group_lookup();
  if (!s) return;
  // A group with a real span is mapped linearly between its two scaled ends, each with its own
  // anchor. At 3:4 with x0 100, x1 200, t0 0 and t1 320 the ends go to 75 and 230, and a vertex at
  // 150 goes to 75 + 78 = 153. An empty span would divide by zero, so it uses the single anchor.
  if (s->x0 < s->x1) {
    const int32_t t0 = scale(s->x0, s->t0), t1 = scale(s->x1, s->t1);
    const int64_t m = t1 - t0, span = s->x1 - s->x0;
    for (int i = 0; i < 4; ++i) {
      const int64_t p = (xs[i] - s->x0) * m;
      const int64_t q = (p >= 0 ? p + span / 2 : p - span / 2) / span;
      xs[i] = t0 + static_cast<int32_t>(q);
    }
  } else {
    for (int i = 0; i < 4; ++i) xs[i] = scale(xs[i], s->anchor_x);
  }
}

int squash_anchor_lookup(int32_t* anchor) {
  if (ratio_is_one() || g_links.suspended() || source() == kNoSource) return 0;
  // Reporting no anchor for a tagged piece lets rect_squash_x fall through to rect_squash_fit,
  // which applies the tag's own anchor.
  if (hud_tag_lookup(nullptr)) return 0;
  // The first key is the word before the command, the second the command's own first word. The
  // second attempt accepts only slots that carry no recorded words.
  const SquashAnchorSlot* s = anchor_slot(bus_phys_word_addr(source() - 4), true, false);
  if (!s) s = anchor_slot(bus_phys_word_addr(source()), false, false);
  if (!s) return 0;
  *anchor = s->anchor_x;
  return 1;
}

int rect_squash_fit(int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
  // Every return of 0 comes before the first write, so the caller can go on with the untouched
  // rectangle and try another rule.
  if (*w <= 0) return 0;
  int32_t a = 0;
  if (hud_tag_anchor(&a)) {
    *x = scale(*x, a);
    *w = squashed_width(*w);
    return 1;
  }
  if (squash_blocked()) return 0;
  if (squash_exempt_box(*x, *y, *x + *w, *y + *h)) return 0;
  const UiPacketRecord* r = gpu_packet_memo_lookup();
  if (!r) return 0;
  a = r->anchor;
  const double factor = ui_proportional_factor();
  if (factor >= 1) {
    *x = scale(*x, a) + split_pass_x_offset();
    *w = squashed_width(*w);
  } else {
    // Both edges are scaled and the width is their difference, so rectangles that share an edge
    // still meet. With anchor 0, a ratio of 9:16 and a factor of 0.866, x 10 and width 11 become 5
    // to 10, and a neighbour starting at 21 also starts at 10.
    const int32_t left = ui_squash_coord(*x, a, factor), right = ui_squash_coord(*x + *w, a, factor);
    *x = left + split_pass_x_offset();
    *w = std::max(1, right - left);
    const int32_t v = r->v_anchor;
    // Top and bottom are both worked out from the old y before it is overwritten, and the height
    // is their difference for the same reason as the width.
    const int32_t t = static_cast<int32_t>(std::lround((*y - v) * factor));
    const int32_t b = static_cast<int32_t>(std::lround((*y + *h - v) * factor));
    *y = v + t;
    *h = std::max(1, b - t);
  }
  gpu_packet_memo_count_transform();
  return 1;
}

int rect_squash_x(int32_t* x, int32_t* y, int32_t w, int32_t* h) {
  if (ratio_is_one() || g_links.suspended()) return 0;
  int32_t a = 0;
  // The sources of an anchor are tried in order: the anchor table, then the tag or memo through
  // rect_squash_fit, and last, if enabled, the position on screen. The result is the new width, or
  // 0 when nothing was changed.
  if (!squash_anchor_lookup(&a)) {
    int32_t fitted = w;
    if (rect_squash_fit(x, y, &fitted, h)) return fitted;
    if (!g_links.hud_sprt_squash()) return 0;
    const int32_t view = display_view().w;
    // s is six times the rectangle's centre, which allows comparison with thirds of the view
    // without fractions. In a view of 320 the limits are 640 and 1280: x 20 with width 40 gives
    // 240 and anchors left, x 140 with width 40 gives 960 and anchors in the middle.
    const int64_t s = 6LL * *x + 3LL * w;
    a = s < 2LL * view ? 0 : s <= 4LL * view ? view / 2 : view;
  }
  *x = scale(*x, a);
  return squashed_width(w);
}

// ---------------------------------------------------------------------------
// Native-wide

int prim_nw_shift(int32_t x, int32_t width) {
  if (!nw_active()) return 0;
  const int32_t e = g_links.extra_columns();
  if (e <= 0) return 0;
  const uint32_t src = source();
  if (src != kNoSource) {
    if (const HudTagRingEntry* ring = g_links.hud_tag_ring()) {
      const uint32_t key = bus_phys_word_addr(src - 4);
      const uint32_t home = (key >> 2) & (HUD_TAG_RING_ENTRIES - 1), now = g_links.frame();
      for (uint32_t p = 0; p < 4; ++p) {
        const HudTagRingEntry& t = ring[(home + p) & (HUD_TAG_RING_ENTRIES - 1)];
        // Only entries less than three frames old count. The search ends at the first match even
        // if its side is 0; such an entry decides nothing and the later rules still apply.
        if (t.address == key && now - t.frame < 3) {
          if (t.side) return t.side * e;
          break;
        }
      }
    }
  }
  int32_t side = 0;
  // The ring's side above is multiplied as it stands, while this table's value is reduced to its
  // sign first, so its magnitude does not change the distance moved.
  if (hud_tag_lookup(&side)) return sign(side) * e;
  uint32_t lo = 0, hi = 0;
  g_links.nw_left_hud_range(&lo, &hi);
  // The mask drops the segment bits, so a packet reached through a KSEG0 or KSEG1 address compares
  // as a physical one. A packet inside the half-open range goes on to the position test even when
  // corner moving is off.
  const uint32_t masked = src & 0x1FFFFFFFu;
  const bool in_range = lo < hi && masked >= lo && masked < hi;
  if (!in_range && !g_links.nw_hud_corners()) return 0;
  if (g_links.sprite_anchor_addr() && !g_links.tag_rects() && g_links.packet_class()) return 0;
  // The centre, measured from the view's origin and times six, is compared with thirds of the
  // view. With origin 0 and 320 columns, x 10 and width 32 give 156, below 640, so the piece moves
  // left by the extra columns; the middle third, limits included, stays.
  const int64_t s = 6LL * x + 3LL * width - 6LL * g_links.split_origin_x2();
  const int64_t v = g_links.local_view_width();
  if (s < 2 * v) return -e;
  if (s > 4 * v) return e;
  return 0;
}

void prim_nw_offset_vertices(int32_t* xs, int n) {
  int32_t shift = 0, side = 0;
  if (nw_active() && hud_tag_lookup(&side)) {
    shift = sign(side) * g_links.extra_columns();
  } else if (g_links.sprite_anchor_addr()) {
    return;
  } else {
    // One shift is taken from the horizontal extent and applied to all vertices, so the primitive
    // keeps its shape. At least one vertex is required, as the first is read unconditionally.
    int32_t lo = xs[0], hi = xs[0];
    for (int i = 1; i < n; ++i) {
      lo = std::min(lo, xs[i]);
      hi = std::max(hi, xs[i]);
    }
    shift = prim_nw_shift(lo, hi - lo);
  }
  if (shift)
    for (int i = 0; i < n; ++i) xs[i] += shift;
}

void split_draw_area_hook() {
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  const GpuState& g = g_gpu;
  const int32_t dx = static_cast<int32_t>(info.display_x), dy = static_cast<int32_t>(info.display_y);
  const int32_t w = static_cast<int32_t>(info.width), h = static_cast<int32_t>(info.height);
  if (info.depth24 || info.disabled || (w & 1) || w < 256 || h < 128 || dx + w > 1024 || dy + h > 512) return;
  if (g.draw_area_right <= g.draw_area_left || g.draw_area_bottom <= g.draw_area_top) return;
  // The tolerance around each edge is 8 columns for narrow displays and a 32nd of the width
  // otherwise, so 10 at a width of 320.
  const int32_t m = w < 288 ? 8 : w / 32;
  GpuAuxState& a = g_gpu_aux;
  // What was noted for one display size says nothing about another, so a change of size clears
  // both marks. Within one size this hook only ever sets them.
  if ((a.split_display_w && a.split_display_w != w) || a.split_display_h != h)
    a.split_left_drawn = a.split_right_drawn = 0;
  a.split_display_w = static_cast<uint16_t>(w);
  a.split_display_h = static_cast<uint16_t>(h);
  const int32_t half = dx + w / 2, left = g.draw_area_left, right = g.draw_area_right;
  // For a display of 320 columns at x 0, an area counts as the left half when it starts at or
  // before 10 and ends within 149..169, and as the right half when it starts within 150..170 and
  // ends at 309 or later. A full-width area of 0..319 is neither.
  if (left <= dx + m && right >= half - 1 - m && right <= half + m - 1) a.split_left_drawn = 1;
  if (left >= half - m && left <= half + m && right >= dx + w - 1 - m) a.split_right_drawn = 1;
}

namespace {
// The precise vertex of a word, checked the way both oversize rules need: a
// nonzero record, the same y, and an x within the 16.16 range.
bool precise_for(uint32_t address, uint32_t word, int32_t y, int32_t* px) {
  int32_t x = 0, py = 0, z = 0;
  if (!g_links.lookup_vertex(address, word, &x, &py, &z) || z == 0) return false;
  // Rows are compared in 16.16, so the precise y must lie less than one row from the y of the
  // packet. This turns away a record that belongs to some other vertex.
  if (py - static_cast<int32_t>(static_cast<uint32_t>(y) << 16) <= -0x10000 ||
      py - static_cast<int32_t>(static_cast<uint32_t>(y) << 16) >= 0x10000)
    return false;
  // The limit is just under 4096 columns either way, which leaves headroom in 32 bits for the
  // shifts added later.
  if (x < -0x0FFFFFFF || x > 0x0FFFFFFE) return false;
  *px = x;
  return true;
}

bool rescue_allowed() {
  return gpu_native_wide_status(nullptr) && nw_active() && g_links.extra_columns() > 0 && g_links.backend_kind() == 1 &&
         source() != kNoSource;
}
}  // namespace

int prim_extent_reject(const int32_t* xs, const int32_t* ys, int i, int j) {
  if (!prim_extent_over(xs, ys, i, j)) return 0;
  if (!rescue_allowed()) return 1;
  const uint32_t* w = g_gpu.gp0_cmd_buf;
  // Bit 26 adds a texture word per vertex and bit 28 a colour word, so a vertex takes one to three
  // words. In a shaded, textured polygon the stride is 3 and vertex 2 has its position in word 7.
  const int stride = 1 + ((w[0] >> 26) & 1) + ((w[0] >> 28) & 1);
  for (int k : {i, 1, j}) {
    const int index = k * stride + 1;
    const uint32_t word = w[index];
    int32_t x = 0, y = 0;
    gpu_vertex_xy_decode(word, &x, &y);
    // A y at either end of the 11-bit range may have been clamped, and only x is recovered from
    // the precise record, so the triangle is dropped.
    if (y == 1023 || y == -1024) return 1;
    int32_t px = 0;
    if (!precise_for(source() + 4 * static_cast<uint32_t>(index), word, y, &px)) return 1;
    // At a limit of the range the precise x has to lie at or beyond that end, since the word may
    // hold a clamped value. Anywhere else its whole part must equal the x in the packet, or the
    // record does not describe this vertex.
    if (x == 1023) {
      if (px < (1023 << 16)) return 1;
    } else if (x == -1024) {
      if (px >= -(1023 << 16)) return 1;
    } else if ((px >> 16) != x) {
      return 1;
    }
  }
  return 0;
}

int nw_draw_area_extra() {
  if (!nw_active()) return 0;
  const int32_t e = g_links.extra_columns();
  const GpuState& g = g_gpu;
  int origin = 0, half = 0;
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  // Three tests in turn decide whether drawing goes to a displayed picture: overlap with the split
  // view, overlap with the current display, or a left edge equal to that of a recent display. The
  // last covers a back buffer that is not on screen yet. Other areas get no extra columns.
  if (g_links.split_layout(&origin, &half, nullptr, nullptr) && half > 0 && info.height > 0 &&
      g.draw_area_right >= origin && g.draw_area_left < origin + half && g.draw_area_bottom >= g.draw_area_top)
    return e;
  const int32_t dx = static_cast<int32_t>(info.display_x), dy = static_cast<int32_t>(info.display_y);
  const int32_t dw = static_cast<int32_t>(info.width), dh = static_cast<int32_t>(info.height);
  if (!info.depth24 && !info.disabled && dw > 0 && dh > 0 && g.draw_area_right >= dx && g.draw_area_left < dx + dw &&
      g.draw_area_bottom >= dy && g.draw_area_top < dy + dh)
    return e;
  for (uint32_t i = 0; i < g_gpu_aux.recent_display_count; ++i)
    if (static_cast<int32_t>(g_gpu_aux.recent_display_x[i]) == g.draw_area_left) return e;
  return 0;
}

int prim_outside_draw_area(const int32_t* xs, const int32_t* ys, int n) {
  const GpuState& g = g_gpu;
  int32_t left = g.draw_area_left, right = g.draw_area_right;
  const int32_t e = nw_draw_area_extra();
  if (e > 0) {
    int32_t status[5];
    g_links.view_status(status);
    const int32_t d = status[0], v = g_links.local_view_width();
    // The sign of d decides which side gains, and min and max make sure the area can only grow.
    // With left 0, right 319, 53 extra columns and a view of 320, d = 10 gives -63..372 and d =
    // -10 gives -53..382. Rows are not widened.
    left = std::min(left, g.draw_area_left - e - std::max(d, 0));
    right = std::max(right, g.draw_area_left + v + e - 1 - std::min(d, 0));
  }
  return prim_box_outside(xs, ys, n, left, right, g.draw_area_top, g.draw_area_bottom);
}

void ws_prim_forget_sent() {
  g_precise_sent = false;
  g_perspective_sent = false;
  g_depth_sent = false;
}

void prim_precise_vertices(int k0, int k1, int k2, const int32_t* xs, const int32_t* ys) {
  const uint32_t* w = g_gpu.gp0_cmd_buf;
  const int ks[3] = {k0, k1, k2};
  const bool projection = gpu_native_wide_status(nullptr) != 0;
  const bool gl = g_links.backend_kind() == 1;
  if (gl) {
    int32_t lo_x = 0, hi_x = 0, lo_y = 0, hi_y = 0;
    for (int i = 0; i < 3; ++i) {
      // The size test uses the coordinates in the packet, before any adjustment, whereas xs and ys
      // already carry the shifts. k0 to k2 are word indices into the command buffer, not vertex
      // numbers.
      int32_t x, y;
      gpu_vertex_xy_decode(w[ks[i]], &x, &y);
      lo_x = i ? std::min(lo_x, x) : x;
      hi_x = i ? std::max(hi_x, x) : x;
      lo_y = i ? std::min(lo_y, y) : y;
      hi_y = i ? std::max(hi_y, y) : y;
    }
    const bool oversize = projection && nw_active() && (hi_x - lo_x >= 1024 || hi_y - lo_y >= 512);
    gl_note_oversize_prim(oversize ? 1 : 0);
  }
  // Weights of the previous triangle must not carry over to this one. prim_perspective_w therefore
  // has to run after this function, or its weights would be cleared again.
  clear_perspective();
  // Depths go out only while the renderer draws with them (its depth buffer,
  // colour perspective or seams, or the bloom mask).
  const bool depth_chain = gl && g_links.vertex_depth_wanted() != 0;
  if (depth_chain) clear_depth();
  const bool geometry = g_links.geometry_correction() != 0;
  if (!geometry && !projection) {
    clear_precise();
    return;
  }
  const uint32_t src = source();
  int32_t out_x[3], out_y[3], z[3];
  bool found_at[3] = {false, false, false};
  int precise = 0;
  bool any = false;
  const bool rescue = rescue_allowed();
  for (int i = 0; i < 3; ++i) {
    const uint32_t word = w[ks[i]];
    int32_t x, y;
    gpu_vertex_xy_decode(word, &x, &y);
    // Without a record the vertex falls back to its whole-pixel position, so a triangle can mix
    // precise and plain vertices.
    int32_t px = x << 16, py = y << 16, pz = 0;
    bool found = false;
    if (geometry) {
      int32_t qx = px, qy = py, qz = 0;
      const uint32_t address = src == kNoSource ? kNoSource : src + 4 * static_cast<uint32_t>(ks[i]);
      if (g_links.packet_vertex(address, word, x, y, &qx, &qy, &qz)) {
        px = qx;
        py = qy;
        pz = qz;
        found = true;
      }
    }
    // Only a vertex that truly lies past the range is replaced: 1024 or more on the right, below
    // -1024 on the left. A precise x of 1023.5 still belongs to the column in the word. Only x is
    // taken, so y and depth stay as found before.
    if (rescue && (x == 1023 || x == -1024)) {
      int32_t rx = 0;
      if (precise_for(src + 4 * static_cast<uint32_t>(ks[i]), word, y, &rx) &&
          (x == 1023 ? rx >= (1024 << 16) : rx < -(1024 << 16))) {
        px = rx;
        g_ws_projection_vertices++;
        found = true;
      }
    }
    if (found) {
      precise++;
      any = true;
    }
    found_at[i] = found;
    // The distance the adjustments moved the vertex is added in whole pixels, which keeps its
    // fraction: a packet x of 100 with a precise 100.25 and an adjusted 47 gives 47.25. The shift
    // is done unsigned because the distance may be negative.
    out_x[i] = px + static_cast<int32_t>(static_cast<uint32_t>(xs[i] - x) << 16);
    out_y[i] = py + static_cast<int32_t>(static_cast<uint32_t>(ys[i] - y) << 16);
    z[i] = pz;
  }
  if (geometry) {
    pgxp_count_triangle(precise);
    PgxpTriRecord record{};
    record.frame = g_links.frame();
    record.address = src;
    record.op = static_cast<uint8_t>(w[0] >> 24);
    for (int i = 0; i < 3; ++i) {
      PgxpTriVertex& v = record.v[i];
      v.x16 = out_x[i];
      v.y16 = out_y[i];
      v.word = w[ks[i]];
      int32_t sx, sy;
      gpu_vertex_xy_decode(v.word, &sx, &sy);
      v.sx = static_cast<int16_t>(sx);
      v.sy = static_cast<int16_t>(sy);
      v.z = static_cast<uint16_t>(z[i]);
      v.found = found_at[i] ? 1 : 0;
      v.index = static_cast<uint8_t>(ks[i]);
    }
    pgxp_tri_ring_push(record);
  }
  // Depth stays 0 for a vertex without a geometry record, so one such vertex turns vertex depth
  // off for the whole triangle.
  const bool depth = depth_chain && z[0] && z[1] && z[2];
  if (any || depth) {
    backend_set_precise_vertices(1, out_x[0], out_y[0], out_x[1], out_y[1], out_x[2], out_y[2]);
    g_precise_sent = true;
    if (depth) {
      backend_set_vertex_depth(1, float(z[0]), float(z[1]), float(z[2]));
      g_depth_sent = true;
    }
  } else {
    backend_set_precise_vertices(0, 0, 0, 0, 0, 0, 0);
    g_precise_sent = false;
  }
}

void prim_perspective_w(int k0, int k1, int k2) {
  // Clearing first means that each early return below leaves the triangle without perspective
  // weights.
  clear_perspective();
  WsTexcorrCounters& c = g_ws_texcorr;
  // Each call adds one to attempts and one to exactly one of the other four counters, which shows
  // where triangles drop out.
  c.attempts++;
  if (!gpu_pgxp_forced()) {
    c.no_correction++;
    return;
  }
  const uint32_t src = source();
  if (src == kNoSource) {
    c.no_source++;
    return;
  }
  float wt[3];
  const int ks[3] = {k0, k1, k2};
  for (int i = 0; i < 3; ++i) {
    int32_t x = 0, y = 0, z = 0;
    const uint32_t address = bus_phys_word_addr(src + 4 * static_cast<uint32_t>(ks[i]));
    if (!g_links.lookup_vertex(address, g_gpu.gp0_cmd_buf[ks[i]], &x, &y, &z) || z == 0) {
      c.no_depth++;
      return;
    }
    wt[i] = 1.0f / static_cast<float>(z);
  }
  // Only the proportions of the weights matter, so they are scaled to a largest value of 1: depths
  // of 1000, 2000 and 4000 give 1, 0.5 and 0.25. If no weight is positive there is nothing to
  // scale by and the triangle counts as having no depth.
  const float t = std::max({wt[0], wt[1], wt[2]});
  if (!(t > 0)) {
    c.no_depth++;
    return;
  }
  c.armed++;
  backend_set_perspective_w(1, wt[0] / t, wt[1] / t, wt[2] / t);
  g_perspective_sent = true;
}

int quad_nw_exempt(int32_t* xs, int32_t* ys) {
  if (!nw_active()) return 0;
  int configured = 0, engaged = 0;
  g_links.adaptive_view(&configured, &engaged);
  if (configured && !engaged) return 0;
  // The margin only decides whether the rule applies at all; the scaling below does not use it.
  // Without an override the display must be wider than 4:3, tested by cross-multiplying.
  int32_t a = g_links.margin_override();
  if (a < 0) {
    int32_t aw = 4, ah = 3;
    g_links.display_aspect(&aw, &ah);
    if (int64_t(aw) * 3 <= int64_t(ah) * 4) return 0;
    a = g_links.extra_columns() + g_links.x_margin_pad();
  }
  if (a <= 0 || source() == kNoSource) return 0;
  const ScaledTagSlot* table = g_links.scaled_tag_table();
  if (!table) return 0;
  const uint32_t key = bus_phys_word_addr(source()), home = (key >> 2) & (SCALED_TAG_SLOTS - 1);
  const ScaledTagSlot* slot = nullptr;
  for (uint32_t p = 0; p < 8 && !slot; ++p) {
    const ScaledTagSlot& s = table[(home + p) & (SCALED_TAG_SLOTS - 1)];
    if (s.in_use && s.address == key) slot = &s;
  }
  if (!slot) return 0;
  const uint32_t now = g_links.frame(), needed = g_gpu.gp0_words_needed;
  if (slot->frame > now || now - slot->frame >= 3) return 0;
  // The command must still have the length and hash noted with the tag, so a new packet at a
  // reused address is not scaled by mistake.
  if (slot->word_count != needed || needed > 16 || slot->hash != gpu_word_hash(g_gpu.gp0_cmd_buf, needed)) return 0;
  const double c = slot->scale;
  const int32_t v = g_links.local_view_width(), h = display_view().h;
  // A matching tag with an unusable scale still returns 1, but leaves the vertices as they are.
  if (v <= 0 || !std::isfinite(c) || c < 1 || c > 64) return 1;
  for (int i = 0; i < 4; ++i) {
    // The quad grows about the centre of the view. With a view of 320 by 240 and a scale of 1.25,
    // x 40 becomes (40 - 160) * 1.25 + 160 = 10 and y 20 becomes -5.
    xs[i] = static_cast<int32_t>(std::llround((xs[i] - v / 2.0) * c + v / 2.0));
    ys[i] = static_cast<int32_t>(std::llround((ys[i] - h / 2.0) * c + h / 2.0));
  }
  return 1;
}

void rect_nw_widen_fullscreen(int32_t* x, int32_t y, int32_t* width, int32_t height) {
  if (!nw_active()) return;
  const int32_t e = g_links.extra_columns(), origin = g_links.split_origin_x2(), v = g_links.local_view_width();
  // Only a rectangle that covers the whole view is widened, equally on both sides: with 53 extra
  // columns, x 0 and width 320 become -53 and 426.
  if (*x <= origin && y <= 0 && *x + *width >= origin + v && y + height >= display_view().h) {
    *x -= e;
    *width += 2 * e;
  }
}

void quad_nw_adjust(int32_t* xs, const int32_t* ys) {
  if (!g_links.nw_backdrop() || !nw_active() || hud_tag_lookup(nullptr)) return;
  const int32_t e = g_links.extra_columns();
  if (e < 1) return;
  const int32_t o = g_links.split_origin_x2(), v = g_links.local_view_width();
  if (v <= 0) return;
  const int32_t x0 = std::min({xs[0], xs[1], xs[2], xs[3]}), x1 = std::max({xs[0], xs[1], xs[2], xs[3]});
  const int32_t y0 = std::min({ys[0], ys[1], ys[2], ys[3]}), y1 = std::max({ys[0], ys[1], ys[2], ys[3]});
  // A backdrop may fall up to 24 columns short of either side of the view but must be at least 64
  // rows tall, which keeps thin full-width bars out.
  if (x0 > o + 24 || x1 < o + v - 24 || y1 - y0 < 64) return;
  for (int i = 0; i < 4; ++i) {
    // Each vertex must lie near a corner of the bounding box, so rotated or strongly slanted quads
    // are left alone.
    const bool edge_x = xs[i] - x0 <= 24 || x1 - xs[i] <= 24;
    const bool edge_y = ys[i] - y0 <= 24 || y1 - ys[i] <= 24;
    if (!edge_x || !edge_y) return;
  }
  // The stretch is about the view's centre and rounds halves away from zero. For a view of 320 at
  // origin 0 with 53 extra columns, x 0 goes to -53 and x 320 to 373.
  const int64_t c = o + v / 2, wide = v + 2LL * e;
  for (int i = 0; i < 4; ++i) {
    const int64_t p = (xs[i] - c) * wide;
    xs[i] = static_cast<int32_t>(c + (p >= 0 ? p + v / 2 : p - v / 2) / v);
  }
}

int prim_projected_oversize() {
  if (!gte_projection_correction() || !gpu_native_wide_status(nullptr) || !nw_active() ||
      g_links.extra_columns() <= 0 || g_links.backend_kind() != 1 || !gl_oversize_target_ready() ||
      source() == kNoSource)
    return 0;
  GpuState& g = g_gpu;
  const uint32_t* w = g.gp0_cmd_buf;
  const bool shaded = (w[0] >> 28) & 1;
  const int s = shaded ? 3 : 2;
  const int n = ((w[0] >> 27) & 1) ? 4 : 3;
  double v[4][8];
  bool needed = false;
  for (int k = 0; k < n; ++k) {
    const int index = 1 + k * s;
    float p[4];
    // One vertex without a projected record sends the polygon back to the caller with 0. No GPU
    // state has been written by then, so it can still be drawn the ordinary way.
    if (!pgxp_word_lookup(source() + 4 * static_cast<uint32_t>(index), w[index], p)) return 0;
    const uint32_t uv = w[2 + k * s];
    const uint32_t colour = shaded ? w[k * s] : w[0];
    // The position is homogeneous, with p[2] as the divisor, so the drawing offset is multiplied
    // by it first and comes out as a plain pixel offset after the division.
    v[k][0] = p[0] + p[2] * g.draw_offset_x;
    v[k][1] = p[1] + p[2] * g.draw_offset_y;
    v[k][2] = p[2];
    v[k][3] = uv & 0xFF;
    v[k][4] = (uv >> 8) & 0xFF;
    v[k][5] = (colour & 0xFF) / 255.0;
    v[k][6] = ((colour >> 8) & 0xFF) / 255.0;
    v[k][7] = ((colour >> 16) & 0xFF) / 255.0;
    int32_t x, y;
    gpu_vertex_xy_decode(w[index], &x, &y);
    if (p[2] < p[3] || y == 1023 || y == -1024 || x == 1023 || x == -1024) needed = true;
  }
  if (!needed) return 0;
  // The page attribute sits in the upper half of the second vertex's texture word. It is stored in
  // the GPU state because a textured polygon also sets the page for commands that follow, and the
  // blend mode read below must be this polygon's own.
  const uint32_t page_word = w[2 + s] >> 16;
  g.texpage_x = page_word & 15;
  g.texpage_y = (page_word >> 4) & 1;
  g.semi_transparency = (page_word >> 5) & 3;
  g.texpage_colors = (page_word >> 7) & 3;
  gpu_take_page_texture_disable(page_word);
  const uint16_t page = static_cast<uint16_t>(page_word & 0x1FF);
  const uint16_t clut_x = static_cast<uint16_t>((w[2] >> 12) & 0x3F0);
  const uint16_t clut_y = static_cast<uint16_t>((w[2] >> 22) & 0x1FF);
  const int32_t raw = static_cast<int32_t>((w[0] >> 24) & 1);
  // Opaque is passed as -1, because 0 is itself a blend mode.
  const int32_t semi = (w[0] >> 25) & 1 ? static_cast<int32_t>(g.semi_transparency) : -1;
  const int32_t perspective = static_cast<int32_t>(gpu_pgxp_forced());
  const double first[3][8] = {{v[0][0], v[0][1], v[0][2], v[0][3], v[0][4], v[0][5], v[0][6], v[0][7]},
                              {v[1][0], v[1][1], v[1][2], v[1][3], v[1][4], v[1][5], v[1][6], v[1][7]},
                              {v[2][0], v[2][1], v[2][2], v[2][3], v[2][4], v[2][5], v[2][6], v[2][7]}};
  projected_oversize(first, page, clut_x, clut_y, raw, semi, perspective);
  if (n == 4) {
    double second[3][8];
    // The second half of the quad takes vertices 2, 1 and 3, sharing the edge between 1 and 2 with
    // the first half and keeping the same winding.
    for (int c = 0; c < 8; ++c) {
      second[0][c] = v[2][c];
      second[1][c] = v[1][c];
      second[2][c] = v[3][c];
    }
    projected_oversize(second, page, clut_x, clut_y, raw, semi, perspective);
  }
  return 1;
}
