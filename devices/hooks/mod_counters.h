#pragma once
// Named counters other subsystems add to (the debug command "mod_counters"
// reports them), and the guest byte reader the resident cache hashes through.
#include <cstdint>

// Adds to the counter of that name (matched by pointer or by text). The name
// must live for the whole run. 128 names at most; later ones go to one
// overflow total. A null or empty name does nothing.
void mod_counter_add(const char* name, uint32_t amount);
// The counter's total (0 for a name never counted), and the overflow total.
uint64_t mod_counter_value(const char* name);
uint64_t mod_counter_overflow();
// Frame number of the counter's last change.
uint64_t mod_counter_frame(const char* name);
// The counters in the order they were first counted: at most max copied; the
// number copied.
struct ModCounterEntry {
  const char* name;
  uint64_t count, last_frame;
};
uint32_t mod_counters_copy(ModCounterEntry* out, uint32_t max);

// The guest byte at an address: inside a running mod hook with the mod disc
// layers active, a side-effect-free read of the aligned word (0 when
// unmapped); otherwise an ordinary guest 8-bit bus read.
uint8_t mod_resident_hash_range(uint32_t address);

// The identity text of the active mod plan; empty when no plan is active.
const char* mod_plan_identity();
