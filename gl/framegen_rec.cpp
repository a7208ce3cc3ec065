#include "gl/framegen_rec.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/gl_proxy.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gl/ring_exec.h"

namespace {

constexpr uint32_t kLogFirst = 1u << 20;
constexpr uint32_t kOffsetsFirst = 8192;
constexpr uint32_t kPrimsFirst = 4096;
constexpr double kDefaultGuestRate = 59.94;

struct RecState {
  FramegenRect rects[4];
  int32_t rect_count = 0;
  int32_t current_display = -1;

  FramegenSlot slots[FRAMEGEN_SLOTS];
  int32_t current = 0, newest = -1, older = -1;

  int32_t area[4] = {0, 0, 0, 0};  // render-side draw area (opcode 20)
  uint32_t texture_window = 0;
  uint32_t semi = 0;
  int32_t wide_width = 0, wide_margin = 0;

  int32_t precise_valid = 0;
  int32_t precise[6] = {};
  int32_t vertex_pending = 0;
  FrameGenPrimRecord vertex{};

  int32_t prev_present = 0, prev_x = 0, prev_y = 0, repeats = 0;
  int32_t reset_request = 0;
  uint64_t last_bp_ns = 0;
  char refusal[96] = "";
};

RecState S;
FramegenLink g_fl{};
FramegenCounters g_counters;
FramegenSchedule g_schedule{};
std::atomic<int32_t> g_presents_per_guest{1};
std::atomic<int32_t> g_guest_late{0};

inline int32_t word(const uint8_t* p, int i) {
  int32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

uint32_t fnv1a32(uint32_t basis, const uint32_t* words, int count) {
  uint32_t h = basis;
  for (int i = 0; i < count; ++i)
    for (int b = 0; b < 4; ++b) {
      h ^= (words[i] >> (8 * b)) & 0xFF;
      h *= 16777619u;
    }
  return h;
}

// Grows a buffer to hold `need` elements, doubling from `first`; false when
// the allocation fails (the buffer is left as it was).
template <class T>
bool grow(T*& data, uint32_t& cap, uint64_t need, uint32_t first) {
  if (need <= cap) return true;
  uint64_t n = cap ? cap : first;
  while (n < need) n *= 2;
  if (n > 0xFFFFFFFFu) return false;
  void* p = std::realloc(data, n * sizeof(T));
  if (!p) return false;
  data = static_cast<T*>(p);
  cap = static_cast<uint32_t>(n);
  return true;
}

FramegenSlot& cur() {
  return S.slots[S.current];
}

void start_slot() {
  FramegenSlot& s = cur();
  s.valid = 0;
  s.log_bytes = 0;
  s.entries = 0;
  s.prim_count = 0;
  std::memset(s.snapshot, 0, sizeof s.snapshot);
  if (g_fl.snapshot) g_fl.snapshot(s.snapshot);
  S.precise_valid = 0;
  S.vertex_pending = 0;
}

// Finishes the current slot, makes it the newest, and starts recording into a
// slot that is neither of the two finished ones.
void close_slot() {
  FramegenSlot& s = cur();
  if (S.current_display >= 0) s.rect = S.rects[S.current_display];
  s.wide_width = S.wide_width;
  s.scale = rt_link().internal_scale();
  s.valid = 1;
  if (g_fl.slot_close) g_fl.slot_close(&s);
  S.older = S.newest;
  S.newest = S.current;
  for (int i = 0; i < FRAMEGEN_SLOTS; ++i)
    if (i != S.newest && i != S.older) {
      S.current = i;
      break;
    }
  start_slot();
}

int32_t find_display(int32_t x, int32_t y) {
  for (int32_t i = 0; i < S.rect_count; ++i) {
    const FramegenRect& r = S.rects[i];
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return i;
  }
  return -1;
}

void choose_slot(int32_t x, int32_t y) {
  const int32_t found = find_display(x, y);
  if (found < 0 || found == S.current_display) return;
  if (S.current_display < 0)
    start_slot();
  else
    close_slot();
  S.current_display = found;
}

void log_record(const RingRecordHeader* h, const uint8_t* payload) {
  FramegenSlot& s = cur();
  const uint32_t padded = (h->payload_bytes + 3u) & ~3u;
  const uint64_t need = static_cast<uint64_t>(s.log_bytes) + 8 + padded;
  if (!grow(s.log, s.log_cap, need, kLogFirst) || !grow(s.offsets, s.offsets_cap, s.entries + 1ull, kOffsetsFirst))
    return;
  uint8_t* e = s.log + s.log_bytes;
  const int16_t head[2] = {h->opcode, h->flags};
  const int32_t bytes = static_cast<int32_t>(h->payload_bytes);
  std::memcpy(e, head, 4);
  std::memcpy(e + 4, &bytes, 4);
  std::memcpy(e + 8, payload, h->payload_bytes);
  std::memset(e + 8 + h->payload_bytes, 0, padded - h->payload_bytes);
  s.offsets[s.entries++] = s.log_bytes;
  s.log_bytes = static_cast<uint32_t>(need);
}

void add_prim(int16_t opcode, const uint8_t* p) {
  FramegenSlot& s = cur();
  FramegenPrim r{};
  r.log_index = static_cast<int32_t>(s.entries) - 1;
  uint32_t hw[8] = {};
  auto uv = [](int32_t u, int32_t v) { return (static_cast<uint32_t>(u) & 0xFFFF) | static_cast<uint32_t>(v) << 16; };
  switch (opcode) {
    case OP_FLAT_TRIANGLE:
      for (int i = 0; i < 6; ++i) r.xy[i] = static_cast<float>(word(p, i));
      break;
    case OP_SHADED_TRIANGLE:
      for (int v = 0; v < 3; ++v) {
        r.xy[2 * v] = static_cast<float>(word(p, 3 * v));
        r.xy[2 * v + 1] = static_cast<float>(word(p, 3 * v + 1));
      }
      break;
    case OP_TEXTURED_TRIANGLE:
      for (int v = 0; v < 3; ++v) {
        r.xy[2 * v] = static_cast<float>(word(p, 4 * v));
        r.xy[2 * v + 1] = static_cast<float>(word(p, 4 * v + 1));
        hw[v] = uv(word(p, 4 * v + 2), word(p, 4 * v + 3));
      }
      hw[3] = static_cast<uint32_t>(word(p, 14)) | static_cast<uint32_t>(word(p, 12) >> 4) << 16 |
              static_cast<uint32_t>(word(p, 13)) << 22;
      break;
    case OP_SHADED_TEXTURED_TRIANGLE:
      for (int v = 0; v < 3; ++v) {
        r.xy[2 * v] = static_cast<float>(word(p, 5 * v));
        r.xy[2 * v + 1] = static_cast<float>(word(p, 5 * v + 1));
        hw[v] = uv(word(p, 5 * v + 2), word(p, 5 * v + 3));
      }
      hw[3] = static_cast<uint32_t>(word(p, 17)) | static_cast<uint32_t>(word(p, 15) >> 4) << 16 |
              static_cast<uint32_t>(word(p, 16)) << 22;
      hw[7] = static_cast<uint32_t>(word(p, 18));
      break;
    case OP_PROJECTED_OVERSIZE: {
      OversizePayload o;
      std::memcpy(&o, p, sizeof o);
      for (int v = 0; v < 3; ++v) {
        r.xy[2 * v] = static_cast<float>(o.vertices[8 * v]);
        r.xy[2 * v + 1] = static_cast<float>(o.vertices[8 * v + 1]);
        hw[v] = uv(static_cast<int32_t>(std::floor(o.vertices[8 * v + 3] * 16.0)),
                   static_cast<int32_t>(std::floor(o.vertices[8 * v + 4] * 16.0)));
      }
      hw[3] = o.texpage | (o.clut_x >> 4) << 16 | o.clut_y << 22;
      hw[7] = static_cast<uint32_t>(o.raw);
      break;
    }
    default:
      return;
  }
  hw[4] = static_cast<uint32_t>(opcode);
  hw[5] = S.texture_window;
  hw[6] = S.semi;
  r.hash = fnv1a32(0x811c9dc5u, hw, 8);
  if (S.vertex_pending) {
    bool near = true;
    for (int v = 0; v < 3 && near; ++v)
      near = std::fabs(S.vertex.sx[v] - r.xy[2 * v]) <= 1.5f && std::fabs(S.vertex.sy[v] - r.xy[2 * v + 1]) <= 1.5f;
    if (near) {
      std::memcpy(r.matched, S.vertex.matched, sizeof r.matched);
      std::memcpy(r.blocks, S.vertex.blocks, sizeof r.blocks);
    }
  }
  std::memcpy(r.area, S.area, sizeof r.area);
  if (grow(s.prims, s.prim_cap, s.prim_count + 1ull, kPrimsFirst)) s.prims[s.prim_count++] = r;
  S.precise_valid = 0;
  S.vertex_pending = 0;
}

bool recorded(int16_t op) {
  return (op >= 1 && op <= 7) || (op >= 9 && op <= 17) || op == 20 || op == 21 || (op >= 23 && op <= 28) || op == 33 ||
         op == 39 || op == 41;
}

double guest_rate() {
  const double r = g_fl.guest_rate ? g_fl.guest_rate() : 0.0;
  return r > 1.0 ? r : kDefaultGuestRate;
}
double call(double (*f)()) {
  return f ? f() : 0.0;
}

bool refuse(const char* reason) {
  std::snprintf(S.refusal, sizeof S.refusal, "%s", reason);
  return false;
}

// The two finished slots can be generated between.
bool pair_ok() {
  if (S.older < 0 || !S.slots[S.older].valid) return refuse("older list invalid");
  if (S.newest < 0 || !S.slots[S.newest].valid) return refuse("newer list invalid");
  const FramegenSlot& a = S.slots[S.older];
  const FramegenSlot& b = S.slots[S.newest];
  if (a.rect.x != b.rect.x || a.rect.y != b.rect.y) return refuse("newer list is another buffer");
  if (a.rect.w != b.rect.w || a.rect.h != b.rect.h) {
    std::snprintf(S.refusal, sizeof S.refusal, "display size changed %dx%d@%d,%d -> %dx%d@%d,%d", a.rect.w, a.rect.h,
                  a.rect.x, a.rect.y, b.rect.w, b.rect.h, b.rect.x, b.rect.y);
    return false;
  }
  if (a.wide_width != b.wide_width) return refuse("wide width changed");
  if (a.scale <= 0 || b.scale <= 0) return refuse("no scale");
  return true;
}

}  // namespace

void framegen_set_link(const FramegenLink* link) {
  g_fl = link ? *link : FramegenLink{};
}
FramegenCounters& framegen_counters() {
  return g_counters;
}
FramegenSchedule& framegen_schedule() {
  return g_schedule;
}

void framegen_record(const RingRecordHeader* h, const uint8_t* p) {
  const int16_t op = h->opcode;
  if (op == OP_SET_DRAW_AREA)
    for (int i = 0; i < 4; ++i) S.area[i] = word(p, i);
  else if (op == OP_SET_TEXTURE_WINDOW)
    S.texture_window = static_cast<uint32_t>(word(p, 0));
  else if (op == OP_SET_SEMI_TRANSPARENCY)
    S.semi = static_cast<uint32_t>(word(p, 0)) | static_cast<uint32_t>(word(p, 1)) << 8;
  else if (op == OP_SET_NATIVE_WIDE) {
    S.wide_width = word(p, 0) > 0 ? word(p, 0) : 0;
    S.wide_margin = S.wide_width ? word(p, 1) : 0;
  }
  if (op == OP_FRAMEGEN_PRIM) {
    std::memcpy(&S.vertex, p, sizeof S.vertex);
    S.vertex_pending = 1;
    g_counters.src_triangles.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!recorded(op)) return;
  if (op == OP_FILL)
    choose_slot(word(p, 0), word(p, 1));
  else if ((op >= 9 && op <= 17) || op == OP_PROJECTED_OVERSIZE)
    choose_slot(S.area[0], S.area[1]);
  log_record(h, p);
  if (op == OP_SET_PRECISE_VERTICES) {
    S.precise_valid = word(p, 0) != 0;
    for (int i = 0; i < 6; ++i) S.precise[i] = word(p, i + 1);
  }
  if ((op >= 9 && op <= 12) || op == OP_PROJECTED_OVERSIZE) add_prim(op, p);
}

int framegen_present_step(int16_t opcode, const uint8_t* payload) {
  PresentRecord rec;
  std::memcpy(&rec, payload, sizeof rec);
  FramegenRect key{rec.args[0], rec.args[1], rec.args[2], rec.args[3]};
  if (opcode == OP_PRESENT_WIDE) {
    const int32_t w = S.wide_width - 2 * S.wide_margin;
    key = FramegenRect{rec.args[0], rec.args[1], w < 1 ? 320 : w, rec.args[2]};
  }
  if (S.reset_request) {
    S.reset_request = 0;
    if (S.newest >= 0) S.slots[S.newest].valid = 0;
    if (S.older >= 0) S.slots[S.older].valid = 0;
    S.prev_present = 0;
  }
  // The displayed buffers.
  int32_t idx = -1;
  for (int32_t i = 0; i < S.rect_count && idx < 0; ++i) {
    const FramegenRect& r = S.rects[i];
    if (r.x == key.x && r.y == key.y && r.w == key.w && r.h == key.h) idx = i;
  }
  for (int32_t i = 0; i < S.rect_count && idx < 0; ++i)
    if (S.rects[i].x == key.x && S.rects[i].y == key.y) {
      S.rects[i] = key;
      idx = i;
    }
  if (idx < 0) {
    if (S.rect_count == 4) {
      std::memmove(&S.rects[0], &S.rects[1], 3 * sizeof(FramegenRect));
      S.rect_count = 3;
      S.current_display = -1;
    }
    S.rects[S.rect_count++] = key;
  }

  ++S.repeats;
  if (S.prev_present && S.prev_x == key.x && S.prev_y == key.y) {
    g_counters.dups.fetch_add(1, std::memory_order_relaxed);
    return g_schedule.pending ? 1 : 0;
  }
  if (g_schedule.pending) {
    if (g_schedule.next_index <= g_schedule.planned) g_counters.flushed.fetch_add(1, std::memory_order_relaxed);
    if (g_fl.present_generated) g_fl.present_generated();
    g_schedule.pending = 0;
  }
  g_counters.real.fetch_add(1, std::memory_order_relaxed);
  const int32_t per_guest = S.prev_present ? (S.repeats > 4 ? 4 : S.repeats) : 1;
  g_presents_per_guest.exchange(per_guest);
  S.repeats = 0;
  S.prev_present = 1;
  S.prev_x = key.x;
  S.prev_y = key.y;
  if (S.current_display >= 0 && S.rects[S.current_display].x == key.x && S.rects[S.current_display].y == key.y) {
    close_slot();
    S.current_display = -1;
  }

  const uint64_t now = clock_now_ns();
  const uint64_t last_gen = g_fl.last_generated_present_ns ? g_fl.last_generated_present_ns() : 0;
  const bool recent = last_gen != 0 && now - last_gen < 500000000u;
  if (g_guest_late.exchange(0)) {
    const bool quick_reprojection = g_fl.method && g_fl.method() == 1 && call(g_fl.last_generation_s) < 0.003;
    if (!recent || quick_reprojection)
      g_counters.ignored_late.fetch_add(1, std::memory_order_relaxed);
    else if (g_fl.note_late)
      g_fl.note_late("guest late");
  }
  RingStats rs{};
  ring_stats(&rs);
  const uint64_t stalled = rs.backpressure_ns + rs.ring_full_ns;
  const double d = (stalled - S.last_bp_ns) / 1e9;
  S.last_bp_ns = stalled;
  const double rate = guest_rate();
  if (d > 0.25 * per_guest / rate) {
    if (recent && g_fl.note_late)
      g_fl.note_late("queue backed up");
    else
      g_counters.ignored_bp.fetch_add(1, std::memory_order_relaxed);
  } else if (d > 0) {
    g_counters.ignored_bp.fetch_add(1, std::memory_order_relaxed);
  }

  const double interval = per_guest / rate;
  const double swap = call(g_fl.avg_swap_s);
  const double cost = per_guest * call(g_fl.avg_generation_s) + swap;

  if (S.newest < 0 || S.slots[S.newest].rect.x != key.x || S.slots[S.newest].rect.y != key.y) return 0;
  if (!pair_ok()) return 0;

  int count = 0;
  const int forced = g_fl.forced_multiple ? g_fl.forced_multiple() : 0;
  const char* reason = "no plan";
  if (forced > 0) {
    count = forced - 1 > 1 ? forced - 1 : 1;
  } else if ((!g_fl.hold_passed || g_fl.hold_passed()) && (!g_fl.breaker_allows || g_fl.breaker_allows()) &&
             g_fl.plan_count) {
    count = g_fl.plan_count(interval, 0.0, cost, call(g_fl.last_generation_s) + swap, 0.85, 0, &reason);
  }
  if (count <= 0) {
    g_counters.not_planned.fetch_add(1, std::memory_order_relaxed);
    refuse(reason ? reason : "no plan");
    return 0;
  }
  const bool redraw = !g_fl.method || g_fl.method() == 0;
  if (redraw) {
    const FramegenSlot* a = &S.slots[S.older];
    const FramegenSlot* b = &S.slots[S.newest];
    int cam = g_fl.estimate_camera ? g_fl.estimate_camera(a, b) : 0;
    if (cam == 0 && g_fl.estimate_camera) cam = g_fl.estimate_camera(b, a);
    if (cam == 2) {
      g_counters.rejected.fetch_add(1, std::memory_order_relaxed);
      refuse("camera passes through geometry");
      return 0;
    }
    if (g_fl.estimate_motion && !g_fl.estimate_motion(b)) return 0;
  }
  gl_present_record(opcode, payload);
  if (!redraw && g_fl.capture) g_fl.capture(&key);
  g_schedule.older = S.older;
  g_schedule.newer = S.newest;
  g_schedule.planned = count;
  g_schedule.next_index = 1;
  g_schedule.real_present_ns = now;
  g_schedule.interval = interval;
  g_schedule.period = g_fl.frame_interval ? g_fl.frame_interval(rate, interval, count) : interval / (count + 1);
  g_schedule.pending = 1;
  if (g_fl.idle_now) {
    const uint64_t next = g_fl.idle_now(clock_now_ns());
    if (next) ring_set_idle_deadline(next);
  }
  return 1;
}

void framegen_rec_reset() {
  for (FramegenSlot& s : S.slots) {
    std::free(s.log);
    std::free(s.offsets);
    std::free(s.prims);
  }
  S = RecState{};
  g_schedule = FramegenSchedule{};
  g_guest_late.store(0);
  g_presents_per_guest.store(1);
  start_slot();
}

void framegen_note_guest_late() {
  g_guest_late.store(1);
}
void framegen_request_reset() {
  S.reset_request = 1;
}

void framegen_on_context_release() {
  if (g_schedule.pending) {
    if (g_schedule.next_index <= g_schedule.planned) g_counters.flushed.fetch_add(1, std::memory_order_relaxed);
    if (g_fl.present_generated) g_fl.present_generated();
    g_schedule.pending = 0;
  }
  S.reset_request = 1;
}

int32_t framegen_presents_per_guest_frame() {
  return g_presents_per_guest.load();
}
const char* framegen_last_refusal() {
  return S.refusal;
}
int32_t framegen_current_slot() {
  return S.current;
}
int32_t framegen_current_display() {
  return S.current_display;
}
int32_t framegen_display_count() {
  return S.rect_count;
}
FramegenRect framegen_display(int32_t i) {
  return i >= 0 && i < S.rect_count ? S.rects[i] : FramegenRect{};
}
const FramegenSlot& framegen_slot(int32_t i) {
  return S.slots[i];
}
