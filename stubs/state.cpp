// Stand-in for save states, the self-check and netplay: nothing queued.
#include "state/netplay.h"
#include "state/savestate.h"
#include "state/safepoint_hooks.h"
#include "core/dispatch_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB void savestate_service(CpuContext*, uint32_t) {}
QR_STUB void selfcheck_poll(CpuContext*, uint32_t) {}
QR_STUB int selfcheck_active() { return 0; }
QR_STUB void netplay_safe_point(CpuContext*, uint32_t) {}
QR_STUB void rewind_safe_point(CpuContext*, uint32_t) {}
QR_STUB bool netplay_active() { return false; }
QR_STUB void savestate_boot_capture(CpuContext*) {}
QR_STUB int netplay_resim_resume_pc(CpuContext*, uint32_t*) { return 0; }
QR_STUB void savestate_set_disc_token(int) {}
QR_STUB void netplay_config_defaults(NetplayConfig* cfg) { *cfg = NetplayConfig{}; }
QR_STUB void netplay_config_from_env(NetplayConfig*) {}
QR_STUB void netplay_bios_ready() {}
QR_STUB int savestate_request_load(int) { return 0; }
QR_STUB void savestate_isolate_legacy(const char*, uint32_t, uint32_t, const char*, uint32_t) {}
QR_STUB void rewind_set_enabled(int32_t) {}
QR_STUB void rewind_set_depth(int32_t) {}
QR_STUB void rewind_set_interval(int32_t) {}
QR_STUB void rewind_set_title(uint32_t, uint32_t) {}
QR_STUB void selfcheck_configure(CpuContext*, uint32_t, uint32_t) {}
QR_STUB void netplay_pre_boot() {}
QR_STUB void netplay_rollback_configure(CpuContext*) {}
