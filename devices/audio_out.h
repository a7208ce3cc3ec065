#pragma once
// Host audio output: its event log.
#include <cstdint>

// Appends one record to the audio event log (kind, two values).
void audio_event_record(uint32_t kind, uint32_t a, uint32_t b);
// Counts `count` stereo frames (interleaved L, R) into tap 0-3: 0 spu_out, 1 cd_in, 2 host_out, 3 the dry voice mix.
void audio_tap_count(int32_t tap, const int16_t* frames, uint32_t count);

// ---- the host audio stream (start-up opens it, shutdown closes it) ----
// The request handed to audio_stream_open, in its field order.
struct AudioStreamRequest {
  int32_t rate;      // the configured audio frequency
  uint16_t format;   // 0x8010: signed 16-bit little-endian
  uint8_t channels;  // 2
  uint16_t samples;  // per buffer
  int32_t pull;      // 1 unless the legacy push path is on
  void (*callback)(void* user, uint8_t* stream, int len);
};
// What the device accepted.
struct AudioStreamResult {
  int32_t rate;
  uint16_t format;
  uint8_t channels;
};
// The resampler from the SPU's 44,100 Hz to the device rate.
struct AudioResamplerConfig {
  int32_t channels;
  double input_rate;
  double output_rate;
  int32_t taps;
  int32_t phases;
  double tuning[10];  // buffer ms, then the fixed tuning values
};

// A stream handle, or 0 when no device could be opened (the run is then silent).
uintptr_t audio_stream_open(const AudioStreamRequest* request, AudioStreamResult* result);
void audio_stream_callback(void* user, uint8_t* stream, int len);
int audio_resampler_init(const AudioResamplerConfig* config);
void audio_stream_start_playback(uintptr_t stream);
void audio_stream_clear(uintptr_t stream);
void audio_stream_close(uintptr_t stream);
void audio_set_tap_rate(int32_t tap, int32_t rate);
void audio_stats_reset();
// The pump that moves SPU output to the stream; `audio_pump_callback` is the
// function the SPU calls, `audio_mute_predicate` its tick gate.
void audio_set_pump_callback(void (*callback)(int32_t));
void audio_pump_callback(int32_t flag);
int audio_mute_predicate();
void audio_pump(int32_t flag);
// 0 normal, 1 silenced, 2 pumped with the flag set.
extern int32_t g_audio_output_mode;
extern int32_t g_audio_legacy_push;
extern int32_t g_audio_host_rate;
