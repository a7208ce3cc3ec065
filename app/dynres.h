#pragma once
// The two dynamic-resolution level controllers: plain records stepped once per
// host frame with one measurement sample each. Levels run 1..32; level L
// renders L times the console's line count. The load controller judges the
// main thread's own load (render thread stopped), the cost controller the
// render thread's GPU time and ring waits (render thread running). Times are
// seconds on one monotonic clock.
#include <cstddef>
#include <cstdint>
#include "diag/hooks/host.h"

inline constexpr int kDynresMaxLevel = 32;

struct DynresLoadConfig {
  double window_s;
  double late_ratio;
  double gap_ratio;
  double gap_hold_s;
  double busy_load;
  int32_t busy_late_frames;
  double busy_two_window_load;
  double down_target_load;
  double down_interval_s;
  int32_t down_late_frames;
  double down_verify_ratio;
  double undo_delay_s;
  double down_backoff_s;
  double down_backoff_max_s;
  double down_backoff_reset_s;
  double up_load;
  double up_headroom_s;
  double up_wait_after_up_s;
  double up_wait_after_down_s;
  double up_fail_window_s;
  double level_penalty_s;
  double level_penalty_max_s;
  double level_settle_s;
  double share_init;
  double share_rate;
  double change_cost_init_s;
};

struct DynresLoadSample {
  double period;    // target frame period
  double interval;  // wall time since the previous frame
  double busy;      // the part of the interval spent working
  int32_t skip;     // non-zero: do not measure this frame
};

struct DynresLoadController {
  DynresLoadConfig config;
  int32_t floor, ceiling, level;
  int32_t forced;  // 0 none, else the fixed level
  double share;
  double sum_period, sum_busy, sum_interval;
  int32_t frames, late;
  double last_load, last_fps;
  int32_t last_late, have_window;
  double prev_load;
  double busy_until;
  double headroom_s;
  int32_t up_ready;
  double last_change_time, last_down_time;
  int32_t last_change_was_up;
  double entered_at[kDynresMaxLevel + 1];
  double retry_at[kDynresMaxLevel + 1];
  double penalty[kDynresMaxLevel + 1];
  double down_blocked_until, backoff_s, last_failed_down;
  int32_t verify_pending, verify_old, verify_new, verify_windows, verify_is_down;
  double load_before, load_predicted;
  int32_t undo_level;
  double undo_at;
  double change_cost_s;
  uint64_t downs, ups, undos, relapses, windows, held_windows;
  const char* reason;
  double reason_time;
};

struct DynresCostConfig {
  double window_s;
  double budget_margin;
  int32_t over_windows_needed;
  double over_interval_cost;
  double backpressure_over;
  double backpressure_idle;
  double late_ratio;
  double guest_bound_ratio;
  double up_cost;
  double up_headroom_s;
  double up_wait_s;
  double verify_ratio;
  double down_backoff_s;
  double down_backoff_max_s;
  double down_backoff_reset_s;
  double strike_expiry_s;
  double up_fail_window_s;
  double level_penalty_s;
  double level_penalty_max_s;
  double level_settle_s;
  double share_init;
  double share_rate;
  double gap_ratio;
  double gap_hold_s;
  double min_gpu_sample_ratio;
  double fast_descent_window_s;
  double fast_descent_cost;
};

struct DynresCostSample {
  double period;         // target frame period
  double interval;       // wall time since the previous sample
  int32_t gpu_frames;    // GPU-timed frames completed since the previous sample
  double gpu_time;       // their GPU time, generated frames included
  double ring_wait;      // time the main thread was blocked on the render ring
  int32_t skip;          // non-zero: do not measure this frame
  double framegen_time;  // GPU time of generated frames
};

struct DynresCostController {
  DynresCostConfig config;
  int32_t floor, ceiling, level, forced;
  double share;
  double sum_period, sum_interval, sum_gpu, sum_backpressure, sum_framegen;
  int32_t frames, gpu_samples;
  double last_cost, last_backpressure, last_fps, last_base_cost;
  int32_t have_window, guest_bound, over_budget, over_windows;
  double busy_until, headroom_s, last_change_time, last_down_time;
  double entered_at[kDynresMaxLevel + 1];
  double retry_at[kDynresMaxLevel + 1];
  double penalty[kDynresMaxLevel + 1];
  double down_blocked_until, backoff_s, last_failed_down;
  int32_t verify_pending, verify_old, verify_new, verify_windows, verify_is_down;
  double cost_before, cost_predicted, backpressure_before;
  int32_t strike, strike_level;
  double strike_time;
  int32_t fast_armed, fast_used;
  double fast_until;
  uint64_t downs, ups, undos, relapses, windows, held_windows, guest_bound_windows, thin_windows, fast_descents;
  const char* reason;
  double reason_time;
};

// ---- load controller ----
void dynres_load_config_defaults(DynresLoadConfig* config);
// Null config: the defaults. Answers "start".
const char* dynres_load_init(DynresLoadController* c, const DynresLoadConfig* config, int32_t floor, int32_t ceiling,
                             int32_t level);
int32_t dynres_load_step(DynresLoadController* c, double now, const DynresLoadSample* sample);
// No measurement before now + hold; the window is thrown away.
void dynres_load_note_busy(DynresLoadController* c, double now, double hold);
// A level above 0 is clamped to floor..ceiling, fixed ("forced") and returned;
// 0 or less releases it ("force released").
int32_t dynres_load_force(DynresLoadController* c, int32_t level);
double dynres_load_level_cooldown(const DynresLoadController* c, int32_t level, double now);
double dynres_load_predict(const DynresLoadController* c, double load, int32_t from, int32_t to);
// Moves the estimate of one level change's duration towards `seconds`.
void dynres_level_change_average(DynresLoadController* c, double seconds);

// ---- cost controller ----
void dynres_cost_config_defaults(DynresCostConfig* config);
const char* dynres_cost_init(DynresCostController* c, const DynresCostConfig* config, int32_t floor, int32_t ceiling,
                             int32_t level);
int32_t dynres_cost_step(DynresCostController* c, double now, const DynresCostSample* sample);
void dynres_cost_note_busy(DynresCostController* c, double now, double hold);
int32_t dynres_cost_force(DynresCostController* c, int32_t level);
// Re-arms the multi-level descent (save-state load, game entry, window resize).
void dynres_cost_arm_fast_descent(DynresCostController* c);
double dynres_cost_level_cooldown(const DynresCostController* c, int32_t level, double now);
double dynres_cost_predict(const DynresCostController* c, double cost, int32_t from, int32_t to);
// The highest level below `level` whose area-scaled cost fits the descent target.
int32_t dynres_cost_level_for_budget(const DynresCostController* c, double cost, int32_t level);

// ---- applying a decided level (the host's controllers) ----
// Asks the renderer for its level and, when it differs, changes it, timing
// the change for the load controller's estimate and the hook's trace line.
void dynres_apply_level(int32_t level);
// -1 while dynamic resolution is off; else forces (level < 1 releases) the
// active controller, applies its answer and returns it.
int32_t dynres_force_set(int32_t level);

// The record dynres_apply_level leaves for the frame hook.
struct DynresChangeNote {
  int32_t pending;  // a change was applied since the hook last looked
  int32_t from, to;
  double ms;
  uint64_t apply_ticks;  // performance-counter ticks spent in changes since the last sample
  double last_interval_ms;
};
extern DynresChangeNote g_dynres_change;

// The frame hook's values the status report shows.
struct DynresHookReport {
  const char* hold_reason;  // "" when none
  double cpu_ms, gpu_ms;    // latest render-thread averages per frame
};
extern DynresHookReport g_dynres_hook_report;

// Writes the members of the "dynres" status object; snprintf's count. The
// render-thread form while the render thread runs, else the load form.
int dynres_status_json(char* buffer, size_t size);
// The same in the form asked for (1 render-thread form, 0 load form).
int dynres_status_json_as(char* buffer, size_t size, int render_thread_form);

// Tests: the clock the status report and dynres_apply_level read (seconds and
// ticks; null: the performance counter).
void dynres_clock_seam(uint64_t (*ticks)(), uint64_t (*frequency)());
uint64_t dynres_clock_ticks();
uint64_t dynres_clock_frequency();

extern DynresLoadController g_dynres_load;
extern DynresCostController g_dynres_cost;
