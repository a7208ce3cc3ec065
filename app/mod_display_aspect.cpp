// The display aspect of a netplay session's split local view: the game
// configuration's [netplay] local_viewport_aspect chooses it when the split
// is on; otherwise the split is off.
#include <cstdint>

#include "app/host_access.h"
#include "app/mod_host_settings.h"
#include "app/startup_settings.h"
#include "gpu/ws_engine.h"
#include "mods/mod_startup.h"
#include "state/netplay.h"

void mod_display_aspect_apply(bool netplay) {
  const int32_t aspect = g_netplay_local_viewport_aspect;  // 1 16:9, 2 21:9, 3 adaptive, 4 fixed
  if (!netplay || !g_netplay_local_viewport_vertical_split || aspect == 0) {
    ws_set_local_viewport_active(0, 0);
    return;
  }
  ws_set_local_viewport_active(1, netplay_local_player());
  switch (aspect) {
    case 1:
      display_aspect_set(16, 9, 0);
      break;
    case 2:
      display_aspect_set(21, 9, 0);
      break;
    case 3:
      display_aspect_set(16, 9, 0);
      mod_host_set_adaptive_aspect(21, 9);
      break;
    default: {
      const bool wide = display_aspect_width() * 9 == display_aspect_height() * 21;
      display_aspect_set(wide ? 21 : 16, 9, 0);
      break;
    }
  }
}
