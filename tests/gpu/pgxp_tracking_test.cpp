// PGXP rollback checkpoints, the arithmetic that double tracking (cpu_mode)
// carries through registers, and the debug readers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/dispatch_services.h"
#include "core/hooks/geometry.h"
#include "gpu/gte.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_lookup.h"
#include "gpu/pgxp_shadow.h"
#include "gpu/pgxp_switches.h"

namespace {

constexpr uint32_t kT0 = 8, kT1 = 9, kT2 = 10;
constexpr uint32_t kA = 0x80020000u;
// The packed word has y in the upper half and x in the lower, here 0x0014000A. The precise
// coordinates beside it are 16.16, so 10.5 is 10 * 65536 + 32768.
constexpr uint32_t kWord = (20u << 16) | 10u;  // 10.5, 20.25 at depth 300

// The immediate is cut to 16 bits, so a negative one is passed in two's complement: 0xFFF0 means
// -16.
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm = 0) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
// The primary opcode stays 0 and funct picks the operation. Shifts take their operand from rt and
// leave rs at 0.
uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct, uint32_t shamt = 0) {
  return rs << 21 | rt << 16 | rd << 11 | shamt << 6 | funct;
}

// SetUp leaves t0 shadowing the projected vertex, and the tests start from that. The shadows, the
// mode and the generation are global rather than fixture members, so SetUp and TearDown have to
// reset them.
class PgxpTracking : public ::testing::Test {
 protected:
  CpuContext ctx{};
  void SetUp() override {
    g_ram_mask = 0x1FFFFF;
    pgxp_enable(1);
    ASSERT_TRUE(pgxp_tracking_active);
    // Kills shadows left by an earlier test, so that a slot not yet stored to counts as a miss and
    // t1 and t2 start without a precise value.
    pgxp_invalidate_all();
    pgxp_sxy_push(10 * 65536 + 32768, 20 * 65536 + 16384, 300, kWord);
    pgxp_cop2_hook(&ctx, 0x48000000u | kT0 << 16 | 14u << 11, kWord, 0);  // MFC2 t0, SXY2
  }
  void TearDown() override {
    pgxp_set_cpu_mode(0);
    pgxp_enable(0);
  }
  // SW of t0. It passes kWord as the stored value, so t0 must still shadow kWord when a test calls
  // it.
  void store(uint32_t address) { pgxp_store_hook(&ctx, i_type(0x2B, 0, kT0), address, kWord); }
};

TEST_F(PgxpTracking, CheckpointRestoresTenSlotsExactly) {
  // The other five slots stay dead, so the rollback has to bring back both live and dead slots.
  for (uint32_t i = 0; i < 5; ++i) store(kA + 4 * i);  // five slots live before
  std::vector<PgxpValue> before(10);
  for (uint32_t i = 0; i < 10; ++i) std::memcpy(&before[i], pgxp_memory_slot(kA + 4 * i), sizeof(PgxpValue));
  const PgxpValue t0_before = *pgxp_cpu_shadow(kT0);

  pgxp_checkpoint_begin();
  pgxp_checkpoint_begin();  // nested: only the outermost acts
  // t1 has no precise value and the words differ from kWord, so all ten slots really change before
  // the rollback.
  for (uint32_t i = 0; i < 10; ++i) pgxp_store_hook(&ctx, i_type(0x2B, 0, kT1), kA + 4 * i, 0x1234u + i);
  // Overwrites the shadow of t0 as well, since the checkpoint covers registers as much as memory.
  pgxp_load_hook(&ctx, i_type(0x23, 0, kT0), kA, 0x1234u);
  pgxp_checkpoint_end();
  EXPECT_EQ(pgxp_memory_slot(kA + 36)->value, 0x1234u + 9) << "the inner end restores nothing";
  pgxp_checkpoint_end();

  for (uint32_t i = 0; i < 10; ++i)
    EXPECT_EQ(std::memcmp(&before[i], pgxp_memory_slot(kA + 4 * i), sizeof(PgxpValue)), 0) << "slot " << i;
  EXPECT_EQ(std::memcmp(&t0_before, pgxp_cpu_shadow(kT0), sizeof(PgxpValue)), 0);
  EXPECT_TRUE(pgxp_live(pgxp_memory_slot(kA)));
  EXPECT_TRUE(pgxp_tracking_active);
  EXPECT_EQ(pgxp_checkpoint_depth(), 0);
}

TEST_F(PgxpTracking, OverflowedCheckpointKillsEveryShadow) {
  store(kA);
  pgxp_checkpoint_begin();
  store(kA + 4);
  // A generation wrap inside the checkpoint cannot be rolled back.
  pgxp_set_generation_for_tests(0xFFFFFFFFu);
  pgxp_invalidate_all();
  pgxp_checkpoint_end();
  // This slot was live before the checkpoint began, yet it must die with the one stored inside it:
  // after a wrap nothing is restored.
  EXPECT_FALSE(pgxp_live(pgxp_memory_slot(kA)));
  EXPECT_FALSE(pgxp_live(pgxp_memory_slot(kA + 4)));
  EXPECT_FALSE(pgxp_live(pgxp_cpu_shadow(kT0)));
}

TEST_F(PgxpTracking, CpuModeCarriesArithmetic) {
  struct {
    const char* name;
    int cpu_mode;
    // The instruction, its integer result and its source values. A shift passes the shifted value
    // as a, although it is encoded in rt.
    uint32_t word, result, a, b;
    // Bit 1 marks a precise x, bit 2 a precise y and bit 4 the depth. Adding 8 gives x 18.5 and
    // keeps y but loses the depth, hence 3. Adding -16 borrows from the upper half (0x0014000A
    // becomes 0x0013FFFA), hence 0.
    uint16_t flags;
    int32_t x, y;
  } cases[] = {
      {"addiu 8 without cpu_mode", 0, i_type(0x09, kT0, kT1, 8), kWord + 8, kWord, 0, 0, 0, 0},
      {"addiu 8", 1, i_type(0x09, kT0, kT1, 8), kWord + 8, kWord, 0, 3, 18 * 65536 + 32768, 20 * 65536 + 16384},
      {"addiu -16 leaves the half", 1, i_type(0x09, kT0, kT1, 0xFFF0), kWord - 16, kWord, 0, 0, 0, 0},
      {"addu of an integer", 1, r_type(kT0, kT2, kT1, 0x21), kWord + 0x00010002u, kWord, 0x00010002u, 7,
       12 * 65536 + 32768, 21 * 65536 + 16384},
      {"sll 16", 1, r_type(0, kT0, kT1, 0x00, 16), kWord << 16, kWord, 0, 3, 0, 10 * 65536 + 32768},
      {"sra 16", 1, r_type(0, kT0, kT1, 0x03, 16), kWord >> 16, kWord, 0, 3, 20 * 65536 + 16384, 0},
      {"sll 8", 1, r_type(0, kT0, kT1, 0x00, 8), kWord << 8, kWord, 0, 0, 0, 0},
  };
  for (auto c : cases) {
    pgxp_set_cpu_mode(c.cpu_mode);
    pgxp_alu_hook(&ctx, c.word, c.result, c.a, c.b);
    const PgxpValue* d = pgxp_cpu_shadow(kT1);
    // A result with no precise half still gets a live shadow holding the new word; liveness and
    // flags are separate.
    EXPECT_TRUE(pgxp_live(d)) << c.name;
    EXPECT_EQ(d->value, c.result) << c.name;
    EXPECT_EQ(d->flags & 7, c.flags) << c.name;
    if (c.flags & 1) {
      EXPECT_EQ(d->x, c.x) << c.name;
    }
    if (c.flags & 2) {
      EXPECT_EQ(d->y, c.y) << c.name;
    }
  }
}

// A register holding 10 with the precise value 10.5 (from a projected x), and
// one holding a plain 2: products, quotients and sums keep the fraction in
// doubles, and a store of a result within (-1, +2) of its integer writes it back.
TEST_F(PgxpTracking, DoublesThroughMultiplyDivideAndAdd) {
  pgxp_set_cpu_mode(1);
  pgxp_sxy_push(10 * 65536 + 32768, 0, 0, 10);
  pgxp_cop2_hook(&ctx, 0x48000000u | kT0 << 16 | 14u << 11, 10, 0);  // MFC2 t0 = 10
  pgxp_alu_hook(&ctx, i_type(0x09, 0, kT1, 2), 2, 0, 0);             // ADDIU t1 = 2
  struct {
    const char* name;
    // lo is the integer result and x the precise one: 10.5 * 2 is 21.0 against 20, and 10.5 / 2 is
    // 5.25 against 5. The 16 in flags 19 goes with the integer part that differs.
    uint32_t funct, lo;
    int32_t x;
    uint16_t flags;
  } cases[] = {
      {"mult", 0x18, 20, 21 * 65536, 19},      // 21.0 against 20: integer part differs
      {"div", 0x1A, 5, 5 * 65536 + 16384, 3},  // 5.25
      {"multu", 0x19, 20, 21 * 65536, 19},
  };
  for (auto c : cases) {
    // The precise result reaches memory in three steps: the multiply or divide leaves it in LO,
    // MFLO moves it to t2, and SW writes it to the slot.
    pgxp_muldiv_hook(&ctx, r_type(kT0, kT1, 0, c.funct), 0, c.lo, 10, 2);
    pgxp_alu_hook(&ctx, r_type(0, 0, kT2, 0x12), c.lo, 0, 0);  // MFLO t2
    pgxp_store_hook(&ctx, i_type(0x2B, 0, kT2), kA, c.lo);
    const PgxpValue* slot = pgxp_memory_slot(kA);
    EXPECT_EQ(slot->flags, c.flags) << c.name;
    EXPECT_EQ(slot->x, c.x) << c.name;
  }
  pgxp_alu_hook(&ctx, r_type(kT0, kT1, kT2, 0x21), 12, 10, 2);  // ADDU t2 = 12.5
  pgxp_store_hook(&ctx, i_type(0x2B, 0, kT2), kA, 12);
  EXPECT_EQ(pgxp_memory_slot(kA)->x, 12 * 65536 + 32768);
  // Without cpu_mode the product is plain.
  pgxp_set_cpu_mode(0);
  // t0 still shadows 10.5 here, so the zero flags below come from the mode and not from a lost
  // operand.
  pgxp_muldiv_hook(&ctx, r_type(kT0, kT1, 0, 0x18), 0, 20, 10, 2);
  pgxp_alu_hook(&ctx, r_type(0, 0, kT2, 0x12), 20, 0, 0);
  pgxp_store_hook(&ctx, i_type(0x2B, 0, kT2), kA, 20);
  EXPECT_EQ(pgxp_memory_slot(kA)->flags, 0);
}

TEST_F(PgxpTracking, WordLookupsAndTheirMisses) {
  const PgxpMissRecord* ring = nullptr;
  uint32_t capacity = 0;
  uint64_t count0 = 0, count = 0;
  // The counter keeps running across tests, so the checks compare against this starting value.
  pgxp_miss_ring_info(&ring, &capacity, &count0);
  store(kA);
  int32_t x = 0, y = 0, z = 0;
  ASSERT_EQ(pgxp_lookup_vertex(kA, kWord, &x, &y, &z), 1);
  EXPECT_EQ(x, 10 * 65536 + 32768);
  EXPECT_EQ(z, 300);
  struct {
    uint32_t address, word;
    // Reason 1 is an address with no live slot, reason 2 a live slot that holds another word.
    uint8_t reason;
  } misses[] = {{kA + 64, kWord, 1}, {kA, kWord + 1, 2}};
  for (auto m : misses) {
    EXPECT_EQ(pgxp_find_vertex(m.address, m.word, &x, &y, &z), 0);
    pgxp_miss_ring_info(&ring, &capacity, &count);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring[(count - 1) % capacity].reason, m.reason);
    EXPECT_EQ(ring[(count - 1) % capacity].address, m.address);
  }
  // Two misses, two records: the successful lookup above added none.
  EXPECT_EQ(count, count0 + 2);
  // Perspective data only with the projection correction on and flag 3 set.
  float persp[4] = {};
  EXPECT_EQ(pgxp_word_lookup(kA, kWord, persp), 0);
  // The triangle ring keeps the GPU's record and stamps its sequence (the
  // record's slot) and the render-pass flag.
  PgxpTriRecord record{};
  record.frame = 77;
  record.v[2].word = 0x00400020u;
  record.v[2].index = 5;
  // A wrong sequence on purpose, to show that the push replaces it.
  record.seq = 12345;
  // The push happens inside a checkpoint so that pass becomes 1; the record must outlive the
  // rollback.
  pgxp_checkpoint_begin();
  pgxp_tri_ring_push(record);
  pgxp_checkpoint_end();
  const PgxpTriRecord* tri = nullptr;
  uint64_t tris = 0;
  pgxp_tri_ring(&tri, &capacity, &tris);
  ASSERT_NE(tri, nullptr);
  const PgxpTriRecord& last = tri[(tris - 1) % capacity];
  EXPECT_EQ(last.seq, tris - 1);
  EXPECT_EQ(last.pass, 1);
  EXPECT_EQ(last.frame, 77u);
  EXPECT_EQ(last.v[2].word, 0x00400020u);
  EXPECT_EQ(last.v[2].index, 5);
}

// RT11 = 1 with the precise value 1.00999, V0 x = 100: MVMVA gives MAC1 =
// IR1 = 100 with the double 100.999, which a store writes back.
TEST_F(PgxpTracking, MvmvaRecomputesRowsFromPreciseInputs) {
  const int32_t rt11 = 66191;  // 1.01 in 16.16
  CpuContext g{};
  for (int cpu_mode : {1, 0}) {
    pgxp_set_cpu_mode(cpu_mode);
    pgxp_sxy_push(rt11, 0, 0, 1);
    pgxp_cop2_hook(&ctx, 0x48000000u | kT0 << 16 | 14u << 11, 1, 0);  // MFC2 t0 = 1 (1.01)
    // The integer GTE state in g and the shadows are updated separately, so each register write is
    // paired with a hook call carrying the same value.
    gte_write_control(&g, 0, 1);
    pgxp_cop2_hook(&ctx, 0x48C00000u | kT0 << 16, 1, 0);  // CTC2 t0 -> RT11/RT12
    gte_write_data(&g, 0, 100);
    pgxp_cop2_hook(&ctx, 0x48800000u | kT1 << 16, 100, 0);  // MTC2 t1 -> VXY0
    gte_command(&g, 0x00006012u);                           // MVMVA RT x V0, no translation, sf 0
    ASSERT_EQ(gte_read_data(&g, 9), 100u);
    pgxp_cop2_hook(&ctx, 0x48000000u | kT2 << 16 | 9u << 11, 100, 0);  // MFC2 t2 = IR1
    pgxp_store_hook(&ctx, i_type(0x2B, 0, kT2), kA, 100);
    const PgxpValue* slot = pgxp_memory_slot(kA);
    if (cpu_mode) {
      EXPECT_EQ(slot->flags, 3);
      // 100 * 66191 is 6619100, about 100.9995 in 16.16. Its integer part is still 100, so the
      // flags are a plain 3.
      EXPECT_EQ(slot->x, static_cast<int32_t>(std::floor(100.0 * rt11)));
    } else {
      EXPECT_EQ(slot->flags, 0);
    }
  }
}

TEST_F(PgxpTracking, StoreRingAndShadowReader) {
  const PgxpStoreRecord* ring = nullptr;
  uint32_t capacity = 0;
  uint64_t count0 = 0, count = 0;
  pgxp_store_ring_info(&ring, &capacity, &count0);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(capacity, 0x40000u);
  const uint32_t frame = 77, pc = 0x80012340u;
  // The records take frame and pc through these pointers to locals, so the sink is detached before
  // the test returns.
  pgxp_set_debug_sink(&frame, &pc);
  store(kA);
  pgxp_store_hook(&ctx, i_type(0x28, 0, kT0), kA + 1, 0x55);  // SB: not recorded
  pgxp_set_debug_sink(nullptr, nullptr);
  pgxp_store_ring_info(&ring, &capacity, &count);
  ASSERT_EQ(count, count0 + 1);
  const PgxpStoreRecord& r = ring[(count - 1) % capacity];
  // Sequences in this ring count from 1, unlike the triangle ring, where the newest is the count
  // less one.
  EXPECT_EQ(r.seq, count);
  EXPECT_EQ(r.frame, 77u);
  EXPECT_EQ(r.pc, pc);
  EXPECT_EQ(r.address, kA);
  EXPECT_EQ(r.opcode, 0x2B);
  EXPECT_EQ(r.reg, kT0);
  EXPECT_EQ(r.source_live, 1);
  EXPECT_EQ(r.destination_flags, 7);
  EXPECT_EQ(r.x, 10 * 65536 + 32768);

  PgxpShadowView v{};
  // The first argument picks the space: 0 is memory by address, 1 CPU registers, 2 GTE data
  // registers.
  ASSERT_EQ(pgxp_shadow_read(1, kT0, &v), 1);
  EXPECT_EQ(v.live, 1);
  EXPECT_EQ(v.value, kWord);
  EXPECT_EQ(v.z, 300);
  ASSERT_EQ(pgxp_shadow_read(2, 14, &v), 1);
  EXPECT_EQ(v.y, 20 * 65536 + 16384);
  ASSERT_EQ(pgxp_shadow_read(0, kA, &v), 1);
  EXPECT_EQ(v.flags, 2u) << "the byte store cleared the low half";
  EXPECT_EQ(pgxp_shadow_read(0, 0x1F801810u, &v), 0);
  EXPECT_EQ(pgxp_shadow_read(1, 34, &v), 0);
}

}  // namespace
