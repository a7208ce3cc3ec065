// The load-based dynamic-resolution controller: judges the main thread's own
// load in windows of frame periods, steps down to the level whose predicted
// load fits, verifies every step one window later and undoes down steps that
// did not help, and steps up after enough headroom.
#include <cmath>

#include "app/dynres.h"
#include "app/dynres_common.h"

using namespace dynres_detail;

namespace {

using C = DynresLoadController;

// Drops the open window along with the evidence that spans windows, so nothing measured before a
// hold is paired with load after it. A waiting undo survives. Only a window with frames counts as
// held, so repeated calls during one hold count once.
void throw_window_away(C* c) {
  if (c->frames > 0) ++c->held_windows;
  c->sum_period = c->sum_busy = c->sum_interval = 0.0;
  c->frames = c->late = 0;
  c->prev_load = -1.0;
  c->headroom_s = 0.0;
  c->up_ready = 0;
  c->verify_pending = 0;
}

// The prediction is stored now because a later learn_share may change the share it rests on.
void begin_verify(C* c, int32_t from, int32_t to, int32_t down, double load) {
  c->verify_pending = 1;
  c->verify_old = from;
  c->verify_new = to;
  c->verify_windows = 0;
  c->verify_is_down = down;
  c->load_before = load;
  c->load_predicted = predict(c->share, load, from, to);
}

// Clearing prev_load means the two-window busy test needs two windows at the new level; was_up
// chooses which wait applies before the next up step.
void after_change(C* c, double now, int32_t was_up) {
  c->last_change_time = now;
  c->last_change_was_up = was_up;
  c->headroom_s = 0.0;
  c->up_ready = 0;
  c->prev_load = -1.0;
}

// Needs level < ceiling, which dynres_load_step checks. The running sums are kept, so the window
// in progress mixes both levels; decide leaves that one unjudged.
int32_t begin_up(C* c, double now) {
  const int32_t a = c->level, b = a + 1;
  begin_verify(c, a, b, 0, c->last_load);
  c->level = b;
  c->entered_at[b] = now;
  after_change(c, now, 1);
  ++c->ups;
  set_reason(c, "headroom", now);
  return b;
}

int32_t step_down(C* c, double now, double load, const char* reason) {
  const int32_t a = c->level;
  int32_t b = c->floor;
  // Finds the highest lower level whose predicted load fits: from 4 with floor 1 it tries 3, 2, 1.
  // If none fits, the floor stands.
  for (int32_t t = a - 1; t >= c->floor; --t) {
    if (predict(c->share, load, a, t) <= c->config.down_target_load) {
      b = t;
      break;
    }
  }
  penalise_on_leave(c, a, now);
  begin_verify(c, a, b, 1, load);
  c->level = b;
  c->last_down_time = now;
  after_change(c, now, 0);
  ++c->downs;
  set_reason(c, reason, now);
  return b;
}

int32_t decide(C* c, double now) {
  const DynresLoadConfig& k = c->config;
  const double window_period = c->sum_period;
  const double load = c->sum_busy / c->sum_period;
  c->last_load = load;
  c->last_late = c->late;
  c->last_fps = c->sum_interval > 0.0 ? c->frames / c->sum_interval : 0.0;
  c->have_window = 1;
  ++c->windows;
  // Cleared before any return below, so the next window starts empty; window_period keeps the
  // length for the headroom sum.
  c->sum_period = c->sum_busy = c->sum_interval = 0.0;
  c->frames = c->late = 0;

  bool unjudged = false;
  if (c->verify_pending) {
    if (c->verify_windows == 0) {
      c->verify_windows = 1;
      unjudged = true;
    } else {
      c->verify_pending = 0;
      const double drop = c->load_before - c->load_predicted;
      // The step failed if the load fell by less than down_verify_ratio of the predicted drop.
      // With a ratio of 0.3, 1.00 before and 0.80 predicted, the fall must reach 0.06, so a load
      // of 0.95 schedules an undo.
      if (c->verify_is_down && drop > 0.0 && drop * k.down_verify_ratio > c->load_before - load) {
        block_down_steps(c, now);
        c->undo_level = c->verify_old;
        c->undo_at = now + k.undo_delay_s;
        set_reason(c, "down step did not lower the load (not resolution-bound)", now);
      } else {
        learn_share(c, c->load_before, load);
      }
    }
  }

  bool undo_waiting = false;
  if (c->undo_level != 0) {
    if (now >= c->undo_at) {
      // Clamped to the present bounds; if that gives the current level, the undo is dropped and
      // the window is judged as usual.
      const int32_t target = clamp_level(c->undo_level, c->floor, c->ceiling);
      c->undo_level = 0;
      if (target != c->level) {
        ++c->undos;
        c->level = target;
        after_change(c, now, 1);
        set_reason(c, "undo", now);
        return c->level;
      }
    } else {
      undo_waiting = true;
    }
  }

  settle_level(c, now);
  // Read before it is overwritten. It is -1 after a level change or a discarded window, which
  // fails the two-window test.
  const double p = c->prev_load;
  c->prev_load = load;
  if (unjudged || undo_waiting) return c->level;

  const bool busy = (load >= k.busy_load && c->last_late >= k.busy_late_frames) ||
                    (load > k.busy_two_window_load && p > k.busy_two_window_load);
  if (busy) {
    c->headroom_s = 0.0;
    c->up_ready = 0;
    // Enough late frames waive the interval between down steps, but not the block set by a failed
    // one.
    if (c->level > c->floor && now >= c->down_blocked_until &&
        (now - c->last_down_time >= k.down_interval_s || c->last_late >= k.down_late_frames))
      step_down(c, now, load, c->last_late < k.busy_late_frames ? "busy for two windows" : "busy with late frames");
    return c->level;
  }

  if (c->level >= c->ceiling) {
    c->headroom_s = 0.0;
    c->up_ready = 0;
    return c->level;
  }
  // Headroom must be unbroken: a late frame or a window whose load would not fit one level up
  // restarts it from zero.
  if (c->last_late > 0)
    c->headroom_s = 0.0;
  else if (predict(c->share, load, c->level, c->level + 1) <= k.up_load)
    c->headroom_s += window_period;
  else
    c->headroom_s = 0.0;
  const double wait = c->last_change_was_up ? k.up_wait_after_up_s : k.up_wait_after_down_s;
  // This only arms the up step; dynres_load_step takes it later. The 1e-9 absorbs rounding in the
  // summed periods.
  c->up_ready =
      c->headroom_s >= k.up_headroom_s - 1e-9 && now - c->last_change_time >= wait && now >= c->retry_at[c->level + 1];
  return c->level;
}

}  // namespace

// The values are positional and must follow the field order of DynresLoadConfig.
void dynres_load_config_defaults(DynresLoadConfig* k) {
  *k = DynresLoadConfig{0.5,   1.1,   4.0,  1.0, 0.9, 2,   0.92, 0.8,  2.0,   6,    0.3, 1.0, 30.0,
                        480.0, 300.0, 0.75, 3.0, 3.0, 5.0, 10.0, 10.0, 160.0, 60.0, 0.6, 0.3, 0.004};
}

const char* dynres_load_init(C* c, const DynresLoadConfig* config, int32_t floor, int32_t ceiling, int32_t level) {
  init_with(c, config, dynres_load_config_defaults, floor, ceiling, level);
  c->change_cost_s = c->config.change_cost_init_s;
  c->prev_load = -1.0;
  return c->reason;
}

int32_t dynres_load_step(C* c, double now, const DynresLoadSample* s) {
  const DynresLoadConfig& k = c->config;
  if (sample_unmeasured(c, now, s, throw_window_away)) return c->level;
  if (s->interval > k.gap_ratio * s->period) {
    dynres_load_note_busy(c, now, k.gap_hold_s);
    set_reason(c, "gap", now);
    return c->level;
  }
  // The change must fit in the frame's idle time: with a 16 ms period and 10 ms busy, a cost up to
  // 6 ms passes. This frame is not added to the window.
  if (c->up_ready && s->period - s->busy >= c->change_cost_s && c->level < c->ceiling) return begin_up(c, now);
  c->sum_period += s->period;
  c->sum_busy += std::max(s->busy, 0.0);
  c->sum_interval += s->interval;
  ++c->frames;
  if (s->interval > s->period * k.late_ratio) ++c->late;
  if (c->sum_period >= k.window_s - 1e-9) return decide(c, now);
  return c->level;
}

void dynres_load_note_busy(C* c, double now, double hold) {
  // The later end wins, so a short hold cannot cut a longer one.
  c->busy_until = std::max(c->busy_until, now + std::max(hold, 0.0));
  throw_window_away(c);
}

int32_t dynres_load_force(C* c, int32_t level) {
  if (level <= 0) level = 0;
  const int32_t answer = force_common(c, level);
  // Forcing a level cancels a waiting undo, which would otherwise replace it; level 0 leaves the
  // undo in place.
  if (level > 0) c->undo_level = 0;
  throw_window_away(c);
  return answer;
}

double dynres_load_level_cooldown(const C* c, int32_t level, double now) {
  return cooldown(c, level, now);
}

double dynres_load_predict(const C* c, double load, int32_t from, int32_t to) {
  return predict(c->share, load, from, to);
}

void dynres_level_change_average(C* c, double seconds) {
  // Moving average with weight 0.3: a cost of 4 ms and a change of 14 ms give 7 ms. Zero or
  // negative times are ignored.
  if (seconds > 0.0) c->change_cost_s += (seconds - c->change_cost_s) * 0.3;
}
