// Stand-in for the native overlays and the BIOS module builder: no native code,
// no module toolchain.
#include <cstdio>

#include "overlay/biosmod.h"
#include "overlay/capture.h"
#include "overlay/overlay_debug.h"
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
QR_STUB bool biosmod_locate_toolchain(const char*) { return false; }
QR_STUB bool biosmod_read_bios(const char*, const char*) { return false; }
QR_STUB const BiosModule* biosmod_ensure(const char*, const char*, int32_t, char* error, size_t error_size) {
  if (error && error_size) std::snprintf(error, error_size, "this build has no BIOS module builder");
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

// The debug switches do nothing while there is no native code.
QR_STUB void overlay_set_diff_mode(int32_t) {}
QR_STUB void overlay_set_native_exec(int32_t) {}
QR_STUB void overlay_irq_set_ratelimit(int32_t, int32_t) {}
QR_STUB uint64_t overlay_irq_ratelimit_get() { return 0; }
QR_STUB void overlay_native_block_clear() {}
QR_STUB void overlay_native_block_add(uint32_t) {}
QR_STUB uint32_t overlay_native_block_list(uint32_t*, uint32_t, uint64_t* hits) {
  if (hits) *hits = 0;
  return 0;
}
QR_STUB void overlay_cache_rescan() {}
QR_STUB uint64_t capture_entry_count() { return 0; }
