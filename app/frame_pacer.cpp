#include "app/frame_pacer.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "app/host_pacing.h"
#include "core/env.h"
#include "platform/clock.h"

FramePacer g_frame_pacer{0};

namespace {

const PacerClock kHostClock{host_perf_counter, host_perf_frequency, host_sleep_us};
PacerClock g_clock = kHostClock;

// How late the host's timer wakes a sleep, in microseconds: the first sleep
// measures it, every later one adapts it. The pacer plans for the fourth
// latest of the last 32 wakes, so the rare slow wake of a loaded machine
// makes one frame a little late (the grid takes it back) instead of widening
// every frame's spin, while a timer that turns slower is followed within a
// few frames. Until a sleep was measured the pacer keeps the spin of
// millisecond sleeps.
constexpr uint64_t kUnmeasuredLateUs = 1000;
constexpr int kWakeSamples = 32;
constexpr int kWakeRank = 4;
// The spin covers the expected lateness, a quarter more and this much: the
// counter reads and the hand-back to the thread after the wake.
constexpr uint64_t kSpinSlackUs = 100;
// Shorter sleeps are not worth a trip through the kernel.
constexpr uint64_t kMinSleepUs = 50;
// A wake later than this is a stall (a suspended machine, a debugger), not the
// timer's habit, and is not learned from.
constexpr uint64_t kMaxLateUs = 4000;
uint64_t g_wake_late_us = kUnmeasuredLateUs;
uint32_t g_wake_samples[kWakeSamples];
int g_wake_count = 0;  // samples held, up to kWakeSamples
int g_wake_next = 0;

uint64_t ticks_to_us(uint64_t ticks, uint64_t f) {
  return (ticks / f) * 1000000u + (ticks % f) * 1000000u / f;
}
uint64_t us_to_ticks(uint64_t us, uint64_t f) {
  return (us / 1000000u) * f + (us % 1000000u) * f / 1000000u;
}

void wake_note(uint64_t late_us) {
  if (late_us > kMaxLateUs) return;
  g_wake_samples[g_wake_next] = static_cast<uint32_t>(late_us);
  g_wake_next = (g_wake_next + 1) % kWakeSamples;
  if (g_wake_count < kWakeSamples) ++g_wake_count;
  uint32_t sorted[kWakeSamples];
  std::copy(g_wake_samples, g_wake_samples + g_wake_count, sorted);
  const int rank = g_wake_count < kWakeRank ? 0 : g_wake_count - kWakeRank;
  std::nth_element(sorted, sorted + rank, sorted + g_wake_count);
  // Fewer samples than the rank: the latest of them.
  g_wake_late_us = g_wake_count < kWakeRank ? *std::max_element(sorted, sorted + g_wake_count) : sorted[rank];
}

uint64_t g_frame_end_mark = 0;
int32_t g_env_perf_diag_flag = ENV_UNREAD;
int64_t g_env_perf_diag_set = INT64_MIN;
constexpr int64_t kUnset = -0x5EC0DE;

// The spin only waits out the last few hundred microseconds; a pause keeps it
// from starving a sibling hyper-thread without giving the core away.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void frame_pacer_clock_set(const PacerClock* clock) {
  g_clock = clock ? *clock : kHostClock;
}

void frame_pacer_wake_reset() {
  g_wake_late_us = kUnmeasuredLateUs;
  g_wake_count = 0;
  g_wake_next = 0;
}

uint64_t frame_pacer_wake_late_us() {
  return g_wake_late_us;
}

uint32_t pace_sleep_ms(uint64_t now, uint64_t deadline, uint64_t f, uint64_t cap) {
  if (now >= deadline || f == 0) return 0;
  uint64_t remaining = deadline - now;
  if (remaining > cap) remaining = cap;
  // remaining * 1000 / f without overflowing the product.
  const uint64_t ms = (remaining / f) * 1000u + (remaining % f) * 1000u / f;
  if (ms < 2) return 0;
  return ms - 1 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms - 1);
}

void frame_pacer_wait(FramePacer* pacer, double period_ms) {
  if (!pacer) return;
  const uint64_t f = g_clock.frequency();
  // A period that is not positive (or not a number) rounds to 0 ticks: the
  // grid then restarts at every call and nothing waits.
  const double ticks = period_ms / 1000.0 * static_cast<double>(f);
  const uint64_t period = (ticks >= 1.0 && ticks < 0x1p60) ? static_cast<uint64_t>(ticks) : 0;

  uint64_t now = g_clock.counter();
  const uint64_t deadline = pacer->next_deadline;
  if (deadline == 0 || (now >= deadline && now - deadline >= 12 * period)) {
    pacer->next_deadline = now + period;
    return;
  }
  if (now >= deadline) {
    pacer->next_deadline = deadline + period;
    return;
  }

  // Sleep to the expected lateness of the wake short of the deadline, one
  // period at most per sleep, and spin only what is left.
  now = g_clock.counter();
  while (now < deadline && f != 0) {
    const uint64_t margin_us = g_wake_late_us + g_wake_late_us / 4 + kSpinSlackUs;
    const uint64_t margin = us_to_ticks(margin_us, f);
    if (deadline - now <= margin) break;
    uint64_t sleep_ticks = deadline - now - margin;
    if (sleep_ticks > period) sleep_ticks = period;
    const uint64_t us = ticks_to_us(sleep_ticks, f);
    if (us < kMinSleepUs) break;
    const uint64_t asleep = now;
    g_clock.sleep_us(us);
    now = g_clock.counter();
    const uint64_t slept_us = now > asleep ? ticks_to_us(now - asleep, f) : 0;
    wake_note(slept_us > us ? slept_us - us : 0);
  }
  while (now < deadline) {
    spin_pause();
    now = g_clock.counter();
  }
  pacer->next_deadline = deadline + period;
}

void frame_time_mark() {
  const bool on = env_cached_flag(&g_env_perf_diag_flag, "PSX_RUNTIME_PERF_DIAG", ENV_ON_UNLESS_ZERO) &&
                  env_cached_number(&g_env_perf_diag_set, "PSX_RUNTIME_PERF_DIAG", kUnset, 10) != kUnset;
  if (on) g_frame_end_mark = g_clock.counter();
}

uint64_t frame_time_mark_get() {
  return g_frame_end_mark;
}

bool vsync_refresh_rule(const VsyncRefreshQuery& q) {
  if ((q.vsync_mode & ~2) == 0) return false;
  if (q.stall_fallback != 0) return false;
  if (!(q.pacer_period_ms > 0.0)) return false;
  if (q.frame_interpolation) return false;
  if (q.lockstep_armed) return false;
  if (q.netplay_active) return false;
  if (!(q.panel_hz > 0.0)) return false;
  if (!(q.guest_period_ms > 0.0)) return false;
  const double guest_hz = 1000.0 / q.guest_period_ms;
  return std::fabs(q.panel_hz - guest_hz) <= 0.02 * guest_hz;
}

bool host_vsync_matches_refresh(int32_t vsync_mode, bool frame_interpolation) {
  VsyncRefreshQuery q{};
  q.vsync_mode = vsync_mode;
  q.stall_fallback = g_vsync_stall_fallback;
  q.pacer_period_ms = g_pacing_period_ms;
  q.frame_interpolation = frame_interpolation;
  q.lockstep_armed = g_netplay_lockstep != 0;
  q.netplay_active = false;
  q.panel_hz = g_host_panel_hz;
  q.guest_period_ms = g_guest_frame_period_ms;
  return vsync_refresh_rule(q);
}
