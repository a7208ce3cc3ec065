// The bridge under ThreadSanitizer: SDL's audio thread (dummy driver) pulls the
// resampler while the main thread pumps SPU output into it. Built with
// -fsanitize=thread from the sources below; any report fails the test.
#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/cycles.h"
#include "devices/audio_out.h"
#include "devices/spu.h"
#include "devices/spu_internal.h"
#include "platform/sdl_layer.h"
uint64_t g_frame_counter = 0, g_guest_cycles = 0;
uint32_t g_cycle_batch = 0;
uint64_t cycle_now(void) {
  return g_guest_cycles;
}
void irq_raise(uint32_t, uint32_t) {}
int dma_spu_transfer_active() {
  return 0;
}
uint32_t crc32(const void*, uint64_t) {
  return 0;
}
int32_t audio_volume_get() {
  return 100;
}
int netplay_resimulating() {
  return 0;
}
int selfcheck_resimulating() {
  return 0;
}
int main() {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (!sdl::InitSubSystem(sdl::INIT_AUDIO)) {
    std::printf("no audio\n");
    return 1;
  }
  spu_reset();
  AudioStreamRequest req{};
  req.rate = 48000;
  req.format = 0x8010;
  req.channels = 2;
  req.samples = 1024;
  req.pull = 1;
  req.callback = audio_stream_callback;
  AudioStreamResult res{};
  if (!audio_stream_open(&req, &res)) {
    std::printf("no stream\n");
    return 1;
  }
  AudioResamplerConfig cfg;
  audio_resampler_defaults(&cfg);
  cfg.in_rate = 44100;
  cfg.out_rate = res.rate;
  audio_stream_lock();
  int rc = audio_resampler_init(&g_audio_resampler, &cfg);
  audio_stream_unlock();
  g_audio_stream_open = rc == 0;
  audio_stream_start_playback(1);
  std::vector<uint32_t> f(735, 0x10001000u);
  AudioStats st{};
  for (int i = 0; i < 150; ++i) {
    spu_output_append(f.data(), 735);
    audio_pump(0);
    AudioResamplerStats rs{};
    audio_resampler_stats(&g_audio_resampler, &rs);  // the report reads, racing the audio thread by design
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  audio_get_stats(&st);
  std::printf("host frames %llu audible %llu\n", (unsigned long long)st.taps[2].frames,
              (unsigned long long)st.taps[2].audible);
  audio_stream_clear(1);
  audio_stream_close(1);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  // The device must have pulled audible output through the resampler.
  return st.taps[2].audible > 0 ? 0 : 1;
}
