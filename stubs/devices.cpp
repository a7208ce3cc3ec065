// Stand-in for the system devices until they are built:
// no events, registers read as zero, writes ignored.
#include "devices/devices.h"

#include "devices/sio.h"
#include "include/psx_runtime.h"

// Gives the serial, memory card and pad calls a definition to link against. Each one is weak, so a
// strong definition of the same function elsewhere in the link replaces it without a duplicate
// symbol. Nothing is stored: setters drop their arguments and queries answer with constants.
#define QR_STUB __attribute__((weak))

QR_STUB uint32_t sio_cycles_to_next_event(uint32_t) {
  // The largest 32-bit count puts the next event as far off as can be expressed; 0 would claim
  // that one is due now.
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
QR_STUB int sio_card_busy() {
  return 0;
}
QR_STUB void sio_init() {}
QR_STUB void sio_set_multitap_port(int32_t) {}
QR_STUB int32_t sio_multitap_active(int32_t) {
  return 0;
}
QR_STUB void pad_reset_slots(int32_t) {}
QR_STUB void pad_set_attached(int32_t, int32_t) {}
QR_STUB void pad_set_analog_mode(int32_t, int32_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
QR_STUB void pad_set_dualshock_enabled(int32_t, int32_t) {}
QR_STUB void pad_set_multitap_analog(int32_t) {}
QR_STUB int32_t pad_multitap_analog() {
  return 0;
}
QR_STUB void pad_set_legacy_config(int32_t) {}

QR_STUB void pad_set_buttons(int32_t, uint16_t) {}
QR_STUB void pad_set_sticks(int32_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
QR_STUB void pad_set_negcon(int32_t, uint8_t, uint8_t, uint8_t) {}
QR_STUB void pad_queue_type(int32_t, int32_t) {}
QR_STUB void pad_set_type(int32_t, int32_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
QR_STUB uint16_t pad_get_buttons(int32_t) {
  // Pad bits are active low, so all ones means that no button is held.
  return 0xFFFF;
}
QR_STUB uint8_t pad_get_rumble(int32_t, uint8_t* small, uint8_t* large) {
  // Either output may be null; one that is given is cleared.
  if (small) *small = 0;
  if (large) *large = 0;
  return 0;
}
