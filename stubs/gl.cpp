// Stand-in for the parts of the OpenGL renderer and presentation not built
// yet: presentation presents nothing, the drawing side draws nothing, there is
// no render thread, and switches are kept nowhere.
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"

#define QR_STUB __attribute__((weak))

QR_STUB void frame_generation(int32_t) {}
QR_STUB void frame_generation_method(int32_t) {}
QR_STUB double framegen_set_rates(double, double) {
  return 0.0;
}
QR_STUB void framegen_timing(uint64_t* generated, uint64_t* timed, uint64_t* total_ns) {
  if (generated) *generated = 0;
  if (timed) *timed = 0;
  if (total_ns) *total_ns = 0;
}
QR_STUB void framegen_note_dynres(int32_t, double) {}

QR_STUB uint64_t framegen_idle(void*, uint64_t) { return 0; }
QR_STUB int32_t framegen_deadline_slip(double, double, double) { return 0; }
QR_STUB int32_t framegen_enabled() { return 0; }
QR_STUB double framegen_guest_rate() { return 0.0; }
