/*
 * Takes time from CLOCK_MONOTONIC and sleeps through a replaceable pair of functions held in
 * g_sleep_backend. Millisecond sleeps are clamped and passed on as microseconds; the microsecond
 * sleep tries the timer function first and turns to the coarse one when that returns nonzero.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace {

int timer_sleep(uint64_t us) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 1;
  // The sum can exceed one second, which tv_nsec may not hold, so the excess carries into tv_sec:
  // 900000000 ns plus 1200000 us adds 2 seconds and leaves 100000000 ns.
  const uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + (us % 1000000u) * 1000u;
  ts.tv_sec += static_cast<time_t>(us / 1000000u + ns / 1000000000u);
  ts.tv_nsec = static_cast<long>(ns % 1000000000u);
  // An absolute deadline survives signal interruptions without drifting.
  for (;;) {
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    if (rc == 0) return 0;
    if (rc != EINTR) return 1;
  }
}

void coarse_sleep(uint64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000u), static_cast<long>((ms % 1000u) * 1000000u)};
  // nanosleep writes the unslept time back into ts, so an interrupted sleep resumes with the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

HostSleepBackend g_sleep_backend{timer_sleep, coarse_sleep};

}  // namespace

uint64_t host_clock_ms() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // The monotonic clock is always there on Linux; the coarse clock is a last resort.
  return static_cast<uint64_t>(std::time(nullptr)) * 1000u;
}

uint64_t host_perf_counter() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return host_clock_ms() * 1000000u;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t host_perf_frequency() {
  return 1000000000u;
}

void host_sleep_us(uint64_t us) {
  if (us == 0) return;
  if (g_sleep_backend.timer(us) == 0) return;
  const uint64_t ms = us / 1000u;
  g_sleep_backend.coarse(ms > 1 ? ms : 1);
}

void host_sleep(uint64_t ms) {
  if (ms == 0) return;
  if (ms > 1000000u) ms = 1000000u;
  host_sleep_us(ms * 1000u);
}

void host_sleep_backend_set(const HostSleepBackend* backend) {
  g_sleep_backend = backend ? *backend : HostSleepBackend{timer_sleep, coarse_sleep};
}
