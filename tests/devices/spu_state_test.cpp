// Around the SPU core: the CD-audio ring, replacement banks and voices, the
// output ring, the save-state blob, and the float-shadow switch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "spu_fixture.h"

namespace spu_test {
namespace {

// Frame i carries the low 16 bits of its number on the left and their complement on the right, so
// a kept frame can be told by its left sample. Numbers repeat after 65536 frames, which is why
// callers compare modulo 0x10000.
std::vector<int16_t> numbered(uint32_t n, uint32_t first = 0) {
  std::vector<int16_t> f(2 * size_t(n));
  for (uint32_t i = 0; i < n; ++i) {
    f[2 * i] = int16_t(first + i);
    f[2 * i + 1] = int16_t(~(first + i));
  }
  return f;
}

// Reads the oldest frame through the saved state, which holds a 4-byte count and then 4 bytes per
// frame, oldest first. Bytes 4 and 5 are that frame's left sample. An empty ring returns
// 0xFFFFFFFF, which no 16-bit sample can equal.
uint32_t oldest_left() {
  std::vector<uint8_t> s(cdda_ring_state_size());
  cdda_ring_save(s.data());
  return s.size() > 4 ? uint32_t(s[4] | (s[5] << 8)) : 0xFFFFFFFFu;
}

TEST_F(SpuTest, CdRingKeepsTheNewestFramesOnOverflow) {
  // A single push larger than the ring: 400000 - 352800 = 47200 frames are lost from the front,
  // and push_frames counts just the 352800 that were stored.
  std::vector<int16_t> f = numbered(400000);
  cdda_ring_push(f.data(), 400000);
  CddaRingFigures c = cdda_ring_figures();
  EXPECT_EQ(c.frames, 352800u);
  EXPECT_EQ(c.overflow_frames, 47200u);
  EXPECT_EQ(c.push_frames, 352800u);
  EXPECT_EQ(oldest_left(), 47200u & 0xFFFF);

  cdda_ring_reset();
  // Now the overflow comes from a second, small push: 352795 + 10 is 5 over, so old frames 0 to 4
  // give way. All ten new frames count as pushed here, giving 352805. An overflow count of 5 also
  // shows that the reset cleared the earlier 47200.
  f = numbered(352795);
  cdda_ring_push(f.data(), 352795);
  f = numbered(10, 352795);
  cdda_ring_push(f.data(), 10);
  c = cdda_ring_figures();
  EXPECT_EQ(c.frames, 352800u);
  EXPECT_EQ(c.overflow_frames, 5u);
  EXPECT_EQ(oldest_left(), 5u);

  // A null pointer or a zero count is ignored and leaves the counters alone.
  cdda_ring_push(nullptr, 10);
  cdda_ring_push(f.data(), 0);
  EXPECT_EQ(cdda_ring_figures().push_frames, 352805u);
}

// A state is accepted when its size is exactly 4 + 4 x count and the count fits the ring; seven
// frames make 4 + 28 bytes.
TEST_F(SpuTest, CdRingLoadChecksItsSize) {
  const std::vector<int16_t> f = numbered(7);
  cdda_ring_push(f.data(), 7);
  std::vector<uint8_t> saved(cdda_ring_state_size());
  ASSERT_EQ(saved.size(), 4u + 28u);
  cdda_ring_save(saved.data());

  const uint8_t zero_count[8] = {};
  EXPECT_EQ(cdda_ring_load(zero_count, 8), 0) << "count 0 with 8 bytes";
  EXPECT_EQ(cdda_ring_figures().frames, 7u) << "a refused load changes nothing";
  EXPECT_EQ(cdda_ring_load(zero_count, 3), 0);
  EXPECT_EQ(cdda_ring_load(nullptr, 4), 0);
  // The buffer holds nothing but the count, so the load has to refuse it before reading any frame
  // data.
  std::vector<uint8_t> big(4);
  const uint32_t too_many = CDDA_RING_FRAMES + 1;
  std::memcpy(big.data(), &too_many, 4);
  EXPECT_EQ(cdda_ring_load(big.data(), big.size()), 0);

  // A bare zero count is a valid state, that of an empty ring. It replaces the seven frames, which
  // the saved copy then brings back byte for byte.
  EXPECT_EQ(cdda_ring_load(zero_count, 4), 1);
  EXPECT_EQ(cdda_ring_figures().frames, 0u);
  EXPECT_EQ(cdda_ring_figures().push_frames, 7u) << "the counters stay";
  EXPECT_EQ(cdda_ring_load(saved.data(), saved.size()), 1);
  std::vector<uint8_t> again(cdda_ring_state_size());
  cdda_ring_save(again.data());
  EXPECT_EQ(again, saved);
}

TEST_F(SpuTest, ReplacementBanks) {
  std::vector<uint8_t> a(32, 0x11), b(32, 0x22);
  // A bank number keeps its first data: the same bytes may be registered again, different bytes
  // are refused.
  EXPECT_EQ(spu_register_sample_bank(5, a.data(), 32), 1);
  EXPECT_EQ(spu_register_sample_bank(5, a.data(), 32), 1) << "identical re-registration";
  EXPECT_EQ(spu_register_sample_bank(5, b.data(), 32), 0);
  uint32_t len = 0;
  ASSERT_NE(spu_bank_data(5, &len), nullptr);
  EXPECT_EQ(spu_bank_data(5, &len)[0], 0x11) << "the first data stays";
  struct Bad {
    uint32_t bank;
    uint32_t length;
  };
  // Usable banks are 1 to 31, and a length must be a non-zero multiple of 16, the ADPCM block
  // size. 0x80010 is such a multiple, so it fails for being above 0x80000.
  for (const Bad& c : {Bad{6, 24}, Bad{0, 32}, Bad{32, 32}, Bad{6, 0}, Bad{6, 0x80010}}) {
    // The 16 spare bytes keep the pointer non-null when the length is 0, so the length alone is at
    // fault.
    std::vector<uint8_t> d(c.length + 16);
    EXPECT_EQ(spu_register_sample_bank(c.bank, d.data(), c.length), 0) << c.bank << " " << c.length;
  }
  EXPECT_EQ(spu_register_sample_bank(6, nullptr, 32), 0);

  // The assignment stays pending until the voice's next key on. Bank 0 means none and needs no
  // data, while voice 24 lies past the 24 console voices.
  EXPECT_EQ(spu_assign_voice_bank(3, 5), 1);
  EXPECT_EQ(spu_assign_voice_bank(3, 0), 1) << "clears a pending assignment";
  EXPECT_EQ(g_spu.voices[3].pending_bank, 0);
  EXPECT_EQ(spu_assign_voice_bank(24, 5), 0);
  EXPECT_EQ(spu_assign_voice_bank(3, 7), 0) << "a bank without data";
  EXPECT_EQ(spu_assign_voice_bank(3, 32), 0);
}

TEST_F(SpuTest, ConsoleVoiceOnABankPastItsEndPlaysSilenceAndStops) {
  // The last block of the bank, at 0x2000, has no end flag: the next fetch runs past the bank.
  std::vector<uint8_t> data(0x2010, 0);
  std::memset(data.data() + 0x2002, 0x11, 14);
  ASSERT_EQ(spu_register_sample_bank(2, data.data(), 0x2010), 1);
  wr(SPU_IRQ_ADDR, 0x2000 / 8);  // the same address in sound RAM would fire; bank reads never do
  wr(SPU_CTRL, 0x8040);
  ASSERT_EQ(spu_assign_voice_bank(0, 2), 1);
  voice_setup(0, 0x2000);
  wr(SPU_KON_LO, 0x0001);
  EXPECT_EQ(g_spu.voices[0].bank, 2);
  EXPECT_EQ(g_spu.voices[0].pending_bank, 0) << "the assignment applies to one key on";
  // The first frame fetches the block at 0x2000, and 28 frames use up its 28 samples. Frame 29
  // fetches from 0x2010, the end of the bank, and gets silence instead. The voice stops at the
  // following block boundary, in frame 57.
  frames(28);
  EXPECT_EQ(g_spu.voices[0].samples[0], 0x1000);
  frames(1);
  EXPECT_EQ(g_spu.voices[0].samples[0], 0) << "the built-in silent block";
  frames(28);
  EXPECT_EQ(g_spu.voices[0].active, 0);
  std::vector<SpuEventRecord> ev(1);
  ASSERT_EQ(spu_event_ring_copy(ev.data(), 1), 1u);
  EXPECT_EQ(ev[0].kind, 3);
  EXPECT_EQ(g_i_stat, 0u);
}

TEST_F(SpuTest, ReplacementVoicesPlayAndAreMixed) {
  std::vector<uint8_t> data(64, 0x33);
  // Each 16-byte block gets header 0 (filter 0, shift 0) and flag 0x02, which lacks the end bit
  // 0x01, so the voice does not stop at a block's end.
  for (int b = 0; b < 4; ++b) data[16 * b] = 0, data[16 * b + 1] = 0x02;
  ASSERT_EQ(spu_register_sample_bank(1, data.data(), 64), 1);
  const int16_t params[8] = {0x3FFF, 0x3FFF, 0x1000, 0, 0x000F, 0, 0, 0};
  EXPECT_EQ(spu_replacement_key_on(0, 1, params, 4), 0) << "mode above 3";
  EXPECT_EQ(spu_replacement_key_on(24, 1, params, 0), 0);
  EXPECT_EQ(spu_replacement_key_on(0, 9, params, 0), 0) << "bank without data";
  EXPECT_EQ(spu_replacement_key_on(0, 1, nullptr, 0), 0);
  // Replacement voice n lives in voices[24 + n], so voice 7 is voices[31] below. The active mask
  // and the key-off mask are numbered from 0 instead.
  EXPECT_EQ(spu_replacement_key_on(7, 1, params, 0), 1);
  EXPECT_EQ(spu_replacement_active_mask(), 1u << 7);
  EXPECT_EQ(spu_state_size(), 6460u);
  wr(SPU_CTRL, 0x8000);
  wr(SPU_MAIN_VOL_L, 0x3FFF);
  wr(SPU_MAIN_VOL_R, 0x3FFF);
  frames(10);
  const std::vector<uint32_t> out = take_output();
  EXPECT_NE(out.back(), 0u);
  EXPECT_EQ(spu_replacement_set_volume(7, 0, 0), 1);
  // The first two frames after the volume change are thrown away unchecked; silence is required of
  // the two after them.
  frames(2);
  (void)take_output();
  frames(2);
  for (uint32_t w : take_output()) EXPECT_EQ(w, 0u);
  spu_replacement_key_off(1u << 7);
  EXPECT_EQ(g_spu.voices[31].env_phase, 3);
}

TEST_F(SpuTest, OutputRingDropsTheOldest) {
  std::vector<uint32_t> f(SPU_OUTPUT_FRAMES + 1);
  for (uint32_t i = 0; i < f.size(); ++i) f[i] = i;
  // Drops are compared with this starting figure, because earlier tests may already have added to
  // the count.
  const uint64_t before = spu_output_drops();  // spu_reset keeps the drop count
  // Filling the ring exactly drops nothing. One more frame pushes out frame 0, so the next read
  // gives frame 1.
  spu_output_append(f.data(), SPU_OUTPUT_FRAMES);
  EXPECT_EQ(spu_output_drops(), before);
  spu_output_append(f.data() + SPU_OUTPUT_FRAMES, 1);
  EXPECT_EQ(spu_output_drops(), before + 1);
  EXPECT_EQ(spu_output_available(), SPU_OUTPUT_FRAMES);
  uint32_t first = 0;
  ASSERT_EQ(spu_output_read(&first, 1), 1u);
  EXPECT_EQ(first, 1u);
  // Discarding more than is stored just empties the ring.
  spu_output_discard(100000);
  EXPECT_EQ(spu_output_available(), 0u);
}

// A playing SPU with some of everything, for the blob tests.
void busy_spu(SpuTest& t) {
  wr(SPU_CTRL, 0x80C0);
  wr(SPU_MBASE, 0xF000);
  put_ram(0x1000, block(0x13, 0x02, 0x5A));
  // Sets up voices 0, 5, 10, 15 and 20, each with its own pitch, from 0x0800 to 0x1C00. The key-on
  // masks must match: 0x8421 has bits 0, 5, 10 and 15, and bit 4 of the high half is voice 20.
  for (int v = 0; v < 24; v += 5) {
    wr(v * 16 + 0x0, 0x3000);
    wr(v * 16 + 0x2, 0x8000 | 0x45);
    wr(v * 16 + 0x4, uint16_t(0x0800 + v * 0x100));
    wr(v * 16 + 0x6, 0x1000 / 8);
    wr(v * 16 + 0x8, 0x1F2A);
  }
  wr(SPU_KON_LO, 0x8421);
  wr(SPU_KON_HI, 0x0010);
  t.frames(123);
  // Leaves 500 guest cycles beyond the last whole frame, the residual that spu_state_save returns.
  g_guest_cycles += 500;
}

TEST_F(SpuTest, BlobRoundTripsAtEverySize) {
  busy_spu(*this);
  ASSERT_EQ(spu_state_size(), 3316u);
  std::vector<uint8_t> small(3316);
  EXPECT_EQ(spu_state_save(small.data()), 500u);
  // With no buffer, the save still reports the residual.
  EXPECT_EQ(spu_state_save(nullptr), 500u);

  // Reload into a fresh SPU: saving again gives the same bytes, and the frame phase is kept.
  spu_reset();
  // Gives the fresh SPU a frame phase of its own, so the 500 returned after the load must come
  // from the blob.
  spu_tick();
  g_guest_cycles += 1000;
  ASSERT_EQ(spu_state_load(small.data(), small.size()), 1);
  std::vector<uint8_t> again(3316);
  EXPECT_EQ(spu_state_save(again.data()), 500u);
  EXPECT_EQ(again, small);

  // The older size without the residual loads with residual 0.
  ASSERT_EQ(spu_state_load(small.data(), 3312), 1);
  EXPECT_EQ(spu_state_save(again.data()), 0u);

  // With a replacement voice the blob grows to 6460 and carries voices 24-47.
  std::vector<uint8_t> data(32, 0x44);
  data[1] = 0x02;
  ASSERT_EQ(spu_register_sample_bank(3, data.data(), 32), 1);
  const int16_t params[8] = {0x1000, 0x1000, 0x0C00, 0, 0x000F, 0, 0, 0};
  // Mode 3 is the highest accepted, and replacement voice 2 is voices[26].
  ASSERT_EQ(spu_replacement_key_on(2, 3, params, 3), 1);
  frames(40);
  ASSERT_EQ(spu_state_size(), 6460u);
  std::vector<uint8_t> large(6460);
  spu_state_save(large.data());
  ASSERT_EQ(spu_state_load(small.data(), small.size()), 1);
  EXPECT_EQ(g_spu.repl_flag, 0);
  EXPECT_EQ(g_spu.voices[26].active, 0) << "a small blob silences the replacement voices";
  EXPECT_EQ(g_spu.repl_params[2][0], 0);
  ASSERT_EQ(spu_state_load(large.data(), large.size()), 1);
  EXPECT_EQ(g_spu.repl_flag, 1);
  EXPECT_EQ(g_spu.voices[26].active, 1);
  std::vector<uint8_t> large_again(6460);
  spu_state_save(large_again.data());
  EXPECT_EQ(large_again, large);
  // The large form may also leave out its last 4 bytes, the residual.
  ASSERT_EQ(spu_state_load(large.data(), 6456), 1);
  EXPECT_EQ(spu_state_size(), 6460u);

  // A load empties the output ring.
  frames(5);
  ASSERT_EQ(spu_state_load(large.data(), large.size()), 1);
  EXPECT_EQ(spu_output_available(), 0u);
}

TEST_F(SpuTest, CorruptBlobsAreRefusedWithNothingChanged) {
  busy_spu(*this);
  std::vector<uint8_t> good(3316);
  spu_state_save(good.data());
  // Copies bytewise because fields need not be aligned: voice 5 starts at 512 + 570 = 1082, after
  // 512 bytes of registers and five voices of 114 bytes.
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  const size_t voice5 = 512 + 5 * 114;
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // Most values sit just outside their range: banks end at 31, addresses stay below 0x80000, and
  // sample_idx runs from 0 to 28, where 28 means the next step fetches a block.
  const Case cases[] = {
      {"bank 32", voice5 + 12, 32},
      {"negative bank", voice5 + 12, 0xFFFFFFFFu},
      {"pending bank 40", voice5 + 16, 40},
      {"sample_idx -1", voice5 + 82, 0xFFFFFFFFu},
      {"sample_idx 29", voice5 + 82, 29},
      {"cur_addr -16", voice5 + 4, 0xFFFFFFF0u},
      {"cur_addr 0x80000", voice5 + 4, 0x80000},
      {"capture position 0x400", 3296, 0x400},
      {"transfer address 0x80000", 3248, 0x80000},
  };
  const std::vector<uint8_t> ram_before(spu_ram(), spu_ram() + SPU_RAM_SIZE);
  std::vector<uint8_t> before(3316);
  spu_state_save(before.data());
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    // An earlier field that a half-applied load would leave behind.
    bad[0] ^= 0xFF;
    put32(bad, c.at, c.value);
    EXPECT_EQ(spu_state_load(bad.data(), bad.size()), 0) << c.what;
    std::vector<uint8_t> after(3316);
    spu_state_save(after.data());
    EXPECT_EQ(after, before) << c.what;
  }
  for (size_t size : {size_t(0), size_t(3315), size_t(3317), size_t(6459), size_t(100000)}) {
    // The extra byte gives size 0 a real pointer, so the size itself is what gets refused.
    std::vector<uint8_t> bad(size + 1);
    EXPECT_EQ(spu_state_load(bad.data(), size), 0) << size;
  }
  EXPECT_EQ(spu_state_load(nullptr, 3316), 0);
  EXPECT_TRUE(std::equal(ram_before.begin(), ram_before.end(), spu_ram()));
  for (uint32_t s : {3312u, 3316u, 6456u, 6460u}) EXPECT_EQ(spu_state_size_ok(s), 1);
  EXPECT_EQ(spu_state_size_ok(3320), 0);

  // A replacement mode above 3 in a large blob.
  std::vector<uint8_t> large(6460);
  std::memcpy(large.data(), good.data(), 3312);
  // Replacement data starts at 3312. The first voice's eight 16-bit parameters fill 16 bytes, and
  // its mode byte follows.
  large[3312 + 16] = 4;
  EXPECT_EQ(spu_state_load(large.data(), large.size()), 0);
}

TEST(SpuShadowSwitch, EnvironmentAndDefault) {
  struct Case {
    const char* value;  // null: unset
    int32_t dflt;
    int32_t expect;
  };
  // A variable that is set overrides the default, even when its text is not recognised: "x" turns
  // the shadow off although the default is 1. The word off is matched whole and in any case, so
  // "offx" counts as on.
  const Case cases[] = {
      {nullptr, 0, 0}, {nullptr, 1, 1}, {"1", 0, 1}, {"on", 0, 1}, {"True", 0, 1}, {"yes", 0, 1},  {"off", 1, 0},
      {"OFF", 1, 0},   {"Off", 0, 0},   {"0", 1, 0}, {"no", 1, 0}, {"", 1, 0},     {"offx", 0, 1}, {"x", 1, 0},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("PSX_AUDIO_SHADOW", c.value, 1);
    } else {
      unsetenv("PSX_AUDIO_SHADOW");
    }
    // Must follow the environment change, since this call combines the variable with the default.
    spu_set_shadow_enabled(c.dflt);
    EXPECT_EQ(spu_shadow_enabled(), c.expect) << (c.value ? c.value : "(unset)") << " default " << c.dflt;
  }
  // The variable and the switch outlive this test, so both are put back to off for the tests that
  // follow.
  unsetenv("PSX_AUDIO_SHADOW");
  spu_set_shadow_enabled(0);
}

}  // namespace
}  // namespace spu_test
