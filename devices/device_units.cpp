/*
 * Puts the address of a device function into the same-named entry of a table the caller owns, so
 * that code holding the table can reach the devices through it.
 */
#include "devices/device_units.h"

#include "core/hooks/device_services.h"
#include "core/units.h"

// Must get a valid table, as ops is written without a null test. Entries not assigned here keep
// their earlier values. Function pointers do not convert between signatures, so changing the
// parameters of a device function stops the build here until the table's entry is changed with it.
void devices_units_register(CoreUnitOps* ops) {
  ops->irq_sync_cause = irq_sync_cause;
  ops->card_handoff_record = card_handoff_record;
  ops->vblank_cycles_to_next = vblank_cycles_to_next;
  ops->vblank_advance = vblank_advance;
  ops->vblank_service = vblank_service;
  ops->timer_cycles_to_next_event = timer_cycles_to_next_event;
  ops->timer_advance = timer_advance;
  ops->timer_read = timer_read;
  ops->timer_write = timer_write;
  ops->dma_event_deadline = dma_event_deadline;
  ops->dma_cycles_to_next_event = dma_cycles_to_next_event;
  ops->dma_cycles_to_next_irq = dma_cycles_to_next_irq;
  ops->dma_advance = dma_advance;
  ops->dma_otc_pending = dma_otc_pending;
  ops->dma_read = dma_read;
  ops->dma_write = dma_write;
  ops->dma_write32 = dma_write32;
  ops->sio_cycles_to_next_event = sio_cycles_to_next_event;
  ops->sio_event_service = sio_event_service;
  ops->sio_activity_seq = sio_activity_seq;
  ops->sio_read = sio_read;
  ops->sio_write = sio_write;
  ops->sio_poll = sio_poll;
  ops->mdec_read = mdec_read;
  ops->mdec_write = mdec_write;
  ops->spu_read = spu_read;
  ops->spu_write = spu_write;
  ops->spu_sample_event_cycles = spu_sample_event_cycles;
  ops->spu_sample_event_service = spu_sample_event_service;
  ops->cdrom_read = cdrom_read;
  ops->cdrom_write = cdrom_write;
  ops->cdrom_cycles_to_next_event = cdrom_cycles_to_next_event;
  ops->cdrom_event_service = cdrom_event_service;
  ops->cdrom_cycles_to_next_change = cdrom_cycles_to_next_change;
  ops->cdrom_irq_held = cdrom_irq_held;
  ops->devices_quiet_until = devices_quiet_until;
}
