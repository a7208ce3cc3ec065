// The overlay event ring's storage: the newest 65,536 interrupt, DMA and
// execution-mode events, written by the overlay runtime on the guest thread and
// read by the diagnostics.
#pragma once

#include <cstdint>

struct EventRingEntry {
  uint64_t seq, cycle;
  uint32_t pc, func, ovl, istat, imask, aux;
  uint16_t kind;
  uint8_t mode, detail;
};
enum : uint32_t { EVENT_RING = 65536 };
extern EventRingEntry g_event_ring[EVENT_RING];
extern uint64_t g_event_ring_total;
