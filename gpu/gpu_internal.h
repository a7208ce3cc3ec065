#pragma once
// State shared between the GPU's own units (ports, executor, accessors).
#include <cstdint>

#include "gpu/gpu.h"

struct GpuCounters {
  uint64_t gp0_writes, gp0_nop, gp0_fill, gp0_draw, gp0_env, gp0_copy;
  uint32_t opcode_counts[256];
};
extern GpuCounters g_gpu_counters;

inline constexpr uint32_t GPU_A0_HISTORY = 128;
inline constexpr uint32_t GPU_C0_HISTORY = 256;

// One CPU-to-VRAM transfer as recorded for diagnostics.
struct GpuA0Entry {
  uint16_t x, y, w, h;
  uint32_t first[4];
  int32_t words;
  uint32_t func;
  uint32_t sp, ra, s1, s2, a0, a1;
  uint32_t frame;
  uint32_t stack[10];
};
static_assert(sizeof(GpuA0Entry) == 100, "history entry layout");

// One VRAM-to-CPU transfer as recorded for diagnostics.
struct GpuC0Entry {
  uint16_t x, y, w, h;
  uint32_t func;
  uint32_t sp, s1;
  uint32_t first[4];
  int32_t words;
  uint32_t frame;
};
static_assert(sizeof(GpuC0Entry) == 44, "history entry layout");

struct GpuHistories {
  GpuA0Entry a0[GPU_A0_HISTORY];
  uint32_t a0_count;
  int32_t a0_current;
  GpuC0Entry c0[GPU_C0_HISTORY];
  uint64_t c0_total;
  int32_t c0_current;
};
extern GpuHistories g_gpu_hist;

// Widescreen bookkeeping of a collected command before it runs: frame notes,
// census row, off-screen count and, in native-wide mode, the backdrop grid.
void gp0_widescreen_bookkeeping(uint32_t opcode);
// The width of gpu_display_info alone, for the per-command bookkeeping.
uint32_t gpu_display_width();
// Runs a split-flagged packet once per half of a vertical split; false when the
// command is not one (the caller then runs it once).
bool gp0_split_duplicate(uint32_t opcode);
// The vertical-split drawing-area hook of E3/E4: notes which half is drawn.
void split_draw_area_hook();
// Stores the screen colour model and marks the colour table stale.
void display_color_model_store(int model);
