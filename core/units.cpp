/*
 * Gives the execution core's function table its do-nothing entries and swaps whole tables in. The
 * live table and the remembered one both start as the inert table, so each slot is callable before
 * an install. core_units_install writes both, while code that assigns to g_core_units directly
 * leaves the remembered copy as it was. Any assignment to a frame-work slot goes through
 * FrameWorkUnit::set, which updates the execution gate for the live slot alone.
 */
#include "core/units.h"

#include "core/exec_gate.h"

namespace {

void inert_void() {}
void inert_u32(uint32_t) {}
void inert_u32_u32(uint32_t, uint32_t) {}
void inert_u32_u32_u32(uint32_t, uint32_t, uint32_t) {}
uint32_t inert_read() { return 0; }
uint32_t inert_read_at(uint32_t) { return 0; }
// The largest 32-bit count stands for no event; vsync_hle, for one, rejects this value as a
// distance.
uint32_t never_due() { return 0xFFFFFFFFu; }
uint32_t never_due_for(uint32_t) { return 0xFFFFFFFFu; }
int32_t inert_flag() { return 0; }
uint64_t always_quiet(uint64_t) { return ~uint64_t{0}; }
void inert_ctx(CpuContext*, uint32_t) {}

// Entries are matched by position, so they must follow the declaration order of CoreUnitOps.
// Neighbours such as gp0_write and gp1_write share a signature, and swapping them would still
// compile.
constexpr CoreUnitOps kInert = {
    inert_void,         // irq_sync_cause
    inert_u32_u32,      // card_handoff_record
    never_due,          // vblank_cycles_to_next
    inert_u32,          // vblank_advance
    inert_void,         // vblank_service
    never_due_for,      // timer_cycles_to_next_event
    inert_u32,          // timer_advance
    inert_read_at,      // timer_read
    inert_u32_u32,      // timer_write
    never_due,          // dma_event_deadline
    never_due_for,      // dma_cycles_to_next_event
    never_due_for,      // dma_cycles_to_next_irq
    inert_u32,          // dma_advance
    inert_flag,         // dma_otc_pending
    inert_read_at,      // dma_read
    inert_u32_u32_u32,  // dma_write
    inert_u32_u32,      // dma_write32
    never_due_for,      // sio_cycles_to_next_event
    inert_u32,          // sio_event_service
    inert_read,         // sio_activity_seq
    inert_read_at,      // sio_read
    inert_u32_u32,      // sio_write
    inert_u32,          // sio_poll
    inert_read_at,      // mdec_read
    inert_u32_u32,      // mdec_write
    inert_read_at,      // spu_read
    inert_u32_u32,      // spu_write
    never_due,          // spu_sample_event_cycles
    inert_void,         // spu_sample_event_service
    inert_read_at,      // cdrom_read
    inert_u32_u32,      // cdrom_write
    never_due_for,      // cdrom_cycles_to_next_event
    inert_u32,          // cdrom_event_service
    never_due,          // cdrom_cycles_to_next_change
    inert_flag,         // cdrom_irq_held
    always_quiet,       // devices_quiet_until
    inert_read,         // gpu_read_status
    inert_read,         // gpu_read_data
    inert_u32,          // gp0_write
    inert_u32,          // gp1_write
    inert_u32,          // gpu_set_next_source_addr
    inert_void,         // gpu_frame_callback_reset
    FrameWorkUnit(inert_void),  // gpu_run_deferred_frame_callback
    inert_ctx,          // biosmod_enter_exception
    inert_ctx,          // savestate_service
    inert_ctx,          // selfcheck_poll
    inert_void,         // dbg_dispatch
};

CoreUnitOps s_installed = kInert;

}  // namespace

FrameWorkUnit::Fn g_frame_work_idle_fn = inert_void;

CoreUnitOps g_core_units = kInert;

const CoreUnitOps& core_units_inert() { return kInert; }

const CoreUnitOps& core_units_default() { return s_installed; }

void core_units_install(const CoreUnitOps& ops) {
  s_installed = ops;
  // Copying the table runs FrameWorkUnit's assignment operator, so this line also refreshes the
  // gate bit.
  g_core_units = ops;
}

void FrameWorkUnit::set(Fn f) {
  fn = f;
  if (this != &g_core_units.gpu_run_deferred_frame_callback) return;
  // The comparison happens at the time of the write: g_frame_work_idle_fn must be in place before
  // the table is installed, since changing it later does not revisit the bit.
  exec_gate_put(EXEC_GATE_FRAME_SLOT, f != g_frame_work_idle_fn);
}
