// A homebrew guest program builds an ordering table, clears it with DMA
// channel 6 and starts a linked-list DMA on channel 2; run by the interpreter
// through the real bus, its packets reach GP0 through the walk, at one cycle per
// header and per packet word, before the starting store returns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/psxexe.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/env.h"
#include "core/events.h"
#include "core/pages.h"
#include "core/sched.h"
#include "devices/dma.h"
#include "dma_fixture.h"
#include "guest/dma_ot/dma_ot_layout.h"
#include "support/test_support.h"

namespace dmatest {
namespace {

class GuestOrderingTable : public DmaTest {
 protected:
  CpuContext ctx{};
  uint32_t entry = 0, break_pc = 0;

  void SetUp() override {
    DmaTest::SetUp();
    env_cache_reset();
    timing_reset();
    safepoint_reset();
    ram_tracking_reset();
    g_overlay_region_floor = 0x10000;  // no compiled code: every page is interpreted
    g_game_text_lo = 0x10000;
    g_next_event_cycle = 0;
    ctx.pending_load_reg = CPU_NO_REG;
    ctx.read32 = bus_read32;
    ctx.write32 = bus_write32;
    ctx.read16 = bus_read16;
    ctx.write16 = bus_write16;
    ctx.read8 = bus_read8;
    ctx.write8 = bus_write8;

    std::string message;
    const PsxExeImage img = psxexe_load_file(qrtest::guest_program("dma_ot.exe").string(), message);
    ASSERT_TRUE(img.valid) << message;
    const uint32_t load = psxexe_header_word(img.header, kPsxExeLoadAddressOffset);
    std::memcpy(g_ram_base + (load & 0x1FFFFF), img.payload.data(), img.payload.size());
    entry = psxexe_header_word(img.header, kPsxExeEntryOffset);
    ctx.gpr[28] = psxexe_header_word(img.header, kPsxExeGpOffset);
    const uint32_t sp = psxexe_header_word(img.header, kPsxExeStackOffset);
    ctx.gpr[29] = sp ? sp : 0x801FFFF0u;
    const uint32_t brk = (DMA_OT_BREAK_CODE << 16) | 0x0D;
    for (size_t off = 0; off + 4 <= img.payload.size(); off += 4) {
      uint32_t w;
      std::memcpy(&w, img.payload.data() + off, 4);
      if (w == brk) break_pc = load + uint32_t(off);
    }
    ASSERT_NE(break_pc, 0u) << "the program's final break";
  }
  void TearDown() override {
    timing_reset();
    safepoint_reset();
    DmaTest::TearDown();
  }

  void run_to_break() {
    uint32_t pc = entry;
    while (pc != 0 && pc != break_pc) {
      if (!dispatch_call(&ctx, pc, break_pc)) dispatch_miss(&ctx, pc, pc & 0x1FFFFFFFu);
      pc = ctx.pc;
    }
  }
  static uint32_t result(int i) { return ram_read(DMA_OT_RESULTS_ADDR + 4 * uint32_t(i)); }
};

TEST_F(GuestOrderingTable, PacketsReachGp0InDepthOrderAtTheWalksCost) {
  DmaHoldTotals before{};
  dma_get_hold_stats(&before);
  run_to_break();
  ASSERT_EQ(result(DMA_OT_R_DONE), DMA_OT_DONE_MAGIC);
  EXPECT_EQ(result(DMA_OT_R_CHCR) & (1u << 24), 0u) << "the store returned after the walk";
  EXPECT_EQ(result(DMA_OT_R_MADR), 0xFFFFFFu);

  // Expected GP0 traffic: the triangle (linked last at depth 5), the sprite,
  // then the fill at depth 2, each word from its packet in RAM.
  std::vector<std::pair<uint32_t, uint32_t>> want;
  auto add = [&](uint32_t packet, const uint32_t* words, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) want.push_back({(packet & 0x1FFFFF) + 4 + 4 * i, words[i]});
  };
  add(result(DMA_OT_R_TRI), dma_ot_tri, 4);
  add(result(DMA_OT_R_SPRITE), dma_ot_sprite, 2);
  add(result(DMA_OT_R_FILL), dma_ot_fill, 3);
  EXPECT_EQ(g_ep.gp0, want);

  // The ordering table as the program left it: cleared downwards, with the
  // packets in front of their depths' links.
  const uint32_t table = result(DMA_OT_R_TABLE) & 0x1FFFFF;
  EXPECT_EQ(ram_read(table), 0xFFFFFFu);
  EXPECT_EQ(ram_read(table + 4 * DMA_OT_SPRITE_DEPTH), (result(DMA_OT_R_TRI) & 0xFFFFFF));

  // One cycle per header (8 table entries and 3 packets) and per word (9).
  DmaHoldTotals after{};
  const DmaHoldEntry* ring = dma_get_hold_stats(&after);
  ASSERT_EQ(after.count, before.count + 1);
  const DmaHoldEntry& hold = ring[before.count % DMA_HOLD_RING_SIZE];
  EXPECT_EQ(hold.words, DMA_OT_LEN + 3u + 9u);
  EXPECT_EQ(hold.held_cycles, DMA_OT_LEN + 3u + 9u);
  EXPECT_EQ(hold.still_active, 0);
  DmaOtStats stats{};
  dma_get_ot_stats(&stats);
  EXPECT_EQ(stats.last_nodes, DMA_OT_LEN + 3u);
  EXPECT_EQ(stats.last_words, DMA_OT_LEN + 3u + 9u);
}

}  // namespace
}  // namespace dmatest
