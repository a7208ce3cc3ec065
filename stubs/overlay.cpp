// Stand-in for the parts of the native overlays not built yet (the capture,
// the live compiler): no capture.
#include <cstdio>

#include "overlay/biosmod.h"
#include "overlay/capture.h"
#include "overlay/overlay_debug.h"
#include "core/dispatch_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB void capture_note_write_range(uint32_t, uint32_t) {}
QR_STUB void capture_note_load(uint32_t, uint32_t, const uint8_t*) {}
QR_STUB void autocompile_shutdown() {}
QR_STUB int32_t autocompile_busy() {
  return 0;
}
QR_STUB void capture_writer_stop() {}
QR_STUB void capture_queue_shutdown_snapshot() {}
QR_STUB void capture_flush_now() {}

// The capture store is not built: it holds nothing.
QR_STUB uint64_t capture_entry_count() { return 0; }
