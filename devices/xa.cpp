/*
 * Decodes the ADPCM payload of a CD audio sector to 16-bit stereo frames, stretches them to 44,100
 * Hz and mixes them through a volume matrix. Each step works on buffers the caller supplies, and
 * nothing is kept here between calls. The predictor history is the exception a caller must look
 * after: it has to be handed back for the next sector of the same stream, since each sample is
 * predicted from the two before it.
 */
#include "devices/xa.h"

#include <algorithm>

namespace {

constexpr int32_t kK0[4] = {0, 60, 115, 98};
constexpr int32_t kK1[4] = {0, 0, -52, -55};

int16_t clamp16(int32_t v) {
  return int16_t(std::clamp(v, -32768, 32767));
}

// One 28-sample sound unit of a group, written every `stride` int16 slots.
void decode_unit(const uint8_t* group, int unit, int32_t* hist, int16_t* out, int stride) {
  const uint8_t header = group[4 + unit];
  // Header nibbles 13 to 15 would give a negative shift, so they clamp to 0. A nibble of 0 shifts
  // by 12, which puts sample -8 at -32768.
  const int shift = std::max(12 - (header & 0x0F), 0);
  const int filter = (header >> 4) & 3;
  for (int n = 0; n < 28; ++n) {
    // Units are interleaved two to a byte: sample 3 of unit 5 is the high nibble of byte 16 + 12 +
    // 2 = 30.
    const uint8_t byte = group[16 + 4 * n + unit / 2];
    int32_t nibble = (unit & 1) ? (byte >> 4) : (byte & 0x0F);
    if (nibble & 8) nibble -= 16;
    const int32_t predicted = (hist[0] * kK0[filter] + hist[1] * kK1[filter] + 32) >> 6;
    const int16_t sample = clamp16(nibble * (1 << shift) + predicted);
    hist[1] = hist[0];
    hist[0] = sample;
    out[n * stride] = sample;
  }
}

}  // namespace

uint32_t xa_decode_sector(int32_t history[4], const uint8_t* raw_sector, bool stereo, int16_t* out) {
  uint32_t frames = 0;
  for (int g = 0; g < 18; ++g) {
    const uint8_t* group = raw_sector + 24 + 128 * g;
    if (stereo) {
      for (int u = 0; u < 8; ++u) {
        int16_t* base = out + 2 * (frames + (u / 2) * 28) + (u & 1);
        decode_unit(group, u, (u & 1) ? history + 2 : history, base, 2);
      }
      frames += 112;
    } else {
      int16_t mono[224];
      for (int u = 0; u < 8; ++u) decode_unit(group, u, history, mono + u * 28, 1);
      for (int i = 0; i < 224; ++i) {
        out[2 * (frames + i)] = mono[i];
        out[2 * (frames + i) + 1] = mono[i];
      }
      frames += 224;
    }
  }
  if (!stereo) {
    // Mono decoding moves only the left pair; copying it lets a later stereo sector predict both
    // channels from what was last heard.
    history[2] = history[0];
    history[3] = history[1];
  }
  return frames;
}

uint32_t xa_resample(const int16_t* in, uint32_t frames, uint32_t rate, int16_t* out) {
  uint32_t produced = 0, i = 0, phase = 0;
  while (i < frames && produced < XA_MAX_OUTPUT_FRAMES) {
    const uint32_t next = i + 1 < frames ? i + 1 : i;
    for (int c = 0; c < 2; ++c) {
      const int32_t a = in[2 * i + c], b = in[2 * next + c];
      out[2 * produced + c] = int16_t(a + (b - a) * int32_t(phase) / 44100);
    }
    ++produced;
    // At 18,900 Hz the phase passes 44,100 on the third output frame, so input index 0 serves
    // three outputs before it advances.
    phase += rate;
    if (phase >= 44100) {
      i += phase / 44100;
      phase %= 44100;
    }
  }
  return produced;
}

void xa_apply_volume(int16_t* frames, uint32_t count, const uint8_t volume[4]) {
  if (volume[0] == 0x80 && volume[1] == 0 && volume[2] == 0 && volume[3] == 0x80) return;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t l = frames[2 * i], r = frames[2 * i + 1];
    frames[2 * i] = clamp16(((l * volume[0]) >> 7) + ((r * volume[2]) >> 7));
    frames[2 * i + 1] = clamp16(((l * volume[1]) >> 7) + ((r * volume[3]) >> 7));
  }
}
