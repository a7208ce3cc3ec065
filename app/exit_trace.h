#pragma once
// psx_cps_exit_trace.json: where the guest stood when it stopped, the tail of
// the function-entry trace and the words around its stack pointer.
#include <cstdint>

#include "psx_runtime.h"

struct FnTraceEntry {
  uint32_t frame, target, ra, sp, a0, a1;
};
// Reads the function-entry trace entry of one sequence number.
using FnTraceRead = FnTraceEntry (*)(uint64_t seq);

// Publishes the trace of a run whose function-entry trace holds seq entries
// (exclusive temporary beside path, then a rename); a file that cannot be
// written is skipped silently.
void exit_trace_write(const char* path, CpuContext& ctx, uint64_t seq, FnTraceRead read);
