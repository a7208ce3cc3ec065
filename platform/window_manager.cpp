#include "platform/window_manager.h"

#include <SDL.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// The 32-bit values of a property (empty when the window or the property is missing).
std::vector<uint32_t> values(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  std::vector<uint32_t> out;
  if (property == XCB_ATOM_NONE) return out;
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 4096), nullptr);
  if (r && r->format == 32) {
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
    out.assign(v, v + xcb_get_property_value_length(r) / 4);
  }
  std::free(r);
  return out;
}

}  // namespace

bool window_manager_fullscreen() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::strcmp(driver, "x11") != 0) return true;
  // SDL's own connection is Xlib's; a short one of our own to the same
  // display ($DISPLAY, as SDL opens it) reads the same root window.
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  bool supported = false;
  if (!xcb_connection_has_error(c)) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) {
      const xcb_window_t root = it.data->root;
      const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
      // A manager that has ended may leave its root properties behind; a
      // running one names a window of its own that names itself again.
      const std::vector<uint32_t> wm = values(c, root, check, XCB_ATOM_WINDOW);
      if (!wm.empty() && values(c, wm[0], check, XCB_ATOM_WINDOW) == std::vector<uint32_t>{wm[0]}) {
        const xcb_atom_t fullscreen = atom(c, "_NET_WM_STATE_FULLSCREEN");
        for (uint32_t a : values(c, root, atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM))
          supported |= fullscreen != XCB_ATOM_NONE && a == fullscreen;
      }
    }
  }
  xcb_disconnect(c);
  return supported;
}
