// Precise slice.
#include "core/precise_slice.h"

#include <cstdint>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/dispatch_services.h"
#include "core/env.h"
#include "core/events.h"
#include "core/game_tuning.h"
#include "core/interp.h"
#include "core/pages.h"
#include "core/hooks/device_services.h"

ExecGateSwitch<uint32_t, EXEC_GATE_PRECISE_SLICE> g_precise_slice_enabled{0};
SliceDiagCounters g_slice_diag_counters = {};
PreciseSliceDiag g_precise_slice_diag = {};

namespace {

// ENV_UNREAD here and INT64_MIN below mean "not read yet"; precise_slice_check asks the
// environment only while they hold these values.
int32_t s_always = ENV_UNREAD;
int64_t s_margin = INT64_MIN;

// Needs the interrupt enable bit of SR (bit 0) and no interrupt already in progress. Bits 8 and 9
// are the software interrupts, matched between SR and Cause; the hardware line comes straight from
// g_i_stat and g_i_mask, gated by SR bit 10. With SR 0x401 and the same bit set in both registers
// the result is true, with SR 0x400 false.
bool deliverable(const CpuContext* ctx) {
  const uint32_t sr = ctx->cop0[COP0_SR];
  if (!(sr & 1) || g_irq_context) return false;
  if (sr & ctx->cop0[COP0_CAUSE] & 0x300) return true;
  return (g_i_stat & g_i_mask) && (sr & 0x400);
}

// The dispatcher can take over outside the game's code range, at code forced to the interpreter,
// or at a compiled entry. An address in the middle of a compiled block fails all three, so the
// slice must go on there.
bool dispatchable(uint32_t pc) {
  return !game_code_range_test(pc) || ram_interp_forced(pc & 0x1FFFFFFFu) || game_compiled_entry(pc);
}

void describe_exit(uint32_t pc) {
  SliceDiagCounters& d = g_slice_diag_counters;
  d.exit_pc = pc;
  d.dispatchable = dispatchable(pc);
  d.dirty = ram_interp_forced(pc & 0x1FFFFFFFu) != 0;
  d.in_text = game_code_range_test(pc) != 0;
}

// The devices' distance to their next interrupt-capable event changes only
// when they are advanced, when the guest touches an I/O register, or when the
// mask changes; between those the check before every block reuses it.
struct DistanceCache {
  // The all-ones start values differ from any count reached in practice, so the first call
  // computes the distance.
  uint64_t synced = ~0ull;
  uint64_t io = ~0ull;
  uint32_t mask = 0;
  uint32_t vblank = 0;
  uint32_t distance = 0;
};
DistanceCache s_distance;

uint32_t device_distance() {
  DistanceCache& c = s_distance;
  if (c.synced != g_devices_synced_cycle || c.io != g_io_access_count || c.mask != g_i_mask ||
      c.vblank != g_vblank_counter) {
    c.distance = cycles_to_next_irq_event();
    c.synced = g_devices_synced_cycle;
    c.io = g_io_access_count;
    c.mask = g_i_mask;
    c.vblank = g_vblank_counter;
  }
  return c.distance;
}

// Cycles to the next interrupt-capable event from now. The devices count from
// the cycle they were last advanced to; charges made since then (the batch of
// the compiled code included) are already spent.
uint32_t cycles_to_irq_from_now() {
  const uint32_t c = device_distance();
  if (c == 0xFFFFFFFFu) return c;
  // With a distance of 500 counted from cycle 1000, cycle 1200 gives 300 and cycle 1600 gives 0.
  // The subtraction runs only when the lag is below the distance, so the narrowing cast loses
  // nothing.
  const uint64_t now = g_guest_cycles + g_cycle_batch;
  const uint64_t lag = now > g_devices_synced_cycle ? now - g_devices_synced_cycle : 0;
  return lag >= c ? 0 : c - static_cast<uint32_t>(lag);
}

// Delivers the pending interrupt with pc as the interrupted instruction;
// returns the PC to go on from.
uint32_t deliver_at(CpuContext* ctx, uint32_t pc, bool before_instruction) {
  PreciseSliceDiag& g = g_precise_slice_diag;
  g.slice_committed = pc;
  g.slice_istat = g_i_stat;
  g.slice_imask = g_i_mask;
  g.slice_sr = ctx->cop0[COP0_SR];
  ctx->pc = pc;
  // The kind is put back after the service call, while the latched PC is cleared to zero. ctx->pc
  // has to be set before the call, since the service works on ctx.
  const int32_t kind = g_safepoint_kind;
  g_safepoint_kind = SAFEPOINT_KIND_SLICE;
  g_safepoint_latched_pc = pc;
  g_pump_mark = g_dirty_ram_insns;
  safepoint_service(ctx);
  g_safepoint_latched_pc = 0;
  g_safepoint_kind = kind;
  ++g_slice_diag_counters.slice_irq_taken;
  // A nonzero PC left by the service is where execution goes on. Zero keeps the interrupted PC,
  // and async_rfe_resume is called only if that instruction has not been started from this slice
  // step.
  if (ctx->pc != 0) {
    pc = ctx->pc;
  } else if (before_instruction) {
    async_rfe_resume(ctx, pc);
  }
  ctx->pc = pc;
  return pc;
}

}  // namespace

void precise_slice_init() {
  const char* v = env_raw("PSX_PRECISE_SLICE");
  g_precise_slice_enabled = (v && v[0] == '1') ? 1u : 0u;
}

SliceDiagCounters slice_diag_counters() {
  SliceDiagCounters d = g_slice_diag_counters;
  d.dirty_insns = g_dirty_ram_insns;
  return d;
}

// Returns 0 without touching ctx when no slice is needed, and 1 after interpreting, with ctx->pc
// at the place to continue. A nonzero force skips only the distance test; the disabled, already
// active and in-interrupt cases still return 0.
int precise_slice_check(CpuContext* ctx, uint32_t block_pc, uint32_t block_len, int force) {
  if (!g_precise_slice_enabled || g_precise_slice_active || g_irq_context) return 0;
  const bool always =
      (s_always != ENV_UNREAD ? s_always : env_cached_flag(&s_always, "PSX_PRECISE_ALWAYS", ENV_ON_IF_ONE)) != 0;
  int64_t margin = s_margin != INT64_MIN ? s_margin : env_cached_number(&s_margin, "PSX_PRECISE_MARGIN", 0, 10);
  // A negative margin larger than the block length would wrap in the unsigned sum below and make
  // every block a slice.
  if (margin < 0) margin = 0;
  const bool now = deliverable(ctx);
  if (!always && !now) {
    const uint64_t sum = static_cast<uint64_t>(block_len) + static_cast<uint64_t>(margin);
    const uint32_t limit = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
    // A block of 20 cycles with a margin of 10 gives a limit of 30: a distance of 31 leaves the
    // block alone, 30 starts a slice.
    if (!force && cycles_to_irq_from_now() > limit) return 0;
  }

  SliceDiagCounters& d = g_slice_diag_counters;
  PreciseSliceDiag& g = g_precise_slice_diag;
  g.slice_entry_deliverable = now;
  ++d.slice_fired;
  ctx->pc = block_pc;
  const int32_t saved_active = g_precise_slice_active;
  const uint32_t saved_mode = g_dispatch_mode;
  const int32_t saved_phase = g_exec_phase;
  // While this is set, a nested check returns 0 at once, so slices never stack.
  g_precise_slice_active = 1;
  g_dispatch_mode = 1;
  g_exec_phase = 1;
  g.slice_block = g.slice_first_pc = block_pc;
  g.slice_first_insn = interp_fetch_word(block_pc);
  d.reason = d.iter = d.want = 0;
  describe_exit(block_pc);
  d.dispatchable = 0;

  uint32_t pc = block_pc;
  uint32_t iter = 0;
  uint32_t reason = 0;
  bool taken = false;
  bool want = false;
  for (;;) {
    // At most one interrupt is delivered per slice. This branch catches one that is already due
    // before the first instruction; later ones are normally seen right after the step that made
    // them due.
    if (!taken && deliverable(ctx)) {
      pc = deliver_at(ctx, pc, true);
      if (dispatchable(pc)) {
        reason = SLICE_STOP_DISPATCHABLE;
        break;
      }
      taken = true;
    } else {
      g_interp_unsupported_flag = 0;
      uint32_t next = pc + 4;
      const int r = interp_step(ctx, pc, interp_fetch_word(pc), &next);
      ++g_dirty_ram_insns;
      if (g_interp_unsupported_flag) {
        g_interp_unsupported_flag = 0;
        // pc has not been advanced, so the slice ends on the unsupported instruction itself.
        reason = SLICE_STOP_UNSUPPORTED;
        break;
      }
      const bool transfer = r != 0;
      // A nonzero step result means the target is in ctx->pc; otherwise execution continues at
      // next.
      pc = transfer ? ctx->pc : next;
      if (taken) {
        ctx->pc = pc;
        if (g_exec_resume_flag) {
          reason = SLICE_STOP_RESUME_FLAG;
          break;
        }
        // After a delivery any dispatchable PC ends the slice, whether reached by a transfer or by
        // falling through.
        if (dispatchable(pc)) {
          reason = SLICE_STOP_DISPATCHABLE;
          break;
        }
      } else if (deliverable(ctx)) {
        // The instruction has completed, so pc already names the following one and becomes the
        // interrupted address.
        pc = deliver_at(ctx, pc, false);
        taken = true;
        if (g_exec_resume_flag) {
          reason = SLICE_STOP_RESUME_FLAG;
          want = true;
          break;
        }
        if (dispatchable(pc)) {
          reason = SLICE_STOP_DISPATCHABLE;
          break;
        }
      } else {
        ctx->pc = pc;
        if (g_exec_resume_flag) {
          reason = SLICE_STOP_RESUME_FLAG;
          break;
        }
        // Before any delivery only a control transfer may end the slice here; falling through into
        // a compiled entry keeps interpreting.
        if (transfer && dispatchable(pc)) {
          reason = SLICE_STOP_DISPATCHABLE;
          break;
        }
      }
    }
    // Bounds guest loops that never reach another stop. A delivery that does not end the slice
    // counts as an iteration too.
    if (++iter >= SLICE_MAX_ITERATIONS) {
      reason = SLICE_STOP_ITERATIONS;
      break;
    }
  }

  ctx->pc = pc;
  describe_exit(pc);
  d.reason = reason;
  d.iter = iter;
  // Also set when the resume flag appears directly after a delivery, but not when it appears after
  // a plain step.
  d.want = reason == SLICE_STOP_DISPATCHABLE || want;
  g_precise_slice_active = saved_active;
  g_dispatch_mode = saved_mode;
  g_exec_phase = saved_phase;
  return 1;
}
