#include "app/frame_pacer.h"

#include <climits>
#include <cmath>

#include "app/host_pacing.h"
#include "core/env.h"
#include "platform/clock.h"

FramePacer g_frame_pacer{0};

namespace {

const PacerClock kHostClock{host_perf_counter, host_perf_frequency, host_sleep};
PacerClock g_clock = kHostClock;

uint64_t g_frame_end_mark = 0;
int32_t g_env_perf_diag_flag = ENV_UNREAD;
int64_t g_env_perf_diag_set = INT64_MIN;
constexpr int64_t kUnset = -0x5EC0DE;

// The spin only waits out the last couple of milliseconds; a pause keeps it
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

  now = g_clock.counter();
  while (now < deadline && f != 0) {
    const uint32_t ms = pace_sleep_ms(now, deadline, f, period);
    if (ms == 0) break;
    g_clock.sleep_ms(ms);
    now = g_clock.counter();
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
