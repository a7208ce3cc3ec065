// Mod memory regions: bump allocation, containment, the save-state blob and
// its refusals, the render-pass undo journal and the state hash.
#include "core/mod_regions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/bus.h"
#include "core_fixture.h"

namespace coretest {
namespace {

// Checks two bump-allocated guest memory regions, 1 MiB at 0x9f000000 and 8 MiB at 0x80800000,
// through the bus, the state blob and the hash. Tests allocate before they write, because the
// mapping, blob size, layout id and hash follow the used sizes. While g_timing_sandbox_active is
// set, stores journal the pages they touch, and mod_region_undo_restore puts the old contents
// back.
class ModRegionTest : public CoreTest {
 protected:
  // Rolls back before freeing the buffers, because an ASSERT that fails inside a pass can leave
  // records pending for their pages.
  void TearDown() override {
    mod_region_undo_restore();
    std::free(g_mod_region_1m);
    std::free(g_mod_region_8m);
    CoreTest::TearDown();
  }
};

TEST_F(ModRegionTest, AllocationsBumpWithAlignmentAndStopAtTheRegionEnd) {
  EXPECT_EQ(mod_region_alloc_1m(16, 0), 0x9f000000u);
  EXPECT_EQ(mod_region_alloc_1m(8, 16), 0x9f000010u);
  EXPECT_EQ(g_mod_region_1m_used, 0x18u);
  // Refused are a zero length, alignments that are not powers of two (3, 12) and one above 4096.
  // None of them may move the used count.
  struct Case {
    uint32_t len, align;
  } refused[] = {{0, 4}, {4, 3}, {4, 8192}, {4, 12}};
  for (const Case& c : refused) {
    EXPECT_EQ(mod_region_alloc_1m(c.len, c.align), 0u) << c.len << "/" << c.align;
    EXPECT_EQ(g_mod_region_1m_used, 0x18u);
  }
  // Aligning the used 0x18 up to 16 gives 0x20, which leaves exactly 0xFFFE0 bytes.
  EXPECT_EQ(mod_region_alloc_1m(0x100000 - 0x20 + 1, 16), 0u) << "one byte past the end";
  EXPECT_EQ(mod_region_alloc_1m(0x100000 - 0x20, 16), 0x9f000020u) << "ends exactly at 1 MiB";
  EXPECT_EQ(mod_region_alloc_1m(1, 1), 0u);

  EXPECT_EQ(mod_region_alloc_8m(0x1000, 4096), 0x80800000u);
  EXPECT_EQ(mod_region_alloc_8m(4, 4096), 0x80801000u);
  // The bus maps exactly the used part.
  bus_write32(0x80801000u, 0xCAFEF00Du);
  EXPECT_EQ(bus_read32(0x80801000u), 0xCAFEF00Du);
  EXPECT_EQ(bus_read32(0x9f000010u), 0u) << "allocations come zeroed";
  EXPECT_TRUE(mod_region_contains(0x80801000u, 4));
  // The address without segment bits names the same memory, and 0x1004 is the whole used part:
  // 0x1000 plus the 4 bytes after it.
  EXPECT_TRUE(mod_region_contains(0x00800000u, 0x1004));
  EXPECT_FALSE(mod_region_contains(0x80801000u, 5));
  EXPECT_FALSE(mod_region_contains(0x80801000u, 0));
  EXPECT_FALSE(mod_region_contains(0x9f000000u, 4)) << "containment is the 8 MiB region's";
}

TEST_F(ModRegionTest, BlobRoundTripsAndIsRefusedForOtherLayouts) {
  EXPECT_EQ(mod_region_savestate_size(), 0u);
  EXPECT_EQ(mod_region_layout_id(), 0u);
  uint8_t untouched[4] = {7, 7, 7, 7};
  mod_region_save(untouched);
  EXPECT_EQ(untouched[0], 7) << "no blob while both regions are empty";

  ASSERT_NE(mod_region_alloc_1m(0x20, 4), 0u);
  ASSERT_NE(mod_region_alloc_8m(0x10, 4), 0u);
  bus_write32(0x9f000004u, 0x11223344u);
  bus_write32(0x80800008u, 0x55667788u);
  EXPECT_EQ(mod_region_savestate_size(), 16u + 0x20 + 0x10);
  // The multiply makes the order of the sizes count: 0x20 and 0x10 give 0x6d4f7672, and swapping
  // them gives another id. Empty regions bypass this formula, which would not yield 0 for them.
  EXPECT_EQ(mod_region_layout_id(), (0x20u * 16777619u) ^ 0x10u ^ 0x4d4f4402u);
  std::vector<uint8_t> blob(mod_region_savestate_size());
  mod_region_save(blob.data());
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(blob[6], 0x80);
  ASSERT_TRUE(mod_region_check(blob.data(), blob.size()));

  bus_write32(0x9f000004u, 0);
  bus_write32(0x80800008u, 0);
  ASSERT_TRUE(mod_region_load(blob.data(), blob.size()));
  EXPECT_EQ(bus_read32(0x9f000004u), 0x11223344u);
  EXPECT_EQ(bus_read32(0x80800008u), 0x55667788u);

  // Each row overwrites one byte of a good blob. The last row rewrites the 1 already there, so its
  // only defect is a length of 63 instead of 64.
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    size_t size_delta;
  } damaged[] = {{"version", 0, 2, 0}, {"second word", 6, 0x40, 0}, {"L1", 8, 0x40, 0}, {"short", 0, 1, 1}};
  for (const Case& c : damaged) {
    std::vector<uint8_t> b = blob;
    b[c.offset] = c.value;
    EXPECT_FALSE(mod_region_check(b.data(), b.size() - c.size_delta)) << c.name;
    EXPECT_FALSE(mod_region_load(b.data(), b.size() - c.size_delta)) << c.name;
  }
  // 64 is the correct blob size here (16 + 32 + 16), so the null pointer alone must cause the
  // refusal.
  EXPECT_FALSE(mod_region_check(nullptr, 64));
  // A state saved with L1 = 0x20 against a run that has grown to 0x40.
  ASSERT_NE(mod_region_alloc_1m(0x20, 4), 0u);
  bus_write32(0x9f000004u, 0x99);
  EXPECT_FALSE(mod_region_load(blob.data(), blob.size()));
  EXPECT_EQ(bus_read32(0x9f000004u), 0x99u) << "a refused load keeps the regions";
}

TEST_F(ModRegionTest, RenderPassJournalRollsBackEveryPageOnce) {
  ASSERT_NE(mod_region_alloc_8m(0x3000, 4096), 0u);
  ASSERT_NE(mod_region_alloc_1m(0x100, 4), 0u);
  bus_write32(0x80801000u, 0xAAAA0001u);
  bus_write32(0x9f000000u, 0xBBBB0001u);
  const uint64_t hash_before = mod_region_hash();
  const uint64_t journaled = mod_region_pages_journaled();

  g_timing_sandbox_active = 1;  // a render pass: stores go through the journal
  bus_write32(0x80801000u, 1);
  bus_write32(0x80801ffcu, 2);
  // Evaluates to 0x80800ffc, one page below the other 8 MiB stores. The three records are this
  // page, 0x80801000 and 0x9f000000.
  bus_write32(0x80800ffeu & ~3u, 3);
  bus_write16(0x80801ffeu, 4);
  bus_write32(0x9f000000u, 5);
  EXPECT_EQ(mod_region_journal_records(), 3u) << "one record per page, however often it is written";
  EXPECT_EQ(mod_region_pages_journaled() - journaled, 3u);
  EXPECT_NE(mod_region_hash(), hash_before);

  mod_region_undo_restore();
  g_timing_sandbox_active = 0;
  EXPECT_EQ(mod_region_journal_records(), 0u);
  EXPECT_EQ(bus_read32(0x80801000u), 0xAAAA0001u);
  EXPECT_EQ(bus_read32(0x80801ffcu), 0u);
  EXPECT_EQ(bus_read32(0x9f000000u), 0xBBBB0001u);
  EXPECT_EQ(mod_region_hash(), hash_before);

  // The next pass journals the same pages again.
  g_timing_sandbox_active = 1;
  // Restoring must also forget which pages were recorded; otherwise this store would add no record
  // and the 9 would survive the rollback.
  bus_write32(0x80801000u, 9);
  EXPECT_EQ(mod_region_journal_records(), 1u);
  mod_region_undo_restore();
  g_timing_sandbox_active = 0;
  EXPECT_EQ(bus_read32(0x80801000u), 0xAAAA0001u);
}

TEST_F(ModRegionTest, StateLoadInsideAPassIsRolledBackToo) {
  ASSERT_NE(mod_region_alloc_8m(0x2000, 4), 0u);
  bus_write32(0x80800000u, 0x1234);
  std::vector<uint8_t> blob(mod_region_savestate_size());
  mod_region_save(blob.data());
  bus_write32(0x80800000u, 0x5678);
  g_timing_sandbox_active = 1;
  ASSERT_TRUE(mod_region_load(blob.data(), blob.size()));
  EXPECT_EQ(bus_read32(0x80800000u), 0x1234u);
  // The load rewrites all 0x2000 bytes, so both pages are journaled although only one word
  // differs.
  EXPECT_EQ(mod_region_journal_records(), 2u);
  mod_region_undo_restore();
  g_timing_sandbox_active = 0;
  EXPECT_EQ(bus_read32(0x80800000u), 0x5678u);
}

TEST_F(ModRegionTest, HashIsFnv1aFromItsOwnStartValue) {
  EXPECT_EQ(mod_region_hash(), 0x14650fb0739d0383ull);
  ASSERT_NE(mod_region_alloc_1m(1, 1), 0u);
  ASSERT_NE(mod_region_alloc_8m(1, 1), 0u);
  bus_write8(0x9f000000u, 0x61);
  bus_write8(0x80800000u, 0x62);
  uint64_t h = 0x14650fb0739d0383ull;
  // The 1 MiB region's byte is hashed before the 8 MiB region's. One-byte allocations limit the
  // input to these two bytes, since unused space is not hashed.
  for (uint8_t b : {0x61, 0x62}) h = (h ^ b) * 0x100000001b3ull;
  EXPECT_EQ(mod_region_hash(), h);
}

}  // namespace
}  // namespace coretest
