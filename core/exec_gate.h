// The execution gate as the gated switches' values say it should stand
// (each switch keeps its own bit on every write; this recomputes them all).
#pragma once

#include "core/dispatch.h"
#include "core/dispatch_services.h"
#include "core/units.h"
#include "psx_runtime.h"

// Rebuilds the gate word from zero out of the current values and returns it, leaving g_exec_gate
// itself untouched. Switch objects are asked first, through their own on() test; the remaining
// bits come from plain globals, a call and a function pointer comparison.
inline uint32_t exec_gate_expected() {
  uint32_t g = 0;
  auto add = [&g](const auto& sw, uint32_t bit) {
    // The switch's on() decides what counts as set, so a bit need not mean a nonzero value.
    if (sw.on(sw.value)) g |= bit;
  };
  add(g_event_step_suppressed, EXEC_GATE_SANDBOX);
  add(g_event_step_conservative, EXEC_GATE_CONSERVATIVE);
  add(g_ovl_verify_replaying, EXEC_GATE_VERIFY_REPLAY);
  add(g_device_service_active, EXEC_GATE_DEVICE_SERVICE);
  add(g_cycle_scale, EXEC_GATE_SCALED);
  add(g_frame_callback_pending, EXEC_GATE_FRAME_WORK);
  add(g_irq_context, EXEC_GATE_IRQ_CONTEXT);
  add(g_switch_pending, EXEC_GATE_SWITCH_PENDING);
  add(g_idle_skip_enabled, EXEC_GATE_IDLE_SKIP);
  add(pgxp_tracking_active, EXEC_GATE_PRECISION);
  add(g_precise_slice_enabled, EXEC_GATE_PRECISE_SLICE);
  add(g_icache_enabled, EXEC_GATE_ICACHE_OFF);
  add(g_load_delay_enabled, EXEC_GATE_LOAD_DELAY_OFF);
  add(g_ovl_verify_mode, EXEC_GATE_VERIFY_MODE);
  add(g_data_shard_recording, EXEC_GATE_SHARD_RECORDING);
  add(g_lockstep_func_live, EXEC_GATE_LOCKSTEP);
  // Needs a line both raised and unmasked: status 5 with mask 4 sets the bit, with mask 2 it does
  // not.
  if ((g_i_stat & g_i_mask) != 0u) g |= EXEC_GATE_IRQ_LINE;
  if (g_game_entry_pc != 0u && g_game_entered == 0u) g |= EXEC_GATE_GAME_ENTRY;
  if (g_render_window[1] != 0u) g |= EXEC_GATE_RENDER_WINDOW;
  if (parity_trace_enabled()) g |= EXEC_GATE_PARITY_TRACE;
  if (g_mod_dispatch_hooks_registered != 0) g |= EXEC_GATE_MOD_ENTRY_HOOKS;
  if (g_core_units.gpu_run_deferred_frame_callback.fn != g_frame_work_idle_fn) g |= EXEC_GATE_FRAME_SLOT;
  return g;
}
