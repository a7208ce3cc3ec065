// Stand-in for the host front end's mouse policy, 60 fps smoothing and FMV
// blanking until they are built: no mouse policy is registered and nothing is
// smoothed or blanked.
#include "app/host_input.h"
#include "app/host_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB void mouse_policy_feed(uint32_t, uint32_t, uint32_t, uint8_t*, uint8_t*) {}

QR_STUB void mouse_policy_reset() {}
QR_STUB void mouse_policy_release() {}
QR_STUB bool mouse_policy_active() { return false; }
QR_STUB void mouse_policy_pump(SDL_Window*, int32_t) {}
QR_STUB bool mouse_policy_handle_event(const sdl::Event&) { return false; }

QR_STUB void smooth60_step(uint32_t*, int32_t, int32_t, int32_t) {}
QR_STUB void fmv_blank_step(int32_t) {}
QR_STUB int32_t g_fmv_blank_countdown = 0;
QR_STUB void netplay_present_gap_sample() {}

