// The overlay event ring: the newest 65,536 interrupt, DMA and execution-mode
// events with the guest state at each push. One writer (the guest thread), no
// lock; readers identify overwritten entries by their sequence number.
#include <cstring>

#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/exec_links.h"
#include "overlay/event_ring.h"
#include "overlay/overlay_internal.h"

EventRingEntry g_event_ring[EVENT_RING];
uint64_t g_event_ring_total;

void event_ring_push_value(uint16_t kind, uint8_t detail, uint32_t value) {
  const uint64_t seq = g_event_ring_total;
  EventRingEntry& e = g_event_ring[seq & (EVENT_RING - 1)];
  e.seq = seq;
  e.cycle = cycle_now();
  e.pc = g_last_store_pc;
  e.func = g_current_func;
  e.ovl = g_ovl.in_progress;
  e.istat = g_i_stat;
  e.imask = g_i_mask;
  e.aux = value;
  e.kind = kind;
  e.mode = g_ovl.in_progress ? 2 : (dispatch_mode_get() != 0 ? 3 : 1);
  e.detail = detail;
  g_event_ring_total = seq + 1;
}

void event_ring_push(uint16_t kind, uint8_t detail) {
  event_ring_push_value(kind, detail, 0);
}

void event_ring_clear_all() {
  g_event_ring_total = 0;
  std::memset(g_event_ring, 0, sizeof(EventRingEntry) * EVENT_RING);
}
