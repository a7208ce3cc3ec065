// Stand-in for the system devices and the CD-ROM drive until they are built:
// no events, registers read as zero, writes ignored.
#include "devices/devices.h"
#include "include/psx_runtime.h"

#define QR_STUB __attribute__((weak))

QR_STUB uint32_t g_vblank_period_cycles = 564480;
QR_STUB uint32_t g_vblank_counter = 0;
QR_STUB uint64_t g_vblank_paced_raises = 0;
QR_STUB uint64_t g_vblank_delivered = 0;
QR_STUB uint64_t g_vblank_cycle_stamp = 0;
QR_STUB uint32_t g_vblank_sio_snapshot = 0;
QR_STUB int32_t g_dma_cur_channel = -1;
QR_STUB uint32_t g_dma_cur_madr = 0;
QR_STUB uint32_t g_dma_cur_words = 0;
QR_STUB uint32_t g_dma_start_pc = 0;
QR_STUB int32_t g_dma_depth = 0;

QR_STUB void irq_sync_cause() {}
QR_STUB void irq_raise(uint32_t, uint32_t) {}
QR_STUB void irq_set_cause_ptr(uint32_t*) {}
QR_STUB uint32_t vblank_cycles_to_next() { return 0xFFFFFFFFu; }
QR_STUB void vblank_advance(uint32_t) {}
QR_STUB void vblank_service() {}
QR_STUB uint32_t timer_cycles_to_next_event(uint32_t) { return 0xFFFFFFFFu; }
QR_STUB void timer_advance(uint32_t) {}
QR_STUB uint32_t timer_read(uint32_t) { return 0; }
QR_STUB void timer_write(uint32_t, uint32_t) {}
QR_STUB uint32_t dma_event_deadline() { return 0xFFFFFFFFu; }
QR_STUB uint32_t dma_cycles_to_next_event(uint32_t) { return 0xFFFFFFFFu; }
QR_STUB uint32_t dma_cycles_to_next_irq(uint32_t) { return 0xFFFFFFFFu; }
QR_STUB void dma_advance(uint32_t) {}
QR_STUB int32_t dma_otc_pending() { return 0; }
QR_STUB uint32_t dma_read(uint32_t) { return 0; }
QR_STUB void dma_write(uint32_t, uint32_t, uint32_t) {}
QR_STUB void dma_write32(uint32_t, uint32_t) {}
QR_STUB uint32_t sio_cycles_to_next_event(uint32_t) { return 0xFFFFFFFFu; }
QR_STUB void sio_event_service(uint32_t) {}
QR_STUB uint32_t sio_activity_seq() { return 0; }
QR_STUB uint32_t sio_read(uint32_t) { return 0; }
QR_STUB void sio_write(uint32_t, uint32_t) {}
QR_STUB void sio_poll(uint32_t) {}
QR_STUB void card_handoff_record(uint32_t, uint32_t) {}
QR_STUB uint32_t mdec_read(uint32_t) { return 0; }
QR_STUB void mdec_write(uint32_t, uint32_t) {}
QR_STUB uint32_t spu_read(uint32_t) { return 0; }
QR_STUB void spu_write(uint32_t, uint32_t) {}
QR_STUB uint32_t spu_sample_event_cycles() { return 0xFFFFFFFFu; }
QR_STUB void spu_sample_event_service() {}
QR_STUB uint32_t cdrom_read(uint32_t) { return 0; }
QR_STUB void cdrom_write(uint32_t, uint32_t) {}
QR_STUB uint32_t cdrom_cycles_to_next_event(uint32_t) { return 0xFFFFFFFFu; }
QR_STUB void cdrom_event_service(uint32_t) {}
QR_STUB int cdrom_loading() { return 0; }
QR_STUB uint32_t cdrom_apply_speed_divisor() { return 1; }
QR_STUB int video_set_standard(int) { return 0; }
