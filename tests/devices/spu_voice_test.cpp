// The SPU voice engine: ADPCM decoding, loops and ends, pitch, the gaussian
// table, the envelope, volume sweeps and noise.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "spu_fixture.h"

namespace spu_test {
namespace {

TEST(SpuGauss, TableMatchesTheRecordedHardwareData) {
  std::ifstream in(std::string(QR_SOURCE_DIR) + "/../shared/testdata/spu/gauss-table.txt");
  std::vector<int> recorded;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    int v;
    while (ss >> v) recorded.push_back(v);
  }
  if (!recorded.empty()) {
    ASSERT_EQ(recorded.size(), 512u);
    for (int i = 0; i < 512; ++i) EXPECT_EQ(g_spu_gauss[i], recorded[i]) << i;
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g_spu_gauss[i], -1);
  EXPECT_EQ(g_spu_gauss[16], 0);
  EXPECT_EQ(g_spu_gauss[255], 4807);
  EXPECT_EQ(g_spu_gauss[256], 4871);
  EXPECT_EQ(g_spu_gauss[384], 15948);
  EXPECT_EQ(g_spu_gauss[511], 22963);
  for (int i = 1; i < 512; ++i) EXPECT_GE(g_spu_gauss[i], g_spu_gauss[i - 1]) << i;
  for (int i = 0; i < 256; ++i) {
    const int sum = g_spu_gauss[i] + g_spu_gauss[255 - i] + g_spu_gauss[256 + i] + g_spu_gauss[511 - i];
    EXPECT_TRUE(sum >= 32639 && sum <= 32641) << i << ": " << sum;
  }
}

TEST(SpuDecode, FilterAndShiftRanges) {
  struct Case {
    uint8_t header;
    int16_t s1, s2;
    int16_t first;  // the first decoded sample of nibble 1
  };
  // Nibble 1 is 0x1000 before the shift; filters 5-15 decode as filter 0, shifts 13-15 as 12.
  const Case cases[] = {
      {0x00, 0, 0, 0x1000},
      {0x04, 0, 0, 0x0100},
      {0x0C, 0, 0, 0x0001},
      {0x0D, 0, 0, 0x0001},
      {0x0F, 0, 0, 0x0001},
      {0x10, 1000, 0, int16_t(0x1000 + ((60 * 1000 + 32) >> 6))},
      {0x20, 1000, 500, int16_t(0x1000 + ((115 * 1000 - 52 * 500 + 32) >> 6))},
      {0x40, 1000, 500, int16_t(0x1000 + ((122 * 1000 - 60 * 500 + 32) >> 6))},
      {0x50, 1000, 500, 0x1000},
      {0xF0, 1000, 500, 0x1000},
      {0x10, 32000, 0, 32767},  // clamped
  };
  for (const Case& c : cases) {
    SpuVoice v{};
    v.s1 = c.s1;
    v.s2 = c.s2;
    std::vector<uint8_t> b = block(c.header, 0, 0x11);
    spu_decode_block(v, b.data());
    EXPECT_EQ(v.samples[0], c.first) << std::hex << int(c.header);
    EXPECT_EQ(v.s1, v.samples[27]);
    EXPECT_EQ(v.s2, v.samples[26]);
  }
  // A negative nibble: 0x8 is -8 << 12.
  SpuVoice v{};
  std::vector<uint8_t> b = block(0x00, 0, 0x8F);
  spu_decode_block(v, b.data());
  EXPECT_EQ(v.samples[0], -0x1000);
  EXPECT_EQ(v.samples[1], -0x8000);
}

TEST_F(SpuTest, KeyOnFetchesTheStartBlockWithZeroHistory) {
  wr(SPU_CTRL, 0x8000);
  g_spu.voices[4].samples[27] = 999;
  g_spu.voices[4].s1 = 77;
  put_ram(0x2000, block(0x00, 0x02, 0x11));
  voice_setup(4, 0x2000);
  wr(SPU_KON_LO, 0x0010);
  const SpuVoice& v = g_spu.voices[4];
  EXPECT_EQ(v.active, 1);
  EXPECT_EQ(v.sample_idx, 28);
  EXPECT_EQ(v.cur_addr, 0x2000);
  EXPECT_EQ(v.s1, 0);
  frames(1);
  EXPECT_EQ(v.history[2], 0);
  EXPECT_EQ(v.samples[0], 0x1000);
  EXPECT_EQ(v.cur_addr, 0x2010);
  EXPECT_EQ(v.sample_idx, 1);
  std::vector<SpuEventRecord> ev(1);
  ASSERT_EQ(spu_event_ring_copy(ev.data(), 1), 1u);
  EXPECT_EQ(ev[0].kind, 1);
  EXPECT_EQ(ev[0].v, 4);
  EXPECT_EQ(ev[0].addr, 0x2000u);
  EXPECT_EQ(spu_stats().key_on_count, 1u);
}

TEST_F(SpuTest, EndBlockWithoutRepeatStopsTheVoice) {
  wr(SPU_CTRL, 0x8000);
  put_ram(0x3000, block(0x00, 0x01, 0x11));
  voice_setup(2, 0x3000);
  wr(2 * 16 + 0xE, 0x3000 / 8);
  wr(SPU_KON_LO, 0x0004);
  frames(1);
  EXPECT_EQ(g_spu.endx, 0x4u) << "the end flag rises when the end block is fetched";
  frames(27);
  EXPECT_EQ(g_spu.voices[2].active, 1);
  frames(1);
  EXPECT_EQ(g_spu.voices[2].active, 0) << "the next boundary silences it and release at 0 stops it";
  std::vector<SpuEventRecord> ev(2);
  ASSERT_EQ(spu_event_ring_copy(ev.data(), 2), 2u);
  EXPECT_EQ(ev[1].kind, 3);
  EXPECT_EQ(ev[1].addr, 0x3000u);

  // With repeat, the voice goes on at the loop address and records kind 4.
  put_ram(0x3000, block(0x00, 0x03, 0x11));
  wr(SPU_KON_LO, 0x0004);
  EXPECT_EQ(g_spu.endx, 0u) << "key on clears the voice's end flag";
  frames(29);
  EXPECT_EQ(g_spu.voices[2].active, 1);
  EXPECT_EQ(g_spu.voices[2].cur_addr, 0x3010);
  ASSERT_EQ(spu_event_ring_copy(ev.data(), 1), 1u);
  EXPECT_EQ(ev[0].kind, 4);
}

TEST_F(SpuTest, LoopStartWritesTheRepeatRegister) {
  wr(SPU_CTRL, 0x8000);
  put_ram(0x1000, block(0x00, 0x04));
  voice_setup(2, 0x1000);
  wr(SPU_KON_LO, 0x0004);
  frames(1);
  EXPECT_EQ(rd(2 * 16 + 0xE), 0x200);
  EXPECT_EQ(g_spu.voices[2].loop_addr, 0x1000);
  wr(2 * 16 + 0xE, 0x0123);
  EXPECT_EQ(g_spu.voices[2].loop_addr, 0x0910) << "a repeat write acts at once, in 16-byte blocks";
}

TEST_F(SpuTest, PitchAdvancesTheSamplePosition) {
  struct Case {
    uint16_t pitch;
    int32_t idx_after_1;
    int32_t counter_after_1;
  };
  const Case cases[] = {{0x1000, 1, 0}, {0x3FFF, 3, 0xFFF}, {0x4000, 0, 0}, {0x0800, 0, 0x800}, {0x7000, 3, 0}};
  for (const Case& c : cases) {
    spu_reset();
    wr(SPU_CTRL, 0x8000);
    put_ram(0x1000, block(0x00, 0x02, 0x11));
    voice_setup(0, 0x1000, c.pitch);
    wr(SPU_KON_LO, 0x0001);
    EXPECT_EQ(spu_voice_step(0), 0);
    EXPECT_EQ(g_spu.voices[0].sample_idx, c.idx_after_1) << std::hex << c.pitch;
    EXPECT_EQ(g_spu.voices[0].counter, c.counter_after_1) << std::hex << c.pitch;
  }
  // At most 28 samples per block: the rest of the counter waits for the next fetch.
  spu_reset();
  put_ram(0x1000, block(0x00, 0x02, 0x11));
  voice_setup(0, 0x1000, 0x3FFF);
  wr(SPU_KON_LO, 0x0001);
  for (int i = 0; i < 7; ++i) spu_voice_step(0);
  EXPECT_EQ(g_spu.voices[0].sample_idx, 27);
  spu_voice_step(0);
  EXPECT_EQ(g_spu.voices[0].sample_idx, 28);
  EXPECT_GE(g_spu.voices[0].counter, 0x1000) << "three whole samples wait in the counter";
  spu_voice_step(0);
  EXPECT_EQ(g_spu.voices[0].cur_addr, 0x1020);
  EXPECT_EQ(g_spu.voices[0].sample_idx, 7) << "the three carried samples and four new ones";
  EXPECT_LT(g_spu.voices[0].counter, 0x1000);
}

TEST(SpuEnvelope, PhasesAndRates) {
  // Linear attack at rate 0 rises 0x3800 a frame and tops out by overflow in the third.
  SpuVoice v{};
  const int16_t expect[] = {0x3800, 0x7000, 0x7FFF};
  for (int16_t e : expect) {
    spu_envelope_step(v, 0x0006, 0);
    EXPECT_EQ(v.env, e);
  }
  EXPECT_EQ(v.env_phase, 0);
  spu_envelope_step(v, 0x0006, 0);
  EXPECT_EQ(v.env_phase, 1) << "0x7FFF moves on to decay and takes its step in the same frame";
  EXPECT_EQ(v.env, 0x3FFF);

  // Attack rate 0x7F never rises.
  v = SpuVoice{};
  for (int i = 0; i < 100000; ++i) spu_envelope_step(v, 0x7F00, 0);
  EXPECT_EQ(v.env, 0);

  // Decay (shift 0, fastest) ends in sustain below (level + 1) x 0x800.
  v = SpuVoice{};
  v.env = 0x7FFF;
  v.env_phase = 1;
  int steps = 0;
  while (v.env_phase == 1 && steps < 1000) {
    spu_envelope_step(v, 0x0007, 0);
    ++steps;
  }
  EXPECT_EQ(v.env_phase, 2);
  EXPECT_LT(v.env, 8 * 0x800);
  EXPECT_GE(v.env, 7 * 0x800 - 0x800);

  // Release with shift 31 never falls; shift 0 linear falls 8 << 11 a frame and stops at 0.
  v = SpuVoice{};
  v.env = 0x4000;
  v.env_phase = 3;
  for (int i = 0; i < 100000; ++i) spu_envelope_step(v, 0, 0x001F);
  EXPECT_EQ(v.env, 0x4000);
  spu_envelope_step(v, 0, 0x0000);
  EXPECT_EQ(v.env, 0x4000 - 0x4000);
  v.env = 0x5000;
  spu_envelope_step(v, 0, 0x0000);
  EXPECT_EQ(v.env, 0x1000);
  spu_envelope_step(v, 0, 0x0000);
  EXPECT_EQ(v.env, 0) << "clamped at 0";

  // Sustain increasing linear (rate 0) tops out at 0x7FFF; decreasing exponential heads to 0.
  v = SpuVoice{};
  v.env = 0x7000;
  v.env_phase = 2;
  spu_envelope_step(v, 0, 0x0000);
  EXPECT_EQ(v.env, 0x7FFF);
  v.env = 0x7000;
  spu_envelope_step(v, 0, 0xC000);
  EXPECT_LT(v.env, 0x7000);
  EXPECT_GT(v.env, 0);
}

TEST_F(SpuTest, KeyOffReleasesOnlyActiveVoices) {
  wr(SPU_CTRL, 0x8000);
  wr(SPU_KOFF_LO, 0x0001);
  EXPECT_EQ(spu_event_ring_get(), 0u) << "an idle voice ignores key off";
  put_ram(0x1000, block(0x00, 0x02, 0x11));
  voice_setup(0, 0x1000);
  wr(SPU_KON_LO, 0x0001);
  frames(5);
  wr(SPU_KOFF_LO, 0x0001);
  EXPECT_EQ(g_spu.voices[0].env_phase, 3);
  EXPECT_EQ(spu_event_ring_get(), 2u);
  frames(4);
  EXPECT_EQ(g_spu.voices[0].active, 0) << "release shift 0 empties the envelope within a few frames";
  EXPECT_EQ(rd(SPU_KOFF_LO), 0x0001);
}

TEST(SpuNoise, StepRates) {
  struct Case {
    uint16_t ctrl;
    int frames;
    int steps;
  };
  // Shift in bits 13-10, step in bits 9-8.
  const Case cases[] = {
      {0x3C00, 100, 100},  // shift 15, step 0: every frame
      {0x3F00, 100, 100},  // shift 15, step 3: still once per frame
      {0x0000, 32768, 1},  // shift 0, step 0: once every 32,768 frames
      {0x0000, 32769, 2},  // the first step comes at once, the next 32,768 frames later
      {0x3800, 100, 50},   // shift 14: every second frame
  };
  for (const Case& c : cases) {
    g_spu = SpuState{};
    g_spu.regs[SPU_CTRL >> 1] = c.ctrl;
    int steps = 0;
    for (int f = 0; f < c.frames; ++f) {
      const int32_t counter = g_spu.noise_counter - 4 - ((c.ctrl >> 8) & 3);
      spu_noise_step();
      if (g_spu.noise_counter != counter) ++steps;
    }
    EXPECT_EQ(steps, c.steps) << std::hex << c.ctrl;
  }
  // The shift register itself: from 0 the feedback term brings in ones.
  g_spu = SpuState{};
  g_spu.regs[SPU_CTRL >> 1] = 0x3C00;
  spu_noise_step();
  EXPECT_EQ(g_spu.noise_lfsr, 1);
  spu_noise_step();
  EXPECT_EQ(g_spu.noise_lfsr, 3);
  g_spu = SpuState{};
}

TEST(SpuSweep, LinearAndExponential) {
  // Linear increase at rate 0: +7 << 11 per frame up to 0x7FFF.
  SpuSweep s{};
  spu_volume_sweep_step(&s, 0x8000);
  EXPECT_EQ(s.level, 0x3800);
  spu_volume_sweep_step(&s, 0x8000);
  spu_volume_sweep_step(&s, 0x8000);
  EXPECT_EQ(s.level, 0x7FFF);
  // Linear decrease, negative phase: the level is stored negated.
  s = SpuSweep{0x7FFF, 0};
  spu_volume_sweep_step(&s, 0x8000 | 0x2000 | 0x1000);
  EXPECT_EQ(s.level, 0);
  s = SpuSweep{-0x7000, 0};
  spu_volume_sweep_step(&s, 0x8000 | 0x2000 | 0x1000);
  EXPECT_EQ(s.level, -0x3000);
  // Exponential decrease slows as the level falls.
  s = SpuSweep{0x7FFF, 0};
  spu_volume_sweep_step(&s, 0x8000 | 0x4000 | 0x2000);
  const int first_drop = 0x7FFF - s.level;
  const int16_t mid = s.level;
  spu_volume_sweep_step(&s, 0x8000 | 0x4000 | 0x2000);
  EXPECT_LT(mid - s.level, first_drop);
  // Fixed mode does nothing; rate 0x7F never moves.
  s = SpuSweep{0x1234, 0};
  spu_volume_sweep_step(&s, 0x7FFF);
  EXPECT_EQ(s.level, 0x1234);
  for (int i = 0; i < 100000; ++i) spu_volume_sweep_step(&s, 0x807F);
  EXPECT_EQ(s.level, 0x1234);
}

}  // namespace
}  // namespace spu_test
