#pragma once
// What the two dynamic-resolution controllers share: the clamps of their
// set-up, the predicted-load rule, the per-level penalties and settling, the
// exponential back-off of down steps and the learning of the
// resolution-bound share. Both records name these fields alike.
#include <algorithm>

#include "app/dynres.h"

namespace dynres_detail {

inline constexpr double kNever = -1e9;

inline int32_t clamp_level(int32_t v, int32_t lo, int32_t hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// Load at level `to` when it was `load` at `from`: only the resolution-bound
// share scales with the area.
inline double predict(double share, double load, int32_t from, int32_t to) {
  if (from <= 0 || to <= 0) return load;
  const double a = from, b = to;
  return load * ((b * b) / (a * a) * share + (1.0 - share));
}

template <typename C, typename Config>
void init_common(C* c, const Config& config, int32_t floor, int32_t ceiling, int32_t level) {
  *c = C{};
  c->config = config;
  c->ceiling = ceiling < 2 ? 1 : std::min(ceiling, kDynresMaxLevel);
  c->floor = floor < 2 ? 1 : std::min(floor, c->ceiling);
  c->level = clamp_level(level, c->floor, c->ceiling);
  c->share = config.share_init;
  c->backoff_s = config.down_backoff_s;
  c->last_change_time = c->last_down_time = c->last_failed_down = kNever;
  for (int i = 0; i <= kDynresMaxLevel; ++i) {
    c->entered_at[i] = kNever;
    c->penalty[i] = config.level_penalty_s;
  }
  c->reason = "start";
}

// Set-up from the caller's config, or the defaults when there is none.
template <typename C, typename Config>
void init_with(C* c, const Config* config, void (*defaults)(Config*), int32_t floor, int32_t ceiling, int32_t level) {
  Config d;
  defaults(&d);
  init_common(c, config ? *config : d, floor, ceiling, level);
}

// The opening of both controllers' steps: true when this sample is not
// measured (forced level, no sample, a skipped frame, or inside a hold).
template <typename C, typename S>
bool sample_unmeasured(C* c, double now, const S* s, void (*throw_window_away)(C*)) {
  if (c->forced || !s || !(s->period > 0.0)) return true;
  if (s->skip) {
    throw_window_away(c);
    return true;
  }
  if (now < c->busy_until) {
    if (c->frames > 0) throw_window_away(c);
    return true;
  }
  return false;
}

template <typename C>
int32_t force_common(C* c, int32_t level) {
  if (level < 1) {
    c->forced = 0;
    c->reason = "force released";
    return c->level;
  }
  c->level = c->forced = clamp_level(level, c->floor, c->ceiling);
  c->reason = "forced";
  return c->level;
}

template <typename C>
double cooldown(const C* c, int32_t level, double now) {
  if (level < 0 || level > kDynresMaxLevel) return 0.0;
  return std::max(c->retry_at[level] - now, 0.0);
}

// A level left soon after stepping up to it is blocked from the next up step
// for its penalty, which doubles up to the maximum.
template <typename C>
void penalise_on_leave(C* c, int32_t a, double now) {
  if (now - c->entered_at[a] < c->config.up_fail_window_s) {
    c->retry_at[a] = now + c->penalty[a];
    c->penalty[a] = std::min(2.0 * c->penalty[a], c->config.level_penalty_max_s);
    ++c->relapses;
  }
  c->entered_at[a] = kNever;
}

template <typename C>
void settle_level(C* c, double now) {
  if (now - c->entered_at[c->level] >= c->config.level_settle_s) {
    c->penalty[c->level] = c->config.level_penalty_s;
    c->entered_at[c->level] = kNever;
  }
}

// Blocks down steps after a failed one, doubling the block up to the maximum
// and starting over after a quiet spell.
template <typename C>
void block_down_steps(C* c, double now) {
  const double b = now - c->last_failed_down > c->config.down_backoff_reset_s ? c->config.down_backoff_s : c->backoff_s;
  c->down_blocked_until = now + b;
  c->backoff_s = std::min(2.0 * b, c->config.down_backoff_max_s);
  c->last_failed_down = now;
}

template <typename C>
void learn_share(C* c, double before, double after) {
  if (!(before > 0.05) || c->verify_new == c->verify_old) return;
  const double o = c->verify_old, n = c->verify_new;
  double r = (after / before - 1.0) / ((n * n) / (o * o) - 1.0);
  r = std::clamp(r, 0.1, 0.95);
  c->share += (r - c->share) * c->config.share_rate;
}

template <typename C>
void set_reason(C* c, const char* reason, double now) {
  c->reason = reason;
  c->reason_time = now;
}

}  // namespace dynres_detail
