#pragma once
// Running a compiled game row for a dispatch, in game_dispatch's order: the
// dispatch visit, the row's resume PC, then the vsync-poll override (asked
// only about its configured PC) or the row's function. The dispatcher's own
// compiled path uses it inline; game_dispatch_run is the same for C.
#include "include/psx_runtime.h"

inline void game_dispatch_run_inline(CpuContext* ctx, const GameFunctionRow* row, uint32_t pc) {
  gen_safepoint_on_dispatch(ctx, pc);
  ctx->pc = row->resume_pc;
  if (__builtin_expect(pc == g_dispatch_override_pc, 0) && game_dispatch_override(ctx, pc)) return;
  row->fn(ctx);
}
