// Verify journal (record an interpreted run's memory operations, replay them
// against a second run of the same code) and the lockstep windows that compare
// compiled game calls with the interpreter inside a frame range.
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

struct VerifyOp {
  uint8_t kind;  // 0 read, 1 write
  uint8_t size;  // 1, 2 or 4
  uint32_t address;
  uint32_t value;
};

constexpr uint32_t VERIFY_JOURNAL_OPS = 65536;

int ovl_verify_record_begin();
int ovl_verify_record_end(uint32_t* ops, uint32_t* exception);
int ovl_verify_replay_begin();
int ovl_verify_replay_end(uint32_t* replayed, uint32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                          uint32_t* actual);
uint32_t ovl_verify_read(uint32_t address, uint32_t size, uint32_t value);
void ovl_verify_write(uint32_t address, uint32_t size, uint32_t value);
void ovl_verify_note_write(uint32_t address, uint32_t value, uint32_t width);
void ovl_verify_reset();
void lockstep_note_exception();

void lockstep_window_set(uint32_t lo, uint32_t hi);
void lockstep_record_only_set(uint32_t flag);
void lockstep_func_window_set(uint32_t lo, uint32_t hi);
void lockstep_func_record_only_set(uint32_t flag);
int lockstep_json(char* buf, int len);
int lockstep_func_json(char* buf, int len);
void lockstep_arm(uint32_t pc, CpuContext* ctx);
void lockstep_finish(uint32_t pc, CpuContext* ctx, int ran);
// Nonzero while the function window is set or a comparison is armed; with it
// 0, lockstep_arm and lockstep_finish do nothing, so callers on a hot path
// may skip them.

// Kind names of the two reports; an index out of range names index 0.
const char* lockstep_func_kind_name(uint32_t kind);
const char* lockstep_block_kind_name(uint32_t kind);

// Counters of the function window, as the report prints them.
struct LockstepFuncCounters {
  uint64_t segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
};
LockstepFuncCounters lockstep_func_counters();
int lockstep_func_armed();
// Back to the start state (windows off, counters and journal cleared).
void lockstep_reset_all();
