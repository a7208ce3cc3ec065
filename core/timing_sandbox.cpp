// Timing sandbox.
#include "core/timing_sandbox.h"

#include "core/overclock.h"
#include "include/psx_runtime.h"

// Set by timing_sandbox_begin and not by timing_budget_begin, which marks itself through
// g_sandbox_kind; begin therefore tests both to refuse nesting.
int32_t g_timing_sandbox_active = 0;
uint64_t g_sandbox_budget = 0;
SandboxOverrunCallback g_sandbox_overrun_callback = nullptr;
int32_t g_sandbox_kind = SANDBOX_KIND_RENDER;
int32_t g_sandbox_tripped = 0;
uint64_t g_sandbox_start_cycle = 0;

namespace {

// On a 0 result nothing has been written, state included, so the matching end must not be given
// that state.
int32_t begin(TimingSandboxState* state, uint64_t budget) {
  if (!state || g_event_step_suppressed || g_timing_sandbox_active || g_sandbox_kind == SANDBOX_KIND_BUDGET) return 0;
  *state = TimingSandboxState{g_guest_cycles,      g_next_event_cycle,       g_cycle_batch,
                              g_cycle_batch_limit, g_device_service_active,  g_guest_call_depth,
                              g_cycle_scale_frac,  g_overclock_mod_override, g_overclock_conditions_met};
  // The batch just saved holds cycles from before the sandbox; starting at zero keeps
  // timing_budget_used from counting them.
  g_cycle_batch = 0;
  g_cycle_batch_limit = 0;
  g_device_service_active = 0;
  g_sandbox_start_cycle = g_guest_cycles;
  g_sandbox_budget = budget;
  return 1;
}

void arm() {
  g_event_step_suppressed = 1;
  // The budget is looked at once per step, not per charge. With a budget of 20000 and steps
  // landing on their deadlines, 16384 cycles pass and the overrun is seen at 32768.
  g_next_event_cycle = g_guest_cycles + SANDBOX_STEP_CYCLES;
}

void restore_common(const TimingSandboxState& s) {
  g_cycle_batch = s.batch;
  g_cycle_batch_limit = s.batch_limit;
  g_device_service_active = s.device_service_active;
  g_guest_call_depth = s.call_depth;
}

}  // namespace

void timing_sandbox_step() {
  g_next_event_cycle = g_guest_cycles + SANDBOX_STEP_CYCLES;
  const uint64_t budget = g_sandbox_budget;
  // A budget of 0 means no limit, and using exactly the budget is still within it.
  if (budget == 0 || g_guest_cycles - g_sandbox_start_cycle <= budget) return;
  if (g_sandbox_kind == SANDBOX_KIND_BUDGET) {
    // Over budget: the devices catch up at the next charge and the rest of
    // the call runs on the real timeline.
    g_event_step_suppressed = 0;
    g_sandbox_budget = 0;
    g_sandbox_tripped = 1;
    g_next_event_cycle = 0;
    return;
  }
  const SandboxOverrunCallback cb = g_sandbox_overrun_callback;
  // Cleared before the call, so the callback runs at most once per sandbox although later steps
  // still find the budget exceeded.
  g_sandbox_overrun_callback = nullptr;
  if (cb) cb(budget);
}

int32_t timing_sandbox_begin(TimingSandboxState* state, uint64_t budget, SandboxOverrunCallback callback) {
  if (!begin(state, budget)) return 0;
  g_sandbox_overrun_callback = callback;
  g_sandbox_kind = SANDBOX_KIND_RENDER;
  g_timing_sandbox_active = 1;
  arm();
  return 1;
}

void timing_sandbox_end(TimingSandboxState* state) {
  g_event_step_suppressed = 0;
  g_timing_sandbox_active = 0;
  g_sandbox_overrun_callback = nullptr;
  g_sandbox_budget = 0;
  if (!state) return;
  g_guest_cycles = state->counter;
  g_next_event_cycle = state->deadline;
  restore_common(*state);
  g_overclock_mod_override = state->mod_override;
  g_overclock_conditions_met = state->conditions_met;
  // Runs once the override and conditions are back; the remainder is restored after it because
  // that line tests g_cycle_scale.
  overclock_recompute();
  g_cycle_scale_frac = g_cycle_scale == 0x10000u ? 0 : (state->scale_remainder & 0xFFFFu);
}

int32_t timing_budget_begin(TimingSandboxState* state, uint64_t budget) {
  if (!begin(state, budget)) return 0;
  g_sandbox_overrun_callback = nullptr;
  g_sandbox_kind = SANDBOX_KIND_BUDGET;
  g_sandbox_tripped = 0;
  arm();
  return 1;
}

uint64_t timing_budget_used() {
  if (g_sandbox_kind != SANDBOX_KIND_BUDGET) return 0;
  return g_guest_cycles + g_cycle_batch - g_sandbox_start_cycle;
}

int32_t timing_budget_end(TimingSandboxState* state) {
  const bool tripped = g_sandbox_tripped != 0;
  g_event_step_suppressed = 0;
  g_sandbox_kind = SANDBOX_KIND_RENDER;
  g_sandbox_tripped = 0;
  g_sandbox_budget = 0;
  if (!state) return 0;
  // After a trip the cycles spent belong to the real timeline, so counter and deadline keep their
  // present values and the result is 0.
  if (!tripped) {
    g_guest_cycles = state->counter;
    g_next_event_cycle = state->deadline;
  }
  restore_common(*state);
  return tripped ? 0 : 1;
}
