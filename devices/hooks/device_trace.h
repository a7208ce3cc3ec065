#pragma once
// The device-event ring (armed by PSX_DEVTRACE).
#include <cstdint>

void devtrace_record(uint32_t source, uint32_t detail);
// Arms (1) or disarms (0) the device-event ring.
void devtrace_enable(int on);

// Appends {time, frame, a, b, kind} to the GPU timeline unless it is frozen.
void gpu_timeline_record(uint32_t kind, uint32_t a, uint32_t b);
