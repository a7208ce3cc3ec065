// Segment-miss log, per-frame call counters and boundary probes. Recording
// runs on the guest thread; the crash report may read the totals from another
// thread, so those are relaxed atomics.
#include "core/boundary_probes.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bus.h"
#include "core/dispatch.h"
#include "core/hooks/diagnostics.h"
#include "platform/fiber.h"

// ---- Segment-miss log -----------------------------------------------------------

namespace {

// One row per distinct missed pc in g_miss_table. A pc of 0 marks a free row, so pc 0 itself can
// never be a key. The home and kind are those of the first miss; later misses of the same pc only
// raise count.
struct SegmentMissSlot {
  uint32_t pc, home, kind;
  uint64_t count;
};
SegmentMissRecord g_miss_ring[4096];
SegmentMissSlot g_miss_table[1024];
std::atomic<uint64_t> g_miss_total{0};
std::atomic<uint32_t> g_miss_unique{0};

// Writes the record to the ring, then counts the pc in the hash table. The total is loaded and
// stored as two steps rather than one atomic add, which is exact only while a single thread
// records. The record goes in before the new total is stored, but with relaxed order another
// thread may not rely on that sequence.
void miss_store(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, uint32_t kind) {
  const uint64_t seq = g_miss_total.load(std::memory_order_relaxed);
  g_miss_ring[seq & 0xFFF] = {seq, pc, home, ra, sp, frame, kind};
  g_miss_total.store(seq + 1, std::memory_order_relaxed);
  if (pc == 0) return;
  for (uint32_t i = 0; i < 512; ++i) {
    // Probing starts at the word index of pc and moves two rows a step, testing a pair each time,
    // so 512 steps reach all 1024 rows. For pc 0x80010008 the start is row 2, then 3, then 4 and
    // 5. Rows are never freed singly, so the first free row proves the pc is absent. When the
    // table is full, a new pc stays in the ring and the total but gets no row.
    const uint32_t a = ((pc >> 2) + 2 * i) & 0x3FF;
    for (uint32_t slot : {a, (a + 1) & 0x3FFu}) {
      SegmentMissSlot& s = g_miss_table[slot];
      if (s.pc == pc) {
        ++s.count;
        return;
      }
      if (s.pc == 0) {
        s = {pc, home, kind, 1};
        g_miss_unique.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
}

}  // namespace

// Looks for the same physical address under another segment when pc has no entry of its own. The
// order is physical, KSEG0, KSEG1, and an alias equal to pc is skipped because it has just failed.
// With an entry only at 0x00030000, pc 0x80030000 is logged and 0x00030000 returned. A return of 0
// means that nothing was logged: pc has its own entry, no alias has one, or has_entry is null.
uint32_t segment_miss_record(uint32_t pc, int (*has_entry)(uint32_t), uint32_t ra, uint32_t sp, uint32_t frame) {
  if (!has_entry || has_entry(pc)) return 0;
  const uint32_t q = pc & 0x1FFFFFFFu;
  uint32_t home;
  if ((pc >> 29) != 0 && has_entry(q)) {
    home = q;
    // A home at physical 0 could not be told from the "none" result, so it is neither returned nor
    // logged.
    if (home == 0) return 0;
  } else if ((q | 0x80000000u) != pc && has_entry(q | 0x80000000u)) {
    home = q | 0x80000000u;
  } else if ((q | 0xA0000000u) != pc && has_entry(q | 0xA0000000u)) {
    home = q | 0xA0000000u;
  } else {
    return 0;
  }
  miss_store(pc, home, ra, sp, frame, 0);
  return home;
}

void segment_miss_append(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, uint32_t kind) {
  miss_store(pc, home, ra, sp, frame, kind);
}
void segment_miss_append_game(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame) {
  miss_store(pc, home, ra, sp, frame, 0);
}
uint64_t segment_miss_total() {
  return g_miss_total.load(std::memory_order_relaxed);
}
uint32_t segment_miss_unique() {
  return g_miss_unique.load(std::memory_order_relaxed);
}
// Copies the raw ring slot, with index wrapped to 4096. A slot not yet written reads as zeros, and
// after a wrap the record's seq tells which miss it holds.
void segment_miss_entry_get(SegmentMissRecord* out, uint32_t index) {
  if (out) *out = g_miss_ring[index & 0xFFF];
}
const char* segment_owner_name(uint32_t kind) {
  return kind == 1 ? "bios" : "game";
}

// Fills up to n rows, most frequent first, and returns how many were written. Each pass scans the
// whole table for the best row that comes after the previous one, so nothing is sorted or copied.
// Pcs are unique in the table, which makes the order strict: counts 5, 9, 5 at pcs A < B < C come
// out as B, A, C. Any output array may be null.
uint32_t segment_miss_summary(uint32_t* pcs, uint32_t* homes, uint64_t* counts, uint32_t* kinds, uint32_t n) {
  uint32_t rows = 0;
  uint64_t prev_count = 0;
  uint32_t prev_pc = 0;
  // "Strictly after" in the order count descending, then pc ascending.
  const auto after_prev = [&](const SegmentMissSlot& s) {
    if (rows == 0) return true;
    return s.count < prev_count || (s.count == prev_count && s.pc > prev_pc);
  };
  while (rows < n) {
    const SegmentMissSlot* best = nullptr;
    for (const SegmentMissSlot& s : g_miss_table) {
      if (s.pc == 0 || !after_prev(s)) continue;
      if (!best || s.count > best->count || (s.count == best->count && s.pc < best->pc)) best = &s;
    }
    if (!best) break;
    if (pcs) pcs[rows] = best->pc;
    if (homes) homes[rows] = best->home;
    if (counts) counts[rows] = best->count;
    if (kinds) kinds[rows] = best->kind;
    prev_count = best->count;
    prev_pc = best->pc;
    ++rows;
  }
  return rows;
}

void segment_miss_reset() {
  std::memset(g_miss_ring, 0, sizeof g_miss_ring);
  std::memset(g_miss_table, 0, sizeof g_miss_table);
  g_miss_total.store(0, std::memory_order_relaxed);
  g_miss_unique.store(0, std::memory_order_relaxed);
}

// Unlike segment_miss_record this also tries the address in its given form, logs nothing and has
// no special case for an entry at 0, whose result looks like a failure.
uint32_t segment_alias_resolve(uint32_t address, int (*has_entry)(uint32_t)) {
  if (!has_entry) return 0;
  const uint32_t q = address & 0x1FFFFFFFu;
  for (uint32_t a : {q, q | 0x80000000u, q | 0xA0000000u})
    if (has_entry(a)) return a;
  return 0;
}

// ---- Per-frame call counters ----------------------------------------------------------

XprobeCounter g_xprobe_reentry_interp_8001A954{{}, 0, 0, 0xFFFFFFFFu, 0};
XprobeCounter g_xprobe_dispatch_8001A954{{}, 0, 0, 0xFFFFFFFFu, 0};
XprobeCounter g_xprobe_dispatch_80046264{{}, 0, 0, 0xFFFFFFFFu, 0};

// Counts calls per frame and closes a frame only when a call arrives in a later one. Calls in
// frames 10, 10 and 12 store {10, 2} at the third call and leave cur_frame 12 with cur_count 1.
// Frames without a call leave no history row, and max_per_frame does not include the frame still
// open. The cycle stored is that of the closing call, not the end of the counted frame.
void xprobe_counter_count(XprobeCounter* c) {
  const uint32_t frame = static_cast<uint32_t>(g_frame_counter);
  if (c->cur_frame == frame) {
    ++c->cur_count;
    return;
  }
  // 0xFFFFFFFF means that no frame has been counted yet, so the first call has nothing to close.
  if (c->cur_frame != 0xFFFFFFFFu) {
    c->history[c->seq & 31] = {c->cur_frame, c->cur_count, g_guest_cycles};
    ++c->seq;
    if (c->cur_count > c->max_per_frame) c->max_per_frame = c->cur_count;
  }
  c->cur_frame = frame;
  c->cur_count = 1;
}

// ---- Boundary probes ---------------------------------------------------------------------

namespace {

// One watched crossing. ds holds a0 on entry (phase 0) and v0 otherwise, stk is the host stack in
// use in KiB, and ist and imk are the interrupt status and mask at that moment.
struct XprobeCrossing {
  uint32_t f;
  uint64_t cyc;
  uint32_t src, tgt, ds, sp, ra, stk, ist, imk;
  uint16_t d;
  uint8_t op, site;
};
struct XprobeFrameSummary {
  uint32_t f, cr, a954, dmax, stk;
  uint64_t cyc;
};

// State of the boundary probes. cr, a954, dmax and stk belong to the frame in trip_frame and
// restart when the frame changes. The summary rows and the crossing ring run on across frames,
// indexed by ever-growing sequence numbers.
struct Xprobe {
  uint32_t watch[32];
  int watch_n = 0;
  bool loaded = false;
  int32_t frame_trip = 0, stk_kb_trip = 0, warmup = 0;
  bool thresholds_read = false;
  bool tripped = false;
  uint32_t trip_frame = 0xFFFFFFFFu;
  uint32_t cr = 0, a954 = 0, dmax = 0, stk = 0;
  uint64_t frame_start = 0;
  uint32_t first_depth_frame = 0xFFFFFFFFu;
  uint64_t first_depth_cycle = 0;
  XprobeCrossing* ring = nullptr;  // 16,384 records, allocated at the first crossing
  uint64_t ring_seq = 0;
  XprobeFrameSummary summary[512];
  uint64_t summary_seq = 0;
};
Xprobe g_xp;
constexpr uint32_t XPROBE_RING = 16384;

// Replaces the watch list with up to 32 numbers separated by blanks, tabs, commas or semicolons.
// Base 0 lets strtoull take 0x-prefixed hex, plain decimal and octal. Parsing stops at the first
// malformed item but keeps those before it, so "0x100, 0x200z" leaves one entry. Entries keep only
// their low 29 bits, so one matches the address in every segment. Null text gives an empty list,
// and loaded is set either way so the environment is not read afterwards.
void parse_watch(const char* text) {
  g_xp.watch_n = 0;
  const char* s = text;
  while (s && *s && g_xp.watch_n < 32) {
    while (*s == '\t' || *s == ' ' || *s == ',' || *s == ';') ++s;
    if (!*s) break;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (end == s || (*end && *end != '\t' && *end != ' ' && *end != ',' && *end != ';')) break;
    g_xp.watch[g_xp.watch_n++] = static_cast<uint32_t>(v) & 0x1FFFFFFFu;
    s = end;
  }
  g_xp.loaded = true;
}

int env_int(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::atoi(v) : 0;
}

void summary_push() {
  g_xp.summary[g_xp.summary_seq & 511] = {g_xp.trip_frame, g_xp.cr,  g_xp.a954,
                                          g_xp.dmax,       g_xp.stk, g_guest_cycles - g_xp.frame_start};
  ++g_xp.summary_seq;
}

int put(char* buf, int len, int pos, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// Appends at pos and returns the new end, never past len - 1, where the terminator sits. With len
// 10, pos 7 and five characters to add, two fit and 9 is returned. Once the buffer is full,
// further calls change nothing, so callers can chain them without checks.
int put(char* buf, int len, int pos, const char* fmt, ...) {
  if (pos >= len - 1) return pos;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf + pos, static_cast<size_t>(len - pos), fmt, ap);
  va_end(ap);
  if (n < 0) return pos;
  return pos + n < len ? pos + n : len - 1;
}

int put_crossing(char* buf, int len, int pos, const XprobeCrossing& c, bool detail) {
  pos = put(buf, len, pos,
            "{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\",\"ds\":\"0x%08X\","
            "\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u",
            c.f, static_cast<unsigned long long>(c.cyc), xprobe_op_name(c.op), c.site, c.src, c.tgt, c.ds, c.sp, c.ra,
            c.d, c.stk);
  if (detail) pos = put(buf, len, pos, ",\"ist\":\"0x%X\",\"imk\":\"0x%X\"", c.ist, c.imk);
  return put(buf, len, pos, "}");
}

}  // namespace

const char* xprobe_op_name(uint32_t op) {
  static const char* const names[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};
  return op < 7 ? names[op] : "?";
}

// The first query loads the list from the environment unless xprobe_watch_list has already set
// one. An unset or empty variable gives an empty list, and the probes then do nothing.
int xprobe_watch_env(uint32_t pc) {
  if (!g_xp.loaded) {
    const char* v = std::getenv("PSX_XPROBE_WATCH");
    parse_watch(v && *v ? v : nullptr);
  }
  const uint32_t p = pc & 0x1FFFFFFFu;
  for (int i = 0; i < g_xp.watch_n; ++i)
    if (g_xp.watch[i] == p) return 1;
  return 0;
}

void xprobe_watch_list(const char* text) {
  parse_watch(text);
}
int xprobe_watch_get(int i, uint32_t* out) {
  if (i < 0 || i >= g_xp.watch_n) return 0;
  if (out) *out = g_xp.watch[i];
  return 1;
}
int xprobe_watch_count() {
  return g_xp.watch_n;
}

// Marks the thresholds as read, so the environment no longer overrides them, and clears tripped so
// that the probe can fire again. A threshold of 0 or less switches that test off.
void xprobe_arm_set(int frame_trip, int stk_kb_trip, int warmup) {
  g_xp.frame_trip = frame_trip;
  g_xp.stk_kb_trip = stk_kb_trip;
  g_xp.warmup = warmup;
  g_xp.thresholds_read = true;
  g_xp.tripped = false;
}

// Records one crossing at a watched pc: rolls the per-frame figures over, takes the depth and host
// stack readings, appends to the ring, and last tests the thresholds, so the crossing that trips
// is already in the ring.
void xprobe_check(CpuContext* ctx, uint32_t pc, uint32_t src, int phase) {
  if (!xprobe_watch_env(pc)) return;
  const uint32_t frame = static_cast<uint32_t>(g_frame_counter);
  Xprobe& x = g_xp;
  if (x.trip_frame == frame) {
    ++x.cr;
  } else {
    if (x.trip_frame != 0xFFFFFFFFu) summary_push();
    x.trip_frame = frame;
    x.a954 = x.dmax = x.stk = 0;
    x.frame_start = g_guest_cycles;
    // The depth restarts with each new frame of crossings, so the first crossing of a frame is
    // recorded with depth 0.
    g_mixed_depth = 0;
    x.cr = 1;
  }
  // Compared in full, unlike the watch list: only the KSEG0 form of the address is counted.
  if (pc == 0x8001A954u) ++x.a954;
  const uint32_t depth = g_mixed_depth > 0 ? static_cast<uint32_t>(g_mixed_depth) : 0;
  if (depth > x.dmax) x.dmax = depth;
  if (depth > 0 && x.first_depth_frame == 0xFFFFFFFFu) {
    x.first_depth_frame = frame;
    x.first_depth_cycle = g_guest_cycles;
  }
  const uintptr_t base = host_stack_base();
  const uintptr_t here = host_stack_pointer();
  // The host stack grows down, so the distance from its base is what is in use. A pointer above
  // the base gives 0 instead of a huge unsigned difference.
  const uint32_t stk = base > here ? static_cast<uint32_t>((base - here) >> 10) : 0;
  if (stk > x.stk) x.stk = stk;
  if (!x.ring) x.ring = static_cast<XprobeCrossing*>(std::calloc(XPROBE_RING, sizeof(XprobeCrossing)));
  // If the allocation failed, the crossing is not stored, but the frame figures and the trip still
  // work.
  if (x.ring) {
    x.ring[x.ring_seq & (XPROBE_RING - 1)] = {frame,
                                              g_guest_cycles,
                                              src,
                                              pc,
                                              phase == 0 ? ctx->gpr[4] : ctx->gpr[2],
                                              ctx->gpr[29],
                                              ctx->gpr[31],
                                              stk,
                                              g_i_stat,
                                              g_i_mask,
                                              static_cast<uint16_t>(depth > 0xFFFF ? 0xFFFF : depth),
                                              6,
                                              static_cast<uint8_t>(20 + phase)};
    ++x.ring_seq;
  }
  if (!x.thresholds_read) {
    x.thresholds_read = true;
    x.frame_trip = env_int("PSX_XPROBE_FRAME_TRIP");
    x.stk_kb_trip = env_int("PSX_XPROBE_STK_KB");
    x.warmup = env_int("PSX_XPROBE_WARMUP");
  }
  // The tests are strict: a frame threshold of 100 trips at the 101st crossing. Frames below
  // warmup cannot trip. tripped is set before crash_fatal, so the probe fires once until it is
  // armed again or reset.
  if (!x.tripped && static_cast<int64_t>(frame) >= x.warmup &&
      ((x.frame_trip > 0 && x.cr > static_cast<uint32_t>(x.frame_trip)) ||
       (x.stk_kb_trip > 0 && x.stk > static_cast<uint32_t>(x.stk_kb_trip)))) {
    x.tripped = true;
    crash_fatal(
        "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold "
        "\xE2\x80\x94 "
        "see xprobe rings)");
  }
}

int xprobe_json(char* buf, int len) {
  if (!buf || len <= 0) return 0;
  buf[0] = '\0';
  Xprobe& x = g_xp;
  // The open frame gets its summary row only when a later frame begins, so it is added here to
  // appear in the dump.
  if (x.trip_frame != 0xFFFFFFFFu) summary_push();
  int pos = put(buf, len, 0,
                "{\"tripped\":%d,\"trip_frame\":%d,\"mixed_depth_now\":%d,\"first_depth_frame\":%d,"
                "\"first_depth_cycle\":%llu,\"frame_trip\":%d,\"stk_kb_trip\":%d,\"warmup\":%d,\"watched\":[",
                x.tripped ? 1 : 0, static_cast<int32_t>(x.trip_frame), g_mixed_depth,
                static_cast<int32_t>(x.first_depth_frame), static_cast<unsigned long long>(x.first_depth_cycle),
                x.frame_trip, x.stk_kb_trip, x.warmup);
  const uint64_t n = x.ring ? (x.ring_seq < XPROBE_RING ? x.ring_seq : XPROBE_RING) : 0;
  const uint64_t first = x.ring_seq - n;
  bool comma = false;
  for (uint64_t s = first; s < x.ring_seq; ++s) {
    // A record takes fewer than 240 characters at its longest, so stopping here keeps records from
    // being cut in the middle. The checks below do the same for their shorter rows.
    if (len - pos < 240) break;
    const XprobeCrossing& c = x.ring[s & (XPROBE_RING - 1)];
    if (c.op != 6 && !xprobe_watch_env(c.tgt)) continue;
    if (comma) pos = put(buf, len, pos, ",");
    pos = put_crossing(buf, len, pos, c, false);
    comma = true;
  }
  pos = put(buf, len, pos, "],\"summary\":[");
  const uint64_t sn = x.summary_seq < 512 ? x.summary_seq : 512;
  for (uint64_t s = x.summary_seq - sn; s < x.summary_seq; ++s) {
    if (len - pos < 160) break;
    const XprobeFrameSummary& f = x.summary[s & 511];
    pos = put(buf, len, pos, "%s{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%u,\"stk\":%u,\"cyc\":%llu}",
              s == x.summary_seq - sn ? "" : ",", f.f, f.cr, f.a954, f.dmax, f.stk,
              static_cast<unsigned long long>(f.cyc));
  }
  pos = put(buf, len, pos, "],\"detail\":[");
  // The detail list starts 24 records before the first one held of the current trip_frame, to show
  // what led up to it. If that frame has none in the ring, the last 24 records are shown. The
  // start is never older than the oldest record still held.
  uint64_t from = x.ring_seq >= 24 ? x.ring_seq - 24 : 0;
  for (uint64_t s = first; s < x.ring_seq; ++s) {
    if (x.ring[s & (XPROBE_RING - 1)].f == x.trip_frame) {
      from = s >= first + 24 ? s - 24 : first;
      break;
    }
  }
  if (from < first) from = first;
  for (uint64_t s = from; s < x.ring_seq; ++s) {
    if (len - pos < 240) break;
    if (s != from) pos = put(buf, len, pos, ",");
    pos = put_crossing(buf, len, pos, x.ring[s & (XPROBE_RING - 1)], true);
  }
  return put(buf, len, pos, "]}");
}

// Writes a name and object pair without outer braces; xprobe_counters_json supplies those. A
// cur_frame of -1 means no call was counted.
int xprobe_counter_json(char* buf, int len, const char* name, XprobeCounter* c) {
  if (!buf || len <= 0 || !c) return 0;
  buf[0] = '\0';
  int pos = put(buf, len, 0, "\"%s\":{\"max_per_frame\":%u,\"cur_frame\":%d,\"cur_count\":%u,\"history\":[", name,
                c->max_per_frame, static_cast<int32_t>(c->cur_frame), c->cur_count);
  const uint64_t n = c->seq < 32 ? c->seq : 32;
  for (uint64_t s = c->seq - n; s < c->seq; ++s) {
    if (len - pos < 96) break;
    const XprobeHistory& h = c->history[s & 31];
    pos = put(buf, len, pos, "%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", s == c->seq - n ? "" : ",", h.f, h.n,
              static_cast<unsigned long long>(h.cyc));
  }
  return put(buf, len, pos, "]}");
}

int xprobe_counters_json(char* buf, int len) {
  if (!buf || len <= 0) return 0;
  int pos = put(buf, len, 0, "{");
  const struct {
    const char* name;
    XprobeCounter* c;
  } rows[] = {{"reentry_interp_8001A954", &g_xprobe_reentry_interp_8001A954},
              {"dispatch_8001A954", &g_xprobe_dispatch_8001A954},
              {"dispatch_80046264", &g_xprobe_dispatch_80046264}};
  for (size_t i = 0; i < 3; ++i) {
    if (i) pos = put(buf, len, pos, ",");
    // The counter writer returns the length of its own part, so it is added to pos. pos stays at
    // or below len - 1, which leaves the callee at least one byte for its terminator.
    pos += xprobe_counter_json(buf + pos, len - pos, rows[i].name, rows[i].c);
  }
  return put(buf, len, pos, "}");
}

void boundary_probes_reset() {
  segment_miss_reset();
  for (XprobeCounter* c : {&g_xprobe_reentry_interp_8001A954, &g_xprobe_dispatch_8001A954, &g_xprobe_dispatch_80046264})
    *c = XprobeCounter{{}, 0, 0, 0xFFFFFFFFu, 0};
  // The ring's memory is kept over the reset, since a fresh Xprobe would lose the pointer and leak
  // it. Its old records are out of reach because ring_seq starts at 0 again. The watch list and
  // thresholds are cleared too, and the next check reads them from the environment.
  XprobeCrossing* ring = g_xp.ring;
  g_xp = Xprobe{};
  g_xp.ring = ring;
}
