// Stand-in for the BIOS backends and native overlays: no backend is active.
#include "overlay/biosmod.h"
#include "overlay/capture.h"

#define QR_STUB __attribute__((weak))

QR_STUB BiosImageDescriptor g_active_bios_image = {};
QR_STUB int32_t g_call_unit = 0;
QR_STUB BusWriteHook g_bus_write_hook = nullptr;

QR_STUB void biosmod_enter_exception(CpuContext*, uint32_t) {}
QR_STUB int32_t overlay_shadow_escape() {
  return 0;
}
QR_STUB void overlay_shadow_deadline(uint64_t) {}
QR_STUB void event_ring_push(uint16_t, uint8_t) {}
QR_STUB void event_ring_push_value(uint16_t, uint8_t, uint32_t) {}
QR_STUB void capture_note_write_range(uint32_t, uint32_t) {}
QR_STUB void capture_note_load(uint32_t, uint32_t, const uint8_t*) {}
