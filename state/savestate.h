#pragma once
// Save states as start-up uses them.

// Queues a load of slot 0..11 for the first safe point; nonzero when queued.
int savestate_request_load(int slot);

#include <cstdint>

#include "include/psx_runtime.h"

// Sets the save-state directory of this game and BIOS and moves older state
// files aside.
void savestate_isolate_legacy(const char* state_dir, uint32_t bios_checksum, uint32_t game_entry_pc,
                              const char* bios_dir_word, uint32_t bios_identity);
// Rewind settings and the title they belong to.
void rewind_set_enabled(int32_t on);
void rewind_set_depth(int32_t depth);
void rewind_set_interval(int32_t interval);
void rewind_set_title(uint32_t bios_checksum, uint32_t game_entry_pc);
// Reads the rollback self-check switches for this run.
void selfcheck_configure(CpuContext* ctx, uint32_t bios_checksum, uint32_t game_entry_pc);
