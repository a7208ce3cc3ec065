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

#ifdef __cplusplus
}
#endif

#endif
