// Verify journal and lockstep windows. Everything runs on the guest thread.
#include "core/verify_journal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/events.h"
#include "core/hooks/diagnostics.h"

// Uses the same numbers as Journal::phase: 0 off, 1 record, 2 replay. The read and write hooks
// test this one, the begin and end calls test both or the phase.
ExecGateSwitch<int32_t, EXEC_GATE_VERIFY_MODE> g_ovl_verify_mode{0};
ExecGateSwitch<int32_t, EXEC_GATE_VERIFY_REPLAY> g_ovl_verify_replaying{0};
ExecGateSwitch<uint32_t, EXEC_GATE_LOCKSTEP> g_lockstep_func_live{0};

namespace {

struct Mismatch {
  uint32_t kind, pc, addr, expected, actual;
};

// Recording and replay share this one buffer. Entries at or past count are left over from earlier
// recordings and mean nothing.
struct Journal {
  VerifyOp ops[VERIFY_JOURNAL_OPS];
  uint32_t count = 0;
  uint32_t replay_index = 0;
  int phase = 0;  // 0 none, 1 record, 2 replay
  // overflow and write_noted spoil a recording: record_end answers 0 and replay_begin refuses to
  // start. mismatch and extra_op belong to the replay and make replay_end answer 0.
  bool overflow = false, write_noted = false, mismatch = false, extra_op = false, exception = false;
  Mismatch first{};
  uint32_t note_pc = 0;  // set by a lockstep re-run before each instruction
};
Journal g_verify_journal;

struct DivergenceFunc {
  uint32_t found, kind, frame, entry, pc, addr, interp_expected, compiled_actual, reg;
  uint32_t trace_ops, replay_ops, steps, div_idx, op_count;
  VerifyOp ops[48];
};
struct DivergenceBlock {
  uint32_t found, kind, frame, block, pc, addr, interp_expected, compiled_actual, div_idx, op_count;
  VerifyOp ops[48];
};

// lo and hi are frame numbers, both inclusive, and hi of 0 means the window is off.
struct LockstepFunc {
  uint32_t lo = 0, hi = 0, record_only = 0;
  bool active = false, exception = false, captured = false;
  uint32_t armed_entry = 0, armed_compare = 0, armed_frame = 0;
  DivergenceFunc div{};
  LockstepFuncCounters c{};
};
struct LockstepBlock {
  uint32_t lo = 0, hi = 0, record_only = 0;
  uint64_t blocks_checked = 0;
  DivergenceBlock div{};
};
LockstepFunc g_lockstep_func;
LockstepBlock g_lockstep_block;

// Kept after every change of the function window's bounds or armed state.
void lockstep_func_live_update() {
  // An armed comparison keeps the switch up even if the window is closed meanwhile, so that
  // callers still reach lockstep_finish and the armed state is taken down.
  g_lockstep_func_live = (g_lockstep_func.hi != 0 || g_lockstep_func.active) ? 1u : 0u;
}

// The two reports number their kinds differently: 4 is "pc" here and "write-val" in the block
// table. A kind must be looked up in its own table, and the journal's mismatch kinds 1 to 3 are a
// third numbering.
constexpr const char* kFuncKinds[] = {
    "none",           "gpr",      "hi",         "lo", "pc", "write-val", "read-addr", "write-addr", "trace-exhausted",
    "trace-leftover", "path-cap", "unsupported"};
constexpr const char* kBlockKinds[] = {
    "none",    "reg", "hi", "lo", "write-val", "read-addr", "write-addr", "trace-exhausted", "compiled-extra-ops",
    "path-cap"};

// Keeps the first mismatch only, since later ones may merely follow from it. Kinds are 1 for a
// read that does not match the recorded operation, 2 for such a write and 3 for a write with a
// different value.
void note_mismatch(uint32_t kind, uint32_t expected, uint32_t actual, uint32_t addr) {
  Journal& j = g_verify_journal;
  if (j.mismatch) return;
  j.mismatch = true;
  j.first = {kind, j.note_pc, addr, expected, actual};
}

void append(uint8_t kind, uint32_t address, uint32_t size, uint32_t value) {
  Journal& j = g_verify_journal;
  // A full journal drops the operation and remembers that it did; count stays at 65536, so the
  // index can never leave the array.
  if (j.count >= VERIFY_JOURNAL_OPS) {
    j.overflow = true;
    return;
  }
  j.ops[j.count++] = {kind, static_cast<uint8_t>(size), address, value};
}

void set_out(uint32_t* p, uint32_t v) {
  if (p) *p = v;
}

// Appends with snprintf semantics but never past the buffer; returns the new
// position (at most len - 1).
int put(char* buf, int len, int pos, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int put(char* buf, int len, int pos, const char* fmt, ...) {
  if (!buf || len <= 0 || pos >= len - 1) return pos;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf + pos, static_cast<size_t>(len - pos), fmt, ap);
  va_end(ap);
  if (n < 0) return pos;
  // vsnprintf returns the untruncated length, which must be clamped. With len 10 and pos 6, a text
  // of 8 characters would give 14; three characters fit, the terminator sits at 9, and 9 is
  // returned. Later calls at that position then write nothing.
  return pos + n < len ? pos + n : len - 1;
}

int put_trace(char* buf, int len, int pos, const VerifyOp* ops, uint32_t count) {
  pos = put(buf, len, pos, "\"trace\":[");
  for (uint32_t i = 0; i < count && i < 48; ++i) {
    // Stops while there is still room, so no entry is cut in half: an entry with a one-digit size
    // takes at most 23 characters, which from 49 left leaves 26 for the closing brackets.
    if (len - pos <= 48) break;
    const VerifyOp& o = ops[i];
    pos = put(buf, len, pos, "%s\"%c%u:%08X=%08X\"", i ? "," : "", o.kind ? 'W' : 'R', o.size, o.address, o.value);
  }
  return put(buf, len, pos, "]");
}

}  // namespace

const char* lockstep_func_kind_name(uint32_t kind) {
  return kind < sizeof kFuncKinds / sizeof kFuncKinds[0] ? kFuncKinds[kind] : kFuncKinds[0];
}
const char* lockstep_block_kind_name(uint32_t kind) {
  return kind < sizeof kBlockKinds / sizeof kBlockKinds[0] ? kBlockKinds[kind] : kBlockKinds[0];
}

int ovl_verify_record_begin() {
  Journal& j = g_verify_journal;
  // Refuses while a recording, a replay or an armed lockstep comparison is in progress, because
  // all of them share the mode switch and the journal.
  if (j.phase != 0 || g_ovl_verify_mode != 0 || g_ovl_verify_replaying || g_lockstep_func.active) return 0;
  j.count = j.replay_index = 0;
  j.overflow = j.write_noted = j.mismatch = j.extra_op = j.exception = false;
  // Clearing the kind is enough to mark "no mismatch"; the other fields of first may be left from
  // an earlier replay and are meaningful only with a nonzero kind.
  j.first.kind = 0;
  j.phase = 1;
  g_ovl_verify_mode = 1;
  return 1;
}

int ovl_verify_record_end(uint32_t* ops, uint32_t* exception) {
  Journal& j = g_verify_journal;
  if (j.phase != 1) return 0;
  g_ovl_verify_mode = 0;
  j.phase = 0;
  set_out(ops, j.count);
  set_out(exception, j.exception ? 1 : 0);
  // Answers 1 only if the recording can be replayed. An exception is reported through its own
  // output and does not change this result.
  return !j.write_noted && !j.overflow;
}

int ovl_verify_replay_begin() {
  Journal& j = g_verify_journal;
  if (j.phase != 0 || g_ovl_verify_mode != 0 || g_ovl_verify_replaying || j.overflow || j.write_noted) return 0;
  // count and ops are kept, so one recording can be replayed several times. An empty recording is
  // accepted too, and then the first access of the replay counts as extra.
  j.replay_index = 0;
  j.mismatch = false;
  j.first.kind = 0;
  j.extra_op = false;
  j.phase = 2;
  g_ovl_verify_replaying = 1;
  g_ovl_verify_mode = 2;
  return 1;
}

int ovl_verify_replay_end(uint32_t* replayed, uint32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                          uint32_t* actual) {
  Journal& j = g_verify_journal;
  if (j.phase != 2) return 0;
  g_ovl_verify_mode = 0;
  g_ovl_verify_replaying = 0;
  j.phase = 0;
  set_out(replayed, j.replay_index);
  set_out(kind, j.first.kind);
  set_out(pc, j.first.pc);
  set_out(addr, j.first.addr);
  set_out(expected, j.first.expected);
  set_out(actual, j.first.actual);
  // Success needs each recorded operation consumed, none left over and none beyond the end. The
  // mismatch flag is needed as well because a write with a wrong value still advances the index.
  return j.replay_index == j.count && !j.extra_op && !j.mismatch;
}

// While recording, the live value is stored and passed through. In a replay the recorded value is
// returned instead, so the second run gets the same inputs: after a recorded 4-byte read that gave
// 5, the same read gives 5 whatever value is passed in.
uint32_t ovl_verify_read(uint32_t address, uint32_t size, uint32_t value) {
  Journal& j = g_verify_journal;
  if (g_ovl_verify_mode == 1) {
    append(0, address, size, value);
    return value;
  }
  if (g_ovl_verify_mode != 2) return value;
  if (j.replay_index >= j.count) {
    // Running past the end sets only this flag; with no other mismatch, replay_end reports kind 0
    // yet answers 0.
    j.extra_op = true;
    return 0;
  }
  const VerifyOp& o = j.ops[j.replay_index];
  if (o.kind == 0 && o.size == size && o.address == address) {
    ++j.replay_index;
    return o.value;
  }
  // The replaying run's address is stored as expected and the journal's as actual. The index does
  // not move, so the next access is compared with the same entry.
  note_mismatch(1, address, o.address, address);
  return 0;
}

void ovl_verify_write(uint32_t address, uint32_t size, uint32_t value) {
  Journal& j = g_verify_journal;
  if (g_ovl_verify_mode == 1) {
    append(1, address, size, value);
    return;
  }
  if (g_ovl_verify_mode != 2) return;
  if (j.replay_index >= j.count) {
    j.extra_op = true;
    return;
  }
  const VerifyOp& o = j.ops[j.replay_index];
  if (o.kind == 1 && o.size == size && o.address == address) {
    // Location and size agree, so the entry is consumed even with a wrong value; the accesses
    // after it stay aligned with the journal.
    if (o.value != value) note_mismatch(3, value, o.value, address);
    ++j.replay_index;
    return;
  }
  note_mismatch(2, address, o.address, address);
}

void ovl_verify_note_write(uint32_t, uint32_t, uint32_t) {
  // One noted write makes the whole recording unfit for replay. The arguments are not looked at,
  // and outside a recording the call has no effect.
  if (g_verify_journal.phase == 1) g_verify_journal.write_noted = true;
}

// Aborts whatever is in progress but keeps the recorded operations and result flags;
// lockstep_reset_all clears those as well.
void ovl_verify_reset() {
  g_ovl_verify_mode = 0;
  g_ovl_verify_replaying = 0;
  g_verify_journal.phase = 0;
  g_verify_journal.exception = false;
}

void lockstep_note_exception() {
  if (g_lockstep_func.active) g_lockstep_func.exception = true;
  if (g_verify_journal.phase == 1) g_verify_journal.exception = true;
}

void lockstep_window_set(uint32_t lo, uint32_t hi) {
  g_lockstep_block.lo = lo;
  g_lockstep_block.hi = hi;
}
void lockstep_record_only_set(uint32_t flag) {
  g_lockstep_block.record_only = flag;
}
void lockstep_func_window_set(uint32_t lo, uint32_t hi) {
  g_lockstep_func.lo = lo;
  g_lockstep_func.hi = hi;
  lockstep_func_live_update();
}
void lockstep_func_record_only_set(uint32_t flag) {
  g_lockstep_func.record_only = flag;
}

// Starts a comparison for a call entering at pc. Each refusal for a conflict, an interrupt context
// or a frame outside the window is counted; a window that is off or an address outside the
// accepted range is passed over without a count.
void lockstep_arm(uint32_t pc, CpuContext* ctx) {
  LockstepFunc& f = g_lockstep_func;
  if (!ctx || f.hi == 0 || f.div.found) return;
  if (g_ovl_verify_mode == 1 || g_ovl_verify_mode == 2 || g_ovl_verify_replaying || f.active) {
    ++f.c.skipped_conflict;
    return;
  }
  if (irq_context_active()) {
    ++f.c.skipped_irq;
    return;
  }
  const uint32_t frame = static_cast<uint32_t>(g_frame_counter);
  // Both ends belong to the window: with lo 100 and hi 200, frame 200 arms and frame 201 adds to
  // skipped_disabled.
  if (frame < f.lo || frame > f.hi) {
    ++f.c.skipped_disabled;
    return;
  }
  // Drops the segment bits so that mirrors of an address compare alike: 0x80012000 and 0xA0012000
  // both become 0x00012000. Addresses below 0x10000 or beyond RAM are not armed.
  const uint32_t p = pc & 0x1FFFFFFFu;
  if (p < 0x10000u || p >= g_ram_size) return;
  f.armed_entry = f.armed_compare = pc;
  f.armed_frame = frame;
  f.exception = f.captured = false;
  f.active = true;
  lockstep_func_live_update();
}

// Closes the comparison opened by lockstep_arm and adds to exactly one counter. The tests run in a
// fixed order, so a call with several reasons to be skipped is counted under the first. Without an
// armed comparison it does nothing.
void lockstep_finish(uint32_t pc, CpuContext*, int ran) {
  LockstepFunc& f = g_lockstep_func;
  if (!f.active) return;
  g_ovl_verify_mode = 0;
  f.active = false;
  lockstep_func_live_update();
  // The comparison must end at the address it was armed for; another pc counts as a conflict.
  if (pc != f.armed_compare) {
    f.captured = false;
    ++f.c.skipped_conflict;
    return;
  }
  // The capture belongs to the block-entry hook, which this build's generated
  // code never calls: nothing captured means nothing to compare.
  if (!f.captured || !ran) {
    f.captured = false;
    ++f.c.skipped_unhandled;
    return;
  }
  if (f.exception) {
    // An exception during the call is counted together with the interrupt skips.
    ++f.c.skipped_irq;
    return;
  }
  if (g_verify_journal.overflow) {
    ++f.c.skipped_overflow;
    return;
  }
  ++f.c.segments_checked;
}

LockstepFuncCounters lockstep_func_counters() {
  return g_lockstep_func.c;
}
int lockstep_func_armed() {
  return g_lockstep_func.active ? 1 : 0;
}

void lockstep_reset_all() {
  g_lockstep_func = LockstepFunc{};
  g_lockstep_block = LockstepBlock{};
  // Must follow the clearing of the window, because it derives the switch from hi and active.
  lockstep_func_live_update();
  ovl_verify_reset();
  g_verify_journal.count = g_verify_journal.replay_index = 0;
  g_verify_journal.overflow = g_verify_journal.write_noted = false;
  g_verify_journal.mismatch = g_verify_journal.extra_op = false;
  g_verify_journal.first = {};
}

// Returns the length of the text, never more than len - 1. A buffer that is too small gives
// cut-off JSON, so a result of len - 1 may mean that text is missing.
int lockstep_func_json(char* buf, int len) {
  if (!buf || len <= 0) return 0;
  buf[0] = '\0';
  const LockstepFunc& f = g_lockstep_func;
  const DivergenceFunc& d = f.div;
  // uint64_t is not unsigned long long on all platforms, and %llu requires exactly that type.
  const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  int pos = put(buf, len, 0,
                "{\"found\":%u,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
                "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%u,",
                d.found, lockstep_func_kind_name(d.kind), d.frame, d.entry, d.pc, d.addr, d.interp_expected,
                d.compiled_actual, d.reg);
  pos = put(buf, len, pos,
            "\"segments_checked\":%llu,\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,"
            "\"skipped_conflict\":%llu,\"skipped_disabled\":%llu,",
            u(f.c.segments_checked), u(f.c.skipped_irq), u(f.c.skipped_overflow), u(f.c.skipped_unhandled),
            u(f.c.skipped_conflict), u(f.c.skipped_disabled));
  pos = put(buf, len, pos, "\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,\"div_idx\":%u,", f.lo,
            f.hi, d.trace_ops, d.replay_ops, d.steps, d.div_idx);
  pos = put_trace(buf, len, pos, d.ops, d.op_count);
  return put(buf, len, pos, "}");
}

int lockstep_json(char* buf, int len) {
  if (!buf || len <= 0) return 0;
  buf[0] = '\0';
  const LockstepBlock& b = g_lockstep_block;
  const DivergenceBlock& d = b.div;
  // Uses the key names of the function report where the two overlap; reg is a fixed 0 because
  // DivergenceBlock has no such field.
  int pos = put(buf, len, 0,
                "{\"found\":%u,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
                "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":0,\"blocks_checked\":%llu,"
                "\"window\":[%u,%u],\"div_idx\":%u,",
                d.found, lockstep_block_kind_name(d.kind), d.frame, d.block, d.pc, d.addr, d.interp_expected,
                d.compiled_actual, static_cast<unsigned long long>(b.blocks_checked), b.lo, b.hi, d.div_idx);
  pos = put_trace(buf, len, pos, d.ops, d.op_count);
  return put(buf, len, pos, "}");
}
