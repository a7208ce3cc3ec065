// Precise-geometry shadows carried by the hooks through registers and memory.
#include "gpu/pgxp_shadow.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/dispatch_services.h"
#include "core/hooks/geometry.h"
#include "gpu/gte.h"
#include "gpu/pgxp.h"

namespace {

constexpr uint32_t kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11;
constexpr uint32_t kA = 0x80010000u, kB = 0x80010100u;

uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm = 0) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
uint32_t mfc2(uint32_t rt, uint32_t rd) {
  return 0x48000000u | rt << 16 | rd << 11;
}

class PgxpShadow : public ::testing::Test {
 protected:
  CpuContext ctx{};
  void SetUp() override {
    g_ram_mask = 0x1FFFFF;
    pgxp_enable(1);
    ASSERT_TRUE(pgxp_tracking_active);
    pgxp_invalidate_all();
  }
  void TearDown() override { pgxp_enable(0); }

  // A projected vertex in GTE SXY2: 10.5, 20.25 at depth 300.
  static constexpr uint32_t kWord = (20u << 16) | 10u;
  void project() { pgxp_sxy_push(10 * 65536 + 32768, 20 * 65536 + 16384, 300, kWord); }
};

TEST_F(PgxpShadow, WordTravelsThroughRegistersAndMemory) {
  project();
  pgxp_cop2_hook(&ctx, mfc2(kT0, 14), kWord, 0);
  pgxp_store_hook(&ctx, i_type(0x2B, 0, kT0), kA, kWord);  // SW
  pgxp_load_hook(&ctx, i_type(0x23, 0, kT1), kA, kWord);   // LW
  pgxp_store_hook(&ctx, i_type(0x2B, 0, kT1), kB, kWord);  // SW
  const PgxpValue* b = pgxp_memory_slot(kB);
  ASSERT_TRUE(pgxp_live(b));
  EXPECT_EQ(b->x, 10 * 65536 + 32768);
  EXPECT_EQ(b->y, 20 * 65536 + 16384);
  EXPECT_EQ(b->z, 300);
  EXPECT_EQ(b->flags, 7);

  // SB into the low half keeps the high half.
  pgxp_store_hook(&ctx, i_type(0x28, 0, kT2), kB, 0x33);
  EXPECT_EQ(b->flags, 2);
  EXPECT_EQ(b->value, (20u << 16) | 0x33u);
  EXPECT_EQ(b->y, 20 * 65536 + 16384);

  // LH of the high half gives that precise value as x; of the changed half, nothing precise.
  pgxp_load_hook(&ctx, i_type(0x21, 0, kT2), kB + 2, 20);
  EXPECT_EQ(pgxp_cpu_shadow(kT2)->flags, 3);
  EXPECT_EQ(pgxp_cpu_shadow(kT2)->x, 20 * 65536 + 16384);
  pgxp_load_hook(&ctx, i_type(0x21, 0, kT2), kB, 0x33);
  EXPECT_EQ(pgxp_cpu_shadow(kT2)->flags, 2);

  // SWC2 keeps the precise vertex too.
  pgxp_cop2_hook(&ctx, i_type(0x3A, 0, 14), kWord, kA + 8);
  EXPECT_EQ(pgxp_memory_slot(kA + 8)->flags, 7);
}

TEST_F(PgxpShadow, AluMovesCopyOthersReset) {
  project();
  pgxp_cop2_hook(&ctx, mfc2(kT0, 14), kWord, 0);
  struct {
    const char* name;
    uint32_t word;
    uint32_t result;
    uint16_t flags;
  } cases[] = {
      {"addiu 0", i_type(0x09, kT0, kT1, 0), kWord, 7},
      {"addu r0", (kT0 << 21) | (0 << 16) | (kT1 << 11) | 0x21, kWord, 7},
      {"or r0", (0u << 21) | (kT0 << 16) | (kT1 << 11) | 0x25, kWord, 7},
      {"addiu 8", i_type(0x09, kT0, kT1, 8), kWord + 8, 0},
      {"slt", (kT0 << 21) | (kT2 << 16) | (kT1 << 11) | 0x2A, 1, 0},
      {"lui", i_type(0x0F, 0, kT1, 0x1234), 0x12340000u, 3},
  };
  for (auto c : cases) {
    pgxp_alu_hook(&ctx, c.word, c.result, kWord, 0);
    const PgxpValue* d = pgxp_cpu_shadow(kT1);
    EXPECT_TRUE(pgxp_live(d)) << c.name;
    EXPECT_EQ(d->flags, c.flags) << c.name;
    EXPECT_EQ(d->value, c.result) << c.name;
  }
  EXPECT_EQ(pgxp_cpu_shadow(kT1)->y, 0x12340000);
}

TEST_F(PgxpShadow, BusStoresGenerationsAndSuspension) {
  project();
  pgxp_cop2_hook(&ctx, mfc2(kT0, 14), kWord, 0);
  pgxp_store_hook(&ctx, i_type(0x2B, 0, kT0), kA, kWord);
  ASSERT_TRUE(pgxp_live(pgxp_memory_slot(kA)));
  pgxp_invalidate_word(kA & 0x1FFFFFFF);  // a DMA or host store through the bus
  EXPECT_FALSE(pgxp_live(pgxp_memory_slot(kA)));

  // Mirrors of RAM share the slot; the scratchpad has its own.
  EXPECT_EQ(pgxp_memory_slot(0x00010000), pgxp_memory_slot(0xA0610000));
  EXPECT_NE(pgxp_memory_slot(0x1F800010), nullptr);
  EXPECT_EQ(pgxp_memory_slot(0x1F801810), nullptr);

  // While suspended nothing is tracked and invalidation waits for the resume.
  pgxp_store_hook(&ctx, i_type(0x2B, 0, kT0), kA, kWord);
  pgxp_suspend();
  EXPECT_FALSE(pgxp_tracking_active);
  pgxp_invalidate_all();
  EXPECT_TRUE(pgxp_live(pgxp_memory_slot(kA)));
  pgxp_resume();
  EXPECT_TRUE(pgxp_tracking_active);
  EXPECT_FALSE(pgxp_live(pgxp_memory_slot(kA)));

  // A generation wrap clears everything and restarts at 1.
  pgxp_store_hook(&ctx, i_type(0x2B, 0, kT0), kA, kWord);
  pgxp_set_generation_for_tests(0xFFFFFFFFu);
  pgxp_store_hook(&ctx, i_type(0x2B, 0, kT0), kA, kWord);
  pgxp_invalidate_all();
  EXPECT_EQ(pgxp_generation(), 1u);
  EXPECT_EQ(pgxp_memory_slot(kA)->tag, 0u);
  EXPECT_EQ(pgxp_memory_slot(kA)->flags, 0);

  // An overlay bracket suspends tracking once.
  EXPECT_EQ(pgxp_overlay_enter(), 1);
  EXPECT_EQ(pgxp_suspend_depth(), 1);
  EXPECT_EQ(pgxp_overlay_enter(), 0);
  EXPECT_EQ(pgxp_suspend_depth(), 1);
  pgxp_overlay_leave();
  EXPECT_EQ(pgxp_suspend_depth(), 0);
  EXPECT_TRUE(pgxp_tracking_active);
}

TEST_F(PgxpShadow, RtpsRecordsThePreciseVertex) {
  CpuContext g{};
  gte_write_control(&g, 0, 0x1000);
  gte_write_control(&g, 2, 0x1000);
  gte_write_control(&g, 4, 0x1000);
  gte_write_control(&g, 26, 0x100);
  gte_write_data(&g, 0, (0u << 16) | 3u);  // x 3 at depth 0x200: 1.5 pixels
  gte_write_data(&g, 1, 0x200);
  gte_command(&g, 0x00080001);
  const PgxpValue* s = pgxp_gte_data_shadow(14);
  ASSERT_TRUE(pgxp_live(s));
  EXPECT_EQ(s->value, gte_read_data(&g, 14));
  EXPECT_EQ(s->x, 0x18000);  // 1.5 in 16.16
  EXPECT_EQ(s->z, 0x200);
  EXPECT_EQ(s->flags, 7);
  EXPECT_EQ(pgxp_gte_data_shadow(15)->x, 0x18000);
}

}  // namespace

namespace {

TEST_F(PgxpShadow, LogicOperationsKeepUntouchedHalves) {
  // LUI then ORI builds a word whose halves are both exact.
  pgxp_alu_hook(&ctx, i_type(0x0F, 0, kT0, 0x0014), 0x00140000u, 0, 0);
  pgxp_alu_hook(&ctx, i_type(0x0D, kT0, kT0, 0x000A), 0x0014000Au, 0x00140000u, 0x000A);
  const PgxpValue* d = pgxp_cpu_shadow(kT0);
  EXPECT_EQ(d->flags, 3);
  EXPECT_EQ(d->x, 0xA0000);
  EXPECT_EQ(d->y, 0x140000);

  // Masking the low half of a projected word keeps its precise x; the high
  // half becomes an exact zero.
  project();
  pgxp_cop2_hook(&ctx, mfc2(kT1, 14), kWord, 0);
  pgxp_alu_hook(&ctx, i_type(0x0C, kT1, kT2, 0xFFFF), kWord & 0xFFFF, kWord, 0xFFFF);
  d = pgxp_cpu_shadow(kT2);
  EXPECT_EQ(d->flags, 3);
  EXPECT_EQ(d->x, 10 * 65536 + 32768);
  EXPECT_EQ(d->y, 0);

  // Changing the low bits of a half loses it.
  pgxp_alu_hook(&ctx, i_type(0x0E, kT1, kT2, 0x0001), kWord ^ 1u, kWord, 1);
  EXPECT_EQ(pgxp_cpu_shadow(kT2)->flags & 3, 2);
  // OR of two registers: AND-style rule per half from whichever operand fits.
  pgxp_alu_hook(&ctx, (kT1 << 21) | (kT3 << 16) | (kT2 << 11) | 0x25, kWord, kWord, 0);
  EXPECT_EQ(pgxp_cpu_shadow(kT2)->flags & 3, 3);
}

}  // namespace
