// Stand-ins for the execution-core services that the bus, clock and safe point
// call but that are built elsewhere: dispatcher, interpreter, scheduler, RAM
// tracking, overlay verify, data shards, idle skip, timing sandbox, mod
// regions. Weak, so the real definitions win as they land.
#include <setjmp.h>

#include "core/exec_links.h"

#define QR_STUB __attribute__((weak))

QR_STUB int32_t g_dispatch_depth = 0;
QR_STUB uint32_t g_dispatch_mode = 0;
QR_STUB int32_t g_exec_phase = 0;
QR_STUB uint32_t g_current_func = 0;
QR_STUB jmp_buf g_sched_env;
QR_STUB int32_t g_sched_state = 0;
QR_STUB uint32_t g_sched_escape_pc = 0;
QR_STUB int32_t g_timing_sandbox_active = 0;
QR_STUB int32_t g_ovl_verify_mode = 0;
QR_STUB int32_t g_ovl_verify_replaying = 0;
QR_STUB int32_t g_data_shard_recording = 0;

QR_STUB int game_entry_reached() { return 0; }
QR_STUB int guest_pc_is_resumable(uint32_t pc) { return pc != 0 && pc != 0x80000048u; }
QR_STUB void interp_load_delay_clear() {}
QR_STUB int sched_hle_enabled() { return 1; }
QR_STUB int sched_irq_flag() { return 0; }
QR_STUB uint32_t sched_current_tcb(CpuContext* ctx) {
  uint32_t p = ctx->read32(0x108);
  return p ? ctx->read32(p) : 0;
}
QR_STUB void sched_set_current_tcb(CpuContext* ctx, uint32_t tcb) {
  uint32_t p = ctx->read32(0x108);
  if (p) ctx->write32(p, tcb);
}
QR_STUB void sched_save_current(CpuContext*, uint32_t, uint32_t) {}
QR_STUB void* fiber_current() { return nullptr; }
QR_STUB void fiber_switch(void*) {}
QR_STUB void ram_low_page_mark(uint32_t) {}
QR_STUB void code_image_watch(uint32_t, uint32_t, uint32_t) {}
QR_STUB void ram_code_page_write(uint32_t, uint32_t) {}
QR_STUB void ram_tracking_reset() {}
QR_STUB void kernel_bless_reset() {}
QR_STUB uint32_t ovl_verify_read(uint32_t, uint32_t, uint32_t value) { return value; }
QR_STUB void ovl_verify_write(uint32_t, uint32_t, uint32_t) {}
QR_STUB void ovl_verify_note_write(uint32_t, uint32_t, uint32_t) {}
QR_STUB void lockstep_note_exception() {}
QR_STUB void shard_note_read(uint32_t, uint32_t) {}
QR_STUB void shard_note_write(uint32_t, uint32_t) {}
QR_STUB void shard_poison_dma() {}
QR_STUB int32_t idle_skip_enabled() { return 0; }
QR_STUB void idle_skip(CpuContext*, uint32_t) {}
QR_STUB void idle_tracker_reset(uint64_t) {}
QR_STUB void timing_sandbox_step() {}
QR_STUB int mod_region_journal_page(int, uint32_t) { return 1; }
