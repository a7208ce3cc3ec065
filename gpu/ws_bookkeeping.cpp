// Widescreen bookkeeping of the GP0 command path: the census ring, the frame
// notes, off-screen polygon counting, the backdrop coverage grid and the
// duplicated execution of a vertical split's packets; plus the angle and cone
// services of the engine's culling.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/bus.h"
#include "core/hooks/diagnostics.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/ws_gpu.h"
#include "include/psx_runtime.h"

// Watches drawing commands pass through GP0 and turns them into per-frame notes in g_ws_gpu and
// rows in a census ring. gp0_widescreen_bookkeeping is the entry: it finds a command's x range,
// logs it, counts polygons reaching past the view and feeds textured rectangles to a coverage
// grid. bd_evaluate then judges from that grid whether a backdrop fills the normal view yet falls
// short in the wide margins. gp0_split_duplicate is a separate path that executes one packet
// twice, and the two angle functions at the end keep no state.
WsGpuNotes& g_ws_gpu = g_ws_frame.gpu;

namespace {

int32_t g_census_enabled = 1;
std::unique_ptr<CensusRow[]> g_census;
uint64_t g_census_count = 0;

int32_t frame_now() {
  return static_cast<int32_t>(ws_prim_links().frame());
}

// In a split the half width is the view, so the off-screen and backdrop tests measure against
// that. A display width of 0 falls back to 320.
int32_t view_width_for_notes(const WsPrimLinks& l) {
  int half = 0;
  if (l.split_layout(nullptr, &half, nullptr, nullptr) && half > 0) return half;
  const uint32_t width = gpu_display_width();
  return width ? static_cast<int32_t>(width) : 320;
}

void census_row(uint32_t opcode, int32_t xmin, int32_t xmax, int32_t f, int cls) {
  if (!g_census) {
    // The ring is allocated on the first row. If that fails the census switches itself off, so
    // later commands do not retry the allocation.
    g_census.reset(new (std::nothrow) CensusRow[CENSUS_ROWS]());
    if (!g_census) {
      g_census_enabled = 0;
      return;
    }
  }
  const GpuState& g = g_gpu;
  // The mask acts as a modulo only while CENSUS_ROWS is a power of two. A full ring overwrites its
  // oldest row, while the count keeps growing so that the CSV writer can find the start.
  CensusRow& r = g_census[g_census_count & (CENSUS_ROWS - 1)];
  r.frame = static_cast<uint32_t>(f);
  r.src_addr = g.gp0_cmd_source_addr;
  r.cam_x = bus_read16(0x1F800176);
  r.cam_y = bus_read16(0x1F800186);
  r.x = static_cast<int16_t>(gpu_vertex_x(g.gp0_cmd_buf[1]));
  r.y = static_cast<int16_t>(gpu_vertex_y(g.gp0_cmd_buf[1]));
  r.xmin = static_cast<int16_t>(xmin);
  r.xmax = static_cast<int16_t>(xmax);
  r.base_x = static_cast<uint16_t>(g.draw_area_left);
  r.opcode = static_cast<uint8_t>(opcode);
  r.tagged = static_cast<uint8_t>(cls);
  g_census_count++;
}

void count_offscreen(int32_t f) {
  WsGpuNotes& n = g_ws_gpu;
  if (f == n.offscreen_frame) {
    n.offscreen_count++;
    // The fourth off-screen polygon marks the frame as a hit, once. The run test must come before
    // the hit frame is overwritten: with hits in frames 10 and 11, the old 10 plus 1 equals 11, so
    // 11 is stored as a run.
    if (n.offscreen_count >= 4 && n.offscreen_hit_frame != f) {
      if (n.offscreen_hit_frame + 1 == f) n.offscreen_run_frame = f;
      n.offscreen_hit_frame = f;
    }
    return;
  }
  // The old count is carried over only from the frame directly before; after a gap it is 0.
  n.offscreen_prev_count = (f == n.offscreen_frame + 1) ? n.offscreen_count : 0;
  n.offscreen_frame = f;
  n.offscreen_count = 1;
}

// Column of an x: the first column whose centre lies at or right of it.
int32_t bd_col(int32_t x) {
  // With an origin of -40, x = 4 gives d = 44 and column 5, whose centre is at 44, while x = 5
  // gives column 6. The second branch yields the same rounding without shifting a negative number.
  int32_t d = x - g_ws_gpu.bd_origin;
  return d >= -3 ? (d + 3) >> 3 : -((4 - d) >> 3);
}

int32_t ceil_div(int32_t a, int32_t b) {
  // Division truncates towards zero, so only an inexact quotient of equal signs needs the step up:
  // 9 / 8 gives 2, -9 / 8 stays at -1.
  int32_t q = a / b;
  if ((a % b != 0) && ((a < 0) == (b < 0))) q++;
  return q;
}

void bd_clear_record() {
  g_ws_gpu.eval = BackdropEval{};
}

void bd_setup(int32_t f, int32_t w, int32_t h, int32_t e) {
  WsGpuNotes& n = g_ws_gpu;
  n.bd_active = n.bd_pending = 1;
  n.bd_frame = f;
  n.bd_view_w = w;
  n.bd_view_h = h;
  n.bd_extra = e;
  // Columns are 8 pixels wide and capped at 1024. A view of 320 with 53 extra on each side spans
  // 426 pixels, giving 54 columns from x = -53. Wider spans get a centred window of 8192 pixels,
  // so their outer edges lie outside the grid.
  if (w + 2 * e < 8193) {
    n.bd_origin = -e;
    n.bd_columns = std::max(0, ceil_div(w + 2 * e, 8));
  } else {
    n.bd_origin = (w - 8192) / 2;
    n.bd_columns = 1024;
  }
  // Rounding the band height up keeps the bands to 32 at most, one bit each in a column's word. A
  // height of 240 gives bands of 8 lines and 30 of them.
  n.bd_band_h = h <= 0 ? 1 : (h + 31) >> 5;
  n.bd_bands = h <= 0 ? 0 : ceil_div(h, n.bd_band_h);
  n.bd_rects = 0;
  n.bd_xmin = 2147483647;
  n.bd_xmax = -2147483647 - 1;
  std::memset(n.bd_grid, 0, sizeof n.bd_grid);
}

void backdrop_grid(const WsPrimLinks& l, uint32_t opcode, int32_t f) {
  WsGpuNotes& n = g_ws_gpu;
  if (l.mode() != 2) return;
  const int32_t e = l.extra_columns();
  if (e <= 0) return;
  if (!n.bd_active || n.bd_frame != f) {
    // A frame number that went backwards makes the old record meaningless, so it is dropped.
    // Otherwise a grid still pending, because no polygon or line closed it, is judged before
    // bd_setup wipes it.
    if (n.bd_active && f < n.bd_frame)
      bd_clear_record();
    else if (n.bd_pending)
      bd_evaluate();
    GpuDisplayInfo info{};
    gpu_display_info(&info);
    bd_setup(f, view_width_for_notes(l), info.height ? static_cast<int32_t>(info.height) : 240, e);
  }
  const uint32_t* w = g_gpu.gp0_cmd_buf;
  if (opcode >= 0x60) {
    if (!(w[0] & 0x04000000u)) return;
    if (l.packet_class() || l.ring_flags() || gpu_wide_pool_record()) return;
    int32_t x = 0, y = 0;
    gpu_vertex_xy_decode(w[1], &x, &y);
    int32_t width, height;
    // Opcode bits 3 and 4 select the size. Only case 0 carries its own, in word 3 because the
    // texture word comes before it.
    switch ((opcode >> 3) & 3) {
      case 0:
        width = static_cast<int32_t>(w[3] & 0x3FF);
        height = static_cast<int32_t>((w[3] >> 16) & 0x1FF);
        break;
      case 1:
        width = height = 1;
        break;
      case 2:
        width = height = 8;
        break;
      default:
        width = height = 16;
        break;
    }
    bd_note_rect(x, y, x + width, y + height);
  } else if (n.bd_pending) {
    // The first polygon or line of the frame ends the backdrop phase. Clearing the flag makes
    // bd_note_rect ignore later rectangles and prevents a second evaluation at the next frame
    // change.
    n.bd_pending = 0;
    bd_evaluate();
  }
}

// A split-flagged HUD packet is drawn once into each half of a vertical split.
bool split_duplicate(uint32_t opcode) {
  const bool rect = opcode >= 0x60 && opcode <= 0x7F;
  // These ranges are the polygon opcodes with bit 3 set, which have four vertices; triangles and
  // lines are not duplicated.
  const bool quad = (opcode >= 0x28 && opcode <= 0x2F) || (opcode >= 0x38 && opcode <= 0x3F);
  if (!rect && !quad) return false;
  const WsPrimLinks& l = ws_prim_links();
  const PacketMemoLinks& m = gpu_packet_memo_links();
  if (!m.local_viewport_active() || l.mode() == 2) return false;
  if (g_gpu_aux.left_age > 8 || g_gpu_aux.right_age > 8) return false;
  uint32_t address = 0, count = 0;
  const uint32_t* values = nullptr;
  // When a state word is configured, its current value must be in the list; an empty list
  // therefore blocks duplication.
  if (m.local_viewport_state(&address, &values, &count)) {
    uint32_t word = bus_read32(address);
    bool listed = false;
    for (uint32_t i = 0; i < count; ++i) listed = listed || values[i] == word;
    if (!listed) return false;
  }
  if (l.packet_class() || !gpu_packet_memo_lookup()) return false;
  const uint32_t src = bus_phys_word_addr(g_gpu.gp0_cmd_source_addr);
  PacketMemoView view = gpu_packet_memo_view();
  for (uint32_t i = 0; i < view.n; ++i) {
    // The first record with this source address decides, even if a later one is flagged as split.
    if (view.records[i].src != src) continue;
    if (!view.records[i].split) return false;
    // split_pass tells the two executions apart and must return to -1 afterwards, so that later
    // packets do not count as part of a pass.
    g_ws_gpu.split_pass = 0;
    gp0_execute(opcode);
    g_ws_gpu.split_pass = 1;
    gp0_execute(opcode);
    g_ws_gpu.split_pass = -1;
    return true;
  }
  return false;
}

}  // namespace

void ws_gpu_notes_reset() {
  WsGpuNotes& n = g_ws_gpu;
  const int32_t f = frame_now();
  // A thousand frames back is far enough that the first hit after a reset cannot pass for the
  // second in a run.
  n.shaded_seen_frame = n.offscreen_hit_frame = n.offscreen_run_frame = f - 1000;
  n.offscreen_frame = -1;
  n.offscreen_count = n.offscreen_prev_count = 0;
  n.bd_active = n.bd_pending = 0;
  n.bd_frame = n.bd_view_w = n.bd_view_h = n.bd_extra = n.bd_origin = 0;
  n.bd_columns = n.bd_band_h = n.bd_bands = n.bd_rects = 0;
  n.bd_xmin = n.bd_xmax = 0;
  std::memset(n.bd_grid, 0, sizeof n.bd_grid);
  bd_clear_record();
}

void prim_x_range(uint32_t opcode, int32_t* xmin, int32_t* xmax) {
  const uint32_t* w = g_gpu.gp0_cmd_buf;
  // Lines and rectangles report only their first vertex, so for them both ends are equal and a
  // rectangle's width is not included.
  int32_t lo = gpu_vertex_x(w[1]), hi = lo;
  if ((opcode & 0xE0) == 0x20) {
    // The stride between vertices is one word plus one each for per-vertex colour (bit 28) and
    // texture (bit 26). Opcode 0x3C has both and four vertices, which sit in words 1, 4, 7 and 10.
    const int s = 1 + ((w[0] >> 28) & 1) + ((w[0] >> 26) & 1);
    const int n = (opcode & 0x08) ? 4 : 3;
    for (int k = 1; k < n; ++k) {
      int32_t x = gpu_vertex_x(w[1 + k * s]);
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  }
  *xmin = lo;
  *xmax = hi;
}

void bd_note_rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  WsGpuNotes& n = g_ws_gpu;
  if (y0 >= y1 || x0 >= x1 || !n.bd_active || !n.bd_pending) return;
  // The extent is taken before clipping to the grid, because bd_evaluate needs it for margins the
  // capped grid cannot reach.
  n.bd_rects++;
  n.bd_xmin = std::min(n.bd_xmin, x0);
  n.bd_xmax = std::max(n.bd_xmax, x1);
  const int32_t c0 = std::max(bd_col(x0), 0), c1 = std::min(bd_col(x1), n.bd_columns);
  const int32_t bh = n.bd_band_h, half = bh / 2;
  // A band counts when its centre line lies in y0 up to but excluding y1. With 8-line bands, rows
  // 3 to 13 set bands 0 and 1, whose centres are 4 and 12.
  const int32_t b0 = std::max(ceil_div(y0 - half, bh), 0), b1 = std::min(ceil_div(y1 - half, bh), n.bd_bands);
  if (c0 >= c1 || b0 >= b1) return;
  uint32_t bits = 0;
  for (int32_t b = b0; b < b1; ++b) bits |= 1u << b;
  for (int32_t c = c0; c < c1; ++c) n.bd_grid[c] |= bits;
}

void bd_evaluate() {
  WsGpuNotes& n = g_ws_gpu;
  BackdropEval& r = n.eval;
  if (!n.bd_active || n.bd_rects == 0 || n.bd_extra <= 0 || n.bd_view_w <= 0 || n.bd_view_h <= 0) return;
  const int32_t col_lo = bd_col(0), col_hi = bd_col(n.bd_view_w);
  const int32_t c0 = std::max(col_lo, 0), c1 = std::min(col_hi, n.bd_columns);
  // Shifting a 32-bit value by 32 is undefined, so a full set of bands needs its own case.
  const uint32_t mask = n.bd_bands >= 32 ? 0xFFFFFFFFu : ((1u << n.bd_bands) - 1);
  int64_t covered = 0;
  int32_t per_band[32] = {};
  for (int32_t c = c0; c < c1; ++c) {
    uint32_t bits = n.bd_grid[c] & mask;
    covered += __builtin_popcount(bits);
    for (int32_t b = 0; b < n.bd_bands; ++b)
      if (bits >> b & 1) per_band[b]++;
  }
  const int64_t cells = c1 > c0 ? int64_t(n.bd_bands) * (c1 - c0) : 0;
  r.evaluations++;
  r.eval_frame = static_cast<uint32_t>(n.bd_frame);
  r.rects = n.bd_rects;
  r.xmin = n.bd_xmin;
  r.xmax = n.bd_xmax;
  r.reveal = n.bd_extra;
  r.full = r.is_short = r.canon_pct = r.left_pct = r.right_pct = 0;
  if (cells == 0) return;
  r.canon_pct = static_cast<int32_t>(covered * 100 / cells);
  // The view counts as filled from 90 percent of its cells: 40 columns of 30 bands are 1200 cells,
  // so 1080 are enough.
  r.full = covered * 100 >= cells * 90;
  if (!r.full) return;
  uint32_t full_bands = 0;
  int32_t nb = 0;
  for (int32_t b = 0; b < n.bd_bands; ++b) {
    // The margins are held only to bands that the backdrop covers across the view. A band it
    // leaves open there is not expected outside either.
    if (int64_t(per_band[b]) * 100 >= int64_t(c1 - c0) * 90) {
      full_bands |= 1u << b;
      nb++;
    }
  }
  int64_t left_sum = 0, left_total = 0, right_sum = 0, right_total = 0;
  for (int32_t c = 0; c < n.bd_columns; ++c) {
    if (c >= col_lo && c < col_hi) continue;
    int set = __builtin_popcount(n.bd_grid[c] & full_bands);
    if (c < col_lo) {
      left_sum += set;
      left_total += nb;
    } else {
      right_sum += set;
      right_total += nb;
    }
  }
  // A side without margin columns has nothing to miss and reports 100.
  r.left_pct = left_total ? static_cast<int32_t>(left_sum * 100 / left_total) : 100;
  r.right_pct = right_total ? static_cast<int32_t>(right_sum * 100 / right_total) : 100;
  // One missing margin cell is enough to be short. With all cells set, the recorded extent still
  // decides for a side where the capped grid ends before the widened view does.
  if (left_sum < left_total || right_sum < right_total)
    r.is_short = 1;
  else
    r.is_short = (n.bd_origin > -n.bd_extra && n.bd_xmin > -n.bd_extra) ||
                 (n.bd_origin + 8 * n.bd_columns < n.bd_view_w + n.bd_extra && n.bd_xmax < n.bd_view_w + n.bd_extra);
  if (!r.is_short) return;
  const int32_t f = frame_now();
  r.short_frames++;
  // One short frame is tolerated; a second within 6 frames raises the veto. Shorts at frames 100
  // and 105 veto at 105, but 100 and 107 do not. short_seen keeps the initial last_short from
  // counting.
  if (r.short_seen && f - static_cast<int32_t>(r.last_short) <= 6) {
    r.veto_frame = f;
    r.veto = 1;
  }
  r.last_short = static_cast<uint32_t>(f);
  r.short_seen = 1;
}

void gp0_widescreen_bookkeeping(uint32_t opcode) {
  WsGpuNotes& n = g_ws_gpu;
  const WsPrimLinks& l = ws_prim_links();
  const int32_t f = static_cast<int32_t>(l.frame());
  if (f != n.last_run_frame) {
    n.last_run_frame = f;
    n.shaded_seen = 0;
  }
  if (opcode >= 0x30 && opcode <= 0x3F) ws_note_shaded_polygon();
  if (opcode < 0x20 || opcode > 0x7F) return;
  int32_t xmin = 0, xmax = 0;
  prim_x_range(opcode, &xmin, &xmax);
  // The class depends only on the command and the tag tables, which nothing
  // here changes: asked once for both uses.
  const int cls = g_census_enabled || opcode <= 0x3F ? l.packet_class() : 0;
  if (g_census_enabled) census_row(opcode, xmin, xmax, f, cls);
  if (opcode <= 0x3F && cls == 0) {
    // Only unclassified polygons count, with 24 pixels of tolerance: in a 320 view, xmin must be
    // below -24 or xmax above 344.
    if (xmin < -24 || xmax > view_width_for_notes(l) + 24) count_offscreen(f);
  }
  backdrop_grid(l, opcode, f);
}

bool gp0_split_duplicate(uint32_t opcode) {
  return split_duplicate(opcode);
}

int gpu_census_enable(int flag) {
  g_census_enabled = flag != 0;
  return g_census_enabled;
}

uint64_t gpu_census_count() {
  return g_census_count;
}

// Null until the first row has been recorded. The ring stays owned here, and readers must mask
// their index as census_row does.
const CensusRow* gpu_census_ring() {
  return g_census.get();
}

// Returns the number of rows written, 0 without a ring, or 0xFFFFFFFF when the path is null or
// cannot be opened.
uint32_t gpu_census_write_csv(uint32_t first, uint32_t last, const char* path) {
  if (!g_census) return 0;
  FILE* f = path ? std::fopen(path, "w") : nullptr;
  if (!f) return 0xFFFFFFFFu;
  const uint32_t written = gpu_census_write_csv_to(first, last, f);
  std::fclose(f);
  return written;
}

uint32_t gpu_census_write_csv_to(uint32_t first, uint32_t last, FILE* f) {
  if (!g_census || !f) return 0;
  std::fputs("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n", f);
  const uint64_t kept = std::min<uint64_t>(g_census_count, CENSUS_ROWS);
  uint32_t written = 0;
  // Starts at the oldest surviving row, so output is in recording order; the frame bounds are
  // inclusive.
  for (uint64_t k = g_census_count - kept; k < g_census_count; ++k) {
    const CensusRow& r = g_census[k & (CENSUS_ROWS - 1)];
    if (r.frame < first || r.frame > last) continue;
    std::fprintf(f, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src_addr, r.cam_x, r.cam_y, r.x, r.y,
                 r.xmin, r.xmax, r.base_x, r.opcode, r.tagged);
    written++;
  }
  return written;
}

namespace {
// Nearest integer, halves away from zero.
long nearest(double v) {
  return std::lround(v);
}
}  // namespace

int ws_widen_angle(int angle, int margin) {
  if (margin <= 0) return angle;
  if (angle == 0) return 0;
  // The unsigned cast also catches negative angles, which end at 1023 like those of a quarter turn
  // or more.
  if (static_cast<unsigned>(angle) > 1023u) return 1023;
  const double two_pi = 2.0 * M_PI;
  // A full turn is 4096 units and the normal half width is 160 pixels. The tangent is scaled, not
  // the angle: 512 units (45 degrees) with a margin of 160 doubles the tangent to 2 and gives 722.
  const double widened = std::atan(std::tan(angle * two_pi / 4096.0) * ((margin + 160) / 160.0));
  long r = nearest(widened * 4096.0 / two_pi);
  return static_cast<int>(std::clamp(r, 1L, 1023L));
}

int ws_aspect_cone_visible(int px, int py, int pz, int dx, int dy, int dz, int s, int m) {
  if (s <= 0 || s >= 1024 || m < 0) return 0;
  // The direction uses 4096 as 1.0. One that is practically vertical has no horizontal part to
  // measure sideways offsets against, so nothing is visible.
  const double l = std::hypot(double(dx), double(dy));
  if (l < 1.0) return 0;
  double depth = (double(px) * dx + double(py) * dy + double(pz) * dz) / 4096.0;
  if (depth <= 0) return 0;
  const double q = s / 1024.0;
  // Treats s / 1024 as the cosine of the half angle and turns depth into the cone's half extent
  // there. For s = 512 the factor is the square root of 3, about 1.73.
  depth *= std::sqrt((1.0 - q * q) / (q * q));
  const double vertical = (double(dz) * dy * py + double(dx) * dz * px - l * l * double(pz)) / (4096.0 * l);
  if (std::fabs(vertical) > depth) return 0;
  // Only the sideways limit grows with the margin; the vertical test above keeps the unwidened
  // extent.
  return std::fabs((double(px) * dy - double(py) * dx) / l) <= ((m + 160) / 160.0) * depth ? 1 : 0;
}
