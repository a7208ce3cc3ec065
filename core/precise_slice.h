// Precise slice: before each compiled game block the generated code asks
// whether an interrupt could become due inside the block; if so the block is
// interpreted one instruction at a time so that the interrupt is taken at the
// exact instruction boundary, and execution goes back to compiled code at the
// next point where the dispatcher can take over. Guest thread only.
#pragma once

#include <cstdint>

#include "core/exec_links.h"
#include "include/psx_runtime.h"

enum : uint32_t {
  SLICE_STOP_DISPATCHABLE = 1,
  SLICE_STOP_UNSUPPORTED = 2,
  SLICE_STOP_RESUME_FLAG = 3,
  SLICE_STOP_ITERATIONS = 4,
  SLICE_MAX_ITERATIONS = 200000
};

// Safe-point kind of a delivery inside a slice.
enum : int32_t { SAFEPOINT_KIND_SLICE = 7 };

// The last slice and the delivery inside it (the counters live in
// g_slice_diag_counters).
struct PreciseSliceDiag {
  uint32_t slice_block, slice_first_pc, slice_first_insn;
  uint32_t slice_committed, slice_istat, slice_imask, slice_sr;
  uint32_t slice_entry_deliverable;
};
extern PreciseSliceDiag g_precise_slice_diag;

// The counters printed at exit, dirty_insns taken from the dispatcher's count.
SliceDiagCounters slice_diag_counters();
