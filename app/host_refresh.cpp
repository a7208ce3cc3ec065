// Host refresh and present cadence: whether driver vsync can pace the guest,
// the wall-clock pacer period otherwise, and the dynamic-resolution set-up.
#include "app/host_refresh.h"

#include <cmath>
#include <cstdlib>

#include "app/dynres.h"
#include "app/frame_pacer.h"
#include "app/frame_hook.h"
#include "app/host_pacing.h"
#include "app/host_video.h"
#include "app/host_window.h"
#include "app/startup_settings.h"
#include "gl/present.h"
#include "mods/mod_startup.h"
#include "platform/sdl_layer.h"
#include "state/netplay.h"

// Nonzero when there is room between floor and ceiling, or when a level was forced; dynres_setup
// clears it first, so its early returns leave it at 0.
uint8_t g_dynres_active = 0;
int32_t g_dynres_floor_level = 1, g_dynres_ceiling_level = 1;
FILE* g_dynres_trace_file = nullptr;
double g_dynres_start_s = 0.0;

namespace {

uint32_t g_host_refresh_display = 0;
// While null, dynres_setup asks dynres_ceiling() instead.
int32_t (*g_dynres_ceiling_fn)() = nullptr;
// Tick of the last display query; 0 means none yet, which lets the next host_refresh_sync through
// its time limit.
uint64_t g_host_refresh_checked_ms = 0;

// Answers 0.0 for an unset variable, for text that is not a number and for zero or negative
// values, so callers need only test for > 0.
double env_positive(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return 0.0;
  const double d = std::atof(v);
  return d > 0.0 ? d : 0.0;
}

}  // namespace

void dynres_ceiling_seam(int32_t (*fn)()) {
  g_dynres_ceiling_fn = fn;
}

void host_refresh_reset() {
  g_host_refresh_display = 0;
  g_host_refresh_checked_ms = 0;
}

// Netplay is tested first: during a session the answer is false whatever the vsync setting and the
// panel are.
bool host_driver_vsync_applies() {
  if (netplay_active()) return false;
  return host_vsync_matches_refresh(g_video_vsync, g_video_frame_interpolation != 0);
}

int32_t host_vsync_mode_effective() {
  return host_driver_vsync_applies() ? g_video_vsync : 0;
}

void host_refresh_sync(int32_t force_apply, int32_t force_check) {
  SDL_Window* window = host_game_window();
  if (!window) return;
  uint64_t now = sdl::GetTicks();
  const uint32_t display = sdl::GetDisplayForWindow(window);
  // Skips the query when the same display was checked under 1000 ms ago. The now >= checked test
  // keeps the unsigned subtraction from wrapping, and a window moved to another display is
  // examined at once.
  if (!force_check && g_host_refresh_checked_ms != 0 && now >= g_host_refresh_checked_ms &&
      display == g_host_refresh_display && now - g_host_refresh_checked_ms < 1000)
    return;
  // A tick of 0 is stored as 1 because 0 is the mark for never checked.
  g_host_refresh_checked_ms = now == 0 ? 1 : now;

  const sdl::DisplayID d = display != 0 ? display : sdl::GetPrimaryDisplay();
  double panel = 0.0, maximum = 0.0;
  sdl::DisplayMode mode;
  if (d != 0 && sdl::GetCurrentDisplayMode(d, &mode) && mode.refresh_rate > 0.0f) {
    // The current mode gives both rates; only fullscreen modes of the same width and height can
    // raise the maximum.
    panel = maximum = mode.refresh_rate;
    for (const sdl::DisplayMode& m : sdl::GetFullscreenDisplayModes(d))
      if (m.w == mode.w && m.h == mode.h && m.refresh_rate > maximum) maximum = m.refresh_rate;
  }
  if (const double v = env_positive("PSX_HOST_REFRESH_HZ"); v > 0.0) panel = v;
  if (const double v = env_positive("PSX_HOST_REFRESH_MAX_HZ"); v > 0.0) maximum = v;
  // The maximum never falls below the panel rate, even with overrides: PSX_HOST_REFRESH_HZ=144 on
  // a display listing 60 Hz gives 144. It is stored ahead of the early return below, so it is
  // renewed even when the panel rate is unchanged.
  g_host_max_hz = panel > maximum ? panel : maximum;
  // Differences up to 0.05 Hz count as the same rate, which keeps small reporting jitter from
  // re-deciding and printing again.
  if (!force_apply && display == g_host_refresh_display && std::fabs(panel - g_host_panel_hz) <= 0.05) return;

  g_host_refresh_display = display;
  g_host_panel_hz = panel;
  // Starts again from the guest period, so a panel that no longer matches cannot leave its own
  // period behind.
  g_pacing_period_ms = g_guest_frame_period_ms;
  const double g = g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 0.0;
  // The tolerance is relative to the guest rate. For a 60 Hz guest it spans 58.8 to 61.2 Hz: a
  // 59.94 Hz panel is followed at 16.6834 ms, while a 75 Hz panel keeps the guest period.
  if (panel > 0.0 && g_guest_frame_period_ms > 0.0 && std::fabs(panel - g) <= 0.02 * g) {
    g_pacing_period_ms = 1000.0 / panel;
    std::printf("quillrune: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", panel,
                g_pacing_period_ms);
  } else if (panel > 0.0) {
    std::printf("quillrune: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n", panel, g);
  } else {
    std::printf("quillrune: host refresh unknown; keeping %.2f Hz pacing\n", g);
  }
  host_update_swap_interval();
}

void present_cadence_select() {
  if (host_driver_vsync_applies()) {
    std::printf("quillrune: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                g_host_panel_hz, g_pacing_period_ms);
  } else if (!(g_pacing_period_ms > 0.0)) {
    std::printf("quillrune: present cadence: uncapped (no pacer, no vsync)\n");
  } else if (g_video_vsync == 0 || g_video_frame_interpolation != 0 || g_netplay_lockstep) {
    std::printf("quillrune: present cadence: wall-clock pacer (%.4f ms/frame)\n", g_pacing_period_ms);
  } else if (g_host_panel_hz > 0.0) {
    // Reached only when vsync is asked for without interpolation or lockstep, so this line tells
    // the user why the request has no effect.
    std::printf("quillrune: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
                g_pacing_period_ms, g_host_panel_hz);
  } else {
    std::printf(
        "quillrune: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh unknown)\n",
        g_pacing_period_ms);
  }
  std::fflush(stdout);
}

bool dynres_wanted() {
  const int32_t wish = g_dynres_env >= 0 ? g_dynres_env : g_video_dynamic_resolution;
  return wish != 0;
}

// May run again: the old trace is closed and both controllers are reset before any early return,
// so no state of an earlier set-up survives.
void dynres_setup() {
  if (g_dynres_trace_file) {
    std::fclose(g_dynres_trace_file);
    g_dynres_trace_file = nullptr;
  }
  g_dynres_load = DynresLoadController{};
  g_dynres_cost = DynresCostController{};
  g_dynres_load.reason = g_dynres_cost.reason = "";
  g_dynres_active = 0;
  if (!g_gl_ready) return;
  const int32_t ceiling = g_dynres_ceiling_fn ? g_dynres_ceiling_fn() : dynres_ceiling();
  if (ceiling <= 1) {
    if (dynres_wanted())
      std::printf("quillrune: dynamic resolution off: the internal scale is fixed here (1x, the high-resolution "
                  "window, or dual raster)\n");
    return;
  }
  const int32_t floor_setting = g_dynres_min_lines_env != 0 ? g_dynres_min_lines_env : g_video_dynamic_resolution_min;
  const int32_t requested = requested_resolution_lines();
  // A floor of -1 follows the requested resolution if there is one. That request may itself be -1,
  // in which case the primary display's height is measured below.
  int32_t target = floor_setting == -1 && requested != 0 ? requested : floor_setting;
  const int32_t reference = g_resolution_reference_lines > 0 ? g_resolution_reference_lines : 240;
  if (target == -1) target = host_display_height_px(nullptr);
  int32_t floor = 1;
  if (target >= 2 && target > reference) {
    // Rounds up to whole scales: 1080 lines over a reference of 240 give 1319 / 240 = 5, then the
    // ceiling limits it.
    floor = (target + reference - 1) / reference;
    if (floor > ceiling) floor = ceiling;
    if (floor < 2) floor = 1;
  }
  DynresLoadConfig load_config;
  dynres_load_config_defaults(&load_config);
  dynres_load_init(&g_dynres_load, &load_config, floor, ceiling, ceiling);
  DynresCostConfig cost_config;
  dynres_cost_config_defaults(&cost_config);
  dynres_cost_init(&g_dynres_cost, &cost_config, floor, ceiling, ceiling);
  g_dynres_floor_level = floor;
  g_dynres_ceiling_level = ceiling;
  g_dynres_active = floor < ceiling;
  if (const char* v = std::getenv("PSX_DYNRES_FORCE"); v && std::atoi(v) > 0) {
    // Forcing turns the feature on even where floor equals ceiling; the load controller's answer,
    // not the raw number, becomes the level.
    g_dynres_active = 1;
    const int32_t level = dynres_load_force(&g_dynres_load, std::atoi(v));
    dynres_cost_force(&g_dynres_cost, std::atoi(v));
    dynres_set_level(level);
  }
  if (const char* v = std::getenv("PSX_DYNRES_TRACE"); v && v[0] != '\0') {
    // Mode "w" discards an earlier trace at that path. If opening fails the pointer stays null and
    // the run goes on without a trace.
    g_dynres_trace_file = std::fopen(v, "w");
    if (g_dynres_trace_file) std::fputs("t_s,level,load,late,vblank_hz,decision\n", g_dynres_trace_file);
  }
  g_dynres_start_s = static_cast<double>(sdl::GetPerformanceCounter()) /
                     static_cast<double>(sdl::GetPerformanceFrequency());
  std::printf("quillrune: dynamic resolution %s: %dx..%dx (%d..%d lines)\n",
              g_dynres_active ? "on" : "inert (floor = ceiling)", floor, ceiling, floor * g_resolution_reference_lines,
              ceiling * g_resolution_reference_lines);
}
