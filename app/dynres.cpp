// Turning a decided dynamic-resolution level into a renderer change, and the
// forced level of the debug tools.
#include "app/dynres.h"

#include "app/host_refresh.h"
#include "gl/present.h"
#include "gl/render_thread.h"
#include "platform/clock.h"

// Holds one controller for each mode and carries a decided level to the renderer. A forced level
// goes to the controller that matches the render thread's state, and its clamped answer passes
// through dynres_apply_level like a measured decision. The timing left in g_dynres_change is
// picked up by the frame hook on its next step.
DynresLoadController g_dynres_load{};
DynresCostController g_dynres_cost{};
DynresChangeNote g_dynres_change{};
DynresHookReport g_dynres_hook_report{"", 0.0, 0.0};

namespace {
uint64_t (*g_ticks_fn)() = nullptr;
uint64_t (*g_frequency_fn)() = nullptr;
}  // namespace

void dynres_clock_seam(uint64_t (*ticks)(), uint64_t (*frequency)()) {
  g_ticks_fn = ticks;
  g_frequency_fn = frequency;
}

uint64_t dynres_clock_ticks() {
  return g_ticks_fn ? g_ticks_fn() : host_perf_counter();
}

uint64_t dynres_clock_frequency() {
  const uint64_t f = g_frequency_fn ? g_frequency_fn() : host_perf_frequency();
  // Callers divide by this, so a zero frequency becomes 1.
  return f ? f : 1;
}

void dynres_apply_level(int32_t level) {
  DynresStatus status{};
  dynres_status(&status);
  if (status.level == level) return;
  const uint64_t t0 = dynres_clock_ticks();
  if (!dynres_set_level(level)) return;
  const uint64_t ticks = dynres_clock_ticks() - t0;
  const double seconds = static_cast<double>(ticks) / static_cast<double>(dynres_clock_frequency());
  dynres_level_change_average(&g_dynres_load, seconds);
  // Ticks add up until the hook clears them, so two changes between samples both count, while
  // from, to and ms describe the latest.
  g_dynres_change.apply_ticks += ticks;
  g_dynres_change.pending = 1;
  g_dynres_change.from = status.level;
  g_dynres_change.to = level;
  g_dynres_change.ms = seconds * 1000.0;
}

int32_t dynres_force_set(int32_t level) {
  if (!g_dynres_active) return -1;
  if (level < 1) level = 0;
  const int32_t answer =
      render_thread_active() ? dynres_cost_force(&g_dynres_cost, level) : dynres_load_force(&g_dynres_load, level);
  dynres_apply_level(answer);
  return answer;
}
