// The dynamic-resolution status report of the debug command "dynres": the
// render-thread form while the cost controller is in charge, the load form
// otherwise.
#include <algorithm>
#include <cstdio>

#include "app/dynres.h"
#include "app/host_refresh.h"
#include "app/host_video.h"
#include "app/startup_settings.h"
#include "gl/present.h"
#include "gl/render_thread.h"
#include "gl/ring_exec.h"

namespace {

using ull = unsigned long long;

// The levels whose next up step is blocked, as "level":seconds members.
template <typename C, typename F>
void up_blocked(const C& c, double now, F cooldown, char (&out)[256]) {
  // Terminated first, so that with no blocked level the report shows an empty object. Levels 2 and
  // 3 with 4 and 12.5 seconds left give "2":4.0,"3":12.5.
  out[0] = '\0';
  int len = 0;
  // Stopping at 232 leaves at least 25 bytes for the next member, so an ordinary one is not cut in
  // the middle.
  for (int32_t level = c.floor; level <= c.ceiling && g_dynres_active && len < 232; ++level) {
    const double s = cooldown(&c, level, now);
    // Written as a negation so that a NaN is skipped too.
    if (!(s > 0.0)) continue;
    const int n =
        std::snprintf(out + len, sizeof out - static_cast<size_t>(len), "%s\"%d\":%.1f", len ? "," : "", level, s);
    if (n < 0) break;
    // snprintf returns the length it wanted, which can exceed the space left; the clamp to 255
    // keeps the next offset and remaining size inside the buffer.
    len = std::min(len + n, static_cast<int>(sizeof out) - 1);
  }
}

// Passing null for %s is undefined, and a hold reason is null when there is none.
const char* text(const char* s) {
  return s ? s : "";
}

}  // namespace

// Picks the form from the render thread's present state; dynres_status_json_as lets the caller
// choose it.
int dynres_status_json(char* buffer, size_t size) {
  return dynres_status_json_as(buffer, size, render_thread_active());
}

// Writes bare members without enclosing braces, so the caller supplies them. The result is
// snprintf's: the length of the full text, which means truncation when it is not below size.
int dynres_status_json_as(char* buffer, size_t size, int render_thread_form) {
  // In seconds, the unit of the controllers' deadlines, from which it is subtracted below.
  const double now = static_cast<double>(dynres_clock_ticks()) / static_cast<double>(dynres_clock_frequency());
  DynresStatus st{};
  dynres_status(&st);
  const int32_t enabled = g_dynres_active ? 1 : 0;
  const int32_t lines = g_resolution_reference_lines;
  char blocked[256];
  if (render_thread_form) {
    const DynresCostController& c = g_dynres_cost;
    // The two controllers are different types, so each form passes its own cooldown function to
    // the template.
    up_blocked(c, now, dynres_cost_level_cooldown, blocked);
    GpuTimerStats t{};
    gpu_timer_stats(&t);
    // The arguments must keep the order and types of the format, hence the ull casts for %llu. The
    // budget is what the margin leaves: a margin of 0.1 shows as 0.900. Deadlines already past
    // show as 0, and the floor shows as 0 while dynamic resolution is off.
    return std::snprintf(
        buffer, size,
        "\"mode\":\"render_thread\",\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,"
        "\"internal_lines\":%d,\"forced\":%d,\"load\":%.3f,\"budget\":%.3f,\"bp_share\":%.3f,\"guest_hz\":%.2f,"
        "\"cpu_ms\":%.3f,\"gpu_ms\":%.3f,\"guest_bound\":%d,\"over\":%d,\"scaled_share\":%.3f,\"hold\":\"%s\","
        "\"hold_s\":%.2f,\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,"
        "\"windows\":%llu,\"held_windows\":%llu,\"guest_bound_windows\":%llu,\"thin_windows\":%llu,"
        "\"steps\":%llu,\"last_from\":%d,\"last_to\":%d,\"last_ms\":%.3f,\"frames_measured\":%llu,"
        "\"gpu_frames\":%llu,\"frames_dropped\":%llu,\"down_blocked_s\":%.1f,\"up_blocked\":{%s},"
        "\"fast_downs\":%llu,\"descent_armed\":%d",
        enabled, g_internal_scale_requested, st.ceiling, enabled ? c.floor : 0, st.level, st.level * lines, c.forced,
        c.last_cost, 1.0 - c.config.budget_margin, c.last_backpressure, c.last_fps, g_dynres_hook_report.cpu_ms,
        g_dynres_hook_report.gpu_ms, c.guest_bound, c.over_budget, c.share, text(g_dynres_hook_report.hold_reason),
        std::max(c.busy_until - now, 0.0), text(c.reason), ull(c.downs), ull(c.ups), ull(c.undos), ull(c.relapses),
        ull(c.windows), ull(c.held_windows), ull(c.guest_bound_windows), ull(c.thin_windows), ull(st.steps), st.from,
        st.to, st.total_ms, ull(t.frames_measured), ull(t.gpu_frames), ull(t.interrupted_frames),
        std::max(c.down_blocked_until - now, 0.0), blocked, ull(c.fast_descents), c.fast_armed);
  }
  const DynresLoadController& c = g_dynres_load;
  up_blocked(c, now, dynres_load_level_cooldown, blocked);
  // Here the load is the main thread's busy share from the last closed window, and vblank_hz is
  // that window's frames divided by its summed intervals. Both keep their old values during a
  // hold, since no window closes then. step_cost_ms turns the averaged change cost into
  // milliseconds: 0.004 s shows as 4.000.
  return std::snprintf(
      buffer, size,
      "\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,\"internal_lines\":%d,"
      "\"forced\":%d,\"load\":%.3f,\"late\":%d,\"vblank_hz\":%.2f,\"scaled_share\":%.3f,\"hold\":\"%s\","
      "\"hold_s\":%.2f,\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,"
      "\"windows\":%llu,\"held_windows\":%llu,\"steps\":%llu,\"deferred\":%llu,\"last_from\":%d,\"last_to\":%d,"
      "\"last_ms\":%.3f,\"last_interval_ms\":%.3f,\"last_prep_ms\":%.3f,\"last_seed_ms\":%.3f,"
      "\"last_rects_ms\":%.3f,\"last_wide_ms\":%.3f,\"hr_reallocs\":%llu,\"wide_reallocs\":%llu,"
      "\"step_cost_ms\":%.3f,\"down_blocked_s\":%.1f,\"up_blocked\":{%s}",
      enabled, g_internal_scale_requested, st.ceiling, enabled ? c.floor : 0, st.level, st.level * lines, c.forced,
      c.last_load, c.last_late, c.last_fps, c.share, text(g_dynres_hook_report.hold_reason),
      std::max(c.busy_until - now, 0.0), text(c.reason), ull(c.downs), ull(c.ups), ull(c.undos), ull(c.relapses),
      ull(c.windows), ull(c.held_windows), ull(st.steps), ull(st.deferred), st.from, st.to, st.total_ms,
      g_dynres_change.last_interval_ms, st.prep_ms, st.seed_ms, st.rects_ms, st.wide_ms, ull(st.hr_reallocs),
      ull(st.wide_reallocs), c.change_cost_s * 1000.0, std::max(c.down_blocked_until - now, 0.0), blocked);
}
