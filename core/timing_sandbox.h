// Timing sandbox: guest code run on behalf of a render pass or a budgeted mod
// call charges cycles as usual while the devices and the safe point stand
// still; a cycle budget is watched, and the timing state is put back after.
// Guest thread only.
#pragma once

#include <cstdint>

#include "core/exec_links.h"

using SandboxOverrunCallback = void (*)(uint64_t budget);

// Caller-owned storage of the timing state a sandbox puts back.
struct TimingSandboxState {
  uint64_t counter;
  uint64_t deadline;
  uint32_t batch;
  uint32_t batch_limit;
  int32_t device_service_active;
  uint32_t call_depth;
  uint32_t scale_remainder;
  int32_t mod_override;
  int32_t conditions_met;
};

enum : uint64_t { SANDBOX_STEP_CYCLES = 0x4000 };
enum : int32_t { SANDBOX_KIND_RENDER = 0, SANDBOX_KIND_BUDGET = 1 };

extern uint64_t g_sandbox_budget;
extern SandboxOverrunCallback g_sandbox_overrun_callback;
extern int32_t g_sandbox_kind;
extern int32_t g_sandbox_tripped;
extern uint64_t g_sandbox_start_cycle;

int32_t timing_sandbox_begin(TimingSandboxState* state, uint64_t budget, SandboxOverrunCallback callback);
void timing_sandbox_end(TimingSandboxState* state);
int32_t timing_budget_begin(TimingSandboxState* state, uint64_t budget);
uint64_t timing_budget_used();
int32_t timing_budget_end(TimingSandboxState* state);
