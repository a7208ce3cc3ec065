// Shutdown sequences. Every step runs whatever the previous one did.
#include "app/runtime_shutdown.h"

#include <cstdio>
#include <cstdlib>

#include "app/frame_hook.h"
#include "app/host_pacing.h"
#include "app/host_services.h"
#include "app/host_window.h"
#include "core/sched.h"
#include "devices/audio_out.h"
#include "devices/memcard.h"
#include "diag/latency.h"
#include "gl/gl_renderer.h"
#include "gpu/soft_raster.h"
#include "overlay/capture.h"
#include "state/host_ui.h"
#include "state/netplay.h"
#include "state/savestate_slots.h"

namespace {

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

[[noreturn]] void end_after_close() {
  runtime_shutdown();
  std::exit(0);
}

}  // namespace

void host_window_close(uint64_t now_ms) {
  crash_set_exit_origin("sdl_window_close");
  if (savestate_pending_save_slot() < 0) end_after_close();
  if (!g_close_waits) {
    g_close_waits = true;
    g_close_deadline_ms = now_ms + kCloseSaveWaitMs;
    std::fprintf(stderr, "quillrune: window closed while a save is pending; the run ends once the save is done\n");
    std::fflush(stderr);
  }
}

void host_window_close_poll(uint64_t now_ms) {
  if (!g_close_waits) return;
  if (savestate_pending_save_slot() >= 0 && now_ms < g_close_deadline_ms) return;
  end_after_close();
}

void runtime_shutdown() {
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

int runtime_early_teardown() {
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
    g_gl_ready = 0;
  }
  host_window_destroy_all();
  set_cpu_auth_dual(0);
  soft_set_shadow_mode(0);
  const int result = netplay_lobby_disconnect();
  netplay_lobby_shutdown();
  sched_stop_clear();
  return result;
}

void netplay_lockstep_admit(int32_t) {
  // The netplay library is absent from this build: no session ever waits here.
  if (!netplay_active()) return;
}

void host_exit_with_reason(const char* reason) {
  crash_set_exit_origin(reason);
  if (g_netplay_lockstep) {
    g_netplay_lockstep = 0;
    host_update_swap_interval();
  }
  netplay_shutdown();
  runtime_shutdown();
  std::exit(0);
}
