// Guest cycle scale: the factor and its 16.16 scale, the mod gate, the RAM
// gate evaluated at VBlank, and the save-state record.
#include "core/overclock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_fixture.h"
#include "devices/timers.h"

namespace coretest {
namespace {

// Checks how a requested overclock factor becomes the scale applied to charged cycles, and what
// can hold it at one. The effective factor is the requested one unless the mod gate is closed
// without an override or a RAM condition is unmet. A change of scale clears the fractional
// remainder that cycle_charge_scaled carries between calls. This buffer stands in for guest RAM
// when conditions are evaluated.
uint8_t g_mem[0x100];

// Assembles a little-endian value and wraps addresses at 256 bytes, so 0x80000020 and 0x20 both
// read g_mem[0x20].
uint32_t mem_reader(uint32_t address, uint32_t size) {
  uint32_t v = 0;
  for (uint32_t k = 0; k < size; ++k) v |= uint32_t(g_mem[(address + k) & 0xFF]) << (8 * k);
  return v;
}

class OverclockTest : public CoreTest {
 protected:
  // Gates, override and conditions are reset explicitly so that each test starts at factor 1. The
  // scripted timer value, 1 << 30, is far larger than the few thousand cycles charged here.
  void SetUp() override {
    CoreTest::SetUp();
    std::memset(g_mem, 0, sizeof g_mem);
    overclock_mod_gate_set(0);
    overclock_force(0);
    overclock_conditions_clear();
    overclock_reader_set(mem_reader);
    overclock_set(1);
    g_script.timer_events = {1u << 30};
    event_step();
  }
  void TearDown() override {
    overclock_conditions_clear();
    overclock_mod_gate_set(0);
    overclock_force(0);
    overclock_set(1);
    overclock_reader_set(nullptr);
    CoreTest::TearDown();
  }
};

TEST_F(OverclockTest, FactorGivesTheNearestSixteenSixteenScale) {
  // The scale is 65536 / factor to the nearest integer: 65536 / 3 = 21845.33 gives 21845. A
  // request of 0 becomes 1, and 100 is capped at 64.
  struct Case {
    uint32_t n, factor, scale;
  } cases[] = {{0, 1, 0x10000}, {1, 1, 0x10000}, {2, 2, 0x8000}, {3, 3, 21845}, {64, 64, 1024}, {100, 64, 1024}};
  for (const Case& c : cases) {
    overclock_set(c.n);
    EXPECT_EQ(overclock_factor(), c.factor) << c.n;
    EXPECT_EQ(overclock_effective(), c.factor) << c.n;
    EXPECT_EQ(g_cycle_scale, c.scale) << c.n;
  }
}

TEST_F(OverclockTest, HalfScaleChargesEveryOtherCycleAndAChangeRestartsTheRemainder) {
  overclock_set(2);
  std::vector<uint64_t> seen;
  // Each call adds 0x8000 to the remainder, and a whole cycle is charged when the sum reaches
  // 0x10000, hence on calls 2, 4 and 6.
  for (int i = 0; i < 6; ++i) {
    cycle_charge_scaled(1);
    seen.push_back(cycle_now());
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 1, 2, 2, 3}));
  cycle_charge_scaled(1);  // remainder now half a cycle
  EXPECT_NE(g_cycle_scale_frac, 0u);
  overclock_set(3);
  EXPECT_EQ(g_cycle_scale_frac, 0u);
  // Scale 3 on a whole second's worth of instruction cycles: a third, to a cycle.
  const uint64_t before = cycle_now();
  // 3000 * 21845 / 65536 is 999.98, so 999 whole cycles are charged and the rest stays in the
  // remainder. The tolerance of one covers this truncation.
  for (int i = 0; i < 3000; ++i) cycle_charge_scaled(1);
  EXPECT_NEAR(double(cycle_now() - before), 1000.0, 1.0);
}

TEST_F(OverclockTest, ConditionsAreRefusedWhenFullMisSizedUnalignedOrOutsideRam) {
  // Segment bits do not count towards the range: 0xA07FFFFC with size 4 ends exactly at 8 MiB and
  // is accepted, while 0x80800000 starts there and is refused.
  struct Case {
    uint32_t address, size;
    int ok;
  } cases[] = {{0x80000002u, 4, 0}, {0x80000002u, 2, 1}, {0x80000001u, 2, 0}, {0x80000010u, 3, 0},
               {0x80800000u, 1, 0}, {0xA07FFFFCu, 4, 1}, {0x1F800000u, 1, 0}};
  for (const Case& c : cases) {
    overclock_conditions_clear();
    EXPECT_EQ(overclock_condition_add(c.address, c.size, 0xFFFFFFFFu, 0), c.ok) << std::hex << c.address;
  }
  overclock_conditions_clear();
  for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(overclock_condition_add(0x10 + 4 * i, 4, 0xFFFFFFFFu, 0), 1);
  // The address is aligned and inside RAM, so only the full list can cause this refusal.
  EXPECT_EQ(overclock_condition_add(0x40, 4, 0xFFFFFFFFu, 0), 0) << "a ninth condition";
  EXPECT_EQ(overclock_condition_count(), 8u);
}

TEST_F(OverclockTest, RamGateHoldsTheFactorAtOneUntilAVBlankFindsEveryConditionTrue) {
  overclock_set(4);
  cycle_charge_scaled(1);
  ASSERT_NE(g_cycle_scale_frac, 0u);
  // Byte 0x20 == 0x5A (mask cut to the size) and halfword 0x22 & 0x0F00 == 0x0300.
  ASSERT_EQ(overclock_condition_add(0x80000020u, 1, 0xFFFFFFFFu, 0x15A), 1);
  // Adding a condition takes effect at once: the factor drops from 4 to 1 without waiting for an
  // evaluation, and the scale change discards the remainder.
  EXPECT_EQ(overclock_effective(), 1u) << "a new condition starts unmet";
  EXPECT_EQ(g_cycle_scale, 0x10000u);
  EXPECT_EQ(g_cycle_scale_frac, 0u);
  ASSERT_EQ(overclock_condition_add(0x00000022u, 2, 0x0F00, 0x0300), 1);

  // The evaluation runs from the VBlank service after the GPU's VBlank.
  TimerLinks& links = timer_links();
  links = timer_links_default();
  g_mem[0x20] = 0x5A;
  // The high byte of the halfword at 0x22: 0x1300 & 0x0F00 is 0x0300, so bits outside the mask do
  // not matter.
  g_mem[0x23] = 0x13;
  links.overclock_conditions_eval();
  EXPECT_EQ(overclock_effective(), 4u);
  EXPECT_EQ(g_cycle_scale, 0x4000u);

  // The same answer again changes nothing, not even the remainder.
  cycle_charge_scaled(1);
  const uint32_t frac = g_cycle_scale_frac;
  overclock_conditions_eval();
  EXPECT_EQ(g_cycle_scale_frac, frac);

  // Now 0x1400 & 0x0F00 is 0x0400. The byte condition still holds, but one failure closes the
  // gate.
  g_mem[0x23] = 0x14;
  overclock_conditions_eval();
  EXPECT_EQ(overclock_effective(), 1u);
  EXPECT_EQ(g_overclock_conditions_met, 0);
}

TEST_F(OverclockTest, ModGateKeepsOneWithoutTheOverrideWhateverTheConditionsSay) {
  overclock_set(8);
  overclock_mod_gate_set(1);
  EXPECT_EQ(overclock_effective(), 1u);
  ASSERT_EQ(overclock_condition_add(0x20, 1, 0xFF, 0), 1);
  overclock_conditions_eval();
  EXPECT_EQ(g_overclock_conditions_met, 1);
  EXPECT_EQ(overclock_effective(), 1u);
  // The 0 returned is not a refusal, as the next check finds the override in force.
  EXPECT_EQ(overclock_mod_override(1), 0) << "mods are not inactive here";
  EXPECT_EQ(overclock_effective(), 8u);
  overclock_force(0);
  EXPECT_EQ(overclock_effective(), 1u);
  // The start-up name of the mod gate.
  overclock_force(1);
  // Opens the mod gate while the override is still on. Dropping the override afterwards proves
  // that the factor 8 no longer depends on it.
  overclock_loading_only(0);
  overclock_force(0);
  EXPECT_EQ(overclock_effective(), 8u);
}

TEST_F(OverclockTest, StateRecordKeepsTheRemainderOnlyWhenScaled) {
  overclock_set(2);
  overclock_mod_gate_set(1);
  overclock_force(1);
  cycle_charge_scaled(1);
  uint8_t saved[OVERCLOCK_STATE_SIZE];
  overclock_state_save(saved);
  const uint8_t expected[OVERCLOCK_STATE_SIZE] = {0, 0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(saved, expected, sizeof saved), 0) << "{remainder, override, met}, little-endian";

  overclock_force(0);
  ASSERT_EQ(overclock_effective(), 1u);
  EXPECT_EQ(overclock_state_load(saved, 11), 0) << "a short record changes nothing";
  EXPECT_EQ(overclock_effective(), 1u);
  // The override raises the scale again, which clears the remainder, so the saved 0x8000 has to be
  // put in place after that change.
  ASSERT_EQ(overclock_state_load(saved, sizeof saved), 1);
  EXPECT_EQ(overclock_effective(), 2u);
  EXPECT_EQ(g_cycle_scale_frac, 0x8000u);

  // Holds remainder 0x1234, override 0 and met 1. The mod gate is still closed, so the factor
  // falls to 1 and the remainder is dropped.
  const uint8_t unscaled[OVERCLOCK_STATE_SIZE] = {0x34, 0x12, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(overclock_state_load(unscaled, sizeof unscaled), 1);
  EXPECT_EQ(overclock_effective(), 1u);
  EXPECT_EQ(g_cycle_scale_frac, 0u) << "no remainder at scale 1.0";
  EXPECT_EQ(g_overclock_conditions_met, 1);
}

}  // namespace
}  // namespace coretest
