// Guest cycle scale: the guest CPU charges 1/N of its cycles against the
// devices. Two gates hold the factor at 1: the mod gate (only while a mod's
// override is on) and the RAM gate (predicates on guest memory, re-evaluated
// at every VBlank, that must all hold). Guest thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/game_tuning.h"

struct OverclockCondition {
  uint32_t address;  // physical
  uint32_t size;     // 1, 2 or 4
  uint32_t mask;     // cut to the size
  uint32_t value;    // already ANDed with the mask
};

enum : uint32_t { OVERCLOCK_MAX_CONDITIONS = 8, OVERCLOCK_MAX_FACTOR = 64 };

// What a save state keeps: three little-endian words {scale remainder, mod
// override, conditions met}.
enum : uint32_t { OVERCLOCK_STATE_SIZE = 12 };

extern uint32_t g_overclock_factor;
extern uint32_t g_overclock_effective;
extern int32_t g_overclock_mod_gated;
extern int32_t g_overclock_mod_override;
extern int32_t g_overclock_conditions_met;

void overclock_mod_gate_set(int32_t flag);
// Refused (the non-zero answer of mod_inactive) while mods are inactive; else 0.
int32_t overclock_mod_override(int32_t flag);
void overclock_force(int32_t flag);
void overclock_conditions_eval();
uint32_t overclock_effective();
uint32_t overclock_condition_count();
void overclock_state_save(uint8_t out[OVERCLOCK_STATE_SIZE]);
// 0 (nothing changed) unless size is the record's.
int overclock_state_load(const uint8_t* data, size_t size);
// Recomputes the effective factor and the scale after its inputs were put
// back from elsewhere (the timing sandbox).
void overclock_recompute();
