// Runtime side of the generated code: the globals that generated functions
// write, and the steps game_dispatch makes for a row. The code-unchanged test that the generated game dispatch units call
// (game_ram_code_unchanged) lives with the page tracking in core/pages.cpp.
#include "core/game_dispatch.h"

#include "core/pages.h"
#include "include/psx_runtime.h"

uint32_t g_cur_guest_fn = 0;
uint32_t g_cur_guest_block = 0;
uint64_t g_compiled_game_insns = 0;
uint32_t cps_mode = 0;

void game_dispatch_run(CpuContext* ctx, const GameFunctionRow* row, uint32_t pc) {
  game_dispatch_run_inline(ctx, row, pc);
}
