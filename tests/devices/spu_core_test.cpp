// The SPU core: catch-up, register reads, the interrupt rule, the transfer
// port and DMA, the enable bits and the CD-audio path, capture.
#include <gtest/gtest.h>

#include "devices/dma.h"
#include "spu_fixture.h"

namespace spu_test {
namespace {

TEST_F(SpuTest, CatchUpRendersWholeFramesOnly) {
  g_guest_cycles += 767;
  spu_tick();
  EXPECT_EQ(spu_stats().render_frames, 0u) << "767 cycles are no frame";
  g_guest_cycles += 1;
  spu_tick();
  EXPECT_EQ(spu_stats().render_frames, 1u);
  EXPECT_EQ(spu_output_available(), 1u);

  // 1,000,000 cycles: 1302 frames (one batch is at most 2048), 64 cycles left over.
  g_guest_cycles += 1000000;
  spu_tick();
  EXPECT_EQ(spu_stats().render_frames, 1303u);
  g_guest_cycles += 703;
  spu_tick();
  EXPECT_EQ(spu_stats().render_frames, 1303u) << "64 + 703 cycles are still short of a frame";
  g_guest_cycles += 1;
  spu_tick();
  EXPECT_EQ(spu_stats().render_frames, 1304u);

  // More than one batch: 5000 frames arrive in 2048 + 2048 + 904 and all land.
  spu_output_reset();
  frames(5000);
  EXPECT_EQ(spu_stats().render_frames, 6304u);
  EXPECT_EQ(spu_output_available(), 5000u);
}

TEST_F(SpuTest, ClockMovingBackRebasesWithoutRendering) {
  frames(3);
  g_guest_cycles -= 10000;
  spu_tick();
  EXPECT_EQ(spu_stats().render_frames, 3u);
  g_guest_cycles += 767;
  spu_tick();
  EXPECT_EQ(spu_stats().render_frames, 3u) << "the base moved to the earlier clock";
  g_guest_cycles += 1;
  spu_tick();
  EXPECT_EQ(spu_stats().render_frames, 4u);
}

int g_gate_answer = 0;
TEST_F(SpuTest, TickGateWithholdsOutputButStateAdvances) {
  spu_set_tick_gate([] { return g_gate_answer; });
  g_gate_answer = 1;
  frames(10);
  EXPECT_EQ(spu_output_available(), 0u);
  EXPECT_EQ(spu_stats().render_frames, 10u);
  g_gate_answer = 0;
  frames(10);
  EXPECT_EQ(spu_output_available(), 10u);
}

TEST_F(SpuTest, ComputedRegisterReads) {
  // Status: control bits 0-5, the interrupt flag, control bit 5 again at bit 7, the DMA write request
  // of transfer mode 2 at bit 9 (the read request of mode 3 at bit 8), capture half at bit 11.
  g_spu.regs[SPU_CTRL >> 1] = 0xC0A5;
  g_spu.irq_flag = 1;
  g_spu.capture_pos = 0x204;
  EXPECT_EQ(rd(SPU_STATUS), 0x0AE5);
  g_spu.regs[SPU_CTRL >> 1] = 0xC0B5;
  EXPECT_EQ(rd(SPU_STATUS), 0x09F5) << "transfer mode 3";
  g_spu.regs[SPU_CTRL >> 1] = 0xC095;
  EXPECT_EQ(rd(SPU_STATUS), 0x0855) << "transfer mode 1: no request";

  wr(0x000, 0x1234);
  EXPECT_EQ(rd(0x200), 0x2468) << "current volume, fixed mode: register x 2";
  EXPECT_EQ(rd(0x000), 0x1234);
  wr(0x000, 0x8000 | 0x7F);
  g_spu.vol_sweep[0][0].level = 0x1357;
  EXPECT_EQ(rd(0x200), 0x1357) << "sweep mode reads the sweep level";
  EXPECT_EQ(rd(0x000), 0x1357);

  wr(SPU_MAIN_VOL_R, 0x2000);
  EXPECT_EQ(rd(SPU_CUR_MAIN_R), 0x4000);
  g_spu.endx = 0xABCDEF;
  EXPECT_EQ(rd(SPU_ENDX_LO), 0xCDEF);
  EXPECT_EQ(rd(SPU_ENDX_HI), 0x00AB);
  g_spu.voices[5].env = 0x4321;
  EXPECT_EQ(rd(5 * 16 + 0xC), 0x4321);

  EXPECT_EQ(spu_read(0x1F801E60u), 0u) << "past the register window";
  EXPECT_EQ(spu_read(0x1F801BFEu), 0u);
  wr(0x1A0, 0xBEEF);
  EXPECT_EQ(rd(0x1A0), 0xBEEF) << "a plain register reads back as written";
}

TEST_F(SpuTest, InterruptOncePerAccessUntilAcknowledged) {
  wr(SPU_IRQ_ADDR, 0x0100);
  wr(SPU_CTRL, 0x0040);
  EXPECT_EQ(g_i_stat & 0x200, 0u);
  wr(SPU_TRANSFER_ADDR, 0x0100);
  EXPECT_EQ(g_i_stat & 0x200, 0x200u) << "the written transfer address matches";
  EXPECT_EQ(rd(SPU_STATUS) & 0x40, 0x40);
  g_i_stat = 0;
  wr(SPU_TRANSFER_ADDR, 0x0100);
  wr(SPU_TRANSFER_DATA, 0x1111);
  EXPECT_EQ(g_i_stat, 0u) << "nothing while the flag is set";

  wr(SPU_CTRL, 0x0000);
  EXPECT_EQ(rd(SPU_STATUS) & 0x40, 0);
  wr(SPU_TRANSFER_ADDR, 0x0100);
  EXPECT_EQ(g_i_stat, 0u) << "nothing while interrupts are disabled";
  wr(SPU_CTRL, 0x0040);
  EXPECT_EQ(g_i_stat & 0x200, 0x200u) << "enabling tests the two bytes at the transfer address";

  std::vector<SpuEventRecord> ev(4);
  const uint32_t n = spu_event_ring_copy(ev.data(), 4);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(ev[1].kind, 5);
  EXPECT_EQ(ev[1].v, 0xFF);
  EXPECT_EQ(ev[1].addr, 0x800u);

  // A DMA word covering the unit raises it; one whose 4 bytes lie outside does not.
  wr(SPU_CTRL, 0);
  g_i_stat = 0;
  wr(SPU_TRANSFER_ADDR, 0x00FF);
  wr(SPU_CTRL, 0x0040);
  spu_dma_write(1);  // 0x7F8..0x7FB
  EXPECT_EQ(g_i_stat, 0u);
  spu_dma_write(2);  // 0x7FC..0x7FF
  EXPECT_EQ(g_i_stat, 0u);
  spu_dma_write(3);  // 0x800..0x803
  EXPECT_EQ(g_i_stat & 0x200, 0x200u);
}

TEST_F(SpuTest, PortAndDmaWrapAtTheEndOfSoundRam) {
  wr(SPU_TRANSFER_ADDR, 0xFFFF);  // 0x7FFF8
  wr(SPU_TRANSFER_DATA, 0x1122);
  wr(SPU_TRANSFER_DATA, 0x3344);
  wr(SPU_TRANSFER_DATA, 0x5566);
  wr(SPU_TRANSFER_DATA, 0x7788);  // at 0x7FFFE: stored, then the address wraps to 0
  EXPECT_EQ(spu_ram()[0x7FFFE], 0x88);
  EXPECT_EQ(spu_ram()[0x7FFFF], 0x77);
  EXPECT_EQ(spu_dma_write(0xAABBCCDD), 4u) << "the port wrapped to 0";
  EXPECT_EQ(spu_ram()[0], 0xDD);
  EXPECT_EQ(spu_ram()[3], 0xAA);

  wr(SPU_TRANSFER_ADDR, 0xFFFF);
  spu_dma_write(0x01020304);
  EXPECT_EQ(spu_dma_write(0x0A0B0C0D), 0x80000u & 0x7FFFF) << "0x7FFFC + 4 wraps to 0";
  std::memset(spu_ram() + 0x7FFF0, 0, 16);
  g_spu.transfer_addr = 0x7FFFE;
  EXPECT_EQ(spu_dma_write(0xFFFFFFFF), 2u) << "a word that would run past the end is not stored";
  EXPECT_EQ(spu_ram()[0x7FFFE], 0);
  EXPECT_EQ(spu_ram()[0x7FFFF], 0);

  g_spu.transfer_addr = 0x7FFFE;
  EXPECT_EQ(spu_dma_read(), 0u);
  EXPECT_EQ(g_spu.transfer_addr, 2u);
  g_spu.transfer_addr = 0;
  EXPECT_EQ(spu_dma_read(), 0xAABBCCDDu);
}

std::vector<int16_t> cd_frames(uint32_t n, int16_t l, int16_t r) {
  std::vector<int16_t> f;
  for (uint32_t i = 0; i < n; ++i) {
    f.push_back(l);
    f.push_back(r);
  }
  return f;
}

TEST_F(SpuTest, EnableBitsAndTheCdAudioPath) {
  wr(SPU_MAIN_VOL_L, 0x3FFF);
  wr(SPU_MAIN_VOL_R, 0x3FFF);
  wr(SPU_CD_VOL_L, 0x4000);
  wr(SPU_CD_VOL_R, 0x7FFF);
  const std::vector<int16_t> f = cd_frames(100, 8000, -8000);
  cdda_ring_push(f.data(), 100);

  // Bit 15 clear: silence, the ring is untouched.
  frames(10);
  EXPECT_EQ(cdda_ring_figures().frames, 100u);
  for (uint32_t w : take_output()) EXPECT_EQ(w, 0u);

  // Bit 15 set, bit 0 clear: consumed, not heard.
  wr(SPU_CTRL, 0x8000);
  frames(10);
  EXPECT_EQ(cdda_ring_figures().frames, 90u);
  for (uint32_t w : take_output()) EXPECT_EQ(w, 0u);
  EXPECT_EQ(cdda_ring_figures().underflow_frames, 0u);

  // Bit 0 set: heard at the CD volume, then the main volume (0x3FFF x 2 = 0x7FFE).
  wr(SPU_CTRL, 0x8001);
  frames(10);
  const std::vector<uint32_t> out = take_output();
  ASSERT_EQ(out.size(), 10u);
  const int32_t cd_l = (0x4000 * 8000) >> 15, cd_r = (0x7FFF * -8000) >> 15;
  EXPECT_EQ(int16_t(out[5] & 0xFFFF), (cd_l * 0x7FFE) >> 15);
  EXPECT_EQ(int16_t(out[5] >> 16), (cd_r * 0x7FFE) >> 15);

  // Running dry while enabled counts underflow frames (80 were left).
  frames(85);
  EXPECT_EQ(cdda_ring_figures().frames, 0u);
  EXPECT_EQ(cdda_ring_figures().underflow_frames, 5u);
  wr(SPU_CTRL, 0x8000);
  frames(5);
  EXPECT_EQ(cdda_ring_figures().underflow_frames, 5u) << "not while CD audio is off";
}

TEST_F(SpuTest, CaptureWritesCdAndVoiceOutputInOrder) {
  wr(SPU_CTRL, 0x8000);
  put_ram(0x1000, block(0x00, 0x02, 0x77));  // loud, steady, repeating
  voice_setup(1, 0x1000);
  wr(SPU_KON_LO, 0x0002);
  const std::vector<int16_t> f = cd_frames(4, 0x1234, -0x1234);
  cdda_ring_push(f.data(), 4);
  frames(4);
  // Four frames wrote capture positions 0, 2, 4, 6.
  auto at = [](uint32_t a) { return int16_t(spu_ram()[a] | (spu_ram()[a + 1] << 8)); };
  for (uint32_t p = 0; p < 8; p += 2) {
    EXPECT_EQ(at(p), 0x1234);
    EXPECT_EQ(at(0x400 + p), -0x1234);
    EXPECT_EQ(at(0xC00 + p), 0) << "voice 3 is silent";
  }
  // Voice 1's raw output (before volume) follows its envelope: 0, then 0x3800 x sample.
  EXPECT_EQ(at(0x800), 0) << "the envelope starts at 0";
  EXPECT_NE(at(0x802), 0);
  EXPECT_EQ(g_spu.capture_pos, 8u);
}

TEST_F(SpuTest, VoiceMixAndMainVolumeClamp) {
  wr(SPU_CTRL, 0x8000);
  wr(SPU_MAIN_VOL_L, 0x3FFF);
  wr(SPU_MAIN_VOL_R, 0x2000);
  // Samples of 0x7000 (nibble 7, shift 0): every voice at full volume sums past the clamp.
  for (int v = 0; v < 4; ++v) {
    put_ram(0x1000 + 16 * v, block(0x00, 0x02, 0x77));
    voice_setup(v, 0x1000 + 16 * v);
  }
  wr(SPU_KON_LO, 0x000F);
  frames(8);
  const std::vector<uint32_t> out = take_output();
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(int16_t(out[7] & 0xFFFF), 32767 * 0x7FFE >> 15);
  EXPECT_EQ(int16_t(out[7] >> 16), 32767 * 0x4000 >> 15);
  EXPECT_GT(spu_stats().nonzero_frames, 0u);
  EXPECT_EQ(spu_stats().peak, 32767 * 0x7FFE >> 15);
}

}  // namespace
}  // namespace spu_test

namespace spu_test {
namespace {

TEST_F(SpuTest, DebugSnapshots) {
  wr(SPU_CTRL, 0xC0C1);
  wr(SPU_MAIN_VOL_L, 0x2000);
  wr(SPU_MAIN_VOL_R, 0x8000 | 0x10);
  wr(SPU_CD_VOL_L, 0x1234);
  wr(SPU_MBASE, 0x0F00);
  wr(SPU_IRQ_ADDR, 0x0200);
  wr(SPU_EON_HI, 0x0080);
  put_ram(0x1000, block(0x00, 0x02, 0x11));
  voice_setup(2, 0x1000, 0x0800);
  wr(2 * 16 + 0x2, 0x8000 | 0x7F);
  wr(SPU_KON_HI, 0x0000);
  wr(SPU_KON_LO, 0x0004);
  frames(3);

  SpuSummary sum;
  spu_get_summary(&sum);
  EXPECT_EQ(sum.ctrl, 0xC0C1);
  EXPECT_EQ(sum.active_mask, 0x4u);
  EXPECT_EQ(sum.main_l, 0x2000);
  EXPECT_EQ(sum.cd_l, 0x1234);
  EXPECT_EQ(sum.key_on_count, 1u);
  EXPECT_EQ(sum.render_frames, 3u);

  SpuStatus st;
  spu_get_status(&st);
  EXPECT_EQ(st.kon, 0x4u);
  EXPECT_EQ(st.eon, 0x800000u);
  EXPECT_EQ(st.reverb_on, 1);
  EXPECT_EQ(st.reverb_mbase, 0x7800u);
  EXPECT_EQ(st.irq_addr, 0x1000u);
  EXPECT_EQ(st.sweep_r_mask, 0x4u);
  EXPECT_EQ(st.sweep_l_mask, 0u);
  EXPECT_EQ(st.sweep_main, 2u);
  EXPECT_EQ(st.capture_pos, 6u);

  SpuVoiceSnapshot vs;
  spu_get_voices(2, &vs);
  EXPECT_EQ(vs.active, 1);
  EXPECT_EQ(vs.pitch, 0x0800);
  EXPECT_EQ(vs.start, 0x1000 / 8);
  EXPECT_EQ(vs.cur_addr, 0x1010u);
  EXPECT_EQ(vs.sample_idx, 1) << "half a sample per frame for three frames";
  EXPECT_EQ(vs.phase, 0x800);
  EXPECT_EQ(vs.vol_cur_l, 0x7FFE);
  spu_get_voices(24, &vs);
  EXPECT_EQ(vs.active, 0);
  spu_get_summary(nullptr);
}

// Bits 7-10 of the status follow the DMA side: the transfer mode of the
// control register raises the request (bit 7) and its direction (8 write,
// 9 read); bit 10 is busy while a channel-4 transfer runs. A program that
// waits for the request before starting its transfer, and for busy to drop
// after it, gets through.
TEST_F(SpuTest, StatusShowsTheDmaRequestAndBusyBits) {
  struct Case {
    uint16_t mode;
    uint16_t bits;
  } cases[] = {{0, 0}, {1, 0}, {2, 0x280}, {3, 0x180}};
  for (const Case& c : cases) {
    wr(SPU_CTRL, static_cast<uint16_t>(0x8000 | c.mode << 4));
    EXPECT_EQ(rd(SPU_STATUS) & 0x780, c.bits) << "mode " << c.mode;
    EXPECT_EQ(rd(SPU_STATUS) & 0x3F, (c.mode << 4) & 0x3F) << "the other bits stay";
  }

  wr(SPU_CTRL, 0x8000 | 2u << 4);
  dma_reset();
  dma_write32(0x1F8010F0, 0x00080000);  // channel 4 enabled
  dma_write32(0x1F8010C0, 0x1000);
  dma_write32(0x1F8010C4, 0x00010010);  // one block of 16 words
  dma_write32(0x1F8010C8, 0x01000201);  // from RAM, block mode, start
  EXPECT_EQ(rd(SPU_STATUS) & 0x400, 0x400) << "busy while the transfer runs";
  dma_advance(16 * 48);
  EXPECT_EQ(dma_read(0x1F8010C8) & 0x01000000u, 0u);
  EXPECT_EQ(rd(SPU_STATUS) & 0x400, 0) << "idle once it completed";
  dma_reset();
}

}  // namespace
}  // namespace spu_test
