#pragma once
// Host audio output: its event log.
#include <atomic>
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
// The resampler from the SPU's 44,100 Hz to the device rate, with the latency
// controller that keeps the device's queue near target_ms.
struct AudioResamplerConfig {
  int32_t channels;
  double in_rate;
  double out_rate;
  int32_t taps;
  int32_t phases;
  double target_ms;
  double max_ms;
  double kp;
  double ki;
  double limit;
  double smooth_ms;
  double slew;
  double deadband_ms;
};
struct AudioResamplerStats {
  uint64_t frames_pushed, frames_output, underrun_frames, overflow_drops;
  double fill_ms, correction;
};
struct AudioResampler {
  AudioResamplerConfig cfg;
  int32_t half;
  float* coeffs;  // phases x taps
  float* ring;    // ring_len x channels
  uint32_t ring_len;
  uint64_t write_count;
  double read_pos;
  double step;
  double smoothed, correction, integral, gain;
  int32_t primed;
  float last[2];
  // Read by the main thread for reports while the audio thread writes them.
  std::atomic<uint64_t> frames_pushed, frames_output, underrun_frames, overflow_drops;
  std::atomic<double> fill_ms, stat_correction;
};
void audio_resampler_defaults(AudioResamplerConfig* config);
// 0, or an error code: 1 missing argument, 2 channels, 3 taps, 4 phases, 5 rate, 6/7 allocation.
int audio_resampler_init(AudioResampler* state, const AudioResamplerConfig* config);
void audio_resampler_free(AudioResampler* state);
uint32_t audio_resampler_push(AudioResampler* state, const int16_t* frames, uint32_t count);
uint32_t audio_resampler_process(AudioResampler* state, int16_t* destination, uint32_t frames);
double audio_resampler_latency_ms(const AudioResampler* state);
void audio_resampler_stats(const AudioResampler* state, AudioResamplerStats* out);
extern AudioResampler g_audio_resampler;

// A stream handle, or 0 when no device could be opened (the run is then silent).
uintptr_t audio_stream_open(const AudioStreamRequest* request, AudioStreamResult* result);
void audio_stream_callback(void* user, uint8_t* stream, int len);
void audio_stream_start_playback(uintptr_t stream);
void audio_stream_clear(uintptr_t stream);
void audio_stream_close(uintptr_t stream);
void audio_set_tap_rate(int32_t tap, int32_t rate);
void audio_stats_reset();
// The pump that moves SPU output to the stream; `audio_pump_callback` is the
// function the SPU calls, `audio_mute_predicate` its tick gate.
// (The sample clock owns the registration: the same function as in devices/timers.h.)
void audio_set_pump_callback(void (*callback)(uint64_t, uint64_t));
void audio_pump_callback(uint64_t a, uint64_t b);
int audio_mute_predicate();
void audio_pump(int32_t flag);
// 0 normal, 1 silenced, 2 pumped with the flag set.
extern int32_t g_audio_output_mode;
extern int32_t g_audio_legacy_push;
extern int32_t g_audio_host_rate;
// QUILLRUNE_AUDIO_LEGACY: the push path instead of the resampler bridge (read once).
bool audio_legacy_enabled();
// Forgets the cached switch and the legacy path's counters (tests).
void audio_legacy_reset_for_tests();
// The bridge is ready (start-up sets it once the resampler is initialised).
extern uint8_t g_audio_stream_open;
// Frames of fade-in still to apply after an unmute; the reset request after a state load.
extern int32_t g_audio_unmute_ramp;
extern uint8_t g_audio_reset_request;
extern uint32_t g_audio_resync;
extern uint64_t g_audio_discarded_spu_frames;
void audio_set_frame_tag(uint32_t frame);
int32_t audio_tap_rate(int32_t tap);
// The stream operations behind the pump (no stream: failure values).
int audio_stream_put(const void* frames, uint32_t bytes);
uint32_t audio_stream_queued();
void audio_stream_lock();
void audio_stream_unlock();
void audio_stream_pull_thunk(void* user, uint8_t* stream, int bytes);
// Statistics of the four taps and the event counters.
struct AudioTapStats {
  uint64_t frames, nonzero, audible;
  int32_t peak;
};
struct AudioStats {
  AudioTapStats taps[4];
  uint64_t pump_calls, pump_skips, underruns;
  uint32_t queue_hiwater, queue_lowater;
  uint64_t mutes, unmutes, events_total;
};
void audio_get_stats(AudioStats* out);
// The output path's figures for the debug server's audio report: the bridge's
// resampler while it is ready, else the legacy queue (as milliseconds at
// 176,400 bytes a second) and its underrun count.
struct AudioLegacyStats {
  int32_t legacy;  // the legacy switch
  int32_t host_rate;
  double fill_ms, target_ms;
  uint64_t underruns, overflow_drops;
  double correction;
};
// Whether an output is active (the bridge ready, else a stream open).
int audio_legacy_stats(AudioLegacyStats* out);
struct AudioEventRecord {
  uint64_t seq;
  uint64_t smp;
  uint32_t frame;
  uint16_t kind;
  uint16_t zero;
  int32_t a;
  uint32_t b;
};
uint64_t audio_event_ring_get();
uint32_t audio_event_ring_copy(AudioEventRecord* destination, uint32_t count);
uint64_t audio_wav_get(int32_t tap);
int64_t audio_tap_dump_wav(int32_t tap, const char* path, uint64_t start);
