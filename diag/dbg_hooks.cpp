// Debug hooks, probes and small recorders (see dbg_hooks.h).
#include "diag/dbg_hooks.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/hooks/diagnostics.h"
#include "diag/latency.h"
#include "diag/recorders.h"
#include "core/safe_fmt.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"
#include "gl/gl_renderer.h"
#include "diag/dbg_paths.h"
#include "platform/thread_start.h"

// Keeps fixed-size, in-memory records of what the running guest does, plus overrides that feed
// values back to it. Most recorders are globals changed in place: a record call files an event in
// a ring, a slot table or a probe state, and readers get it through small accessors or straight
// from the extern globals. The profiler differs, as its own thread samples the current execution
// phase about once a millisecond into atomic counters. The pad functions answer polls from one
// shared override state, and the capture functions write a picture of the displayed frame and
// freeze the trace rings around that moment.
CpuContext* g_dbg_cpu_context = nullptr;

ProfSlot g_prof_slots[PROF_SLOTS];
std::atomic<uint64_t> g_prof_total_samples, g_prof_total_interp, g_prof_total_native, g_prof_total_static;
ProfHotTable g_prof_hot_static, g_prof_hot_native;

// The order follows CycWatchState's fields: capacity 16, then a last target and last cycle of all
// ones. A target is masked to 29 bits before it is compared, so the first call can't be taken for
// a repeat of an earlier one.
CycWatchState g_cyc_watch{0, 0, 0, 0, 0, 0, 0, 16, 0, 0xFFFFFFFFu, ~0ull, {}};
DirtyBreakState g_dirty_break;
int32_t g_read_watch_armed = 0;
uint32_t g_read_watch_lo, g_read_watch_hi;
int64_t g_record_frame = -1;
uint32_t g_record_count, g_record_overflow;
FrameAccessRecord* g_frame_records;

PcProbeSlot g_pc_probe[PC_PROBE_SLOTS];
int32_t g_pc_probe_count, g_pc_probe_armed;
uint32_t g_pc_probe_limit = 32;

DbgPadOverride g_dbg_pad;

constexpr uint64_t kFpSeed = 0x14650FB0739D0383ull;
FrameFingerprintState g_frame_fp{kFpSeed, kFpSeed, 0, 0, kFpSeed, 0, kFpSeed, 0, 0};
uint8_t g_frame_fp_reset_armed;

CaptureMark g_capture_mark;

namespace {

// Entry seq sits at seq % 65536, so the ring holds the newest 65536. With a total of 70000 the
// newest is seq 69999 in slot 4463, and the oldest one left is seq 4464 in the slot after it.
UnknownDispatchEntry g_ud_ring[65536];
uint64_t g_ud_total;
// A count of 0 marks the slot as free, not phys, so a target at physical address 0 can be counted
// too. Slots are not given back once taken, which lets a search stop at the first free one.
struct UdSlot {
  uint32_t phys;
  uint64_t count;
};
UdSlot g_ud_distinct[1024];
uint32_t g_ud_distinct_count;

BiosCallEntry g_bc_ring[65536];
uint64_t g_bc_total;
BiosCallDistinct g_bc_distinct[2048];
uint32_t g_bc_distinct_count;

int32_t g_fmv_quiet = 0;
// -1 means the environment has not been read yet; after that it holds 0 or 1.
int32_t g_fmv_quiet_env = -1;

inline uint32_t frame32() {
  return static_cast<uint32_t>(g_frame_counter);
}

// Probes are kept as physical addresses, so 0x80044580 and 0x44580 share one slot. An address that
// masks to 0 is skipped, which also drops text that parses to no number. Duplicates are ignored,
// and so is anything new once all 16 slots are taken.
void pc_probe_add(uint32_t value) {
  if ((value & 0x1FFFFFFFu) == 0) return;
  const uint32_t phys = value & 0x1FFFFFFFu;
  for (int i = 0; i < g_pc_probe_count; ++i)
    if (g_pc_probe[i].pc == phys) return;
  if (g_pc_probe_count >= PC_PROBE_SLOTS) return;
  g_pc_probe[g_pc_probe_count++].pc = phys;
}

void add_all(const uint32_t* pcs, size_t n) {
  for (size_t i = 0; i < n; ++i) pc_probe_add(pcs[i]);
}

}  // namespace

// Forward: the fingerprint ring lives with the frame history.
void frame_fingerprint_ring_clear();

void dbg_set_cpu_context(CpuContext* ctx) {
  g_dbg_cpu_context = ctx;
  gcp_init();
}
void dbg_retire_cpu_context() {
  // The run's context lives in a frame that is about to end; the exit report
  // still shows its last registers, from this copy.
  static CpuContext last;
  // A second call finds the copy already registered and leaves it alone; with no context there is
  // nothing to keep. The copy is static, so the pointer stays valid after the run's frame is gone.
  if (!g_dbg_cpu_context || g_dbg_cpu_context == &last) return;
  last = *g_dbg_cpu_context;
  g_dbg_cpu_context = &last;
}

// ---- profiler ----

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
void bump(std::atomic<uint32_t>& v) { v.store(v.load(kRelaxed) + 1, kRelaxed); }
void bump(std::atomic<uint64_t>& v) { v.store(v.load(kRelaxed) + 1, kRelaxed); }
}  // namespace

// One writer (the profiler thread), so a load and a store count without a
// locked add.
void prof_hot_add(ProfHotTable& t, uint32_t address) {
  // Address 0 is the mark of an empty slot, so it can't be stored as a key.
  if (!address) return;
  // Dropping the two low bits spreads word-aligned addresses. For 0x80010010 the low part gives 4
  // * 2481 = 9924, and 9924 % 4096 = 1732, so the search covers slots 1732 to 1747. The 32-bit
  // wrap of the product does no harm because 4096 is a power of two.
  const uint32_t home = ((address / 4) * 2481u) % PROF_HOT_SIZE;
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t s = (home + i) % PROF_HOT_SIZE;
    const uint32_t held = t.addr[s].load(kRelaxed);
    if (held == address) {
      bump(t.count[s]);
      return;
    }
    // Addresses are not removed one at a time, so an empty slot proves that this one is not stored
    // further along the run.
    if (held == 0) {
      t.count[s].store(1, kRelaxed);
      t.addr[s].store(address, kRelaxed);
      return;
    }
  }
  // All 16 slots belong to other addresses. The sample is counted as dropped, so a reader can tell
  // how much the table leaves out.
  bump(t.drops);
}

void prof_hot_clear(ProfHotTable& t) {
  for (uint32_t i = 0; i < PROF_HOT_SIZE; ++i) {
    t.addr[i].store(0, kRelaxed);
    t.count[i].store(0, kRelaxed);
  }
  t.drops.store(0, kRelaxed);
}

// A slot is reused every 64 seconds and zeroed by the first sample of its new second. Tick 70500
// is second 70 and lands in slot 6, replacing the counts of second 6. If no sample arrives in some
// second, its slot keeps older counts, so a reader has to check the slot's second field. The
// running totals are not touched by this reset.
void dbg_profiler_sample(uint64_t tick_ms) {
  const uint64_t second = tick_ms / 1000;
  ProfSlot& slot = g_prof_slots[second % PROF_SLOTS];
  if (slot.second.load(kRelaxed) != second) {
    for (std::atomic<uint32_t>* c : {&slot.samples, &slot.interp, &slot.native, &slot.stat, &slot.gpu, &slot.in_irq})
      c->store(0, kRelaxed);
    slot.second.store(second, kRelaxed);
  }
  bump(slot.samples);
  bump(g_prof_total_samples);
  // Phases outside 1 to 4 add only to samples, so the phase counts may sum to less than the
  // samples. Phase 4 has a count per second but no running total.
  const int32_t phase = __atomic_load_n(&g_exec_phase, __ATOMIC_RELAXED);
  if (phase == 1) {
    bump(slot.interp);
    bump(g_prof_total_interp);
  } else if (phase == 2) {
    bump(slot.native);
    bump(g_prof_total_native);
    // The native overlay runtime names no running function yet.
  } else if (phase == 3) {
    bump(slot.stat);
    bump(g_prof_total_static);
    prof_hot_add(g_prof_hot_static, __atomic_load_n(&g_cur_guest_fn, __ATOMIC_RELAXED));
  } else if (phase == 4) {
    bump(slot.gpu);
  }
  // Counted on top of the phase, not instead of it: one sample can be in both interp and in_irq.
  if (irq_context_active()) bump(slot.in_irq);
}

void dbg_profiler_start() {
  static std::once_flag once;
  // The exception is caught inside the callable, so call_once sees a normal return and a failed
  // start is not tried again later.
  std::call_once(once, [] {
    try {
      thread_start([] {
        for (;;) {
          usleep(1000);
          timespec t{};
          clock_gettime(CLOCK_MONOTONIC, &t);
          dbg_profiler_sample(static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000);
        }
      }).detach();
    } catch (...) {
      // No profiler: its commands answer with empty windows.
    }
  });
}

// ---- unknown dispatches ----

void unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  const uint64_t seq = g_ud_total++;
  g_ud_ring[seq % 65536] = {seq, addr, phys, ra, a0, a1, frame32()};
  // Each step looks at a pair of neighbouring slots and then moves on by two, so 512 steps reach
  // all 1024 slots. Once the table is full, a new target still goes into the ring and the total
  // but gets no count of its own.
  uint32_t k = phys / 4;
  for (int step = 0; step < 512; ++step, k += 2) {
    for (uint32_t s : {k % 1024, (k + 1) % 1024}) {
      if (g_ud_distinct[s].phys == phys && g_ud_distinct[s].count) {
        ++g_ud_distinct[s].count;
        return;
      }
      if (g_ud_distinct[s].count == 0) {
        g_ud_distinct[s] = {phys, 1};
        ++g_ud_distinct_count;
        return;
      }
    }
  }
}
uint64_t unknown_dispatch_total() {
  return g_ud_total;
}
// The index is a ring slot, not an age: the newest entry is at total - 1. A slot not yet written
// reads as zeros, so callers must compare with the total.
UnknownDispatchEntry* unknown_dispatch_entry(UnknownDispatchEntry* out, uint32_t index) {
  if (out) *out = g_ud_ring[index % 65536];
  return out;
}
uint64_t unknown_dispatch_distinct_count(uint32_t phys) {
  for (const UdSlot& s : g_ud_distinct)
    if (s.count && s.phys == phys) return s.count;
  return 0;
}
uint32_t unknown_dispatch_distinct() {
  return g_ud_distinct_count;
}
uint64_t recent_fn_total() {
  return 0;
}
uint32_t recent_fn_at(uint64_t) {
  return 0;
}

// ---- BIOS calls ----

void bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                     uint32_t ra) {
  const uint64_t seq = g_bc_total++;
  g_bc_ring[seq % 65536] = {
      seq, table, index, func,           a0,        a1,
      a2,  a3,    ra,    g_current_func, frame32(), static_cast<uint8_t>(irq_context_active() ? 1 : 0)};
  // Both the table and the index feed the hash. Table 0xA0 with index 0x3F gives 0x28 ^ 27279 =
  // 27303, and modulo 2048 that is slot 679, then 680, then the pair from 681. The 1024 steps of
  // two slots cover the whole table; a new pair that finds it full is left out of the distinct
  // counts.
  uint32_t k = (table / 4) ^ (index * 433u);
  for (int step = 0; step < 1024; ++step, k += 2) {
    for (uint32_t s : {k % 2048, (k + 1) % 2048}) {
      BiosCallDistinct& d = g_bc_distinct[s];
      if (d.count == 0) {
        d = {table, index, 1};
        ++g_bc_distinct_count;
        return;
      }
      if (d.table == table && d.index == index) {
        ++d.count;
        return;
      }
    }
  }
}
uint64_t bioscall_total() {
  return g_bc_total;
}
const BiosCallEntry* bioscall_ring() {
  return g_bc_ring;
}
const BiosCallDistinct* bioscall_distinct_table(uint32_t* distinct) {
  if (distinct) *distinct = g_bc_distinct_count;
  return g_bc_distinct;
}

// ---- cycle watch and dirty break ----

void cyc_watch_arm(uint32_t anchor, uint32_t end, uint32_t capacity) {
  CycWatchState& w = g_cyc_watch;
  w.armed = 0;
  w.anchor = anchor;
  w.anchor_phys = anchor & 0x1FFFFFFFu;
  w.end = end;
  w.end_phys = end & 0x1FFFFFFFu;
  w.in_window = 0;
  w.window_start = 0;
  w.capacity = capacity < 1 ? 1 : capacity > 1024 ? 1024 : capacity;
  w.count = 0;
  w.last_target = 0xFFFFFFFFu;
  w.last_cycle = ~0ull;
  std::memset(w.hits, 0, sizeof w.hits);
  w.armed = 1;
}

int cyc_watch_arm_from_env() {
  const char* v = std::getenv("PSX_CYC_WATCH");
  if (!v || !v[0]) return 0;
  char* end_ptr = nullptr;
  const uint32_t anchor = static_cast<uint32_t>(std::strtoul(v, &end_ptr, 0));
  // The first parse stops at the dash, and the end address is read from behind it: "0x1000-0x1080"
  // gives anchor 0x1000 and end 0x1080. Without a dash the end is 0.
  const uint32_t end = end_ptr && *end_ptr == '-' ? static_cast<uint32_t>(std::strtoul(end_ptr + 1, nullptr, 0)) : 0;
  uint32_t cap = 16;
  if (const char* n = std::getenv("PSX_CYC_WATCH_N")) {
    // Parsed as a signed 64-bit value and clamped before narrowing, so -5 becomes 1 instead of
    // wrapping to a huge count.
    const long long want = std::strtoll(n, nullptr, 0);
    cap = want < 1 ? 1 : want > 1024 ? 1024 : static_cast<uint32_t>(want);
  }
  cyc_watch_arm(anchor, end, cap);
  std::printf("quillrune: cyc_watch armed from boot pc=0x%08X end=0x%08X n=%u\n", anchor, end, g_cyc_watch.capacity);
  std::fflush(stdout);
  return 1;
}

int32_t cyc_watch_on_call(uint32_t target, CpuContext* ctx) {
  CycWatchState& w = g_cyc_watch;
  if (w.armed) {
    const uint32_t c = target & 0x1FFFFFFFu;
    const uint64_t now = cycle_now();
    // The same target seen again at the same cycle count is one call reported twice and is logged
    // once.
    if (!(c == w.last_target && now == w.last_cycle)) {
      w.last_target = c;
      w.last_cycle = now;
      if (w.end) {
        // While a window is open, further anchor calls do not restart it. An anchor at cycle 1000
        // and an end at cycle 1450 store a hit of 450 cycles. In plain mode the hit holds the
        // absolute cycle count instead.
        if (w.in_window) {
          if (c == w.end_phys) {
            if (w.count < w.capacity) {
              w.hits[w.count] = {w.count, c, now - w.window_start};
              ++w.count;
            }
            w.in_window = 0;
            if (w.count >= w.capacity) w.armed = 0;
          }
        } else if (c == w.anchor_phys) {
          w.window_start = now;
          w.in_window = 1;
        }
      } else if (c == w.anchor_phys) {
        if (w.count < w.capacity) {
          w.hits[w.count] = {w.count, c, now};
          ++w.count;
        }
        if (w.count >= w.capacity) w.armed = 0;
      }
    }
  }
  DirtyBreakState& b = g_dirty_break;
  // Compares the unmasked target with a half-open range, and works whether or not the cycle watch
  // is armed. It fires once and then disarms, so the registers of the first match stay until it is
  // armed again. The return value 1 tells the caller that this call matched.
  if (b.armed && b.lo <= target && target < b.hi) {
    b.armed = 0;
    ++b.hits;
    b.target = target;
    b.ra = ctx ? ctx->gpr[31] : 0;
    b.a0 = ctx ? ctx->gpr[4] : 0;
    b.a1 = ctx ? ctx->gpr[5] : 0;
    b.a2 = ctx ? ctx->gpr[6] : 0;
    b.a3 = ctx ? ctx->gpr[7] : 0;
    b.sp = ctx ? ctx->gpr[29] : 0;
    b.frame = frame32();
    return 1;
  }
  return 0;
}

void read_watch_record(uint32_t offset, uint32_t value) {
  if (offset < g_read_watch_lo || offset >= g_read_watch_hi) return;
  // A negative g_record_frame means no frame is chosen. The sign test has to come first, since the
  // cast would turn -1 into a huge frame number.
  if (g_record_frame < 0 || static_cast<uint64_t>(g_record_frame) != g_frame_counter) return;
  if (g_record_count >= FRAME_RECORD_CAPACITY) {
    ++g_record_overflow;
    return;
  }
  // The buffer is allocated by the first access that passes the filters. If that fails the access
  // is dropped without being counted, and the next one tries again.
  if (!g_frame_records) {
    g_frame_records = new (std::nothrow) FrameAccessRecord[FRAME_RECORD_CAPACITY];
    if (!g_frame_records) return;
  }
  g_frame_records[g_record_count++] = {4, offset, value, 0, 0, cycle_now()};
}

// ---- PC probes ----

void pc_probe_clear() {
  std::memset(g_pc_probe, 0, sizeof g_pc_probe);
  g_pc_probe_count = 0;
  g_pc_probe_armed = 0;
}

void pc_probe_add_list(const char* text) {
  if (!text || !text[0]) return;
  // strtok_r writes into the text it splits, so it works on a copy; characters past the first 511
  // are not read.
  char copy[512];
  std::strncpy(copy, text, 511);
  copy[511] = '\0';
  char* save = nullptr;
  for (char* tok = strtok_r(copy, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
    pc_probe_add(static_cast<uint32_t>(std::strtoul(tok, nullptr, 0)));
}

void pc_probe_preset_2() {
  static const uint32_t k[] = {0x44580, 0x440A0, 0x44120, 0x44154, 0x441A8, 0x441C0, 0x44268, 0x44DA4};
  add_all(k, 8);
}
void pc_probe_preset_3() {
  static const uint32_t k[] = {0x6A52C, 0x6A564, 0x6A57C, 0x6A590, 0x6A5B4, 0x6A610, 0x6A69C, 0x6A6B8};
  add_all(k, 8);
}
void pc_probe_preset_4() {
  static const uint32_t k[] = {0x6A608, 0x23094, 0x53E10, 0x440A0, 0x44580, 0x441A8, 0x52F98, 0x444EC, 0x44DA4};
  add_all(k, 9);
}
void pc_probe_preset_5() {
  static const uint32_t k[] = {0x6AAF0, 0x6AB58, 0x6ACE0, 0x6A52C, 0x6A608, 0x6AE90, 0x6AD20, 0x44580};
  add_all(k, 8);
}
void pc_probe_preset_default() {
  static const uint32_t k[] = {0x44580, 0x44C80, 0x44CB0, 0x44CDC, 0x44D10, 0x44D18, 0x44DA4, 0x44E58, 0x44EC8};
  add_all(k, 9);
}

// With neither variable set, existing probes and their limit are left alone. Otherwise the preset
// goes in first and the list fills what remains: the default preset takes 9 of the 16 slots,
// leaving 7. An intro value starting with 0 is off, and one that is not a listed number picks the
// default preset.
void pc_probe_arm_from_env() {
  const char* intro = std::getenv("PSX_VX_INTRO_PROBE");
  const char* list = std::getenv("PSX_PC_PROBE");
  const bool intro_on = intro && intro[0] && intro[0] != '0';
  if (intro_on || (list && list[0])) {
    pc_probe_clear();
    // Matches the 48 entries of PcProbeSlot::samples; a higher limit would need a larger array.
    g_pc_probe_limit = 48;
  }
  if (intro_on) {
    switch (std::strtol(intro, nullptr, 0)) {
      case 2:
        pc_probe_preset_2();
        break;
      case 3:
        pc_probe_preset_3();
        break;
      case 4:
        pc_probe_preset_4();
        break;
      case 5:
        pc_probe_preset_5();
        break;
      default:
        pc_probe_preset_default();
        break;
    }
  }
  pc_probe_add_list(list);
  if (g_pc_probe_count > 0) {
    g_pc_probe_armed = 1;
    std::printf("quillrune: pc_probe armed (%d pcs)\n", g_pc_probe_count);
    std::fflush(stdout);
  }
}

// ---- pad overrides ----

int32_t dbg_pad_override_buttons() {
  DbgPadOverride& p = g_dbg_pad;
  if (p.route_active && p.route_step < p.route_count && g_frame_counter >= p.route_start) {
    const int32_t result = p.route[p.route_step].buttons;
    // Zero polls left means the step is held without a countdown.
    if (p.route_polls == 0) return result;
    // The buttons were read before this countdown, so the last poll of a step still returns that
    // step. With 2 polls left, this call and the next return the current step, and the third
    // returns the following one.
    if (--p.route_polls == 0) {
      if (++p.route_step < p.route_count)
        p.route_polls = p.route[p.route_step].frames;
      else
        p.route_active = 0;
    }
    return result;
  }
  const int32_t result = p.pad1_buttons;
  // A pad1_polls of 0 holds the buttons until they are changed. With 1, this poll still gets the
  // buttons and the next one gets -1.
  if (result >= 0 && p.pad1_polls > 0 && --p.pad1_polls == 0) p.pad1_buttons = -1;
  return result;
}
int32_t dbg_pad2_override_buttons() {
  DbgPadOverride& p = g_dbg_pad;
  const int32_t result = p.pad2_buttons;
  if (result >= 0 && p.pad2_polls > 0 && --p.pad2_polls == 0) p.pad2_buttons = -1;
  return result;
}
// Packs one axis per byte, lx lowest and ry highest, so four centred sticks give 0x80808080. The
// output is untouched when the override is off.
int32_t dbg_pad_override_analog(uint32_t* axes) {
  const DbgPadOverride& p = g_dbg_pad;
  if (!p.analog_on) return 0;
  if (axes)
    *axes = static_cast<uint32_t>(p.lx) | static_cast<uint32_t>(p.ly) << 8 | static_cast<uint32_t>(p.rx) << 16 |
            static_cast<uint32_t>(p.ry) << 24;
  return 1;
}
int32_t dbg_pad_override_triggers(int32_t* lt, int32_t* rt) {
  const DbgPadOverride& p = g_dbg_pad;
  if (!p.triggers_on) return 0;
  if (lt) *lt = p.lt;
  if (rt) *rt = p.rt;
  return 1;
}
// Despite its name it sets no override: it copies the stored host input out. Null outputs are
// skipped, and on a return of 0 none is written.
int32_t dbg_set_input_override(uint16_t* buttons, uint32_t* axes, uint8_t* lt, uint8_t* rt) {
  const DbgPadOverride& p = g_dbg_pad;
  if (p.host_on != 1) return 0;
  if (buttons) *buttons = p.host_buttons;
  if (axes)
    *axes = static_cast<uint32_t>(p.hlx) | static_cast<uint32_t>(p.hly) << 8 | static_cast<uint32_t>(p.hrx) << 16 |
            static_cast<uint32_t>(p.hry) << 24;
  if (lt) *lt = p.hlt;
  if (rt) *rt = p.hrt;
  return 1;
}
int32_t dbg_initial_pad_type() {
  return g_dbg_pad.pad_type;
}
int32_t dbg_turbo_active() {
  return g_dbg_pad.turbo ? 1 : 0;
}

// ---- FMV-quiet, fingerprint, small hooks ----

int32_t fmv_quiet_set(int32_t on) {
  if (g_fmv_quiet_env < 0) {
    const char* v = std::getenv("PSX_DEBUG_FMV_QUIET");
    g_fmv_quiet_env = !v || v[0] != '0' ? 1 : 0;
  }
  g_fmv_quiet = on != 0 && g_fmv_quiet_env ? 1 : 0;
  return g_fmv_quiet;
}
int32_t fmv_quiet_active() {
  return g_fmv_quiet;
}
void fmv_quiet_reset_for_test() {
  g_fmv_quiet = 0;
  g_fmv_quiet_env = -1;
}

// Does nothing unless armed, and uses the arming up, so repeated calls clear the state once. The
// values must match the initial ones of g_frame_fp, or fingerprints after a reset would differ
// from those of a fresh start.
void frame_fingerprint_reset() {
  if (!g_frame_fp_reset_armed) return;
  g_frame_fp_reset_armed = 0;
  g_frame_fp = {kFpSeed, kFpSeed, 0, 0, kFpSeed, 0, kFpSeed, 0, 0};
  frame_fingerprint_ring_clear();
}

void guest_fn_set_current(uint32_t address) {
  g_cur_guest_fn = address;
}

int32_t ce_profile_json(char* buf, int32_t size) {
  if (!buf || size <= 0) return 0;
  const size_t n = safe_format(buf, static_cast<size_t>(size),
                               "{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,\"trip\":{\"frame\":0,"
                               "\"kb\":0,\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}");
  return n < static_cast<size_t>(size) ? static_cast<int32_t>(n) : 0;
}

// ---- capture mark ----

void capture_mark_freeze() {
  // While frozen, further calls change nothing, so the first mark's frame and path last until the
  // release. A mark at frame 120 names its picture capture_mark_120_wide.png.
  CaptureMark& m = g_capture_mark;
  if (m.frozen) return;
  m.frame = g_frame_counter;
  ++m.count;
  std::snprintf(m.wide_path, sizeof m.wide_path, "capture_mark_%llu_wide.png", (unsigned long long)m.frame);
  // A failed picture does not stop the mark; it only leaves wide_ok at 0.
  m.wide_ok = wide_frame_png_write(m.wide_path, nullptr, nullptr) == nullptr ? 1 : 0;
  m.frozen = 1;
  gpu_capture_mark("capture_mark");
  rings_freeze_set(1);
  gpu_timeline_freeze(1);
}

// Allows the next mark. The frame, count and path of the last one stay readable.
void capture_mark_release() {
  g_capture_mark.frozen = 0;
  rings_freeze_set(0);
  gpu_timeline_freeze(0);
}

// The renderer backends name no wide compositor yet: every wide frame ends
// at that step, before any file is touched.
// The displayed frame with its widescreen margins, as a PNG inside the debug
// folder (path is a name relative to it).
const char* wide_frame_png_write(const char* path, int32_t* width, int32_t* height) {
  sync_cpu();
  if (!backend_has_wide_display()) return "active backend has no wide compositor";
  const int extra = ws_nw_extra_total();
  if (extra < 1) return "native-wide not engaged (extra=0; need a wide game frame)";
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  if (d.disabled || d.width == 0 || d.height == 0) return "display disabled";
  const int scale = backend_get_scale() < 1 ? 1 : backend_get_scale();
  const int split = ws_split_wide_width();
  // A split width replaces the whole sum and is not added to it. Without one, a 320 wide display
  // with 106 extra columns at scale 2 gives (320 + 106) * 2 = 852 pixels.
  const int w = (split > 0 ? split : static_cast<int>(d.width) + extra) * scale;
  const int origin = split > 0 ? ws_split_origin_x() : static_cast<int>(d.display_x);
  const int h = static_cast<int>(d.height) * scale;
  std::vector<uint32_t> pixels;
  std::vector<uint8_t> rgb;
  // The buffers grow with the square of the scale, so running out of memory is reported as text
  // like the other failures and does not leave as an exception.
  try {
    pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    rgb.resize(pixels.size() * 3);
  } catch (const std::bad_alloc&) {
    return "alloc failed";
  }
  // The pitch is in bytes, four per pixel, while the origin, display_y and height are passed
  // unscaled.
  if (backend_render_wide_display(pixels.data(), w * 4, origin, static_cast<int>(d.display_y), static_cast<int>(d.height)) < 1)
    return "no wide surface for displayed buffer";
  // Drops the top byte and stores red, green, blue: 0x00112233 becomes 0x11, 0x22, 0x33.
  for (size_t i = 0; i < pixels.size(); ++i) {
    rgb[3 * i] = static_cast<uint8_t>(pixels[i] >> 16);
    rgb[3 * i + 1] = static_cast<uint8_t>(pixels[i] >> 8);
    rgb[3 * i + 2] = static_cast<uint8_t>(pixels[i]);
  }
  if (const char* failed = dbg_debug_png_write(path ? path : "", rgb, w, h)) return failed;
  // The sizes are set only once the file is written, so a caller must not read them after an error
  // text.
  if (width) *width = w;
  if (height) *height = h;
  return nullptr;
}

// ---- empty hooks ----

void restore_trace_record(int32_t, uint32_t, uint32_t) {}
void thread_trace_record(int, CpuContext*, uint32_t, uint32_t, uint32_t) {}
void sio_trace_record(uint32_t, uint32_t, uint32_t) {}
void mmio_read_trace(uint32_t, uint32_t, uint32_t) {}
void mmio_write_trace(uint32_t, uint32_t, uint32_t) {}
void dispatch_trace_hook() {}
void bios_dispatch_trace_hook(uint32_t) {}
void bios_host_nop_hook() {}

// A hook point the BIOS dispatcher keeps for every table hit; this system
// records nothing there.
void bios_dispatch_hit_hook(uint32_t) {}
