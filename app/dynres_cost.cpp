// The render-thread cost dynamic-resolution controller: judges each window by
// the GPU time per frame against the frame period and by the share of time the
// main thread waited on the render ring. Two failed down steps in a row are
// undone at once and block further down steps; right after start, game entry,
// a save-state load or a window resize it may descend several levels at once.
#include <cmath>

#include "app/dynres.h"
#include "app/dynres_common.h"

using namespace dynres_detail;

namespace {

using C = DynresCostController;

// Drops the partial window and what earlier windows had built up: the over-budget run, the
// headroom and a pending verification, so a step followed by a hold is never judged. A strike and
// the fast-descent state survive.
void throw_window_away(C* c) {
  if (c->frames > 0) ++c->held_windows;
  c->sum_period = c->sum_interval = c->sum_gpu = c->sum_backpressure = c->sum_framegen = 0.0;
  c->frames = c->gpu_samples = 0;
  c->over_windows = 0;
  c->headroom_s = 0.0;
  c->verify_pending = 0;
}

// Records the level and cost before the step so that verify can compare them later. The old level
// has to be read before c->level is overwritten, since the penalty belongs to the level being
// left.
void begin_step(C* c, double now, int32_t t, int32_t down, double cost, double bp, const char* reason) {
  const int32_t a = c->level;
  c->verify_pending = 1;
  c->verify_old = a;
  c->verify_new = t;
  c->verify_windows = 0;
  c->verify_is_down = down;
  c->cost_before = cost;
  c->backpressure_before = bp;
  // With share 0.8, a cost of 0.9 at level 4 predicts 0.9 * (9/16 * 0.8 + 0.2) = 0.585 at level 3.
  c->cost_predicted = predict(c->share, cost, a, t);
  if (down) {
    penalise_on_leave(c, a, now);
    c->last_down_time = now;
    ++c->downs;
  } else {
    // This mark lets penalise_on_leave recognise a level that is left again too soon after
    // stepping up to it.
    c->entered_at[t] = now;
    ++c->ups;
  }
  c->level = t;
  c->last_change_time = now;
  c->over_windows = 0;
  c->headroom_s = 0.0;
  set_reason(c, reason, now);
}

// Step 5 of a decision: 1 when the decision ends here with the level.
bool verify(C* c, double now, double cost, double bp) {
  const DynresCostConfig& k = c->config;
  const double drop = c->cost_before - c->cost_predicted;
  // A ring that was backed up and is now idle counts as success, even if the GPU cost hardly fell.
  const bool cleared_ring = c->backpressure_before >= k.backpressure_over && bp < k.backpressure_idle;
  c->verify_pending = 0;
  // With the default ratio 0.3, a step from 0.9 predicted to reach 0.585 must remove at least
  // 0.0945; a measured cost of 0.82 fails.
  if (c->verify_is_down && drop > 0.0 && drop * k.verify_ratio > c->cost_before - cost && !cleared_ring) {
    c->fast_armed = 0;
    if (!c->strike) {
      c->strike = 1;
      c->strike_level = c->verify_old;
      c->strike_time = now;
      set_reason(c, "down step removed less than predicted (one strike)", now);
      // The first failure does not end the decision, so the same window may go on to step down
      // again.
      return false;
    }
    c->strike = 0;
    block_down_steps(c, now);
    // The higher of the two starting levels undoes both steps: after 6 to 5 and 5 to 4 failed, the
    // level returns to 6.
    const int32_t target = clamp_level(std::max(c->strike_level, c->verify_old), c->floor, c->ceiling);
    if (target != c->level) {
      ++c->undos;
      c->last_change_time = now;
      c->level = target;
    }
    c->over_windows = 0;
    c->headroom_s = 0.0;
    set_reason(c, "two down steps did not lower the cost: undone, down steps blocked", now);
    return true;
  }
  if (c->verify_is_down) c->strike = 0;
  learn_share(c, c->cost_before, cost);
  return false;
}

int32_t over_budget_step(C* c, double now, double cost, double bp) {
  const DynresCostConfig& k = c->config;
  ++c->over_windows;
  c->headroom_s = 0.0;
  if (c->level <= c->floor) {
    set_reason(c, "over budget at the floor", now);
    return c->level;
  }
  // over_windows has already been counted, so a step can follow in the first window after the
  // block ends.
  if (now < c->down_blocked_until) return c->level;
  const char* reason;
  // By default a cost of 1.0 acts after one window, while 0.9 is over the 0.85 budget but waits
  // for a second one in a row.
  if (bp >= k.backpressure_over || cost >= k.over_interval_cost)
    reason = "render cost over the interval";
  else if (c->over_windows >= k.over_windows_needed)
    reason = "render cost over budget";
  else
    return c->level;
  if (bp >= k.backpressure_over) reason = "queue full (render thread behind)";
  int32_t target = c->level - 1;
  if (c->fast_armed && (cost >= k.over_interval_cost || c->over_windows >= k.over_windows_needed)) {
    const int32_t e = dynres_cost_level_for_budget(c, cost, c->level);
    if (e < c->level - 1) {
      ++c->fast_descents;
      reason = "fast descent (predicted from area)";
      target = e;
    }
  }
  // Set for single-level steps too. The descent stays armed over further windows until decide sees
  // one within budget.
  if (c->fast_armed) c->fast_used = 1;
  begin_step(c, now, target, 1, cost, bp, reason);
  return c->level;
}

int32_t decide(C* c, double now) {
  const DynresCostConfig& k = c->config;
  const double sum_period = c->sum_period, sum_interval = c->sum_interval, sum_gpu = c->sum_gpu;
  const double sum_bp = c->sum_backpressure, sum_framegen = c->sum_framegen;
  const int32_t frames = c->frames, gpu_samples = c->gpu_samples;
  // The sums are cleared before any return, so whichever way the decision ends, the next window
  // starts empty.
  c->sum_period = c->sum_interval = c->sum_gpu = c->sum_backpressure = c->sum_framegen = 0.0;
  c->frames = c->gpu_samples = 0;
  ++c->windows;
  // With the default ratio 0.5, 15 frames need at least 8 GPU samples. A thinner window breaks the
  // over-budget run and the headroom, and cancels a pending verification.
  if (gpu_samples <= 0 || k.min_gpu_sample_ratio * frames > gpu_samples) {
    ++c->thin_windows;
    c->over_windows = 0;
    c->headroom_s = 0.0;
    c->verify_pending = 0;
    return c->level;
  }

  const double pf = sum_period / frames;
  const double gf = sum_gpu / gpu_samples;
  const double cost = gf / pf;
  c->last_cost = cost;
  c->last_base_cost = (sum_gpu - sum_framegen) / gpu_samples / pf;
  double bp = 0.0;
  c->last_fps = 0.0;
  if (sum_interval > 0.0) {
    bp = sum_bp / sum_interval;
    c->last_fps = frames / sum_interval;
  }
  c->last_backpressure = bp;
  c->have_window = 1;

  if (c->fast_armed) {
    // The time limit starts at the first usable window after arming, so a hold in between does not
    // use it up.
    if (c->fast_until <= 0.0) c->fast_until = now + k.fast_descent_window_s;
    if (now > c->fast_until) c->fast_armed = 0;
  }

  const double mean_interval = sum_interval / frames;
  // Frames are late though the ring is idle and the GPU has time to spare. With the defaults, a
  // 16.7 ms period, a 20 ms interval and 15 ms of GPU time qualify (18 > 15), and the cost of 0.9
  // then causes no down step.
  c->guest_bound =
      bp < k.backpressure_idle && mean_interval > pf * k.late_ratio && mean_interval * k.guest_bound_ratio > gf;
  if (c->guest_bound) ++c->guest_bound_windows;

  if (c->verify_pending) {
    // The first window after a step can still contain GPU frames from the old level, so the second
    // one is judged.
    if (c->verify_windows == 0) {
      c->verify_windows = 1;
      settle_level(c, now);
      return c->level;
    }
    if (verify(c, now, cost, bp)) return c->level;
  }
  if (c->strike && now - c->strike_time > k.strike_expiry_s) c->strike = 0;
  settle_level(c, now);

  c->over_budget = !c->guest_bound && (bp >= k.backpressure_over || cost >= 1.0 - k.budget_margin);
  if (c->over_budget) return over_budget_step(c, now, cost, bp);

  c->over_windows = 0;
  if (c->fast_used) {
    c->fast_armed = 0;
    c->fast_used = 0;
  }
  // Written without set_reason: reason_time keeps its value, so this text alone does not mark a
  // new decision in the trace.
  if (c->guest_bound) c->reason = "guest-bound (no step)";
  // This return also keeps level + 1 below within the per-level arrays.
  if (c->level >= c->ceiling) {
    c->headroom_s = 0.0;
    return c->level;
  }
  // At level 2 with share 0.8, a cost of 0.3 predicts 0.6 at level 3 and fits the default 0.7; a
  // cost of 0.4 predicts 0.8 and resets the headroom.
  if (bp < k.backpressure_idle && predict(c->share, cost, c->level, c->level + 1) <= k.up_cost)
    c->headroom_s += sum_period;
  else
    c->headroom_s = 0.0;
  if (c->headroom_s >= k.up_headroom_s - 1e-9 && now - c->last_change_time >= k.up_wait_s &&
      now >= c->retry_at[c->level + 1]) {
    c->fast_armed = 0;
    begin_step(c, now, c->level + 1, 0, cost, bp, "headroom");
  }
  return c->level;
}

}  // namespace

// The values are positional and follow the field order of DynresCostConfig, so inserting or moving
// a field shifts what each number sets.
void dynres_cost_config_defaults(DynresCostConfig* k) {
  *k = DynresCostConfig{0.25,  0.15, 2,    1.0,  0.05,  0.01, 1.03, 0.9, 0.7, 3.0, 2.0, 0.3, 20.0, 320.0,
                        300.0, 2.0,  10.0, 10.0, 160.0, 60.0, 0.8,  0.3, 4.0, 1.0, 0.5, 6.0, 0.78};
}

const char* dynres_cost_init(C* c, const DynresCostConfig* config, int32_t floor, int32_t ceiling, int32_t level) {
  init_with(c, config, dynres_cost_config_defaults, floor, ceiling, level);
  c->fast_armed = c->config.fast_descent_window_s > 0.0 ? 1 : 0;
  return c->reason;
}

int32_t dynres_cost_step(C* c, double now, const DynresCostSample* s) {
  const DynresCostConfig& k = c->config;
  if (sample_unmeasured(c, now, s, throw_window_away)) return c->level;
  // Time blocked on the ring is taken off first, because it is a sign of render load rather than a
  // gap.
  if (s->interval - std::max(s->ring_wait, 0.0) > k.gap_ratio * s->period) {
    c->busy_until = std::max(c->busy_until, now + std::max(k.gap_hold_s, 0.0));
    throw_window_away(c);
    set_reason(c, "gap", now);
    return c->level;
  }
  c->sum_period += s->period;
  c->sum_interval += s->interval;
  ++c->frames;
  // GPU results may arrive on later frames. The frame is counted either way, and decide compares
  // the two counts.
  if (s->gpu_frames > 0 && s->gpu_time >= 0.0) {
    c->gpu_samples += s->gpu_frames;
    c->sum_gpu += s->gpu_time;
    c->sum_framegen += std::min(s->gpu_time, std::max(s->framegen_time, 0.0));
  }
  if (s->ring_wait > 0.0) c->sum_backpressure += s->ring_wait;
  // The window is measured in target periods, not wall time: 0.25 s at 60 Hz is 15 frames. The
  // small tolerance keeps rounding in the sum from adding a sixteenth.
  if (c->sum_period >= k.window_s - 1e-9) return decide(c, now);
  return c->level;
}

void dynres_cost_note_busy(C* c, double now, double hold) {
  // A shorter hold never cuts a longer one short.
  c->busy_until = std::max(c->busy_until, now + std::max(hold, 0.0));
  throw_window_away(c);
}

int32_t dynres_cost_force(C* c, int32_t level) {
  const int32_t answer = force_common(c, level);
  throw_window_away(c);
  return answer;
}

void dynres_cost_arm_fast_descent(C* c) {
  if (!(c->config.fast_descent_window_s > 0.0)) return;
  c->fast_armed = 1;
  c->fast_used = 0;
  // Zero means the time limit has not started; decide sets it.
  c->fast_until = 0.0;
}

double dynres_cost_level_cooldown(const C* c, int32_t level, double now) {
  return cooldown(c, level, now);
}

double dynres_cost_predict(const C* c, double cost, int32_t from, int32_t to) {
  return predict(c->share, cost, from, to);
}

// Scales the whole cost by area and ignores the learned share, unlike predict. Cost 1.5 at level 6
// gives 1.04 at level 5 and 0.67 at level 4, so the default target 0.78 answers 4. The floor is
// the answer when nothing above it fits, without a check that it fits itself.
int32_t dynres_cost_level_for_budget(const C* c, double cost, int32_t level) {
  const double l2 = static_cast<double>(level) * level;
  for (int32_t e = level - 1; e > c->floor; --e)
    if (cost * e * e / l2 <= c->config.fast_descent_cost) return e;
  return c->floor;
}
