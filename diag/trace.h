#pragma once
// Diagnostics rings fed by the GPU.
#include <cstdint>

// Appends {time, frame, a, b, kind} to the GPU timeline unless it is frozen.
void gpu_timeline_record(uint32_t kind, uint32_t a, uint32_t b);
