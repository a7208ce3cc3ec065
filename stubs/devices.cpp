// Stand-in for the system devices until they are built:
// no events, registers read as zero, writes ignored.
#include "devices/devices.h"

#include "devices/audio_out.h"
#include "devices/mdec.h"
#include "devices/sio.h"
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
QR_STUB int sio_card_busy() {
  return 0;
}
QR_STUB void audio_event_record(uint32_t, uint32_t, uint32_t) {}
QR_STUB void audio_tap_count(int32_t, const int16_t*, uint32_t) {}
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
QR_STUB void mdec_init_tables() {}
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

// Host audio: no device opens, so the run is silent.
QR_STUB int32_t g_audio_output_mode = 0;
QR_STUB int32_t g_audio_legacy_push = 0;
QR_STUB int32_t g_audio_host_rate = 44100;
QR_STUB uintptr_t audio_stream_open(const AudioStreamRequest*, AudioStreamResult* result) {
  *result = AudioStreamResult{};
  return 0;
}
QR_STUB void audio_stream_callback(void*, uint8_t* stream, int len) {
  for (int i = 0; i < len; ++i) stream[i] = 0;
}
QR_STUB int audio_resampler_init(const AudioResamplerConfig*) {
  return 0;
}
QR_STUB void audio_stream_start_playback(uintptr_t) {}
QR_STUB void audio_stream_clear(uintptr_t) {}
QR_STUB void audio_stream_close(uintptr_t) {}
QR_STUB void audio_set_tap_rate(int32_t, int32_t) {}
QR_STUB void audio_stats_reset() {}
QR_STUB void audio_set_pump_callback(void (*)(int32_t)) {}
QR_STUB void audio_pump_callback(int32_t) {}
QR_STUB int audio_mute_predicate() {
  return 0;
}
QR_STUB void audio_pump(int32_t) {}
QR_STUB int mdec_active_within(int32_t) {
  return 0;
}
QR_STUB void pad_set_buttons(int32_t, uint16_t) {}
