// Stand-in for save states, the self-check and netplay: nothing queued.
#include "core/dispatch_services.h"
#include "state/host_ui.h"
#include "state/netplay.h"
#include "state/savestate.h"
#include "state/savestate_links.h"
#include "state/safepoint_hooks.h"

#define QR_STUB __attribute__((weak))

QR_STUB void selfcheck_poll(CpuContext*, uint32_t) {}
QR_STUB int selfcheck_active() {
  return 0;
}
QR_STUB void netplay_safe_point(CpuContext*, uint32_t) {}
QR_STUB void rewind_safe_point(CpuContext*, uint32_t) {}
QR_STUB bool netplay_active() { return false; }
QR_STUB int netplay_resim_resume_pc(CpuContext*, uint32_t*) { return 0; }
QR_STUB void netplay_config_defaults(NetplayConfig* cfg) { *cfg = NetplayConfig{}; }
QR_STUB void netplay_config_from_env(NetplayConfig*) {}
QR_STUB void netplay_bios_ready() {}
QR_STUB void rewind_set_enabled(int32_t) {}
QR_STUB void rewind_set_depth(int32_t) {}
QR_STUB void rewind_set_interval(int32_t) {}
QR_STUB void rewind_set_title(uint32_t, uint32_t) {}
QR_STUB void selfcheck_configure(CpuContext*, uint32_t, uint32_t) {}
QR_STUB void netplay_pre_boot() {}
QR_STUB void netplay_rollback_configure(CpuContext*) {}

QR_STUB int netplay_presents() {
  return 0;
}
QR_STUB int netplay_resimulating() {
  return 0;
}
QR_STUB int netplay_tip_hold() {
  return 0;
}
QR_STUB int netplay_frames_pending() {
  return 0;
}
QR_STUB void netplay_wait_slice() {}
QR_STUB void netplay_run_pending_frames() {}
QR_STUB int netplay_admitted() {
  return 1;
}
QR_STUB void netplay_shutdown() {}
QR_STUB void netplay_lobby_shutdown() {}
QR_STUB int netplay_lobby_disconnect() { return -1; }
QR_STUB int netplay_is_host() { return 0; }

// Notices are not drawn; the menu, rewind and self-check are inert.
QR_STUB void host_osd_toast(const char*, int32_t) {}
QR_STUB void savestate_menu_invalidate() {}
QR_STUB int32_t savestate_menu_set(int32_t, int32_t slot) { return slot < 0 ? 0 : slot > 11 ? 11 : slot; }
QR_STUB void host_overlays_present_sdl(SDL_Renderer*) {}
namespace {
int32_t no_image(const uint32_t** pixels, int32_t* width, int32_t* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  return 0;
}
}  // namespace
QR_STUB int32_t host_osd_image(const uint32_t** p, int32_t* w, int32_t* h) {
  return no_image(p, w, h);
}
QR_STUB int32_t host_overlay_layer2_image(const uint32_t** p, int32_t* w, int32_t* h) {
  return no_image(p, w, h);
}
QR_STUB int32_t host_overlay_layer3_image(const uint32_t** p, int32_t* w, int32_t* h) {
  return no_image(p, w, h);
}
QR_STUB float host_overlay_layer3_alpha() {
  return 0.0f;
}
QR_STUB int32_t host_overlay_visible() {
  return 0;
}
QR_STUB void host_overlay_frame_done() {}
QR_STUB int32_t savestate_menu_image(const uint32_t** p, int32_t* w, int32_t* h) {
  return no_image(p, w, h);
}
QR_STUB int rewind_open() {
  return 0;
}
QR_STUB int rewind_title_blocked() {
  return 0;
}
QR_STUB void rewind_begin() {}
QR_STUB void rewind_capture_frame() {}
QR_STUB void rewind_tick(uint64_t) {}
QR_STUB void rewind_shutdown() {}
QR_STUB void selfcheck_present_hook() {}
QR_STUB int selfcheck_replaying() {
  return 0;
}
QR_STUB int selfcheck_resimulating() {
  return 0;
}
QR_STUB int selfcheck_replay_late() {
  return 0;
}
QR_STUB int selfcheck_mash_input(uint16_t*) {
  return 0;
}
QR_STUB void selfcheck_step(int32_t) {}
QR_STUB int32_t audio_volume_get() {
  return 100;
}
QR_STUB void audio_volume_adjust(int32_t) {}
