// Event scheduler and safe point: device advancement in step with the guest
// clock, interrupt delivery into the guest's exception handler, and the timing
// resets at start-up and after a state load.
//
// Runs on the guest thread. Counters that the freeze watchdog and reports read
// from other threads are relaxed atomics.
#ifndef CORE_EVENTS_H
#define CORE_EVENTS_H

#include <setjmp.h>
#include <stdint.h>

#include "include/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Events ------------------------------------------------------------ */

typedef void (*PeriodicCallback)(uint64_t now, uint32_t periods);
extern PeriodicCallback g_periodic_callback;
extern uint32_t g_periodic_period;
extern uint64_t g_periodic_next_cycle;
extern int32_t g_event_step_count_on;
extern uint64_t g_event_step_count;
/* Chunks the devices have been advanced by, over the whole run: the cost of
 * device scheduling, which grows with events and device accesses, not with
 * guest instructions. Written on the guest thread, read by reports. */
uint64_t event_device_advances(void);

enum { EVENT_DEADLINE_MAX = 0x4000 };

uint32_t event_deadline_rearm(void);
uint32_t event_next_min(void);
/* Cycles from where the devices stand (g_devices_synced_cycle) to the first
 * event that may raise any I_STAT bit, masked lines included. */
uint32_t event_next_istat_change(void);
/* Quiet visits of the safe point that may still pass before one runs the
 * host services (every 16,384th does), and the count of k visits that a skip
 * made in one: the services keep the cadence of the turns the guest ran. */
uint32_t safepoint_quiet_visits_before_services(void);
void safepoint_count_quiet_visits(uint32_t k);
uint32_t cycles_to_next_irq_event(void);
void sched_flush_pending_cycles(void);

/* PSX_GCP_PERIOD (any strtoul base, default 4096; 0 = off). */
uint32_t periodic_period_env(void);

/* ---- Safe point -------------------------------------------------------- */

extern uint32_t g_safepoint_hint_pc;
extern uint32_t g_safepoint_latched_pc;
extern uint32_t g_safepoint_last_pc;
extern uint64_t g_safepoint_last_cycle;
extern int32_t g_safepoint_kind;
extern uint32_t g_snapshot_block_depth;
extern int32_t g_debug_pause_depth;

void safepoint_on_dispatch(CpuContext* ctx, uint32_t pc);
int32_t safepoint_seen(uint32_t pc);
void safepoint_service(CpuContext* ctx);
/* The service without its shortcut for the quiet visit (nothing pending, no
 * interrupt context or deferred switch, idle skip off); the same steps, for
 * the tests that hold the two against each other. */
void safepoint_service_full(CpuContext* ctx);
int32_t safepoint_irq_pending(CpuContext* ctx);
int32_t safepoint_snapshot_allowed(uint32_t pc);
int32_t safepoint_snapshot_allowed_now(void);
void snapshot_block_push(void);
uint32_t snapshot_block_pop(void);
void snapshot_block_set(uint32_t depth);
void snapshot_block_reset(void);
uint32_t snapshot_block_depth(void);
void safepoint_set_hint(uint32_t pc);
void safepoint_reset_hints(void);
uint32_t safepoint_hint_pc(void);
uint32_t safepoint_last_pc(void);
uint64_t safepoint_last_cycle(void);
uint64_t safepoint_check_count(void);
uint32_t safepoint_skip_count(void);
int32_t safepoint_kind(void);
uint32_t safepoint_latched_pc(void);
uint64_t safepoint_exception_entries(void);
int32_t defer_switch_enabled(void);

/* ---- Interrupt delivery ------------------------------------------------ */

extern int32_t g_irq_nesting;
extern int32_t g_rfe_seen;
extern int32_t g_irq_resume_state; /* 0 none, 1 rfe, 3 EPC forced to 0x80000048; 2 counts as 1 */
extern uint32_t g_irq_epc;
extern uint64_t g_irq_hold_until;
extern int32_t g_exec_resume_flag;
extern jmp_buf g_exc_jmpbuf;
extern void* g_exc_owner_fiber;
extern int32_t g_exc_escape_code;
extern uint32_t g_switch_from_tcb;
extern uint32_t g_switch_to_tcb;
extern uint16_t g_irq_block_reason;

enum {
  IRQ_REASON_NONE = 0,
  IRQ_REASON_DELIVERED = 0x100,
  IRQ_REASON_NESTED = 0x201,
  IRQ_REASON_HOLD = 0x202,
  IRQ_REASON_IEC_CLEAR = 0x203,
  IRQ_REASON_MASKED = 0x204
};

int32_t irq_context_active(void);
// The escape of dispatch_exit_check once rfe was seen (out of line: the
// dispatchers call the check on every round, where rfe is rarely seen).
void dispatch_exit_check_rfe_seen(CpuContext* ctx);
inline void dispatch_exit_check(CpuContext* ctx) {
  if (__builtin_expect(g_rfe_seen != 0, 0)) dispatch_exit_check_rfe_seen(ctx);
}
void exc_escape(void);
void irq_state_get(uint32_t* vblank_counter, int32_t* in_context);
uint64_t irq_state_hash(uint64_t h);

/* One record per delivery ("irqctx_ring"). */
typedef struct IrqCtxEntry {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame;
  uint32_t istat;
  uint32_t imask;
  uint32_t sr;
  uint32_t d44;
  uint32_t cdrom_active;
  uint32_t vblank;
  int32_t dma_depth;
  uint32_t take_pc;
  uint32_t real_epc;
  uint32_t exit_pc;
  uint32_t exit_reason;
  uint32_t same_thread;
  uint32_t restored;
  uint32_t v0_exit, v0_saved, v1_exit, v1_saved, ra_exit, ra_saved;
  uint32_t redirects;
  uint32_t entry_sp;
  uint32_t pump_site;
  uint64_t exit_cycle;
} IrqCtxEntry;

enum { IRQCTX_RING_SIZE = 4096 };

/* The ring is allocated on the first delivery; null before. */
extern IrqCtxEntry* g_irqctx_ring;
extern uint64_t g_irqctx_seq;

void irqctx_report(const char* label);

/* Diagnostics readers; every out pointer may be null. */
void safepoint_stats(uint64_t* checks, uint32_t* swint_visits, int32_t* in_context, uint64_t* hold_left,
                     uint64_t* entries, uint64_t* refusals);
void overlay_loader_counters(uint64_t* switch_pending, uint64_t* deliverable, uint64_t* nothing, uint64_t* masked,
                             uint64_t* held, uint64_t* nested);
void safepoint_probe_counters(uint64_t* visits, uint64_t* masked_visits, uint64_t* idle_visits, uint64_t* checks,
                              uint64_t* decisions, uint64_t* deliveries);

/* Per interrupt line 0..10 plus "none" (index 11): deliveries and cycles. */
void irq_line_stats(uint64_t deliveries[12], uint64_t cycles[12]);
/* Deliveries that came back out of the handler, and the guest cycles spent
   inside handlers (entry to exit), summed. */
void irq_exit_stats(uint64_t* exits, uint64_t* cycles);

/* ---- Resets ------------------------------------------------------------ */

extern int32_t g_cpu_timing_restored;

void safepoint_reset(void);
void safepoint_reset_after_load(void);
void timing_reset(void);
void timing_reset_after_load(CpuContext* ctx);

#ifdef __cplusplus
}
#endif

#endif
