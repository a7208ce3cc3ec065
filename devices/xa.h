#pragma once
// XA-ADPCM: the 4-bit sound groups of a real-time audio sector, decoded to
// 16-bit PCM and resampled to 44,100 Hz by linear interpolation.
#include <cstdint>

constexpr uint32_t XA_MAX_INPUT_FRAMES = 4032;   // mono: 18 groups x 224 samples
constexpr uint32_t XA_MAX_OUTPUT_FRAMES = 9408;  // mono 18,900 Hz resampled

// Decodes the 18 sound groups at raw offset 24 of a 2352-byte sector into
// interleaved stereo frames (mono samples go to both channels). `history` holds
// left newest, left older, right newest, right older and is carried over.
// Returns the frame count: 2016 stereo, 4032 mono.
uint32_t xa_decode_sector(int32_t history[4], const uint8_t* raw_sector, bool stereo, int16_t* out);

// Linear resampling from `rate` to 44,100 Hz, restarted for every sector; at
// most XA_MAX_OUTPUT_FRAMES frames. Returns the frames written.
uint32_t xa_resample(const int16_t* in, uint32_t frames, uint32_t rate, int16_t* out);

// Applies the CD volume matrix {left-to-left, left-to-right, right-to-left,
// right-to-right} (0x80 = unity) in place; the identity leaves the frames alone.
void xa_apply_volume(int16_t* frames, uint32_t count, const uint8_t volume[4]);

// Calls report(start, length) for every run of more than 63 all-zero frames.
template <typename F>
void xa_silence_runs(const int16_t* frames, uint32_t count, F&& report) {
  uint32_t start = 0, run = 0;
  for (uint32_t i = 0; i <= count; ++i) {
    const bool zero = i < count && frames[2 * i] == 0 && frames[2 * i + 1] == 0;
    if (zero) {
      if (run == 0) start = i;
      ++run;
      continue;
    }
    if (run > 63) report(start, run);
    run = 0;
  }
}
