// Stand-in for the mod runtime: no hooks, mods active.
#include "core/hooks/mod_services.h"
#include "mods/mod_runtime.h"
#include "mods/mod_audit.h"
#include "mods/mod_startup.h"
#include "devices/hooks/mod_counters.h"
#include "core/dispatch_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB void mod_hook_context_save(ModHookContext* out) { *out = ModHookContext{}; }
QR_STUB void mod_hook_context_restore(const ModHookContext*) {}
QR_STUB int mod_hook_running() { return 0; }
QR_STUB int32_t mod_inactive() { return 0; }
QR_STUB void mod_vblank_hooks() {}
QR_STUB int32_t g_mod_dispatch_hooks_registered = 0;
QR_STUB int32_t g_mod_site_hook_count = 0;
QR_STUB int mod_dispatch_hook(CpuContext*, uint32_t) { return 0; }
QR_STUB uint32_t g_mod_ram_patch_count = 0;
QR_STUB int mod_call_entry_hooks(CpuContext*, uint32_t) { return 0; }
QR_STUB void mod_site_hook(CpuContext*, uint32_t, uint32_t) {}
QR_STUB const TitleNetplayProfile* title_profile() { return nullptr; }
QR_STUB int32_t mod_resolution_lines() { return 0; }
QR_STUB int32_t mod_texture_filter_override() { return -1; }
QR_STUB bool title_profile_mode_ok() { return true; }
// No mod texture banks.
QR_STUB const uint16_t* mod_texture_bank_select(uint32_t, int32_t*, int32_t*) { return nullptr; }
QR_STUB bool mod_texture_bank_applies(bool, int32_t, int32_t) { return false; }
QR_STUB bool title_profile_session() { return false; }
QR_STUB bool title_profile_flag48() { return false; }

// No netplay title profile: save states are allowed.
#include "state/savestate_links.h"
QR_STUB bool title_profile_allows() { return true; }

// No netplay title profile runs a simulation.
#include "state/rollback_digest.h"
QR_STUB bool title_profile_has_sim() { return false; }
QR_STUB uint32_t title_profile_run_sim() { return 0; }

// No netplay title profile restricts the session mode.
#include "state/netplay.h"
QR_STUB bool title_profile_flag16() { return true; }
QR_STUB void mod_display_aspect_apply(bool) {}
QR_STUB void mod_netplay_leave() {}
