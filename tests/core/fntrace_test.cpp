// Function-entry hook rings, the function trace and its arm list; the
// draw-distance clamp loader, lookup and the interpreter's use of it.
#include "core/fntrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/exec_links.h"
#include "core/interp.h"
#include "core_fixture.h"
#include "core/hooks/diagnostics.h"
#include "diag/recorders.h"

namespace coretest {
namespace {

// Feeds function entries straight to fntrace_hook and checks what the rings, the trace and the
// clamp list hold afterwards. The state is global, so SetUp and TearDown both clear it around each
// test. A reset also makes PSX_FNTRACE_ALL unread, and the next entry reads it again, so a test
// must change the variable after the reset and before its next entry.
class FnTraceTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    set_env("PSX_FNTRACE_ALL", nullptr);
    set_env("PSX_FNTRACE_ARM_TEST", nullptr);
    fntrace_reset_all();
  }
  void TearDown() override {
    set_env("PSX_FNTRACE_ALL", nullptr);
    fntrace_reset_all();
    // An empty list and a cleared enable are both needed, since the clamp counts as active only
    // with the two together.
    draw_distance_clamp_load(nullptr, 0);
    draw_distance_clamp_enable(0);
    g_frame_counter = 0;
    CoreTest::TearDown();
  }
  void enter(uint32_t pc, uint32_t sp) {
    // gpr[29] is the MIPS stack pointer, which the hook takes from the context. Other registers
    // keep what the test put there, such as a0 in gpr[4].
    ctx.gpr[29] = sp;
    fntrace_hook(&ctx, pc);
  }
};

TEST_F(FnTraceTest, StackRingRecordsOnlyMovesToAnotherRegion) {
  // The hook finds the TCB in two steps: the word at 0x80000108 leads to 0x80000200, and the word
  // there is the TCB address expected in the ring entry.
  bus_write32(0x80000108u, 0x80000200u);  // pointer to the current-TCB word
  bus_write32(0x80000200u, 0x80000E00u);  // the current TCB
  g_frame_counter = 7;
  // Leaving an sp of 0 is not recorded as a move, although the region differs.
  enter(0x80010000u, 0x801FFF00u);  // first entry: last sp was 0
  enter(0x80010010u, 0x801F0000u);  // same 64 KiB region
  EXPECT_EQ(sp_ring_seq(), 0u);
  // The upper half goes from 0x801F to 0x800E, so this is the one entry of the three that counts
  // as a move.
  enter(0x80010020u, 0x800EFF00u);
  ASSERT_EQ(sp_ring_seq(), 1u);
  const SpRingEntry e = sp_ring_at(0);
  EXPECT_EQ(e.prev_sp, 0x801FFF00u);  // the last sp is kept only when the region changes
  EXPECT_EQ(e.new_sp, 0x800EFF00u);
  EXPECT_EQ(e.pc, 0x80010020u);
  EXPECT_EQ(e.tcb, 0x80000E00u);
  EXPECT_EQ(e.frame, 7u);
  // The dispatch ring takes every entry whatever the stack does, so the third one sits at index 2.
  EXPECT_EQ(disp_ring_seq(), 3u);
  EXPECT_EQ(disp_ring_at(2).pc, 0x80010020u);
}

TEST_F(FnTraceTest, TraceFollowsSettingArmListAndFreeze) {
  enter(0x80010000u, 0x801FFF00u);  // nothing armed, setting off
  EXPECT_EQ(g_fntrace_seq, 0u);
  // The argument is signed because -1 and 0 are commands, arm everything and clear, rather than
  // addresses.
  fntrace_arm_add(static_cast<int32_t>(0x80010000u));
  ctx.gpr[4] = 0x44;
  enter(0x80010000u, 0x801FFF00u);
  enter(0x80010004u, 0x801FFF00u);  // not armed
  ASSERT_EQ(g_fntrace_seq, 1u);
  EXPECT_EQ(fntrace_entry(0).target, 0x80010000u);
  EXPECT_EQ(fntrace_entry(0).a0, 0x44u);

  // PSX_FNTRACE_ALL traces every entry; an entry below physical 0x40 freezes
  // the trace but is itself still recorded.
  fntrace_reset_all();
  set_env("PSX_FNTRACE_ALL", "1");
  enter(0x80010000u, 0x801FFF00u);
  enter(0x00000020u, 0x801FFF00u);
  enter(0x80010000u, 0x801FFF00u);
  EXPECT_EQ(g_trace_frozen, 1u);
  // Two of the three entries: the first and the freezing one. The last comes after the freeze and
  // is dropped.
  ASSERT_EQ(g_fntrace_seq, 2u);
  EXPECT_EQ(fntrace_entry(1).target, 0x20u);

  struct Setting {
    const char* value;
    int on;
  };
  // The first character decides: empty or a leading 0 means off, so "0x1" is off although its
  // number is 1.
  const Setting settings[] = {{"", 0}, {"0", 0}, {"0x1", 0}, {"1", 1}, {"yes", 1}};
  for (const Setting& s : settings) {
    fntrace_reset_all();
    set_env("PSX_FNTRACE_ALL", s.value);
    EXPECT_EQ(fntrace_all_enabled(), s.on) << '"' << s.value << '"';
  }
}

// The hook's steps after the dispatch ring, each with the one condition that
// gives it work: every one must still run on the first entry that meets its
// condition, and again on the next only where it records every entry.
TEST_F(FnTraceTest, EachLaterStepRunsWhenItsConditionHolds) {
  constexpr uint32_t kPc = 0x80010040u;
  uint32_t site, wild, ssp, gsp, distinct;
  uint64_t count;
  struct Case {
    const char* what;
    std::function<void()> arm;
    std::function<uint64_t()> done;  // how often the step ran
    std::function<void()> disarm;
    bool every_entry;
  } cases[] = {
      {"parity trace", [] { parity_trace_enable(1); }, [] { return parity_trace_total(); },
       [] { parity_trace_enable(0); }, true},
      {"bail-out counted once",
       [] {
         pc_pair_reset();
         // Leaves one bail-out for the hook to notice. The next entry is charged with it, and the
         // entry after that finds the counter unchanged.
         ++g_bail_flattened;
       },
       [&] {
         pc_pair_counter_top(&site, &wild, &ssp, &gsp, &count, &distinct);
         // Counts only when the top pair names this entry, so a pair recorded for another PC
         // cannot pass for it.
         return wild == kPc ? count : 0;
       },
       [] { pc_pair_reset(); }, false},
      {"game-entry checkpoint",
       [] {
         g_game_entered = 0;
         // The entry PC is held in physical form, 0x00010040 here, while the hook is given the
         // KSEG0 address.
         g_game_entry_pc = kPc & 0x1FFFFFFFu;
       },
       [] { return static_cast<uint64_t>(g_game_entered); },
       [] {
         g_game_entered = 0;
         g_game_entry_pc = 0;
       },
       false},
      {"trace of every entry", [] { fntrace_arm_add(-1); }, [] { return g_fntrace_seq; }, [] { fntrace_arm_reset(); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fntrace_reset_all();
    enter(kPc, 0x801FFF00u);  // the setting read, the stack region known
    // Taken after the warm-up entry and before arming, so the checks measure only what the two
    // armed entries add.
    const uint64_t before = c.done();
    c.arm();
    enter(kPc, 0x801FFF00u);
    EXPECT_EQ(c.done(), before + 1);
    enter(kPc, 0x801FFF00u);
    EXPECT_EQ(c.done(), before + (c.every_entry ? 2 : 1));
    // Without this the armed condition would carry over into the next case.
    c.disarm();
  }
}

TEST_F(FnTraceTest, ArmListLimitsAndEnvironmentTokens) {
  // 33 different addresses, 0x80010004 to 0x80010084; the list holds 32, so the last is refused.
  for (uint32_t i = 1; i <= 33; ++i) fntrace_arm_add(static_cast<int32_t>(0x80010000u + 4 * i));
  EXPECT_EQ(fntrace_armed_count(), 32);
  fntrace_arm_add(static_cast<int32_t>(0x80010004u));  // already armed
  EXPECT_EQ(fntrace_armed_count(), 32);
  EXPECT_EQ(fntrace_armed_at(32), 0u);
  fntrace_arm_add(-1);
  EXPECT_EQ(fntrace_arm_all(), 1);
  // Zero clears both the arm-all flag and the listed addresses.
  fntrace_arm_add(0);
  EXPECT_EQ(fntrace_arm_all(), 0);
  EXPECT_EQ(fntrace_armed_count(), 0);

  struct Case {
    const char* text;
    std::vector<uint32_t> armed;
    int all;
  };
  // Numbers follow C prefixes, so 100 is decimal and 010 is 8; words that are no number and
  // repeats are skipped. 0xFFFFFFFF is -1 as int32_t and so takes no slot. A 0 drops what stands
  // before it, leaving only 0x80020000 in the last case.
  const Case cases[] = {
      {"0x80010000, 100;010\tjunk 0x80010000", {0x80010000u, 100u, 8u}, 0},
      {"ALL", {}, 1},
      {"allx 0xFFFFFFFF", {}, 1},
      {"0x80010000 0 0x80020000", {0x80020000u}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fntrace_arm_reset();
    set_env("PSX_FNTRACE_ARM_TEST", c.text);
    fntrace_env_parse("PSX_FNTRACE_ARM_TEST");
    ASSERT_EQ(fntrace_armed_count(), static_cast<int>(c.armed.size()));
    for (size_t i = 0; i < c.armed.size(); ++i) EXPECT_EQ(fntrace_armed_at(static_cast<int>(i)), c.armed[i]);
    EXPECT_EQ(fntrace_arm_all(), c.all);
  }
  fntrace_arm_reset();
  fntrace_env_parse("PSX_FNTRACE_ARM_TEST_UNSET");
  EXPECT_EQ(fntrace_armed_count(), 0);
}

TEST_F(FnTraceTest, ClampLoaderKeeps256SortedWithOneMessage) {
  std::vector<DrawDistanceClamp> sites;
  // 37 and 300 share no factor, so the offsets 0, 37, 74 and so on are all different but out of
  // order. The strict comparison below relies on there being no duplicates.
  for (int i = 0; i < 300; ++i)
    sites.push_back({0x80000000u | (0x20000u + 4u * static_cast<uint32_t>((i * 37) % 300)), 0x24420001u, 2, 100});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(draw_distance_clamp_load(sites.data(), 300), 256);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "quillrune: [[draw_distance.clamp]] lists 300 sites; keeping the first 256\n");
  EXPECT_EQ(draw_distance_clamp_count(), 256);
  for (int i = 1; i < 256; ++i)
    EXPECT_LT(draw_distance_clamp_site(i - 1)->address, draw_distance_clamp_site(i)->address);
  EXPECT_EQ(draw_distance_clamp_site(0)->address & 0xE0000000u, 0u);  // physical
  EXPECT_EQ(g_draw_distance_clamp_active, 0);                         // loaded but not enabled
  draw_distance_clamp_enable(1);
  EXPECT_EQ(g_draw_distance_clamp_active, 1);

  // A null list counts as empty whatever the count says. The enable from above is still on, so the
  // active flag drops because no sites are left.
  EXPECT_EQ(draw_distance_clamp_load(nullptr, 5), 0);
  EXPECT_EQ(g_draw_distance_clamp_active, 0);
  EXPECT_EQ(draw_distance_clamp_load(sites.data(), 0), 0);
  EXPECT_EQ(g_draw_distance_clamp_active, 0);
}

TEST_F(FnTraceTest, LookupMatchesAddressAndExpectedWord) {
  // Given in descending order and in mixed address forms, so the lookups work only if loading both
  // sorts the sites and strips the segment bits.
  const DrawDistanceClamp sites[] = {{0x80020010u, 0x24420001u, 2, 100}, {0x00020008u, 0x24630001u, 3, -5}};
  ASSERT_EQ(draw_distance_clamp_load(sites, 2), 2);
  struct Case {
    uint32_t pc, word;
    bool found;
  };
  // Both the physical address and the instruction word must match. 0xA0020010 finds the site given
  // as 0x80020010, while 0x24420002 at the right address does not; 0x80020014 and 0x80020000 lie
  // just past the last site and below the first.
  const Case cases[] = {{0x80020010u, 0x24420001u, true},  {0xA0020010u, 0x24420001u, true},
                        {0x80020010u, 0x24420002u, false}, {0x80020014u, 0x24420001u, false},
                        {0x00020008u, 0x24630001u, true},  {0x80020000u, 0x24630001u, false}};
  for (const Case& c : cases)
    EXPECT_EQ(draw_distance_clamp_lookup(c.pc, c.word) != nullptr, c.found) << std::hex << c.pc;
}

}  // namespace
}  // namespace coretest
