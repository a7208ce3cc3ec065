// The per-frame audio work: tag the frame, fade out once while FMV skipping
// drops frames, hold the pump for 8 frames after, switch the turbo sink, pump.
#include <algorithm>
#include <cmath>
#include <vector>

#include "app/host_services.h"
#include "app/startup_settings.h"
#include "devices/audio_out.h"
#include "devices/spu.h"
#include "core/hooks/diagnostics.h"
#include "state/host_ui.h"
#include "state/netplay.h"

namespace {

constexpr uint32_t kFadeFrames = 1764;

uint8_t g_fade_active = 0;
int32_t g_fade_countdown = 0;
uint8_t g_sink_ran = 0;
// Frames the output still held when the sound last came back (the fade starts lower).
int32_t g_legacy_queued = 0;

void fade_out() {
  const int32_t volume = audio_volume_get();
  const int32_t queued = g_legacy_queued;
  g_legacy_queued = 0;
  spu_tick();
  std::vector<uint32_t> frames(kFadeFrames);
  const uint32_t n = spu_output_read(frames.data(), kFadeFrames);
  std::vector<int16_t> samples(2 * size_t(n));
  const double start = volume / 100.0 * (1.0 - double(queued) / kFadeFrames);
  for (uint32_t i = 0; i < n; ++i) {
    const double gain = start * (1.0 - double(i) / n);
    samples[2 * i] = int16_t(std::trunc(int16_t(frames[i] & 0xFFFF) * gain));
    samples[2 * i + 1] = int16_t(std::trunc(int16_t(frames[i] >> 16) * gain));
  }
  audio_event_record(5, n, 0);
  if (n == 0) return;
  if (audio_legacy_enabled()) {
    audio_tap_count(2, samples.data(), n);
    audio_stream_put(samples.data(), 4 * n);
  } else if (g_audio_stream_open) {
    // The audio thread reads the resampler under the stream lock: fill it under the same lock.
    audio_stream_lock();
    audio_resampler_push(&g_audio_resampler, samples.data(), n);
    audio_stream_unlock();
  }
}

}  // namespace

void audio_frame_step(int32_t fmv_acted, int32_t turbo) {
  if (netplay_resimulating() || selfcheck_resimulating()) return;
  audio_set_frame_tag(static_cast<uint32_t>(g_frame_counter));
  if (fmv_acted) {
    if (!g_fade_active) fade_out();
    g_fade_active = 1;
    g_audio_output_mode = 1;
    g_fade_countdown = 8;
    return;
  }
  if (g_fade_active) {
    if (g_fade_countdown > 0) {
      g_fade_countdown -= 1;
      return;
    }
    g_fade_active = 0;
    g_audio_output_mode = 0;
    g_legacy_queued = kFadeFrames;
    audio_event_record(6, kFadeFrames, 0);
    g_audio_resync = 1;
  }
  if (g_turbo_audio_sink_enabled && turbo) {
    if (!g_sink_ran) audio_event_record(5, 0, 2);
    g_sink_ran = 1;
    g_audio_output_mode = 2;
  } else {
    g_audio_output_mode = 0;
    if (g_sink_ran) {
      g_legacy_queued = kFadeFrames;
      audio_event_record(6, kFadeFrames, 2);
      g_audio_resync = 1;
    }
    g_sink_ran = 0;
  }
  audio_pump(g_audio_output_mode == 2 ? 1 : 0);
}
