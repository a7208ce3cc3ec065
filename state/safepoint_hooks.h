// Save-state, self-check and netplay services at a guest safe point.
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

void savestate_service(CpuContext* ctx, uint32_t pc);
void selfcheck_poll(CpuContext* ctx, uint32_t pc);
int selfcheck_active();
void netplay_safe_point(CpuContext* ctx, uint32_t pc);
void rewind_safe_point(CpuContext* ctx, uint32_t pc);
