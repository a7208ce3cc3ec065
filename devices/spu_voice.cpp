// The SPU voice engine: ADPCM blocks, loops and ends, pitch, gaussian
// interpolation, ADSR envelope, volume sweeps and the noise generator.
#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// Where a block fetch records its loop events: straight into the event ring, or
// (voice-major rendering) into a list that is put in frame order afterwards.
struct EventSink {
  std::vector<SpuPendingEvent>* list;
  uint32_t frame;
  void put(uint8_t kind, int v, uint32_t addr) const {
    if (list)
      list->push_back(SpuPendingEvent{frame, addr, kind, uint8_t(v)});
    else
      spu_event_voice(kind, v, addr);
  }
};

// Fetches and decodes the voice's next block. Answers false, having changed
// nothing but the loop jump, when a console voice's block lies outside
// [safe_lo, safe_hi): sound RAM there may be written by capture or reverb later
// in the batch, so the caller renders the batch frame by frame instead.
bool fetch_block(int v, SpuVoice& voice, const EventSink& sink, uint32_t safe_lo = 0, uint32_t safe_hi = 0x80000) {
  if (voice.block_flags & 1) {
    voice.cur_addr = voice.loop_addr & 0x7FFFF;
    if (voice.block_flags & 2) {
      sink.put(4, v, uint32_t(voice.loop_addr));
    } else {
      sink.put(3, v, uint32_t(voice.loop_addr));
      voice.env_phase = 3;
      voice.env_counter = 0;
      voice.env = 0;
    }
  }
  const uint32_t a = uint32_t(voice.cur_addr) > 0x7FFF0 ? 0 : uint32_t(voice.cur_addr);
  const uint8_t* block;
  if (voice.bank == 0) {
    if (a < safe_lo || a + 16 > safe_hi) return false;
    // Voice-major batches (the ones with an event list) run only while no interrupt can be raised.
    if (!sink.list) spu_irq_check(a, a + 15);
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
  return true;
}

}  // namespace

namespace {

// Decoding is a chain of dependent steps per sample, and looping sounds decode
// the same blocks from the same history over and over: decoded blocks are kept,
// keyed by everything the result depends on (the 16 bytes and the two samples
// before), in a direct-mapped table allocated on first use.
struct DecodedBlock {
  uint8_t block[16];
  int16_t s1, s2;
  int16_t out[28];
  uint8_t valid;
};
constexpr uint32_t kDecodedBlocks = 2048;
DecodedBlock* g_decoded = nullptr;

uint32_t decoded_slot(const uint8_t* block, int16_t s1, int16_t s2) {
  uint64_t a, b;
  std::memcpy(&a, block, 8);
  std::memcpy(&b, block + 8, 8);
  uint64_t h =
      (a ^ (b * 0x9E3779B97F4A7C15ull) ^ (uint64_t(uint16_t(s1)) << 16 | uint16_t(s2))) * 0xC2B2AE3D27D4EB4Full;
  return uint32_t(h >> 53) & (kDecodedBlocks - 1);
}

void decode_block(SpuVoice& voice, const uint8_t* block) {
  const uint8_t h = block[0];
  int32_t shift = h & 0x0F;
  if (shift > 12) shift = 12;
  const int32_t filter = h >= 0x50 ? 0 : h >> 4;
  // A nibble is the top four bits of a 16-bit value, shifted down arithmetically.
  int32_t t[28];
  for (int i = 0; i < 14; ++i) {
    const uint32_t byte = block[2 + i];
    t[2 * i] = int32_t(byte << 28) >> (16 + shift);
    t[2 * i + 1] = int32_t((byte >> 4) << 28) >> (16 + shift);
  }
  int16_t out[28];
  int32_t s1 = voice.s1, s2 = voice.s2;
  if (filter == 0) {
    // No prediction ((0 + 32) >> 6 is 0) and nothing out of range.
    for (int i = 0; i < 28; ++i) out[i] = static_cast<int16_t>(t[i]);
    s2 = t[26];
    s1 = t[27];
  } else {
    const int32_t f0 = kFilterPos[filter], f1 = kFilterNeg[filter];
    for (int i = 0; i < 28; ++i) {
      const int32_t v = std::clamp(t[i] + ((f0 * s1 + f1 * s2 + 32) >> 6), -32768, 32767);
      s2 = s1;
      s1 = v;
      out[i] = static_cast<int16_t>(v);
    }
  }
  std::memcpy(voice.samples, out, sizeof out);
  voice.s1 = static_cast<int16_t>(s1);
  voice.s2 = static_cast<int16_t>(s2);
}

}  // namespace

void spu_decode_block(SpuVoice& voice, const uint8_t* block) {
  if (!g_decoded) g_decoded = static_cast<DecodedBlock*>(std::calloc(kDecodedBlocks, sizeof(DecodedBlock)));
  if (!g_decoded) {
    decode_block(voice, block);
    return;
  }
  DecodedBlock& d = g_decoded[decoded_slot(block, voice.s1, voice.s2)];
  if (d.valid && d.s1 == voice.s1 && d.s2 == voice.s2 && std::memcmp(d.block, block, 16) == 0) {
    std::memcpy(voice.samples, d.out, sizeof d.out);
    voice.s1 = d.out[27];
    voice.s2 = d.out[26];
    return;
  }
  std::memcpy(d.block, block, 16);
  d.s1 = voice.s1;
  d.s2 = voice.s2;
  decode_block(voice, block);
  std::memcpy(d.out, voice.samples, sizeof d.out);
  d.valid = 1;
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

namespace {

// The envelope's step and counter increment for the voice's phase and level
// (attack at 0x7FFF moves on to decay first); false for a phase that is none of
// the four. Both stay the same until the envelope steps or a fetch ends the voice.
bool envelope_rate(SpuVoice& voice, uint16_t lo, uint16_t hi, Rate& rt) {
  if (voice.env_phase == 0 && voice.env == 0x7FFF) voice.env_phase = 1;
  int32_t r;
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
      return false;
  }
  return true;
}

// One step of d on the level, with the phase's limits and the decay's end.
void envelope_apply(int16_t& level, uint8_t& phase, const Rate& rt, uint16_t lo, uint16_t hi) {
  const int32_t env = level;
  const int16_t next = static_cast<int16_t>(uint16_t(env + rt.d));
  switch (phase) {
    case 0:
      level = (env >= 0 && next < 0) ? 0x7FFF : next;
      break;
    case 1:
      level = next < 0 ? 0 : next;
      if (uint32_t(uint16_t(level)) < (uint32_t(lo & 0xF) + 1) * 0x800) phase = 2;
      break;
    case 2:
      level = next < 0 ? ((hi & 0x4000) ? 0 : 0x7FFF) : next;
      break;
    default:
      level = next < 0 ? 0 : next;
      break;
  }
}

}  // namespace

void spu_envelope_step(SpuVoice& voice, uint16_t lo, uint16_t hi) {
  Rate rt;
  if (!envelope_rate(voice, lo, hi, rt)) return;
  voice.env_counter += rt.k;
  if (!(voice.env_counter & 0x8000)) return;
  voice.env_counter = 0;
  envelope_apply(voice.env, voice.env_phase, rt, lo, hi);
}

int32_t spu_voice_step(int v, SpuShadowVoice* snap) {
  SpuVoice& voice = g_spu.voices[v];
  if (!voice.active) return 0;
  if (voice.sample_idx >= 28) fetch_block(v, voice, EventSink{nullptr, 0});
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

namespace {

// A sweep's step and counter increment at its present level (they change only
// when the level does); `m` receives the level as a magnitude.
Rate sweep_rate(const SpuSweep& sweep, uint16_t reg, int32_t& m) {
  const int32_t r = reg & 0x7F;
  const bool dec = (reg & 0x2000) != 0;
  const bool negative = (reg & 0x1000) != 0;
  Rate rt = rate_rule(r, dec);
  if (rt.k == 0 && r != 127) rt.k = 1;
  m = negative ? -int32_t(sweep.level) : sweep.level;
  m = m < 0 ? 0 : m > 0x7FFF ? 0x7FFF : m;
  if (reg & 0x4000) {
    if (dec) {
      rt.d = (m * rt.d) >> 15;
    } else if ((m & 0x6000) == 0x6000) {
      slow_near_top(rt, r);
    }
  }
  return rt;
}

void sweep_apply(SpuSweep& sweep, uint16_t reg, int32_t m, const Rate& rt) {
  m += rt.d;
  m = m < 0 ? 0 : m > 0x7FFF ? 0x7FFF : m;
  sweep.level = static_cast<int16_t>((reg & 0x1000) ? -m : m);
}

}  // namespace

void spu_volume_sweep_step(SpuSweep* sweep, uint16_t reg) {
  if (!(reg & 0x8000)) return;
  int32_t m;
  const Rate rt = sweep_rate(*sweep, reg, m);
  sweep->counter += rt.k;
  if (!(sweep->counter & 0x8000)) return;
  sweep->counter = 0;
  sweep_apply(*sweep, reg, m, rt);
}

namespace {

// The four gaussian weights of each of the 256 positions, in sample order.
struct GaussRow {
  int32_t w[4];
};
const GaussRow* gauss_rows() {
  static const GaussRow* rows = [] {
    static GaussRow r[256];
    for (int i = 0; i < 256; ++i)
      r[i] = GaussRow{{g_spu_gauss[255 - i], g_spu_gauss[511 - i], g_spu_gauss[256 + i], g_spu_gauss[i]}};
    return r;
  }();
  return rows;
}

// The voice's three history samples followed by its 28 block samples, so that
// interpolation reads four neighbours without asking which array they are in.
void window_fill(const SpuVoice& voice, int16_t* w) {
  std::memcpy(w, voice.history, sizeof voice.history);
  std::memcpy(w + 3, voice.samples, sizeof voice.samples);
}

// A rate counter adds k a frame and steps when bit 15 comes up, then starts
// again from 0. Every increment the rates give is a power of two (or 0), so the
// counts below are shifts and masks; another k would take the divisions.
// The frames it runs before that step:
uint32_t frames_before_step(int32_t c, int32_t k) {
  if (k <= 0) return UINT32_MAX;
  if ((k & (k - 1)) == 0) return uint32_t(0x7FFF - c) >> __builtin_ctz(uint32_t(k));
  return uint32_t(0x7FFF - c) / uint32_t(k);
}
// Its value after f frames whose steps change nothing but the counter.
int32_t counter_after(int32_t c, int32_t k, uint32_t f) {
  if (k <= 0) return c;
  if ((k & (k - 1)) == 0) {
    const int s = __builtin_ctz(uint32_t(k));
    const uint32_t first = (uint32_t(0x7FFF - c) >> s) + 1;
    if (f < first) return c + int32_t(f) * k;
    return int32_t(((f - first) & ((0x8000u >> s) - 1)) << s);
  }
  const uint32_t first = uint32_t(0x7FFF - c) / uint32_t(k) + 1;
  if (f < first) return c + int32_t(f) * k;
  const uint32_t period = 0x7FFFu / uint32_t(k) + 1;
  return int32_t((f - first) % period) * k;
}

// A volume side during voice-major rendering: its level and counter kept in
// registers, the step rate taken again only after the level moved.
struct SweepRun {
  SpuSweep& sweep;
  const uint16_t reg;
  const bool on;
  int32_t level, counter, m = 0;
  Rate rt{0, 0};
  bool known = false;
  SweepRun(SpuSweep& s, uint16_t r)
      : sweep(s), reg(r), on((r & 0x8000) != 0), level(spu_volume_current(r, s)), counter(s.counter) {}
  bool idle = false;  // a step would leave the level as it is (it sits at a limit)
  void step() {
    if (!known) {
      rt = sweep_rate(sweep, reg, m);
      SpuSweep next = sweep;
      sweep_apply(next, reg, m, rt);
      idle = next.level == sweep.level;
      known = true;
    }
    counter += rt.k;
    if (!(counter & 0x8000)) return;
    counter = 0;
    if (idle) return;
    sweep_apply(sweep, reg, m, rt);
    level = sweep.level;
    known = false;
  }
  void finish() const { sweep.counter = counter; }
  // Frames that may run before a step would move the level (none while it
  // sits at a limit), with `known` brought up to date first.
  uint32_t quiet_frames() {
    if (!on) return UINT32_MAX;
    if (uint32_t(counter) > 0x7FFF) return 0;
    if (!known) {
      rt = sweep_rate(sweep, reg, m);
      SpuSweep next = sweep;
      sweep_apply(next, reg, m, rt);
      idle = next.level == sweep.level;
      known = true;
    }
    return idle ? UINT32_MAX : frames_before_step(counter, rt.k);
  }
  // `f` frames of steps that leave the level as it is.
  void skip(uint32_t f) {
    if (on) counter = counter_after(counter, rt.k, f);
  }
};

// The same weights as 16-bit lanes: one multiply-add of four neighbours gives
// the two halves of the sum (the whole sum stays well inside 32 bits).
struct alignas(8) GaussRow16 {
  int16_t w[4];
};
const GaussRow16* gauss_rows16() {
  static const GaussRow16* rows = [] {
    static GaussRow16 r[256];
    for (int i = 0; i < 256; ++i)
      r[i] = GaussRow16{{g_spu_gauss[255 - i], g_spu_gauss[511 - i], g_spu_gauss[256 + i], g_spu_gauss[i]}};
    return r;
  }();
  return rows;
}

// Frames of a voice whose envelope level and volumes hold: the position
// `pos` (sample index x 4096 + pitch counter) stays inside the block. A level
// of at most 0x7FFF cannot take the enveloped sample out of 16 bits.
template <bool kClamp>
void mix_span_at(const GaussRow16* rows, const int16_t* w, int32_t pos, int32_t pitch, int32_t env, int32_t vl,
                 int32_t vr, uint32_t n, int32_t* dry, int32_t* cap) {
  for (; n > 0; --n) {
    const __m128i g = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[(pos >> 4) & 0xFF].w));
    const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + (pos >> 12)));
    const __m128i p = _mm_madd_epi16(g, s);
    const int32_t x = static_cast<int16_t>((_mm_cvtsi128_si32(p) + _mm_cvtsi128_si32(_mm_srli_si128(p, 4))) >> 15);
    const int32_t e = kClamp ? clamp16((x * env) >> 15) : (x * env) >> 15;
    pos += pitch;
    if (cap) *cap++ = e;
    const int32_t l = (vl * e) >> 15;
    const int32_t r = (vr * e) >> 15;
    dry[0] += l;
    dry[1] += r;
    dry += 2;
  }
}

// Four frames at a time. Every product is of two 16-bit values, so each one is
// a multiply-add against a lane pair whose upper half is zero: the gaussian sum
// (two pairs of taps a frame), the enveloped sample (x x env, env at most
// 0x7FFF) and the two volumes (e x vl and e x vr, e within 16 bits).
template <bool kCap>
void mix_span4(const GaussRow16* rows, const int16_t* w, int32_t& pos, int32_t pitch, int32_t env, int32_t vl,
               int32_t vr, uint32_t n4, int32_t*& dry, int32_t*& cap) {
  const __m128i env_w = _mm_set1_epi32(env & 0xFFFF);
  const __m128i vol_w = _mm_set_epi32(vr & 0xFFFF, vl & 0xFFFF, vr & 0xFFFF, vl & 0xFFFF);
  for (; n4 > 0; --n4) {
    const int32_t p0 = pos, p1 = pos + pitch, p2 = p1 + pitch, p3 = p2 + pitch;
    pos = p3 + pitch;
    auto pair = [&](int32_t a, int32_t b) {
      const __m128i g = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[(a >> 4) & 0xFF].w)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[(b >> 4) & 0xFF].w)));
      const __m128i s = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + (a >> 12))),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + (b >> 12))));
      return _mm_madd_epi16(g, s);
    };
    const __m128 m01 = _mm_castsi128_ps(pair(p0, p1));
    const __m128 m23 = _mm_castsi128_ps(pair(p2, p3));
    const __m128i sum = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(m01, m23, 0x88)),
                                      _mm_castps_si128(_mm_shuffle_ps(m01, m23, 0xDD)));
    // (sum >> 15) taken to 16 bits, sign-extended: bits 15..30 of the sum.
    const __m128i x = _mm_srai_epi32(_mm_slli_epi32(sum, 1), 16);
    const __m128i e = _mm_srai_epi32(_mm_madd_epi16(x, env_w), 15);
    if constexpr (kCap) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cap), e);
      cap += 4;
    }
    const __m128i lr01 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi32(e, e), vol_w), 15);
    const __m128i lr23 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi32(e, e), vol_w), 15);
    __m128i* d = reinterpret_cast<__m128i*>(dry);
    _mm_storeu_si128(d, _mm_add_epi32(_mm_loadu_si128(d), lr01));
    _mm_storeu_si128(d + 1, _mm_add_epi32(_mm_loadu_si128(d + 1), lr23));
    dry += 8;
  }
}

// `dry` receives the voice's left and right parts, frame after frame.
void mix_span(const GaussRow16* rows, const int16_t* w, int32_t pos, int32_t pitch, int32_t env, int32_t vl, int32_t vr,
              uint32_t n, int32_t* dry, int32_t* cap) {
  if (env > 0x7FFF) {
    mix_span_at<true>(rows, w, pos, pitch, env, vl, vr, n, dry, cap);
    return;
  }
  const uint32_t n4 = n / 4;
  if (n4) {
    if (cap)
      mix_span4<true>(rows, w, pos, pitch, env, vl, vr, n4, dry, cap);
    else
      mix_span4<false>(rows, w, pos, pitch, env, vl, vr, n4, dry, cap);
  }
  mix_span_at<false>(rows, w, pos, pitch, env, vl, vr, n & 3, dry, cap);
}

// The loop is compiled for each combination of shadow snapshots, volume
// sweeps and noise, so that none of them costs a test per frame where it is off.
template <bool kShadow, bool kSweep, bool kNoise>
bool render_voice(int v, const SpuVoiceBatch& b) {
  SpuVoice& voice = g_spu.voices[v];
  SweepRun sl(g_spu.vol_sweep[v][0], spu_voice_reg(v, 0));
  SweepRun sr(g_spu.vol_sweep[v][1], spu_voice_reg(v, 1));
  const int32_t pitch = spu_voice_reg(v, 2) & 0x3FFF;
  const uint16_t lo = spu_voice_reg(v, 4), hi = spu_voice_reg(v, 5);
  const bool to_reverb = v < 24 ? ((b.eon >> v) & 1) != 0 : (g_spu.repl_mode[v - 24] & 2) != 0;
  const GaussRow* rows = gauss_rows();
  const GaussRow16* rows16 = gauss_rows16();
  // A voice's part goes to one of the two sums: the dry output is both together.
  int32_t* const dry = to_reverb ? b.rev : b.dry;
  int32_t* const cap = b.cap;

  alignas(16) int16_t w[32];
  window_fill(voice, w);
  // The voice's hot state lives in locals; the record is brought up to date
  // around the rare calls that read or change it (fetch, envelope step).
  int32_t idx = voice.sample_idx, counter = voice.counter;
  int32_t env = voice.env, env_counter = voice.env_counter;
  bool active = voice.active != 0;
  // The envelope's rate and the level and phase its next step gives; a step that
  // changes neither (a level held at a limit) only restarts the counter.
  Rate rt{0, 0};
  bool rate_known = false, rate_valid = false, env_idle = false;
  int16_t next_env = 0;
  uint8_t next_phase = 0;
  // The block fetch at the start of frame i.
  auto fetch = [&](uint32_t i) {
    voice.sample_idx = idx;
    voice.env = int16_t(env);
    voice.env_counter = env_counter;
    const uint8_t phase_before = voice.env_phase;
    if (!fetch_block(v, voice, EventSink{b.events, b.first + i}, b.safe_lo, b.safe_hi)) return false;
    window_fill(voice, w);
    // The rate stays as it was unless the fetch ended the sound (level and phase changed).
    if (voice.env != env || voice.env_phase != phase_before || voice.env_counter != env_counter) rate_known = false;
    env = voice.env;
    env_counter = voice.env_counter;
    idx = 0;
    return true;
  };
  const uint32_t n = b.n;
  for (uint32_t i = 0; i < n; ++i) {
    if constexpr (!kShadow && !kNoise) {
      // The fetch does not depend on the volume sweeps, which step first in a frame.
      if (active && idx >= 28 && !fetch(i)) return false;
      // A stretch of frames with no block fetch and no step that moves the
      // envelope or a volume: interpolation, envelope and volumes only.
      // (Counters outside their ranges, as only a foreign state blob could hold, take the frame-by-frame steps.)
      if (active && rate_known && idx < 28 && uint32_t(counter) < 0x1000 && uint32_t(env_counter) <= 0x7FFF) {
        uint32_t span = n - i;
        const int32_t pos = (idx << 12) | counter;
        if (pitch) span = std::min(span, uint32_t((28 << 12) - 1 - pos) / uint32_t(pitch) + 1);
        if (rate_valid && !env_idle) span = std::min(span, frames_before_step(env_counter, rt.k));
        if constexpr (kSweep) span = std::min({span, sl.quiet_frames(), sr.quiet_frames()});
        if (span >= 2) {
          mix_span(rows16, w, pos, pitch, int32_t(uint16_t(env)), sl.level, sr.level, span, dry + 2 * i,
                   cap ? cap + i : nullptr);
          const int32_t end = pos + int32_t(span) * pitch;
          idx = std::min(end >> 12, 28);
          counter = end - (idx << 12);
          if (rate_valid) env_counter = counter_after(env_counter, rt.k, span);
          if constexpr (kSweep) {
            sl.skip(span);
            sr.skip(span);
          }
          i += span - 1;
          continue;
        }
      }
    }
    if constexpr (kSweep) {
      if (sl.on) sl.step();
      if (sr.on) sr.step();
      if (!active) continue;
    } else {
      if (!active) break;
    }
    if (idx >= 28 && !fetch(i)) return false;
    int32_t x;
    if constexpr (kNoise) {
      x = b.noise[i];
    } else {
      const int32_t* g = rows[(counter >> 4) & 0xFF].w;
      const int16_t* s = w + idx;
      x = static_cast<int16_t>((g[0] * s[0] + g[1] * s[1] + g[2] * s[2] + g[3] * s[3]) >> 15);
    }
    const int32_t e = clamp16((x * int32_t(uint16_t(env))) >> 15);
    if constexpr (kShadow) {
      if (SpuShadowFrame* f = b.snaps[i]) {
        SpuShadowVoice* snap = &f->voices[v];
        snap->p[0] = voice.samples[std::max(idx, 1) - 1];
        snap->p[1] = voice.samples[idx];
        snap->p[2] = voice.samples[std::min(idx, 26) + 1];
        snap->p[3] = voice.samples[std::min(idx, 25) + 2];
        snap->d = float(counter) / 4096.0f;
        snap->env = uint16_t(env);
        snap->valid = 1;
        snap->vol_l = int16_t(sl.level / 2);
        snap->vol_r = int16_t(sr.level / 2);
      }
    }
    if (!rate_known) {
      voice.env = int16_t(env);
      rate_valid = envelope_rate(voice, lo, hi, rt);
      next_env = voice.env;
      next_phase = voice.env_phase;
      if (rate_valid) envelope_apply(next_env, next_phase, rt, lo, hi);
      env_idle = next_env == voice.env && next_phase == voice.env_phase;
      rate_known = true;
      if (voice.env_phase == 3 && env == 0) active = false;
    }
    if (rate_valid) {
      env_counter += rt.k;
      if (env_counter & 0x8000) {
        env_counter = 0;
        if (!env_idle) {
          env = next_env;
          voice.env_phase = next_phase;
          rate_known = false;
          if (next_phase == 3 && env == 0) active = false;
        }
      }
    }
    // Whole samples leave the counter one by one, stopping at the block's end.
    counter += pitch;
    int32_t steps = counter >= 0x1000 ? counter >> 12 : 0;
    const int32_t room = 28 - idx;
    if (steps > room) steps = room > 0 ? room : 0;
    idx += steps;
    counter -= steps << 12;

    if (cap) cap[i] = e;
    const int32_t l = (sl.level * e) >> 15;
    const int32_t r = (sr.level * e) >> 15;
    dry[2 * i] += l;
    dry[2 * i + 1] += r;
  }
  sl.finish();
  sr.finish();
  voice.sample_idx = idx;
  voice.counter = counter;
  voice.env = int16_t(env);
  voice.env_counter = env_counter;
  if (!active) voice.active = 0;
  return true;
}

template <bool kShadow>
bool render_voice_with(int v, const SpuVoiceBatch& b, bool sweep, bool noise) {
  if (sweep) return noise ? render_voice<kShadow, true, true>(v, b) : render_voice<kShadow, true, false>(v, b);
  return noise ? render_voice<kShadow, false, true>(v, b) : render_voice<kShadow, false, false>(v, b);
}

}  // namespace

bool spu_voice_render(int v, const SpuVoiceBatch& batch) {
  const bool sweep = ((spu_voice_reg(v, 0) | spu_voice_reg(v, 1)) & 0x8000) != 0;
  if (!g_spu.voices[v].active && !sweep) return true;
  const bool noise = noise_enabled(v);
  return batch.snaps ? render_voice_with<true>(v, batch, sweep, noise)
                     : render_voice_with<false>(v, batch, sweep, noise);
}
