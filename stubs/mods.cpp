// Stand-ins for the mod runtime's netplay side and texture banks.
#include "core/hooks/mod_services.h"
#include "mods/mod_runtime.h"
#include "mods/mod_audit.h"
#include "mods/mod_startup.h"
#include "devices/hooks/mod_counters.h"
#include "core/dispatch_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB const TitleNetplayProfile* title_profile() { return nullptr; }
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
QR_STUB void mod_netplay_leave() {}

// No render pass draws a stereo eye that the hooks could tell apart.
#include "mods/hooks/plugin_links.h"
QR_STUB bool pass_eye_running() { return false; }
