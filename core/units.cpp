#include "core/units.h"

#include "devices/devices.h"
#include "diag/diag_hooks.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ports.h"
#include "overlay/biosmod.h"
#include "state/safepoint_hooks.h"

const CoreUnitOps& core_units_default() {
  static const CoreUnitOps ops = {
      irq_sync_cause,
      card_handoff_record,
      vblank_cycles_to_next,
      vblank_advance,
      vblank_service,
      timer_cycles_to_next_event,
      timer_advance,
      timer_read,
      timer_write,
      dma_event_deadline,
      dma_cycles_to_next_event,
      dma_cycles_to_next_irq,
      dma_advance,
      dma_otc_pending,
      dma_read,
      dma_write,
      dma_write32,
      sio_cycles_to_next_event,
      sio_event_service,
      sio_activity_seq,
      sio_read,
      sio_write,
      sio_poll,
      mdec_read,
      mdec_write,
      spu_read,
      spu_write,
      spu_sample_event_cycles,
      spu_sample_event_service,
      cdrom_read,
      cdrom_write,
      cdrom_cycles_to_next_event,
      cdrom_event_service,
      cdrom_cycles_to_next_change,
      cdrom_irq_held,
      devices_timing_quiet,
      gpu_read_status,
      gpu_read_data,
      gp0_write,
      gp1_write,
      gpu_set_next_source_addr,
      gpu_frame_callback_reset,
      gpu_run_deferred_frame_callback,
      biosmod_enter_exception,
      savestate_service,
      selfcheck_poll,
      dbg_dispatch,
  };
  return ops;
}

CoreUnitOps g_core_units = core_units_default();

void FrameWorkUnit::set(Fn f) {
  fn = f;
  if (this != &g_core_units.gpu_run_deferred_frame_callback) return;
  exec_gate_put(EXEC_GATE_FRAME_SLOT, f != &gpu_run_deferred_frame_callback);
}
