// What a render pass may touch: the store table, the device reads that abort
// it, the VRAM clipping and journal, and the planning arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gl/pass.h"

namespace {

// Feeds stores to the guard through a fixture that owns a small RAM and scratchpad, and logs
// forwarded device writes in g_io, so that both the returned code and the write itself can be
// compared. The journal test follows the order a pass needs: clip a rectangle, copy it to the
// journal, overwrite VRAM, restore. It works on the global g_pass_journal, which it therefore
// empties first and frees last. The planning tests use local structures, but in the cost tracker
// test each push and tick builds on the ones before it.
struct IoCall {
  uint32_t address, value, width;
};
// Global because the callback receives only address, value and width, with no pointer through
// which to reach the fixture.
std::vector<IoCall> g_io;

void record_io(uint32_t a, uint32_t v, uint32_t w) {
  g_io.push_back({a, v, w});
}

class StoreGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    g_io.clear();
    ram.assign(0x200000, 0);
    pad.assign(1024, 0);
    // The structure holds raw pointers into both vectors, so neither may be resized after this.
    vet = PassStoreVetting{ram.data(), 0x200000, pad.data(), 1024, 0, record_io};
  }
  std::vector<uint8_t> ram, pad;
  PassStoreVetting vet{};
};

TEST_F(StoreGuard, TheStoreTable) {
  struct Case {
    const char* what;
    uint32_t address, value, width;
    // The value -1 lets a store through. The others tell what refused it: 0 the SPU, 1 the CD-ROM,
    // 2 a root counter, 3 a DMA channel, 4 a GPU port, 5 an address the guard has no place for.
    int32_t code;
    bool performed;
  } cases[] = {
      {"GP0 16-bit", 0x1F801810u, 0x1234u, 2, 4, false},
      {"GP0 32-bit", 0x1F801810u, 0x02000000u, 4, -1, true},
      {"GP1 information request 0x10", 0x1F801814u, 0x10000007u, 4, -1, true},
      {"GP1 DMA direction 0x04", 0x1F801814u, 0x04000002u, 4, -1, true},
      {"GP1 display area 0x05", 0x1F801814u, 0x05000000u, 4, 4, false},
      {"I_MASK", 0x1F801074u, 0x1u, 4, -1, true},
      {"DMA6 control", 0x1F8010E8u, 0x11000002u, 4, -1, true},
      {"DMA2 address", 0x1F8010A0u, 0x100u, 4, -1, true},
      {"DPCR", 0x1F8010F0u, 0x0u, 4, -1, true},
      {"DMA4 control", 0x1F8010C8u, 0x0u, 4, 3, false},
      {"SPU", 0x1F801D80u, 0x3FFFu, 2, 0, false},
      {"CD-ROM", 0x1F801801u, 0x1u, 1, 1, false},
      {"root counter", 0x1F801104u, 0x0u, 4, 2, false},
      {"unmapped I/O", 0x1F802041u, 0x0u, 1, 5, false},
      {"KSEG2", 0xFFFE0130u, 0x0u, 4, 5, false},
      {"between RAM and scratchpad", 0x00900000u, 0x0u, 4, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_io.clear();
    EXPECT_EQ(pass_store_guard(&vet, c.address, c.value, c.width), c.code);
    const uint32_t p = c.address & 0x1FFFFFFFu;
    // The classifier is compared only inside the I/O window; the KSEG2 row and the one between RAM
    // and scratchpad fall outside it and test the guard alone.
    if (c.address < 0xC0000000u && p >= 0x1F801000u && p <= 0x1F803FFFu) {
      EXPECT_EQ(pass_store_class(c.address, c.value, c.width), c.code) << "the classification alone";
    }
    ASSERT_EQ(g_io.size(), c.performed ? 1u : 0u);
    if (c.performed) {
      EXPECT_EQ(g_io[0].address, c.address & 0x1FFFFFFFu);
      EXPECT_EQ(g_io[0].value, c.value);
      EXPECT_EQ(g_io[0].width, c.width);
    }
  }
}

TEST_F(StoreGuard, RamIsMirroredAndTheEndsAreExact) {
  // 0x300000 modulo the 0x200000 bytes of RAM is 0x100000, where the word is read back.
  EXPECT_EQ(pass_store_guard(&vet, 0x00300000u, 0xA1B2C3D4u, 4), -1);
  uint32_t word = 0;
  std::memcpy(&word, ram.data() + 0x100000, 4);
  EXPECT_EQ(word, 0xA1B2C3D4u) << "a 2 MiB RAM repeats below 8 MiB";
  // The segment bits drop out, leaving 0x1FFFFE, the last halfword. Stored low byte first, 0xBEEF
  // puts 0xBE in the very last byte.
  EXPECT_EQ(pass_store_guard(&vet, 0x801FFFFEu, 0xBEEFu, 2), -1);
  EXPECT_EQ(ram[0x1FFFFF], 0xBEu);
  EXPECT_EQ(pass_store_guard(&vet, 0x1F8003FEu, 0x1122u, 2), -1);
  EXPECT_EQ(pad[1023], 0x11u);
  const std::vector<uint8_t> before = pad;
  // Offset 1022 plus 4 bytes ends at 1026, past 1024. The store is refused whole, so not even the
  // two bytes that would fit are written.
  EXPECT_EQ(pass_store_guard(&vet, 0x1F8003FEu, 0x11223344u, 4), 5) << "a store running past the scratchpad";
  EXPECT_EQ(pad, before);
  vet.ram_size = 0x1FFFFE;  // a RAM whose last word would run past it
  EXPECT_EQ(pass_store_guard(&vet, 0x801FFFFCu, 0x1u, 4), 5);
  vet.done = 1;
  // With done set, a root counter store that the table above refuses with 2 returns -1, so -1
  // alone does not mean that a write took place.
  EXPECT_EQ(pass_store_guard(&vet, 0x1F801104u, 0x1u, 4), -1) << "a swallowed store is dropped";
  EXPECT_TRUE(g_io.empty());
}

TEST(PassSandbox, DeviceReadsOutsideAPassAreRefusedAndCounted) {
  pass_session_reset();
  struct Case {
    uint32_t address;
    int allowed;
  } cases[] = {{0x1F801040u, 0}, {0x1F801800u, 0}, {0x1F801824u, 0}, {0x1F801C00u, 0},
               {0x1F801814u, 1}, {0x1F801070u, 1}, {0x1F801100u, 1}};
  uint64_t reads = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(pass_device_read_guard(c.address, 4), c.allowed) << std::hex << c.address;
    if (!c.allowed) ++reads;
  }
  PassStats s{};
  pass_stats_copy(&s);
  EXPECT_EQ(s.device_reads, reads);
  // This is the fourth row. The three permitted reads came after it, so they must not replace the
  // recorded address.
  EXPECT_EQ(s.last_device_read, 0x1F801C00u);
  pass_session_reset();
}

TEST(PassSandbox, ClippingAndTheJournal) {
  g_pass_journal.count = 0;
  int32_t x = -8, y = 0, w = 16, h = 16;
  EXPECT_EQ(pass_sandbox_clip(0, 0, 64, 64, 1024, 512, 1, &x, &y, &w, &h), 0) << "inside after clipping";
  EXPECT_EQ(x, 0);
  EXPECT_EQ(w, 8);
  x = 100, y = 100, w = 4, h = 4;
  // Code 2 means the rectangle lies outside the target and may not be journaled, 1 that it must be
  // copied to the journal before the write, 0 that no copy is needed.
  EXPECT_EQ(pass_sandbox_clip(0, 0, 64, 64, 1024, 512, 0, &x, &y, &w, &h), 2) << "no journaling";
  EXPECT_EQ(pass_sandbox_clip(0, 0, 64, 64, 1024, 512, 1, &x, &y, &w, &h), 1);
  x = 2000, y = 0, w = 4, h = 4;
  EXPECT_EQ(pass_sandbox_clip(0, 0, 64, 64, 1024, 512, 1, &x, &y, &w, &h), 0) << "nothing left to write";

  std::vector<uint16_t> vram(1024 * 512);
  // As 7 is odd, the 16-bit values repeat only after 65536 pixels, or 64 rows, so pixels restored
  // to a wrong column would show.
  for (size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<uint16_t>(i * 7);
  const std::vector<uint16_t> original = vram;
  for (int i = 0; i < 63; ++i) {
    x = 100 + 8 * i, y = 200, w = 4, h = 4;
    ASSERT_EQ(pass_sandbox_clip(0, 0, 64, 64, 1024, 512, 1, &x, &y, &w, &h), 1);
    ASSERT_EQ(pass_sandbox_journal(&g_pass_journal, vram.data(), 1024, x, y, w, h), i);
  }
  x = 900, y = 400, w = 4, h = 4;
  // With 63 entries held, one slot is left. Clipping widens the rectangle to all of VRAM, so that
  // this last copy also covers whatever is written later.
  EXPECT_EQ(pass_sandbox_clip(0, 0, 64, 64, 1024, 512, 1, &x, &y, &w, &h), 1);
  EXPECT_EQ(x, 0) << "the 64th entry covers VRAM";
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 512);
  EXPECT_EQ(pass_sandbox_journal(&g_pass_journal, vram.data(), 1024, x, y, w, h), 63);
  x = 700, y = 300, w = 8, h = 8;
  EXPECT_EQ(pass_sandbox_clip(0, 0, 64, 64, 1024, 512, 1, &x, &y, &w, &h), 0) << "every later write needs none";
  EXPECT_EQ(pass_sandbox_journal(&g_pass_journal, vram.data(), 1024, 0, 0, 4, 4), -1) << "the journal is full";
  for (auto& p : vram) p = 0xFFFF;
  // The copies were all taken before the fill and hold original pixels; the full-size one brings
  // back what lies outside the 63 small rectangles.
  pass_sandbox_restore(&g_pass_journal, vram.data(), 1024);
  EXPECT_EQ(vram, original);
  EXPECT_EQ(g_pass_journal.count, 0);
  EXPECT_EQ(pass_sandbox_journal(&g_pass_journal, vram.data(), 1024, 1020, 0, 8, 4), -1)
      << "a rectangle outside VRAM is not copied";
  EXPECT_EQ(pass_sandbox_journal(&g_pass_journal, vram.data(), 1024, 0, 0, 0, 4), -1);
  pass_sandbox_free(&g_pass_journal);
}

TEST(PassPlanning, PhasesAtAFastDisplay) {
  // 30 fps content at 144 Hz: two VBlanks per guest frame, refreshes 1/144 s
  // apart, a generous budget and a cheap pass.
  const double f = 1e9;
  PassPlanInput in{};
  in.A = 0.0021 * f;
  in.m = f / 144.0;
  in.G = 0.0;
  in.e = 2.0 * f / 59.94;
  in.O = 0.0005 * f;
  in.N = 0.02 * f;
  in.c = 16;
  uint32_t alphas[16] = {}, wanted = 0;
  const int32_t n = pass_plan_phases(&in, alphas, &wanted);
  // Two VBlanks last about 33.4 ms and a refresh about 6.9 ms, a ratio of 4.8, so four or five
  // refreshes fall within a guest frame.
  EXPECT_GE(n, 4);
  EXPECT_LE(n, 5);
  EXPECT_EQ(static_cast<uint32_t>(n), wanted);
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_GE(alphas[i], 1u);
    EXPECT_LE(alphas[i], 65535u);
    if (i > 0) {
      EXPECT_GT(alphas[i], alphas[i - 1]);
    }
  }
  in.O = 0.0;
  EXPECT_EQ(pass_plan_phases(&in, alphas, &wanted), 1) << "an unknown cost allows one pass";
  in.N = 0.0;
  EXPECT_EQ(pass_plan_phases(&in, alphas, &wanted), 0) << "and none without a budget";
  in.N = -1.0;
  in.c = 2;
  EXPECT_EQ(pass_plan_phases(&in, alphas, &wanted), 2) << "without a budget limit, the cap";
  // The wanted count is reported before the cap of 2 cuts the result.
  EXPECT_GE(wanted, 4u);
  in.e = 0.0;
  EXPECT_EQ(pass_plan_phases(&in, alphas, &wanted), 0);

  // (10 + 5) x 0.8 = 12, below the frame length of 100 that limits the next case.
  EXPECT_DOUBLE_EQ(pass_budget(10.0, 5.0, 100.0, 0.8), 12.0);
  EXPECT_DOUBLE_EQ(pass_budget(200.0, 0.0, 100.0, 2.0), 100.0) << "at most one frame";
  EXPECT_DOUBLE_EQ(pass_budget(-5.0, -5.0, 100.0, 0.8), 0.0);
  EXPECT_DOUBLE_EQ(pass_budget(10.0, 5.0, 0.0, 0.8), 0.0);
}

TEST(PassPlanning, CostTrackerTakesTheMedianAndRewarms) {
  PassCostTracker t{};
  cost_tracker_push(&t, 30.0, 0);
  cost_tracker_push(&t, 10.0, 0);
  EXPECT_DOUBLE_EQ(cost_tracker_estimate(&t), 0.0) << "fewer than three samples";
  cost_tracker_push(&t, 20.0, 0);
  EXPECT_DOUBLE_EQ(cost_tracker_estimate(&t), 20.0);
  cost_tracker_push(&t, 40.0, 0);
  EXPECT_DOUBLE_EQ(cost_tracker_estimate(&t), 25.0);
  // A negative sample is ignored; had it been kept, the median of five would be 20, not 25.
  cost_tracker_push(&t, -1.0, 0);
  for (int i = 0; i < 8; ++i) cost_tracker_push(&t, 1000.0, 1);
  EXPECT_DOUBLE_EQ(cost_tracker_estimate(&t), 25.0) << "eight polluted samples in a row are skipped";
  cost_tracker_push(&t, 1000.0, 1);
  EXPECT_GT(cost_tracker_estimate(&t), 25.0) << "the ninth is taken";
  const double before = cost_tracker_estimate(&t);
  int rewarm_at = -1;
  // The bound of 40 makes a tracker that never rewarms fail the check below instead of looping
  // forever.
  for (int i = 1; i <= 40 && rewarm_at < 0; ++i)
    if (cost_tracker_tick(&t)) rewarm_at = i;
  EXPECT_EQ(rewarm_at, 30);
  EXPECT_DOUBLE_EQ(cost_tracker_estimate(&t), 0.0) << "a rewarm measures again";
  // Three samples are the fewest that give an estimate, and only then can the new cost be compared
  // with the one before the rewarm.
  for (int i = 0; i < 3; ++i) cost_tracker_push(&t, before, 0);
  EXPECT_EQ(t.rewarm_interval, 60u) << "a cost that stays high doubles the interval";
  for (int i = 0; i < 60; ++i) cost_tracker_tick(&t);
  for (int i = 0; i < 3; ++i) cost_tracker_push(&t, before, 0);
  EXPECT_EQ(t.rewarm_interval, 120u);
  for (int i = 0; i < 120; ++i) cost_tracker_tick(&t);
  // Halving the cost ends the doubling of 30, 60, 120. The field then reads 0, which stands for
  // the starting interval.
  for (int i = 0; i < 3; ++i) cost_tracker_push(&t, before * 0.5, 0);
  EXPECT_EQ(t.rewarm_interval, 0u) << "a cheaper cost returns to 30";
}

}  // namespace
