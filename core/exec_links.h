// Services of the dispatcher, interpreter, scheduler and RAM tracking (and of
// later execution-core features) that the bus, the clock and the safe point
// call. Declared here until their own headers exist.
#pragma once

#include <setjmp.h>

#include <cstdint>

#include "include/psx_runtime.h"

// Dispatcher and interpreter.
extern int32_t g_dispatch_depth;
extern uint32_t g_dispatch_mode;
extern int32_t g_exec_phase;
extern uint32_t g_current_func;
int game_entry_reached();
int guest_pc_is_resumable(uint32_t pc);
void interp_load_delay_clear();
uint64_t interp_count_mark();

// Function-entry hook: run at every guest function entry the BIOS dispatcher
// handles.
void fntrace_hook(CpuContext* ctx, uint32_t pc);

// Segment-miss log: a PC that names compiled code through another segment
// than the one the code runs under (kind 1: BIOS code).
void segment_miss_append(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, uint32_t kind);

// BIOS thread scheduler and fibers.
extern jmp_buf g_sched_env;
extern int32_t g_sched_state;
extern uint32_t g_sched_escape_pc;
int sched_hle_enabled();
int sched_irq_flag();
uint32_t sched_current_tcb(CpuContext* ctx);
void sched_set_current_tcb(CpuContext* ctx, uint32_t tcb);
void sched_save_current(CpuContext* ctx, uint32_t tcb, uint32_t resume_pc);
void* fiber_current();
void fiber_switch(void* fiber);

// RAM page tracking.
void ram_low_page_mark(uint32_t physical);
void code_image_watch(uint32_t physical, uint32_t value, uint32_t width);
void ram_code_page_write(uint32_t physical, uint32_t width);
void ram_tracking_reset();
void kernel_bless_reset();

// Overlay verify record/replay and lockstep.
uint32_t ovl_verify_read(uint32_t address, uint32_t width, uint32_t value);
void ovl_verify_write(uint32_t address, uint32_t width, uint32_t value);
void ovl_verify_note_write(uint32_t address, uint32_t value, uint32_t width);
void lockstep_note_exception();

// Data shards.
void shard_note_read(uint32_t address, uint32_t width);
void shard_note_write(uint32_t address, uint32_t width);
void shard_poison_dma();

// Idle-loop skip.
int32_t idle_skip_enabled();
void idle_skip(CpuContext* ctx, uint32_t hint_pc);
void idle_tracker_reset(uint64_t snapshot_cycle);

// Timing sandbox.
extern int32_t g_timing_sandbox_active;
void timing_sandbox_step();

// Mod memory regions.
int mod_region_journal_page(int region_8m, uint32_t offset);

// Function-entry trace: the sequence counter and one entry by sequence number.
struct FnTraceRecord {
  uint32_t frame, target, ra, sp, a0, a1;
};
extern uint64_t g_fntrace_seq;
FnTraceRecord fntrace_entry(uint64_t seq);

// Precise-slice and last-dispatch-exit counters, printed when the guest stops.
struct SliceDiagCounters {
  uint64_t slice_fired, slice_irq_taken, dirty_insns;
  uint32_t exit_pc, reason, iter, dispatchable, dirty, in_text, want;
};
extern SliceDiagCounters g_slice_diag_counters;
