// Guest clock, cycle charges and the CPU timing models (load delay, wait
// states, mult/div and GTE latencies, instruction cache).
//
// The clock globals and the per-instruction helpers that generated code
// inlines are declared in the runtime header; this header adds what the rest
// of the runtime calls. Everything runs on the guest thread.
#ifndef CORE_CYCLES_H
#define CORE_CYCLES_H

#include <stdint.h>

#include "include/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Cached environment switches (-1 unread). */
extern int32_t g_mmio_wait_enabled;  /* PSX_MMIO_WAIT */
extern int64_t g_poll_proof_cycles;  /* PSX_POLL_PROOF (INT64_MIN unread) */
extern int32_t g_icache_env;         /* PSX_ICACHE */

/* Instruction cache: one tag per word, a valid tag equals the word's full
 * guest address, a tag with bit 0 or 1 set is invalid. */
enum { ICACHE_WORDS = 1024 };
extern uint32_t g_icache_tags[ICACHE_WORDS];
extern uint32_t g_icache_snapshot[ICACHE_WORDS];
extern uint32_t g_icache_live_backup[ICACHE_WORDS];
extern int32_t g_icache_snapshot_state; /* 0 none, 1 saved, 2 swapped in */

/* Cycle replay of the overlay verify. */
extern uint64_t g_cycle_replay_saved;
extern int32_t g_cycle_replay_armed;

/* Clock. */
uint64_t cycle_now(void);
void io_access_sync(void);
/* After the sync of an access that may change a device: the deadline no
 * longer stands for the devices (g_devices_touched, cleared by the next
 * re-arm), and while the drive holds a delivered interrupt (which the
 * scheduler does not count as due), the next charge looks at the devices
 * again, as it would with the interrupt counted as due, so an acknowledge or
 * any other change is seen at once. */
void io_access_touches_devices(void);
/* The sync before a read of the interrupt controller (I_STAT, I_MASK), which
 * a polling loop makes on every turn: the devices are brought up to now only
 * when that could show in what the guest sees (io_access_sync otherwise). */
void io_irq_read_sync(void);
/* The test of io_irq_read_sync after its flush: nonzero where the read needs
 * no sync. It changes nothing. */
int32_t io_irq_read_quiet(void);
/* The same test for a read at the clock `now` (not before the clock). */
int32_t io_irq_read_quiet_at(uint64_t now);
/* The devices' quiet horizon (devices_quiet_until from where they stand),
 * kept until the next event or access; 0 where no read is quiet (a device
 * was reached since the deadline, a timing sandbox or verify replay runs, the
 * vsync shortcut is armed, or the devices stand ahead of the clock). */
uint64_t io_quiet_horizon(void);
/* Forgets the devices' quiet horizon io_irq_read_quiet keeps: every re-arm of
 * the deadline calls it, and so does whatever changes a device outside an
 * event or an access (a host service at a safe point). */
void io_quiet_horizon_drop(void);
extern int32_t g_devices_touched;
void event_step_conservative_init(void);
int32_t cycle_replay_enter(uint64_t cycle);
uint64_t cycle_replay_leave(void);

/* Memory-access wait states of a physical address (0 for the scratchpad). */
uint32_t cycle_wait_states(uint32_t physical, uint32_t width);
/* charge_load_delay of a word load of I_STAT, the load a polling loop makes on
 * every turn, with the address's steps worked out once. */
void charge_istat_load_delay(CpuContext* ctx, uint32_t reg, uint32_t mask);

/* GTE. */
uint32_t gte_command_cycles(uint32_t command_word);
uint64_t gte_command_wait(CpuContext* ctx, uint32_t cycles);

/* Instruction cache. */
void icache_fetch(CpuContext* ctx, uint32_t pc);
void fetch_hook_alt(CpuContext* ctx, uint32_t pc);
void icache_isolated_write(uint32_t cache_control, uint32_t address, uint32_t value);
void icache_reset(void);
int32_t icache_env(void);
int32_t icache_snapshot_save(void);
int32_t icache_snapshot_swap(void);
void icache_snapshot_restore(void);
void icache_snapshot_drop(void);

/* Hooks with no behaviour in this system. */
void sio_trace_hook(uint32_t a, uint32_t b);
void host_trace_hook(uint32_t a, uint32_t b);
void timing_init_hook(void);
uint32_t starv_ring_get(void* out, uint32_t max);

#ifdef __cplusplus
}
#endif

#endif
