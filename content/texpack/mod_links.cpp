// What the mod runtime asks of the texture-pack session (mods/hooks/plugin_links.h).
#include "content/texpack.h"
#include "mods/hooks/plugin_links.h"

bool texpack_session_has_pack() {
  HdDiag d{};
  hd_diag(&d);
  return d.root && *d.root;
}
