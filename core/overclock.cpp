// Guest cycle scale control.
#include "core/overclock.h"

#include "include/psx_runtime.h"
#include "core/hooks/mod_services.h"

// The factor asked for; g_overclock_effective is the one in force, which drops to 1 while the gate
// or the conditions hold it back.
uint32_t g_overclock_factor = 1;
uint32_t g_overclock_effective = 1;
int32_t g_overclock_mod_gated = 0;
int32_t g_overclock_mod_override = 0;
int32_t g_overclock_conditions_met = 0;

namespace {

OverclockCondition s_conditions[OVERCLOCK_MAX_CONDITIONS];
uint32_t s_condition_count = 0;
OverclockReader s_reader = nullptr;

uint32_t size_mask(uint32_t size) {
  return size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

// Sets the scale in 16.16 fixed point, where 0x10000 is 1. Adding half of f before dividing rounds
// the result: a factor of 6 gives 10923, where plain division would give 10922.
void apply_effective(uint32_t factor) {
  g_overclock_effective = factor;
  const uint32_t f = factor < OVERCLOCK_MAX_FACTOR ? factor : OVERCLOCK_MAX_FACTOR;
  // The nearest integer to 65536 / f.
  g_cycle_scale = f < 2 ? 0x10000u : (0x10000u | (f >> 1)) / f;
  g_cycle_scale_frac = 0;
}

// The override lifts only the mod gate. Conditions, when there are some, must still be met.
uint32_t wanted_factor() {
  if (g_overclock_mod_gated && !g_overclock_mod_override) return 1;
  if (s_condition_count != 0 && !g_overclock_conditions_met) return 1;
  return g_overclock_factor;
}

void recompute() {
  const uint32_t f = wanted_factor();
  // Applying an unchanged factor would needlessly clear g_cycle_scale_frac.
  if (f != g_overclock_effective) apply_effective(f);
}

}  // namespace

void overclock_recompute() {
  recompute();
}

void overclock_set(uint32_t n) {
  if (n == 0) n = 1;
  if (n > OVERCLOCK_MAX_FACTOR) n = OVERCLOCK_MAX_FACTOR;
  g_overclock_factor = n;
  recompute();
}

void overclock_mod_gate_set(int32_t flag) {
  g_overclock_mod_gated = flag != 0;
  recompute();
}

// Start-up's name for the mod gate ([timing] guest_cycle_scale_gated).
void overclock_loading_only(int32_t on) {
  overclock_mod_gate_set(on);
}

int32_t overclock_mod_override(int32_t flag) {
  // A nonzero result of mod_inactive is passed on to the caller and the override stays as it was.
  if (const int32_t refused = mod_inactive()) return refused;
  overclock_force(flag);
  return 0;
}

void overclock_force(int32_t flag) {
  g_overclock_mod_override = flag != 0;
  recompute();
}

void overclock_reader_set(OverclockReader reader) {
  s_reader = reader;
}

// Returns 1 when the condition was added, 0 when the list is full or the size or address does not
// fit.
int overclock_condition_add(uint32_t address, uint32_t size, uint32_t mask, uint32_t value) {
  if (s_condition_count >= OVERCLOCK_MAX_CONDITIONS) return 0;
  if (size != 1 && size != 2 && size != 4) return 0;
  const uint32_t phys = address & 0x1FFFFFFFu;
  // Refuses misaligned addresses and those at 8 MiB or above. A 2-byte condition at 0x80012345
  // becomes 0x12345, which is odd, and fails.
  if (phys & ((size - 1) | 0x1F800000u)) return 0;
  const uint32_t m = mask & size_mask(size);
  // Masking value too keeps bits outside the mask from making a match impossible.
  s_conditions[s_condition_count++] = OverclockCondition{phys, size, m, value & m};
  // A new condition starts unmet until the next evaluation.
  g_overclock_conditions_met = 0;
  if (g_overclock_effective != 1) apply_effective(1);
  return 1;
}

// With the list empty wanted_factor no longer looks at the met flag, so the requested factor can
// return at once.
void overclock_conditions_clear() {
  s_condition_count = 0;
  g_overclock_conditions_met = 0;
  recompute();
}

uint32_t overclock_condition_count() {
  return s_condition_count;
}

// All conditions must hold together. Without a reader the last result stands.
void overclock_conditions_eval() {
  if (s_condition_count == 0 || !s_reader) return;
  int32_t met = 1;
  for (uint32_t i = 0; i < s_condition_count; ++i) {
    const OverclockCondition& c = s_conditions[i];
    if ((s_reader(c.address, c.size) & c.mask) != c.value) {
      met = 0;
      break;
    }
  }
  if (met == g_overclock_conditions_met) return;
  g_overclock_conditions_met = met;
  recompute();
}

uint32_t overclock_factor() {
  return g_overclock_factor;
}

uint32_t overclock_effective() {
  return g_overclock_effective;
}

// Writes three little-endian words, whatever the host's byte order. The requested factor and the
// gate are not part of the state.
void overclock_state_save(uint8_t out[OVERCLOCK_STATE_SIZE]) {
  if (!out) return;
  const uint32_t words[3] = {g_cycle_scale_frac, static_cast<uint32_t>(g_overclock_mod_override),
                             static_cast<uint32_t>(g_overclock_conditions_met)};
  for (int w = 0; w < 3; ++w)
    for (int k = 0; k < 4; ++k) out[4 * w + k] = static_cast<uint8_t>(words[w] >> (8 * k));
}

int overclock_state_load(const uint8_t* data, size_t size) {
  if (!data || size != OVERCLOCK_STATE_SIZE) return 0;
  uint32_t words[3] = {};
  for (int w = 0; w < 3; ++w)
    for (int k = 0; k < 4; ++k) words[w] |= static_cast<uint32_t>(data[4 * w + k]) << (8 * k);
  g_overclock_mod_override = words[1] != 0;
  g_overclock_conditions_met = words[2] != 0;
  recompute();
  // Has to follow recompute, which clears the fraction when the factor changes. At a scale of
  // 0x10000 it is forced to 0.
  g_cycle_scale_frac = g_cycle_scale == 0x10000u ? 0 : (words[0] & 0xFFFFu);
  return 1;
}
