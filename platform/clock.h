#pragma once
// Host clock and sleep.
#include <cstdint>

// Milliseconds of a monotonic host clock (arbitrary origin).
uint64_t host_clock_ms();

// High-resolution monotonic counter and its ticks per second (never 0).
uint64_t host_perf_counter();
uint64_t host_perf_frequency();

// Sleeps about us microseconds on a high-resolution timer; nothing for 0. When
// the timer cannot be used, sleeps max(1, us / 1000) milliseconds instead.
void host_sleep_us(uint64_t us);

// Sleeps ms milliseconds (at most 1,000,000); nothing for 0.
void host_sleep(uint64_t ms);

// Test seam: replaces the two primitives that host_sleep_us uses. `timer`
// sleeps us microseconds and returns 0, or nonzero when no timer is available;
// `coarse` sleeps whole milliseconds. Null restores the real ones.
struct HostSleepBackend {
  int (*timer)(uint64_t us);
  void (*coarse)(uint64_t ms);
};
void host_sleep_backend_set(const HostSleepBackend* backend);
