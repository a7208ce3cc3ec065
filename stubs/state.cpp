// Stand-in for the netplay front: no session is ever active.
#include "core/dispatch_services.h"
#include "state/host_ui.h"
#include "state/netplay.h"
#include "state/savestate.h"
#include "state/savestate_links.h"
#include "core/hooks/safepoint_services.h"

// Answers the netplay calls as if no session existed, through weak definitions that a strong one
// elsewhere replaces. Only the configuration defaults write to memory; the other calls do nothing
// or return a constant.
#define QR_STUB __attribute__((weak))

QR_STUB void netplay_safe_point(CpuContext*, uint32_t) {}
QR_STUB bool netplay_active() { return false; }
// Returns 0 and leaves the program counter output unwritten.
QR_STUB int netplay_resim_resume_pc(CpuContext*, uint32_t*) { return 0; }
// Assigns a value-initialised object, so whatever the struct held before is replaced. The pointer
// must not be null.
QR_STUB void netplay_config_defaults(NetplayConfig* cfg) { *cfg = NetplayConfig{}; }
// Leaves the struct alone, so the defaults set earlier stand.
QR_STUB void netplay_config_from_env(NetplayConfig*) {}
QR_STUB void netplay_bios_ready() {}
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
QR_STUB int netplay_state_barrier_pending() {
  return 0;
}
QR_STUB int netplay_frames_pending() {
  return 0;
}
QR_STUB void netplay_wait_slice() {}
QR_STUB void netplay_run_pending_frames() {}
// Answers 1, unlike the other state queries here, which answer 0 or false.
QR_STUB int netplay_admitted() {
  return 1;
}
QR_STUB void netplay_shutdown() {}
QR_STUB void netplay_lobby_shutdown() {}
QR_STUB int netplay_lobby_disconnect() { return -1; }
QR_STUB int netplay_is_host() { return 0; }

// Recorded pad inputs reach no netplay port.
#include "state/selfcheck.h"
#include "app/savestate_menu_loop.h"
QR_STUB int netplay_savestate_save(int) { return 0; }
QR_STUB int netplay_savestate_load(int) { return 0; }
