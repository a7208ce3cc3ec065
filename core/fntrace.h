// Function-entry hook with its rings and the function trace, and the
// draw-distance clamp that the interpreter applies before listed code sites.
#pragma once

#include <cstdint>

#include "core/game_tuning.h"
#include "include/psx_runtime.h"

// ---- Draw-distance clamp ----
extern int32_t g_draw_distance_clamp_active;
void draw_distance_clamp_enable(int on);
int draw_distance_clamp_enabled();
int draw_distance_clamp_count();
const DrawDistanceClamp* draw_distance_clamp_lookup(uint32_t pc, uint32_t word);
// The interpreter's step before it executes the instruction at pc.
void draw_distance_clamp_apply(CpuContext* ctx, uint32_t pc, uint32_t word);
const DrawDistanceClamp* draw_distance_clamp_site(int i);

// ---- Function-entry hook ----
struct DispRingEntry {
  uint64_t cycle;
  uint32_t pc, ra, sp;
};
struct SpRingEntry {
  uint64_t seq, cycle;
  uint32_t prev_sp, new_sp, pc, ra, tcb, frame;
};
struct FnTraceEntry9 {
  uint32_t frame, pc, ra, a0, a1, a2, a3, s3, sp;
};
constexpr uint32_t FNTRACE_RING = 1u << 22;

extern uint32_t g_trace_frozen;
void fntrace_hook(CpuContext* ctx, uint32_t pc);
void fntrace_arm_add(int32_t pc);
void fntrace_arm_reset();
int fntrace_armed_count();
uint32_t fntrace_armed_at(int i);
int fntrace_arm_all();
void fntrace_seq_reset();
void fntrace_env_parse(const char* variable);
// PSX_FNTRACE_ALL, read once.
int fntrace_all_enabled();

uint64_t disp_ring_seq();
DispRingEntry disp_ring_at(uint64_t seq);
uint64_t sp_ring_seq();
SpRingEntry sp_ring_at(uint64_t seq);
FnTraceEntry9 fntrace_ring_at(uint64_t seq);

// Back to the start state: rings empty, list clear, setting unread, trace unfrozen.
void fntrace_reset_all();
