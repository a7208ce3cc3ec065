// Shutdown sequences. Every step runs whatever the previous one did.
#include "app/runtime_shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/cli.h"
#include "app/frame_hook.h"
#include "app/host_input.h"
#include "app/host_pacing.h"
#include "app/host_services.h"
#include "app/host_window.h"
#include "app/netplay_admission.h"
#include "core/env.h"
#include "core/sched.h"
#include "devices/audio_out.h"
#include "devices/memcard.h"
#include "diag/latency.h"
#include "gl/gl_renderer.h"
#include "gpu/soft_raster.h"
#include "overlay/capture.h"
#include "platform/clock.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "state/netplay.h"
#include "state/savestate_slots.h"
#include "state/selfcheck.h"

namespace {

// A second call finds the handle zero and does nothing, so more than one shutdown path may call
// it.
void close_audio() {
  if (!g_audio_stream) return;
  audio_stream_clear(g_audio_stream);
  audio_stream_close(g_audio_stream);
  g_audio_stream = 0;
  g_audio_stream_open = 0;
}

// A window closed while a save waits for its safe point: the run goes on
// until the save is made or given up, at most this long.
constexpr uint64_t kCloseSaveWaitMs = 5000;
bool g_close_waits = false;
uint64_t g_close_deadline_ms = 0;

// Leaves through std::exit, so atexit handlers still run, after the shutdown steps.
[[noreturn]] void end_after_close() {
  runtime_shutdown();
  std::exit(0);
}

}  // namespace

void host_window_close(uint64_t now_ms) {
  crash_set_exit_origin("sdl_window_close");
  if (savestate_pending_save_slot() < 0) end_after_close();
  // Only the first close sets the deadline; repeated ones do not extend it. A close at 10000 ms
  // gives the save until 15000 ms.
  if (!g_close_waits) {
    g_close_waits = true;
    g_close_deadline_ms = now_ms + kCloseSaveWaitMs;
    std::fprintf(stderr, "quillrune: window closed while a save is pending; the run ends once the save is done\n");
    std::fflush(stderr);
  }
}

// Has to be called regularly while the run goes on, because nothing else here ends it after a
// deferred close. If the deadline comes first, runtime_shutdown gives up the save.
void host_window_close_poll(uint64_t now_ms) {
  if (!g_close_waits) return;
  if (savestate_pending_save_slot() >= 0 && now_ms < g_close_deadline_ms) return;
  end_after_close();
}

void runtime_shutdown() {
  // The guest's frames stop here by design: the closing work (cards flushed,
  // threads joined, the renderer torn down) may hold them for seconds on a
  // busy machine, which is no freeze.
  freeze_watch_pause(1);
  // Every way out of the run passes here: a save still waiting for its safe
  // point would otherwise vanish without a word.
  savestate_abandon_pending_save("the run ended before its safe point");
  mouse_policy_reset();
  netplay_shutdown();
  rewind_shutdown();
  memcard_flush_all();
  autocompile_shutdown();
  capture_writer_stop();
  capture_queue_shutdown_snapshot();
  capture_flush_now();
  close_audio();
  present_pixels_free();
  controllers_close();
  dbg_server_shutdown();
}

// Unlike runtime_shutdown this also destroys the windows, the OpenGL renderer and the lobby
// connection, and it hands the lobby's disconnect result back to the caller.
int runtime_early_teardown() {
  // The flag is cleared before the swap interval is updated, so the update already sees lockstep
  // as off.
  if (g_netplay_lockstep) {
    g_netplay_lockstep = 0;
    host_update_swap_interval();
  }
  netplay_shutdown();
  rewind_shutdown();
  memcard_flush_all();
  close_audio();
  present_pixels_free();
  controllers_close();
  if (g_gl_ready) {
    gl_shutdown();
    // Later code tests this flag before it touches OpenGL, so it must not outlive the renderer.
    g_gl_ready = 0;
  }
  host_window_destroy_all();
  set_cpu_auth_dual(0);
  soft_set_shadow_mode(0);
  // The result is taken before the lobby is shut down and returned after the remaining cleanup.
  const int result = netplay_lobby_disconnect();
  netplay_lobby_shutdown();
  sched_stop_clear();
  return result;
}

namespace {

// On when set to anything but empty or "0" (read once).
int32_t g_timing_slot = ENV_UNREAD;
bool netplay_timing_on() {
  int32_t& slot = g_timing_slot;
  if (slot == ENV_UNREAD) {
    const char* v = env_raw("PSX_NETPLAY_TIMING");
    slot = v && v[0] != '\0' && std::strcmp(v, "0") != 0 ? 1 : 0;
  }
  return slot != 0;
}

// The netplay timing totals behind the [FPS] line: the performance-counter
// ticks the guest ran between admits and those spent waiting in them, the
// admits counted and those made while the session re-simulated.
NetplayAdmitTiming g_admit_timing{};
uint64_t g_admit_last_end = 0;

// Picks the input by priority: a forced value, then the pad matching the local player, then the
// other pad, then neutral. Headless runs skip the pads.
PadFrame local_netplay_frame(int32_t forced) {
  if (forced >= 0) return pad_forced_frame(static_cast<uint16_t>(forced));
  // Buttons are active low, so 0xFFFF means none pressed, and 128 is the centre of each axis.
  const PadFrame neutral{0xFFFF, {128, 128, 128, 128}, 1, 1};
  if (g_headless) return neutral;
  const int32_t player = netplay_local_player();
  const uint32_t first = player == 1 ? 1u : 0u;
  PadFrame f{};
  // Player 1 tries pad 1 and then pad 0, while any other player number starts with pad 0. A single
  // connected pad thus works on either side.
  if (pad_compose_netplay(first, &f) || pad_compose_netplay(first ^ 1u, &f)) return f;
  return neutral;
}

void submit_local_input(int32_t forced, const char* stall) {
  const PadFrame f = local_netplay_frame(forced);
  PadInputRecord rec{f.buttons, {f.axes[0], f.axes[1], f.axes[2], f.axes[3]}, f.type, 1};
  // The record is normalized before it is submitted, and the diagnostic sample below logs the same
  // normalized buttons.
  netplay_normalize_pad_record(&rec);
  netplay_submit_local_input(&rec);
  start_bisect_netplay_sample(stall, netplay_local_player() == 1 ? 1 : 0, rec.buttons);
}

// Events while the admission waits: a quit or Escape ends the match, a
// gamepad coming or going is taken up at once.
void admit_poll_events() {
  sdl::Event e;
  while (sdl::PollEvent(&e)) {
    if (e.type == sdl::EVENT_QUIT) host_exit_with_reason("sdl_window_close");
    if (e.type == sdl::EVENT_GAMEPAD_ADDED || e.type == sdl::EVENT_GAMEPAD_REMOVED) controller_open_slot();
    if (e.type == sdl::EVENT_KEY_DOWN && e.key == 27) host_exit_with_reason("netplay_barrier_escape");
  }
}

// Start times in milliseconds for one wait, with 0 meaning that the condition is not running.
struct AdmitClock {
  uint64_t stall_since = 0, barrier_since = 0, link_down_since = 0, last_report = 0;
  bool desync_told = false;
};

// Does not return, since host_exit_with_reason ends the process. The checks in the admission loop
// rely on that.
void stall_exit(const char* what, const char* reason) {
  char stall[64];
  uint32_t tick = 0;
  int32_t lead = 0;
  netplay_get_stall(stall, sizeof stall, &tick, &lead);
  std::fprintf(stderr, "quillrune: netplay %s timeout sim=%u stall=%s lead=%d \xE2\x80\x94 returning to lobby\n", what,
               netplay_sim_tick(), stall, lead);
  std::fflush(stderr);
  host_exit_with_reason(reason);
}

}  // namespace

// A value outside 2000 to 600000 is replaced by the default and not clamped: 1000 gives 20000. The
// setting is cached in the static slot.
uint32_t admit_stall_limit_ms() {
  static int64_t slot = INT64_MIN;
  const int64_t v = env_cached_number(&slot, "PSX_NET_ADMIT_STALL_MS", 20000, 10);
  return v >= 2000 && v <= 600000 ? static_cast<uint32_t>(v) : 20000u;
}

// Logs the Start button as the host device shows it next to the composed input. host_start is -1
// when no usable device sits in the slot, else 1 for held and 0 for released.
void start_bisect_netplay_sample(const char* stall, uint32_t port, uint16_t composed) {
  if (!start_bisect_enabled()) return;
  int32_t host_start = -1;
  // Masking with 1 keeps the index within the two ports, whatever the caller passes.
  const HostPadSlot& slot = g_host_pad_slots[port & 1];
  if (slot.kind == 1)
    host_start =
        (keybind_button_mask(sdl::GetKeyboardState(nullptr), static_cast<int32_t>(port & 1) + 1) & 0x0008) == 0;
  else if (slot.kind == 2 && slot.gamepad)
    host_start = sdl::GetGamepadButton(static_cast<SDL_GameController*>(slot.gamepad), 6) ? 1 : 0;
  (void)stall;  // the sample's line has no field for it
  start_bisect_log("cap", netplay_sim_tick(), host_start, (composed & 0x0008) == 0 ? 1 : 0, -1, -1, 0,
                   netplay_tip_hold(), netplay_resimulating());
}

// Holds the guest before its next tick until the session admits it, feeding local input and
// polling the link meanwhile. It returns when the tick is admitted or a scheduler stop is
// requested; each timeout or lost peer ends the process from inside the loop.
void netplay_lockstep_admit(int32_t forced) {
  if (!netplay_active()) return;
  const uint64_t wait_start = host_perf_counter();
  sdl::PumpEvents();
  // Drops quit events already queued before the wait. One that arrives during it is handled by
  // admit_poll_events.
  sdl::FlushEvent(sdl::EVENT_QUIT);
  // The wait may last many seconds without guest frames, so the freeze watch is paused here and
  // resumed after the loop.
  freeze_watch_pause(1);
  static AdmitClock c;
  while (!netplay_admitted() && !sched_stop_requested()) {
    netplay_poll();
    const uint64_t now = sdl::GetTicks();
    char stall[64];
    uint32_t tick = 0;
    int32_t lead = 0;
    netplay_get_stall(stall, sizeof stall, &tick, &lead);
    if (c.stall_since == 0) c.stall_since = now;
    if (netplay_peer_lost()) host_exit_with_reason("netplay_peer_disconnect");
    const uint32_t mismatch = netplay_boot_mismatch_since_ms();
    // The mismatch must have stood for 3000 ms before it ends the match, so a brief one is
    // tolerated.
    if (elapsed_at_least(mismatch, static_cast<uint32_t>(now), 3000)) {
      std::fprintf(stderr, "quillrune: netplay boot digest mismatch held %u ms \xE2\x80\x94 returning to lobby\n",
                   static_cast<uint32_t>(now) - mismatch);
      std::fflush(stderr);
      host_exit_with_reason("netplay_boot_mismatch");
    }
    if (netplay_load_failed()) host_exit_with_reason("netplay_load_failed");
    // The barrier must stay pending for 90 seconds without a break, because any pass that finds it
    // clear restarts the count. The link check below works the same way.
    if (!netplay_state_barrier_pending()) {
      c.barrier_since = 0;
    } else if (c.barrier_since == 0) {
      c.barrier_since = now;
    } else if (now - c.barrier_since >= 90000) {
      stall_exit("state barrier", "netplay_load_stall");
    }
    const bool link_up = netplay_link_up() != 0;
    if (link_up) {
      c.link_down_since = 0;
    } else if (c.link_down_since == 0) {
      c.link_down_since = now;
    } else if (now - c.link_down_since >= 90000) {
      stall_exit("link stall", "netplay_link_stall");
    }
    if (now - c.stall_since > admit_stall_limit_ms()) stall_exit("admit stall", "netplay_admit_stall");
    // Starts the report timer on the first pass, so a wait shorter than 2 seconds prints nothing.
    if (c.last_report == 0) c.last_report = now;
    if (now - c.last_report >= 2000) {
      c.last_report = now;
      std::fprintf(stderr, "quillrune: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n", netplay_sim_tick(),
                   stall, lead, static_cast<unsigned long long>(now - c.stall_since), link_up ? "" : ", linking");
      if (!link_up) {
        char link[128];
        netplay_link_text(link, sizeof link);
        std::fprintf(stderr, "quillrune: netplay link not up: %s\n", link);
      }
      std::fflush(stderr);
    }
    // After a desync no more input is submitted, and the loop only sleeps and repeats. The time
    // limits above are still checked on each pass and end the match.
    if (netplay_input_desync()) {
      if (!c.desync_told) {
        c.desync_told = true;
        uint32_t at = 0, local = 0, remote = 0;
        netplay_input_desync_info(&at, &local, &remote);
        std::printf("quillrune: netplay INPUT desync tick=%u local=%08x remote=%08x \xE2\x80\x94 stalled\n", at, local,
                    remote);
        std::fflush(stdout);
      }
      host_sleep(16);
      continue;
    }
    if (netplay_wants_local_input()) {
      submit_local_input(forced, stall);
    } else if (start_bisect_spin()) {
      start_bisect_log("spin", netplay_sim_tick(), -1, -1, -1, -1, 0, netplay_tip_hold(), netplay_resimulating());
    }
    // The input just submitted may complete the tick, so this second test leaves at once instead
    // of after another round of polling.
    if (netplay_admitted()) break;
    if (!g_headless) admit_poll_events();
    if (!start_bisect_no_gc_update()) sdl::UpdateGamepads();
    // While a rollback catches up, the last image is presented again at the pacing interval, so
    // the window does not stand still.
    if (rollback_catching_up()) netplay_timing_step();
  }
  // Clears all timers, so that the next tick's wait is measured from its own beginning.
  c = AdmitClock{};
  freeze_watch_pause(0);
  if (netplay_timing_on()) {
    const uint64_t end = host_perf_counter();
    // The time between two admissions counts as guest time. If one ended at 1000 and the next runs
    // from 1700 to 1900, the guest gets 700 ticks and the wait 200. The first has no predecessor
    // and adds only its wait.
    if (g_admit_last_end != 0) g_admit_timing.guest_ticks += wait_start - g_admit_last_end;
    g_admit_timing.admit_ticks += end - wait_start;
    ++g_admit_timing.samples;
    if (netplay_resimulating()) ++g_admit_timing.replayed;
    g_admit_last_end = end;
  }
}

// Hands over the totals and restarts them. The end of the last admission is kept, so the guest
// time running across this call is still counted.
NetplayAdmitTiming netplay_admit_timing_take() {
  const NetplayAdmitTiming t = g_admit_timing;
  g_admit_timing = NetplayAdmitTiming{};
  return t;
}

bool netplay_timing_enabled() {
  return netplay_timing_on();
}

void netplay_admit_state_reset() {
  g_timing_slot = ENV_UNREAD;
  g_admit_timing = NetplayAdmitTiming{};
  g_admit_last_end = 0;
}

// Turns the reason into the closing message, ends the session and exits the process. The mismatch
// is looked up before netplay_shutdown, while the session's state is still there.
void host_exit_with_reason(const char* reason) {
  // A peer that "left" while the boot digests disagreed left because of them.
  if (reason && std::strcmp(reason, "netplay_peer_disconnect") == 0 && netplay_boot_mismatch_since_ms() != 0)
    reason = "netplay_boot_mismatch";
  g_exit_reason_text = netplay_end_reason_text(reason);
  crash_set_exit_origin(reason);
  if (g_netplay_lockstep) {
    g_netplay_lockstep = 0;
    host_update_swap_interval();
  }
  // runtime_shutdown calls netplay_shutdown again, so that function has to accept a second call.
  netplay_shutdown();
  if (g_exit_reason_text) {
    std::fprintf(stderr, "quillrune: %s\n", g_exit_reason_text);
    std::fflush(stderr);
  }
  runtime_shutdown();
  std::exit(0);
}
