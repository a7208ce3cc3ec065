/*
 * Keeps running totals under text names in a fixed table that fills from the front and never frees
 * a slot. One mutex guards writers and readers alike, and g_used tells how many slots are valid.
 * Once the table is full, known names still count, while amounts for new names are pooled in one
 * overflow total.
 */
#include "devices/hooks/mod_counters.h"

#include <cstring>
#include <mutex>

#include "core/bus.h"
#include "core/hooks/diagnostics.h"

namespace {

constexpr int kSlots = 128;

struct Slot {
  const char* name = nullptr;
  uint64_t total = 0;
  uint64_t frame = 0;
};

std::mutex g_lock;
Slot g_slots[kSlots];
int g_used = 0;
uint64_t g_overflow = 0;

Slot* find(const char* name) {
  for (int i = 0; i < g_used; ++i) {
    if (g_slots[i].name == name || std::strcmp(g_slots[i].name, name) == 0) return &g_slots[i];
  }
  return nullptr;
}

}  // namespace

void mod_counter_add(const char* name, uint32_t amount) {
  if (!name || !*name) return;
  std::lock_guard<std::mutex> lock(g_lock);
  Slot* s = find(name);
  if (!s) {
    if (g_used == kSlots) {
      // Sums the amounts, not the names refused: adds of 3 and 5 leave 8.
      g_overflow += amount;
      return;
    }
    s = &g_slots[g_used++];
    // Keeps the pointer, not the text, so the caller's string must stay alive and unchanged.
    s->name = name;
  }
  s->total += amount;
  s->frame = g_frame_counter;
}

uint64_t mod_counter_value(const char* name) {
  if (!name || !*name) return 0;
  std::lock_guard<std::mutex> lock(g_lock);
  const Slot* s = find(name);
  return s ? s->total : 0;
}

uint64_t mod_counter_overflow() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_overflow;
}

uint64_t mod_counter_frame(const char* name) {
  if (!name || !*name) return 0;
  std::lock_guard<std::mutex> lock(g_lock);
  const Slot* s = find(name);
  return s ? s->frame : 0;
}

uint32_t mod_counters_copy(ModCounterEntry* out, uint32_t max) {
  if (!out) return 0;
  std::lock_guard<std::mutex> lock(g_lock);
  uint32_t n = 0;
  for (; n < max && n < static_cast<uint32_t>(g_used); ++n) out[n] = {g_slots[n].name, g_slots[n].total, g_slots[n].frame};
  return n;
}
