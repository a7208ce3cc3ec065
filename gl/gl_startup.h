#pragma once
// The internal-scale decisions of start-up, as plain functions.
#include <cstdint>

// PSX_GL_VRAM_BUDGET_MB: unset or empty 2048 MiB; decimal digits only (reading
// stops once the value passes 16,777,216 MiB); anything else 2048; 0 = none.
// Bytes.
uint64_t gl_parse_budget(const char* text);
// The smallest known of the limits (0 unknown); PSX_GL_MAX_DIM can only lower it.
int32_t gl_gpu_max_dimension(int32_t tex, int32_t rb, int32_t vp_w, int32_t vp_h, const char* max_dim_env);
// The full-VRAM surface scale for a requested scale; reasons 1 texture limit,
// 2 memory budget, 4 ceiling.
int32_t gl_scale_clamp(int32_t requested, int32_t max_dim, uint64_t budget, uint32_t* reasons);
// The high-resolution window's scale (0 none) and whether it is used.
int32_t gl_hires_window_candidate(int32_t requested, int32_t max_dim, uint64_t budget);
bool gl_hires_window_wanted(int32_t m, int32_t n, const char* env);
// Decides the internal and VRAM surface scales and the high-resolution window
// from the stored GPU limit and budget, printing the window or clamp line.
void gl_decide_scale(int32_t requested);
