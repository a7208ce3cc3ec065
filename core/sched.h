#pragma once
// BIOS thread scheduler, syscalls and CPU exceptions: the top-level run loop
// that start-up enters, TCB save and restore, the SYSCALL entry with its three
// in-runtime services, thread switches (deterministic or on host fibers), the
// fatal exception entries and the dispatch-miss resolver.
#include <setjmp.h>

#include <cstdint>

#include "psx_runtime.h"

enum : uint32_t {
  TCB_SIZE = 192,
  TCB_STATUS_IN_USE = 0x4000,
  TCB_STATUS_FREE = 0x1000,
  TCB_OFF_REGS = 12,  // r1 at 12, r31 at 132
  TCB_OFF_PC = 136,
  TCB_OFF_HI = 140,
  TCB_OFF_LO = 144,
  TCB_OFF_SR = 148,
  TCB_OFF_CAUSE = 152,
  KERNEL_CURRENT_TCB_PTR = 0x108,
  KERNEL_TCB_BASE = 0x110,
  KERNEL_TCB_SIZE = 0x114
};

enum : int32_t {
  SCHED_RUN = 0,
  SCHED_SWITCHED = 1,
  SCHED_RESUME_ESCAPE = 2,
  SCHED_GUEST_RETURNED = 3,
  SCHED_STOP = 4,
  SCHED_FATAL = 5
};

extern int32_t g_sched_state;
extern uint32_t g_sched_escape_pc;
extern jmp_buf g_sched_env;
extern int32_t g_sched_in_loop;
extern uint32_t g_sched_pending_tcb;
extern int32_t g_sched_restored;
extern int32_t g_sched_stop;

struct ThreadCtxRecord {
  uint32_t seq, frame;
  uint8_t op;  // 0 save, 1 restore
  uint32_t tcb, resume_pc, sp, ra, sr, epc;
};
enum : uint32_t { THREAD_CTX_RING_SIZE = 256 };
extern ThreadCtxRecord g_thread_ctx_ring[THREAD_CTX_RING_SIZE];
extern uint64_t g_thread_ctx_seq;

struct FiberSlot {
  uint32_t tcb;
  void* fiber;
  void* return_fiber;
  uint32_t return_tcb;
  CpuContext* ctx;
  uint32_t in_use;
  uint32_t owned;
  uint32_t done;
};
enum : uint32_t { FIBER_SLOTS = 32 };
extern FiberSlot g_fiber_slots[FIBER_SLOTS];
extern void* g_main_fiber;

void sched_run(CpuContext* ctx);
void save_context_to_tcb(CpuContext* ctx, uint32_t tcb, uint32_t resume_pc);
void sched_save_current(CpuContext* ctx, uint32_t tcb, uint32_t resume_pc);
uint32_t restore_context_from_tcb(CpuContext* ctx, uint32_t tcb);
uint32_t sched_current_tcb(CpuContext* ctx);
void sched_set_current_tcb(CpuContext* ctx, uint32_t tcb);
uint32_t sched_tcb_status(CpuContext* ctx, uint32_t tcb);
bool sched_tcb_valid(CpuContext* ctx, uint32_t tcb);

// 0: continue after the SYSCALL; 1: leave and continue at ctx->pc.
int cpu_syscall(CpuContext* ctx);
// cpu_break, cpu_overflow and cpu_address_error (a misaligned load or store
// in BIOS code is fatal, like every other fatal CPU exception entry: it writes
// its report and does not return) are declared, noreturn, by psx_runtime.h;
// clang refuses a second declaration that spells the attribute differently.
void dispatch_miss(CpuContext* ctx, uint32_t target, uint32_t phys);
[[noreturn]] void sched_fatal_restore(uint32_t pc);
[[noreturn]] void write_crash_file(const char* message);

void sched_request_stop();
int sched_stop_requested();
void sched_stop_clear();
int sched_irq_flag();
void sched_pending_clear();
int sched_hle_enabled();
void sched_hle_default_set(int hle);
// The start-up line naming the scheduler mode.
void sched_print_mode();

FiberSlot* fiber_slot_find(uint32_t tcb);
FiberSlot* fiber_slot_alloc();
[[noreturn]] void thread_fiber_entry(void* slot);
uint32_t sched_fiber_stack_kb();

uint32_t ctx_read_word(CpuContext* ctx, uint32_t address);

// Resets the scheduler's state between runs (tests): slots, mode cache, flags.
void sched_reset_for_tests();
