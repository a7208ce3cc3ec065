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
QR_STUB int32_t mod_resolution_lines() { return 0; }
QR_STUB int32_t mod_texture_filter_override() { return -1; }
QR_STUB void mod_display_aspect_apply(bool) {}

// No hook tables are built from the plan yet.
#include "mods/netplay/mod_netplay.h"
QR_STUB void mod_clear_hook_tables() {}
