// Stand-in for the render-pass runner: no pass runs, so nothing is vetted.
#include "gl/pass_guard.h"

#define QR_STUB __attribute__((weak))

QR_STUB int pass_device_read_guard(uint32_t, uint32_t) { return 1; }
QR_STUB int32_t pass_store_guard(PassStoreVetting*, uint32_t, uint32_t, uint32_t) { return -1; }
