// Trace recorders and instrumentation rings (see recorders.h). Record paths
// are one masked store and an increment; formatting happens only in readers.
#include "diag/recorders.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "diag/dbg_hooks.h"
#include "core/hooks/diagnostics.h"
#include "core/safe_fmt.h"

// Collects evidence about the running guest in fixed-size tables and rings, and hands it out as
// copies, table pointers, JSON or CSV. Most recorders pair a running total with a ring: the total
// numbers the entries, picks the slot and tells readers how much is still held. The parity and
// card recorders also set bits in this mask, which is nonzero while either of them wants to see
// guest stores. The state is file-wide and unlocked, and the reset calls clear it recorder by
// recorder.
int32_t g_store_recorders_armed = 0;

namespace {

inline uint32_t frame32() {
  return static_cast<uint32_t>(g_frame_counter);
}

// ---- parity ----
struct WatchState {
  // Describes the last store seen on one watched word: who wrote it, when, and which thread was
  // current.
  uint32_t writer;
  uint64_t cycle;
  uint32_t frame, tcb;
};
// A zero g_par_tcb records every thread, and a zero g_par_trigger means no trigger.
uint32_t g_par_tcb, g_par_trigger, g_par_off_a, g_par_off_b;
uint32_t g_par_watch[8];  // six used; eight so the store lanes index it directly
int g_par_watch_count;
WatchState g_par_ws[6];
uint32_t g_par_cur_tcb;
ParityTransition g_par_ring[PARITY_RING];
ParityTransition g_par_store_ring[PARITY_RING];
// These totals keep counting past the ring size. The slot is the total masked with PARITY_RING -
// 1, so the ring size must stay a power of two.
uint64_t g_par_total, g_par_store_total;
int g_par_enabled, g_par_frozen;

// What every guest store checks, in one cache line: the watched words as eight
// lanes of physical ranges [lo, hi). A lane that is unused, or every lane while
// the trace is off or frozen, holds the empty range [~0, 0), which no store
// overlaps, so the store path is one branch-free compare of all lanes. The
// lanes hold the addresses with the top bit flipped, so that signed compares
// (the ones the vector unit has) order them as unsigned ones.
typedef int32_t Lanes4 __attribute__((vector_size(16)));
struct alignas(64) ParityStoreLanes {
  Lanes4 lo[2], hi[2];
};
ParityStoreLanes g_par_lanes;

// Flipping the top bit maps 0 to the lowest signed value and 0xFFFFFFFF to the highest, so
// unsigned order survives a signed compare.
inline int32_t lane_key(uint32_t address) {
  return static_cast<int32_t>(address ^ 0x80000000u);
}

// Rebuilds the lanes and the parity bit of the store mask from the watch list and the enabled and
// frozen flags. It must run after any change to one of these, or the store path goes on testing
// the old ranges.
void parity_lanes_update() {
  const bool live = g_par_enabled && !g_par_frozen;
  bool any = false;
  for (int i = 0; i < 8; ++i) {
    // The mask drops the segment bits, so mirrors of one word compare equal: 0x80001000 and
    // 0xA0001000 both give the lane [0x1000, 0x1004).
    const uint32_t w = g_par_watch[i] & 0x1FFFFFFFu;
    const bool on = live && i < g_par_watch_count && g_par_watch[i];
    any = any || on;
    g_par_lanes.lo[i / 4][i % 4] = lane_key(on ? w : ~0u);
    g_par_lanes.hi[i / 4][i % 4] = lane_key(on ? w + 4 : 0u);
  }
  if (any)
    g_store_recorders_armed |= STORE_RECORDER_PARITY;
  else
    g_store_recorders_armed &= ~STORE_RECORDER_PARITY;
}

void copy_watch_state(ParityTransition& r) {
  for (int i = 0; i < 6; ++i) {
    r.wwpc[i] = g_par_ws[i].writer;
    r.wwcy[i] = g_par_ws[i].cycle;
    r.wwf[i] = g_par_ws[i].frame;
    r.wwt[i] = g_par_ws[i].tcb;
  }
}

// Tests two half-open ranges. With 0x1000 watched, a 4-byte store at 0x0FFE overlaps, while one at
// 0x1004 only touches the end and does not. The caller must already have masked a to a physical
// address.
bool overlaps(uint32_t watched, uint32_t a, uint32_t width) {
  const uint32_t w = watched & 0x1FFFFFFFu;
  return a < w + 4 && w < a + width;
}

// Copies the newest entries, oldest first, limited by n, by what was recorded and by the ring
// size. With total 10, capacity 8 and n 4, it reads slots 6, 7, 0 and 1. The mask needs a
// power-of-two capacity.
template <typename T>
uint32_t copy_newest(const T* ring, uint64_t total, uint32_t capacity, T* out, uint32_t n) {
  if (!out || n == 0) return 0;
  uint64_t take = n;
  if (take > total) take = total;
  if (take > capacity) take = capacity;
  for (uint64_t i = 0; i < take; ++i) out[i] = ring[(total - take + i) & (capacity - 1)];
  return static_cast<uint32_t>(take);
}

// ---- devtrace ----
DevtraceEvent g_dev_ring[DEVTRACE_RING];
uint64_t g_dev_total;
int g_dev_armed;

// ---- gcp ----
GcpRow g_gcp_ring[GCP_RING];
uint64_t g_gcp_total;
uint32_t g_gcp_period;
uint64_t g_gcp_next;  // the scheduler's next sample point
bool g_gcp_next_set;

// ---- cards ----
CardReadRecord g_card_reads[32];
// Unlike the write ring below, this table does not wrap: it keeps the first 32 reads after a
// reset.
uint32_t g_card_read_len;
uint64_t g_card_read_seq;
// Holds one card byte, with the card state that went with it, until a guest store of the same byte
// value is seen.
struct {
  int armed;
  uint8_t byte;
  uint16_t state;
  uint8_t idx, slot;
} g_card_latch;
CardDataWrite g_card_writes[4096];
uint64_t g_card_write_seq;
uint32_t g_card_write_next;

// ---- stack samples ----
struct StackSample {
  uint32_t frame, kb;
};
StackSample g_stack_now, g_stack_ring[512];
uint32_t g_stack_max_kb, g_stack_count;

const char* event_kind_name(uint16_t kind) {
  static const char* const kNames[] = {"NONE",         "IRQ_DELIVER", "IRQ_GATE", "ISTAT_RAISE",
                                       "ISTAT_CHANGE", "DMA_KICK",    "DMA_DONE", "MODE",
                                       "DMA_SCHED",    "ENQ",         "DEQ"};
  // The upper bound is the last index of kNames, so a new kind needs both a name and a higher
  // bound.
  return kind >= 1 && kind <= 10 ? kNames[kind] : "NONE";
}
const char* event_mode_name(uint8_t mode) {
  return mode == 1 ? "STATIC" : mode == 2 ? "NATIVE_OVERLAY" : mode == 3 ? "INTERP" : "UNKNOWN";
}
size_t event_entry_text(char* out, size_t cap, const EventRingEntry& e) {
  return safe_format(
      out, cap,
      "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
      "\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"detail\":%u,\"aux\":\"0x%08X\"}",
      (unsigned long long)e.seq, (unsigned long long)e.cycle, event_kind_name(e.kind), event_mode_name(e.mode), e.pc,
      e.func, e.ovl, e.istat, e.imask, e.detail, e.aux);
}

}  // namespace

PcPairBucket g_pc_pairs[PC_PAIR_BUCKETS];
PcPairFirst g_pc_pair_first;
RaTripwire g_ra_tripwire;
// Counts the buckets in use, so it rises only when a pair claims an empty one.
static uint32_t g_pc_pair_distinct;

// ---- parity trace ---------------------------------------------------------

void parity_trace_configure(uint32_t tcb, uint32_t trigger, uint32_t offset_a, uint32_t offset_b, const uint32_t* watch,
                            int watch_count) {
  g_par_tcb = tcb;
  g_par_trigger = trigger;
  g_par_off_a = offset_a;
  g_par_off_b = offset_b;
  // The clamp to 6 matches g_par_ws and the per-row watch arrays; the last two lanes exist only to
  // fill the vectors.
  g_par_watch_count = watch_count < 0 ? 0 : watch_count > 6 ? 6 : watch_count;
  std::memset(g_par_ws, 0, sizeof g_par_ws);
  std::memset(g_par_watch, 0, sizeof g_par_watch);
  if (watch)
    for (int i = 0; i < g_par_watch_count; ++i) g_par_watch[i] = watch[i];
  // The old store rows stay in memory, but readers are bounded by the total and no longer see
  // them. The transition ring and its total are left alone.
  g_par_store_total = 0;
  parity_lanes_update();
}
void parity_trace_enable(int on) {
  g_par_enabled = on != 0;
  // The gate bit follows the enabled flag alone. A frozen trace leaves it set and is turned away
  // inside parity_trace_record.
  exec_gate_put(EXEC_GATE_PARITY_TRACE, g_par_enabled != 0);
  parity_lanes_update();
}
// Empties both rings and lifts a trigger's freeze, but keeps the enabled flag and the
// configuration, so an enabled trace starts recording again at once.
void parity_trace_reset() {
  g_par_total = 0;
  g_par_frozen = 0;
  std::memset(g_par_ring, 0, sizeof g_par_ring);
  g_par_store_total = 0;
  std::memset(g_par_store_ring, 0, sizeof g_par_store_ring);
  std::memset(g_par_ws, 0, sizeof g_par_ws);
  g_par_cur_tcb = 0;
  parity_lanes_update();
}
int parity_trace_enabled() {
  return g_par_enabled;
}
int parity_trace_frozen() {
  return g_par_frozen;
}
uint64_t parity_trace_total() {
  return g_par_total;
}
uint64_t parity_store_total() {
  return g_par_store_total;
}
const char* parity_kind_name(uint32_t kind) {
  static const char* const kNames[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
  return kind <= 6 ? kNames[kind] : "?";
}

void parity_trace_record(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         uint32_t (*read_word)(CpuContext*, uint32_t), CpuContext* ctx) {
  if (!read_word || !g_par_enabled || g_par_frozen) return;
  // The current thread is found in two steps: the word at 0x108 is a pointer, and the word it
  // points to is the thread's address. A null pointer gives thread 0.
  const uint32_t p = read_word(ctx, 0x108);
  const uint32_t cur = p ? read_word(ctx, p) : 0;
  // Stored before the filter below, so that watch hits name the right thread even when its
  // transitions are not recorded.
  g_par_cur_tcb = cur;
  if (g_par_tcb && cur != g_par_tcb) return;
  ParityTransition& r = g_par_ring[g_par_total & (PARITY_RING - 1)];
  r = ParityTransition{};
  r.seq = g_par_total;
  r.frame = frame32();
  r.kind = static_cast<uint32_t>(kind);
  r.cycle = cycle_now();
  r.cur_tcb = cur;
  r.pc = pc;
  r.ra = ra;
  r.sp = sp;
  // Both offsets are relative to the configured thread, so without one these fields stay 0.
  if (g_par_tcb) {
    r.epc = read_word(ctx, g_par_tcb + g_par_off_a);
    r.state = read_word(ctx, g_par_tcb + g_par_off_b);
  }
  r.target = target;
  for (int i = 0; i < g_par_watch_count; ++i)
    if (g_par_watch[i]) r.w[i] = read_word(ctx, g_par_watch[i]);
  copy_watch_state(r);
  ++g_par_total;
  // The triggering row is already counted, so it stays in the ring as the newest one, with its
  // kind changed to 6. The freeze keeps the rows that led up to it from being overwritten, and
  // emptying the lanes stops store tracking too. Only parity_trace_reset lifts it.
  if (g_par_trigger && target == g_par_trigger) {
    r.kind = 6;
    g_par_frozen = 1;
    parity_lanes_update();
  }
}

namespace {
// The keys are the store's first and end addresses as lane_key gives them.
__attribute__((noinline)) void parity_watch_hit(int32_t key_a, int32_t key_end, uint32_t writer) {
  // One stamp serves all the lanes the store touches, so words written together carry the same
  // cycle.
  const WatchState now{writer, cycle_now(), frame32(), g_par_cur_tcb};
  // The vector test only told that some lane was hit; this repeats it lane by lane to find which.
  for (int i = 0; i < 6; ++i)
    if (key_a < g_par_lanes.hi[i / 4][i % 4] && g_par_lanes.lo[i / 4][i % 4] < key_end) g_par_ws[i] = now;
}
}  // namespace

void parity_watch_store(uint32_t address, uint32_t width, uint32_t writer) {
  const uint32_t a = address & 0x1FFFFFFFu;
  // A width of 0 is treated as one byte, since an empty range would miss a store at the start of a
  // watched word.
  const uint32_t end = a + (width ? width : 1);
  const int32_t ka = lane_key(a), ke = lane_key(end);
  // Adding a scalar to a zero vector copies it into all four lanes.
  const Lanes4 va = Lanes4{} + ka, ve = Lanes4{} + ke;
  const Lanes4 hit =
      ((va < g_par_lanes.hi[0]) & (g_par_lanes.lo[0] < ve)) | ((va < g_par_lanes.hi[1]) & (g_par_lanes.lo[1] < ve));
  // A matching lane is all ones, so viewing the result as two 64-bit halves and joining them gives
  // zero only when no lane matched.
  typedef uint64_t Halves __attribute__((vector_size(16)));
  const Halves h = (Halves)hit;
  if (__builtin_expect((h[0] | h[1]) == 0, 1)) return;
  parity_watch_hit(ka, ke, writer);
}

// Adds a row with the stored value to the store ring. The row reuses transition fields: pc is the
// writer, epc the unmasked address and target the value. The store is taken as 4 bytes wide.
void parity_watch_store_record(uint32_t address, uint32_t value, uint32_t writer) {
  if (!g_par_enabled || g_par_frozen) return;
  const uint32_t a = address & 0x1FFFFFFFu;
  for (int i = 0; i < g_par_watch_count; ++i) {
    if (!g_par_watch[i] || !overlaps(g_par_watch[i], a, 4)) continue;
    ParityTransition& r = g_par_store_ring[g_par_store_total & (PARITY_RING - 1)];
    r = ParityTransition{};
    r.seq = g_par_store_total;
    r.frame = frame32();
    r.cycle = cycle_now();
    r.pc = writer;
    r.epc = address;
    r.target = value;
    r.w[i] = value;
    // Copies the last stamp for this word. It describes the present store only if
    // parity_watch_store has already run for it; otherwise it describes the one before.
    r.wwpc[i] = g_par_ws[i].writer;
    r.wwcy[i] = g_par_ws[i].cycle;
    r.wwf[i] = g_par_ws[i].frame;
    r.wwt[i] = g_par_ws[i].tcb;
    ++g_par_store_total;
    // A store makes at most one row, for the first watch it overlaps.
    return;
  }
}

uint32_t parity_trace_copy(ParityTransition* out, uint32_t n) {
  return copy_newest(g_par_ring, g_par_total, PARITY_RING, out, n);
}
uint32_t parity_store_copy(ParityTransition* out, uint32_t n) {
  return copy_newest(g_par_store_ring, g_par_store_total, PARITY_RING, out, n);
}

// ---- device-event trace ---------------------------------------------------

void devtrace_enable(int on) {
  g_dev_armed = on != 0;
}
int devtrace_enabled() {
  return g_dev_armed;
}
uint64_t devtrace_total() {
  return g_dev_total;
}
// Leaves the armed flag as it is, so recording goes on from sequence 0.
void devtrace_reset() {
  g_dev_total = 0;
  std::memset(g_dev_ring, 0, sizeof g_dev_ring);
}
const char* devtrace_source_name(uint32_t source) {
  static const char* const kNames[] = {"vblank", "gpu",  "cdrom", "dma", "timer0", "timer1",
                                       "timer2", "sio0", "sio1",  "spu", "pio"};
  return source <= 10 ? kNames[source] : "?";
}
void devtrace_record(uint32_t source, uint32_t detail) {
  if (!g_dev_armed) return;
  // The clock first: fewer values live across its call.
  const uint64_t cycle = cycle_now();
  const uint64_t n = g_dev_total++;
  g_dev_ring[n & (DEVTRACE_RING - 1)] = {n, cycle, frame32(), source, detail};
}
uint32_t devtrace_copy(DevtraceEvent* out, uint32_t n) {
  return copy_newest(g_dev_ring, g_dev_total, DEVTRACE_RING, out, n);
}

// ---- pc-pair table --------------------------------------------------------

void pc_pair_counter_add(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp) {
  // The first pair is kept apart from the table and stays until pc_pair_reset, whatever later
  // pairs do to the counts.
  if (!g_pc_pair_first.set) {
    g_pc_pair_first = {site_ra, wild_pc, site_sp, guest_sp, frame32(), static_cast<uint32_t>(irq_context_active()), 1};
  }
  const uint32_t h = (site_ra * 433u) ^ (wild_pc * 567u);
  // Looks through up to 16 neighbouring buckets, wrapping at the table's end. An empty bucket
  // proves the pair is absent, because buckets are never freed one at a time; removing single
  // entries would break this.
  for (uint32_t i = 0; i < 16; ++i) {
    PcPairBucket& b = g_pc_pairs[(h + i) % PC_PAIR_BUCKETS];
    if (b.used && b.site_ra == site_ra && b.wild_pc == wild_pc) {
      ++b.count;
      return;
    }
    if (!b.used) {
      b = {site_ra, wild_pc, site_sp, guest_sp, 1, frame32(), 1};
      ++g_pc_pair_distinct;
      return;
    }
  }
  // With all 16 buckets taken by other pairs, the hit is added to the home bucket. The sum of the
  // counts still matches the number of calls, but that bucket's count then includes foreign pairs.
  ++g_pc_pairs[h % PC_PAIR_BUCKETS].count;
}

// Reports the bucket with the highest count; on a tie the earlier bucket wins. An empty table
// gives zeros, and null outputs are skipped.
void pc_pair_counter_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp, uint64_t* count,
                         uint32_t* distinct) {
  const PcPairBucket* top = nullptr;
  for (const PcPairBucket& b : g_pc_pairs)
    if (b.used && (!top || b.count > top->count)) top = &b;
  if (site_ra) *site_ra = top ? top->site_ra : 0;
  if (wild_pc) *wild_pc = top ? top->wild_pc : 0;
  if (site_sp) *site_sp = top ? top->site_sp : 0;
  if (guest_sp) *guest_sp = top ? top->guest_sp : 0;
  if (count) *count = top ? top->count : 0;
  if (distinct) *distinct = g_pc_pair_distinct;
}

// Also rearms the first-pair record and the return-address tripwire.
void pc_pair_reset() {
  std::memset(g_pc_pairs, 0, sizeof g_pc_pairs);
  g_pc_pair_distinct = 0;
  g_pc_pair_first = {};
  g_ra_tripwire = {};
}

void diag_first_event_note(CpuContext* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site) {
  // Latches the first time register 31, the return address, is found to be 1 when it was not 1
  // before. Later events are ignored until pc_pair_reset, so the origin is not overwritten.
  if (g_ra_tripwire.latched || prev_ra == 1 || !ctx || ctx->gpr[31] != 1) return;
  g_ra_tripwire = {1, site, pc, prev_ra, frame32(), static_cast<uint32_t>(irq_context_active()), ctx->gpr[29]};
}

// ---- guest call profiler --------------------------------------------------

void gcp_init() {
  const char* v = std::getenv("PSX_GCP_PERIOD");
  // Base 0 accepts decimal, hex and octal, so 0x1000 means 4,096. A value of 0, or text that is
  // not a number, turns the event-step sampling off.
  g_gcp_period = v && v[0] ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : 4096u;
  g_gcp_next_set = false;
}

// The scheduler's side: called on each event step with the current cycle.
void gcp_event_step(uint64_t now) {
  const uint64_t period = g_gcp_period;
  if (!period) return;
  // The first call only sets the next sample point. The second test catches a cycle count that has
  // jumped back, for example after a reset, which would otherwise silence sampling until the old
  // point was reached again.
  if (!g_gcp_next_set || g_gcp_next > now + period) {
    g_gcp_next = now + period;
    g_gcp_next_set = true;
    return;
  }
  if (now < g_gcp_next) return;
  // One late step stands for all the periods it passed. With a period of 4,096, a sample point at
  // 10,000 and now at 18,500, k is 3 and the next point is 22,288. The weight keeps the profile in
  // proportion to time.
  const uint64_t k = (now - g_gcp_next) / period + 1;
  g_gcp_next += k * period;
  gcp_sample(now, k > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(k));
}

void gcp_sample(uint64_t cycle, uint32_t weight) {
  // The row is built whole and stored once: one pass over a cold slot. The
  // interrupt flag is irq_context_active's own, read without the call. The
  // native overlay runtime reports no running function yet (native 0).
  g_gcp_ring[g_gcp_total & (GCP_RING - 1)] = {cycle,
                                              frame32(),
                                              g_cur_guest_block,
                                              g_cur_guest_fn,
                                              dbg_guest_ra(),
                                              0,
                                              g_current_func,
                                              weight,
                                              static_cast<uint8_t>(g_exec_phase),
                                              static_cast<uint8_t>(g_irq_context ? 1 : 0)};
  ++g_gcp_total;
}
uint32_t gcp_period() {
  return g_gcp_period;
}
uint64_t gcp_total() {
  return g_gcp_total;
}
uint64_t gcp_capacity() {
  return GCP_RING;
}
uint64_t gcp_oldest() {
  return g_gcp_total > GCP_RING ? g_gcp_total - GCP_RING : 0;
}
int gcp_row_get(uint64_t seq, GcpRow* out) {
  // A row can be read while its sequence number is below the total and at most GCP_RING behind it;
  // older slots have been reused.
  if (!out || seq >= g_gcp_total || g_gcp_total - seq > GCP_RING) return 0;
  *out = g_gcp_ring[seq & (GCP_RING - 1)];
  return 1;
}
int gcp_write_csv(const char* path, uint32_t frame_lo, uint32_t frame_hi, uint64_t* rows, uint64_t* weight_sum) {
  FILE* f = path ? std::fopen(path, "wb") : nullptr;
  if (!f) return 0;
  gcp_write_csv_stream(f, frame_lo, frame_hi, rows, weight_sum);
  // The close flushes buffered rows, so its result decides success.
  return std::fclose(f) == 0 ? 1 : 0;
}
// Writes the held rows whose frame lies in the range, both ends included, and leaves the stream
// open for the caller. The two outputs cover only the rows written.
void gcp_write_csv_stream(FILE* f, uint32_t frame_lo, uint32_t frame_hi, uint64_t* rows, uint64_t* weight_sum) {
  std::fputs("seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n", f);
  uint64_t n = 0, w = 0;
  for (uint64_t seq = gcp_oldest(); seq < g_gcp_total; ++seq) {
    GcpRow r;
    if (!gcp_row_get(seq, &r) || r.frame < frame_lo || r.frame > frame_hi) continue;
    std::fprintf(f, "%llu,%llu,%u,%u,%u,%u,%08X,%08X,%08X,%08X,%08X\n", (unsigned long long)seq,
                 (unsigned long long)r.cycle, r.frame, r.weight, r.phase, r.flags, r.block, r.fn, r.ra, r.native,
                 r.disp);
    ++n;
    w += r.weight;
  }
  if (rows) *rows = n;
  if (weight_sum) *weight_sum = w;
}
void gcp_reset_for_test() {
  g_gcp_total = 0;
  g_gcp_next_set = false;
  g_gcp_next = 0;
}

// ---- memory-card recorders ------------------------------------------------

void card_read_summary_record(uint8_t slot, uint8_t cmd, uint16_t sector, uint8_t checksum, uint8_t data_idx,
                              const uint8_t* buffer) {
  // A full table drops the read without using up a sequence number.
  if (g_card_read_len >= 32) return;
  CardReadRecord& r = g_card_reads[g_card_read_len];
  r = CardReadRecord{};
  r.seq = g_card_read_seq++;
  r.cycle = cycle_now();
  r.current_func = g_current_func;
  r.last_store_pc = g_last_store_pc;
  r.slot = slot;
  r.cmd = cmd;
  r.sector = sector;
  r.checksum = checksum;
  r.data_idx = data_idx;
  // A non-null buffer must have at least 16 readable bytes.
  if (buffer) std::memcpy(r.data, buffer, 16);
  ++g_card_read_len;
}
// Fills in the destination of the newest record, so it has to follow the read it belongs to.
void card_read_summary_set_dest(uint32_t address) {
  if (g_card_read_len) g_card_reads[g_card_read_len - 1].dest_ram = address;
}
// Hands out the live table, not a copy, so later records and resets show through the pointer.
uint32_t card_read_summary_get(CardReadRecord** table) {
  if (table) *table = g_card_reads;
  return g_card_read_len;
}
void card_read_summary_reset() {
  std::memset(g_card_reads, 0, sizeof g_card_reads);
  g_card_read_len = 0;
  g_card_read_seq = 0;
}
// Arming again replaces a byte still waiting. The mask bit tells the store path that this recorder
// wants to see stores.
void card_data_write_arm(uint8_t value, uint16_t mc_state, uint8_t mc_idx, uint8_t slot) {
  g_card_latch = {1, value, mc_state, mc_idx, slot};
  g_store_recorders_armed |= STORE_RECORDER_CARD;
}
int card_data_write_record(uint32_t address, uint32_t value, uint32_t width) {
  // Only the low byte is compared, so a word store of 0x12345678 matches a latched 0x78.
  if (!g_card_latch.armed || (value & 0xFF) != g_card_latch.byte) return 0;
  CardDataWrite& r = g_card_writes[g_card_write_next];
  r = {g_card_write_seq++, cycle_now(),      address,
       g_last_store_pc,    g_current_func,   value,
       g_card_latch.state, g_card_latch.idx, static_cast<uint8_t>(width),
       g_card_latch.slot};
  g_card_write_next = (g_card_write_next + 1) % 4096;
  // One match uses up the latch, so each armed byte yields at most one row.
  g_card_latch.armed = 0;
  g_store_recorders_armed &= ~STORE_RECORDER_CARD;
  return 1;
}
uint32_t card_data_writes_get(CardDataWrite** ring, uint64_t* total, uint32_t* next_index) {
  if (ring) *ring = g_card_writes;
  if (total) *total = g_card_write_seq;
  if (next_index) *next_index = g_card_write_next;
  // Until 4,096 writes have been made the rows start at index 0; after that next_index points at
  // the oldest one.
  return g_card_write_seq < 4096 ? static_cast<uint32_t>(g_card_write_seq) : 4096u;
}
void card_data_writes_reset() {
  std::memset(g_card_writes, 0, sizeof g_card_writes);
  g_card_write_seq = 0;
  g_card_write_next = 0;
  // Also drops a waiting byte, so a store after the reset cannot complete a latch armed before it.
  g_card_latch.armed = 0;
  g_store_recorders_armed &= ~STORE_RECORDER_CARD;
}

// ---- stack-depth samples --------------------------------------------------

void stack_profile_frame(uint32_t frame, uint64_t stack_base, uint64_t stack_pos) {
  // The stack grows down, so the depth is base minus position: 20,480 bytes give 20 KB. A position
  // at or above the base counts as 0.
  const uint32_t kb = stack_base > stack_pos ? static_cast<uint32_t>((stack_base - stack_pos) / 1024) : 0;
  g_stack_now = {frame, kb};
  // A new deepest use is always kept; otherwise one sample every 128 frames.
  if (kb > g_stack_max_kb || (frame & 0x7F) == 0) g_stack_ring[g_stack_count++ % 512] = g_stack_now;
  // Raised only after the ring test above, which needs the old maximum to recognise a new deepest
  // use.
  if (kb > g_stack_max_kb) g_stack_max_kb = kb;
}

void stack_profile_sample_now() {
  // The base is looked up once per thread and then reused. If the lookup fails it stays 0, the
  // sample reads 0 KB and the next call tries again.
  static thread_local uint64_t base = 0;
  if (!base) {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    // pthread_attr_getstack gives the lowest address, so adding the size yields the end the stack
    // grows from.
    base = reinterpret_cast<uintptr_t>(addr) + size;
  }
  // The address of a local stands in for the stack pointer.
  int here = 0;
  stack_profile_frame(frame32(), base, reinterpret_cast<uintptr_t>(&here));
}

int stack_profile_json(char* buf, int len) {
  if (!buf || len <= 0) return 0;
  const size_t cap = static_cast<size_t>(len);
  const uint32_t n = g_stack_count < 512 ? g_stack_count : 512;
  size_t pos = 0;
  buf[0] = '\0';
  safe_append(buf, cap, &pos, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
              g_stack_now.frame, g_stack_now.kb, g_stack_max_kb, 128u, n);
  for (uint32_t i = 0; i < n; ++i) {
    // The longest sample takes 33 characters, so 48 spare bytes leave room for it and for the
    // closing brackets. Stopping early keeps the JSON well formed in a short buffer.
    if (pos + 48 >= cap) break;
    // Starts at the oldest held sample. After 600 samples n is 512, so the first one read is
    // number 88.
    const StackSample& s = g_stack_ring[(g_stack_count - n + i) % 512];
    safe_append(buf, cap, &pos, "%s{\"f\":%u,\"kb\":%u}", i ? "," : "", s.frame, s.kb);
  }
  safe_append(buf, cap, &pos, "]}");
  return static_cast<int>(pos);
}

void stack_profile_reset() {
  g_stack_now = {};
  g_stack_max_kb = 0;
  g_stack_count = 0;
  std::memset(g_stack_ring, 0, sizeof g_stack_ring);
}

// ---- overlay event ring readers ---------------------------------------------

int event_ring_json(std::string* out) {
  out->assign("[");
  // The total is read once, so the range, the separators and the returned count agree with each
  // other.
  const uint64_t total = g_event_ring_total;
  const uint64_t from = total > EVENT_RING ? total - EVENT_RING : 0;
  char line[512];
  for (uint64_t s = from; s < total; ++s) {
    event_entry_text(line, sizeof line, g_event_ring[s & (EVENT_RING - 1)]);
    if (s != from) out->append(",\n");
    out->append(line);
  }
  out->append("]\n");
  return static_cast<int>(total - from);
}

int event_ring_write_file(const char* path) {
  FILE* f = std::fopen(path ? path : "event_ring.json", "w");
  if (!f) return -1;
  std::string text;
  const int entries = event_ring_json(&text);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The close comes first in the condition, so it happens even after a short write. A result of 0
  // means an empty ring, and -1 a failure.
  return std::fclose(f) == 0 && ok ? entries : -1;
}

int event_ring_tail_json(char* buf, int len, int n) {
  if (!buf || len <= 0) return 0;
  if (n <= 0) n = 256;
  const size_t cap = static_cast<size_t>(len);
  const uint64_t total = g_event_ring_total;
  uint64_t from = total > static_cast<uint64_t>(n) ? total - static_cast<uint64_t>(n) : 0;
  // A request larger than the ring is cut to the entries still held.
  if (total - from > EVENT_RING) from = total - EVENT_RING;
  size_t pos = 0;
  buf[0] = '\0';
  safe_append(buf, cap, &pos, "{\"total\":%llu,\"events\":[", (unsigned long long)total);
  char line[512];
  for (uint64_t s = from; s < total; ++s) {
    // The 600 spare bytes cover a full 512-byte line, its comma and the closing brackets. Entries
    // go out oldest first, so a short buffer loses the newest ones, while the total field still
    // shows the full count.
    if (pos + 600 >= cap) break;
    event_entry_text(line, sizeof line, g_event_ring[s & (EVENT_RING - 1)]);
    safe_append(buf, cap, &pos, "%s%s", s == from ? "" : ",", line);
  }
  safe_append(buf, cap, &pos, "]}");
  return static_cast<int>(pos);
}
