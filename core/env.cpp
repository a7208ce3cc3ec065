/*
 * Answers runtime switches from the environment, asking getenv once and then serving the answer
 * from a slot the caller owns. A cached read returns a filled slot at once; otherwise it works out
 * the answer, stores it and records the slot's address in a fixed table. The reset walks those
 * tables and writes the unread marker back, so the next read asks the environment again. The
 * tables keep plain pointers, so a slot must stay alive as long as a reset can happen.
 */
#include "core/env.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Slots that hold an answer; a fixed table is enough for the switches of the
// runtime and keeps this usable before any allocation.
constexpr int kMaxSlots = 512;
int32_t* g_flag_slots[kMaxSlots];
int g_flag_slot_count;
int64_t* g_number_slots[kMaxSlots];
int g_number_slot_count;
struct GatedSlot {
  void* sw;
  void (*set)(void*, int32_t);
};
GatedSlot g_gated_slots[64];
int g_gated_slot_count;

template <typename T>
void remember(T** table, int* count, T* slot) {
  for (int i = 0; i < *count; ++i) {
    if (table[i] == slot) return;
  }
  // Past kMaxSlots the slot goes unrecorded: its answer still caches, but a reset leaves it as it
  // is.
  if (*count < kMaxSlots) table[(*count)++] = slot;
}

bool word_is_on(const char* v) {
  while (*v == ' ' || (*v >= '\t' && *v <= '\r')) ++v;
  size_t n = std::strlen(v);
  while (n > 0 && (v[n - 1] == ' ' || (v[n - 1] >= '\t' && v[n - 1] <= '\r'))) --n;
  static const char* const kWords[] = {"1", "on", "yes", "true"};
  for (const char* word : kWords)
    if (n == std::strlen(word) && strncasecmp(v, word, n) == 0) return true;
  return false;
}

}  // namespace

extern "C" const char* env_raw(const char* name) {
  return std::getenv(name);
}

extern "C" int32_t env_flag_answer(const char* name, int rule) {
  const char* v = std::getenv(name);
  if (rule == ENV_ON_IF_ONE) return (v && v[0] == '1') ? 1 : 0;
  if (rule == ENV_ON_IF_WORD) return v && word_is_on(v) ? 1 : 0;
  return (v && v[0] == '0') ? 0 : 1;
}

extern "C" int32_t env_cached_flag(int32_t* slot, const char* name, int rule) {
  if (*slot != ENV_UNREAD) return *slot;
  const int32_t on = env_flag_answer(name, rule);
  *slot = on;
  remember(g_flag_slots, &g_flag_slot_count, slot);
  return on;
}

void env_remember_gated(void* sw, void (*set)(void*, int32_t)) {
  for (int i = 0; i < g_gated_slot_count; ++i)
    if (g_gated_slots[i].sw == sw) return;
  if (g_gated_slot_count < static_cast<int>(sizeof g_gated_slots / sizeof g_gated_slots[0]))
    g_gated_slots[g_gated_slot_count++] = {sw, set};
}

extern "C" int64_t env_cached_number(int64_t* slot, const char* name, int64_t dflt, int base) {
  // INT64_MIN is the marker here, so -1 stays usable as an answer.
  if (*slot != INT64_MIN) return *slot;
  const char* v = std::getenv(name);
  int64_t n = dflt;
  if (v && *v) n = static_cast<int64_t>(std::strtoll(v, nullptr, base));
  *slot = n;
  remember(g_number_slots, &g_number_slot_count, slot);
  return n;
}

extern "C" void env_cache_reset(void) {
  for (int i = 0; i < g_flag_slot_count; ++i) *g_flag_slots[i] = ENV_UNREAD;
  for (int i = 0; i < g_number_slot_count; ++i) *g_number_slots[i] = INT64_MIN;
  for (int i = 0; i < g_gated_slot_count; ++i) g_gated_slots[i].set(g_gated_slots[i].sw, ENV_UNREAD);
}
