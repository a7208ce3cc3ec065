// Save-state, self-check and netplay services at a guest safe point.
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

void savestate_service(CpuContext* ctx, uint32_t pc);
void selfcheck_poll(CpuContext* ctx, uint32_t pc);
int selfcheck_active();
void netplay_safe_point(CpuContext* ctx, uint32_t pc);
void rewind_safe_point(CpuContext* ctx, uint32_t pc);
// The per-disc token of save-state file names: "_disc%d" for 1 or more, empty otherwise.
void savestate_set_disc_token(int disc);

int selfcheck_resimulating();
