// Frame generation's recorder and present step, on the render thread.
#include "gl/framegen_rec.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/cpu_hints.h"
#include "gl/framegen_internal.h"
#include "gl/gl_proxy.h"
#include "gl/present.h"
#include "gl/render_ring.h"

FramegenState g_fg;
FrameGenSlot g_fg_slots[FRAMEGEN_SLOT_COUNT];

namespace {

constexpr int kWriteAhead = 1024;
constexpr uint64_t kLogFirst = 1u << 20;
constexpr int32_t kIndexFirst = 8192;
constexpr int32_t kRunsFirst = 64;
constexpr int32_t kPrimsFirst = 1024;
constexpr uint64_t kRecentNs = 500000000u;

FramegenLink g_link = framegen_default_link();
FramegenCounters g_counters;

inline int32_t word(const uint8_t* p, int i) {
  int32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

// A hash continued over a display-relative draw area.
inline uint32_t area_hash(uint32_t h, const int32_t a[4]) {
  for (int k = 0; k < 4; ++k) h = fnv1a32_word(h, static_cast<uint32_t>(a[k]));
  return h;
}

// FNV-1a continued over fixed bytes is the start times the prime to the
// number of bytes, plus a term that depends on the start's lowest byte
// alone: a step's xor changes only the lowest byte, and the lowest byte of a
// sum or product depends only on the lowest bytes of its operands. So a
// run's sixteen area steps are taken once per lowest byte seen, and each
// further triangle's key is one multiply and an add.
constexpr uint32_t fnv_prime_power(int n) {
  uint32_t r = 1;
  for (int i = 0; i < n; ++i) r *= 16777619u;
  return r;
}
constexpr uint32_t kPrimeTo16 = fnv_prime_power(16);

// A new area for `continue_key`.
void forget_key_tails() {
  FramegenState& f = g_fg;
  if (++f.key_stamp == 0) {
    std::memset(f.key_tail_stamp, 0, sizeof f.key_tail_stamp);
    f.key_stamp = 1;
  }
}

// area_hash (h, a) for the area `continue_key` was last set up for.
inline uint32_t continue_key(uint32_t h, const int32_t a[4]) {
  FramegenState& f = g_fg;
  const uint32_t low = h & 0xFFu;
  if (f.key_tail_stamp[low] != f.key_stamp) {
    f.key_tail[low] = area_hash(h, a) - h * kPrimeTo16;
    f.key_tail_stamp[low] = f.key_stamp;
  }
  return h * kPrimeTo16 + f.key_tail[low];
}

bool allocation_refused() {
  if (g_fg.fail_allocations <= 0) return false;
  --g_fg.fail_allocations;
  return true;
}

// Grows a buffer to hold `need` elements, doubling from `first`; false (the
// buffer unchanged) when it cannot.
template <class T, class C>
bool grow(T*& data, C& capacity, uint64_t need, uint64_t first) {
  if (need <= static_cast<uint64_t>(capacity)) return true;
  if (allocation_refused()) return false;
  uint64_t n = capacity ? static_cast<uint64_t>(capacity) : first;
  while (n < need) n *= 2;
  if (n > static_cast<uint64_t>(INT32_MAX) && sizeof(C) < 8) return false;
  void* p = std::realloc(data, n * sizeof(T));
  if (!p) return false;
  data = static_cast<T*>(p);
  capacity = static_cast<C>(n);
  return true;
}

constexpr uint64_t bits(int from, int to) {
  uint64_t m = 0;
  for (int i = from; i <= to; ++i) m |= uint64_t{1} << i;
  return m;
}
// One test per record instead of a chain of ranges.
constexpr uint64_t kRecordedOps =
    bits(1, 7) | bits(9, 17) | bits(20, 21) | bits(23, 28) | bits(33, 33) | bits(39, 39) | bits(41, 41);

bool recorded(int16_t op) {
  return op >= 0 && op < 64 && ((kRecordedOps >> op) & 1);
}

bool recent_generated(uint64_t now) {
  const uint64_t last = g_fg.last_generated_ns.load(std::memory_order_relaxed);
  return last != 0 && now >= last && now - last < kRecentNs;
}

double guest_hz() {
  const double g = g_fg.guest_hz.load(std::memory_order_relaxed);
  return g > 1.0 ? g : 59.94;
}

uint64_t producer_wait_count() {
  uint64_t count = 0, ns = 0;
  if (g_link.producer_waits) g_link.producer_waits(&count, &ns);
  return count;
}

// Also empties the current frame's triangles: a new frame starts.
void drop_pending_vertex_data() {
  FramegenState& f = g_fg;
  f.precise_pending = 0;
  f.prim_pending = 0;
  f.tri_count = 0;
  f.base_set = false;
  f.run_count = 0;
  f.run_open = false;
}

void track_state(int16_t op, const uint8_t* p) {
  int32_t* v = g_fg.state.v;
  switch (op) {
    case OP_SET_SEMI_TRANSPARENCY:
      v[FGS_SEMI] = word(p, 0), v[FGS_SEMI + 1] = word(p, 1);
      break;
    case OP_SET_MASK_BITS:
      v[FGS_MASK] = word(p, 0), v[FGS_MASK + 1] = word(p, 1);
      break;
    case OP_SET_TEXTURE_WINDOW: {
      const uint32_t raw = static_cast<uint32_t>(word(p, 0));
      for (int i = 0; i < 4; ++i) v[FGS_TWIN + i] = static_cast<int32_t>((raw >> (5 * i)) & 0x1F);
      break;
    }
    case OP_SET_TEXTURE_MODULATION:
      for (int i = 0; i < 4; ++i) v[FGS_MOD + i] = word(p, i);
      break;
    case OP_SET_DRAW_AREA:
      for (int i = 0; i < 4; ++i) v[FGS_AREA + i] = word(p, i);
      g_fg.area_display = -2;
      g_fg.run_open = false;
      break;
    case OP_SET_DRAW_OFFSET:
      v[FGS_OFFSET] = word(p, 0), v[FGS_OFFSET + 1] = word(p, 1);
      break;
    case OP_BIND_WIDE_TARGET:
      v[FGS_WIDE_BOUND] = 1, v[FGS_WIDE_BOUND + 1] = word(p, 0);
      break;
    case OP_UNBIND_WIDE_TARGET:
      v[FGS_WIDE_BOUND] = 0;
      break;
    case OP_SET_WIDE_VIEW:
      for (int i = 0; i < 4; ++i) v[FGS_WIDE_VIEW + i] = word(p, i);
      break;
    case OP_WS_STATE:
      for (int i = 0; i < 3; ++i) v[FGS_SYNC + i] = word(p, i);
      break;
    case OP_SET_NATIVE_WIDE:
      g_fg.wide_width = word(p, 0) > 0 ? word(p, 0) : 0;
      g_fg.wide_margin = g_fg.wide_width ? word(p, 1) : 0;
      break;
    default:
      break;
  }
}

inline uint32_t uv(int32_t u, int32_t v) {
  return (static_cast<uint32_t>(u) & 0xFFFF) | static_cast<uint32_t>(v) << 16;
}

// The hash of the opcode word alone, from the offset basis: every state hash
// starts with it, so its four steps are taken once here rather than per
// triangle.
constexpr uint32_t opcode_hash(int16_t op) {
  return fnv1a32_word(kFnvBasis, static_cast<uint32_t>(op));
}

// Four lanes, in the compiler's portable vector types: a triangle's three x
// (or y) values side by side, lane 3 zero.
typedef int32_t v4i __attribute__((vector_size(16)));
typedef float v4f __attribute__((vector_size(16)));

template <class V>
inline V load16(const void* p) {
  V v;
  std::memcpy(&v, p, 16);
  return v;
}
template <class V>
inline void store16(void* p, V v) {
  std::memcpy(p, &v, 16);
}
inline v4f to_float(v4i v) {
  return __builtin_convertvector(v, v4f);
}
// |v| per lane (a cast between vector types reinterprets the bits).
inline v4f magnitude(v4f v) {
  return (v4f)((v4i)v & 0x7FFFFFFF);
}

// The pending opcode-38 record, converted as it arrives into the form the
// next triangle takes it in: its screen coordinates for the match, the
// identities and the twelve view values as floats.
struct StagedVertexRecord {
  v4f screen_x, screen_y;
  v4i ids;
  v4f view[3];
};
alignas(64) StagedVertexRecord g_staged;

static_assert(offsetof(FrameGenPrimRecord, screen) == 12 && offsetof(FrameGenPrimRecord, view_pos) == 36 &&
                  offsetof(FrameGenPrimRecord, proj_dist) == 72,
              "opcode-38 layout");

void stage_vertex_record(const uint8_t* p) {
  StagedVertexRecord& v = g_staged;
  v.screen_x = to_float(v4i{word(p, 3), word(p, 5), word(p, 7), 0});
  v.screen_y = to_float(v4i{word(p, 4), word(p, 6), word(p, 8), 0});
  v.ids = v4i{word(p, 0), word(p, 1), word(p, 2), 0};
  // The nine view-space values and the three distances are contiguous.
  for (int i = 0; i < 3; ++i) v.view[i] = to_float(load16<v4i>(p + offsetof(FrameGenPrimRecord, view_pos) + 16 * i));
}

// The triangle's screen positions as drawn.
template <int16_t Op>
[[gnu::always_inline]] inline void positions_of(const uint8_t* p, v4f* xs, v4f* ys) {
  if constexpr (Op == OP_PROJECTED_OVERSIZE) {
    OversizePayload o;
    std::memcpy(&o, p, sizeof o);
    float x[3], y[3];
    for (int k = 0; k < 3; ++k) {
      // Homogeneous (x w, y w, w): the position on screen is the quotient.
      const double hw = o.vertices[8 * k + 2];
      x[k] = static_cast<float>(hw != 0.0 ? o.vertices[8 * k] / hw : std::nan(""));
      y[k] = static_cast<float>(hw != 0.0 ? o.vertices[8 * k + 1] / hw : std::nan(""));
    }
    *xs = v4f{x[0], x[1], x[2], 0.0f};
    *ys = v4f{y[0], y[1], y[2], 0.0f};
  } else {
    // Words per vertex: position, then colour and texture coordinates.
    constexpr int n = Op == OP_FLAT_TRIANGLE ? 2 : Op == OP_SHADED_TRIANGLE ? 3 : Op == OP_TEXTURED_TRIANGLE ? 4 : 5;
    *xs = to_float(v4i{word(p, 0), word(p, n), word(p, 2 * n), 0});
    *ys = to_float(v4i{word(p, 1), word(p, n + 1), word(p, 2 * n + 1), 0});
  }
}

// The hash of the triangle's other attributes.
template <int16_t Op>
[[gnu::always_inline]] inline uint32_t state_hash_of(const uint8_t* p) {
  uint32_t w[8];
  int n = 0;
  if constexpr (Op == OP_FLAT_TRIANGLE) {
    w[n++] = static_cast<uint32_t>(word(p, 6));
  } else if constexpr (Op == OP_TEXTURED_TRIANGLE) {
    for (int k = 0; k < 3; ++k) w[n++] = uv(word(p, 4 * k + 2), word(p, 4 * k + 3));
    w[n++] = static_cast<uint32_t>(word(p, 14));
    w[n++] = static_cast<uint32_t>(word(p, 12)) | static_cast<uint32_t>(word(p, 13)) << 16;
  } else if constexpr (Op == OP_SHADED_TEXTURED_TRIANGLE) {
    for (int k = 0; k < 3; ++k) w[n++] = uv(word(p, 5 * k + 2), word(p, 5 * k + 3));
    w[n++] = static_cast<uint32_t>(word(p, 17));
    w[n++] = static_cast<uint32_t>(word(p, 15)) | static_cast<uint32_t>(word(p, 16)) << 16;
    w[n++] = static_cast<uint32_t>(word(p, 18));
  } else if constexpr (Op == OP_PROJECTED_OVERSIZE) {
    OversizePayload o;
    std::memcpy(&o, p, sizeof o);
    for (int k = 0; k < 3; ++k)
      w[n++] = uv(static_cast<int32_t>(std::floor(o.vertices[8 * k + 3] * 16.0)),
                  static_cast<int32_t>(std::floor(o.vertices[8 * k + 4] * 16.0)));
    w[n++] = o.texpage;
    w[n++] = o.clut_x | o.clut_y << 16;
    w[n++] = static_cast<uint32_t>(o.raw);
  }
  constexpr uint32_t start = opcode_hash(Op);
  uint32_t h = start;
  for (int i = 0; i < n; ++i) h = fnv1a32_word(h, w[i]);
  return h;
}

template <int16_t Op>
bool triangle_as(const uint8_t* p, float x[3], float y[3], uint32_t* hash) {
  v4f xs, ys;
  positions_of<Op>(p, &xs, &ys);
  for (int k = 0; k < 3; ++k) x[k] = xs[k], y[k] = ys[k];
  *hash = state_hash_of<Op>(p);
  return true;
}

// The triangle's positions and the hash of its other attributes; false for
// a record that is not a triangle.
bool triangle_of(int16_t op, const uint8_t* p, float x[3], float y[3], uint32_t* hash) {
  switch (op) {
    case OP_FLAT_TRIANGLE:
      return triangle_as<OP_FLAT_TRIANGLE>(p, x, y, hash);
    case OP_SHADED_TRIANGLE:
      return triangle_as<OP_SHADED_TRIANGLE>(p, x, y, hash);
    case OP_TEXTURED_TRIANGLE:
      return triangle_as<OP_TEXTURED_TRIANGLE>(p, x, y, hash);
    case OP_SHADED_TEXTURED_TRIANGLE:
      return triangle_as<OP_SHADED_TEXTURED_TRIANGLE>(p, x, y, hash);
    case OP_PROJECTED_OVERSIZE:
      return triangle_as<OP_PROJECTED_OVERSIZE>(p, x, y, hash);
    default:
      return false;
  }
}

// The origin a store would measure the frame from now: the display being
// drawn into, or 0, 0 while there is none.
void current_origin(int32_t* x, int32_t* y) {
  const FramegenState& f = g_fg;
  const bool known = f.draw_buffer >= 0 && f.draw_buffer < f.display_count;
  *x = known ? f.displays[f.draw_buffer].x : 0;
  *y = known ? f.displays[f.draw_buffer].y : 0;
}

void set_run_area(FramegenAreaRun& u, const int32_t area[4], int32_t ox, int32_t oy) {
  std::memcpy(u.area, area, sizeof u.area);
  u.rel[0] = area[0] - ox, u.rel[1] = area[1] - oy, u.rel[2] = area[2] - ox, u.rel[3] = area[3] - oy;
  for (int k = 0; k < 4; ++k) u.rel_f[k] = static_cast<float>(u.rel[k]);
  u.area_key = area_hash(kFnvBasis, u.rel);
  forget_key_tails();
}

// Starts a run of triangles under the current draw area (and, at the
// frame's first triangle, fixes the frame's origin); false when the run
// list cannot grow.
bool open_run(int32_t first) {
  FramegenState& f = g_fg;
  if (!f.base_set) {
    current_origin(&f.base_x, &f.base_y);
    f.base_set = true;
  }
  // A run is opened only for the triangle about to be written, so none is
  // left empty.
  if (!grow(f.runs, f.run_capacity, f.run_count + 1ull, kRunsFirst)) return false;
  FramegenAreaRun& u = f.runs[f.run_count++];
  u.first = first;
  set_run_area(u, f.state.v + FGS_AREA, f.base_x, f.base_y);
  f.run_open = true;
  return true;
}

// Room for triangle n of the current frame, and its run; false (the
// triangle gets no primitive) when a buffer cannot grow.
[[gnu::noinline]] bool room_for_triangle(FrameGenSlot& s, int32_t n) {
  FramegenState& f = g_fg;
  return grow(s.prims.items, s.prims.capacity, n + 1ull, kPrimsFirst) &&
         grow(f.tri_commands, f.tri_command_capacity, n + 1ull, kPrimsFirst) && (f.run_open || open_run(n));
}

// The stored primitive is written as eight 16-byte stores, each later one
// overwriting the spare lane of the one before.
static_assert(offsetof(FrameGenPrim, area) == 12 && offsetof(FrameGenPrim, vertex_id) == 28 &&
                  offsetof(FrameGenPrim, sx) == 40 && offsetof(FrameGenPrim, sy) == 52 &&
                  offsetof(FrameGenPrim, view_pos) == 64 && offsetof(FrameGenPrim, proj_dist) == 100,
              "stored primitive layout");
// The triangle's primitive, written in place at the end of the current
// slot's list: the recorder runs on every ring record, so nothing is built
// on the stack and copied, and the store has nothing left to convert.
template <int16_t Op>
[[gnu::always_inline]] inline void add_triangle(FrameGenSlot& s, const uint8_t* p, int32_t command) {
  FramegenState& f = g_fg;
  const int32_t n = f.tri_count;
  if (n >= s.prims.capacity || n >= f.tri_command_capacity || !f.run_open) [[unlikely]] {
    if (!room_for_triangle(s, n)) {
      f.precise_pending = 0;
      f.prim_pending = 0;
      return;
    }
  }
  v4f xs, ys;
  positions_of<Op>(p, &xs, &ys);
  const uint32_t hash = state_hash_of<Op>(p);
  if (f.precise_pending) [[unlikely]] {
    float x[3], y[3];
    for (int k = 0; k < 3; ++k) {
      x[k] = static_cast<float>(f.precise[2 * k] * (1.0 / 65536.0));
      y[k] = static_cast<float>(f.precise[2 * k + 1] * (1.0 / 65536.0));
    }
    xs = v4f{x[0], x[1], x[2], 0.0f};
    ys = v4f{y[0], y[1], y[2], 0.0f};
  }
  const FramegenAreaRun& u = f.runs[f.run_count - 1];
  const uint32_t key = continue_key(hash, u.rel);
  const v4i head = {command, static_cast<int32_t>(key), static_cast<int32_t>(u.area_key), 0};
  const v4f area = load16<v4f>(u.rel_f);
  // The pending record's identities and view values are kept, through a
  // mask, when each of the six coordinates lies within 1.5 pixels (a NaN
  // position is never near); otherwise they are zero.
  const StagedVertexRecord& r = g_staged;
  v4i keep = {0, 0, 0, 0};
  if (f.prim_pending) {
    const v4i near = (magnitude(r.screen_x - xs) <= 1.5f) & (magnitude(r.screen_y - ys) <= 1.5f);
    const int32_t all = near[0] & near[1] & near[2];
    keep = v4i{all, all, all, all};
  }
  const v4i ids = r.ids & keep;
  v4i view[3];
  for (int i = 0; i < 3; ++i) view[i] = (v4i)r.view[i] & keep;
  const float ox = static_cast<float>(f.base_x), oy = static_cast<float>(f.base_y);
  uint8_t* t = reinterpret_cast<uint8_t*>(s.prims.items + n);
  QR_PREFETCH_W(t + kWriteAhead);
  QR_PREFETCH_W(t + kWriteAhead + 64);
  store16(t, head);
  store16(t + 12, area);
  store16(t + 28, ids);
  store16(t + 40, xs - ox);
  store16(t + 52, ys - oy);
  for (int i = 0; i < 3; ++i) store16(t + 64 + 16 * i, view[i]);
  f.tri_commands[n] = command;
  if (f.precise_pending) f.precise_pending = 0;
  if (f.prim_pending) f.prim_pending = 0;
  f.tri_count = n + 1;
}

// A record's payload: nearly all are a few dozen bytes, which a call into
// the library's memcpy costs more to copy than these inline moves (the
// last move of each size overlaps the one before it rather than stepping
// down to smaller ones).
inline void copy_payload(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if (n > 256) {
    std::memcpy(dst, src, n);
  } else if (n >= 16) {
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) std::memcpy(dst + i, src + i, 16);
    if (i < n) std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else {
    for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// Room in the slot's log for `need` bytes and one more entry.
[[gnu::noinline]] bool room_in_log(FrameGenSlot& s, uint64_t need) {
  return grow(s.log, s.log_capacity, need, kLogFirst) && grow(s.index, s.index_capacity, s.count + 1ull, kIndexFirst);
}

// Appends the record to the slot's log; its command index, or -1 when it
// could not. `Expected` is the payload size the caller's opcode always has
// (0: any).
template <uint32_t Expected>
[[gnu::always_inline]] inline int32_t log_record(FrameGenSlot& s, const RingRecordHeader* h, const uint8_t* p) {
  const uint32_t bytes = h->payload_bytes;
  const uint32_t padded = (bytes + 3u) & ~3u;
  const uint64_t at = s.log_bytes;
  const uint64_t need = at + sizeof(FrameGenLogEntry) + padded;
  const int32_t command = s.count;
  if (need > s.log_capacity || command >= s.index_capacity) [[unlikely]] {
    if (!room_in_log(s, need)) return -1;
  }
  uint8_t* e = s.log + at;
  QR_PREFETCH_W(e + kWriteAhead);
  const FrameGenLogEntry head{h->opcode, h->flags, bytes};
  std::memcpy(e, &head, sizeof head);
  bool copied = false;
  if constexpr (Expected != 0) {
    if (bytes == Expected) {
      // The record's usual size: a fixed copy, with no size tests.
      static_assert(Expected % 4 == 0 && Expected >= 16 && Expected <= 256, "a plain record");
      for (uint32_t i = 0; i + 16 <= Expected; i += 16) std::memcpy(e + sizeof head + i, p + i, 16);
      if (Expected % 16) std::memcpy(e + sizeof head + Expected - 16, p + Expected - 16, 16);
      copied = true;
    }
  }
  if (!copied) {
    copy_payload(e + sizeof head, p, bytes);
    if (padded != bytes) std::memset(e + sizeof head + bytes, 0, padded - bytes);
  }
  s.index[command] = static_cast<uint32_t>(at);
  s.count = command + 1;
  s.log_bytes = need;
  return command;
}

void restart_current() {
  framegen_slot_reset(g_fg.current);
  drop_pending_vertex_data();
  g_fg.store_invalid = false;
}

int32_t display_containing(int32_t x, int32_t y) {
  for (int32_t i = 0; i < g_fg.display_count; ++i) {
    const FramegenRect& r = g_fg.displays[i];
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return i;
  }
  return -1;
}

void track_buffer(int16_t op, const uint8_t* p) {
  if (g_fg.display_count == 0) return;
  const bool fill = op == OP_FILL;
  // A drawing record's point is the draw area's corner, which stays put for
  // thousands of records: it is looked up again only when the area or the
  // display list changed.
  if (!fill && g_fg.area_display == -2)
    g_fg.area_display = display_containing(g_fg.state.v[FGS_AREA], g_fg.state.v[FGS_AREA + 1]);
  const int32_t l = fill ? display_containing(word(p, 0), word(p, 1)) : g_fg.area_display;
  if (l < 0 || l == g_fg.draw_buffer) return;
  if (g_fg.draw_buffer == -1)
    restart_current();
  else
    framegen_store_frame();
  g_fg.draw_buffer = l;
}

void show_held() {
  if (g_link.present_held) g_link.present_held();
  FramegenPlan& pl = g_fg.plan;
  pl.pending = 0;
  g_counters.real.fetch_add(1, std::memory_order_relaxed);
  const uint64_t now = g_link.now_ns ? g_link.now_ns() : 0;
  pl.deadline_ns = framegen_next_deadline(pl.deadline_ns, now, pl.interval_ns);
}

uint32_t present_payload_bytes(const uint8_t* payload) {
  PresentRecord r;
  std::memcpy(&r, payload, sizeof r);
  uint64_t bytes = sizeof r;
  for (int i = 0; i < 4; ++i)
    if ((r.layer_bits & (1 << i)) && r.widths[i] > 0 && r.heights[i] > 0)
      bytes += static_cast<uint64_t>(r.widths[i]) * r.heights[i] * 4;
  return static_cast<uint32_t>(bytes);
}

bool copy_present(int16_t op, const uint8_t* payload) {
  const uint32_t bytes = present_payload_bytes(payload);
  if (!grow(g_fg.present_copy, g_fg.present_copy_cap, bytes, 4096)) return false;
  std::memcpy(g_fg.present_copy, payload, bytes);
  g_fg.present_copy_bytes = bytes;
  g_fg.present_copy_opcode = op;
  return true;
}

// The camera estimate for a plan of n frames, by the caller protocol of the
// estimator; false when it cannot be used.
bool estimate_for_plan(int32_t n, const FrameGenSlot& older, const FrameGenSlot& newer) {
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t most = std::max(older.prims.count, newer.prims.count);
  FramegenState& s = g_fg;
  bool ok = false;
  if (grow(s.classes, s.class_capacity, 3ull * most + 3, 3ull * kPrimsFirst)) {
    FrameGenMatchConfig c;
    framegen_match_config_defaults(&c);
    const FrameGenSlot* ref = &newer;
    if (s.method == FRAMEGEN_REPROJECTION) {
      c.accept_partial = 1;
      c.suppress_small_views = 1;
      c.min_inlier_ratio = 0.3f;
      ok = framegen_estimate_camera(&older.prims, &newer.prims, &c, &s.estimate, s.classes);
    } else {
      ref = &older;
      ok = framegen_estimate_camera(&newer.prims, &older.prims, &c, &s.estimate, s.classes);
      if (ok) {
        uint32_t best = 0;
        for (uint32_t v = 1; v < s.estimate.view_count; ++v)
          if (s.estimate.views[v].vertex_count > s.estimate.views[best].vertex_count) best = v;
        if (!(s.estimate.views[best].translation[2] > 0.0)) ok = false;
      }
      if (!ok) {
        ref = &newer;
        ok = framegen_estimate_camera(&older.prims, &newer.prims, &c, &s.estimate, s.classes);
      }
    }
    s.plan.reference_is_older = ref == &older;
    if (ref->wide_present.load(std::memory_order_relaxed) && ref->wide_margin > 0)
      for (uint32_t v = 0; v < s.estimate.view_count; ++v) {
        float* a = s.estimate.views[v].area;
        if (a[0] <= 0.0f && a[2] >= ref->width.load(std::memory_order_relaxed) - 1) {
          a[0] -= static_cast<float>(ref->wide_margin);
          a[2] += static_cast<float>(ref->wide_margin);
        }
      }
    if (ok) {
      const size_t nv = 3 * static_cast<size_t>(ref->prims.count);
      float* xs = static_cast<float*>(std::malloc((nv ? nv : 1) * sizeof(float)));
      float* ys = static_cast<float*>(std::malloc((nv ? nv : 1) * sizeof(float)));
      if (xs && ys) {
        framegen_estimate_motion(&ref->prims, &s.estimate, s.classes, 1.0 / (std::max(n, 1) + 1), xs, ys, nullptr);
        if (s.estimate.near_vertices != 0) {
          s.estimate.ok = 0;
          s.estimate.reason = "camera passes through geometry";
          ok = false;
        }
      }
      std::free(xs);
      std::free(ys);
    }
  } else {
    s.estimate = FrameGenCameraEstimate{};
    s.estimate.reason = "out of memory";
  }
  s.match_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return ok;
}

}  // namespace

const FramegenLink& framegen_link() {
  return g_link;
}
void framegen_set_link(const FramegenLink* link) {
  g_link = link ? *link : framegen_default_link();
}
FramegenCounters& framegen_counters() {
  return g_counters;
}
const FramegenPlan& framegen_plan() {
  return g_fg.plan;
}

uint32_t fnv1a32_words(uint32_t hash, const uint32_t* words, int count) {
  for (int i = 0; i < count; ++i) hash = fnv1a32_word(hash, words[i]);
  return hash;
}

void framegen_list_clear(FrameGenPrimList* list) {
  list->count = 0;
}
int framegen_list_push(FrameGenPrimList* list, const FrameGenPrim* item) {
  if (!grow(list->items, list->capacity, list->count + 1ull, kPrimsFirst)) return 0;
  list->items[list->count++] = *item;
  return 1;
}
void framegen_list_free(FrameGenPrimList* list) {
  std::free(list->items);
  *list = FrameGenPrimList{};
}

double framegen_now_s() {
  return (g_link.now_ns ? g_link.now_ns() : 0) / 1e9;
}

void framegen_slot_reset(int32_t i) {
  FrameGenSlot& s = g_fg_slots[i];
  s.log_bytes = 0;
  s.count = 0;
  s.valid.store(0, std::memory_order_release);
  s.prims.count = 0;
  s.start = g_fg.state;
}

namespace {

inline bool area_meets(const int32_t a[4], const FramegenRect& r) {
  return a[2] >= r.x && a[0] < r.x + r.w && a[3] >= r.y && a[1] < r.y + r.h;
}

// The frame is stored from another origin than it was drawn from (its draw
// buffer was forgotten while it was drawn): every primitive's positions,
// area and keys are taken again against the new origin, the positions from
// the logged records themselves, so that they are exactly what they would
// have been had the origin been known from the start.
void rebase_from_log(FrameGenSlot& s, const FramegenRect& r) {
  FramegenState& f = g_fg;
  int32_t precise = 0, pv[6] = {};
  int32_t i = 0, ri = 0;
  const float ox = static_cast<float>(r.x), oy = static_cast<float>(r.y);
  for (int32_t c = 0; c < s.count && i < f.tri_count; ++c) {
    const uint8_t* e = s.log + s.index[c];
    FrameGenLogEntry head;
    std::memcpy(&head, e, sizeof head);
    const uint8_t* p = e + sizeof head;
    if (head.opcode == OP_SET_PRECISE_VERTICES) {
      precise = word(p, 0) != 0;
      if (precise)
        for (int k = 0; k < 6; ++k) pv[k] = word(p, k + 1);
      continue;
    }
    float x[3], y[3];
    uint32_t hash;
    if (f.tri_commands[i] == c && triangle_of(head.opcode, p, x, y, &hash)) {
      if (precise)
        for (int k = 0; k < 3; ++k) {
          x[k] = static_cast<float>(pv[2 * k] * (1.0 / 65536.0));
          y[k] = static_cast<float>(pv[2 * k + 1] * (1.0 / 65536.0));
        }
      while (ri + 1 < f.run_count && f.runs[ri + 1].first <= i) ++ri;
      FramegenAreaRun& u = f.runs[ri];
      if (u.first == i) {
        int32_t area[4];
        std::memcpy(area, u.area, sizeof area);
        set_run_area(u, area, r.x, r.y);
      }
      FrameGenPrim& t = s.prims.items[i];
      t.prim_key = continue_key(hash, u.rel);
      t.area_key = u.area_key;
      std::memcpy(t.area, u.rel_f, sizeof t.area);
      for (int k = 0; k < 3; ++k) {
        t.sx[k] = x[k] - ox;
        t.sy[k] = y[k] - oy;
      }
      ++i;
    }
    // Every logged triangle used up the pending precise positions.
    if ((head.opcode >= 9 && head.opcode <= 12) || head.opcode == OP_PROJECTED_OVERSIZE) precise = 0;
  }
}

// Keeps the primitives whose draw area meets the display rectangle, in
// order, and maps their commands to them.
int32_t keep_in_display(FrameGenSlot& s, const FramegenRect& r) {
  const FramegenState& f = g_fg;
  int32_t k = 0;
  for (int32_t ri = 0; ri < f.run_count; ++ri) {
    const FramegenAreaRun& u = f.runs[ri];
    const int32_t end = ri + 1 < f.run_count ? f.runs[ri + 1].first : f.tri_count;
    if (!area_meets(u.area, r)) continue;
    for (int32_t i = u.first; i < end; ++i, ++k) {
      if (k != i) s.prims.items[k] = s.prims.items[i];
      const int32_t c = f.tri_commands[i];
      if (c >= 0 && c < s.count) s.map[c] = k;
    }
  }
  return k;
}

}  // namespace

void framegen_store_frame() {
  FramegenState& f = g_fg;
  const int32_t c = f.current;
  FrameGenSlot& s = g_fg_slots[c];
  const int32_t d = f.draw_buffer;
  const FramegenRect r = d >= 0 && d < f.display_count ? f.displays[d] : FramegenRect{0, 0, 0, 0};
  s.x.store(r.x, std::memory_order_release);
  s.y.store(r.y, std::memory_order_release);
  s.width.store(r.w, std::memory_order_release);
  s.height.store(r.h, std::memory_order_release);
  int32_t ww = f.wide_width, wm = f.wide_margin;
  if (g_link.wide_state) g_link.wide_state(&ww, &wm);
  s.wide_width = ww;
  s.wide_margin = ww > 0 ? wm : 0;
  s.scale = g_link.internal_scale ? g_link.internal_scale() : 1;
  int32_t valid = 1;
  if (!grow(s.map, s.map_capacity, static_cast<uint64_t>(s.count) + 1, kIndexFirst)) {
    valid = 0;
  } else {
    std::fill(s.map, s.map + s.count, -1);
    s.prims.count = 0;
    if (f.tri_count > 0) {
      if (r.x != f.base_x || r.y != f.base_y) rebase_from_log(s, r);
      s.prims.count = keep_in_display(s, r);
    }
  }
  if (f.store_invalid) {
    valid = 0;
    f.store_invalid = false;
  }
  s.valid.store(valid, std::memory_order_release);
  f.older = f.newest;
  f.newest = c;
  auto pick = [&](bool spare_plan) {
    for (int32_t i = 0; i < FRAMEGEN_SLOT_COUNT; ++i) {
      if (i == f.older || i == f.newest) continue;
      if (spare_plan && f.plan.pending && (i == f.plan.older_slot || i == f.plan.newer_slot)) continue;
      return i;
    }
    return -1;
  };
  int32_t next = pick(true);
  if (next < 0) {
    framegen_end_plan();
    next = pick(false);
  }
  f.current = next;
  framegen_slot_reset(next);
  drop_pending_vertex_data();
}

namespace {

// A drawing record's buffer tracking, with the common case (the draw area's
// display is known and is the one being drawn) decided inline.
[[gnu::always_inline]] inline void track_drawing_buffer(int16_t op, const uint8_t* p) {
  const FramegenState& f = g_fg;
  if (f.display_count == 0 || (f.area_display != -2 && (f.area_display < 0 || f.area_display == f.draw_buffer)))
    return;
  track_buffer(op, p);
}

// A logged record other than the four plain triangles: its buffer tracking,
// log entry, pending vertex data and primitive.
[[gnu::noinline]] void record_logged(const RingRecordHeader* h, const uint8_t* p) {
  const int16_t op = h->opcode;
  const bool primitive = op == OP_FILL || (op >= 9 && op <= 17) || op == OP_PROJECTED_OVERSIZE;
  if (primitive) track_buffer(op, p);
  FrameGenSlot& s = g_fg_slots[g_fg.current];
  const int32_t command = log_record<0>(s, h, p);
  if (command >= 0) {
    if (op == OP_SET_PRECISE_VERTICES) {
      g_fg.precise_pending = word(p, 0) != 0;
      if (g_fg.precise_pending)
        for (int i = 0; i < 6; ++i) g_fg.precise[i] = word(p, i + 1);
    }
    // The four plain triangles take record_triangle's path.
    if (op == OP_PROJECTED_OVERSIZE) add_triangle<OP_PROJECTED_OVERSIZE>(s, p, command);
  }
  // Drawing records change no tracked state.
  if (!primitive) track_state(op, p);
}

// The payload sizes the renderer's drawing records have.
constexpr uint32_t payload_size(int16_t op) {
  return op == OP_FLAT_TRIANGLE ? 28 : op == OP_SHADED_TRIANGLE ? 36 : op == OP_TEXTURED_TRIANGLE ? 60 : 76;
}

// A plain triangle, most of a frame's records, on a path of its own.
template <int16_t Op>
[[gnu::noinline]] void record_triangle(const RingRecordHeader* h, const uint8_t* p) {
  track_drawing_buffer(Op, p);
  FrameGenSlot& s = g_fg_slots[g_fg.current];
  const int32_t command = log_record<payload_size(Op)>(s, h, p);
  if (command >= 0) add_triangle<Op>(s, p, command);
}

}  // namespace

void framegen_record_command(const RingRecordHeader* h, const uint8_t* p) {
  switch (h->opcode) {
    case OP_FRAMEGEN_PRIM:
      if (h->payload_bytes >= sizeof(FrameGenPrimRecord)) {
        stage_vertex_record(p);
        g_fg.prim_pending = 1;
      }
      // One writer: a plain increment, no locked add on every triangle.
      g_counters.src_triangles.store(g_counters.src_triangles.load(std::memory_order_relaxed) + 1,
                                     std::memory_order_relaxed);
      return;
    case OP_FLAT_TRIANGLE:
      return record_triangle<OP_FLAT_TRIANGLE>(h, p);
    case OP_SHADED_TRIANGLE:
      return record_triangle<OP_SHADED_TRIANGLE>(h, p);
    case OP_TEXTURED_TRIANGLE:
      return record_triangle<OP_TEXTURED_TRIANGLE>(h, p);
    case OP_SHADED_TEXTURED_TRIANGLE:
      return record_triangle<OP_SHADED_TEXTURED_TRIANGLE>(h, p);
    default:
      if (recorded(h->opcode))
        record_logged(h, p);
      else
        track_state(h->opcode, p);
      return;
  }
}

void framegen_end_plan() {
  FramegenPlan& pl = g_fg.plan;
  if (!pl.pending) return;
  if (pl.planned >= pl.next_index) g_counters.flushed.fetch_add(1, std::memory_order_relaxed);
  show_held();
}

void framegen_lower_ceiling() {
  const int32_t n = g_fg.plan.pending ? g_fg.plan.planned : g_fg.last_n;
  framegen_ticker_lower(&g_fg.ceiling, n, framegen_now_s());
}

void framegen_note_late(const char* reason) {
  if (std::strcmp(reason, "guest late") == 0)
    g_counters.trips_late.fetch_add(1, std::memory_order_relaxed);
  else
    g_counters.trips_backed_up.fetch_add(1, std::memory_order_relaxed);
  framegen_breaker_check();
  framegen_breaker_trip(&g_fg.breaker, framegen_now_s(), reason);
  framegen_lower_ceiling();
}

void framegen_breaker_check() {
  FramegenState& f = g_fg;
  if (f.breaker_method == f.method) return;
  if (f.method == FRAMEGEN_REPROJECTION)
    framegen_breaker_init(&f.breaker, 0.1, 1.0, 1.0);
  else
    framegen_breaker_init(&f.breaker, 0.5, 8.0, 2.0);
  f.breaker_method = f.method;
}

FrameGenCostAverage& framegen_cost() {
  if (!g_fg.cost_made) {
    g_fg.cost = FrameGenCostAverage{};
    g_fg.cost_made = true;
  }
  g_fg.cost.clamp = g_fg.method == FRAMEGEN_REPROJECTION;
  return g_fg.cost;
}

void framegen_timing_add(uint64_t ns) {
  FramegenState& f = g_fg;
  f.timing_seq.fetch_add(1, std::memory_order_acq_rel);
  f.timing_samples.fetch_add(1, std::memory_order_relaxed);
  f.timing_total_ns.fetch_add(ns, std::memory_order_relaxed);
  f.timing_seq.fetch_add(1, std::memory_order_acq_rel);
}

int framegen_present_step(int16_t op, const uint8_t* payload, bool stale) {
  FramegenState& f = g_fg;
  PresentRecord rec;
  std::memcpy(&rec, payload, sizeof rec);
  FramegenRect key{rec.args[0], rec.args[1], rec.args[2], rec.args[3]};
  int32_t linear = rec.args[4], native_aspect = rec.args[5];
  if (op == OP_PRESENT_WIDE) {
    int32_t ww = f.wide_width, wm = f.wide_margin;
    if (g_link.wide_state) g_link.wide_state(&ww, &wm);
    const int32_t w = ww - 2 * wm;
    key = FramegenRect{rec.args[0], rec.args[1], w < 1 ? 320 : w, rec.args[2]};
    linear = rec.args[3];
    native_aspect = 0;
  }
  const uint64_t now = g_link.now_ns ? g_link.now_ns() : 0;

  // A release step cut the history.
  if (f.cut_pending) {
    f.cut_pending = false;
    for (int32_t i = 0; i < FRAMEGEN_SLOT_COUNT; ++i)
      if (i != f.current) g_fg_slots[i].valid.store(0, std::memory_order_release);
    f.have_last_display = false;
    f.store_invalid = true;
  }

  // The displayed buffers.
  f.area_display = -2;
  int32_t found = -1;
  for (int32_t i = 0; i < f.display_count && found < 0; ++i) {
    const FramegenRect& r = f.displays[i];
    if (r.x == key.x && r.y == key.y && r.w == key.w && r.h == key.h) found = i;
  }
  for (int32_t i = 0; i < f.display_count && found < 0; ++i)
    if (f.displays[i].x == key.x && f.displays[i].y == key.y) {
      f.displays[i] = key;
      found = i;
    }
  if (found < 0) {
    if (f.display_count == 4) {
      std::memmove(&f.displays[0], &f.displays[1], 3 * sizeof(FramegenRect));
      f.display_count = 3;
      f.draw_buffer = -1;
    }
    f.displays[f.display_count++] = key;
  }

  // The same buffer again.
  if (f.have_last_display && key.x == f.last_display_x && key.y == f.last_display_y) {
    ++f.presents_since_flip;
    g_counters.dups.fetch_add(1, std::memory_order_relaxed);
    return f.plan.pending ? 1 : 0;
  }

  // A new flip.
  ++f.presents_since_flip;
  framegen_end_plan();
  g_counters.flips.fetch_add(1, std::memory_order_relaxed);
  f.flip_vblanks.store(f.have_last_display ? std::min(f.presents_since_flip, 4) : 1, std::memory_order_relaxed);
  f.presents_since_flip = 0;
  f.last_display_x = key.x;
  f.last_display_y = key.y;
  f.have_last_display = true;

  if (f.draw_buffer >= 0 && f.displays[f.draw_buffer].x == key.x && f.displays[f.draw_buffer].y == key.y) {
    framegen_store_frame();
    f.draw_buffer = -1;
  }

  bool candidate = false;
  if (f.newest >= 0) {
    FrameGenSlot& n = g_fg_slots[f.newest];
    if (!n.valid.load(std::memory_order_acquire) ||
        (n.x.load(std::memory_order_relaxed) == key.x && n.y.load(std::memory_order_relaxed) == key.y)) {
      n.wide_present.store(op == OP_PRESENT_WIDE, std::memory_order_release);
      n.linear.store(linear, std::memory_order_release);
      n.native_aspect.store(native_aspect, std::memory_order_release);
      candidate = true;
    }
  }

  const bool recent = recent_generated(now);
  if (f.guest_late.exchange(false)) {
    if (recent && !(f.method == FRAMEGEN_REPROJECTION && f.gen_cpu_ms < 3.0))
      framegen_note_late("guest late");
    else
      g_counters.ignored_late.fetch_add(1, std::memory_order_relaxed);
  }
  if (const char* r = f.hold_reason.exchange(nullptr)) f.last_hold = r;

  uint64_t wait_count = 0, wait_ns = 0;
  if (g_link.producer_waits) g_link.producer_waits(&wait_count, &wait_ns);
  const double grown = wait_ns > f.bp_ns_at_present ? (wait_ns - f.bp_ns_at_present) / 1e9 : 0.0;
  f.bp_ns_at_present = wait_ns;
  const int32_t fv = f.flip_vblanks.load(std::memory_order_relaxed);
  const double ghz = guest_hz();
  if (grown > fv * 0.25 / ghz) {
    if (recent)
      framegen_note_late("queue backed up");
    else
      g_counters.ignored_bp.fetch_add(1, std::memory_order_relaxed);
  } else if (grown > 0.0) {
    g_counters.ignored_bp.fetch_add(1, std::memory_order_relaxed);
  }

  if (stale && recent) {
    g_counters.trips_behind.fetch_add(1, std::memory_order_relaxed);
    framegen_lower_ceiling();
  }

  framegen_breaker_check();
  const double P = fv / ghz;
  const double host = f.host_hz.load(std::memory_order_relaxed);
  const int32_t k = framegen_cadence_multiple(P, host);
  f.slots = k;
  const double swap = f.swap_cost.load(std::memory_order_relaxed);
  const double R = fv * f.real_cost + swap;
  f.budget = 0.85 * P - R - swap;
  if (g_link.collect_gpu_samples) g_link.collect_gpu_samples();

  if (!candidate) {
    std::snprintf(f.noplan_why, sizeof f.noplan_why, "%s", "newer list is another buffer");
    return 0;
  }
  if (f.older < 0 || !g_fg_slots[f.older].valid.load(std::memory_order_acquire)) {
    std::snprintf(f.noplan_why, sizeof f.noplan_why, "%s", "older list invalid");
    return 0;
  }
  if (!g_fg_slots[f.newest].valid.load(std::memory_order_acquire)) {
    std::snprintf(f.noplan_why, sizeof f.noplan_why, "%s", "newer list invalid");
    return 0;
  }
  FrameGenSlot& a = g_fg_slots[f.older];
  FrameGenSlot& b = g_fg_slots[f.newest];
  const int32_t aw = a.width.load(), ah = a.height.load(), bw = b.width.load(), bh = b.height.load();
  if (aw == bw && ah == bh) {
    const char* why = a.wide_width != b.wide_width ? "wide width changed" : a.scale < 1 ? "no scale" : "";
    std::snprintf(f.noplan_why, sizeof f.noplan_why, "%s", why);
  } else {
    std::snprintf(f.noplan_why, sizeof f.noplan_why, "display size changed %dx%d@%d,%d -> %dx%d@%d,%d", aw, ah,
                  a.x.load(), a.y.load(), bw, bh, b.x.load(), b.y.load());
  }
  if (aw != bw || ah != bh || a.wide_width != b.wide_width || a.scale < 1) {
    f.last_n = 0;
    return 0;
  }
  const bool hires = g_link.hires_window && g_link.hires_window();
  if (!hires && g_link.targets_ready) g_link.targets_ready(b.wide_present.load());

  int32_t n = 0;
  if (f.forced) {
    n = k < 3 ? 1 : k - 1;
  } else {
    const bool held = now < f.hold_until.load(std::memory_order_relaxed);
    const bool open = framegen_breaker_expired(&f.breaker, now / 1e9);
    if (!held && !stale && open) {
      double c = framegen_cost_estimate(&framegen_cost(), now / 1e9, f.budget);
      if (c > 0.0) c += swap;
      const int32_t ceiling = framegen_ticker_advance(&f.ceiling, now / 1e9);
      n = framegen_plan_count(P, framegen_cadence_fraction(P, host), R, c, 0.85, ceiling);
    }
    if (n == 0) {
      g_counters.not_planned.fetch_add(1, std::memory_order_relaxed);
      const int reason = !open ? 0 : stale ? 1 : held ? 2 : 3;
      g_counters.np[reason].fetch_add(1, std::memory_order_relaxed);
    }
  }
  f.last_n = n;
  if (n == 0) return 0;

  if (!estimate_for_plan(n, a, b) && !f.forced) {
    g_counters.rejected.fetch_add(1, std::memory_order_relaxed);
    f.reject_why = f.estimate.reason ? f.estimate.reason : "";
    return 0;
  }

  if (!copy_present(op, payload)) return 0;
  if (g_link.present_real) g_link.present_real(op, payload, 1);
  if (f.method == FRAMEGEN_REPROJECTION && g_link.frame_copy) g_link.frame_copy(f.newest);

  FramegenPlan& pl = f.plan;
  pl.older_slot = f.older;
  pl.newer_slot = f.newest;
  pl.planned = n;
  pl.next_index = 1;
  pl.present_ns = now;
  pl.period_ns = static_cast<uint64_t>(P * 1e9);
  pl.interval_ns = static_cast<uint64_t>(framegen_frame_interval(P, host, n) * 1e9);
  if (pl.deadline_ns < now || pl.deadline_ns - now > pl.interval_ns) pl.deadline_ns = now;
  pl.pending = 1;
  pl.producer_waits_at_plan = wait_count;
  const uint64_t next = framegen_idle(nullptr, now);
  if (next) ring_set_idle_deadline(next);
  return 1;
}

uint64_t framegen_idle(void*, uint64_t now) {
  FramegenState& f = g_fg;
  FramegenPlan& pl = f.plan;
  if (!pl.pending) return 0;
  const uint64_t waits = producer_wait_count();
  const int64_t in_flight = g_link.frames_in_flight ? g_link.frames_in_flight() : 0;
  const bool go = f.forced || (in_flight == 0 && waits == pl.producer_waits_at_plan);
  if (go) {
    if (now < pl.deadline_ns) return pl.deadline_ns;
    if (pl.next_index <= pl.planned) {
      const double t = framegen_phase(now - pl.present_ns, pl.interval_ns, pl.period_ns);
      if (t > 0.0) {
        if (g_link.render_generated && g_link.render_generated(t)) {
          g_counters.generated.fetch_add(1, std::memory_order_relaxed);
          f.last_generated_ns.store(now, std::memory_order_relaxed);
        }
        ++pl.next_index;
        pl.deadline_ns = framegen_next_deadline(pl.deadline_ns, now, pl.interval_ns);
        return pl.deadline_ns;
      }
      g_counters.flushed.fetch_add(1, std::memory_order_relaxed);
      g_counters.end_phase.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    if (waits == pl.producer_waits_at_plan && in_flight >= 2 && recent_generated(now)) {
      g_counters.trips_behind.fetch_add(1, std::memory_order_relaxed);
      framegen_lower_ceiling();
    }
    if (pl.next_index <= pl.planned) {
      if (waits == pl.producer_waits_at_plan)
        g_counters.end_ahead.fetch_add(1, std::memory_order_relaxed);
      else
        g_counters.end_bp.fetch_add(1, std::memory_order_relaxed);
      g_counters.flushed.fetch_add(1, std::memory_order_relaxed);
    }
    pl.producer_waits_at_plan = waits;
  }
  show_held();
  return 0;
}

void framegen_on_context_release() {
  if (!g_fg.enabled.load(std::memory_order_relaxed)) return;
  framegen_end_plan();
  g_fg.cut_pending = true;
}

void framegen_forget_history() {
  FramegenState& f = g_fg;
  for (FrameGenSlot& s : g_fg_slots) s.valid.store(0, std::memory_order_release);
  f.plan.pending = 0;
  f.draw_buffer = -1;
  f.have_last_display = false;
  f.cut_pending = false;
  f.store_invalid = false;
  framegen_slot_reset(f.current);
  drop_pending_vertex_data();
}

void framegen_rec_reset() {
  FramegenState& f = g_fg;
  for (FrameGenSlot& s : g_fg_slots) {
    std::free(s.log);
    std::free(s.index);
    std::free(s.map);
    framegen_list_free(&s.prims);
    s.log = nullptr;
    s.index = nullptr;
    s.map = nullptr;
    s.log_bytes = s.log_capacity = 0;
    s.count = s.index_capacity = s.map_capacity = 0;
    s.valid.store(0);
    s.wide_present.store(0);
    s.x.store(0), s.y.store(0), s.width.store(0), s.height.store(0);
    s.wide_width = s.wide_margin = s.scale = 0;
    s.linear.store(0), s.native_aspect.store(0);
  }
  std::free(f.runs);
  std::free(f.tri_commands);
  std::free(f.classes);
  std::free(f.present_copy);
  f.runs = nullptr;
  f.tri_commands = nullptr;
  f.tri_command_capacity = 0;
  f.classes = nullptr;
  f.present_copy = nullptr;
  f.run_capacity = f.class_capacity = 0;
  f.present_copy_bytes = f.present_copy_cap = 0;
  f.plan = FramegenPlan{};
  f.display_count = 0;
  f.area_display = -2;
  f.current = 0;
  f.newest = f.older = -1;
  f.state = FrameGenDrawState{};
  f.wide_width = f.wide_margin = 0;
  f.presents_since_flip = 0;
  f.bp_ns_at_present = 0;
  f.fail_allocations = 0;
  f.estimate = FrameGenCameraEstimate{};
  f.last_n = 0;
  f.noplan_why[0] = 0;
  f.reject_why = "";
  framegen_forget_history();
}

void framegen_note_guest_late() {
  g_fg.guest_late.store(true);
}

FrameGenSlot& framegen_slot(int32_t i) {
  return g_fg_slots[i];
}
int32_t framegen_current_slot() {
  return g_fg.current;
}
int32_t framegen_newest_slot() {
  return g_fg.newest;
}
int32_t framegen_older_slot() {
  return g_fg.older;
}
int32_t framegen_draw_buffer() {
  return g_fg.draw_buffer;
}
int32_t framegen_display_count() {
  return g_fg.display_count;
}
FramegenRect framegen_display(int32_t i) {
  return i >= 0 && i < g_fg.display_count ? g_fg.displays[i] : FramegenRect{};
}
const char* framegen_noplan_why() {
  return g_fg.noplan_why;
}
const char* framegen_reject_why() {
  return g_fg.reject_why;
}
const FrameGenCameraEstimate& framegen_estimate() {
  return g_fg.estimate;
}
const FrameGenVertexClass* framegen_classes() {
  return g_fg.classes;
}
const uint8_t* framegen_present_copy(uint32_t* bytes, int16_t* opcode) {
  if (bytes) *bytes = g_fg.present_copy_bytes;
  if (opcode) *opcode = g_fg.present_copy_opcode;
  return g_fg.present_copy;
}
void framegen_current_state(FrameGenDrawState* out) {
  *out = g_fg.state;
}
void framegen_fail_allocations(int32_t n) {
  g_fg.fail_allocations = n;
}

void framegen_counters_reset() {
  FramegenCounters& c = g_counters;
  for (std::atomic<uint64_t>* v :
       {&c.generated, &c.real, &c.flips, &c.dups, &c.flushed, &c.not_planned, &c.ignored_late, &c.ignored_bp,
        &c.src_triangles, &c.rejected, &c.presents_stale, &c.end_ahead, &c.end_bp, &c.end_phase, &c.reprojected,
        &c.reproject_fallback, &c.np[0], &c.np[1], &c.np[2], &c.np[3]})
    v->store(0);
  c.trips_late.store(0);
  c.trips_backed_up.store(0);
  c.trips_behind.store(0);
  g_fg.breaker_method = -1;
  g_fg.breaker = FrameGenBreaker{};
  g_fg.ceiling = FrameGenCeiling{};
  g_fg.cost_made = false;
  g_fg.cost = FrameGenCostAverage{};
  g_fg.last_generated_ns.store(0);
  g_fg.hold_until.store(0);
  g_fg.hold_reason.store(nullptr);
  g_fg.last_hold = "";
  g_fg.guest_late.store(false);
  g_fg.timing_samples.store(0);
  g_fg.timing_total_ns.store(0);
  g_fg.match_ms = g_fg.gen_cpu_ms = g_fg.gen_gpu_ms = 0.0;
  g_fg.rp_ms[0] = g_fg.rp_ms[1] = g_fg.rp_ms[2] = 0.0;
  g_fg.rp_zn = 0;
}
