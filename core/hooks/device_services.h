// Services of the system devices and the CD-ROM drive that the execution core
// calls: register access, event distances and advances, interrupt lines.
//
// A distance answers in guest cycles, 0xFFFFFFFF when nothing is due; a mask
// holds the interrupt-line bits the caller cares about (0xFFFFFFFF = all).
#pragma once

#include <cstdint>

// Interrupt controller (I_STAT and I_MASK themselves are kept by the bus).
void irq_sync_cause();
void irq_raise(uint32_t line, uint32_t detail);
void irq_set_cause_ptr(uint32_t* cause);

// Video standard: switches PAL (1) or NTSC (0); 1 when it changed.
int video_set_standard(int pal);

// VBlank timing.
extern uint32_t g_vblank_period_cycles;
extern uint32_t g_vblank_counter;
extern uint64_t g_vblank_paced_raises;
extern uint64_t g_vblank_delivered;
extern uint64_t g_vblank_cycle_stamp;   // cycle of the VBlank code's last serial-activity snapshot
extern uint32_t g_vblank_sio_snapshot;  // sio_activity_seq at that snapshot
uint32_t vblank_cycles_to_next();
void vblank_advance(uint32_t n);
void vblank_service();

// Root counters.
uint32_t timer_cycles_to_next_event(uint32_t mask);
void timer_advance(uint32_t n);
uint32_t timer_read(uint32_t physical);
void timer_write(uint32_t physical, uint32_t value);

// DMA.
extern int32_t g_dma_cur_channel;
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_words;
extern uint32_t g_dma_start_pc;
uint32_t dma_event_deadline();
uint32_t dma_cycles_to_next_event(uint32_t mask);
uint32_t dma_cycles_to_next_irq(uint32_t mask);
void dma_advance(uint32_t n);
int32_t dma_otc_pending();
uint32_t dma_read(uint32_t physical);
void dma_write(uint32_t physical, uint32_t value, uint32_t mask);
void dma_write32(uint32_t physical, uint32_t value);

// Serial port (pads and memory cards).
uint32_t sio_cycles_to_next_event(uint32_t mask);
void sio_event_service(uint32_t n);
uint32_t sio_activity_seq();
uint32_t sio_read(uint32_t physical);
void sio_write(uint32_t physical, uint32_t value);
void sio_poll(uint32_t arg);
void card_handoff_record(uint32_t old_mask, uint32_t new_mask);

// MDEC.
uint32_t mdec_read(uint32_t physical);
void mdec_write(uint32_t physical, uint32_t value);

// SPU.
uint32_t spu_read(uint32_t physical);
void spu_write(uint32_t physical, uint32_t value);
uint32_t spu_sample_event_cycles();
void spu_sample_event_service();

// CD-ROM controller.
uint32_t cdrom_read(uint32_t physical);
void cdrom_write(uint32_t physical, uint32_t value);
uint32_t cdrom_cycles_to_next_event(uint32_t mask);
void cdrom_event_service(uint32_t n);
// The scheduler's distance: as the next event for all lines, except that a
// delivered interrupt waiting for its acknowledge is not due again.
uint32_t cdrom_cycles_to_next_change();
// 1 while a delivered interrupt waits for the guest's acknowledge.
int32_t cdrom_irq_held();

// The guest cycle before which every device's work since `synced` (the cycle
// the devices stand at, up to the next event) is the same whether the
// scheduler advances it in one chunk or in several: no CD play sector,
// held-read period or lid closing falls in it, no warm route, serial transfer
// or poll, or word-paced DMA is under way (0 when one is). The drive, the
// serial port and DMA answer for themselves. The answer holds until a device
// changes, which only an event or an access does.
uint64_t devices_quiet_until(uint64_t synced);
uint64_t cdrom_quiet_until(uint64_t synced);
int32_t sio_timing_quiet();
int32_t dma_timing_quiet();
int cdrom_loading();
uint32_t cdrom_apply_speed_divisor();
