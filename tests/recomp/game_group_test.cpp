// Generated game code on the group fixture (linked at KSEG0 0x80060000): group
// functions and their wrappers, block guards (length, force, hand-over), the
// BIOS-call stub and its fall-through call, physical PCs, and the file trailer.
// The fixture's calls of the guard, safe point, fetch hook and miss entry come
// to the recorders below, which pass them on to the runtime.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/pages.h"
#include "tests/recomp/recomp_machine.h"

extern "C" {
extern const GameFunctionRow fx_game_group_game_rows[];
extern const uint32_t fx_game_group_game_row_count;
extern const GameCodeRange fx_game_group_game_code_ranges[];
void fx_game_group_fn_00060000(CpuContext* ctx);
void fx_game_group_fn_00060010(CpuContext* ctx);
void fx_game_group_grp_00060010(CpuContext* ctx, uint32_t member_pc);
void fx_game_group_fn_00060100(CpuContext* ctx);
void fx_game_group_fn_00060300(CpuContext* ctx);
void fx_game_group_fn_00060304(CpuContext* ctx);
void fx_game_group_fn_00060308(CpuContext* ctx);
void fx_game_group_grp_00060304(CpuContext* ctx, uint32_t member_pc);
void fx_game_group_fn_00060400(CpuContext* ctx);
void fx_game_group_fn_00060410(CpuContext* ctx);
void fx_game_group_fn_00060600(CpuContext* ctx);
void fx_game_group_fn_00060700(CpuContext* ctx);
void fx_game_group_fn_00060800(CpuContext* ctx);
void fx_game_group_fn_00060900(CpuContext* ctx);
void fx_game_group_fn_00060910(CpuContext* ctx);
void fx_game_group_fn_00060C00(CpuContext* ctx);
void fx_game_group_fn_00060C10(CpuContext* ctx);
void fx_game_group_fn_00060C20(CpuContext* ctx);
void fx_game_group_dispatch_miss_thunk(CpuContext* ctx);
}

namespace {

struct Event {
  char kind;  // 'g' guard, 'f' fetch, 's' safe point, 'm' miss
  uint32_t pc;
  uint32_t n;
  int force;
  uint64_t cycles = 0;  // the cycle counter and the batch when the event came
  uint64_t batch = 0;
  bool operator==(const Event& o) const { return kind == o.kind && pc == o.pc && n == o.n && force == o.force; }
};

std::vector<Event> g_events;
// The guard's answer: nonzero hands the block over (after setting ctx->pc,
// unless kKeepPc).
constexpr uint32_t kKeepPc = 0xFFFFFFFFu;
uint32_t g_handover_at = 0;
uint32_t g_handover_pc = 0;

Event guard(uint32_t pc, uint32_t n, int force = 0) {
  return {'g', pc, n, force};
}
Event fetch(uint32_t pc) {
  return {'f', pc, 0, 0};
}
Event sp(uint32_t pc) {
  return {'s', pc, 0, 0};
}

std::string show(const std::vector<Event>& ev) {
  std::string s;
  for (const Event& e : ev) s += fmt::format("{}:{:08X}/{}/{} ", e.kind, e.pc, e.n, e.force);
  return s;
}

}  // namespace

extern "C" int recomp_test_precise_slice_check(CpuContext* ctx, uint32_t pc, uint32_t n, int force) {
  g_events.push_back({'g', pc, n, force, g_guest_cycles, g_cycle_batch});
  if (g_handover_at != 0 && pc == g_handover_at) {
    if (g_handover_pc != kKeepPc) ctx->pc = g_handover_pc;
    return 1;
  }
  return 0;
}
extern "C" void recomp_test_safepoint(CpuContext* ctx, uint32_t target) {
  g_events.push_back({'s', target, 0, 0, g_guest_cycles, g_cycle_batch});
  safepoint(ctx, target);
}
extern "C" void recomp_test_fetch_hook(CpuContext* ctx, uint32_t pc) {
  g_events.push_back({'f', pc, 0, 0, g_guest_cycles, g_cycle_batch});
  fetch_hook(ctx, pc);
}
extern "C" void recomp_test_dispatch_miss(CpuContext*, uint32_t target, uint32_t phys) {
  g_events.push_back({'m', target, phys, 0, 0, 0});
}

namespace recomptest {
namespace {

constexpr uint32_t kLink = 0x80060000u;  // where the fixture is linked
constexpr uint32_t P = 0x00060000u;      // the physical form the code uses
constexpr uint32_t kStop = 0x00001000u;
constexpr int kS7 = 23, kV0 = 2, kV1 = 3, kA0 = 4, kT1 = 9, kT2 = 10, kRa = 31;

const Unit kUnit{fx_game_group_game_rows, fx_game_group_game_row_count};

class GameGroup : public Machine {
 protected:
  std::vector<uint8_t> image;
  void SetUp() override {
    Machine::SetUp();
    ram_tracking_reset();
    image = load_image(generated_path("fixtures/game_group.bin"), kLink);
    g_events.clear();
    g_handover_at = 0;
    g_handover_pc = 0;
    g_precise_slice_enabled = 1;
    ctx.gpr[kS7] = kStop;
  }
  void TearDown() override { g_precise_slice_enabled = 0; }
  void register_image() { ram_code_image_register(P, image.data(), static_cast<uint32_t>(image.size())); }
  static const GameFunctionRow& row(uint32_t pc) {
    const GameFunctionRow* r = find_row(kUnit, pc);
    EXPECT_NE(r, nullptr) << std::hex << pc;
    static const GameFunctionRow none{};
    return r ? *r : none;
  }
};

TEST_F(GameGroup, CallTargetInsideAFunctionIsServedByAGroupThroughItsWrapper) {
  ctx.gpr[kA0] = 1;
  ctx.gpr[kV0] = 5;
  g_cur_guest_fn = 0;
  for (int32_t depth : {0, 3}) {
    g_guest_call_depth = depth;
    ctx.gpr[kV0] = 5;
    ctx.pc = 0;
    fx_game_group_fn_00060010(&ctx);
    EXPECT_EQ(g_cur_guest_fn, P + 0x10) << "the wrapper names its member";
    EXPECT_EQ(ctx.gpr[kV0], 6u) << "ran from the member entry, not from the containing function's start";
    EXPECT_EQ(ctx.gpr[kRa], P + 0x1C) << "physical return label";
    EXPECT_EQ(ctx.pc, P + 0x200) << "left for the callee";
    EXPECT_EQ(g_guest_call_depth, depth) << "wrappers and groups leave the call depth alone";
  }
  // The containing function still holds the same code and runs through it.
  g_events.clear();
  ctx.gpr[kV0] = 77;
  ctx.pc = 0;
  fx_game_group_fn_00060000(&ctx);
  EXPECT_EQ(ctx.gpr[kV0], 101u);
  EXPECT_EQ(ctx.pc, P + 0x200);
  EXPECT_EQ(g_cur_guest_fn, P);
  // Its entry block runs to the branch; the block after the slot runs on past the member entry.
  const std::vector<Event> want{guard(P, 3),    fetch(P),        sp(P + 0xC),  guard(P + 0xC, 4),
                                fetch(P + 0xC), fetch(P + 0x10), sp(P + 0x200)};
  EXPECT_EQ(g_events, want) << show(g_events);
}

TEST_F(GameGroup, WholeCallAndReturnThroughTheRowsResumesTheGroup) {
  ctx.gpr[kA0] = 1;
  ctx.gpr[kV0] = 5;
  EXPECT_EQ(run_generated(&ctx, kUnit, P + 0x100, kStop), kStop);
  EXPECT_EQ(ctx.gpr[kV0], 1006u);
  EXPECT_EQ(ctx.gpr[kV1], 7u);
  EXPECT_EQ(g_cur_guest_fn, P + 0x10) << "resumed through the member's wrapper";
  EXPECT_EQ(g_guest_call_depth, 0);
}

TEST_F(GameGroup, RowsOfGroupsAndTheirRanges) {
  // Member entries are entry rows of their wrappers; the group's labels resume
  // through its first wrapper; labels it does not share stay with the function.
  struct Case {
    uint32_t pc, resume;
    void (*fn)(CpuContext*);
  } const cases[] = {
      {P, 0, fx_game_group_fn_00060000},
      {P + 0xC, P + 0xC, fx_game_group_fn_00060000},
      {P + 0x10, 0, fx_game_group_fn_00060010},
      {P + 0x1C, P + 0x1C, fx_game_group_fn_00060010},
      {P + 0x20, P + 0x20, fx_game_group_fn_00060000},
      {P + 0x300, 0, fx_game_group_fn_00060300},
      {P + 0x304, 0, fx_game_group_fn_00060304},
      {P + 0x308, 0, fx_game_group_fn_00060308},
  };
  for (const Case& c : cases) {
    const GameFunctionRow& r = row(c.pc);
    EXPECT_EQ(r.resume_pc, c.resume) << std::hex << c.pc;
    EXPECT_EQ(r.fn, c.fn) << std::hex << c.pc;
    EXPECT_EQ(r.range_count, 1u);
  }
  EXPECT_EQ(find_row(kUnit, P + 0x14), nullptr) << "no row inside a block";
  // One range per host function entered by a row, wrappers included; a
  // wrapper's range holds the whole code unit its group copies.
  std::vector<uint32_t> seen;
  for (uint32_t i = 0; i < fx_game_group_game_row_count; ++i) {
    const GameFunctionRow& r = fx_game_group_game_rows[i];
    if (i > 0) {
      EXPECT_LT(fx_game_group_game_rows[i - 1].pc, r.pc) << "strictly ascending";
    }
    if (r.resume_pc != 0) continue;
    for (uint32_t s : seen) EXPECT_NE(s, r.range_index) << "entry rows share a range index";
    seen.push_back(r.range_index);
  }
  auto range_of = [](uint32_t pc) { return fx_game_group_game_code_ranges[row(pc).range_index]; };
  EXPECT_EQ(range_of(P + 0x10).start, P);
  EXPECT_EQ(range_of(P + 0x10).length, 0x100u);
  EXPECT_EQ(range_of(P).start, P);
  EXPECT_EQ(range_of(P).length, 0x100u);
  EXPECT_EQ(range_of(P + 0x304).start, P + 0x300);
  EXPECT_EQ(range_of(P + 0x308).start, P + 0x300);
  EXPECT_NE(row(P + 0x304).range_index, row(P + 0x308).range_index);
  uint32_t n = 0;
  while (fx_game_group_game_code_ranges[n].length != 0) ++n;
  EXPECT_EQ(n, seen.size()) << "the range table ends with {0, 0} after one range per entry row";
}

TEST_F(GameGroup, GroupSwitchesOnTheMemberAndReturnsForAnyOtherPc) {
  // Each entry runs its part of the code, calls the leaf and comes back
  // through the return label's row, which belongs to the group's first
  // wrapper whichever member was entered.
  struct Case {
    uint32_t pc, v0;
  } const cases[] = {{P + 0x300, 7}, {P + 0x304, 100 + 6}, {P + 0x308, 100 + 4}};
  for (const Case& c : cases) {
    ctx.gpr[kV0] = 100;
    ctx.gpr[kV1] = 0;
    EXPECT_EQ(run_generated(&ctx, kUnit, c.pc, kStop), kStop);
    EXPECT_EQ(ctx.gpr[kV0], c.v0) << std::hex << c.pc;
    EXPECT_EQ(ctx.gpr[kV1], 7u) << "the leaf ran";
  }
  EXPECT_EQ(row(P + 0x314).fn, fx_game_group_fn_00060304);
  EXPECT_EQ(row(P + 0x314).resume_pc, P + 0x314);
  EXPECT_EQ(g_cur_guest_fn, P + 0x304) << "resumed through the first wrapper";
  // A PC that is no member (and no label) runs nothing; a set resume PC is cleared.
  g_events.clear();
  ctx.gpr[kV0] = 100;
  ctx.pc = P + 0x14;
  fx_game_group_grp_00060010(&ctx, P);
  EXPECT_EQ(ctx.gpr[kV0], 100u);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_TRUE(g_events.empty()) << show(g_events);
  // A resume label wins over the member argument.
  ctx.pc = P + 0x1C;
  fx_game_group_grp_00060010(&ctx, P + 0x10);
  EXPECT_EQ(ctx.gpr[kV0], 1100u);
  EXPECT_EQ(ctx.pc, kStop);
}

TEST_F(GameGroup, GuardHandOverLeavesWithThePcTheCheckLeft) {
  // Regular function: its entry block ran, the next block was claimed; the
  // depth comes back and the batch is settled at depth 0.
  g_handover_at = P + 0x704;
  g_handover_pc = P + 0x710;
  ctx.gpr[kV0] = 99;
  ctx.gpr[kA0] = 3;
  g_guest_call_depth = 0;
  fx_game_group_fn_00060700(&ctx);
  EXPECT_EQ(ctx.pc, P + 0x710);
  EXPECT_EQ(ctx.gpr[kV0], 0u) << "the entry block ran";
  EXPECT_EQ(ctx.gpr[kA0], 3u) << "the claimed block did not";
  EXPECT_EQ(g_guest_call_depth, 0);
  EXPECT_EQ(g_cycle_batch, 0u);
  EXPECT_EQ(g_events, (std::vector<Event>{guard(P + 0x700, 1), fetch(P + 0x700), guard(P + 0x704, 3)}))
      << show(g_events);
  // Group: it just returns (no depth change, no fetch).
  g_events.clear();
  g_handover_at = P + 0x10;
  g_handover_pc = 0x4444;
  g_guest_call_depth = 2;
  ctx.gpr[kV0] = 5;
  ctx.pc = 0;
  fx_game_group_fn_00060010(&ctx);
  EXPECT_EQ(ctx.pc, 0x4444u);
  EXPECT_EQ(ctx.gpr[kV0], 5u);
  EXPECT_EQ(g_guest_call_depth, 2);
  EXPECT_EQ(g_events, (std::vector<Event>{guard(P + 0x10, 3)})) << show(g_events);
}

TEST_F(GameGroup, OnlyFunctionsWithResumeLabelsReadAndClearThePc) {
  // The entry guard hands over without touching the resume PC, so it shows
  // what the prologue did with it.
  g_handover_pc = kKeepPc;
  g_handover_at = P + 0x700;
  ctx.pc = 0x5554;  // no label of the function: cleared, then the entry runs
  fx_game_group_fn_00060700(&ctx);
  EXPECT_EQ(ctx.pc, 0u);
  g_handover_at = P + 0x900;  // its jr's slot is its last word: no label, no switch
  ctx.pc = 0x5554;
  fx_game_group_fn_00060900(&ctx);
  EXPECT_EQ(ctx.pc, 0x5554u);
  EXPECT_EQ(g_events, (std::vector<Event>{guard(P + 0x700, 1), guard(P + 0x900, 4)})) << show(g_events);
}

TEST_F(GameGroup, GuardsCountTheirBlockAndForceOnlyWhereCop0IsWritten) {
  ctx.gpr[kA0] = 1;
  fx_game_group_fn_00060600(&ctx);
  const std::vector<Event> want{guard(P + 0x600, 3, 0), fetch(P + 0x600), sp(P + 0x60C),
                                guard(P + 0x60C, 1, 1), fetch(P + 0x60C), guard(P + 0x610, 2, 0),
                                fetch(P + 0x610),       sp(kStop)};
  EXPECT_EQ(g_events, want) << show(g_events);
  // With the slice off no guard is asked.
  g_events.clear();
  g_precise_slice_enabled = 0;
  ctx.pc = 0;
  fx_game_group_fn_00060600(&ctx);
  for (const Event& e : g_events) EXPECT_NE(e.kind, 'g');
}

TEST_F(GameGroup, LoopBackEdgePassesSafePointGuardAndFetchEachIteration) {
  ctx.gpr[kA0] = 3;
  fx_game_group_fn_00060700(&ctx);
  EXPECT_EQ(ctx.gpr[kV0], 3u);
  const std::vector<Event> want{
      guard(P + 0x700, 1), fetch(P + 0x700), guard(P + 0x704, 3), fetch(P + 0x704), sp(P + 0x704), guard(P + 0x704, 3),
      fetch(P + 0x704),    sp(P + 0x704),    guard(P + 0x704, 3), fetch(P + 0x704), sp(P + 0x710), guard(P + 0x710, 2),
      fetch(P + 0x710),    sp(kStop)};
  EXPECT_EQ(g_events, want) << show(g_events);
}

TEST_F(GameGroup, ChargesWaitInTheBatchUntilTheNextLeavingJump) {
  // Entered at depth 0, the function counts itself: its charges go to the
  // batch, which the flush before each safe point settles, and the counter
  // moves only there.
  g_precise_slice_enabled = 1;
  ctx.gpr[kA0] = 2;
  const uint64_t start = g_guest_cycles;
  fx_game_group_fn_00060700(&ctx);
  ASSERT_EQ(g_events.size(), 11u) << show(g_events);
  const Event& second_guard = g_events[2];  // 0x704, after the entry block's addu
  EXPECT_EQ(second_guard.cycles, start);
  EXPECT_GT(second_guard.batch, 0u);
  const Event& back_edge = g_events[4];  // safepoint(0x704)
  EXPECT_EQ(back_edge.kind, 's');
  EXPECT_EQ(back_edge.batch, 0u);
  EXPECT_GT(back_edge.cycles, start);
  EXPECT_EQ(g_events[5].cycles, back_edge.cycles) << "the next block's charges wait again";
  EXPECT_EQ(g_cycle_batch, 0u);
  EXPECT_GE(g_guest_cycles, back_edge.cycles);
}

TEST_F(GameGroup, BiosCallStubLeavesForTheVectorWithTheNumberInT1) {
  ctx.gpr[kRa] = 0x12340;
  g_guest_call_depth = 0;
  fx_game_group_fn_00060400(&ctx);
  EXPECT_EQ(ctx.pc, 0xB0u);
  EXPECT_EQ(ctx.gpr[kT2], 0xB0u);
  EXPECT_EQ(ctx.gpr[kT1], 0x4Bu);
  EXPECT_EQ(ctx.gpr[kRa], 0x12340u) << "ra untouched";
  EXPECT_EQ(g_guest_call_depth, 0);
  EXPECT_EQ(g_cycle_batch, 0u);
  EXPECT_EQ(g_events, (std::vector<Event>{guard(P + 0x400, 3), fetch(P + 0x400), sp(0xB0)})) << show(g_events);
  // Any nonzero resume PC other than its label runs the stub from its entry.
  ctx.gpr[kT1] = 0;
  ctx.pc = P + 0x408;
  fx_game_group_fn_00060400(&ctx);
  EXPECT_EQ(ctx.pc, 0xB0u);
  EXPECT_EQ(ctx.gpr[kT1], 0x4Bu);
}

TEST_F(GameGroup, StubResumedAfterItsSlotFallsIntoTheNextFunction) {
  // No code image registered: the next function counts as changed.
  ctx.pc = P + 0x40C;
  fx_game_group_fn_00060400(&ctx);
  EXPECT_EQ(ctx.pc, P + 0x410);
  EXPECT_EQ(ctx.gpr[kV0], 0u);
  EXPECT_EQ(g_events, (std::vector<Event>{guard(P + 0x40C, 1), fetch(P + 0x40C)})) << "no safe point, no call";
  // Unchanged: a direct call; no safe point before it and the callee's exit PC is kept.
  register_image();
  g_events.clear();
  ctx.pc = P + 0x40C;
  fx_game_group_fn_00060400(&ctx);
  EXPECT_EQ(ctx.gpr[kV0], 55u);
  EXPECT_EQ(ctx.pc, kStop);
  EXPECT_EQ(g_cur_guest_fn, P + 0x410);
  EXPECT_EQ(g_guest_call_depth, 0);
  EXPECT_EQ(g_events, (std::vector<Event>{guard(P + 0x40C, 1), fetch(P + 0x40C), guard(P + 0x410, 3), fetch(P + 0x410),
                                          sp(kStop)}))
      << show(g_events);
  // The callee's guard hands over: the caller leaves with the check's PC.
  g_handover_at = P + 0x410;
  g_handover_pc = 0x12345670;
  ctx.gpr[kV0] = 0;
  ctx.pc = P + 0x40C;
  fx_game_group_fn_00060400(&ctx);
  EXPECT_EQ(ctx.pc, 0x12345670u);
  EXPECT_EQ(ctx.gpr[kV0], 0u);
  EXPECT_EQ(g_guest_call_depth, 0);
}

TEST_F(GameGroup, ConstantTargetsArePhysicalAndRegisterTargetsPassUnchanged) {
  fx_game_group_fn_00060800(&ctx);
  EXPECT_EQ(ctx.pc, 0x00070000u) << "a jal to an address without code leaves like any other";
  EXPECT_EQ(ctx.gpr[kRa], P + 0x808);
  fx_game_group_fn_00060900(&ctx);
  EXPECT_EQ(ctx.pc, 0xA000DFACu);
  EXPECT_EQ(g_events.back(), sp(0xA000DFACu));
}

TEST_F(GameGroup, FoundJumpTableContinuesInsideTheFunction) {
  // Nothing names the table: the bounds check, the scaled index, the lui/addiu
  // base and the load before the jr show it.
  struct {
    uint32_t a0, v0, block;
  } const cases[] = {{0, 100, 0x938}, {1, 101, 0x940}, {2, 102, 0x948}, {3, 99, 0x950}};
  for (const auto& c : cases) {
    g_events.clear();
    ctx.gpr[kA0] = c.a0;
    ctx.pc = 0;
    fx_game_group_fn_00060910(&ctx);
    EXPECT_EQ(ctx.gpr[kV0], c.v0);
    EXPECT_EQ(ctx.pc, kStop);
    ASSERT_GE(g_events.size(), 3u);
    EXPECT_EQ(g_events[g_events.size() - 3], guard(P + c.block, 2)) << show(g_events);
    EXPECT_EQ(g_events.back(), sp(kStop)) << "one function run, no exit before the case";
  }
}

TEST_F(GameGroup, CriticalSectionWrappersTakeTheShortSyscallAndBreakPassesOver) {
  ctx.cop0[12] = 0x40000401u;
  fx_game_group_fn_00060C00(&ctx);
  EXPECT_EQ(ctx.cop0[12], 0x40000400u) << "enter clears bit 0";
  EXPECT_EQ(ctx.gpr[kV0], 1u) << "and returns the bit it had";
  EXPECT_EQ(ctx.pc, kStop);
  fx_game_group_fn_00060C10(&ctx);
  EXPECT_EQ(ctx.cop0[12], 0x40000401u) << "leave sets bits 0 and 10";
  EXPECT_EQ(ctx.pc, kStop);
  fx_game_group_fn_00060C20(&ctx);
  EXPECT_EQ(ctx.gpr[kV0], 2u) << "the instruction after the break ran";
  EXPECT_EQ(ctx.pc, kStop);
}

TEST_F(GameGroup, UnitsSetTheCpsFlagBeforeMain) {
  EXPECT_EQ(cps_mode, 1u);
}

TEST_F(GameGroup, TrailerThunkHandsTheBoundaryPastTheLastWordToTheMissEntry) {
  // The last compiled word is the slot of the last jr, at 0xC30: the next
  // 256-byte boundary is 0xD00.
  fx_game_group_dispatch_miss_thunk(&ctx);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].kind, 'm');
  EXPECT_EQ(g_events[0].pc, P + 0xD00);
  EXPECT_EQ(g_events[0].n, P + 0xD00);
}

}  // namespace
}  // namespace recomptest
