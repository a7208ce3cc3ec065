// Stand-in for the BIOS backends and native overlays: no backend is active.
#include "overlay/biosmod.h"
#include "overlay/capture.h"
#include "core/dispatch_services.h"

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
QR_STUB void biosmod_call(CpuContext*, uint32_t, uint32_t) {}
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
// Registry with the stock backend only; activation copies the descriptor.
QR_STUB int biosmod_backend_count() { return 1; }
QR_STUB const BiosImageDescriptor* biosmod_backend_at(int index) { return index == 0 ? bios_stock_descriptor() : nullptr; }
QR_STUB const BiosImageDescriptor* biosmod_find_bundled() { return bios_stock_descriptor(); }
QR_STUB bool biosmod_activate(const BiosImageDescriptor* backend) {
  if (!backend) return false;
  g_active_bios_image = *backend;
  return true;
}
QR_STUB bool biosmod_has_builtin() { return false; }
QR_STUB bool biosmod_locate_toolchain(const char*) { return false; }
QR_STUB const char* biosmod_profile_for(uint32_t, uint32_t) { return nullptr; }
