// Stand-in for the host front end's mouse policy until it is built: no mouse
// policy is registered.
#include "app/host_input.h"
#include "app/host_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB void mouse_policy_feed(uint32_t, uint32_t, uint32_t, uint8_t*, uint8_t*) {}

QR_STUB void mouse_policy_reset() {}
QR_STUB void mouse_policy_release() {}
QR_STUB bool mouse_policy_active() { return false; }
QR_STUB void mouse_policy_pump(SDL_Window*, int32_t) {}
QR_STUB bool mouse_policy_handle_event(const sdl::Event&) { return false; }
