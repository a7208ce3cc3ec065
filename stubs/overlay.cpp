// Stand-in for the native overlays: no native code.
#include <cstdio>

#include "overlay/biosmod.h"
#include "overlay/capture.h"
#include "core/dispatch_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB int32_t g_call_unit = 0;
QR_STUB BusWriteHook g_bus_write_hook = nullptr;

QR_STUB int32_t overlay_shadow_escape() {
  return 0;
}
QR_STUB void overlay_shadow_deadline(uint64_t) {}
QR_STUB void event_ring_push(uint16_t, uint8_t) {}
QR_STUB void event_ring_push_value(uint16_t, uint8_t, uint32_t) {}
QR_STUB void capture_note_write_range(uint32_t, uint32_t) {}
QR_STUB void capture_note_load(uint32_t, uint32_t, const uint8_t*) {}
QR_STUB int overlay_dispatch(CpuContext*, uint32_t) { return 0; }
QR_STUB int overlay_native_call(CpuContext*, uint32_t) { return 0; }
QR_STUB int overlay_page_has_native(uint32_t) { return 0; }
QR_STUB int overlay_fp_log_enabled() { return 0; }
QR_STUB void overlay_regs_snapshot(OverlayRegsSnapshot* out, CpuContext* ctx) {
  for (int i = 0; i < 32; ++i) out->gpr[i] = ctx->gpr[i];
  out->hi = ctx->hi;
  out->lo = ctx->lo;
}
QR_STUB void overlay_fp_record(uint32_t, const OverlayRegsSnapshot*, CpuContext*, int) {}
QR_STUB uint32_t overlay_occupancy_query(uint32_t, uint8_t* ok) {
  if (ok) *ok = 0;
  return 0;
}
QR_STUB void overlay_validation_gen_bump() {}
QR_STUB void overlay_blacklist_selfmod(uint32_t, uint32_t) {}
QR_STUB void overlay_candidates_recheck() {}
QR_STUB void overlay_shadow_finish() {}
// No overlay runtime: a BIOS module's init sees no overlay host table.
struct OverlayHostTable;
QR_STUB OverlayHostTable* overlay_host_table() {
  return nullptr;
}
QR_STUB void autocompile_shutdown() {}
QR_STUB int32_t autocompile_busy() {
  return 0;
}
QR_STUB void capture_writer_stop() {}
QR_STUB void capture_queue_shutdown_snapshot() {}
QR_STUB void capture_flush_now() {}

// No native overlays are loaded, so there is nothing to freeze or re-check.
#include "overlay/load_freeze.h"
QR_STUB void overlay_set_load_freeze(int32_t) {}
QR_STUB int32_t overlay_load_freeze_active() { return 0; }
QR_STUB void overlay_load_gen_bump() {}
QR_STUB int32_t overlay_registered_count() { return 0; }
