/*
 * Records raised lines in g_i_stat and mirrors whether any unmasked one is pending into bit 10 of
 * the registered cause word; direct mask changes need irq_sync_cause afterwards.
 */
#include "devices/irq.h"

#include "core/bus.h"
#include "devices/hooks/device_trace.h"
#include "psx_runtime.h"

namespace {
uint32_t* g_cause_ptr = nullptr;
}

void irq_sync_cause() {
  if (!g_cause_ptr) return;
  const bool pending = (g_i_stat & g_i_mask & 0x7FFu) != 0;
  *g_cause_ptr = (*g_cause_ptr & ~0x400u) | (pending ? 0x400u : 0u);
}

void irq_raise(uint32_t line, uint32_t detail) {
  g_i_stat |= 1u << (line & 31);
  irq_sync_cause();
  devtrace_record(line, detail);
}

void irq_set_cause_ptr(uint32_t* cause) {
  g_cause_ptr = cause;
  if (cause) irq_sync_cause();
}
