// Stand-in for the host front end's mod input hooks and mouse policy until
// they are built: no mod source or transform is registered.
#include "app/host_input.h"
#include "app/host_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB void mod_controller_source_poll_reset() {}
QR_STUB int mod_controller_source_poll(uint32_t, ModControllerState*, int*) { return 0; }
QR_STUB int mod_pad_transform_apply(uint32_t, const PadTransformInput*, const PadTransformFrame*,
                                    PadTransformFrame*) { return 0; }
QR_STUB int32_t mod_pad_transform_type(uint32_t) { return -1; }
QR_STUB void mouse_policy_feed(uint32_t, uint32_t, uint32_t, uint8_t*, uint8_t*) {}

QR_STUB void mouse_policy_reset() {}
QR_STUB void mouse_policy_release() {}
QR_STUB bool mouse_policy_active() { return false; }
QR_STUB void mouse_policy_pump(SDL_Window*, int32_t) {}
QR_STUB bool mouse_policy_handle_event(const sdl::Event&) { return false; }
