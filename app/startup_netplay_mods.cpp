// The mod step of a netplay start.
#include <cstdio>
#include <string>

#include "app/startup.h"
#include "app/startup_settings.h"
#include "gpu/ws_engine.h"
#include "mods/netplay/mod_netplay.h"

bool startup_netplay_mods(const StartupRun& run) {
  std::string error;
  if (!mod_netplay_enter(run.disc_path, g_video_aspect_w, g_video_aspect_h, &error)) {
    std::fprintf(stderr,
                 g_netplay_content_negotiation ? "quillrune: cannot apply netplay mods: %s\n"
                                               : "quillrune: cannot clear mods for netplay: %s\n",
                 error.c_str());
    return false;
  }
  startup_mod_values_reset();
  ws_set_adaptive_view(mod_bindings_present() ? 1 : 0);
  // A title profile with display modes plays at its mode's aspect on every peer.
  const TitleNetplayProfile* profile = title_profile();
  if (profile && profile->modes != 0) {
    static const int32_t kAspects[3][2] = {{4, 3}, {16, 9}, {21, 9}};
    const int32_t* a = kAspects[title_profile_mode()];
    g_video_aspect_w = a[0];
    g_video_aspect_h = a[1];
    std::printf("quillrune: mod selected fixed display aspect %d:%d\n", a[0], a[1]);
  }
  return true;
}
