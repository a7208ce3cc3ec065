// The GPU linked-list walk: its cycle costs, aborts and cancels, and the CPU
// hold that runs the event scheduler inside the store that started it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bus.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "devices/dma.h"
#include "devices/dma_gpu_list.h"
#include "devices/timers.h"
#include "dma_fixture.h"
#include "gpu/gpu.h"
#include "psx_runtime.h"

namespace dmatest {
namespace {

constexpr uint32_t kBusy = 1u << 24;
// Sync mode 2, the linked list, with bit 0 for the direction from RAM to the device. Together with
// the start bit this makes 0x01000401.
constexpr uint32_t kListFromRam = (2u << 9) | 1;

// ---- the walker alone, with its own operations table ----
struct Recorded {
  std::vector<std::string> calls;
  std::vector<uint32_t> memory = std::vector<uint32_t>(64, 0);
};
Recorded* g_rec = nullptr;

uint32_t rec_read(uint32_t, uint32_t a) {
  // The memory is 64 words and addresses wrap, so 0x40 is word 16 and 0x100 is word 0 again.
  return g_rec->memory[(a / 4) % 64];
}
void rec_node(uint32_t, uint32_t node, uint32_t header) {
  g_rec->calls.push_back("node " + std::to_string(node) + " " + std::to_string(header >> 24));
}
int rec_words(uint32_t, uint32_t node, uint32_t words) {
  g_rec->calls.push_back("words " + std::to_string(node) + " " + std::to_string(words));
  return 1;
}
void rec_gp0(uint32_t, uint32_t a, uint32_t w) {
  g_rec->calls.push_back("gp0 " + std::to_string(a) + " " + std::to_string(w));
}
void rec_done(uint32_t, int aborted) {
  g_rec->calls.push_back(aborted ? "aborted" : "done");
}
const DmaListOps kRecOps{nullptr, rec_read, rec_node, rec_words, rec_gp0, rec_done};

// A chain that loops on itself runs to the node budget; its host cost is
// bounded too. With no host budget at all the walk ends at the first look at
// the clock (after 64 nodes), aborted, with its line, long before the node budget.
TEST(DmaListWalker, SelfLoopingChainEndsWhenItsHostCostPassesTheBudget) {
  Recorded rec;
  g_rec = &rec;
  rec.memory[0x40 / 4] = 0x01000040;  // one word, next node: itself
  DmaListWalk walk;
  dma_gpu_list_set_host_budget(0, 0);
  dma_gpu_list_begin(&walk, 0x40, DMA_LIST_NODE_BUDGET);
  testing::internal::CaptureStderr();
  // Enough guest time for the whole node budget.
  while (walk.active) dma_gpu_list_walk(&walk, 0xFFFFFFFFu, &kRecOps, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // The budget is shared by all walks, so it has to be set back or later tests would abort early.
  dma_gpu_list_set_host_budget(500000, 100);
  EXPECT_EQ(walk.aborted, 1);
  EXPECT_LT(walk.nodes, DMA_LIST_NODE_BUDGET);
  EXPECT_EQ(rec.calls.back(), "aborted");
  EXPECT_NE(err.find("quillrune: GPU DMA list stopped after "), std::string::npos) << err;
  EXPECT_NE(err.find(" us of guest time allow\n"), std::string::npos) << err;
}

TEST(DmaListWalker, OneNodeCostsOneCyclePerHeaderAndWord) {
  Recorded rec;
  g_rec = &rec;
  // A header holds the word count in its top byte and the next node's address in the low 24 bits.
  // This one has three words, and 0xFFFFFF ends the list.
  rec.memory[0x40 / 4] = 0x03FFFFFF;
  rec.memory[0x44 / 4] = 11;
  rec.memory[0x48 / 4] = 22;
  rec.memory[0x4C / 4] = 33;
  DmaListWalk walk;
  dma_gpu_list_begin(&walk, 0x40, DMA_LIST_NODE_BUDGET);
  EXPECT_EQ(dma_gpu_list_cycles_left(&walk), 1u);
  // The count of empty nodes starts at all ones, so that the first empty node wraps it to 0.
  EXPECT_EQ(walk.empty_nodes, 0xFFFFFFFFu);
  dma_gpu_list_walk(&walk, 3, &kRecOps, 0);
  EXPECT_TRUE(walk.active);
  // Three cycles paid for the header and two words, so one word is still owed and the index stands
  // at 2.
  EXPECT_EQ(walk.owed, 1u);
  EXPECT_EQ(walk.index, 2u);
  dma_gpu_list_walk(&walk, 1, &kRecOps, 0);
  EXPECT_FALSE(walk.active);
  EXPECT_EQ(walk.steps, 4u);
  // A finished walk reports the largest value, so it never looks like the nearest thing due.
  EXPECT_EQ(dma_gpu_list_cycles_left(&walk), 0xFFFFFFFFu);
  const std::vector<std::string> want{"node 64 3", "words 64 3", "gp0 68 11", "gp0 72 22", "gp0 76 33", "done"};
  EXPECT_EQ(rec.calls, want);
}

TEST(DmaListWalker, EmptyNodesCostOneCycleEachAndAreCounted) {
  Recorded rec;
  g_rec = &rec;
  rec.memory[0] = 0x00000010;  // empty, next 0x10
  rec.memory[4] = 0x00000020;  // empty, next 0x20
  rec.memory[8] = 0x01FFFFFF;  // one word, end
  rec.memory[9] = 0x99;
  DmaListWalk walk;
  dma_gpu_list_begin(&walk, 0, DMA_LIST_NODE_BUDGET);
  dma_gpu_list_walk(&walk, 1, &kRecOps, 0);
  EXPECT_EQ(walk.empty_nodes, 0u) << "the first empty node makes the count 0";
  dma_gpu_list_walk(&walk, 1, &kRecOps, 0);
  EXPECT_EQ(walk.empty_nodes, 1u);
  dma_gpu_list_walk(&walk, 1, &kRecOps, 0);  // header (free) + announce
  EXPECT_TRUE(walk.active);
  dma_gpu_list_walk(&walk, 1, &kRecOps, 0);  // the word
  EXPECT_FALSE(walk.active);
  EXPECT_EQ(rec.calls.back(), "done");
  // The node count includes the two empty ones, unlike the count of empty nodes, which stands one
  // behind.
  EXPECT_EQ(walk.nodes, 3u);
}

TEST(DmaListWalker, NothingHappensWithoutCyclesOrReadSlot) {
  Recorded rec;
  g_rec = &rec;
  rec.memory[0] = 0x00FFFFFF;
  DmaListWalk walk;
  dma_gpu_list_begin(&walk, 0, 10);
  dma_gpu_list_walk(&walk, 0, &kRecOps, 0);
  dma_gpu_list_walk(&walk, 5, nullptr, 0);
  // Without a read function the walker cannot fetch a header, so it must leave the walk as it was:
  // still active, with no callback made.
  const DmaListOps no_read{nullptr, nullptr, rec_node, rec_words, rec_gp0, rec_done};
  dma_gpu_list_walk(&walk, 5, &no_read, 0);
  EXPECT_TRUE(walk.active);
  EXPECT_TRUE(rec.calls.empty());
  // Only the read slot is required.
  const DmaListOps bare{nullptr, rec_read, nullptr, nullptr, nullptr, nullptr};
  dma_gpu_list_walk(&walk, 5, &bare, 0);
  EXPECT_FALSE(walk.active);
}

TEST(DmaListWalker, BadStateAborts) {
  Recorded rec;
  g_rec = &rec;
  DmaListWalk walk;
  dma_gpu_list_begin(&walk, 0, 10);
  // No step exists for this state. The walk has to end as aborted, because one that stayed active
  // would never finish.
  walk.state = 7;
  dma_gpu_list_walk(&walk, 1, &kRecOps, 0);
  EXPECT_FALSE(walk.active);
  EXPECT_TRUE(walk.aborted);
  EXPECT_EQ(rec.calls.back(), "aborted");
}

// ---- the controller's walk with its CPU hold ----
class DmaList : public DmaTest {
 protected:
  // The base class links the endpoints and clears RAM first. The clock and the VBlank counter then
  // go to zero, so that the cycle counts below have no event falling due by chance.
  void SetUp() override {
    DmaTest::SetUp();
    timing_reset();
    vblank_counter_set(0);
    g_event_step_suppressed = 0;
    g_device_service_active = 0;
    g_irq_context = 0;
    // Sets the enable bit of all seven channels; without it a CHCR write would start nothing.
    dma_write32(kDpcr, 0x0FFFFFFF);
  }
  void TearDown() override {
    g_event_step_suppressed = 0;
    g_irq_context = 0;
    DmaTest::TearDown();
    timing_reset();
  }
  // The block count is 0 because a list takes its lengths from the node headers.
  static void kick_list(uint32_t first) { start(2, first, 0, kBusy | kListFromRam); }
};

TEST_F(DmaList, StoreReturnsAfterTheListWasWalkedAndCharged) {
  ram_write(0x1000, 0x03FFFFFF);
  ram_write(0x1004, 0xE1000001);
  ram_write(0x1008, 0xE1000002);
  ram_write(0x100C, 0xE1000003);
  DmaHoldTotals before{};
  dma_get_hold_stats(&before);
  const uint64_t cycles_before = g_guest_cycles;
  // The list was written at 0x1000 and is started through its 0x80001000 mirror. No dma_advance
  // follows, so all that is checked next happened inside the CHCR store.
  kick_list(0x80001000);
  ASSERT_EQ(g_ep.gp0.size(), 3u);
  EXPECT_EQ(g_ep.gp0[0], std::make_pair(0x1004u, 0xE1000001u));
  EXPECT_EQ(g_ep.gp0[2], std::make_pair(0x100Cu, 0xE1000003u));
  EXPECT_EQ(dma_read(chcr(2)) & kBusy, 0u);
  EXPECT_EQ(dma_read(madr(2)), 0xFFFFFFu);
  EXPECT_EQ(g_guest_cycles - cycles_before, 4u) << "one header and three words";
  DmaHoldTotals after{};
  const DmaHoldEntry* ring = dma_get_hold_stats(&after);
  ASSERT_EQ(after.count, before.count + 1);
  // The count before the start, modulo the ring size, is the slot the new entry went into.
  const DmaHoldEntry& e = ring[before.count % DMA_HOLD_RING_SIZE];
  EXPECT_EQ(e.held_cycles, 4u);
  // The header counts as a word here, hence 4 and not 3.
  EXPECT_EQ(e.words, 4u);
  EXPECT_EQ(e.madr, 0xFFFFFFu);
  EXPECT_EQ(e.still_active, 0);
  EXPECT_EQ(e.in_exc, 0);
  EXPECT_EQ(dma_gpu_list_hold_active(), 0);
}

TEST_F(DmaList, HoldInsideAnInterruptHandlerIsCountedApart) {
  ram_write(0x1000, 0x00FFFFFF);
  DmaHoldTotals before{};
  dma_get_hold_stats(&before);
  g_irq_context = 1;
  kick_list(0x1000);
  g_irq_context = 0;
  DmaHoldTotals after{};
  const DmaHoldEntry* ring = dma_get_hold_stats(&after);
  EXPECT_EQ(after.exc_count, before.exc_count + 1);
  // The list is a single empty node, so the hold lasts one cycle.
  EXPECT_EQ(after.exc_held_cycles, before.exc_held_cycles + 1);
  EXPECT_EQ(ring[before.count % DMA_HOLD_RING_SIZE].in_exc, 1);
}

TEST_F(DmaList, NoHoldWhileSteppingIsSuppressed) {
  ram_write(0x1000, 0x01FFFFFF);
  ram_write(0x1004, 0x12345678);
  DmaHoldTotals before{};
  dma_get_hold_stats(&before);
  // With event steps suppressed the store cannot hold the CPU, so it returns with the walk still
  // pending and no word sent.
  g_event_step_suppressed = 1;
  kick_list(0x1000);
  g_event_step_suppressed = 0;
  DmaHoldTotals after{};
  dma_get_hold_stats(&after);
  EXPECT_EQ(after.count, before.count);
  EXPECT_TRUE(g_ep.gp0.empty());
  EXPECT_EQ(dma_gpu_list_active(), 1);
  EXPECT_EQ(dma_event_deadline(), 1u);
  // Two cycles cover the header and its one word.
  dma_advance(2);
  ASSERT_EQ(g_ep.gp0.size(), 1u);
  EXPECT_EQ(dma_gpu_list_active(), 0);
}

TEST_F(DmaList, SandboxWalksToTheEndAtOnce) {
  ram_write(0x1000, 0x00001010);
  ram_write(0x1010, 0x02FFFFFF);
  ram_write(0x1014, 1);
  ram_write(0x1018, 2);
  g_event_step_suppressed = 1;  // a sandbox suppresses event steps too
  // No guest cycles pass in this test, so the walk has to finish within the store itself.
  g_timing_sandbox_active = 1;
  kick_list(0x1000);
  g_timing_sandbox_active = 0;
  g_event_step_suppressed = 0;
  EXPECT_EQ(g_ep.gp0.size(), 2u);
  EXPECT_EQ(dma_read(chcr(2)) & kBusy, 0u);
}

TEST_F(DmaList, CircularListIsAbortedAfterTheNodeBudget) {
  ram_write(0x2000, 0x00002010);
  ram_write(0x2010, 0x00002000);
  // Bit 23 is the DMA interrupt master enable and bit 18 enables channel 2, so an end of transfer
  // is visible as a flag.
  dma_write32(kDicr, 0x00800000 | (1u << 18));
  // Only the node budget may end this walk, however slow the host.
  dma_gpu_list_set_host_budget(UINT64_MAX / 2, 0);
  kick_list(0x2000);
  dma_gpu_list_set_host_budget(500000, 100);
  EXPECT_EQ(dma_gpu_list_active(), 0);
  EXPECT_EQ(dma_read(chcr(2)) & kBusy, 0u);
  EXPECT_EQ(dma_read(madr(2)), 0x2000u) << "MADR points at the node reached";
  // The top byte shows bit 31, the master flag, and bit 26, the flag of channel 2. An aborted walk
  // therefore still raises its interrupt, so a guest waiting for it is not left hanging.
  EXPECT_EQ(dma_read(kDicr) >> 24, 0x80u | 0x04u);
  EXPECT_EQ(g_i_stat & (1u << 3), 1u << 3);
  DmaOtStats stats{};
  dma_get_ot_stats(&stats);
  EXPECT_EQ(stats.last_nodes, DMA_LIST_NODE_BUDGET);
}

TEST_F(DmaList, CancelStopsTheWalkWithoutAFlag) {
  ram_write(0x1000, 0x00001010);
  ram_write(0x1010, 0x00001020);
  ram_write(0x1020, 0x00FFFFFF);
  dma_write32(kDicr, 0x00800000 | (1u << 18));
  DmaOtStats before{};
  dma_get_ot_stats(&before);
  // Suppression keeps the store from walking the whole list, and one cycle then visits just the
  // first of the three nodes.
  g_event_step_suppressed = 1;
  kick_list(0x1000);
  dma_advance(1);
  (void)dma_read(chcr(2));  // a poll during the walk
  // Writing CHCR without the start bit is what cancels the walk.
  dma_write32(chcr(2), kListFromRam);
  g_event_step_suppressed = 0;
  EXPECT_EQ(dma_gpu_list_active(), 0);
  EXPECT_EQ(dma_read(kDicr) >> 24, 0u);
  EXPECT_EQ(g_i_stat, 0u);
  DmaOtStats after{};
  dma_get_ot_stats(&after);
  EXPECT_EQ(after.cancels, before.cancels + 1);
  // The ring keeps the last eight cancels, so the total before this one picks its slot.
  const DmaCancelEntry& e = after.cancel_ring[before.cancel_total % 8];
  EXPECT_EQ(e.nodes, 1u);
  EXPECT_EQ(e.polls, 1u);
  EXPECT_EQ(after.completions, before.completions);
  // Guest time goes on to show that the cancelled walk raises no late flag.
  dma_advance(10);
  EXPECT_EQ(dma_read(kDicr) >> 24, 0u);
}

TEST_F(DmaList, SecondStartWhileWalkingIsDropped) {
  ram_write(0x1000, 0x00001010);
  ram_write(0x1010, 0x00FFFFFF);
  DmaOtStats before{};
  dma_get_ot_stats(&before);
  g_event_step_suppressed = 1;
  kick_list(0x1000);
  dma_advance(1);
  // Channel 2 is still busy with the first list, so this start must neither restart nor redirect
  // it.
  kick_list(0x3000);
  g_event_step_suppressed = 0;
  DmaOtStats after{};
  dma_get_ot_stats(&after);
  EXPECT_EQ(after.starts, before.starts + 1);
  EXPECT_EQ(after.dropped_starts, before.dropped_starts + 1);
  DmaStateReport report{};
  dma_get_state(&report);
  EXPECT_EQ(report.ch[2].active, 1u);
  // One more cycle ends the first list at 0x1010, which shows that it went on from where it stood.
  dma_advance(1);
  EXPECT_EQ(dma_gpu_list_active(), 0);
}

// A VBlank that falls due while the hold runs the scheduler arrives nested in
// the guest's CHCR store; the hold says so, so that host frame work is left for
// the next safe point.
int g_vblank_in_hold = -1;
void vblank_probe() {
  g_vblank_in_hold = dma_gpu_list_hold_active();
}

TEST_F(DmaList, VblankInsideTheHoldIsMarkedAsNested) {
  TimerLinks links = timer_links_default();
  links.gpu_vblank = vblank_probe;
  timer_links() = links;
  // VBlank is two cycles away and the list takes four, so it falls due in the middle of the hold.
  vblank_counter_set(g_vblank_period_cycles - 2);
  ram_write(0x1000, 0x03FFFFFF);
  kick_list(0x1000);
  timer_links() = timer_links_default();
  EXPECT_EQ(g_vblank_in_hold, 1);
  EXPECT_EQ(dma_gpu_list_hold_active(), 0);
}

int g_frames = 0;
void count_frame() {
  g_frames++;
}

TEST_F(DmaList, HostFrameWorkWaitsForTheSafePointWhenVblankFallsInTheHold) {
  gpu_frame_callback_reset();
  set_frame_callback(count_frame);
  g_frames = 0;
  vblank_counter_set(g_vblank_period_cycles - 2);
  ram_write(0x1000, 0x03FFFFFF);
  kick_list(0x1000);
  EXPECT_EQ(g_i_stat & 1, 1u) << "the VBlank itself is delivered";
  EXPECT_EQ(g_frames, 0) << "no host frame work nested in the guest store";
  // The postponed callback runs here once. The second call finds nothing pending, so a frame is
  // not counted twice.
  gpu_run_deferred_frame_callback();
  EXPECT_EQ(g_frames, 1);
  gpu_run_deferred_frame_callback();
  EXPECT_EQ(g_frames, 1);
  // Outside a hold the callback runs at once.
  vblank_advance(g_vblank_period_cycles);
  EXPECT_EQ(g_frames, 2);
  // The callback and its pending state are global, so both are cleared for later tests.
  set_frame_callback(nullptr);
  gpu_frame_callback_reset();
}

}  // namespace
}  // namespace dmatest
