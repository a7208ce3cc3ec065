// Geometry correction and the vertex grid: flat tables over the whole
// -1024..1023 screen range, indexed by position; invalidation is an epoch (or
// frame stamp) change, so nothing is cleared per frame.
#include "gpu/gte_geometry.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/hooks/diagnostics.h"
#include "gpu/gte.h"
#include "gpu/pgxp_shadow.h"
#include "gpu/pgxp_switches.h"

namespace {

// Remembers what was projected to a screen position, so that later code holding just the packed
// coordinates can get the recorded values back. gte_geometry_record fills a map with one x/y pair
// per position, which peek and lookup return while the epoch matches and no conflicting pair has
// arrived. gte_record_projection writes view positions into a ring and links up to two of them
// from a grid cell stamped with the frame. Suspension blocks the map and defers its invalidation,
// and a checkpoint rolls the map back; neither affects the grid.
constexpr uint32_t kCells = 0x400000;
// Must stay a power of two: sequence numbers are masked with kRingSize - 1 to find their slot.
constexpr uint32_t kRingSize = 0x20000;

// Valid while epoch equals g_epoch. Epoch 0 is never current, so a zero-filled cell reads as
// unrecorded.
struct MapCell {
  int32_t x, y;
  uint32_t epoch, ambiguous;
};
static_assert(sizeof(MapCell) == 16, "a map cell is 16 bytes");

int32_t g_on = 0;
MapCell* g_map = nullptr;
uint32_t g_epoch = 1;
int32_t g_suspend_depth = 0;
bool g_pending = false;
uint32_t g_lookups = 0, g_hits = 0, g_miss_unrecorded = 0, g_miss_ambiguous = 0;

// Rollback checkpoint of the map: cells logged on first touch.
struct MapUndo {
  MapCell* cell;
  MapCell old;
};
struct MapCheckpoint {
  int32_t depth = 0;
  std::vector<uint8_t> touched;  // one bit per cell
  std::vector<MapUndo> undo;
  uint32_t epoch = 0;
  MapCell* map = nullptr;
  int32_t suspend_depth = 0;
  bool pending = false;
  bool overflow = false;
} g_cp;

// Saves a cell's old contents once per checkpoint; the touched bit is set after the push succeeds,
// so a failed allocation leaves no bit without an undo entry. Overflow means the undo list is
// incomplete and the epoch cannot be restored.
void log_cell(MapCell* c) {
  if (g_map != g_cp.map || g_cp.touched.empty()) {
    g_cp.overflow = true;
    return;
  }
  const size_t i = static_cast<size_t>(c - g_map);
  const uint8_t bit = static_cast<uint8_t>(1u << (i & 7));
  if (g_cp.touched[i >> 3] & bit) return;
  try {
    if (g_cp.undo.size() == g_cp.undo.capacity()) g_cp.undo.reserve(g_cp.undo.capacity() * 2);
    g_cp.undo.push_back({c, *c});
  } catch (const std::bad_alloc&) {
    g_cp.overflow = true;
    return;
  }
  g_cp.touched[i >> 3] |= bit;
}

// first and second are ring sequence numbers, 0 for none. stamp holds the frame stamp shifted left
// by one, with bit 0 set once a third distinct view position hits the cell.
struct GridCell {
  uint32_t first, second, stamp;
};
struct RingEntry {
  uint32_t seq;
  GteProjectionRecord r;
};
static_assert(sizeof(GridCell) == 12 && sizeof(RingEntry) == 28, "grid layout");
GridCell* g_grid = nullptr;
RingEntry* g_ring = nullptr;
uint32_t g_seq = 0;

// Cell index of a position, or -1 outside the screen range.
inline int64_t cell_of(int32_t x, int32_t y) {
  if (x < -1024 || x > 1023 || y < -1024 || y > 1023) return -1;
  return int64_t(y + 1024) * 2048 + (x + 1024);
}

inline int64_t cell_of_packed(uint32_t packed) {
  return cell_of(static_cast<int16_t>(packed & 0xFFFF), static_cast<int16_t>(packed >> 16));
}

void new_epoch() {
  nclip_invalidate_records();
  // After a wrap, cells from long ago could match a reused epoch number, so the map is cleared and
  // 0 is skipped.
  if (++g_epoch == 0) {
    if (g_map) std::memset(g_map, 0, sizeof(MapCell) * kCells);
    g_epoch = 1;
  }
}

// Adding one keeps frame 0 apart from a zero-filled cell; 31 bits leave room for the ambiguity
// bit.
uint32_t frame_stamp() {
  return (static_cast<uint32_t>(g_frame_counter) + 1) & 0x7FFFFFFFu;
}

bool near(const GteProjectionRecord& a, const int32_t v[3]) {
  auto close = [](int32_t p, int32_t q) { return p - q >= -2 && p - q <= 2; };
  return close(a.vx, v[0]) && close(a.vy, v[1]) && close(a.vz, v[2]);
}

// A slot is reused after 131072 further projections; the stored sequence number then differs and
// the old link resolves to null.
const RingEntry* live_entry(uint32_t seq) {
  if (!seq) return nullptr;
  const RingEntry& e = g_ring[seq & (kRingSize - 1)];
  return e.seq == seq ? &e : nullptr;
}

uint32_t fnv1a(uint32_t caller, const int16_t m[3]) {
  uint8_t bytes[16] = {};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(caller >> (8 * i));
  for (int c = 0; c < 3; ++c) {
    bytes[4 + 4 * c] = static_cast<uint8_t>(static_cast<uint16_t>(m[c]));
    bytes[5 + 4 * c] = static_cast<uint8_t>(static_cast<uint16_t>(m[c]) >> 8);
  }
  uint32_t h = 0x811C9DC5u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h ? h : 1;
}

void refresh_watch() {
  g_gte_geometry_watch = (g_on && g_map) || (g_grid && g_ring) ? 1 : 0;
  gte_geometry_watch_changed();
}

}  // namespace

uint8_t g_gte_geometry_watch = 0;

// Switching off keeps the map allocated. If the allocation fails, the correction stays off.
void gte_set_geometry_correction(int32_t on) {
  g_on = on ? 1 : 0;
  g_lookups = g_hits = g_miss_unrecorded = g_miss_ambiguous = 0;
  if (g_on && !g_map) {
    g_map = static_cast<MapCell*>(std::calloc(kCells, sizeof(MapCell)));
    if (!g_map) g_on = 0;
  }
  refresh_watch();
  gte_geometry_invalidate();
}

int gte_geometry_correction_enabled() {
  return g_on;
}

void gte_geometry_invalidate() {
  if (g_suspend_depth > 0) {
    g_pending = true;
    return;
  }
  new_epoch();
}

uint32_t gte_geometry_epoch() {
  return g_epoch;
}

// Calls nest; invalidations requested inside collapse into a single new epoch when the outermost
// resume runs.
void gte_geometry_suspend() {
  if (g_suspend_depth++ == 0) g_pending = false;
  pgxp_suspend();
}

void gte_geometry_resume() {
  if (g_suspend_depth == 0) return;
  pgxp_resume();
  if (--g_suspend_depth == 0 && g_pending) {
    g_pending = false;
    new_epoch();
  }
}

int gte_geometry_suspended() {
  return g_suspend_depth > 0;
}

void gte_geometry_record(int32_t sx, int32_t sy, int32_t x, int32_t y) {
  if (!g_on || !g_map || g_suspend_depth || gte_in_overlay || !pgxp_position_fallback()) return;
  // Leaves out the outermost positions, -1024 and 1023, where the GTE's saturated screen
  // coordinates pile up unrelated points.
  if (sx < -1023 || sx > 1022 || sy < -1023 || sy > 1022) return;
  MapCell& c = g_map[cell_of(sx, sy)];
  // Has to come before the write, since the log copies the cell as it stands.
  if (g_cp.depth > 0) log_cell(&c);
  if (c.epoch != g_epoch) {
    c = {x, y, g_epoch, 0};
  } else if (c.x != x || c.y != y) {
    // Repeating the same pair is harmless; a different one spoils the position until the next
    // epoch.
    c.ambiguous = 1;
  }
}

int geom_correction_peek(uint32_t packed, int32_t* x, int32_t* y) {
  const int64_t i = cell_of_packed(packed);
  if (!g_map || !g_on || g_suspend_depth || i < 0) return 0;
  const MapCell& c = g_map[i];
  if (c.epoch != g_epoch || c.ambiguous) return 0;
  *x = c.x;
  *y = c.y;
  return 1;
}

// Same answer as the peek, but counted: lookups equal hits plus both kinds of miss. Questions
// refused before the count, such as off-range positions, appear nowhere.
int geom_correction_lookup(uint32_t packed, int32_t* x, int32_t* y) {
  const int64_t i = cell_of_packed(packed);
  if (!g_map || !g_on || g_suspend_depth || i < 0) return 0;
  ++g_lookups;
  const MapCell& c = g_map[i];
  if (c.epoch != g_epoch) {
    ++g_miss_unrecorded;
    return 0;
  }
  if (c.ambiguous) {
    ++g_miss_ambiguous;
    return 0;
  }
  *x = c.x;
  *y = c.y;
  ++g_hits;
  return 1;
}

void geom_correction_counts(uint32_t* lookups, uint32_t* hits, uint32_t* miss_unrecorded, uint32_t* miss_ambiguous) {
  *lookups = g_lookups;
  *hits = g_hits;
  *miss_unrecorded = g_miss_unrecorded;
  *miss_ambiguous = g_miss_ambiguous;
}

// All or nothing: if either table cannot be allocated, both are freed and the grid stays off.
void vertex_grid_enable(int on) {
  if (on && (!g_grid || !g_ring)) {
    if (!g_grid) g_grid = static_cast<GridCell*>(std::calloc(kCells, sizeof(GridCell)));
    if (!g_ring) g_ring = static_cast<RingEntry*>(std::calloc(kRingSize, sizeof(RingEntry)));
    if (g_grid && g_ring) {
      refresh_watch();
      return;
    }
  } else if (on) {
    return;
  }
  std::free(g_grid);
  std::free(g_ring);
  g_grid = nullptr;
  g_ring = nullptr;
  refresh_watch();
}

int vertex_grid_ready() {
  return g_grid && g_ring ? 1 : 0;
}

void gte_record_projection(uint32_t packed_sxy, uint32_t caller, const int16_t model[3], const int32_t view[3],
                           uint32_t h) {
  if (!g_grid || !g_ring) return;
  const int64_t i = cell_of_packed(packed_sxy);
  if (i < 0) return;
  const uint32_t hash = fnv1a(caller, model);
  if (++g_seq == 0) g_seq = 1;
  RingEntry& e = g_ring[g_seq & (kRingSize - 1)];
  e.seq = g_seq;
  e.r = {hash, caller, view[0], view[1], view[2], h};
  GridCell& c = g_grid[i];
  const uint32_t stamp = frame_stamp();
  // The frame's first projection here restarts the cell and drops the ambiguity bit. Frame 9 has
  // stamp 10, stored as 20, or 21 once ambiguous.
  if ((c.stamp >> 1) != stamp) {
    c = {g_seq, 0, stamp << 1};
    return;
  }
  const RingEntry* first = live_entry(c.first);
  if (first && near(first->r, view)) {
    // Among near-equal view positions the smaller hash wins, so which of two is kept does not
    // depend on their order.
    if (first->r.hash > hash) c.first = g_seq;
    return;
  }
  if (c.second == 0) {
    c.second = g_seq;
    return;
  }
  const RingEntry* second = live_entry(c.second);
  if (second && near(second->r, view)) {
    if (second->r.hash > hash) c.second = g_seq;
    return;
  }
  c.stamp |= 1;
}

int vertex_grid_lookup(uint32_t packed, GteProjectionRecord out[2]) {
  const int64_t i = cell_of_packed(packed);
  if (!g_grid || !g_ring || i < 0) return 0;
  const GridCell& c = g_grid[i];
  if (!c.first || (c.stamp & 1)) return 0;
  // The expression is the cell's age in frames, and up to 4 is accepted. For a cell written in
  // frame 9 (stamp 10), frame 13 gives 4 and passes, frame 14 gives 5 and fails.
  if (((static_cast<uint32_t>(g_frame_counter) - (c.stamp >> 1) + 1) & 0x7FFFFFFFu) > 4) return 0;
  int n = 0;
  if (const RingEntry* e = live_entry(c.first)) out[n++] = e->r;
  if (n == 1) {
    if (const RingEntry* e = live_entry(c.second)) out[n++] = e->r;
  }
  return n;
}

// Nested calls just deepen the count; the outermost one takes the snapshot. Grid, ring and lookup
// counters are not part of it.
void geom_correction_checkpoint_begin() {
  pgxp_checkpoint_begin();
  if (g_cp.depth++ > 0) return;
  g_cp.overflow = false;
  try {
    if (g_map && g_cp.touched.empty()) g_cp.touched.assign(kCells / 8, 0);
    g_cp.undo.clear();
    if (g_cp.undo.capacity() < 0x4000) g_cp.undo.reserve(0x4000);
  } catch (const std::bad_alloc&) {
    g_cp.overflow = true;
  }
  g_cp.epoch = g_epoch;
  g_cp.map = g_map;
  g_cp.suspend_depth = g_suspend_depth;
  g_cp.pending = g_pending;
}

void geom_correction_checkpoint_end() {
  if (g_cp.depth == 0) {
    pgxp_checkpoint_end();
    return;
  }
  if (--g_cp.depth == 0) {
    const bool same_map = g_cp.map == g_map;
    for (auto it = g_cp.undo.rbegin(); it != g_cp.undo.rend(); ++it) {
      if (same_map) *it->cell = it->old;
      const size_t i = static_cast<size_t>(it->cell - g_cp.map);
      // Clearing bits through the undo list leaves the 512 KiB bitmap zeroed for the next
      // checkpoint without a full wipe.
      if (i / 8 < g_cp.touched.size()) g_cp.touched[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
    }
    g_cp.undo.clear();
    g_suspend_depth = g_cp.suspend_depth;
    g_pending = g_cp.pending;
    // Going back to the old epoch is sound only when all cells written since were undone;
    // otherwise leftovers could match once that number is reached again. In the other case a fresh
    // epoch drops the whole map.
    if (!g_cp.overflow && same_map && g_epoch >= g_cp.epoch) {
      g_epoch = g_cp.epoch;
    } else {
      g_cp.overflow = false;
      nclip_invalidate_records();
      new_epoch();
    }
  }
  pgxp_checkpoint_end();
}
