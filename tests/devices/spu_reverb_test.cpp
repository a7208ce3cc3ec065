// The SPU reverb: work-area addressing, the enable flag, interrupts on its
// accesses, and gains.
#include <gtest/gtest.h>

#include "spu_fixture.h"

namespace spu_test {
namespace {

int16_t word(uint32_t a) {
  return int16_t(spu_ram()[a] | (spu_ram()[a + 1] << 8));
}

TEST_F(SpuTest, ReverbSmallestWorkAreaCycles) {
  wr(SPU_MBASE, 0xFFFF);
  EXPECT_EQ(g_spu.reverb_cur, 0x7FFF8u);
  const uint32_t expect[] = {0x7FFFA, 0x7FFFC, 0x7FFFE, 0x7FFF8, 0x7FFFA};
  for (uint32_t e : expect) {
    spu_reverb(0, 0, 1);
    EXPECT_EQ(g_spu.reverb_cur, e);
  }
}

TEST_F(SpuTest, ReverbSameSideWriteLandsAtItsWrappedOffset) {
  struct Case {
    uint16_t mbase, mlsame;
    int enable;
    uint32_t at;
    int16_t expect;
  };
  // vLIN and vIIR at one half: input 0x2000 becomes 0x1000, the reflection half of that.
  const Case cases[] = {
      {0x1000, 0x0010, 1, 0x8080, 0x0800},
      {0x1000, 0x0010, 0, 0x8080, 0x0000},   // disabled: nothing written
      {0xFFF0, 0x0011, 1, 0x7FF88, 0x0800},  // 0x88 bytes into a 0x80-byte area wrap to 8
  };
  for (const Case& c : cases) {
    spu_reset();
    wr(SPU_MBASE, c.mbase);
    wr(0x1FC, 0x4000);  // vLIN
    wr(0x1C4, 0x4000);  // vIIR
    wr(0x1D4, c.mlsame);
    spu_reverb(0x2000, 0, c.enable);
    EXPECT_EQ(word(c.at), c.expect) << std::hex << c.mbase << " " << c.mlsame << " " << c.enable;
  }
}

TEST_F(SpuTest, DisabledReverbStillReadsAndRaisesTheInterrupt) {
  wr(SPU_MBASE, 0xF000);  // area 0x78000..0x7FFFF
  for (uint32_t a = 0x78000; a < 0x80000; ++a) spu_ram()[a] = uint8_t(a * 7);
  const std::vector<uint8_t> before(spu_ram() + 0x78000, spu_ram() + 0x80000);
  for (uint32_t off = 0x1C0; off < 0x200; off += 2) wr(off, uint16_t(0x1234 + off));
  wr(SPU_MBASE, 0xF000);
  wr(SPU_IRQ_ADDR, 0xF000 + (0x1D8 + 0x1234) % 0x1000);  // one of the comb taps
  wr(SPU_CTRL, 0x0040);
  g_i_stat = 0;
  for (int i = 0; i < 4; ++i) spu_reverb(1000, -1000, 0);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), spu_ram() + 0x78000)) << "the work area is never written";
  EXPECT_EQ(g_i_stat & 0x200, 0x200u);
}

TEST_F(SpuTest, ZeroGainsGiveSilence) {
  wr(SPU_MBASE, 0xE000);
  for (uint32_t a = 0x70000; a < 0x80000; ++a) spu_ram()[a] = uint8_t(a * 13 + 5);
  // Offsets set, every gain 0.
  for (uint32_t off : {0x1C0u, 0x1C2u}) wr(off, 0x0020);
  for (uint32_t off = 0x1D4; off < 0x1FC; off += 2) wr(off, uint16_t(off));
  for (int i = 0; i < 8; ++i) {
    spu_reverb(20000, -20000, 1);
    EXPECT_EQ(g_spu.rev_out_l, 0);
    EXPECT_EQ(g_spu.rev_out_r, 0);
  }
}

TEST_F(SpuTest, ReverbRunsAtHalfRateInTheMix) {
  wr(SPU_CTRL, 0x8080);
  wr(SPU_MAIN_VOL_L, 0x3FFF);
  wr(SPU_MAIN_VOL_R, 0x3FFF);
  wr(SPU_MBASE, 0xF000);
  const uint32_t start = g_spu.reverb_cur;
  frames(10);
  EXPECT_EQ(g_spu.reverb_cur, start + 10) << "five steps of two bytes in ten frames";
  EXPECT_EQ(g_spu.reverb_phase, 0);
  frames(1);
  EXPECT_EQ(g_spu.reverb_phase, 1);
}

}  // namespace
}  // namespace spu_test
