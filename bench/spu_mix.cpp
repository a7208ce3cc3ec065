// SPU mixing speed as a multiple of real time (44,100 frames per second): 24
// looping ADPCM voices at varied pitches and envelopes with reverb on (target
// at least 200x), the same with 48 voices, the 24 voices again on the
// frame-by-frame path (the order an armed interrupt needs) for comparison, and
// the resampler's cost per 1,024-frame device callback.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "devices/audio_out.h"
#include "devices/spu.h"
#include "include/psx_runtime.h"

namespace {

constexpr uint32_t kBase = 0x1F801C00u;

void wr(uint32_t off, uint16_t v) {
  spu_write(kBase + off, v);
}

// A looping sample: 64 blocks of varied nibbles, the last one jumping back to the first.
std::vector<uint8_t> sample() {
  std::vector<uint8_t> s(64 * 16);
  uint32_t x = 1;
  for (int b = 0; b < 64; ++b) {
    uint8_t* blk = s.data() + 16 * b;
    blk[0] = uint8_t(((b % 4) << 4) | (4 + b % 6));
    blk[1] = b == 0 ? 0x04 : b == 63 ? 0x03 : 0x00;
    for (int i = 2; i < 16; ++i) {
      x = x * 1103515245u + 12345u;
      blk[i] = uint8_t(x >> 16);
    }
  }
  return s;
}

void setup(bool replacement) {
  spu_reset();
  spu_set_tick_gate(nullptr);
  g_guest_cycles = 0;
  g_cycle_batch = 0;
  spu_tick();
  const std::vector<uint8_t> s = sample();
  std::memcpy(spu_ram() + 0x10000, s.data(), s.size());
  wr(0x1AA, 0x8080);
  wr(0x180, 0x3FFF);
  wr(0x182, 0x3FFF);
  wr(0x184, 0x3000);
  wr(0x186, 0x3000);
  wr(0x1A2, 0xE000);
  const uint16_t rev[32] = {0x7D,  0x5B,  0x6D80, 0x54B8, 0xBED0, 0,     0,     0xBA80, 0x5800, 0x5300, 0x4D6,
                            0x333, 0x3F0, 0x227,  0x374,  0x1EF,  0x334, 0x1B5, 0,      0,      0,      0,
                            0,     0,     0,      0,      0x1B4,  0x136, 0xB8,  0x5C,   0x8000, 0x8000};
  for (int i = 0; i < 32; ++i) wr(0x1C0 + 2 * i, rev[i]);
  for (int v = 0; v < 24; ++v) {
    wr(v * 16 + 0x0, uint16_t(0x1000 + v * 0x80));
    wr(v * 16 + 0x2, uint16_t(0x8000 | (v & 0x1F)));
    wr(v * 16 + 0x4, uint16_t(0x0400 + v * 0x1A0));
    wr(v * 16 + 0x6, 0x10000 / 8);
    wr(v * 16 + 0x8, uint16_t((v % 2 ? 0x8000 : 0) | ((v * 3) << 8) | ((v % 16) << 4) | (v % 16)));
    wr(v * 16 + 0xA, uint16_t((v % 3) << 6 | 0x10));
  }
  wr(0x198, 0xFFFF);
  wr(0x19A, 0x00FF);
  wr(0x188, 0xFFFF);
  wr(0x18A, 0x00FF);
  if (replacement) {
    spu_register_sample_bank(1, s.data(), uint32_t(s.size()));
    for (uint32_t v = 0; v < 24; ++v) {
      const int16_t p[8] = {0x1800, 0x1800, int16_t(0x0500 + v * 0x190), 0, int16_t(v << 8), 0x10, 0, 0};
      spu_replacement_key_on(v, 1, p, 2);
    }
  }
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// `frame_order`: an interrupt armed on an address nothing touches keeps the
// mixer on its frame-by-frame path, the reference for the voice-by-voice one.
void mix(benchmark::State& state, bool replacement, bool frame_order = false) {
  setup(replacement);
  if (frame_order) {
    wr(0x1A4, 0xA000);
    wr(0x1AA, 0x8080 | 0x40);
  }
  std::vector<uint32_t> out(SPU_OUTPUT_FRAMES);
  // Time on this thread's core: other work on a shared machine does not count against the mixer.
  double total = 0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    for (int i = 0; i < 44100 / 2048 + 1; ++i) {
      g_guest_cycles += 768ull * 2048;
      spu_tick();
      spu_output_read(out.data(), SPU_OUTPUT_FRAMES);
    }
    total += thread_seconds() - t0;
  }
  const double frames_per_iter = (44100 / 2048 + 1) * 2048.0;
  state.counters["x_realtime"] = frames_per_iter * double(state.iterations()) / total / 44100.0;
  state.counters["target_200x_met"] = replacement || frame_order ? -1 : (state.counters["x_realtime"] >= 200 ? 1 : 0);
}

void BM_spu_mix_24_voices_reverb(benchmark::State& state) {
  mix(state, false);
}
void BM_spu_mix_48_voices_reverb(benchmark::State& state) {
  mix(state, true);
}

void BM_spu_mix_24_voices_reverb_frame_order(benchmark::State& state) {
  mix(state, false, true);
}

void BM_resampler_callback_1024(benchmark::State& state) {
  AudioResampler r{};
  AudioResamplerConfig cfg;
  audio_resampler_defaults(&cfg);
  cfg.in_rate = 44100;
  cfg.out_rate = 48000;
  audio_resampler_init(&r, &cfg);
  std::vector<int16_t> in(2 * 1200, 1000), out(2 * 1024);
  for (int i = 0; i < 8; ++i) audio_resampler_push(&r, in.data(), 1200);
  for (auto _ : state) {
    audio_resampler_push(&r, in.data(), 941);
    audio_resampler_process(&r, out.data(), 1024);
    benchmark::DoNotOptimize(out.data());
  }
  audio_resampler_free(&r);
}

BENCHMARK(BM_spu_mix_24_voices_reverb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spu_mix_48_voices_reverb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spu_mix_24_voices_reverb_frame_order)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_resampler_callback_1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
