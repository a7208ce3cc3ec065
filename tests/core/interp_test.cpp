// The MIPS interpreter: instruction semantics, delay slots, the kernel-area
// load delay, exceptions, refusals and the cycles charged.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/mips_decode.h"
#include "guest_machine_fixture.h"

namespace guestmachine {
namespace {

using namespace mips;

constexpr uint32_t kPc = 0x80020000u;  // game code range, not forced

struct AluCase {
  const char* name;
  uint32_t word;
  std::map<uint32_t, uint32_t> before;  // register -> value
  std::map<uint32_t, uint32_t> after;
  uint32_t hi = 0, lo = 0;  // checked when check_hilo
  bool check_hilo = false;
};

class InterpAlu : public CoreTest, public ::testing::WithParamInterface<AluCase> {};

TEST_P(InterpAlu, ComputesRegistersAndHiLo) {
  const AluCase& c = GetParam();
  for (auto [r, v] : c.before) ctx.gpr[r] = v;
  uint32_t next = 0;
  EXPECT_EQ(step(kPc, c.word, &next), 0);
  EXPECT_EQ(next, kPc + 4);
  for (auto [r, v] : c.after) EXPECT_EQ(ctx.gpr[r], v) << c.name << " r" << r;
  EXPECT_EQ(ctx.gpr[0], 0u);
  if (c.check_hilo) {
    EXPECT_EQ(ctx.hi, c.hi) << c.name;
    EXPECT_EQ(ctx.lo, c.lo) << c.name;
  }
  EXPECT_EQ(g_interp_unsupported_flag, 0);
}

const AluCase kAluCases[] = {
    {"add_wraps_without_trap", add(t0, t1, t2), {{t1, 0x7FFFFFFF}, {t2, 1}}, {{t0, 0x80000000u}}},
    {"addi_wraps_without_trap", addi(t0, t1, 1), {{t1, 0x7FFFFFFF}}, {{t0, 0x80000000u}}},
    {"sub_wraps_without_trap", sub(t0, t1, t2), {{t1, 0x80000000u}, {t2, 1}}, {{t0, 0x7FFFFFFFu}}},
    {"addiu_negative_immediate", addiu(t0, t1, -2), {{t1, 1}}, {{t0, 0xFFFFFFFFu}}},
    {"subu", subu(t0, t1, t2), {{t1, 5}, {t2, 7}}, {{t0, 0xFFFFFFFEu}}},
    {"and_or_xor_nor", nor(t0, t1, t2), {{t1, 0xF0F0F0F0u}, {t2, 0x0000FFFFu}}, {{t0, 0x0F0F0000u}}},
    {"xor", xor_(t0, t1, t2), {{t1, 0xFF00FF00u}, {t2, 0x0FF00FF0u}}, {{t0, 0xF0F0F0F0u}}},
    {"andi_zero_extends", andi(t0, t1, 0x8001), {{t1, 0xFFFFFFFFu}}, {{t0, 0x8001u}}},
    {"ori", ori(t0, t1, 0xFFFF), {{t1, 0x12340000u}}, {{t0, 0x1234FFFFu}}},
    {"xori", xori(t0, t1, 0x00FF), {{t1, 0x0F0Fu}}, {{t0, 0x0FF0u}}},
    {"lui", lui(t0, 0x8001), {}, {{t0, 0x80010000u}}},
    {"sll", sll(t0, t1, 4), {{t1, 0x8000000Fu}}, {{t0, 0xF0u}}},
    {"srl_logical", srl(t0, t1, 4), {{t1, 0x80000000u}}, {{t0, 0x08000000u}}},
    {"sra_arithmetic", sra(t0, t1, 4), {{t1, 0x80000000u}}, {{t0, 0xF8000000u}}},
    {"sllv_uses_low_five_bits", sllv(t0, t1, t2), {{t1, 1}, {t2, 33}}, {{t0, 2}}},
    {"srav", srav(t0, t1, t2), {{t1, 0xFFFFFF00u}, {t2, 8}}, {{t0, 0xFFFFFFFFu}}},
    {"slt_signed", slt(t0, t1, t2), {{t1, 0xFFFFFFFFu}, {t2, 1}}, {{t0, 1}}},
    {"sltu_unsigned", sltu(t0, t1, t2), {{t1, 0xFFFFFFFFu}, {t2, 1}}, {{t0, 0}}},
    {"slti_signed", slti(t0, t1, -1), {{t1, 0x80000000u}}, {{t0, 1}}},
    {"sltiu_sign_extended_immediate", sltiu(t0, t1, -1), {{t1, 0xFFFFFFFEu}}, {{t0, 1}}},
    {"write_to_r0_is_dropped", addiu(zero, t1, 5), {{t1, 1}}, {{zero, 0}}},
    {"unknown_special_is_nothing", r_type(t1, t2, t0, 0, 0x01), {{t0, 77}, {t1, 1}, {t2, 2}}, {{t0, 77}}},
    {"mult_signed", mult(t1, t2), {{t1, 0xFFFFFFFEu}, {t2, 3}}, {}, 0xFFFFFFFFu, 0xFFFFFFFAu, true},
    {"multu_unsigned", multu(t1, t2), {{t1, 0xFFFFFFFEu}, {t2, 3}}, {}, 2, 0xFFFFFFFAu, true},
    {"div_truncates", div(t1, t2), {{t1, static_cast<uint32_t>(-7)}, {t2, 2}}, {}, 0xFFFFFFFFu, 0xFFFFFFFDu, true},
    {"div_by_zero_positive", div(t1, t2), {{t1, 5}, {t2, 0}}, {}, 5, 0xFFFFFFFFu, true},
    {"div_by_zero_negative",
     div(t1, t2),
     {{t1, static_cast<uint32_t>(-5)}, {t2, 0}},
     {},
     static_cast<uint32_t>(-5),
     1,
     true},
    {"div_min_by_minus_one", div(t1, t2), {{t1, 0x80000000u}, {t2, 0xFFFFFFFFu}}, {}, 0, 0x80000000u, true},
    {"divu_by_zero", divu(t1, t2), {{t1, 9}, {t2, 0}}, {}, 9, 0xFFFFFFFFu, true},
    {"divu", divu(t1, t2), {{t1, 0xFFFFFFFFu}, {t2, 16}}, {}, 15, 0x0FFFFFFFu, true},
};

INSTANTIATE_TEST_SUITE_P(Table, InterpAlu, ::testing::ValuesIn(kAluCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, MoveToAndFromHiLo) {
  ctx.gpr[t1] = 0x11112222u;
  step(kPc, mthi(t1));
  step(kPc + 4, mtlo(zero));
  step(kPc + 8, mfhi(t2));
  step(kPc + 12, mflo(t3));
  EXPECT_EQ(ctx.gpr[t2], 0x11112222u);
  EXPECT_EQ(ctx.gpr[t3], 0u);
}

struct MemCase {
  const char* name;
  uint32_t word;  // base register t1 = 0x80030000
  uint32_t mem;   // word at 0x80030000
  uint32_t rt_before;
  uint32_t rt_after;   // t0 after a load
  uint32_t mem_after;  // word after a store
};

class InterpMemory : public CoreTest, public ::testing::WithParamInterface<MemCase> {};

TEST_P(InterpMemory, LoadsMergeAndStoresMerge) {
  const MemCase& c = GetParam();
  poke32(0x80030000u, c.mem);
  ctx.gpr[t1] = 0x80030000u;
  ctx.gpr[t0] = c.rt_before;
  EXPECT_EQ(step(kPc, c.word), 0);
  EXPECT_EQ(ctx.gpr[t0], c.rt_after) << c.name;
  EXPECT_EQ(peek32(0x80030000u), c.mem_after) << c.name;
}

const MemCase kMemCases[] = {
    {"lb_sign_extends", lb(t0, 1, t1), 0x0000FF00u, 0, 0xFFFFFFFFu, 0x0000FF00u},
    {"lbu_zero_extends", lbu(t0, 1, t1), 0x0000FF00u, 0, 0xFFu, 0x0000FF00u},
    {"lh_sign_extends", lh(t0, 2, t1), 0x80010000u, 0, 0xFFFF8001u, 0x80010000u},
    {"lhu_zero_extends", lhu(t0, 2, t1), 0x80010000u, 0, 0x8001u, 0x80010000u},
    {"lw", lw(t0, 0, t1), 0xDEADBEEFu, 0, 0xDEADBEEFu, 0xDEADBEEFu},
    {"lwl_0", lwl(t0, 0, t1), 0x44332211u, 0xAABBCCDDu, 0x11BBCCDDu, 0x44332211u},
    {"lwl_1", lwl(t0, 1, t1), 0x44332211u, 0xAABBCCDDu, 0x2211CCDDu, 0x44332211u},
    {"lwl_2", lwl(t0, 2, t1), 0x44332211u, 0xAABBCCDDu, 0x332211DDu, 0x44332211u},
    {"lwl_3", lwl(t0, 3, t1), 0x44332211u, 0xAABBCCDDu, 0x44332211u, 0x44332211u},
    {"lwr_0", lwr(t0, 0, t1), 0x44332211u, 0xAABBCCDDu, 0x44332211u, 0x44332211u},
    {"lwr_1", lwr(t0, 1, t1), 0x44332211u, 0xAABBCCDDu, 0xAA443322u, 0x44332211u},
    {"lwr_2", lwr(t0, 2, t1), 0x44332211u, 0xAABBCCDDu, 0xAABB4433u, 0x44332211u},
    {"lwr_3", lwr(t0, 3, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCC44u, 0x44332211u},
    {"sb", sb(t0, 2, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCCDDu, 0x44DD2211u},
    {"sh", sh(t0, 2, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCCDDu, 0xCCDD2211u},
    {"sw", sw(t0, 0, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCCDDu, 0xAABBCCDDu},
    {"swl_0", swl(t0, 0, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCCDDu, 0x443322AAu},
    {"swl_1", swl(t0, 1, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCCDDu, 0x4433AABBu},
    {"swl_2", swl(t0, 2, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCCDDu, 0x44AABBCCu},
    {"swl_3", swl(t0, 3, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCCDDu, 0xAABBCCDDu},
    {"swr_0", swr(t0, 0, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCCDDu, 0xAABBCCDDu},
    {"swr_1", swr(t0, 1, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCCDDu, 0xBBCCDD11u},
    {"swr_2", swr(t0, 2, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCCDDu, 0xCCDD2211u},
    {"swr_3", swr(t0, 3, t1), 0x44332211u, 0xAABBCCDDu, 0xAABBCCDDu, 0xDD332211u},
};

INSTANTIATE_TEST_SUITE_P(Table, InterpMemory, ::testing::ValuesIn(kMemCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, StoreRecordsTheStorePc) {
  ctx.gpr[t1] = 0x80030000u;
  step(kPc, sw(t0, 0, t1));
  EXPECT_EQ(g_last_store_pc, kPc);
}

struct AddressErrorCase {
  const char* name;
  uint32_t word;
  uint32_t code;
  uint32_t bad;
};

class InterpAddressError : public CoreTest, public ::testing::WithParamInterface<AddressErrorCase> {};

TEST_P(InterpAddressError, RaisesTheGuestExceptionAndLeavesTheTargetAlone) {
  const AddressErrorCase& c = GetParam();
  ctx.gpr[t1] = 0x80030001u;
  ctx.gpr[t0] = 0x1234u;
  ctx.cop0[COP0_CAUSE] = 0x80000300u;    // a stale branch-delay bit and two soft bits
  ctx.cop0[COP0_SR] = 0x5u;              // IEc and KUp
  poke32(kPc + 4, addiu(t0, zero, 99));  // the delay slot of a JR must not run
  EXPECT_EQ(step(kPc, c.word), 1);
  EXPECT_EQ(ctx.cop0[8], c.bad);
  EXPECT_EQ(ctx.cop0[COP0_CAUSE], 0x00000300u | (c.code << 2));
  EXPECT_EQ(ctx.cop0[COP0_EPC], kPc);
  EXPECT_EQ(ctx.cop0[COP0_SR] & 0x3F, 0x14u);
  EXPECT_EQ(ctx.pc, 0x80000080u);
  EXPECT_EQ(ctx.gpr[t0], 0x1234u);
}

const AddressErrorCase kAddressErrorCases[] = {
    {"lw_odd", lw(t0, 0, t1), 4, 0x80030001u},         {"lh_odd", lh(t0, 0, t1), 4, 0x80030001u},
    {"lhu_odd", lhu(t0, 0, t1), 4, 0x80030001u},       {"sw_odd", sw(t0, 0, t1), 5, 0x80030001u},
    {"sh_odd", sh(t0, 0, t1), 5, 0x80030001u},         {"jr_misaligned", jr(t1), 4, 0x80030001u},
    {"jalr_misaligned", jalr(ra, t1), 4, 0x80030001u},
};

INSTANTIATE_TEST_SUITE_P(Table, InterpAddressError, ::testing::ValuesIn(kAddressErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, AddressErrorWithBevGoesToTheRomVector) {
  ctx.cop0[COP0_SR] = 1u << 22;
  ctx.gpr[t1] = 0x80030002u;
  EXPECT_EQ(step(kPc, lw(t0, 0, t1)), 1);
  EXPECT_EQ(ctx.pc, 0xBFC00180u);
}

TEST_F(CoreTest, UnalignedAndByteAccessesNeverFault) {
  ctx.gpr[t1] = 0x80030003u;
  for (uint32_t w : {lwl(t0, 0, t1), lwr(t0, 0, t1), swl(t0, 0, t1), swr(t0, 0, t1), lb(t0, 0, t1), sb(t0, 0, t1)})
    EXPECT_EQ(step(kPc, w), 0);
}

// ---- branches, jumps and delay slots -------------------------------------------

struct BranchCase {
  const char* name;
  uint32_t word;
  uint32_t rs_value;
  bool taken;
  bool links;
};

class InterpBranch : public CoreTest, public ::testing::WithParamInterface<BranchCase> {};

TEST_P(InterpBranch, RunsTheDelaySlotThenSetsTheResumePc) {
  const BranchCase& c = GetParam();
  ctx.gpr[t1] = c.rs_value;
  ctx.gpr[t2] = 5;
  ctx.gpr[ra] = 0x1111;
  poke32(kPc + 4, addiu(t1, zero, 42));  // delay slot changes rs after the test
  EXPECT_EQ(step(kPc, c.word), 1);
  EXPECT_EQ(ctx.pc, c.taken ? kPc + 4 + 0x40 : kPc + 8) << c.name;
  EXPECT_EQ(ctx.gpr[t1], 42u) << "delay slot ran";
  EXPECT_EQ(ctx.gpr[ra], c.links ? kPc + 8 : 0x1111u);
  EXPECT_EQ(g_dirty_ram_insns, 1u) << "the delay slot counts as an interpreted instruction";
}

const BranchCase kBranchCases[] = {
    {"beq_taken", beq(t1, t2, 0x10), 5, true, false},
    {"beq_not_taken", beq(t1, t2, 0x10), 6, false, false},
    {"bne_taken", bne(t1, t2, 0x10), 6, true, false},
    {"blez_zero", blez(t1, 0x10), 0, true, false},
    {"blez_positive", blez(t1, 0x10), 1, false, false},
    {"bgtz_positive", bgtz(t1, 0x10), 1, true, false},
    {"bgtz_negative", bgtz(t1, 0x10), 0x80000000u, false, false},
    {"bltz_negative", bltz(t1, 0x10), 0xFFFFFFFFu, true, false},
    {"bgez_zero", bgez(t1, 0x10), 0, true, false},
    {"bltzal_links_when_not_taken", bltzal(t1, 0x10), 1, false, true},
    {"bgezal_links_when_taken", bgezal(t1, 0x10), 1, true, true},
};

INSTANTIATE_TEST_SUITE_P(Table, InterpBranch, ::testing::ValuesIn(kBranchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, JumpKeepsTheSegmentOfTheDelaySlot) {
  EXPECT_EQ(step(kPc, j(0x00040000u)), 1);
  EXPECT_EQ(ctx.pc, 0x80040000u);
}

TEST_F(CoreTest, JrReadsItsTargetBeforeTheDelaySlot) {
  ctx.gpr[t1] = 0x80050000u;
  poke32(kPc + 4, addiu(t1, zero, 8));
  EXPECT_EQ(step(kPc, jr(t1)), 1);
  EXPECT_EQ(ctx.pc, 0x80050000u);
}

TEST_F(CoreTest, ControlTransferInADelaySlotIsRefused) {
  ctx.gpr[t1] = ctx.gpr[t2] = 3;
  poke32(kPc + 4, j(0x00060000u));
  EXPECT_EQ(step(kPc, beq(t1, t2, 0x10)), 1);
  EXPECT_EQ(g_interp_unsupported_flag, 1);
  EXPECT_STREQ(g_interp_last_unsupported.reason, "control-transfer in delay slot");
  EXPECT_EQ(g_interp_last_unsupported.pc, kPc + 4);
  EXPECT_EQ(g_interp_last_unsupported.word, j(0x00060000u));
  EXPECT_EQ(ctx.pc, kPc + 4 + 0x40) << "the branch target is still stored";
  EXPECT_EQ(g_dirty_ram_aborts, 1u);
}

struct DelaySlotFaultCase {
  const char* name;
  uint32_t word;
};

class DelaySlotFault : public CoreTest, public ::testing::WithParamInterface<DelaySlotFaultCase> {};

TEST_P(DelaySlotFault, BelongsToTheBranchAndIsNotLost) {
  ctx.gpr[t1] = ctx.gpr[t2] = 3;
  ctx.gpr[t3] = 0x80030001u;
  ctx.gpr[t4] = 0x80050000u;
  ctx.cop0[COP0_SR] = 0x1u;
  poke32(kPc + 4, lw(t0, 0, t3));  // faults: odd address
  EXPECT_EQ(step(kPc, GetParam().word), 1);
  EXPECT_EQ(ctx.pc, 0x80000080u) << "the handler runs, not the branch target";
  EXPECT_EQ(ctx.cop0[COP0_EPC], kPc) << "EPC names the branch";
  EXPECT_EQ(ctx.cop0[COP0_CAUSE], 0x80000010u) << "BD set, code 4";
  EXPECT_EQ(ctx.cop0[8], 0x80030001u);
  EXPECT_EQ(ctx.cop0[COP0_SR] & 0x3F, 0x4u);
  EXPECT_EQ(exec_backend_fake_counts().call_calls, 0u) << "a call is not made";
}

INSTANTIATE_TEST_SUITE_P(Table, DelaySlotFault,
                         ::testing::Values(DelaySlotFaultCase{"beq", beq(t1, t2, 0x10)},
                                           DelaySlotFaultCase{"j", j(0x00060000u)}, DelaySlotFaultCase{"jr", jr(t4)},
                                           DelaySlotFaultCase{"jal", jal(0x00050000u)},
                                           DelaySlotFaultCase{"jalr", jalr(ra, t4)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, JalrWithAnotherLinkRegisterIsAPlainJump) {
  ctx.gpr[t1] = 0x80050000u;
  EXPECT_EQ(step(kPc, jalr(a1, t1)), 1);
  EXPECT_EQ(ctx.pc, 0x80050000u);
  EXPECT_EQ(ctx.gpr[a1], kPc + 8);
  EXPECT_EQ(exec_backend_fake_counts().call_calls, 0u);
}

TEST_F(CoreTest, JalrWithRdZeroWritesNoRegister) {
  ctx.gpr[t1] = 0x80050000u;
  EXPECT_EQ(step(kPc, jalr(zero, t1)), 1);
  EXPECT_EQ(ctx.pc, 0x80050000u);
  EXPECT_EQ(ctx.gpr[0], 0u);
}

TEST_F(CoreTest, JalToCodeThatIsNotForcedIsANestedCallThatReturns) {
  // No backend runs the callee; it "returns" at once, and execution goes on
  // after the call's delay slot.
  uint32_t next = 0;
  EXPECT_EQ(step(kPc, jal(0x00050000u), &next), 0);
  EXPECT_EQ(next, kPc + 8);
  EXPECT_EQ(ctx.gpr[ra], kPc + 8);
  EXPECT_EQ(exec_backend_fake_counts().call_calls, 1u);
  EXPECT_EQ(g_interp_call_outcome, 13u);
}

TEST_F(CoreTest, JalToAForcedPageIsFollowedInTheSameRun) {
  g_overlay_region_floor = 0x50000;
  poke32(0x80050000u, addiu(t0, t0, 1));
  EXPECT_EQ(step(kPc, jal(0x00050000u)), 1);
  EXPECT_EQ(ctx.pc, 0x80050000u);
  EXPECT_EQ(exec_backend_fake_counts().call_calls, 0u);
}

TEST_F(CoreTest, JalToAForcedPageWithAnInvalidFirstWordIsANestedCall) {
  g_overlay_region_floor = 0x50000;
  poke32(0x80050000u, 0xFC000000u);  // primary opcode 0x3F
  uint32_t next = 0;
  EXPECT_EQ(step(kPc, jal(0x00050000u), &next), 0);
  EXPECT_EQ(exec_backend_fake_counts().call_calls, 1u);
  EXPECT_EQ(next, kPc + 8);
}

// Compiled game functions are keyed by their physical address.
constexpr uint32_t kPhysPc = 0x00020000u;

TEST_F(CoreTest, CalleeThatDoesNotReturnLikeAFunctionStartsAnEscape) {
  ExecBackendFake f{};
  f.compiled_pc = 0x00050000u;
  f.compiled_fn = [](CpuContext* c) { c->gpr[sp] -= 8; };  // leaves with sp moved
  exec_backend_fake_set(&f);
  ctx.gpr[sp] = 0x801FFF00u;
  EXPECT_EQ(step(kPhysPc, jal(0x00050000u)), 1);
  EXPECT_EQ(g_exec_resume_flag, 1);
  EXPECT_EQ(ctx.pc, kPhysPc + 8) << "the escape heads for r31";
  g_exec_resume_flag = 0;
}

TEST_F(CoreTest, CompiledCalleeRunsAsAMixedOwnerCall) {
  ExecBackendFake f{};
  f.compiled_pc = 0x00050000u;
  f.compiled_fn = [](CpuContext* c) { c->gpr[v0] = 7; };
  exec_backend_fake_set(&f);
  uint32_t next = 0;
  EXPECT_EQ(step(kPhysPc, jal(0x00050000u), &next), 0);
  EXPECT_EQ(next, kPhysPc + 8);
  EXPECT_EQ(ctx.gpr[v0], 7u);
  EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 1u);
  EXPECT_EQ(g_mixed_depth, 0);
}

// ---- COP0, syscalls and refusals ----------------------------------------------------

TEST_F(CoreTest, MoveToCauseChangesOnlyTheSoftwareBits) {
  ctx.gpr[t0] = 0xFFFFFFFFu;
  ctx.cop0[COP0_CAUSE] = 0x00000400u;
  step(kPc, mtc0(t0, COP0_CAUSE));
  EXPECT_EQ(ctx.cop0[COP0_CAUSE], 0x00000700u);
  ctx.gpr[t0] = 0x12345678u;
  step(kPc + 4, mtc0(t0, 8));
  EXPECT_EQ(ctx.cop0[8], 0x12345678u) << "every other register is writable";
}

TEST_F(CoreTest, SoftwareInterruptEnabledByMoveToCauseIsDeliveredAtOnce) {
  put(0x80000080u, {lui(k0, 0x8000), addiu(k0, k0, 0x1000)});  // the kernel's vector stub
  ctx.cop0[COP0_SR] = 0x101u;                                  // IEc and IM0
  ctx.gpr[t0] = 0x100u;
  step(kPc, mtc0(t0, COP0_CAUSE));
  EXPECT_EQ(exec_backend_fake_counts().enter_calls, 1u);
  EXPECT_EQ(exec_backend_fake_counts().last_enter_pc, 0x80001000u);
  EXPECT_EQ(ctx.cop0[COP0_EPC], kPc + 4) << "the interrupt resumes after the MTC0";
}

TEST_F(CoreTest, MoveFromCop0IsALoadWithNoLatency) {
  ctx.cop0[COP0_SR] = 0x40000401u;
  step(kPc, mfc0(t0, COP0_SR));
  EXPECT_EQ(ctx.gpr[t0], 0x40000401u);
  EXPECT_EQ(ctx.pending_load_reg, t0);
  EXPECT_EQ(ctx.pending_load_latency, 0u);
  step(kPc + 4, nop);
  EXPECT_EQ(ctx.pending_load_reg, CPU_NO_REG) << "the next instruction commits it";
  EXPECT_EQ(ctx.delay_slots[t0], 0);
}

TEST_F(CoreTest, RfePopsTheModeStack) {
  ctx.cop0[COP0_SR] = 0x3Cu;
  step(kPc, rfe());
  EXPECT_EQ(ctx.cop0[COP0_SR], 0x3Fu);
}

TEST_F(CoreTest, SyscallServedInPlaceContinuesAfterIt) {
  ctx.gpr[a0] = 1;
  ctx.cop0[COP0_SR] = 1;
  uint32_t next = 0;
  EXPECT_EQ(step(kPc, syscall(), &next), 0);
  EXPECT_EQ(next, kPc + 4);
  EXPECT_EQ(ctx.gpr[v0], 1u);
}

struct RefusalCase {
  const char* name;
  uint32_t word;
  const char* reason;
};

class InterpRefusal : public CoreTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InterpRefusal, RefusesWithItsReasonAndChangesNothing) {
  const RefusalCase& c = GetParam();
  ctx.pc = 0xABCD0000u;
  ctx.gpr[t0] = 5;
  EXPECT_EQ(step(kPc, c.word), 1);
  EXPECT_EQ(g_interp_unsupported_flag, 1);
  EXPECT_STREQ(g_interp_last_unsupported.reason, c.reason);
  EXPECT_EQ(g_interp_last_unsupported.pc, kPc);
  EXPECT_EQ(g_interp_last_unsupported.word, c.word);
  EXPECT_EQ(ctx.pc, 0xABCD0000u) << "resume PC untouched";
  EXPECT_EQ(ctx.gpr[t0], 5u);
  EXPECT_EQ(g_dirty_ram_aborts, 1u);
}

const RefusalCase kRefusals[] = {
    {"regimm_rt_2_is_not_bltz", i_type(1, t1, 2, 4), "REGIMM rt"},
    {"cop2_rs_1", (0x12u << 26) | (1u << 21), "COP2 op"},
    {"cop2_rs_15", (0x12u << 26) | (15u << 21), "COP2 op"},
};

INSTANTIATE_TEST_SUITE_P(Table, InterpRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Words no unit of the console executes raise its exception, which the
// guest's handler takes: reserved instruction, or coprocessor unusable (with
// the coprocessor's number) for coprocessors 1 and 3, and for every GTE move,
// load, store and command, while SR does not mark them usable. COP0 forms
// with rs 31, and SWC0 while COP0 is marked usable, raise nothing.
struct ReservedCase {
  const char* name;
  uint32_t word;
  uint32_t sr;
  uint32_t cause;  // 0: the word does nothing
};

class InterpReserved : public CoreTest, public ::testing::WithParamInterface<ReservedCase> {};

TEST_P(InterpReserved, RaisesTheConsolesExceptionAndChangesNoRegister) {
  const ReservedCase& c = GetParam();
  ctx.pc = 0xABCD0000u;
  ctx.gpr[t0] = 5;
  ctx.cop0[COP0_SR] = c.sr;
  ctx.cop0[COP0_CAUSE] = 0x80000300u;  // a stale branch-delay bit and two soft bits
  uint32_t next = 0;
  EXPECT_EQ(step(kPc, c.word, &next), c.cause ? 1 : 0);
  EXPECT_EQ(g_interp_unsupported_flag, 0) << "not a refusal";
  EXPECT_EQ(ctx.gpr[t0], 5u);
  if (c.cause == 0) {
    EXPECT_EQ(next, kPc + 4);
    EXPECT_EQ(ctx.cop0[COP0_SR], c.sr);
    return;
  }
  EXPECT_EQ(ctx.cop0[COP0_CAUSE], 0x300u | c.cause);
  EXPECT_EQ(ctx.cop0[COP0_EPC], kPc);
  EXPECT_EQ(ctx.cop0[COP0_SR] & 0x3F, (c.sr & 0xFu) << 2);
  EXPECT_EQ(ctx.pc, 0x80000080u);
}

const ReservedCase kReserved[] = {
    {"opcode_0x3f", 0xFC000000u, 0x1u, 10u << 2},
    {"opcode_0x1f", 0x7C000000u, 0x1u, 10u << 2},
    {"lwc0_passes_validity_but_raises", 0xC0000000u, 0x1u, 10u << 2},
    {"cop0_tlb_op", (0x10u << 26) | (16u << 21) | 0x02, 0x1u, 10u << 2},
    {"cop0_rs_1", (0x10u << 26) | (1u << 21), 0x5u, 10u << 2},
    {"cop1_unusable", 0x44000000u, 0x1u, (1u << 28) | (11u << 2)},
    {"swc3_unusable", 0xEC000000u, 0x1u, (3u << 28) | (11u << 2)},
    {"cop1_marked_usable_does_nothing", 0x44000000u, 0x20000001u, 0},
    {"cop0_rs_31_does_nothing", (0x10u << 26) | (31u << 21) | 0x10, 0x1u, 0},
    {"cop0_rs_31_any_function", (0x10u << 26) | (31u << 21) | (8u << 16) | 0x3F, 0x5u, 0},
    {"swc0_with_cu0_does_nothing", 0xE0000000u | (8u << 16), 0x10000001u, 0},
    {"swc0_without_cu0", 0xE0000000u, 0x1u, 10u << 2},
    {"mfc2_unusable", 0x48000000u | (8u << 16), 0x1u, (2u << 28) | (11u << 2)},
    {"cfc2_unusable", 0x48400000u | (8u << 16), 0x1u, (2u << 28) | (11u << 2)},
    {"mtc2_unusable", 0x48800000u | (8u << 16), 0x1u, (2u << 28) | (11u << 2)},
    {"ctc2_unusable", 0x48C00000u | (8u << 16), 0x1u, (2u << 28) | (11u << 2)},
    {"lwc2_unusable", 0xC8000000u, 0x1u, (2u << 28) | (11u << 2)},
    {"swc2_unusable", 0xE8000000u, 0x1u, (2u << 28) | (11u << 2)},
    {"gte_command_unusable", 0x4A180001u, 0x1u, (2u << 28) | (11u << 2)},
    {"gte_command_unusable_cu0_set", 0x4A180001u, 0x10000001u, (2u << 28) | (11u << 2)},
};

INSTANTIATE_TEST_SUITE_P(Table, InterpReserved, ::testing::ValuesIn(kReserved),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, ReservedInstructionInADelaySlotBelongsToTheBranch) {
  poke32(kPc + 4, 0xFC000000u);
  EXPECT_EQ(step(kPc, beq(zero, zero, 0x10)), 1);
  EXPECT_EQ(ctx.pc, 0x80000080u);
  EXPECT_EQ(ctx.cop0[COP0_EPC], kPc);
  EXPECT_EQ(ctx.cop0[COP0_CAUSE], 0x80000000u | (10u << 2));
}

TEST(InterpValidity, EntryEncodingsFollowTheSupportedTable) {
  EXPECT_EQ(interp_insn_valid(0xC0000000u), 1) << "LWC0";
  EXPECT_EQ(interp_insn_valid(0xE0000000u), 1) << "SWC0";
  EXPECT_EQ(interp_insn_valid(0x00000001u), 0) << "SPECIAL 0x01";
  EXPECT_EQ(interp_insn_valid(mips::i_type(1, 1, 2, 0)), 0) << "REGIMM rt 2";
  EXPECT_EQ(interp_insn_valid(mips::i_type(1, 1, 17, 0)), 1) << "BGEZAL";
  EXPECT_EQ(interp_insn_valid(0x44000000u), 0) << "COP1";
  EXPECT_EQ(interp_insn_valid(0x48000000u), 1) << "COP2 any form";
  EXPECT_EQ(interp_insn_valid(mips::nop), 1);
  int valid = 0;
  for (uint32_t op = 0; op < 64; ++op) valid += interp_insn_valid(op << 26 | (op == 1 ? 0 : 0x10000));
  // SPECIAL (SLL), REGIMM, 02-10, 12, 20-26, 28-2B, 2E, and 30 32 38 3A.
  EXPECT_EQ(valid, 1 + 1 + 15 + 1 + 7 + 4 + 1 + 4);
}

TEST(InterpDecode, RegisterMasksFollowTheUseTables) {
  using namespace mips;
  EXPECT_EQ(mips_reg_mask(addu(t0, t1, t2)), (1u << t0) | (1u << t1) | (1u << t2));
  EXPECT_EQ(mips_reg_mask(sll(t0, t1, 3)), (1u << t0) | (1u << t1));
  EXPECT_EQ(mips_reg_mask(jal(0x1000)), 1u << 31);
  EXPECT_EQ(mips_reg_mask(bgezal(t1, 1)), (1u << t1) | (1u << 31));
  EXPECT_EQ(mips_reg_mask(bgez(t1, 1)), 1u << t1);
  EXPECT_EQ(mips_reg_mask(lui(t0, 1)), 1u << t0);
  EXPECT_EQ(mips_reg_mask(mfhi(t0)), 1u << t0);
  EXPECT_EQ(mips_reg_mask(mthi(t0)), 1u << t0);
  EXPECT_EQ(mips_reg_mask(sw(t0, 0, t1)), (1u << t0) | (1u << t1));
  EXPECT_EQ(mips_reg_mask(lw(t0, 0, t1)), 1u << t1) << "loads name only their base";
  EXPECT_EQ(mips_reg_mask(mfc0(t0, 12)), 0u);
}

// ---- the kernel-area load delay ----------------------------------------------------------

TEST_F(CoreTest, KernelAreaLoadIsVisibleOnlyAfterTheNextInstruction) {
  constexpr uint32_t k = 0x00001000u;  // physical, below 0x10000
  poke32(0x3000u, 0x55u);
  ctx.gpr[t1] = 0x3000u;
  ctx.gpr[t0] = 7;
  step(k, lw(t0, 0, t1));
  EXPECT_EQ(ctx.gpr[t0], 7u);
  step(k + 4, addu(t2, t0, zero));
  EXPECT_EQ(ctx.gpr[t2], 7u) << "the delay slot sees the old value";
  step(k + 8, addu(t3, t0, zero));
  EXPECT_EQ(ctx.gpr[t3], 0x55u) << "the instruction after it sees the new one";
}

TEST_F(CoreTest, KernelAreaLoadOverwritesWhatTheDelaySlotWrote) {
  poke32(0x3000u, 0x55u);
  ctx.gpr[t1] = 0x3000u;
  step(0x1000, lw(t0, 0, t1));
  step(0x1004, addiu(t0, zero, 9));
  step(0x1008, nop);
  EXPECT_EQ(ctx.gpr[t0], 0x55u);
}

TEST_F(CoreTest, LwlRightAfterAKernelAreaLoadMergesIntoTheNewValue) {
  poke32(0x3000u, 0x11223344u);
  poke32(0x3004u, 0xAABBCCDDu);
  ctx.gpr[t1] = 0x3000u;
  ctx.gpr[t0] = 0;
  step(0x1000, lw(t0, 0, t1));
  step(0x1004, lwl(t0, 5, t1));  // merges two bytes of 0xAABBCCDD over the new value
  step(0x1008, nop);             // the LWL has its own delay slot
  step(0x100C, nop);
  EXPECT_EQ(ctx.gpr[t0], 0xCCDD3344u);
}

TEST_F(CoreTest, LoadsOutsideTheKernelAreaAreVisibleAtOnce) {
  poke32(0x80030000u, 0x55u);
  ctx.gpr[t1] = 0x80030000u;
  step(kPc, lw(t0, 0, t1));
  EXPECT_EQ(ctx.gpr[t0], 0x55u);
}

// ---- cycles --------------------------------------------------------------------------------

TEST_F(CoreTest, CyclesFollowTheLoadDelayModel) {
  // One cycle per instruction; a RAM load charges its access (7, 5 right after
  // a load) and lets up to five independent instructions run in its shadow.
  ctx.gpr[t1] = 0x80030000u;
  const uint64_t c0 = cycle_now();
  step(kPc, addiu(t2, zero, 1));
  EXPECT_EQ(cycle_now() - c0, 1u);
  step(kPc + 4, lw(t0, 0, t1));
  EXPECT_EQ(cycle_now() - c0, 1u + 1u + 7u);
  step(kPc + 8, addiu(t2, t2, 1));  // commits the latency, pays its cycle
  EXPECT_EQ(cycle_now() - c0, 10u);
  for (int i = 0; i < 5; ++i) step(kPc + 12 + 4 * i, addiu(t2, t2, 1));
  EXPECT_EQ(cycle_now() - c0, 10u) << "five instructions in the shadow are free";
  step(kPc + 32, addiu(t2, t2, 1));
  EXPECT_EQ(cycle_now() - c0, 11u);
}

TEST_F(CoreTest, LoadIntoThePendingRegisterChargesItsDelaySlot) {
  // lw a0; lw a0: the first latency goes to slot 0 and is emptied by the second
  // access, so the instruction after the second load pays its cycle.
  ctx.gpr[t1] = 0x80030000u;
  step(kPc, lw(a0, 0, t1));
  step(kPc + 4, lw(a0, 0, t1));
  EXPECT_EQ(ctx.last_load_reg, 0);
  std::vector<uint64_t> costs;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint64_t before = cycle_now();
    step(kPc + 8 + 4 * i, addiu(t2, t2, 1));
    costs.push_back(cycle_now() - before);
  }
  EXPECT_EQ(costs, (std::vector<uint64_t>{1, 0, 0, 0, 0, 0, 1, 1}));
}

TEST_F(CoreTest, DivideMakesMfloWaitForTheResult) {
  ctx.gpr[t1] = 100;
  ctx.gpr[t2] = 7;
  const uint64_t c0 = cycle_now();
  step(kPc, div(t1, t2));
  step(kPc + 4, mflo(t0));
  EXPECT_EQ(ctx.gpr[t0], 14u);
  EXPECT_EQ(cycle_now() - c0, 1u + 37u) << "the divide's own cycle plus the rest of its 37";
}

// ---- host-stack guard on nested compiled calls --------------------------------

// Runs fn with about 512 KiB of this thread's stack already in use.
template <class Fn>
__attribute__((noinline)) int with_deep_host_stack(Fn fn) {
  volatile char pad[512 * 1024];
  pad[0] = 1;
  pad[sizeof pad - 1] = 1;
  const int r = fn();
  asm volatile("" : : "r"(pad) : "memory");
  return r;
}

TEST_F(CoreTest, DeepHostStackTurnsACompiledCallIntoAnEscape) {
  struct Case {
    const char* owner;     // PSX_MIXED_OWNER
    const char* limit_kb;  // PSX_MIXED_STACK_KB
    bool escapes;
  } cases[] = {
      {nullptr, "64", true},     // over the limit: the call escapes towards its target
      {nullptr, "10", true},     // a limit below 65 KiB counts as 64
      {nullptr, "4096", false},  // well under the limit: the call nests
      {"0", "64", false},        // guard off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner ? c.owner : "(unset)") + " / " + c.limit_kb);
    ExecBackendFake f{};
    f.compiled_pc = 0x00020000u;
    f.compiled_fn = [](CpuContext* x) { x->pc = 0x00020100u; };
    exec_backend_fake_set(&f);
    if (c.owner)
      setenv("PSX_MIXED_OWNER", c.owner, 1);
    else
      unsetenv("PSX_MIXED_OWNER");
    setenv("PSX_MIXED_STACK_KB", c.limit_kb, 1);
    env_cache_reset();
    g_mixed_stack_kb = -1;
    g_exec_resume_flag = 0;
    ctx.pc = 0x1234;
    const int r = with_deep_host_stack([&] { return interp_mixed_owner_run(&ctx, 0x00020000u); });
    EXPECT_EQ(r, 1);
    if (c.escapes) {
      EXPECT_EQ(ctx.pc, 0x00020000u) << "an outer loop continues at the target";
      EXPECT_EQ(g_exec_resume_flag, 1);
      EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 0u);
    } else {
      EXPECT_EQ(ctx.pc, 0x00020100u);
      EXPECT_EQ(g_exec_resume_flag, 0);
      EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 1u);
    }
  }
  unsetenv("PSX_MIXED_OWNER");
  unsetenv("PSX_MIXED_STACK_KB");
  env_cache_reset();
  g_mixed_stack_kb = -1;
  g_exec_resume_flag = 0;
}

}  // namespace
}  // namespace guestmachine
