/*
 * Works out how many frames to generate between two guest frames and when to show them, and keeps
 * the measured costs and back-off timers that limit that number. framegen_cost_sample feeds an
 * average that framegen_cost_estimate reads back; an estimate of 0 means unknown, and
 * framegen_plan_count then allows a single trial frame. The breaker, ceiling and deadline trackers
 * do not depend on each other and change only the record passed in.
 */
#include "gl/framegen_cadence.h"

#include <algorithm>
#include <cmath>

namespace {
// A frame that reaches 98.5% of the period counts as reaching it. A 59.94 Hz guest on a 60 Hz host
// gives a step of 0.999 and so a multiple of 1; without the slack it would be 2.
constexpr double kSlack = 0.985;
}

// The smallest number of host refreshes that spans the period: 60 Hz on 144 Hz gives a step of
// 0.417, so k = 3. The result is 0 for unusable rates and never above 64.
int32_t framegen_cadence_multiple(double period, double host_hz) {
  // Written as "not above" so that a NaN counts as unusable too.
  if (!(period > 0.0) || !(host_hz > 0.0)) return 0;
  const double step = 1.0 / (period * host_hz);
  for (int32_t k = 1; k <= 63; ++k)
    if (k * step >= kSlack) return k;
  return 64;
}

double framegen_cadence_fraction(double period, double host_hz) {
  const int32_t k = framegen_cadence_multiple(period, host_hz);
  if (k == 0) return host_hz;
  return k / period;
}

double framegen_frame_interval(double period, double host_hz, int32_t n) {
  if (host_hz > 0.0) return 1.0 / host_hz;
  if (period > 0.0 && n > 0) return period / (n + 1);
  return std::max(period, 0.0);
}

int32_t framegen_plan_count(double period, double rate, double real_cost, double gen_cost, double share,
                            int32_t ceiling) {
  if (!(rate > 0.0) || !(period > 0.0) || ceiling <= 0) return 0;
  // The refreshes in one period, rounded. One belongs to the real frame, so at most g - 1 are
  // generated: 120 Hz over 1/30 s gives g = 4 and up to 3 frames.
  const double g = std::floor(rate * period + 0.5);
  if (!(g > 1.0)) return 0;
  const double budget = share * period;
  const double left = budget - std::max(real_cost, 0.0);
  if (!(left > 0.0)) return 0;
  if (!(gen_cost > 0.0)) return left >= budget / 3.0 ? 1 : 0;
  const int32_t n = static_cast<int32_t>(std::min(g - 1.0, static_cast<double>(ceiling)));
  const double h = std::floor(left / gen_cost);
  // Compared as doubles first, so a huge quotient from a tiny cost never reaches the integer
  // conversion.
  if (h >= n) return n;
  if (h <= 0.0) return 0;
  return static_cast<int32_t>(h);
}

double framegen_phase(uint64_t elapsed_ns, uint64_t interval_ns, uint64_t period_ns) {
  if (period_ns == 0) return 0.0;
  const double t = static_cast<double>(elapsed_ns + interval_ns) / static_cast<double>(period_ns);
  return t >= kSlack ? 0.0 : t;
}

uint64_t framegen_next_deadline(uint64_t deadline, uint64_t now, uint64_t interval) {
  // Less than half an interval late stays on the grid; anything else restarts from now. With
  // deadline 100 and interval 10, now = 104 gives 110 but now = 105 gives 115.
  if (deadline != 0 && now >= deadline && now - deadline < interval / 2) return deadline + interval;
  return now + interval;
}

void framegen_cost_skip(FrameGenCostAverage* rec, int32_t n) {
  if (rec) rec->skip = std::max(rec->skip, n);
}

void framegen_cost_sample(FrameGenCostAverage* r, double sample, double budget) {
  if (!r || !(sample > 0.0)) return;
  if (r->skip > 0) {
    --r->skip;
    ++r->cold;
    return;
  }
  ++r->samples;
  if (r->probing) {
    r->average = sample;
    r->probing = 0;
    // A probe that is still over budget doubles the wait before the next one, up to hold_max; a
    // good one resets it.
    r->hold = budget > 0.0 && sample > budget ? std::min(r->hold * 2.0, r->hold_max) : r->hold_init;
  } else if (r->average > 0.0) {
    const double s = r->clamp ? std::min(sample, 4.0 * r->average) : sample;
    r->average = 0.8 * r->average + 0.2 * s;
  } else {
    r->average = sample;
  }
  if (budget <= 0.0 || budget >= r->average) r->over_since = -1.0;
}

double framegen_cost_estimate(FrameGenCostAverage* r, double now, double budget) {
  if (!r || !(r->average > 0.0)) return 0.0;
  if (r->probing) {
    if (now - r->probe_start < r->hold) return r->average;
    r->probing = 0;
    r->over_since = now;
  }
  if (budget > 0.0 && r->average > budget) {
    if (r->over_since < 0.0) {
      r->over_since = now;
      return r->average;
    }
    // An average over budget may stop generation, and then no new sample could lower it. After
    // hold seconds the estimate therefore reads as unknown once, to win a fresh sample.
    if (now - r->over_since >= r->hold) {
      r->over_since = now;
      r->probing = 1;
      r->probe_start = now;
      ++r->probes;
      return 0.0;
    }
    return r->average;
  }
  r->over_since = -1.0;
  return r->average;
}

void framegen_breaker_init(FrameGenBreaker* r, double hold_init, double hold_max, double window) {
  *r = FrameGenBreaker{};
  r->hold_init = hold_init;
  r->hold_max = hold_max;
  r->window = window;
  r->end = r->last_end = -1e30;
}

void framegen_breaker_trip(FrameGenBreaker* r, double now, const char* reason) {
  ++r->trips;
  r->last_trip = reason ? reason : "";
  // A trip while the breaker is still open is counted but does not lengthen the hold.
  if (now < r->end) return;
  if (r->hold > 0.0 && now - r->last_end <= r->window)
    r->hold = std::min(r->hold * 2.0, r->hold_max);
  else
    r->hold = r->hold_init;
  r->end = r->last_end = now + r->hold;
}

bool framegen_breaker_expired(const FrameGenBreaker* r, double now) {
  return now >= r->end;
}

void framegen_ticker_lower(FrameGenCeiling* r, int32_t n, double now) {
  if (n <= 0) return;
  if (n < 3) n = 2;
  if (n <= r->ceiling) r->ceiling = n - 1;
  r->last = now;
}

int32_t framegen_ticker_advance(FrameGenCeiling* r, double now) {
  while (r->ceiling < r->limit && now - r->last >= r->period) {
    ++r->ceiling;
    // Stepping by whole periods keeps the remainder: last 10, period 2 and now 15 raise the
    // ceiling twice and leave last at 14. The sentinel start jumps to now instead, since adding 2
    // to -1e30 changes nothing.
    r->last = r->last <= -1e30 ? now : r->last + r->period;
  }
  return r->ceiling;
}

int32_t framegen_deadline_slip(FrameGenDeadline* r, double now, double period, double tolerance) {
  if (!(period > 0.0)) return 0;
  if (!r->started) {
    r->started = 1;
    r->next = now + period;
    return 0;
  }
  const bool late = now > r->next + tolerance;
  // A call up to one period early, or late within the tolerance, counts as exactly on time, so
  // jitter does not move the schedule.
  if (!late && now >= r->next - period) now = r->next;
  r->next = now + period;
  return late ? 1 : 0;
}
