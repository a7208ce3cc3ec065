// The frame hook's dynamic-resolution step: one measurement per host frame
// for the controller in charge (the load controller without the render thread,
// the cost controller with it), the hold reasons that keep frames out of the
// measurement, the switch between the controllers, the trace lines, and the
// level the controller answers applied to the renderer.
#include "app/dynres_hook.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/after_load.h"
#include "app/dynres.h"
#include "app/frame_hook.h"
#include "app/host_pacing.h"
#include "app/host_refresh.h"
#include "app/host_window.h"
#include "core/exec_links.h"
#include "devices/mdec.h"
#include "gl/present.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gl/ring_exec.h"
#include "gpu/gpu.h"
#include "overlay/capture.h"
#include "platform/sdl_layer.h"
#include "state/netplay.h"

// Turns running totals of time into one sample per host frame, by subtracting the totals that H
// kept from the frame before. The current inputs become a hold, which can skip the frame or
// suspend measuring for a while. A change of the render thread's state swaps controllers before
// the sample is stepped, so the new controller receives it. The answered level goes to
// dynres_apply_level, whose time is traced and taken off the load on the next step. This counter
// of pacer waiting is one of those totals, and the hook only reads and resets it.
uint64_t g_dynres_pacer_wait_ticks = 0;

namespace {

// Mostly the totals of the previous frame, which the next step subtracts. The millisecond sums and
// their frame counts instead collect until a cost window has been traced.
struct HookState {
  uint64_t last_ticks = 0;  // 0: no sample yet
  PresentCostStats costs{};
  uint64_t pacer_wait = 0;
  GpuTimerStats gpu{};
  uint64_t ring_wait_ns = 0;
  uint64_t framegen_count = 0, framegen_timed = 0, framegen_ns = 0;
  // The latest mean time per generated frame, and generation time not yet charged to a sample.
  double seconds_per_generated = 0.0, generation_acc = 0.0;
  double cpu_ms_sum = 0.0, gpu_ms_sum = 0.0;
  uint64_t cpu_frames = 0, gpu_frames = 0;
  uint64_t load_windows_printed = 0, cost_windows_printed = 0;
  bool cost_header_printed = false;
  uint8_t game_entered_seen = 0;
  int32_t window_w = 0, window_h = 0;
  // Starts at 0, so a render thread already running at the first measured step goes through
  // switch_controllers.
  uint8_t last_render_thread_active = 0;
};
HookState H;

DynresHookInputs (*g_inputs_seam)() = nullptr;

uint64_t ring_wait_total() {
  RingStats r{};
  ring_stats(&r);
  return r.backpressure_ns + r.ring_full_ns;
}

DynresHookInputs real_inputs() {
  DynresHookInputs in{};
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  in.game_entered = game_entry_reached() ? 1 : 0;
  in.fast_forward = g_fast_active;
  in.fmv_or_no_display = d.depth24 || d.disabled || mdec_active_within(2) ? 1 : 0;
  in.overlay_compile = autocompile_busy() ? 1 : 0;
  in.resim = netplay_resimulating() ? 1 : 0;
  in.window_w = in.window_h = 0;
  if (SDL_Window* w = host_game_window()) {
    in.window_exists = 1;
    sdl::GetWindowSizeInPixels(w, &in.window_w, &in.window_h);
  }
  in.render_thread = render_thread_active() ? 1 : 0;
  return in;
}

void write_trace(const char* fmt_line) {
  if (!g_dynres_trace_file) return;
  std::fputs(fmt_line, g_dynres_trace_file);
  std::fflush(g_dynres_trace_file);
}

const char* decision_text(const char* reason, double reason_time, double now) {
  // Exact comparison works because the controllers store the very `now` passed to their step. An
  // older reason gives an empty decision column.
  return reason && reason_time == now ? reason : "";
}

// Starts the controller taking over afresh at the level in use, keeping its own configuration and
// carrying over a forced level from the other one.
void switch_controllers(bool active, DynresHold* hold) {
  H.last_render_thread_active = active ? 1 : 0;
  dynres_gpu_timing_enable(active ? 1 : 0);
  DynresStatus st{};
  dynres_status(&st);
  // Without a level from the renderer, the controller being left supplies it.
  const int32_t level = st.level > 0 ? st.level : (active ? g_dynres_load.level : g_dynres_cost.level);
  if (active) {
    const int32_t forced = g_dynres_load.forced;
    // A copy is needed: the set-up clears the whole controller before storing the config, so a
    // pointer into the controller itself would read zeros.
    const DynresCostConfig config = g_dynres_cost.config;
    dynres_cost_init(&g_dynres_cost, &config, g_dynres_floor_level, g_dynres_ceiling_level, level);
    if (forced) dynres_cost_force(&g_dynres_cost, forced);
    // Fresh baselines keep GPU time and ring waits from before the switch out of the first sample.
    gpu_timer_stats(&H.gpu);
    H.ring_wait_ns = ring_wait_total();
    if (!hold->reason) hold->reason = "render thread started";
  } else {
    const int32_t forced = g_dynres_cost.forced;
    const DynresLoadConfig config = g_dynres_load.config;
    dynres_load_init(&g_dynres_load, &config, g_dynres_floor_level, g_dynres_ceiling_level, level);
    if (forced) dynres_load_force(&g_dynres_load, forced);
    if (!hold->reason) hold->reason = "render thread stopped";
  }
  hold->hold_s = std::max(hold->hold_s, 1.0);
}

}  // namespace

// Later tests overwrite the reason of earlier ones, so their order is the priority. Fast-forward
// on the first frame after game entry replaces the 5 s hold with 1 s and sets the flag.
DynresHold dynres_hold_decide(const DynresHoldInputs& in) {
  DynresHold h{nullptr, 0.0, 0, 0};
  if (!in.game_entered) {
    h.reason = "boot";
    h.hold_flag = 1;
  } else if (in.first_after_entry) {
    h.reason = "game entry";
    h.hold_s = 5.0;
  }
  // These conditions skip the current sample as well as holding for a second, and they renew the
  // hold on each frame they last.
  auto hard = [&h](const char* reason) {
    h.reason = reason;
    h.hold_s = 1.0;
    h.hold_flag = 1;
  };
  if (in.fast_forward) hard("fast-forward");
  if (in.fmv_or_no_display) hard("FMV or no display");
  if (in.overlay_compile) hard("overlay compile");
  if (in.resim) hard("resim");
  // Changes the reason and the hold but leaves hold_flag alone, so a frame that was to be skipped
  // still is.
  if (in.window_resized) {
    h.reason = "window resize";
    h.hold_s = 1.0;
  }
  // Compares the text because a later test may have replaced the reason while game entry's hold
  // time was first set above.
  if (!h.hold_flag && h.hold_s > 0.0 && h.reason && std::strcmp(h.reason, "game entry") == 0) h.soft = 1;
  if (in.savestate_hold_s > 0.0) {
    // Compared before the maximum is taken. A 3 s request over a 1 s resize hold becomes a soft 3
    // s hold; a request no longer than the present hold leaves `soft` as it was.
    const bool larger = in.savestate_hold_s > h.hold_s;
    h.hold_s = std::max(h.hold_s, in.savestate_hold_s);
    h.reason = "savestate load";
    if (larger && !h.hold_flag) h.soft = 1;
  }
  return h;
}

void dynres_hook_inputs_seam(DynresHookInputs (*fn)()) {
  g_inputs_seam = fn;
}

// Clearing last_ticks makes the next step take new baselines instead of measuring. The inputs seam
// stays in place.
void dynres_hook_reset() {
  H = HookState{};
  g_dynres_savestate_hold_request = 0.0;
  g_dynres_pacer_wait_ticks = 0;
  g_dynres_hook_report = DynresHookReport{"", 0.0, 0.0};
}

void dynres_frame_step() {
  const uint64_t ticks = dynres_clock_ticks();
  const double freq = static_cast<double>(dynres_clock_frequency());
  const double now = static_cast<double>(ticks) / freq;
  PresentCostStats costs{};
  present_cost_stats(&costs);
  // There is no interval to measure yet. The GPU and ring baselines are not taken here but in
  // switch_controllers.
  if (H.last_ticks == 0) {
    H.last_ticks = ticks;
    H.costs = costs;
    H.pacer_wait = g_dynres_pacer_wait_ticks;
    return;
  }
  const double dt = static_cast<double>(ticks - H.last_ticks) / freq;
  const double pass = static_cast<double>(costs.pass_ticks - H.costs.pass_ticks) / freq;
  const uint64_t compositions = costs.presents - H.costs.presents;
  // One composition per frame stays in the load and the extra ones are taken off: three presents
  // costing 6 ms together remove 4 ms.
  const double composition = compositions >= 2
                                 ? static_cast<double>(compositions - 1) / static_cast<double>(compositions) *
                                       static_cast<double>(costs.present_ticks - H.costs.present_ticks) / freq
                                 : 0.0;
  double swap = static_cast<double>(costs.swap_ticks - H.costs.swap_ticks) / freq;
  // On a late frame without pass time, the swap time is not taken off, so it counts as busy in the
  // load sample.
  if (pass <= 0.0 && dt > g_pacing_period_ms / 1000.0 * g_dynres_load.config.late_ratio) swap = 0.0;
  const double interp = static_cast<double>(costs.interp_ticks - H.costs.interp_ticks) / freq;
  const double pacer_wait = static_cast<double>(g_dynres_pacer_wait_ticks - H.pacer_wait) / freq;
  const double apply = static_cast<double>(g_dynres_change.apply_ticks) / freq;
  // Cleared once read, so that each change is taken off a single sample.
  g_dynres_change.apply_ticks = 0;
  H.last_ticks = ticks;
  H.costs = costs;
  H.pacer_wait = g_dynres_pacer_wait_ticks;

  char line[256];
  // Traced one step after the change, when the length of the interval that contained it is known.
  if (g_dynres_change.pending) {
    g_dynres_change.pending = 0;
    g_dynres_change.last_interval_ms = dt * 1000.0;
    std::snprintf(line, sizeof line, "%.3f,%d,,,,step %d->%d %.2f ms interval %.2f ms\n", now - g_dynres_start_s,
                  g_dynres_change.to, g_dynres_change.from, g_dynres_change.to, g_dynres_change.ms, dt * 1000.0);
    write_trace(line);
  }

  const DynresHookInputs in = g_inputs_seam ? g_inputs_seam() : real_inputs();
  DynresHoldInputs hi{};
  hi.game_entered = in.game_entered;
  // True on the first step that sees the game entered, and again if the game is left and
  // re-entered.
  hi.first_after_entry = in.game_entered && !H.game_entered_seen;
  H.game_entered_seen = in.game_entered ? 1 : 0;
  hi.fast_forward = in.fast_forward;
  hi.fmv_or_no_display = in.fmv_or_no_display;
  hi.overlay_compile = in.overlay_compile;
  hi.resim = in.resim;
  if (in.window_exists && (in.window_w != H.window_w || in.window_h != H.window_h)) {
    // The first size seen replaces 0 by 0 and is not a resize.
    hi.window_resized = H.window_w != 0;
    H.window_w = in.window_w;
    H.window_h = in.window_h;
  }
  hi.savestate_hold_s = g_dynres_savestate_hold_request;
  // A request is used once; the hold it produces lives on in the controller's busy_until.
  g_dynres_savestate_hold_request = 0.0;
  DynresHold hold = dynres_hold_decide(hi);

  const bool active = in.render_thread != 0;
  if (active != (H.last_render_thread_active != 0)) switch_controllers(active, &hold);

  int32_t level;
  if (!active) {
    DynresLoadController& c = g_dynres_load;
    DynresLoadSample s{};
    s.period = g_pacing_period_ms / 1000.0;
    s.interval = dt;
    // Takes off the waiting and the work that does not count as load. A 16 ms interval with 5 ms
    // of pacer wait and 1 ms of swap leaves 10 ms busy.
    s.busy = dt - pacer_wait - interp - swap - pass - composition - apply;
    s.skip = hold.hold_flag;
    // Noted before the step, so the hold already covers this sample.
    if (hold.hold_s > 0.0) dynres_load_note_busy(&c, now, hold.hold_s);
    // A reason stays in the report after its frame, until the controller's hold has run out.
    if (hold.reason)
      g_dynres_hook_report.hold_reason = hold.reason;
    else if (now >= c.busy_until)
      g_dynres_hook_report.hold_reason = "";
    level = dynres_load_step(&c, now, &s);
    if (c.windows != H.load_windows_printed) {
      H.load_windows_printed = c.windows;
      std::snprintf(line, sizeof line, "%.3f,%d,%.3f,%d,%.2f,%s\n", now - g_dynres_start_s, c.level, c.last_load,
                    c.last_late, c.last_fps, decision_text(c.reason, c.reason_time, now));
      write_trace(line);
    }
  } else {
    DynresCostController& c = g_dynres_cost;
    // The cost controller shortens a soft hold to half a second, so a heavy scene after game entry
    // or a state load is judged sooner. The load controller keeps the full time.
    if (hold.soft) hold.hold_s = std::min(hold.hold_s, 0.5);
    // These events can change the cost abruptly, so several levels may be dropped at once again. A
    // controller just started by the switch has been armed by its own set-up.
    if (hold.reason && (std::strcmp(hold.reason, "savestate load") == 0 ||
                        std::strcmp(hold.reason, "game entry") == 0 || std::strcmp(hold.reason, "window resize") == 0))
      dynres_cost_arm_fast_descent(&c);
    if (hold.hold_s > 0.0) dynres_cost_note_busy(&c, now, hold.hold_s);
    if (hold.reason)
      g_dynres_hook_report.hold_reason = hold.reason;
    else if (now >= c.busy_until)
      g_dynres_hook_report.hold_reason = "";

    GpuTimerStats g{};
    gpu_timer_stats(&g);
    const uint64_t frames = g.frames_measured - H.gpu.frames_measured;
    const double gpu_seconds = static_cast<double>(g.cost_ns_total - H.gpu.cost_ns_total) * 1e-9;
    const uint64_t ring_wait = ring_wait_total();
    const double backpressure = static_cast<double>(ring_wait - H.ring_wait_ns) * 1e-9;
    H.cpu_ms_sum += static_cast<double>(g.cpu_ns_total - H.gpu.cpu_ns_total) * 1e-6;
    H.gpu_ms_sum += static_cast<double>(g.gpu_ns_total - H.gpu.gpu_ns_total) * 1e-6;
    H.cpu_frames += frames;
    H.gpu_frames += g.gpu_frames - H.gpu.gpu_frames;
    H.gpu = g;
    H.ring_wait_ns = ring_wait;

    uint64_t generated = 0, timed = 0, total_ns = 0;
    framegen_timing(&generated, &timed, &total_ns);
    // Without new timings the previous mean stays in use.
    if (timed > H.framegen_timed)
      H.seconds_per_generated =
          static_cast<double>(total_ns - H.framegen_ns) * 1e-9 / static_cast<double>(timed - H.framegen_timed);
    // Two new generated frames at a mean of 1.5 ms add 3 ms. The test keeps a counter that went
    // back from wrapping into a huge difference.
    if (generated >= H.framegen_count)
      H.generation_acc += static_cast<double>(generated - H.framegen_count) * H.seconds_per_generated;
    H.framegen_count = generated;
    H.framegen_timed = timed;
    H.framegen_ns = total_ns;
    // The collected time waits for a sample with measured GPU frames, since dynres_cost_step
    // ignores gpu_time when gpu_frames is 0. Skipped frames discard it.
    double generation = 0.0;
    if (hold.hold_flag) {
      H.generation_acc = 0.0;
    } else if (frames > 0) {
      generation = H.generation_acc;
      H.generation_acc = 0.0;
    }

    DynresCostSample s{};
    s.period = g_pacing_period_ms / 1000.0;
    s.interval = dt;
    s.gpu_frames = static_cast<int32_t>(frames);
    s.gpu_time = gpu_seconds + generation;
    s.ring_wait = backpressure;
    s.skip = hold.hold_flag;
    s.framegen_time = generation;
    // Read before the step, which can change c.level.
    const int32_t before = c.level;
    level = dynres_cost_step(&c, now, &s);
    // last_base_cost leaves generated frames out, so the second case means the cost is over budget
    // even without them.
    if (level < before)
      framegen_note_dynres(0, 0.25);
    else if (c.over_windows > 0 && c.last_base_cost >= 1.0 - c.config.budget_margin)
      framegen_note_dynres(1, 0.1);
    if (c.windows != H.cost_windows_printed) {
      H.cost_windows_printed = c.windows;
      g_dynres_hook_report.cpu_ms = H.cpu_frames ? H.cpu_ms_sum / static_cast<double>(H.cpu_frames) : 0.0;
      g_dynres_hook_report.gpu_ms = H.gpu_frames ? H.gpu_ms_sum / static_cast<double>(H.gpu_frames) : 0.0;
      H.cpu_ms_sum = H.gpu_ms_sum = 0.0;
      H.cpu_frames = H.gpu_frames = 0;
      // The header waits for an open trace file, so a trace opened later still gets one.
      if (g_dynres_trace_file && !H.cost_header_printed) {
        H.cost_header_printed = true;
        write_trace("# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision\n");
      }
      std::snprintf(line, sizeof line, "%.3f,%d,%.3f,%.3f,%.2f,%.2f,%.2f,%d,%s\n", now - g_dynres_start_s, c.level,
                    c.last_cost, c.last_backpressure, c.last_fps, g_dynres_hook_report.cpu_ms,
                    g_dynres_hook_report.gpu_ms, c.guest_bound, decision_text(c.reason, c.reason_time, now));
      write_trace(line);
    }
  }
  // Called even when the level stands, where it returns early. It also brings the renderer back if
  // its level differs from the controller's.
  dynres_apply_level(level);
}
