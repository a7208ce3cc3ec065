// Stand-in for the parts of the native overlays not built yet (the FP log).
#include <cstdio>

#include "overlay/biosmod.h"
#include "overlay/capture.h"
#include "overlay/overlay_debug.h"
#include "core/dispatch_services.h"

#define QR_STUB __attribute__((weak))

QR_STUB int overlay_fp_log_enabled() { return 0; }
QR_STUB void overlay_regs_snapshot(OverlayRegsSnapshot* out, CpuContext* ctx) {
  for (int i = 0; i < 32; ++i) out->gpr[i] = ctx->gpr[i];
  out->hi = ctx->hi;
  out->lo = ctx->lo;
}
QR_STUB void overlay_fp_record(uint32_t, const OverlayRegsSnapshot*, CpuContext*, int) {}
