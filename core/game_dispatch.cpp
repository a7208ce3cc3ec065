// Runtime side of the generated code: the globals that generated functions
// write. The code-unchanged test that the generated game dispatch units call
// (game_ram_code_unchanged) lives with the page tracking in core/pages.cpp.
#include "core/pages.h"
#include "include/psx_runtime.h"

uint32_t g_cur_guest_fn = 0;
uint32_t g_cur_guest_block = 0;
uint32_t cps_mode = 0;
