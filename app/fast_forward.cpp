// The ways the per-frame work lets the guest run faster than real time: fast
// forward, load acceleration while the CD-ROM loads, and automatic FMV
// skipping. Each shortens or removes the pacing wait and drops frames from
// presentation. Main thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/cli.h"
#include "app/frame_hook.h"
#include "app/frame_pacer.h"
#include "app/frame_report.h"
#include "app/host_pacing.h"
#include "app/host_services.h"
#include "app/host_window.h"
#include "app/startup_settings.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "core/env.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "core/hooks/diagnostics.h"
#include "diag/latency.h"
#include "include/psx_runtime.h"
#include "platform/clock.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "state/netplay.h"

int32_t ff_latched = 0;

namespace {

constexpr int32_t kLoadRunLimit = 0x100000;

int32_t g_ff_speed = -2;
uint8_t g_ff_engaged = 0;
uint32_t g_ff_skip_counter = 0;

int32_t g_load_run = 0;
int32_t g_release_left = 0;
int32_t g_turbo_skip_counter = 0;

uint32_t g_fmv_last_decodes = 0;
int32_t g_fmv_hold = 0;
int32_t g_fmv_skip_counter = 0;

bool resimulating() {
  return netplay_resimulating() || selfcheck_resimulating();
}

// A pacing wait of the fast paths, counted in the diagnostics' pacer total.
void fast_pace(double period_ms) {
  const uint64_t before = host_perf_counter();
  frame_pacer_wait(&g_frame_pacer, period_ms);
  perf_diag_add_pacer(host_perf_counter() - before);
  latency_mark_phase(1);
}

}  // namespace

void ff_speed_toast(int32_t speed, const char* suffix) {
  char text[48];
  if (speed < 0)
    std::snprintf(text, sizeof text, "Fast forward: max%s", suffix);
  else
    std::snprintf(text, sizeof text, "Fast forward: %dx%s", speed, suffix);
  host_osd_toast(text, 900);
}

int32_t ff_speed() {
  if (g_ff_speed != -2) return g_ff_speed;
  g_ff_speed = 4;
  if (const char* v = env_raw("PSX_FAST_FORWARD_SPEED")) {
    if (std::strcmp(v, "max") == 0 || std::strcmp(v, "MAX") == 0 || std::strcmp(v, "0") == 0) {
      g_ff_speed = -1;
    } else {
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      if (end != v && *end == '\0' && n >= 2 && n <= 16) g_ff_speed = static_cast<int32_t>(n);
    }
  }
  return g_ff_speed;
}

int32_t load_accel_decide(bool on, int32_t loading, uint16_t* ring_run) {
  int32_t turbo = 0;
  uint16_t run = 0;
  if (on) {
    if (loading) {
      const int32_t previous = g_load_run;
      if (g_load_run < kLoadRunLimit) ++g_load_run;
      if (previous > 2 || g_release_left > 0 || g_load_run >= kLoadRunLimit) {
        turbo = 1;
        g_release_left = g_load_accel_release_frames;
      }
      run = static_cast<uint16_t>(g_load_run < 0xFFFF ? g_load_run : 0xFFFF);
    } else {
      g_load_run = 0;
      if (g_release_left > 0) {
        --g_release_left;
        turbo = 1;
      }
    }
  } else {
    g_load_run = 0;
    g_release_left = 0;
  }
  if (ring_run) *ring_run = run;
  return turbo;
}

int32_t load_accel_step() {
  if (!resimulating()) cdrom_boost_frames_tick();
  int32_t loading = 0;
  if (game_entry_reached()) loading = cdrom_loading() ? 1 : (cdrom_boost_active() ? 1 : 0);
  const bool on = g_turbo_loads > 0 && !netplay_active() && !selfcheck_resimulating();
  uint16_t ring_run = 0;
  const int32_t turbo = load_accel_decide(on, loading, &ring_run);
  load_transition_note(ring_run, cdrom_reading() ? 1 : 0, static_cast<uint8_t>(loading), static_cast<uint8_t>(turbo));
  return turbo;
}

int32_t fmv_skip_decide(uint32_t decodes, bool xa) {
  if (decodes != g_fmv_last_decodes && (xa || g_fmv_skip_no_xa)) {
    g_fmv_hold = xa ? 4 : g_fmv_skip_no_xa_hold;
  } else if (g_fmv_hold > 0) {
    --g_fmv_hold;
  }
  g_fmv_last_decodes = decodes;
  return g_fmv_hold > 0 && (xa || g_fmv_skip_no_xa) ? 1 : 0;
}

void fmv_skip_act() {
  if (g_fmv_skip_total_table != 0) {
    const uint8_t movie = bus_read8(static_cast<uint32_t>(g_fmv_skip_movie_id));
    bus_host_write16(static_cast<uint32_t>(g_fmv_skip_total_table) + 2u * movie,
                     static_cast<uint16_t>(g_fmv_skip_end_total));
  } else {
    pad_set_buttons(0, 0xFFF7);
  }
}

int32_t fmv_skip_step() {
  if (!g_fmv_auto_skip || netplay_active() || selfcheck_resimulating()) return 0;
  if (!fmv_skip_decide(static_cast<uint32_t>(mdec_decode_count()), cdrom_xa_playing() != 0)) return 0;
  fmv_skip_act();
  return 1;
}

int32_t fast_forward_step(const uint8_t* latched_keys) {
  SDL_Window* window = host_game_window();
  const bool focus = !window || (sdl::GetWindowFlags(window) & sdl::WINDOW_INPUT_FOCUS) != 0;
  const bool held = focus && host_keymap_held(HK_TURBO, latched_keys, sdl::GetModState());
  if (!held && !ff_latched && !pad_hotkey_pressed(2, static_cast<uint32_t>(g_hotkey_fast_forward))) {
    // Letting go of the key ends it as visibly as it began.
    if (g_ff_engaged) host_osd_toast("Fast forward: off", 900);
    g_ff_skip_counter = 0;
    g_ff_engaged = 0;
    return 0;
  }
  const int32_t speed = ff_speed();
  if (!g_ff_engaged && !ff_latched) ff_speed_toast(speed, "");
  g_ff_engaged = 1;
  if (speed >= 2 && g_pacing_period_ms > 0.0) fast_pace(g_pacing_period_ms / speed);
  const uint32_t mask = static_cast<uint32_t>(speed) >= 5 ? 3u : 1u;
  g_ff_skip_counter = (g_ff_skip_counter + 1) & mask;
  return g_ff_skip_counter != 0 ? 2 : 1;
}

int32_t load_accel_pacing(int32_t turbo) {
  if (!turbo) return 0;
  int32_t paced = 0;
  if (g_load_accel_multiplier >= 2 && g_pacing_period_ms > 0.0) {
    fast_pace(g_pacing_period_ms / g_load_accel_multiplier);
    paced = 1;
  }
  g_turbo_skip_counter = (g_turbo_skip_counter + 1) % 30;
  if (g_turbo_skip_counter != 0) return 2;
  return paced;
}

int32_t fmv_frame_drop(int32_t fmv_acted) {
  if (!fmv_acted) return 0;
  g_fmv_skip_counter = (g_fmv_skip_counter + 1) % 30;
  return g_fmv_skip_counter != 0 ? 1 : 0;
}

void fast_forward_reset() {
  ff_latched = 0;
  g_ff_speed = -2;
  g_ff_engaged = 0;
  g_ff_skip_counter = 0;
  g_load_run = g_release_left = g_turbo_skip_counter = 0;
  g_fmv_last_decodes = 0;
  g_fmv_hold = g_fmv_skip_counter = 0;
}
