// DMA controller: DICR, channel starts and completions, the advance, the state
// blob and the mod RAM writes, against recording endpoints.
#include "devices/dma.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/bus.h"
#include "core/exec_links.h"
#include "core/pages.h"
#include "dma_fixture.h"
#include "psx_runtime.h"

namespace dmatest {
namespace {

// CHCR bits: bit 24 starts a channel and reads back as busy, bit 0 selects the direction from RAM
// to the device, and bits 9-10 hold the mode, 1 for blocks and 2 for linked lists. With both mode
// bits 0 the transfer is in manual mode.
constexpr uint32_t kBusy = 1u << 24;
constexpr uint32_t kFromRam = 1;
constexpr uint32_t kBlock = 1u << 9;
constexpr uint32_t kList = 2u << 9;

// Channel numbers of the 'C' records in the trace, oldest first.
std::vector<uint32_t> completions() {
  uint64_t total = 0;
  // The total keeps counting past the ring's size, so the index is taken modulo DMA_TRACE_SIZE.
  // The result is oldest first only while the total fits in the ring, so the caller clears the
  // trace before a short run.
  const DmaTraceEntry* ring = dma_get_trace(&total);
  std::vector<uint32_t> out;
  for (uint64_t i = 0; ring && i < total; i++)
    if (ring[i % DMA_TRACE_SIZE].kind == 'C') out.push_back(ring[i % DMA_TRACE_SIZE].ch);
  return out;
}

using Dicr = DmaTest;

TEST_F(Dicr, WritableBitsAndComputedMasterFlag) {
  // Of the ones written, bits 0-6, 15 and 16-23 stick. A one in the flag bits 24-30 acknowledges,
  // so they read 0, and bit 31 is computed: here bit 15 alone forces it.
  dma_write32(kDicr, 0xFFFFFFFF);
  EXPECT_EQ(dma_read(kDicr), 0x80FF807Fu) << "bits 7-14 and 24-30 not writable; bit 31 from bit 15";
  EXPECT_EQ(g_i_stat, 1u << 3) << "setting bit 15 raises at once";
  g_i_stat = 0;
  dma_write32(kDicr, 0x00FF807F);
  EXPECT_EQ(g_i_stat, 0u) << "the master flag was already 1";
  dma_write32(kDicr, 0x00800000);
  EXPECT_EQ(dma_read(kDicr), 0x00800000u);
  // 16-bit lane write: only the written lanes change.
  dma_write(kDicr, 0x00000011, 0x0000FFFF);
  EXPECT_EQ(dma_read(kDicr), 0x00800011u);
}

TEST_F(Dicr, FlagsAreSetAtCompletionAndAcknowledgedByWritingOne) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  // Channel n has its enable at bit 16+n and its flag at bit 24+n, so channel 6 uses bits 22 and
  // 30.
  dma_write32(kDicr, 0x00800000 | (1u << 22));  // master enable, ch6 enable
  start(6, 0x100, 4, kBusy | (1u << 28));
  EXPECT_EQ(dma_read(kDicr), 0x80800000u | (1u << 22) | (1u << 30));
  EXPECT_EQ(g_i_stat, 1u << 3);
  // Writing 0 in a flag bit leaves it; writing 1 clears it.
  dma_write32(kDicr, 0x00800000 | (1u << 22));
  EXPECT_EQ(dma_read(kDicr) >> 24, 0xC0u);
  dma_write32(kDicr, 0x00800000 | (1u << 22) | (1u << 30));
  EXPECT_EQ(dma_read(kDicr), 0x00800000u | (1u << 22));
}

TEST_F(Dicr, TwoCompletionsRaiseOnceUntilAcknowledged) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  dma_write32(kDicr, 0x00800000 | (1u << 22) | (1u << 21));
  start(6, 0x100, 4, kBusy);
  start(5, 0x200, 4, kBusy);
  EXPECT_EQ(dma_read(kDicr) >> 24, 0x80u | 0x60u);
  EXPECT_EQ(g_i_stat, 1u << 3);
  g_i_stat = 0;
  start(6, 0x100, 4, kBusy);
  EXPECT_EQ(g_i_stat, 0u) << "a flag added while the master flag is 1 raises nothing";
  // Clearing both flags in one write also drops bit 31, and only then can the next completion make
  // it rise again. The interrupt follows that rise, not the individual flag.
  dma_write32(kDicr, 0x00800000 | (1u << 22) | (1u << 21) | (3u << 29));  // acknowledge both
  start(6, 0x100, 4, kBusy);
  EXPECT_EQ(g_i_stat, 1u << 3);
}

TEST_F(Dicr, CompletionWithoutEnableSetsNoFlag) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  dma_write32(kDicr, 1u << 22);  // channel enabled but no master enable
  start(6, 0x100, 4, kBusy);
  EXPECT_EQ(dma_read(kDicr), 1u << 22);
  EXPECT_EQ(g_i_stat, 0u);
}

using Channels = DmaTest;

TEST_F(Channels, BusyWhileDisabledStaysIdleUntilWrittenAgain) {
  // DPCR has four bits per channel and the top one is the enable, bit 27 for channel 6. Its digit
  // in 0x07654321 is 7, a priority without the enable.
  dma_write32(kDpcr, 0x07654321 & ~(8u << 24));  // disable channel 6
  start(6, 0x100, 4, kBusy);
  EXPECT_EQ(dma_read(chcr(6)) & kBusy, kBusy);
  EXPECT_EQ(ram_read(0x100), 0u);
  dma_write32(kDpcr, 0x07654321 | (8u << 24));
  EXPECT_EQ(dma_read(chcr(6)) & kBusy, kBusy) << "enabling later starts nothing";
  EXPECT_EQ(ram_read(0x100), 0u);
  dma_write32(chcr(6), kBusy);
  EXPECT_EQ(dma_read(chcr(6)) & kBusy, 0u);
  EXPECT_EQ(ram_read(0x100), 0xFCu);
}

TEST_F(Channels, OrderingTableClear) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  // The channel writes downwards from MADR, pointing each word at the one 4 bytes below: 0x100
  // gets 0xFC, 0xFC gets 0xF8, 0xF8 gets 0xF4. The fourth and last word gets the end mark
  // 0xFFFFFF, and 0xF0 lies beyond the count.
  start(6, 0x100, 4, kBusy | 2 | kFromRam);  // direction and step are ignored
  EXPECT_EQ(ram_read(0x100), 0xFCu);
  EXPECT_EQ(ram_read(0xFC), 0xF8u);
  EXPECT_EQ(ram_read(0xF8), 0xF4u);
  EXPECT_EQ(ram_read(0xF4), 0xFFFFFFu);
  EXPECT_EQ(ram_read(0xF0), 0u);
  EXPECT_EQ(dma_read(madr(6)), 0x100u) << "MADR stays";
  EXPECT_EQ(dma_read(chcr(6)) & (kBusy | (1u << 28)), 0u);
}

TEST_F(Channels, GpuBlockCountsAsTheyStandSpuTreatsZeroAs0x10000) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  // BCR holds the block size in its low half and the number of blocks in its high half, so
  // 0x00010000 is one block of size 0. The GPU channel multiplies them as they are and gets no
  // words.
  start(2, 0x1000, 0x00010000, kBusy | kBlock | kFromRam);
  EXPECT_TRUE(g_ep.gp0.empty());
  EXPECT_EQ(dma_read(chcr(2)) & kBusy, 0u) << "zero words complete at once";

  start(4, 0x1000, 0x00010000, kBusy | kBlock | kFromRam);
  // Size 0 counts as 0x10000 here, giving 0x10000 words or 0x40000 bytes. The words and the final
  // MADR are in place right after the start, before any cycle has passed.
  EXPECT_EQ(g_ep.spu_in.size(), 0x10000u);
  EXPECT_EQ(dma_read(madr(4)), 0x1000u + 0x40000u);
}

TEST_F(Channels, GpuBlockFromRamFeedsGp0WithSourceAddresses) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  for (uint32_t i = 0; i < 6; i++) ram_write(0x2000 + 4 * i, 0xA0 + i);
  start(2, 0x80002000, 0x00020003, kBusy | kBlock | kFromRam);  // BA 2 x BS 3
  ASSERT_EQ(g_ep.gp0.size(), 6u);
  for (uint32_t i = 0; i < 6; i++) {
    EXPECT_EQ(g_ep.gp0[i].first, 0x2000u + 4 * i);
    EXPECT_EQ(g_ep.gp0[i].second, 0xA0u + i);
  }
  EXPECT_EQ(dma_read(madr(2)), 0x2018u);
  EXPECT_EQ(dma_read(chcr(2)) & kBusy, kBusy) << "completion is timed, one cycle per word";
  // The six cycles delay only the clearing of busy; the words themselves went out during the
  // start.
  EXPECT_EQ(dma_event_deadline(), 6u);
  dma_advance(5);
  EXPECT_EQ(dma_read(chcr(2)) & kBusy, kBusy);
  dma_advance(1);
  EXPECT_EQ(dma_read(chcr(2)) & kBusy, 0u);
}

TEST_F(Channels, GpuTowardsRam) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  start(2, 0x3000, 0x00010002, kBusy | kBlock);
  EXPECT_EQ(ram_read(0x3000), 0x1000u);
  EXPECT_EQ(ram_read(0x3004), 0x1001u);
  // Manual mode and linked lists towards RAM move nothing and complete at once.
  start(2, 0x3000, 5, kBusy);
  EXPECT_EQ(dma_read(chcr(2)) & kBusy, 0u);
  start(2, 0x3000, 5, kBusy | kList);
  EXPECT_EQ(dma_read(chcr(2)) & kBusy, 0u);
  // The GPU endpoint hands out counting words from 0x1000. The block transfer took two, so 0x1002
  // shows that the manual and list starts read none.
  EXPECT_EQ(g_ep.gpu_read_next, 0x1002u);
}

TEST_F(Channels, SpuTransferCompletes768CyclesLater) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  for (uint32_t i = 0; i < 16; i++) ram_write(0x4000 + 4 * i, i);
  start(4, 0x4000, 0x00010010, kBusy | kBlock | kFromRam);
  ASSERT_EQ(g_ep.spu_in.size(), 16u);
  EXPECT_EQ(g_ep.spu_in[15], 15u);
  ASSERT_EQ(g_ep.events.size(), 1u);
  EXPECT_EQ(g_ep.events[0], "audio 8 16 16384");
  // The cost is 48 cycles per word, and 16 words make 768.
  EXPECT_EQ(dma_event_deadline(), 768u);
  dma_advance(767);
  EXPECT_EQ(dma_read(chcr(4)) & kBusy, kBusy);
  dma_advance(1);
  EXPECT_EQ(dma_read(chcr(4)) & kBusy, 0u);
  // From the SPU into RAM.
  start(4, 0x5000, 0x00010002, kBusy | kBlock);
  // The SPU endpoint counts up from 0x5000, so the second word is 0x5001; a stored address would
  // read 0x5004 there.
  EXPECT_EQ(ram_read(0x5000), 0x5000u);
  EXPECT_EQ(ram_read(0x5004), 0x5001u);
  EXPECT_EQ(g_ep.events.back(), "audio 11 2 20480");
}

TEST_F(Channels, SandboxCompletesAtOnce) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  // With the flag set a start leaves no completion pending. Without it these two transfers would
  // stay busy for 768 and 16 cycles, and the deadline below would not be 0xFFFFFFFF, the value for
  // nothing due.
  g_timing_sandbox_active = 1;
  start(4, 0x4000, 0x00010010, kBusy | kBlock | kFromRam);
  start(2, 0x4000, 0x00010010, kBusy | kBlock | kFromRam);
  g_timing_sandbox_active = 0;
  EXPECT_EQ(dma_read(chcr(4)) & kBusy, 0u);
  EXPECT_EQ(dma_read(chcr(2)) & kBusy, 0u);
  EXPECT_EQ(dma_event_deadline(), 0xFFFFFFFFu);
}

TEST_F(Channels, PioReadsOrZeroes) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  ram_write(0x6000, 0x1111);
  ram_write(0x6004, 0x2222);
  // From RAM the transfer leaves memory as it was; towards RAM it stores zeros. MADR is given
  // again for the second start, which moves it on by two words to 0x6008.
  start(5, 0x6000, 2, kBusy | kFromRam);
  EXPECT_EQ(ram_read(0x6000), 0x1111u);
  start(5, 0x6000, 2, kBusy);
  EXPECT_EQ(ram_read(0x6000), 0u);
  EXPECT_EQ(ram_read(0x6004), 0u);
  EXPECT_EQ(dma_read(madr(5)), 0x6008u);
}

TEST_F(Channels, CdTowardsTheDriveOnlyClearsBusy) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  // The master enable and the seven channel enables are set, so an ordinary completion would show
  // up as a flag and an interrupt. Here bits 24 and 28 of CHCR clear without either.
  dma_write32(kDicr, 0x00FF0000);
  start(3, 0x1000, 4, kBusy | (1u << 28) | kFromRam);
  EXPECT_EQ(dma_read(chcr(3)), kFromRam);
  EXPECT_EQ(dma_read(kDicr), 0x00FF0000u);
  EXPECT_EQ(g_i_stat, 0u);
}

TEST_F(Channels, CdMovesOneWordPerCycleAndLogsTheRead) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  for (uint32_t i = 0; i < 4; i++) g_ep.cd_words.push_back(0xC0 + i);
  ram_tracking_reset();
  start(3, 0x80010000, 4, kBusy);
  EXPECT_EQ(dma_cd_transfer_active(), 1);
  dma_advance(3);
  EXPECT_EQ(ram_read(0x10008), 0xC2u);
  EXPECT_EQ(ram_read(0x1000C), 0u);
  EXPECT_EQ(dma_read(chcr(3)) & kBusy, kBusy);
  dma_advance(1);
  EXPECT_EQ(ram_read(0x1000C), 0xC3u);
  EXPECT_EQ(dma_read(chcr(3)) & kBusy, 0u);
  EXPECT_EQ(dma_read(madr(3)), 0x10010u);
  EXPECT_EQ(ram_changed_pages_word(0) & (1u << 0x10), 1u << 0x10) << "the RAM page is marked as changed";
  const uint64_t n = cd_read_log_count();
  // The log keeps the destination without its segment bits and the size in bytes, 16 for 4 words.
  // A valid index is below the count; asking for the count itself yields sector -1.
  ASSERT_GE(n, 1u);
  int32_t lba;
  uint32_t dest, size;
  cd_read_log_get(n - 1, &lba, &dest, &size);
  EXPECT_EQ(lba, 1234);
  EXPECT_EQ(dest, 0x10000u);
  EXPECT_EQ(size, 16u);
  cd_read_log_get(n, &lba, &dest, &size);
  EXPECT_EQ(lba, -1);

  uint64_t hist_total = 0;
  const DmaCdHistoryEntry* hist = dma_get_cdrom_history(&hist_total);
  ASSERT_NE(hist, nullptr);
  const DmaCdHistoryEntry& e = hist[(hist_total - 1) % DMA_CD_HISTORY_SIZE];
  EXPECT_EQ(e.moved_words, 4u);
  EXPECT_EQ(e.first16[3], 0xC3u);
  EXPECT_EQ(e.completed, 1);
}

TEST_F(Channels, CdReadsThatLeaveNoReadLogRecord) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  struct Case {
    const char* name;
    uint32_t madr, bcr, chcr;
    // Words per sector as the drive reports them, which serve as the length when BCR gives none.
    // With 0 here, the zero count case really has no words to move.
    uint32_t sector_words;
  };
  const Case cases[] = {
      {"start in 0x1C0000-0x1FFFFF", 0x1C0000, 2, kBusy, 0},
      {"step bit", 0x20000, 2, kBusy | 2, 0},
      {"zero count", 0x20000, 0, kBusy, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g_ep.cd_words = {1, 2};
    g_ep.cd_words_per_sector = k.sector_words;
    const uint64_t before = cd_read_log_count();
    start(3, k.madr, k.bcr, k.chcr);
    dma_advance(10);
    EXPECT_EQ(dma_read(chcr(3)) & kBusy, 0u);
    EXPECT_EQ(cd_read_log_count(), before);
  }
}

// The drive does not hold a transfer back: a transfer started while its
// buffer holds no sector, or asking more words than the sector has, completes
// one word per cycle with zeros for what is missing, and raises the
// completion's flag and interrupt (a program busy-waiting on CHCR would hang
// otherwise).
TEST_F(Channels, CdWithoutDataCompletesWithZeros) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  dma_write32(kDicr, 0x00880000);  // master and channel 3 enabled
  struct Case {
    const char* name;
    bool ready;
    // In the first case 7 and 8 are queued but the drive is not ready, so neither may reach RAM.
    // In the second the drive is ready and only the first word is real.
    std::deque<uint32_t> words;
  } cases[] = {{"no sector", false, {7, 8}}, {"a short sector", true, {7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_i_stat = 0;
    g_ep.cd_ready = c.ready;
    g_ep.cd_words = c.words;
    // A pattern other than 0 tells stored zeros apart from RAM that was never written.
    ram_write(0x30000, 0xEEEEEEEE);
    ram_write(0x30004, 0xEEEEEEEE);
    start(3, 0x30000, 2, kBusy);
    EXPECT_EQ(dma_event_deadline(), 1u);
    dma_advance(1);
    EXPECT_EQ(ram_read(0x30000), c.ready ? 7u : 0u);
    EXPECT_EQ(dma_read(chcr(3)) & kBusy, kBusy) << "one word per cycle";
    dma_advance(1);
    EXPECT_EQ(ram_read(0x30004), 0u);
    EXPECT_EQ(dma_read(chcr(3)) & kBusy, 0u);
    EXPECT_EQ(dma_read(kDicr) & (1u << 27), 1u << 27);
    EXPECT_EQ(g_i_stat & 8, 8u);
    // Without this acknowledgement bit 31 would stay up, and the next case's completion would
    // raise no interrupt.
    dma_write32(kDicr, 0x00880000 | (1u << 27));
  }
}

TEST_F(Channels, MdecInputRunsAndOutputCosts14CyclesPerWord) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  for (uint32_t i = 0; i < 8; i++) ram_write(0x8000 + 4 * i, 0x100 + i);
  // The limit is below the five cycles advanced next, yet five words must arrive, so one advance
  // has to offer the MDEC the rest after a partial take.
  g_ep.mdec_take_limit = 3;
  start(0, 0x8000, 0x00010008, kBusy | kBlock | kFromRam);
  EXPECT_EQ(g_ep.events[0], "mdec in start 32768");
  dma_advance(5);
  ASSERT_EQ(g_ep.mdec_in.size(), 5u);
  dma_advance(100);
  ASSERT_EQ(g_ep.mdec_in.size(), 8u);
  EXPECT_EQ(g_ep.mdec_in[7], 0x107u);
  EXPECT_EQ(g_ep.events.back(), "mdec in done 32800 8");
  EXPECT_EQ(dma_read(chcr(0)) & kBusy, 0u);

  g_ep.mdec_out = {11, 22, 33};
  start(1, 0x9000, 0x00010003, kBusy | kBlock);
  EXPECT_EQ(dma_event_deadline(), 14u);
  dma_advance(13);
  EXPECT_EQ(ram_read(0x9000), 0u);
  dma_advance(1);
  EXPECT_EQ(ram_read(0x9000), 11u);
  // Two more words at 14 cycles each. The end address in the event, 36876, is 0x900C: 0x9000 plus
  // three words.
  dma_advance(28);
  EXPECT_EQ(ram_read(0x9008), 33u);
  EXPECT_EQ(dma_read(chcr(1)) & kBusy, 0u);
  EXPECT_EQ(g_ep.events.back(), "mdec out done 36876 3");
}

// With nothing decoded and nothing being decoded the output channel still
// completes, as the console's does: what the MDEC holds first, zeros for the
// rest, and the completion's flag and interrupt. While a command collects its
// parameters or the input channel runs, it waits for the pixels instead.
TEST_F(Channels, MdecOutputWithNothingToReadCompletesWithZeros) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  dma_write32(kDicr, 0x00820000);  // master and channel 1 enabled
  struct Case {
    const char* name;
    std::deque<uint32_t> held;
  } cases[] = {{"nothing decoded", {}}, {"fewer words than asked", {11, 22}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_i_stat = 0;
    for (uint32_t i = 0; i < 4; i++) ram_write(0x9000 + 4 * i, 0xEEEEEEEE);
    g_ep.mdec_out = c.held;
    start(1, 0x9000, 0x00010004, kBusy | kBlock);
    dma_advance(4 * 14);
    EXPECT_EQ(dma_read(chcr(1)) & kBusy, 0u);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(ram_read(0x9000 + 4 * i), i < c.held.size() ? c.held[i] : 0u) << i;
    EXPECT_EQ(dma_read(kDicr) & (1u << 25), 1u << 25);
    EXPECT_EQ(g_i_stat & 8, 8u);
    dma_write32(kDicr, 0x00820000 | (1u << 25));
  }

  g_ep.mdec_busy = true;  // a decode is collecting: its pixels will come
  ram_write(0x9000, 0xEEEEEEEE);
  start(1, 0x9000, 0x00010001, kBusy | kBlock);
  // A waiting output channel sets no deadline, since nothing tells when the pixels will come. It
  // stays busy and leaves RAM alone however many cycles pass, then resumes without another CHCR
  // write.
  EXPECT_EQ(dma_event_deadline(), 0xFFFFFFFFu);
  dma_advance(100);
  EXPECT_EQ(dma_read(chcr(1)) & kBusy, kBusy);
  EXPECT_EQ(ram_read(0x9000), 0xEEEEEEEEu);
  g_ep.mdec_busy = false;
  g_ep.mdec_out = {77};
  dma_advance(14);
  EXPECT_EQ(ram_read(0x9000), 77u);
  EXPECT_EQ(dma_read(chcr(1)) & kBusy, 0u);
}

TEST_F(Channels, MdecWrongDirectionFinishesAtOnce) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  start(0, 0x8000, 0x00010008, kBusy | kBlock);  // towards RAM on the input channel
  EXPECT_EQ(dma_event_deadline(), 1u);
  dma_advance(1);
  EXPECT_EQ(dma_read(chcr(0)) & kBusy, 0u);
  EXPECT_TRUE(g_ep.mdec_in.empty());
}

TEST_F(Channels, CompletionsInOneAdvanceComeInChannelOrder) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  dma_clear_trace();
  g_ep.mdec_out = {5};
  g_ep.cd_words = {9};
  start(4, 0x4000, 0x00010001, kBusy | kBlock | kFromRam);  // pending: 48 cycles
  start(3, 0x30000, 1, kBusy);
  start(1, 0x9000, 1, kBusy);
  start(0, 0x8000, 1, kBusy | kFromRam);
  ram_write(0x7000, 0x00FFFFFF);  // one empty node ending the list
  g_event_step_suppressed = 1;    // leave the walk to the advance below
  start(2, 0x7000, 0, kBusy | kList | kFromRam);
  g_event_step_suppressed = 0;
  // Channels 0 and 3 need one cycle for their single word, channel 1 needs 14 and channel 4 needs
  // 48. By due time 3 would come before 1, and by start order 4 would come first, so only ordering
  // by channel number gives the wanted list.
  dma_advance(48);
  const std::vector<uint32_t> want{0, 1, 2, 3, 4};
  EXPECT_EQ(completions(), want);
}

TEST_F(Channels, CancelStopsWithoutFlag) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  dma_write32(kDicr, 0x00FF0000 | 0x00800000);
  start(4, 0x4000, 0x00010010, kBusy | kBlock | kFromRam);
  // A write with bit 24 clear withdraws the pending completion. The 1000 cycles below run well
  // past the 768 at which it was due.
  dma_write32(chcr(4), kBlock | kFromRam);
  EXPECT_EQ(dma_event_deadline(), 0xFFFFFFFFu);
  dma_advance(1000);
  EXPECT_EQ(dma_read(kDicr) >> 24, 0u);
  EXPECT_EQ(g_i_stat, 0u);
  // A CHCR write that does not touch bit 24 starts nothing.
  dma_write(chcr(4), 0x00000003, 0x000000FF);
  EXPECT_EQ(dma_read(chcr(4)) & kBusy, 0u);
}

// EXPECT_EXIT runs its statement in a child process, so the exit with code 3 ends only the child,
// and the test goes on with its own controller state.
TEST_F(Channels, InsaneLengthStopsTheProgram) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  // BS 0x10 x BA 0x8001 = 0x80010 words.
  EXPECT_EXIT(start(4, 0x1000, 0x80010010, kBusy | kBlock | kFromRam), ::testing::ExitedWithCode(3),
              "fatal: DMA ch4 insane transfer length 0x80010 words \\(MADR=0x00001000 BCR=0x80010010 "
              "CHCR=0x01000201\\)");
  // The CD-ROM's own count (BS 0) is guarded too.
  g_ep.cd_words_per_sector = 0x80001;
  EXPECT_EXIT(start(3, 0x1000, 0, kBusy), ::testing::ExitedWithCode(3),
              "fatal: DMA ch3 insane transfer length 0x80001 words");
  // Exactly 0x80000 words is allowed.
  start(4, 0x1000, 0x00080000, kBusy | kBlock | kFromRam);
  // Size 0 counts as 0x10000 on this channel, so 8 blocks make 0x80000 words.
  EXPECT_EQ(g_ep.spu_in.size(), 0x80000u);
}

using DmaState = DmaTest;

std::vector<uint8_t> save() {
  std::vector<uint8_t> blob(dma_state_size());
  dma_state_save(blob.data());
  return blob;
}

TEST_F(DmaState, RoundTripsAtItsExactSize) {
  // The offsets below belong to this size: the pending records take 9 bytes per channel from 190,
  // and seven of them end at 253. Widening any field would shift what follows it.
  ASSERT_EQ(dma_state_size(), 253u);
  dma_write32(kDpcr, 0x0FFFFFFF);
  dma_write32(kDicr, 0x00840000);
  g_ep.cd_words = {1, 2, 3};
  start(3, 0x30000, 8, kBusy);
  dma_advance(2);
  start(4, 0x4000, 0x00010010, kBusy | kBlock | kFromRam);
  ram_write(0x7000, 0x00FFFFFF);
  // Holding the walk back keeps it active in the blob; otherwise the start would run through the
  // one-node list at once.
  g_event_step_suppressed = 1;
  start(2, 0x7000, 0, kBusy | kList | kFromRam);
  g_event_step_suppressed = 0;
  const std::vector<uint8_t> a = save();
  // Fields at their fixed offsets.
  uint32_t v;
  std::memcpy(&v, &a[84], 4);
  EXPECT_EQ(v, 0x0FFFFFFFu);
  std::memcpy(&v, &a[88], 4);
  EXPECT_EQ(v, 0x00840000u);
  EXPECT_EQ(a[128], 1) << "CD record active";
  // The record opens with two single bytes, followed by the total at +2 and the remaining words at
  // +6. Two of the eight words have moved, which leaves 6.
  std::memcpy(&v, &a[128 + 6], 4);
  EXPECT_EQ(v, 6u) << "CD remaining words";
  EXPECT_EQ(a[146], 1) << "walk active";
  std::memcpy(&v, &a[146 + 4], 4);
  EXPECT_EQ(v, 0x7000u) << "walk first";
  EXPECT_EQ(a[190 + 4 * 9], 1) << "pending record of channel 4";

  dma_reset();
  ASSERT_EQ(dma_state_load(a.data(), a.size()), 1);
  EXPECT_EQ(save(), a);
  // The restored transfers must be scheduled again as well: the CD's next word is due in one
  // cycle, long before channel 4's completion.
  EXPECT_EQ(dma_event_deadline(), 1u);
}

TEST_F(DmaState, RefusedBlobsLeaveTheControllerUnchanged) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  start(4, 0x4000, 0x00010010, kBusy | kBlock | kFromRam);
  std::vector<uint8_t> good = save();
  dma_reset();
  // This value is not in the good blob, so a load that stored anything before refusing would show
  // in the comparisons with the saved state.
  dma_write32(madr(5), 0x1234);
  const std::vector<uint8_t> before = save();

  EXPECT_EQ(dma_state_load(nullptr, 253), 0);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_EQ(dma_state_load(good.data(), 252), 0);
  EXPECT_EQ(dma_state_load(longer.data(), longer.size()), 0);
  EXPECT_EQ(save(), before);

  struct Damage {
    const char* name;
    size_t offset;
    uint32_t value;
    int width;
  };
  // The good blob has only channel 4 pending, so the MDEC, CD and walk counts are 0 and a single
  // field is enough to break a rule: 10 remaining exceeds a total of 0. A walk count of 256 cannot
  // come from a node header, whose count has 8 bits.
  const Damage damages[] = {
      {"walk index beyond count", 146 + 4 + 4 * 4, 5, 4},  // index 5, count 0
      {"walk state 4", 147, 4, 1},
      {"walk count above one header", 146 + 4 + 3 * 4, 256, 4},
      {"mdec remaining above total", 92 + 2 + 4, 10, 4},
      {"cd remaining above total", 128 + 2 + 4, 10, 4},
      {"cd start outside RAM", 128 + 2 + 12, 0x00F00000, 4},
      {"cd transfer longer than the length guard", 128 + 2, 0x80001, 4},
      {"mdec transfer longer than the length guard", 110 + 2, 0x100000, 4},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> bad = good;
    std::memcpy(&bad[d.offset], &d.value, d.width);
    EXPECT_EQ(dma_state_load(bad.data(), bad.size()), 0);
    // The load has to check the blob before it stores any of it; otherwise fields ahead of the
    // damaged one would already have changed the controller.
    EXPECT_EQ(save(), before);
  }
}

using Inject = DmaTest;

TEST_F(Inject, ChecksItsArgumentsAndWritesLikeACdTransfer) {
  const uint32_t words[2] = {0xAAAA5555, 0x12345678};
  EXPECT_EQ(dma_inject_ram_write(0x1002, words, 8, 1), 0) << "unaligned address";
  EXPECT_EQ(dma_inject_ram_write(0x1000, words, 6, 1), 0) << "unaligned length";
  EXPECT_EQ(dma_inject_ram_write(0x1000, nullptr, 8, 1), 0);
  EXPECT_EQ(dma_inject_ram_write(g_ram_size - 4, words, 8, 1), 0) << "past the end of RAM";
  EXPECT_EQ(dma_inject_ram_write(0x1000, nullptr, 0, 1), 1);
  const uint64_t before = cd_read_log_count();
  ram_tracking_reset();
  EXPECT_EQ(dma_inject_ram_write(0x80001000, words, 8, 77), 1);
  // Address 0x1000 lies in page 1 of 4 KB pages, hence bit 1.
  EXPECT_EQ(ram_changed_pages_word(0) & 2u, 2u);
  EXPECT_EQ(ram_read(0x1000), 0xAAAA5555u);
  EXPECT_EQ(ram_read(0x1004), 0x12345678u);
  ASSERT_EQ(cd_read_log_count(), before + 1);
  int32_t lba;
  uint32_t dest, size;
  cd_read_log_get(before, &lba, &dest, &size);
  EXPECT_EQ(lba, 77);
  EXPECT_EQ(dest, 0x1000u);
  EXPECT_EQ(size, 8u);
  // Both writes succeed but add no log record: one starts in the range 0x1C0000-0x1FFFFF, as in
  // the CD cases, and the other carries sector -1.
  EXPECT_EQ(dma_inject_ram_write(0x1C0000, words, 8, 78), 1);
  EXPECT_EQ(dma_inject_ram_write(0x2000, words, 8, -1), 1);
  EXPECT_EQ(cd_read_log_count(), before + 1);
  // An injection must leave the depth and the current channel at their values outside a transfer.
  EXPECT_EQ(g_dma_depth, 0);
  EXPECT_EQ(g_dma_cur_channel, -1);
}

}  // namespace
}  // namespace dmatest
