#pragma once
// MIPS R3000 interpreter: runs guest code that has no usable compiled function,
// one instruction per interp_step, with the same timing model and hooks as
// generated code. The dispatcher owns the loop around it (core/dispatch.h).
#include <cstdint>

#include "psx_runtime.h"

// The kernel-area load whose value is not visible yet (loads executed below
// physical 0x10000 or in BIOS ROM keep the R3000 load delay slot).
struct PendingLoadRecord {
  uint32_t reg;
  uint32_t value;
  uint32_t age;
  uint32_t active;
};
extern PendingLoadRecord g_interp_pending_load;

// Set when the interpreter refuses an instruction; the dispatcher clears it
// before each interpreted entry.
extern uint8_t g_interp_unsupported_flag;

struct InterpRefusal {
  uint32_t pc;
  uint32_t word;
  const char* reason;  // "primary opcode", "REGIMM rt", "COP0 op", "COP2 op", "control-transfer in delay slot"
};
extern InterpRefusal g_interp_last_unsupported;

// Outcome of the last interp_call_compiled: 11 escape, 12 redirected, 13 returned.
extern uint32_t g_interp_call_outcome;

// Call/return watch (armed only by a debug command).
struct CallRetWatchRecord {
  uint64_t cycle;
  uint32_t frame, pc, target;
  uint32_t sp_before, ra_before, s0_before, s3_before;
  uint32_t path;
  uint32_t pc_after, ra_after, sp_after, s0_after, s3_after, v0_after;
  uint32_t bail, rfe, esc, in_exc;
  uint32_t dstatic, dblocks, dexc;
  uint32_t last_func;
};
struct CallRetWatch {
  uint32_t lo, hi;
  uint64_t sequence;
  CallRetWatchRecord ring[64];
};
extern CallRetWatch g_callret_watch;

extern int32_t g_mixed_owner_enabled;  // PSX_MIXED_OWNER, -1 unread
extern int32_t g_mixed_stack_kb;       // PSX_MIXED_STACK_KB, -1 unread

// Executes the instruction word found at pc. Stores pc + 4 in *next first.
// 0: continue at *next. 1: continue at ctx->pc (transfer, exception, redirect),
// or the instruction was refused (g_interp_unsupported_flag set, ctx->pc untouched).
int interp_step(CpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* next);

// Runs the delay-slot instruction at pc (refusing a control transfer there).
void interp_delay_slot(CpuContext* ctx, uint32_t pc);
// The same; true when the slot raised an address error, which then belongs to
// the branch (EPC and CAUSE.BD set for it) and the branch makes no transfer.
bool interp_run_delay_slot(CpuContext* ctx, uint32_t pc);

// RAM offset of a guest PC, as the dispatcher's instruction fetch uses it.
inline uint32_t interp_ram_offset(uint32_t pc) {
  const uint32_t p = pc & 0x1FFFFFFFu;
  return p < 0x800000u ? (p & g_ram_mask) : p;
}

// 1 when word is a supported encoding for an interpreted entry.
int interp_insn_valid(uint32_t word);

uint32_t interp_load32(CpuContext* ctx, uint32_t address, uint32_t reg, uint32_t mask);
uint16_t interp_load16(CpuContext* ctx, uint32_t address, uint32_t reg, uint32_t mask);

// Scaled and plain cycle charges of the interpreter (never batched).
void interp_cycle_charge(uint32_t n);
void interp_cycle_charge_pending(uint32_t n);
// The interpreter's memory-access charge (batched like generated code).
void interp_access_charge(uint32_t cycles);

int interp_mixed_owner_run(CpuContext* ctx, uint32_t target);
int interp_call_compiled(CpuContext* ctx, uint32_t target, uint32_t return_pc, uint32_t* next);
int interp_unwind_check(CpuContext* ctx, uint32_t return_pc, uint32_t saved_sp);
int interp_safepoint(CpuContext* ctx, uint32_t return_pc, uint32_t* next);
int interp_dirty_page(uint32_t target);

int callret_watch_enter(CpuContext* ctx, uint32_t pc, uint32_t target);
void callret_watch_exit(int slot, CpuContext* ctx, uint32_t path);

// Commits the pending kernel-area load into ctx's registers (if any).
void interp_pending_load_commit(CpuContext* ctx);
