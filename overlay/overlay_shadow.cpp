// Shadow comparison: in diff mode a candidate is not trusted blindly. The call
// runs in the interpreter for real with its memory operations recorded, then
// the native function runs on a copy of the starting context against a replay
// of that record, and the two outcomes are compared field by field. A
// candidate that matches 32 times is trusted; one that diverges never runs
// natively again.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/verify_journal.h"
#include "gpu/gte.h"
#include "gpu/gte_geometry.h"
#include "overlay/biosmod.h"
#include "overlay/overlay_diag.h"
#include "overlay/overlay_internal.h"

// One call is run twice, and only the interpreter's run counts for the guest. overlay_shadow_run
// saves the execution switches, lets the interpreter work on the live context, then enters a chain
// of replay layers around a native run on a copy and leaves them again. The verdict adjusts the
// candidate's pass count or state and may add to a bounded log, which the JSON functions print.
// When control leaves a comparison midway, the escape functions undo the setup in place of the
// normal tail. All of this shares one state object, which has room for a single comparison at a
// time.
OverlayCandidate* overlay_candidate_mut(int32_t index);
OverlayFlushFn overlay_owner_flush(int32_t owner);

namespace {

// The globals as they stood before the comparison. A finished run puts back only the gate, period
// and native switch from here; an abandoned one puts back all eight.
struct Saved {
  bool irq_gate;
  uint32_t irq_period;
  int32_t native_exec, exec_phase, resume_flag;
  uint32_t current_func, irq_gate_counter;
  uint64_t irq_skipped;
};

struct ShadowState {
  uint8_t in_shadow = 0;
  // The candidate's index while its native half runs and -1 at other times, so it also tells the
  // two halves apart.
  int32_t shadow_native = -1;
  uint8_t shadow_escape = 0;
  // The exception entry count when the comparison began, which overlay_escape_flush uses to decide
  // whether an escape leaves it.
  uint64_t exc_entries = 0;
  Saved saved{};
  uint64_t shadow_calls = 0, divergences = 0, skipped_device = 0, interior_gated = 0;
  uint32_t escapes = 0, escapes_native = 0;
  // Set by the first divergence and kept until a reset, so later ones do not overwrite the
  // captured registers.
  bool captured = false;
  uint32_t captured_addr = 0;
  // Entries 0 to 31 are the general registers, 32 is hi and 33 is lo.
  uint32_t cap_native[34], cap_interp[34];
  std::vector<DivergenceRecord> log;
};
ShadowState g_sh;

OverlayFlushFn g_shadow_flush = nullptr;
// The write hook takes two arguments and the owner's flush takes none, so this adapts one to the
// other and ignores both values.
void shadow_flush_trampoline(uint32_t, uint32_t) {
  if (g_shadow_flush) g_shadow_flush();
}

// The first field where the two contexts differ: kind and index (-1 when the
// kind has none).
int compare(const CpuContext& n, const CpuContext& i, int32_t* index) {
  *index = -1;
  if (n.pc != i.pc) return 1;
  // The comma expression stores the index and then returns the kind. If v0 and hi both differ, the
  // result is kind 2 with index 2, and hi is not reported.
  for (int r = 0; r < 32; ++r)
    if (n.gpr[r] != i.gpr[r]) return *index = r, 2;
  if (n.hi != i.hi) return 3;
  if (n.lo != i.lo) return 4;
  for (int r = 0; r < 32; ++r)
    if (n.cop0[r] != i.cop0[r]) return *index = r, 5;
  for (int r = 0; r < 32; ++r)
    if (n.gte_data[r] != i.gte_data[r]) return *index = r, 6;
  for (int r = 0; r < 32; ++r)
    if (n.gte_ctrl[r] != i.gte_ctrl[r]) return *index = r, 7;
  // Ready times can be compared as they are, because the native half's cycle replay is entered
  // with the interpreter's start time.
  if (n.hilo_ready_cycle != i.hilo_ready_cycle) return 8;
  if (n.gte_ready_cycle != i.gte_ready_cycle) return 9;
  for (int b = 0; b < static_cast<int>(sizeof n.delay_slots); ++b)
    if (n.delay_slots[b] != i.delay_slots[b]) return *index = b, 10;
  if (n.delay_cursor != i.delay_cursor) return 11;
  if (n.last_load_reg != i.last_load_reg) return 12;
  if (n.pending_load_reg != i.pending_load_reg) return 13;
  if (n.pending_load_latency != i.pending_load_latency) return 14;
  return 0;
}

// Covers just the switches that the run itself changed; the counters, phase and resume flag are
// left to the caller.
void restore_saved() {
  g_ovl.irq_gate = g_sh.saved.irq_gate;
  g_ovl.irq_period = g_sh.saved.irq_period;
  g_ovl.native_exec = g_sh.saved.native_exec;
}

}  // namespace

bool overlay_in_shadow() {
  return g_sh.in_shadow != 0;
}

int32_t overlay_shadow_native() {
  return g_sh.shadow_native;
}

void overlay_count_interior_gated() {
  ++g_sh.interior_gated;
}

int32_t overlay_set_diff_mode(int32_t flag) {
  g_ovl.diff_mode = flag ? 1 : 0;
  return flag;
}

void overlay_set_diff_addr(uint32_t addr) {
  g_ovl.diff_addr = addr;
}

// The call has been carried out when this returns, whatever the verdict: the interpreted result
// stays in ctx, and the native half works on a copy.
void overlay_shadow_run(CpuContext* ctx, uint32_t addr, int32_t ci) {
  OverlayCandidate& c = *overlay_candidate_mut(ci);
  g_sh.in_shadow = 1;
  g_sh.exc_entries = safepoint_exception_entries();
  g_sh.saved = Saved{g_ovl.irq_gate, g_ovl.irq_period, g_ovl.native_exec, g_exec_phase, g_exec_resume_flag,
                     g_current_func, g_ovl.irq_gate_counter, g_ovl.irq_skipped};
  // Interrupt checks from native code are suppressed; the interpreted half
  // cannot go native.
  g_ovl.irq_gate = true;
  // The gate on with period 0 is the pair that irq_poll_due reads as skipping each poll.
  g_ovl.irq_period = 0;
  g_ovl.native_exec = 0;
  g_sh.shadow_escape = 0;

  // Taken before the interpreter changes ctx in place, because the native half must begin from the
  // same registers.
  const CpuContext before = *ctx;
  const uint32_t ret = ctx->gpr[31];
  const uint64_t start = cycle_now();
  const bool snap = icache_snapshot_save() != 0;
  // Recording starts only if the instruction cache snapshot was taken, so a complete record
  // implies that a snapshot exists.
  const bool record = snap && ovl_verify_record_begin() != 0;
  dispatch_call(ctx, addr, ret);
  uint32_t ops = 0, exc = 0;
  const bool complete = record && ovl_verify_record_end(&ops, &exc) != 0;
  ++g_sh.shadow_calls;
  const CpuContext interp = *ctx;
  const uint64_t interp_end = cycle_now();
  // These globals are read now because the native half will change them; they are put back once it
  // is done.
  const uint32_t func_after = g_current_func;
  const int32_t resume_after = g_exec_resume_flag;
  const uint32_t gate_counter_after = g_ovl.irq_gate_counter;
  const uint64_t skipped_after = g_ovl.irq_skipped;
  // Without a full record there is nothing to replay. The interpreted result stands and the
  // candidate gets neither a pass nor a failure.
  if (!complete) {
    ++g_sh.skipped_device;
    if (snap) icache_snapshot_drop();
    g_sh.in_shadow = 0;
    restore_saved();
    return;
  }

  CpuContext copy = before;
  // Each layer is entered only if the one before it succeeded, and each result is kept so that the
  // matching leave call is made only for a layer that was entered. Native code runs only with all
  // four in place.
  const bool replay = ovl_verify_replay_begin() != 0;
  const bool swapped = replay && icache_snapshot_swap() != 0;
  const bool cycles = swapped && cycle_replay_enter(start) != 0;
  const bool pgxp = cycles && pgxp_overlay_enter() != 0;
  bool ran = false;
  uint64_t native_end = start;
  const uint32_t phase_after_interp = static_cast<uint32_t>(g_exec_phase);
  if (pgxp) {
    g_sh.shadow_native = ci;
    const BusWriteHook saved_hook = g_bus_write_hook;
    // An owner without a flush gets no hook at all. Otherwise the hook is called once by hand
    // after the function returns, before the previous hook is put back.
    g_shadow_flush = overlay_owner_flush(c.owner);
    g_bus_write_hook = g_shadow_flush ? &shadow_flush_trampoline : nullptr;
    g_exec_phase = 2;
    // Zero marks a plain return. If the function leaves another address here, the loop below
    // carries on from it.
    copy.pc = 0;
    c.fn(&copy);
    if (g_bus_write_hook) g_bus_write_hook(0, 0);
    g_bus_write_hook = saved_hook;
    g_shadow_flush = nullptr;
    // Follows the calls that native code hands back, until the address is 0 or the return address,
    // or the resume flag is raised. The bound of 8192 keeps a native run that never gets back from
    // hanging the comparison.
    for (int n = 0; n < 8192 && copy.pc != 0 && copy.pc != ret && !g_exec_resume_flag; ++n) {
      const uint32_t pc = copy.pc;
      copy.pc = 0;
      g_exec_phase = 3;
      biosmod_call(&copy, pc, ret);
    }
    g_sh.shadow_native = -1;
    ran = true;
  }
  // Goes back to the phase left by the interpreted run, not to the one saved at the start.
  g_exec_phase = static_cast<int32_t>(phase_after_interp);
  if (pgxp) pgxp_overlay_leave();
  if (cycles) native_end = cycle_replay_leave();
  icache_snapshot_restore();
  DivergenceRecord rec{};
  bool replay_clean = false;
  if (replay)
    replay_clean = ovl_verify_replay_end(&rec.replay_ops, reinterpret_cast<uint32_t*>(&rec.trace_kind), &rec.trace_pc,
                                         &rec.trace_addr, &rec.trace_expected, &rec.trace_actual) != 0;
  icache_snapshot_drop();
  // What the native half changed of the run's globals is the interpreted run's again.
  g_current_func = func_after;
  g_exec_resume_flag = resume_after;
  g_ovl.irq_gate_counter = gate_counter_after;
  g_ovl.irq_skipped = skipped_after;

  int32_t index = -1;
  // 16 stands unless the native half ran and its replay was clean, so a layer that could not be
  // entered also counts as a divergence.
  int kind = 16;
  if (ran && replay_clean) {
    kind = compare(copy, interp, &index);
    // Both lengths are measured from the same start: with start 1000, ends of 1240 and 1250 give
    // 240 against 250, and so kind 15. This and the escape test apply only when the contexts
    // match.
    if (kind == 0 && native_end - start != interp_end - start) kind = 15;
    if (kind == 0 && g_sh.shadow_escape) kind = 18;
  }
  if (kind == 0) {
    // The count stops at 32, the number of matches needed for trust.
    if (c.diff_passes < 32) ++c.diff_passes;
  } else {
    // One mismatch throws away all earlier passes, even 31 of them.
    c.diff_passes = 0;
    c.device_touch = 1;
    ++g_sh.divergences;
    // An escape during the native half also moves the candidate to state 2. The registered count
    // drops only if it was in state 0, and it cannot go below zero.
    if (g_sh.shadow_escape && c.state != 2) {
      if (c.state == 0 && g_ovl_stats.registered > 0) --g_ovl_stats.registered;
      c.state = 2;
      overlay_log("blacklist shadow scheduler divergence 0x%08X", c.addr);
    }
    if (!g_sh.captured) {
      g_sh.captured = true;
      g_sh.captured_addr = c.addr;
      std::memcpy(g_sh.cap_native, copy.gpr, sizeof copy.gpr);
      std::memcpy(g_sh.cap_interp, interp.gpr, sizeof interp.gpr);
      g_sh.cap_native[32] = copy.hi;
      g_sh.cap_native[33] = copy.lo;
      g_sh.cap_interp[32] = interp.hi;
      g_sh.cap_interp[33] = interp.lo;
    }
    // Sixteen records for one address and 512 in all, so a candidate that keeps diverging cannot
    // fill the log. The divergence counter still rises when no record is added.
    int same_addr = 0;
    for (const DivergenceRecord& r : g_sh.log) same_addr += r.addr == c.addr;
    if (g_sh.log.size() < 512 && same_addr < 16) {
      rec.seq = g_sh.shadow_calls;
      rec.addr = c.addr;
      rec.kind = kind;
      rec.index = index;
      rec.cycle_native = native_end - start;
      rec.cycle_interp = interp_end - start;
      rec.trace_ops = ops;
      // The register fields mean something only for kind 2; for other kinds the number is -1 and
      // both values are 0.
      rec.reg = kind == 2 ? index : -1;
      rec.reg_native = kind == 2 ? copy.gpr[index] : 0;
      rec.reg_interp = kind == 2 ? interp.gpr[index] : 0;
      rec.hi = kind == 3;
      rec.lo = kind == 4;
      rec.ram_off = -1;
      g_sh.log.push_back(rec);
    }
  }
  g_ovl.irq_gate = g_sh.saved.irq_gate;
  g_ovl.irq_period = g_sh.saved.irq_period;
  g_sh.in_shadow = 0;
  g_ovl.native_exec = g_sh.saved.native_exec;
}

// Clean-up for a comparison that will not reach its normal tail. It makes each leave and drop call
// without checking which layers were entered.
void overlay_shadow_end() {
  // The candidate loses its passes only if its own native code was running; an escape from the
  // interpreted half is not held against it.
  if (g_sh.shadow_native >= 0) {
    if (OverlayCandidate* c = overlay_candidate_mut(g_sh.shadow_native)) {
      c->diff_passes = 0;
      c->device_touch = 1;
    }
  }
  pgxp_overlay_leave();
  cycle_replay_leave();
  icache_snapshot_drop();
  ovl_verify_reset();
  ++g_sh.escapes;
  if (g_sh.shadow_native >= 0) {
    ++g_sh.escapes_native;
    gte_geometry_resume();
  }
  // restore_saved covers three values, and the lines below put back the other five, so the globals
  // read as they did before the comparison.
  restore_saved();
  g_exec_phase = g_sh.saved.exec_phase;
  g_exec_resume_flag = g_sh.saved.resume_flag;
  g_current_func = g_sh.saved.current_func;
  g_ovl.irq_gate_counter = g_sh.saved.irq_gate_counter;
  g_ovl.irq_skipped = g_sh.saved.irq_skipped;
  g_sh.in_shadow = 0;
  // Cleared late because the tests above still need to know which half was running.
  g_sh.shadow_native = -1;
  g_shadow_flush = nullptr;
}

int32_t overlay_shadow_escape() {
  // Acts only in the native half. The raised resume flag ends the loop over handed-back calls, and
  // the escape mark turns an otherwise equal result into kind 18. In the interpreted half it
  // returns 0 and changes nothing.
  if (g_sh.in_shadow && g_sh.shadow_native >= 0) {
    g_sh.shadow_escape = 1;
    g_exec_resume_flag = 1;
    return 1;
  }
  return 0;
}

void overlay_escape_flush(uint64_t entry_count) {
  // The hook is cleared before it is called, so a bus write made during the flush cannot enter it
  // again.
  if (BusWriteHook hook = g_bus_write_hook) {
    g_bus_write_hook = nullptr;
    hook(0, 0);
  }
  // Ends the comparison only if it began at or above the given entry count: one begun at 3 ends
  // for 2 or 3 but goes on for 4.
  if (g_sh.in_shadow && g_sh.exc_entries >= entry_count) overlay_shadow_end();
}

void overlay_shadow_deadline(uint64_t entry_count) {
  overlay_escape_flush(entry_count);
}

// Like overlay_escape_flush but without the entry count test, so a comparison in flight is ended
// whatever its level.
void overlay_shadow_finish() {
  if (BusWriteHook hook = g_bus_write_hook) {
    g_bus_write_hook = nullptr;
    hook(0, 0);
  }
  if (g_sh.in_shadow) overlay_shadow_end();
}

void overlay_shadow_stats(uint64_t* out_calls, uint64_t* out_divergences, uint32_t* out_captured_addr) {
  if (out_calls) *out_calls = g_sh.shadow_calls;
  if (out_divergences) *out_divergences = g_sh.divergences;
  if (out_captured_addr) *out_captured_addr = g_sh.captured ? g_sh.captured_addr : 0;
}

void overlay_shadow_counts(uint64_t* skipped_device, uint64_t* interior_gated, uint32_t* escapes,
                           uint32_t* escapes_native) {
  if (skipped_device) *skipped_device = g_sh.skipped_device;
  if (interior_gated) *interior_gated = g_sh.interior_gated;
  if (escapes) *escapes = g_sh.escapes;
  if (escapes_native) *escapes_native = g_sh.escapes_native;
}

int32_t overlay_divergence_count() {
  return static_cast<int32_t>(g_sh.log.size());
}

// Returns null outside the log. The pointer leads into a vector, so it must not be kept across
// another comparison or a reset, which can move or free the records.
const DivergenceRecord* overlay_divergence_at(int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < g_sh.log.size() ? &g_sh.log[index] : nullptr;
}

// Discards the saved switches without putting them back; in overlay_runtime_reset, state_defaults
// has already set those fields anew.
void overlay_shadow_reset() {
  g_sh = ShadowState{};
  g_shadow_flush = nullptr;
}

int32_t overlay_shadow_json(char* out, size_t size) {
  char head[512];
  std::snprintf(head, sizeof head,
                "{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,"
                "\"interior_gated\":%llu,\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,"
                "\"records\":[",
                g_ovl.diff_mode, static_cast<unsigned long long>(g_sh.shadow_calls),
                static_cast<unsigned long long>(g_sh.divergences), static_cast<unsigned long long>(g_sh.skipped_device),
                static_cast<unsigned long long>(g_sh.interior_gated), g_sh.in_shadow, g_ovl.native_exec, g_sh.escapes,
                g_sh.escapes_native);
  // Records are formatted one by one and handed over as separate strings, with overlay_json_emit
  // joining them to the head and tail within the caller's size.
  std::vector<std::string> items;
  for (const DivergenceRecord& r : g_sh.log) {
    char item[768];
    std::snprintf(item, sizeof item,
                  "{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
                  "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\","
                  "\"ram_interp\":\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,"
                  "\"replay_ops\":%u,\"trace_kind\":%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\","
                  "\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
                  static_cast<unsigned long long>(r.seq), r.addr, r.kind, r.index, r.reg, r.reg_native, r.reg_interp,
                  r.hi, r.lo, static_cast<long long>(r.ram_off), r.ram_native, r.ram_interp,
                  static_cast<unsigned long long>(r.cycle_native), static_cast<unsigned long long>(r.cycle_interp),
                  r.trace_ops, r.replay_ops, r.trace_kind, r.trace_pc, r.trace_addr, r.trace_expected,
                  r.trace_actual);
    items.emplace_back(item);
  }
  return overlay_json_emit(out, size, head, items, "]}");
}

int32_t overlay_shadow_detail_json(char* out, size_t size) {
  static const char* const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                         "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                         "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
  char head[64];
  std::snprintf(head, sizeof head, "{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", g_sh.captured ? 1 : 0,
                g_sh.captured ? g_sh.captured_addr : 0);
  std::vector<std::string> items;
  // The captured test sits in the loop condition, so the register list is empty until a first
  // divergence has been stored.
  for (int r = 0; g_sh.captured && r < 32; ++r) {
    // Registers that agree are left out, while hi and lo are printed in the tail whether they
    // differ or not.
    if (g_sh.cap_native[r] == g_sh.cap_interp[r]) continue;
    char item[128];
    std::snprintf(item, sizeof item, "{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", r,
                  kNames[r], g_sh.cap_native[r], g_sh.cap_interp[r]);
    items.emplace_back(item);
  }
  char tail[160];
  std::snprintf(tail, sizeof tail,
                "],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":"
                "\"0x%08X\"}}",
                g_sh.cap_native[32], g_sh.cap_interp[32], g_sh.cap_native[33], g_sh.cap_interp[33]);
  return overlay_json_emit(out, size, head, items, tail);
}
