// Stand-in for the system devices and the CD-ROM drive until they are built:
// no events, registers read as zero, writes ignored.
#include "devices/devices.h"

#include "devices/audio_out.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "include/psx_runtime.h"

#define QR_STUB __attribute__((weak))

QR_STUB uint32_t sio_cycles_to_next_event(uint32_t) {
  return 0xFFFFFFFFu;
}
QR_STUB void sio_event_service(uint32_t) {}
QR_STUB uint32_t sio_activity_seq() {
  return 0;
}
QR_STUB uint32_t sio_read(uint32_t) {
  return 0;
}
QR_STUB void sio_write(uint32_t, uint32_t) {}
QR_STUB void sio_poll(uint32_t) {}
QR_STUB void card_handoff_record(uint32_t, uint32_t) {}
QR_STUB uint32_t mdec_read(uint32_t) {
  return 0;
}
QR_STUB void mdec_write(uint32_t, uint32_t) {}
QR_STUB uint32_t spu_read(uint32_t) {
  return 0;
}
QR_STUB void spu_write(uint32_t, uint32_t) {}
QR_STUB uint32_t cdrom_read(uint32_t) {
  return 0;
}
QR_STUB void cdrom_write(uint32_t, uint32_t) {}
QR_STUB uint32_t cdrom_cycles_to_next_event(uint32_t) {
  return 0xFFFFFFFFu;
}
QR_STUB void cdrom_event_service(uint32_t) {}
QR_STUB int cdrom_loading() {
  return 0;
}
QR_STUB uint32_t cdrom_apply_speed_divisor() {
  return 1;
}
QR_STUB int sio_card_busy() {
  return 0;
}
QR_STUB uint32_t spu_dma_write(uint32_t) {
  return 0;
}
QR_STUB uint32_t spu_dma_read() {
  return 0;
}
QR_STUB uint16_t spu_get_ctrl() {
  return 0;
}
QR_STUB void audio_event_record(uint32_t, uint32_t, uint32_t) {}
QR_STUB bool cdrom_dma_ready() {
  return false;
}
QR_STUB uint32_t cdrom_dma_read_word() {
  return 0;
}
QR_STUB uint32_t cdrom_dma_words() {
  return 0;
}
QR_STUB int32_t cdrom_target_lba() {
  return -1;
}
QR_STUB bool mdec_dma_in_ready() {
  return false;
}
QR_STUB uint32_t mdec_dma_write(const uint32_t*, uint32_t) {
  return 0;
}
QR_STUB void mdec_dma_write_word(uint32_t) {}
QR_STUB bool mdec_output_pending() {
  return false;
}
QR_STUB uint32_t mdec_read_output_word() {
  return 0;
}
QR_STUB void mdec_dma_in_start(uint32_t) {}
QR_STUB void mdec_dma_out_start(uint32_t) {}
QR_STUB void mdec_count_dma_in(uint32_t, uint32_t) {}
QR_STUB void mdec_dma_out_finished(uint32_t, uint32_t) {}
