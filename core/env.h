// Cached environment switches.
//
// Each switch is read once, on first use, and its answer kept in a caller-owned
// slot (a tri-state i32: -1 unread, 0 off, 1 on, or a number). Every slot that
// has been filled is remembered so that env_cache_reset() can make all of them
// unread again: tests change the environment and reset instead of restarting.
#ifndef CORE_ENV_H
#define CORE_ENV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum EnvRule {
  ENV_ON_UNLESS_ZERO = 0, /* on unless the first character is '0' (unset or empty: on) */
  ENV_ON_IF_ONE = 1,      /* on only when the first character is '1' */
  ENV_ON_IF_WORD = 2,     /* on for "1", "on", "yes" or "true" (trimmed, any case) */
};

enum { ENV_UNREAD = -1 };

/* Answer of a flag switch, cached in *slot. */
int32_t env_cached_flag(int32_t* slot, const char* name, int rule);

/* A number switch (strtol/strtoul with the given base, 0 = any prefix). Unset or
 * empty gives dflt. Cached in *slot; *slot == INT64_MIN means unread. */
int64_t env_cached_number(int64_t* slot, const char* name, int64_t dflt, int base);

/* The raw value, or null when unset. Not cached. */
const char* env_raw(const char* name);

/* Forget every cached answer (tests). */
void env_cache_reset(void);

/* The answer a flag switch would cache, read now. */
int32_t env_flag_answer(const char* name, int rule);

#ifdef __cplusplus
}

#include <memory>

#include "include/psx_runtime.h"

/* A switch of the execution gate as its own cache slot: it is written as a
 * switch (so its gate bit follows), and env_cache_reset makes it unread
 * through `set`. */
void env_remember_gated(void* sw, void (*set)(void* sw, int32_t v));
template <uint32_t Bit>
int32_t env_cached_flag(ExecGateSwitch<int32_t, Bit>& sw, const char* name, int rule) {
  if (sw.value != ENV_UNREAD) return sw.value;
  const int32_t on = env_flag_answer(name, rule);
  sw = on;
  env_remember_gated(std::addressof(sw),
                     [](void* p, int32_t v) { *static_cast<ExecGateSwitch<int32_t, Bit>*>(p) = v; });
  return on;
}
#endif

#endif
