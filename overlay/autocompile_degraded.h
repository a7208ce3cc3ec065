#pragma once
// The autocompiler's degraded reason as the crash writer reads it: no lock,
// no allocation, safe in a signal handler.
#include <cstddef>
#include <cstdint>

enum : uint32_t { AUTOCOMPILE_DEGRADED_MAX = 599 };

// Called by the autocompiler whenever its reason changes (null or "" clears it).
void autocompile_degraded_publish(const char* reason);
// Copies the reason into out (at most cap - 1 bytes and a NUL) and returns its
// length; 0 when none is recorded. Async-signal-safe.
size_t autocompile_degraded_copy(char* out, size_t cap);
