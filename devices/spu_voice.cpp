// The SPU voice engine: ADPCM blocks, loops and ends, pitch, gaussian
// interpolation, ADSR envelope, volume sweeps and the noise generator.
#include <algorithm>
#include <cstring>

#include "devices/spu_internal.h"

namespace {

constexpr int32_t kFilterPos[5] = {0, 60, 115, 98, 122};
constexpr int32_t kFilterNeg[5] = {0, 0, -52, -55, -60};

// A bank read past its end: header 0, flags "end", silence.
constexpr uint8_t kSilentBlock[16] = {0x00, 0x01};

// The rate rule shared by envelope phases and sweeps: step d and counter increment k.
struct Rate {
  int32_t d;
  int32_t k;
};
Rate rate_rule(int32_t r, bool decreasing) {
  const int32_t b = decreasing ? (r & 3) - 8 : 7 - (r & 3);
  Rate out;
  out.d = r < 44 ? b * (1 << ((47 - r) >> 2)) : b;
  out.k = r < 48 ? 0x8000 : 0x8000 >> ((r - 44) >> 2);
  return out;
}
// The exponential slow-down near the top of an increase.
void slow_near_top(Rate& rt, int32_t r) {
  if (r < 40) {
    rt.d >>= 2;
  } else if (r < 44) {
    rt.d >>= 1;
    rt.k = 0x4000;
  } else {
    rt.k >>= 2;
  }
}

bool noise_enabled(int v) {
  if (v >= 24) return (g_spu.repl_mode[v - 24] & 1) != 0;
  const uint32_t non = spu_reg(SPU_NON_LO) | (uint32_t(spu_reg(SPU_NON_HI)) << 16);
  return (non >> v) & 1;
}

int16_t sample_at(const SpuVoice& voice, int32_t pos) {
  return pos < 0 ? voice.history[pos + 3] : voice.samples[pos];
}

void fetch_block(int v, SpuVoice& voice) {
  if (voice.block_flags & 1) {
    voice.cur_addr = voice.loop_addr & 0x7FFFF;
    if (voice.block_flags & 2) {
      spu_event_voice(4, v, uint32_t(voice.loop_addr));
    } else {
      spu_event_voice(3, v, uint32_t(voice.loop_addr));
      voice.env_phase = 3;
      voice.env_counter = 0;
      voice.env = 0;
    }
  }
  const uint32_t a = uint32_t(voice.cur_addr) > 0x7FFF0 ? 0 : uint32_t(voice.cur_addr);
  const uint8_t* block;
  if (voice.bank == 0) {
    spu_irq_check(a, a + 15);
    block = g_spu_ram + a;
  } else {
    uint32_t length = 0;
    const uint8_t* data = spu_bank_data(uint32_t(voice.bank), &length);
    block = data && uint64_t(a) + 16 <= length ? data + a : kSilentBlock;
  }
  voice.history[0] = voice.samples[25];
  voice.history[1] = voice.samples[26];
  voice.history[2] = voice.samples[27];
  spu_decode_block(voice, block);
  const uint8_t f = block[1];
  if (f & 4) {
    voice.loop_addr = int32_t(a);
    if (v < 24) g_spu.regs[(v * 16 + 0xE) >> 1] = uint16_t(a >> 3);
  }
  voice.block_flags = f;
  voice.sample_idx = 0;
  voice.cur_addr = int32_t((a + 16) & 0x7FFFF);
  if (v < 24 && (f & 1)) g_spu.endx |= 1u << v;
}

}  // namespace

void spu_decode_block(SpuVoice& voice, const uint8_t* block) {
  const uint8_t h = block[0];
  int32_t shift = h & 0x0F;
  if (shift > 12) shift = 12;
  const int32_t filter = h >= 0x50 ? 0 : h >> 4;
  for (int i = 0; i < 28; ++i) {
    const uint8_t byte = block[2 + (i >> 1)];
    const uint32_t nibble = (i & 1) ? byte >> 4 : byte & 0x0F;
    const int16_t t = static_cast<int16_t>(nibble << 12);
    const int32_t predicted = (kFilterPos[filter] * voice.s1 + kFilterNeg[filter] * voice.s2 + 32) >> 6;
    const int16_t sample = clamp16((int32_t(t) >> shift) + predicted);
    voice.s2 = voice.s1;
    voice.s1 = sample;
    voice.samples[i] = sample;
  }
}

void spu_key_on(int v) {
  SpuVoice& voice = g_spu.voices[v];
  const int32_t bank = voice.pending_bank;
  std::memset(&voice, 0, sizeof voice);
  voice.bank = bank;
  voice.active = 1;
  voice.cur_addr = int32_t(uint32_t(spu_voice_reg(v, 3) & 0xFFFE) * 8);
  voice.loop_addr = int32_t(uint32_t(spu_voice_reg(v, 7) & 0xFFFE) * 8);
  voice.sample_idx = 28;
  g_spu.key_on_count += 1;
  if (v < 24) g_spu.endx &= ~(1u << v);
  spu_event_voice(1, v, uint32_t(voice.cur_addr));
}

void spu_key_off(int v) {
  SpuVoice& voice = g_spu.voices[v];
  if (!voice.active) return;
  voice.env_phase = 3;
  voice.env_counter = 0;
  spu_event_voice(2, v, uint32_t(voice.cur_addr));
}

void spu_envelope_step(SpuVoice& voice, uint16_t lo, uint16_t hi) {
  if (voice.env_phase == 0 && voice.env == 0x7FFF) voice.env_phase = 1;
  int32_t r;
  Rate rt;
  const int32_t env = voice.env;
  switch (voice.env_phase) {
    case 0:
      r = (lo >> 8) & 0x7F;
      rt = rate_rule(r, false);
      if ((lo & 0x8000) && (env & 0x6000) == 0x6000) slow_near_top(rt, r);
      if (rt.k == 0 && r != 127) rt.k = 1;
      break;
    case 1:
      r = ((lo >> 4) & 0xF) * 4;
      rt = rate_rule(r, true);
      rt.d = (env * rt.d) >> 15;
      if (rt.k == 0) rt.k = 1;
      break;
    case 2: {
      r = (hi >> 6) & 0x7F;
      const bool dec = (hi & 0x4000) != 0;
      rt = rate_rule(r, dec);
      if (hi & 0x8000) {
        if (dec) {
          rt.d = (env * rt.d) >> 15;
        } else if ((env & 0x6000) == 0x6000) {
          slow_near_top(rt, r);
        }
      }
      if (rt.k == 0 && r != 127) rt.k = 1;
      break;
    }
    case 3:
      r = (hi & 0x1F) * 4;
      rt = rate_rule(r, true);
      if (hi & 0x20) rt.d = (env * rt.d) >> 15;
      if (rt.k == 0 && r != 124) rt.k = 1;
      break;
    default:
      return;
  }
  voice.env_counter += rt.k;
  if (!(voice.env_counter & 0x8000)) return;
  voice.env_counter = 0;
  const int16_t next = static_cast<int16_t>(uint16_t(env + rt.d));
  switch (voice.env_phase) {
    case 0:
      voice.env = (env >= 0 && next < 0) ? 0x7FFF : next;
      break;
    case 1:
      voice.env = next < 0 ? 0 : next;
      if (uint32_t(uint16_t(voice.env)) < (uint32_t(lo & 0xF) + 1) * 0x800) voice.env_phase = 2;
      break;
    case 2:
      voice.env = next < 0 ? ((hi & 0x4000) ? 0 : 0x7FFF) : next;
      break;
    default:
      voice.env = next < 0 ? 0 : next;
      break;
  }
}

int32_t spu_voice_step(int v, SpuShadowVoice* snap) {
  SpuVoice& voice = g_spu.voices[v];
  if (!voice.active) return 0;
  if (voice.sample_idx >= 28) fetch_block(v, voice);
  int32_t x;
  if (noise_enabled(v)) {
    x = static_cast<int16_t>(g_spu.noise_lfsr);
  } else {
    const int32_t i = (voice.counter >> 4) & 0xFF;
    const int32_t p = voice.sample_idx;
    const int32_t sum = g_spu_gauss[255 - i] * sample_at(voice, p - 3) +
                        g_spu_gauss[511 - i] * sample_at(voice, p - 2) +
                        g_spu_gauss[256 + i] * sample_at(voice, p - 1) + g_spu_gauss[i] * sample_at(voice, p);
    x = static_cast<int16_t>(sum >> 15);
  }
  const int32_t e = clamp16((x * int32_t(uint16_t(voice.env))) >> 15);
  if (snap) {
    const int32_t p = voice.sample_idx;
    snap->p[0] = voice.samples[std::max(p, 1) - 1];
    snap->p[1] = voice.samples[p];
    snap->p[2] = voice.samples[std::min(p, 26) + 1];
    snap->p[3] = voice.samples[std::min(p, 25) + 2];
    snap->d = float(voice.counter) / 4096.0f;
    snap->env = uint16_t(voice.env);
    snap->valid = 1;
  }
  spu_envelope_step(voice, spu_voice_reg(v, 4), spu_voice_reg(v, 5));
  if (voice.env_phase == 3 && voice.env == 0) voice.active = 0;
  // Whole samples leave the counter one by one, stopping at the block's end; what is left over
  // is stepped after the next fetch.
  int32_t counter = voice.counter + (spu_voice_reg(v, 2) & 0x3FFF);
  int32_t steps = counter >= 0x1000 ? counter >> 12 : 0;
  const int32_t room = 28 - voice.sample_idx;
  if (steps > room) steps = room > 0 ? room : 0;
  voice.sample_idx += steps;
  voice.counter = counter - (steps << 12);
  return e;
}

void spu_noise_step() {
  const uint16_t ctrl = spu_reg(SPU_CTRL);
  g_spu.noise_counter -= 4 + ((ctrl >> 8) & 3);
  if (g_spu.noise_counter >= 0) return;
  const uint32_t l = g_spu.noise_lfsr;
  g_spu.noise_lfsr = uint16_t((l << 1) + (((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10) ^ 1) & 1));
  const int32_t add = 0x20000 >> ((ctrl >> 10) & 0xF);
  g_spu.noise_counter += add;
  if (g_spu.noise_counter < 0) g_spu.noise_counter += add;
}

void spu_volume_sweep_step(SpuSweep* sweep, uint16_t reg) {
  if (!(reg & 0x8000)) return;
  const int32_t r = reg & 0x7F;
  const bool dec = (reg & 0x2000) != 0;
  const bool negative = (reg & 0x1000) != 0;
  Rate rt = rate_rule(r, dec);
  if (rt.k == 0 && r != 127) rt.k = 1;
  int32_t m = negative ? -int32_t(sweep->level) : sweep->level;
  m = m < 0 ? 0 : m > 0x7FFF ? 0x7FFF : m;
  if (reg & 0x4000) {
    if (dec) {
      rt.d = (m * rt.d) >> 15;
    } else if ((m & 0x6000) == 0x6000) {
      slow_near_top(rt, r);
    }
  }
  sweep->counter += rt.k;
  if (!(sweep->counter & 0x8000)) return;
  sweep->counter = 0;
  m += rt.d;
  m = m < 0 ? 0 : m > 0x7FFF ? 0x7FFF : m;
  sweep->level = static_cast<int16_t>(negative ? -m : m);
}
