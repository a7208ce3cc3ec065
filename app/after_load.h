#pragma once
// The host's side of a save-state load: the after-load reset, the lighter
// reset after a self-check replay, the slot notices, and the post-load probe
// that follows the guest for 300 VBlanks after a load.
#include <cstdint>
#include "state/hooks/after_load.h"

int savestate_slot_notify(int32_t is_load, uint32_t slot, int32_t ok);
void savestate_host_notice(int32_t op, int32_t slot, const char* text);
void post_load_probe_arm();
void post_load_probe_step(int32_t turbo, int32_t presented);
void post_load_probe_stall_pcs(const char* label);
void post_load_probe_live_pcs(const char* label);

// The dynamic-resolution hold (seconds) the after-load reset asks for; the
// dynamic-resolution step consumes it.
extern double g_dynres_savestate_hold_request;
// 1 while the probe runs.
extern int32_t g_post_load_probe_active;

// Tests: forget the probe (and its cached switch); the GP0 counter it samples
// (null: the GPU's own).
void post_load_probe_reset();
void post_load_probe_gp0_source_set(uint64_t (*gp0_writes)());
