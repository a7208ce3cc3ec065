// The host frame: what runs on the main thread at every guest VBlank, in the
// middle of guest execution. There is no host loop anywhere else.
#include "app/frame_hook.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "app/cli.h"
#include "app/dynres.h"
#include "app/dynres_hook.h"
#include "app/event_pump.h"
#include "app/frame_pacer.h"
#include "app/frame_report.h"
#include "app/host_access.h"
#include "app/host_input.h"
#include "app/host_pacing.h"
#include "app/host_refresh.h"
#include "app/host_services.h"
#include "app/host_video.h"
#include "app/runtime_shutdown.h"
#include "app/host_window.h"
#include "app/present_pixels.h"
#include "app/startup_settings.h"
#include "app/stereo_frame.h"
#include "core/dispatch.h"
#include "core/exec_links.h"
#include "core/sched.h"
#include "devices/sio.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "core/hooks/diagnostics.h"
#include "diag/latency.h"
#include "diag/recorders.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "diag/frame_history.h"
#include "diag/hooks/host.h"
#include "gpu/widescreen.h"
#include "overlay/autocompile.h"
#include "overlay/capture_store.h"
#include "platform/clock.h"
#include "platform/fiber.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "state/netplay.h"

uint64_t g_frame_counter = 0;
int32_t g_fast_active = 0;
uint8_t g_savestate_menu_open = 0;
int32_t g_savestate_selected_slot = 0;
int32_t g_savestate_menu_opener_key = 0;
uint32_t g_present_aspect_w = 4, g_present_aspect_h = 3;
uint8_t g_present_invalidated = 0, g_present_blanked = 0;

namespace {

bool g_render_thread_launched = false;

// Gamepad hotkeys: edge detection per index, and the buttons they hold.
uint8_t g_hotkey_prev[4] = {0, 0, 0, 0};
uint32_t g_hotkey_consumed = 0;
uint32_t g_hotkey_excluded = 0;

// Pad-quiet stamps on the SDL tick clock.
uint32_t g_quiet_until = 0, g_held_until = 0;

PresentRingEntry g_present_ring[kPresentRingSize];
uint64_t g_present_ring_count = 0;
LoadTransitionEntry g_load_ring[kLoadRingSize];
uint64_t g_load_ring_count = 0;
// Host frames run with load acceleration on (read by the debug server).
std::atomic<uint64_t> g_turbo_frames{0};
bool g_load_last_valid = false;
uint8_t g_load_last[3] = {0, 0, 0};

uint32_t g_display_aspect_last_w = 0, g_display_aspect_last_h = 0;

bool headless() {
  return g_headless != 0;
}

void fill_input_record(uint32_t rec[10]) {
  rec[0] = 0;
  rec[1] = g_headless;
  rec[2] = netplay_active() ? 1 : 0;
  rec[3] = static_cast<uint32_t>(netplay_resimulating());
  rec[4] = static_cast<uint32_t>(selfcheck_replaying());
  rec[5] = static_cast<uint32_t>(selfcheck_resimulating());
  rec[6] = static_cast<uint32_t>(g_timing_sandbox_active);
  rec[7] = g_savestate_menu_open;
  rec[8] = static_cast<uint32_t>(rewind_open());
  rec[9] = static_cast<uint32_t>(pad_input_hold_active());
}

void mouse_pump_with_record(SDL_Window* window) {
  uint32_t rec[10];
  fill_input_record(rec);
  mouse_policy_pump(window, pad_frame_is_neutral(rec) ? 1 : 0);
}

void stack_sample() {
  stack_profile_frame(static_cast<uint32_t>(g_frame_counter), host_stack_base(), host_stack_pointer());
}

// Gamepad hotkey exclusion: the single buttons of held no-modifier hotkeys do
// not reach the game.
void gamepad_hotkey_exclusion() {
  const int32_t codes[4] = {g_hotkey_rewind, g_hotkey_save_state_menu, g_hotkey_fast_forward,
                            g_hotkey_fast_forward_toggle};
  uint32_t frame_set = 0;
  for (int i = 0; i < 4; ++i) {
    const int32_t code = codes[i];
    if (!pad_hotkey_no_modifier(i) || code <= 1000) continue;
    const uint32_t bits = static_cast<uint32_t>(code - 1000);
    if ((bits & (bits - 1)) != 0) continue;
    if (i == 0 && (!g_rewind_enabled || rewind_title_blocked())) continue;
    frame_set |= bits;
  }
  uint32_t held = 0;
  if (SDL_GameController* pad = static_cast<SDL_GameController*>(g_host_pad_slots[0].gamepad))
    for (int b = 0; b < 26; ++b)
      if (sdl::GetGamepadButton(pad, b)) held |= 1u << b;
  g_hotkey_consumed = (g_hotkey_consumed | frame_set) & held;
  g_hotkey_excluded = g_hotkey_consumed | frame_set;
}

bool hotkey_edge(int index, int32_t code) {
  const uint8_t now = pad_hotkey_pressed(index, static_cast<uint32_t>(code)) ? 1 : 0;
  const bool edge = now && !g_hotkey_prev[index];
  g_hotkey_prev[index] = now;
  return edge;
}

// Step 15: the window's shape may widen the display aspect.
void display_aspect_from_window() {
  SDL_Window* window = host_game_window();
  if (!window || !display_aspect_adaptive()) return;
  int w = 0, h = 0;
  sdl::GetWindowSize(window, &w, &h);
  if (w <= 0 || h <= 0) return;
  uint32_t aw = 4, ah = 3;
  if (static_cast<int64_t>(h) * 4 < static_cast<int64_t>(w - 1) * 3) {
    const uint32_t cw = display_aspect_width(), ch = display_aspect_height();
    if (cw && ch && static_cast<uint64_t>(w) * ch >= static_cast<uint64_t>(h) * cw) {
      aw = cw;
      ah = ch;
    } else {
      const uint32_t g = std::gcd(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
      aw = static_cast<uint32_t>(w) / g;
      ah = static_cast<uint32_t>(h) / g;
    }
    if (g_nw_native_wide) gl_fit_wide_aspect(ws_local_view_width2(), &aw, &ah);
  }
  if (aw == g_display_aspect_last_w && ah == g_display_aspect_last_h) return;
  g_display_aspect_last_w = aw;
  g_display_aspect_last_h = ah;
  set_display_aspect(static_cast<int32_t>(aw), static_cast<int32_t>(ah));
  g_present_aspect_w = aw;
  g_present_aspect_h = ah;
  const int32_t scale = g_internal_scale < 1 ? 1 : g_internal_scale;
  g_present_logical_width = static_cast<int32_t>(aw * static_cast<uint32_t>(scale) * 480 / ah);
  if (SDL_Renderer* r = host_sdl_renderer())
    sdl::SetRenderLogicalPresentation(r, g_present_logical_width, scale * 480, sdl::LOGICAL_PRESENTATION_LETTERBOX);
  display_aspect_apply();
}

// What the frame's way out reports.
struct FrameEnd {
  int32_t turbo = 0;
  int32_t presented = 0;
};

void frame_end(const FrameEnd& end) {
  frame_time_mark();
  post_load_probe_step(end.turbo, end.presented);
}

void frame_work_body(HostFrameResult* result, FrameEnd& end) {
  result->lockstep = 0;
  result->skipped = 0;
  result->forced_buttons = -1;
  sched_pending_clear();
  // The history advances the counter itself when it records the frame.
  const uint64_t frame_before = g_frame_counter;
  frame_history_record();
  if (g_frame_counter == frame_before) ++g_frame_counter;

  SDL_Window* window = host_game_window();
  mouse_pump_with_record(window);
  frame_report_step();
  perf_diag_step();
  fps_telemetry_step();
  stack_sample();
  // The automatic capture, then the autocompile's poll (one shard load at most).
  capture_autocap_tick();
  autocompile_backend()->frame_poll();
  gamepad_hotkey_exclusion();

  if (!headless()) {
    mouse_pump_with_record(window);
    if (!host_event_pump()) return;
    if (hotkey_edge(1, g_hotkey_save_state_menu) && !rewind_open()) {
      mouse_policy_release();
      savestate_menu_toggle(0);
    }
    if (hotkey_edge(0, g_hotkey_rewind) && !rewind_open()) {
      mouse_policy_release();
      rewind_begin();
    }
    if (hotkey_edge(3, g_hotkey_fast_forward_toggle)) fast_forward_toggle();
    rewind_capture_frame();
    rewind_tick(sdl::GetTicks());
    if (g_savestate_menu_open) savestate_menu_run();
    if (rewind_open()) rewind_modal_loop();
  }

  result->lockstep = netplay_active() ? 1 : 0;
  result->forced_buttons = -1;
  if (!result->lockstep) {
    mod_controller_source_poll_reset();
    if (!selfcheck_replay_late()) {
      if (headless()) {
        uint16_t word = 0xFFFF;
        if (selfcheck_mash_input(&word)) {
          pad_apply_forced_buttons(word);
        } else {
          pad_set_buttons(0, 0xFFFF);
          pad_set_buttons(1, 0xFFFF);
        }
      } else {
        input_update_pads();
      }
      hold_pads_apply();
    }
    selfcheck_step(0);
  }

  if (!headless() || rumble_trace_enabled()) rumble_step();
  latency_frame_begin();
  const int32_t turbo = load_accel_step();
  if (turbo) g_turbo_frames.fetch_add(1, std::memory_order_relaxed);
  end.turbo = turbo;
  const int32_t fmv_acted = fmv_skip_step();
  audio_frame_step(fmv_acted, turbo);
  g_fast_active = turbo || fmv_acted ? 1 : 0;

  display_aspect_from_window();
  if (display_aspect_boot_hold() && game_entry_reached()) {
    display_aspect_release_boot_hold();
    display_aspect_apply();
  } else if (!display_aspect_boot_hold()) {
    display_aspect_apply();
  }

  if (headless()) {
    result->skipped = 1;
    return;
  }
  host_refresh_sync(0, 0);
  static uint8_t latched[512];
  int count = 0;
  const uint8_t* keys = sdl::GetKeyboardState(&count);
  keybind_latch_update(keys, latched);
  const int32_t ff = fast_forward_step(latched);
  if (ff != 0) g_fast_active = 1;
  if (ff == 2) {
    result->skipped = 1;
    return;
  }
  const int32_t accel = load_accel_pacing(turbo);
  if (accel == 2) {
    result->skipped = 1;
    return;
  }
  if (fmv_frame_drop(fmv_acted)) {
    result->skipped = 1;
    return;
  }
  if (!selfcheck_resimulating()) {
    if (ff == 0 && accel == 0 && host_pacer_enabled()) {
      const uint64_t before = g_dynres_active ? dynres_clock_ticks() : 0;
      const uint64_t start = host_perf_counter();
      frame_pacer_wait(&g_frame_pacer, g_pacing_period_ms);
      const uint64_t waited = host_perf_counter() - start;
      frame_report_add_normal_pacer(waited);
      perf_diag_add_pacer(waited);
      if (g_dynres_active) g_dynres_pacer_wait_ticks += dynres_clock_ticks() - before;
    }
    latency_mark_phase(1);
    if (g_video_low_latency_input && !selfcheck_replaying()) {
      sdl::UpdateGamepads();
      if (!mouse_policy_active()) {
        sdl::PumpEvents();
      } else {
        mouse_pump_with_record(window);
        if (!host_event_pump()) return;
        if (g_savestate_menu_open) savestate_menu_run();
        if (rewind_open()) rewind_modal_loop();
        mouse_pump_with_record(window);
      }
      input_update_pads();
      hold_pads_apply();
      // The late pad read must not let go of the Start that FMV skipping holds.
      if (fmv_acted) fmv_skip_act();
      latency_mark_input();
    }
  }
  if (gpu_take_display_change()) return;
  end.presented = present_frame() ? 1 : 0;
}

}  // namespace

uint32_t pad_hotkey_excluded_set() {
  return g_hotkey_excluded;
}

bool pad_frame_is_neutral(const uint32_t values[10]) {
  for (int i = 0; i < 10; ++i)
    if (values[i] != 0) return false;
  return true;
}

bool host_input_unblocked() {
  uint32_t rec[10];
  fill_input_record(rec);
  return pad_frame_is_neutral(rec);
}

bool host_pacer_enabled() {
  if (g_pacing_benchmark_off) return false;
  if (g_video_frame_interpolation && g_gl_ready && interp_blend_active()) return false;
  return g_pacing_period_ms > 0.0;
}

void host_update_swap_interval() {
  const int32_t interval = host_vsync_mode_effective();
  if (g_gl_ready) set_swap_interval(interval);
  if (SDL_Renderer* r = host_sdl_renderer()) sdl::SetRenderVSync(r, interval != 0 ? 1 : 0);
  latency_set_present_mode(interval);
}

void host_frame_work(HostFrameResult* result) {
  FrameEnd end;
  // The end steps also run when the call is left by an exception.
  try {
    frame_work_body(result, end);
  } catch (...) {
    frame_end(end);
    throw;
  }
  frame_end(end);
}

void host_frame_hook() {
  guest_pacing_update();
  HostFrameResult result{0, 0, -1};
  // The pair is published before the frame work presents the frame.
  stereo_frame_step();
  host_frame_work(&result);
  if (g_video_render_thread) {
    if (!g_render_thread_launched) {
      g_render_thread_launched = true;
      present_thread_configure(g_video_present_thread, g_present_thread_slots);
      if (g_gl_ready && backend_kind() == BACKEND_OPENGL && render_thread_start(g_render_thread_frames)) {
        std::printf("quillrune: render thread on (OpenGL, %d frame(s) in flight)\n", g_render_thread_frames);
        if (g_video_frame_generation) {
          frame_generation_method(g_video_frame_generation_method);
          frame_generation(1);
          std::printf("quillrune: Smooth motion (frame generation) on (render thread, from surplus only)\n");
        }
      } else {
        std::printf("quillrune: render thread requested but not started (needs the OpenGL backend without "
                    "netplay, frame interpolation or a 24-bit display)\n");
        if (g_video_frame_generation)
          std::printf("quillrune: Smooth motion (frame generation) needs the render thread; off\n");
      }
      std::fflush(stdout);
    }
    if (g_video_frame_generation) {
      const double host = g_video_vsync == 2 && g_host_max_hz > 0.0 ? g_host_max_hz : g_host_panel_hz;
      const double guest = g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 0.0;
      framegen_set_rates(host, guest);
    }
    render_thread_service();
  }
  selfcheck_present_hook();
  if (g_dynres_active && g_gl_ready) dynres_frame_step();
  if (result.lockstep == 0) return;
  if (sched_stop_requested()) {
    netplay_wait_slice();
    if (result.skipped) return;
  } else {
    netplay_lockstep_admit(result.forced_buttons);
    netplay_wait_slice();
    if (result.skipped) return;
  }
  if (sched_stop_requested() || netplay_resimulating() || netplay_tip_hold()) return;
  if (!gpu_display_is_24bit() && netplay_frames_pending() > 0) {
    netplay_run_pending_frames();
    return;
  }
  if (host_pacer_enabled()) frame_pacer_wait(&g_frame_pacer, g_pacing_period_ms);
  latency_mark_phase(1);
}

void fast_forward_toggle() {
  ff_latched = !ff_latched;
  if (!ff_latched) {
    host_osd_toast("Fast forward: off", 900);
    return;
  }
  ff_speed_toast(ff_speed(), " (locked)");
}

void controllers_close() {
  for (HostPadSlot& slot : g_host_pad_slots) {
    if (SDL_GameController* pad = static_cast<SDL_GameController*>(slot.gamepad)) {
      if (slot.rumble_sent[0] || slot.rumble_sent[1]) sdl::RumbleGamepad(pad, 0, 0, 0);
      sdl::CloseGamepad(pad);
      slot.gamepad = nullptr;
      slot.instance = -1;
    }
    slot.jogcon = 0;
    slot.rumble_sent[0] = slot.rumble_sent[1] = 0;
    slot.rumble_state = 0;
  }
}

namespace {
uint32_t (*g_pad_hold_clock)() = nullptr;
uint32_t pad_hold_now() {
  return g_pad_hold_clock ? g_pad_hold_clock() : static_cast<uint32_t>(sdl::GetTicks());
}
}  // namespace

void savestate_menu_toggle(int32_t opener_key) {
  if (g_savestate_menu_open) {
    g_savestate_menu_open = 0;
    savestate_menu_set(0, g_savestate_selected_slot);
    host_osd_toast("Save states closed", 800);
  } else {
    g_savestate_menu_open = 1;
    if (opener_key != 0) g_savestate_menu_opener_key = opener_key;
    savestate_menu_set(1, g_savestate_selected_slot);
  }
}

void savestate_menu_key_up(int32_t key) {
  if (g_savestate_menu_opener_key != 0 && key == g_savestate_menu_opener_key) g_savestate_menu_opener_key = 0;
}

void pad_hold_clock_set(uint32_t (*now_ms)()) {
  g_pad_hold_clock = now_ms;
}

void pad_quiet_stamps_set() {
  const uint32_t now = pad_hold_now();
  g_quiet_until = now + 90;
  g_held_until = now + 700;
}

int32_t pad_input_hold_active() {
  if (g_held_until == 0) return 0;
  const uint32_t now = pad_hold_now();
  if (now >= g_held_until) {
    g_quiet_until = g_held_until = 0;
    return 0;
  }
  if (now < g_quiet_until) return 1;
  int count = 0;
  const uint8_t* keys = sdl::GetKeyboardState(&count);
  bool held = false;
  if (keys) {
    for (int sc : {40, 88, 44, 15})
      if (sc < count && keys[sc]) held = true;
  }
  if (!held && keybind_button_mask(keys, 1) != 0xFFFF) held = true;
  if (!held && sdl::WasInit(sdl::INIT_GAMEPAD)) {
    for (int32_t id : sdl::GetGamepads()) {
      SDL_GameController* pad = nullptr;
      for (HostPadSlot& slot : g_host_pad_slots)
        if (slot.gamepad && slot.instance == id) pad = static_cast<SDL_GameController*>(slot.gamepad);
      if (!pad) pad = sdl::OpenGamepad(id);
      for (int b = 0; b < 26 && pad && !held; ++b) held = sdl::GetGamepadButton(pad, b);
      if (held) break;
    }
  }
  if (held) return 1;
  g_quiet_until = g_held_until = 0;
  return 0;
}

void present_ring_record(const PresentRingEntry& e) {
  g_present_ring[g_present_ring_count & (kPresentRingSize - 1)] = e;
  ++g_present_ring_count;
}

void present_ring_rewrite_last(const PresentRingEntry& e) {
  if (g_present_ring_count == 0) return;
  g_present_ring[(g_present_ring_count - 1) & (kPresentRingSize - 1)] = e;
}

uint64_t present_ring_count() {
  return g_present_ring_count;
}

int present_ring_get(uint64_t seq, PresentRingEntry* out) {
  if (!out || seq >= g_present_ring_count || g_present_ring_count - seq > kPresentRingSize) return 0;
  *out = g_present_ring[seq & (kPresentRingSize - 1)];
  return 1;
}

void load_transition_note(uint16_t load_run, uint8_t reading, uint8_t loading, uint8_t turbo) {
  const uint8_t now[3] = {reading, loading, turbo};
  if (g_load_last_valid && std::memcmp(now, g_load_last, 3) == 0) return;
  g_load_last_valid = true;
  std::memcpy(g_load_last, now, 3);
  LoadTransitionEntry& e = g_load_ring[g_load_ring_count & (kLoadRingSize - 1)];
  e = LoadTransitionEntry{};
  e.frame = static_cast<uint32_t>(g_frame_counter);
  e.ticks_ms = static_cast<uint32_t>(sdl::GetTicks());
  e.load_run = load_run;
  e.reading = reading;
  e.loading = loading;
  e.turbo = turbo;
  ++g_load_ring_count;
}

uint64_t load_transition_count() {
  return g_load_ring_count;
}

int load_transition_get(uint64_t seq, LoadTransitionEntry* out) {
  if (!out || seq >= g_load_ring_count || g_load_ring_count - seq > kLoadRingSize) return 0;
  *out = g_load_ring[seq & (kLoadRingSize - 1)];
  return 1;
}

// ---- what the debug server reads of load acceleration ----

int32_t host_turbo_loads_switch(int32_t value) {
  // Switching on keeps a speed multiplier already configured.
  if (value == 0) g_turbo_loads = 0;
  else if (value == 1 && g_turbo_loads <= 0) g_turbo_loads = 1;
  return g_turbo_loads > 0 ? 1 : 0;
}

int32_t host_turbo_audio_sink_switch(int32_t value) {
  if (value == 0 || value == 1) g_turbo_audio_sink_enabled = value;
  return g_turbo_audio_sink_enabled;
}

int32_t host_load_accel_multiplier() {
  return g_load_accel_multiplier;
}

int32_t host_load_accel_release_frames() {
  return g_load_accel_release_frames;
}

uint64_t host_turbo_frames() {
  return g_turbo_frames.load(std::memory_order_relaxed);
}

uint64_t host_present_event_count() {
  return present_ring_count();
}

int host_present_event_get(uint64_t seq, HostPresentEvent* out) {
  PresentRingEntry e{};
  if (!out || !present_ring_get(seq, &e)) return 0;
  *out = HostPresentEvent{e.frame,     e.display_w, e.display_h,         e.presented_w,
                          e.nw_extra,  e.route,     e.fallback,          e.game_mode,
                          e.present_native_43,      e.since_3d,          e.last_world3d,
                          e.last_ovh,  e.backdrop_veto};
  return 1;
}

uint64_t host_load_edge_count() {
  return load_transition_count();
}

int host_load_edge_get(uint64_t seq, HostLoadEdge* out) {
  LoadTransitionEntry e{};
  if (!out || !load_transition_get(seq, &e)) return 0;
  *out = HostLoadEdge{e.frame, e.ticks_ms, e.load_run, e.reading, e.loading, e.turbo};
  return 1;
}

void host_frame_state_reset() {
  gpu_frame_callback_reset();
  g_render_thread_launched = false;
  std::memset(g_hotkey_prev, 0, sizeof g_hotkey_prev);
  g_hotkey_consumed = g_hotkey_excluded = 0;
  g_quiet_until = g_held_until = 0;
  g_present_ring_count = 0;
  g_load_ring_count = 0;
  g_load_last_valid = false;
  stack_profile_reset();
  g_display_aspect_last_w = g_display_aspect_last_h = 0;
  g_fast_active = 0;
  g_savestate_menu_open = 0;
  g_present_invalidated = g_present_blanked = 0;
  g_frame_pacer.next_deadline = 0;
  dynres_hook_reset();
}
