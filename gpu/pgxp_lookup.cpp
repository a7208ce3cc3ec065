// Precise vertex lookups: the memory shadow of the word a vertex was fetched
// from, checked against the packet word and the native coordinate. Every
// failure answers the native integer position.
#include "gpu/pgxp_lookup.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gpu/gte.h"
#include "gpu/gte_geometry.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_shadow.h"
#include "gpu/pgxp_switches.h"

namespace {

uint64_t g_counters[kPgxpCounterCount];

// Debug rings, allocated on their first entry.
PgxpMissRecord* g_miss_ring = nullptr;
// Raised before the stamp, so the first miss has seq 1 in slot 0; triangle records start at seq 0
// instead.
uint64_t g_miss_seq = 0;
PgxpTriRecord* g_tri_ring = nullptr;
uint64_t g_tri_seq = 0;

// s may be null, which leaves value, flags and live at 0. If the ring can't be allocated, the miss
// is dropped without advancing the sequence and the next one tries again.
void miss(uint32_t address, uint32_t word, const PgxpValue* s, uint8_t reason) {
  if (!g_miss_ring) {
    g_miss_ring = static_cast<PgxpMissRecord*>(std::calloc(kPgxpMissRingEntries, sizeof(PgxpMissRecord)));
    if (!g_miss_ring) return;
  }
  PgxpMissRecord& r = g_miss_ring[g_miss_seq % kPgxpMissRingEntries];
  r = {};
  r.seq = ++g_miss_seq;
  r.address = address;
  r.word = word;
  if (s) {
    r.value = s->value;
    r.flags = static_cast<uint8_t>(s->flags);
    r.live = pgxp_live(s) ? 1 : 0;
  }
  r.reason = reason;
}

inline int32_t sext11(uint32_t half) {
  // Bit 10 moves up to the sign bit and back down: 0x7FF gives -1 and 0x400 gives -1024.
  return static_cast<int32_t>(half << 21) >> 21;
}

// Moves a precise value by the difference between the GPU's 11-bit reading of
// the packet half and the 16-bit half it was computed for.
inline int32_t adjust_11bit(int32_t precise, int32_t native, uint32_t half) {
  int32_t full = static_cast<int16_t>(half & 0xFFFF);
  // Example: half 0x0805 is 2053 but the GPU reads 5, so a precise 2053.25 moves by -2048 to 5.25.
  // A native value that isn't the 11-bit reading leaves the precise one alone.
  if (native == sext11(half) && native != full)
    precise += static_cast<int32_t>(static_cast<uint32_t>(native - full) << 16);
  return precise;
}

// The outputs are preset to the native position, so each failing return leaves them usable. With
// count false no counter moves, and the screen map is peeked at instead of looked up.
int lookup(uint32_t address, uint32_t word, int32_t nx, int32_t ny, int32_t* x, int32_t* y, int32_t* z, bool count) {
  auto bump = [&](int c) {
    if (count) ++g_counters[c];
  };
  bump(kPgxpLookups);
  *x = static_cast<int32_t>(static_cast<uint32_t>(nx) << 16);
  *y = static_cast<int32_t>(static_cast<uint32_t>(ny) << 16);
  *z = 0;
  int32_t px = 0, py = 0, pz = 0;
  uint16_t flags = 0;
  int source = 0;
  // An address of all ones means the word did not come from guest memory, so only the screen map
  // can answer.
  const PgxpValue* s = address != 0xFFFFFFFFu && pgxp_enabled() ? pgxp_memory_slot(address) : nullptr;
  if (s && pgxp_live(s)) {
    if ((s->flags & 3) == 3 && s->value == word) {
      px = s->x;
      py = s->y;
      pz = (s->flags & 4) ? s->z : 0;
      flags = s->flags;
      source = 2;
    } else if (s->flags & 3) {
      bump(kPgxpValueMismatch);
    }
  }
  // The screen map of the current epoch stands in for a missing shadow.
  if (!source && pgxp_position_fallback() &&
      (count ? geom_correction_lookup(word, &px, &py) : geom_correction_peek(word, &px, &py)))
    source = 1;
  if (!source) {
    bump(kPgxpNative);
    return 0;
  }
  px = adjust_11bit(px, nx, word & 0xFFFF);
  py = adjust_11bit(py, ny, word >> 16);
  int vx = pgxp_validate_half(px, nx, word & 0xFFFF, (flags & 16) != 0);
  int vy = pgxp_validate_half(py, ny, word >> 16, (flags & 32) != 0);
  // Truncation on either axis is tested first because it also discards the depth. A tolerance
  // reject returns 0 too, but still hands out z with the native x and y.
  if (vx == 1 || vy == 1) {
    bump(kPgxpTruncReject);
    bump(kPgxpNative);
    return 0;
  }
  if (vx == 2 || vy == 2) {
    bump(kPgxpToleranceReject);
    if (pz) bump(kPgxpDepthOnly);
    *z = pz;
    bump(kPgxpNative);
    return 0;
  }
  bump(source == 2 ? kPgxpDataflowHit : kPgxpFallbackHit);
  if (pz) bump(kPgxpWValid);
  *x = px;
  *y = py;
  *z = pz;
  return source;
}

}  // namespace

int pgxp_validate_half(int32_t precise, int32_t native, uint32_t raw_half, bool wide) {
  int64_t d = int64_t(precise) - int64_t(native) * 65536;
  if (wide) {
    // A wide value may lie less than one unit below the integer or less than two above it: for
    // native 10, 9.5 and 11.9 pass while 9.0 and 12.0 don't.
    if (d < -0xFFFF || d > 0x1FFFF) return 1;
  } else {
    uint32_t sign = native < 0 ? 1u : 0u;
    bool bits_agree = ((raw_half >> 11) & 1) == sign && ((raw_half >> 12) & 1) == sign;
    bool saturated = native == -1024 || native >= 1023;
    // The integer parts must match, unless projection is preserved, the native value is off its
    // limits and bits 11 and 12 of the raw half repeat its sign. Then the precise value may lie
    // just under 4 below or 5 above.
    if (!pgxp_preserve_projection() || saturated || !bits_agree) {
      if ((precise >> 16) != native) return 1;
    } else if (d < -0x3FFFF || d > 0x4FFFF) {
      return 1;
    }
  }
  float tolerance = pgxp_tolerance();
  // A negative tolerance skips this test. At 0.5, 10.75 against native 10 is rejected, but a wide
  // 11.25 passes because its first whole unit above is free.
  if (tolerance >= 0) {
    double dist = static_cast<double>(d) / 65536.0;
    if (wide)
      dist = dist < 0 ? -dist : (dist > 1 ? dist - 1 : 0);
    else
      dist = std::fabs(dist);
    if (dist > tolerance) return 2;
  }
  return 0;
}

int pgxp_packet_vertex(uint32_t address, uint32_t word, int32_t native_x, int32_t native_y, int32_t* x, int32_t* y,
                       int32_t* z) {
  return lookup(address, word, native_x, native_y, x, y, z, true);
}

int pgxp_packet_vertex_checked(uint32_t address, uint32_t word, int32_t x, int32_t y) {
  int32_t ox, oy, oz;
  return lookup(address, word, x, y, &ox, &oy, &oz, false);
}

void pgxp_count_rect(int flag) {
  ++g_counters[flag ? kPgxpRectBypass : kPgxpRectPartial];
}

void pgxp_count_triangle(int precise_vertices) {
  ++g_counters[precise_vertices >= 3 ? kPgxpTriPrecise : (precise_vertices <= 0 ? kPgxpTriNative : kPgxpTriMixed)];
}

void geom_correction_counters_copy(uint64_t* out) {
  std::memcpy(out, g_counters, sizeof g_counters);
}

void pgxp_count(int counter) {
  if (counter >= 0 && counter < kPgxpCounterCount) ++g_counters[counter];
}

void geom_correction_counters_reset() {
  std::memset(g_counters, 0, sizeof g_counters);
}

// Unlike the packet lookup, this does no check against native coordinates and needs a nonzero
// depth. When only the depth is missing, x and y are already written though the answer is 0; the
// earlier failures write nothing.
int pgxp_find_vertex(uint32_t address, uint32_t word, int32_t* x, int32_t* y, int32_t* z) {
  ++g_counters[kPgxpWordLookups];
  const PgxpValue* s = pgxp_enabled() ? pgxp_memory_slot(address) : nullptr;
  if (!s || !pgxp_live(s)) {
    ++g_counters[kPgxpWordUntracked];
    miss(address, word, s, 1);
    return 0;
  }
  if (s->value != word) {
    ++g_counters[kPgxpWordMismatch];
    miss(address, word, s, 2);
    return 0;
  }
  if ((s->flags & 3) != 3) {
    ++g_counters[kPgxpWordPartial];
    miss(address, word, s, 3);
    return 0;
  }
  *x = s->x;
  *y = s->y;
  if ((s->flags & 4) && s->z != 0) {
    *z = s->z;
    ++g_counters[kPgxpWordHit];
    return 1;
  }
  ++g_counters[kPgxpWordNoZ];
  miss(address, word, s, 4);
  return 0;
}

int pgxp_lookup_vertex(uint32_t address, uint32_t word, int32_t* x, int32_t* y, int32_t* z) {
  if (gte_geometry_suspended()) return 0;
  return pgxp_find_vertex(address, word, x, y, z);
}

int pgxp_word_lookup(uint32_t address, uint32_t value, float out[4]) {
  if (!pgxp_enabled() || !gte_projection_correction()) return 0;
  const PgxpValue* s = pgxp_memory_slot(address);
  // 11 asks for both halves and the perspective data (1 + 2 + 8); the depth bit isn't needed.
  if (!s || !pgxp_live(s) || s->value != value || (s->flags & 11) != 11) return 0;
  std::memcpy(out, s->persp, sizeof s->persp);
  return 1;
}

void pgxp_tri_ring_push(const PgxpTriRecord& record) {
  if (!g_tri_ring) {
    g_tri_ring = static_cast<PgxpTriRecord*>(std::calloc(kPgxpTriRingEntries, sizeof(PgxpTriRecord)));
    if (!g_tri_ring) return;
  }
  PgxpTriRecord& r = g_tri_ring[g_tri_seq % kPgxpTriRingEntries];
  r = record;
  r.seq = g_tri_seq++;
  r.pass = pgxp_checkpoint_depth() > 0 ? 1 : 0;
}

void pgxp_tri_ring(const PgxpTriRecord** base, uint32_t* capacity, uint64_t* count) {
  *base = g_tri_ring;
  *capacity = kPgxpTriRingEntries;
  *count = g_tri_seq;
}

void pgxp_miss_ring_info(const PgxpMissRecord** base, uint32_t* capacity, uint64_t* count) {
  *base = g_miss_ring;
  *capacity = kPgxpMissRingEntries;
  *count = g_miss_seq;
}

void pgxp_count_nclip(int disagreement, int corrected) {
  if (disagreement) ++g_counters[kPgxpNclipDisagree];
  if (corrected) ++g_counters[kPgxpNclipCorrected];
}
