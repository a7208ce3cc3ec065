// Stand-in for the GPU's ports and the geometry hooks until they are built.
#include "gpu/geometry_hooks.h"
#include "gpu/gpu_ports.h"

#define QR_STUB __attribute__((weak))

QR_STUB uint32_t gpu_read_status() { return 0; }
QR_STUB uint32_t gpu_read_data() { return 0; }
QR_STUB void gp0_write(uint32_t) {}
QR_STUB void gp1_write(uint32_t) {}
QR_STUB void gpu_set_next_source_addr(uint32_t) {}
QR_STUB void gpu_frame_callback_reset() {}
QR_STUB void pgxp_invalidate_word(uint32_t) {}
