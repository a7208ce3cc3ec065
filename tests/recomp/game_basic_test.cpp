// Hand-written routines (tests/recomp/fixtures/game_basic.S), generated at
// build time in the game flavour and run against hand-computed results.
#include "tests/recomp/recomp_machine.h"

extern "C" {
// Row table built with the fixture. It has rows for routine entries and also for resume labels,
// such as the one after a jal at offset 0x40C.
extern const GameFunctionRow fx_game_basic_game_rows[];
extern const uint32_t fx_game_basic_game_row_count;
int fx_game_basic_game_compiled_unchanged(uint32_t pc);
}

namespace recomptest {
namespace {

// The rows are looked up by absolute PC, so the image has to be loaded at the address it was
// generated for.
constexpr uint32_t kBase = 0x00040000u;
constexpr uint32_t kStop = 0x00001000u;  // return address no routine has
// Lies above the generated code's range, which ends below 0x97000, so the routines' stores into it
// do not touch code.
constexpr uint32_t kBuf = 0x00100000u;

// Values are the MIPS register numbers and count up from the first, so order matters: S0 is 16, T8
// is 24.
enum { T0 = 8, T1, T2, T3, T4, T5, T6, T7, S0, S1, S2, S3, S4, S5, S6, S7, T8, T9 };
enum { AT = 1, V0 = 2, V1, A0, A1, A2, A3, RA = 31 };

class GameBasic : public Machine {
 protected:
  Unit unit{fx_game_basic_game_rows, fx_game_basic_game_row_count};

  void SetUp() override {
    Machine::SetUp();
    load_image(generated_path("fixtures/game_basic.bin"), kBase);
  }

  // Calls the routine at offset like a jal from the host: ra = stop.
  void call(uint32_t offset) {
    ctx.gpr[RA] = kStop;
    const uint32_t end = run_generated(&ctx, unit, kBase + offset, kStop);
    // A failed ASSERT returns only from this helper; the calling test still goes on to its own
    // expectations.
    ASSERT_EQ(end, kStop) << "stopped at a PC without a row";
  }
};

TEST_F(GameBasic, AluResultsMatchHandComputedValues) {
  call(0x000);
  struct {
    int reg;
    uint32_t value;
  } const cases[] = {
      {T0, 0x12345678}, {T1, 0xFFFFFFFF}, {T2, 0x12345677}, {T3, 0x12345679}, {T4, 0x12345678},
      {T5, 0xEDCBA987}, {T6, 1},          {T7, 0},          {T8, 0xFFFFFFFF}, {T9, 0xF},
      {S1, 0x1E},       {S2, 0xFFFFFFFF}, {V0, 1},          {V1, 0},          {S4, 0x1234A987},
      {A1, 0x2468ACF0}, {A2, 0xEDCBA988}, {A3, 1},          {AT, 0xFFFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx.gpr[c.reg], c.value) << "register " << c.reg;
  // Register 0 is hard-wired to zero on MIPS, whatever a routine writes to it.
  EXPECT_EQ(ctx.gpr[0], 0u);
}

TEST_F(GameBasic, LoadsAndStoresExtendMergeAndKeepNeighbours) {
  // A different value in each byte makes a stray store visible: byte 8 must still read 0xE8 and
  // byte 13 0xED.
  for (uint32_t i = 0; i < 16; ++i) g_ram_base[kBuf + i] = static_cast<uint8_t>(0xE0 + i);
  ctx.gpr[A0] = kBuf;
  call(0x100);
  EXPECT_EQ(peek32(kBuf), 0x8899AABBu);
  EXPECT_EQ(ctx.gpr[V0], 0x8899AABBu);
  EXPECT_EQ(ctx.gpr[V1], 0x8899AABBu) << "the load's delay slot sees the loaded value";
  // The low halfword 0xAABB has bit 15 set, so sign and zero extension give different results here
  // and below.
  EXPECT_EQ(ctx.gpr[T1], 0xFFFFAABBu);
  EXPECT_EQ(ctx.gpr[T2], 0x0000AABBu);
  EXPECT_EQ(ctx.gpr[T3], 0xFFFFFFBBu);
  EXPECT_EQ(ctx.gpr[T4], 0x000000BBu);
  // Bytes a0+1..a0+4: AA 99 88 BB.
  EXPECT_EQ(ctx.gpr[T5], 0xBB8899AAu);
  // swl/swr wrote 44 33 22 11 at a0+9..a0+12 and nothing around them.
  EXPECT_EQ(peek8(kBuf + 8), 0xE8);
  EXPECT_EQ(peek32(kBuf + 9), 0x11223344u);
  EXPECT_EQ(peek8(kBuf + 13), 0xED);
  EXPECT_EQ(ctx.gpr[0], 0u);
}

TEST_F(GameBasic, LoopBranchDelaySlotsAndReturnSlot) {
  ctx.gpr[A0] = 10;
  call(0x200);
  // 10 + 9 + ... + 1 = 55; one pass too many or too few would change the sum.
  EXPECT_EQ(ctx.gpr[V0], 55u);
  EXPECT_EQ(ctx.gpr[T0], 0u) << "the slot ran";
  EXPECT_EQ(ctx.gpr[T1], 7u) << "beq compared the value from before its slot";
  EXPECT_EQ(ctx.gpr[V1], 9u) << "jr ra's slot ran before the return";
}

TEST_F(GameBasic, MultiplyDivideCorners) {
  call(0x300);
  EXPECT_EQ(ctx.gpr[S0], 2u);
  EXPECT_EQ(ctx.gpr[S1], 1u);
  // Quotients truncate towards zero, so -3 goes with remainder 1, as in 7 / -2.
  EXPECT_EQ(ctx.gpr[S2], static_cast<uint32_t>(-3));
  EXPECT_EQ(ctx.gpr[S3], 1u);
  // Division by zero does not trap on MIPS: a negative dividend gives quotient 1 and stays as the
  // remainder, here -5.
  EXPECT_EQ(ctx.gpr[S4], 1u) << "negative divided by zero";
  EXPECT_EQ(ctx.gpr[S5], static_cast<uint32_t>(-5));
  // The overflowing case, 0x80000000 / -1: the quotient wraps to 0x80000000 with remainder 0.
  EXPECT_EQ(ctx.gpr[S6], 0x80000000u);
  EXPECT_EQ(ctx.gpr[S7], 0u);
  EXPECT_EQ(ctx.gpr[V0], 0xFFFFFFFFu);
  EXPECT_EQ(ctx.gpr[V1], 7u);
  EXPECT_EQ(ctx.hi, 7u);
  EXPECT_EQ(ctx.lo, static_cast<uint32_t>(-2));
}

TEST_F(GameBasic, JalLeavesWithTargetAndPhysicalReturnLabel) {
  const GameFunctionRow* r = find_row(unit, kBase + 0x400);
  ASSERT_NE(r, nullptr);
  ctx.gpr[RA] = kStop;
  // A PC matching one of the function's labels would resume there; zero starts it at the entry.
  ctx.pc = 0;
  // Called through the row rather than run to the stop, so the state can be checked before the
  // jal's target runs.
  r->fn(&ctx);
  EXPECT_EQ(ctx.pc, kBase + 0x500) << "jal leaves for its target";
  EXPECT_EQ(ctx.gpr[RA], kBase + 0x40C) << "ra holds the return label";
  EXPECT_EQ(ctx.gpr[A0], 20u) << "the slot ran";
  EXPECT_EQ(g_guest_call_depth, 0u);
  // The whole call and return through the rows.
  reset_ctx(ctx);
  // From a fresh context, so nothing left by the direct call above can satisfy these checks.
  call(0x400);
  EXPECT_EQ(ctx.gpr[V0], 40u);
  EXPECT_EQ(ctx.gpr[V1], 41u);
}

TEST_F(GameBasic, SyscallsServedInPlaceGoOn) {
  // Starts without bit 10, so the 0x401 expected below cannot be the untouched initial value.
  ctx.cop0[COP0_SR] = 1;
  call(0x700);
  EXPECT_EQ(ctx.gpr[S0], 1u) << "code 1 returned the old interrupt enable";
  EXPECT_EQ(ctx.cop0[COP0_SR], 0x401u) << "code 2 ran after it";
}

TEST_F(GameBasic, SyscallWithAnotherCodeEntersTheHandlerAndLeaves) {
  // Any code but 1 and 2 may enter the guest handler: the syscall's PC goes to
  // EPC and nothing after it runs in this call.
  poke32(0x80u, 0x3C1A0000u);  // a handler is installed at the vector
  const GameFunctionRow* r = find_row(unit, kBase + 0x780);
  ASSERT_NE(r, nullptr);
  ctx.gpr[A1] = 7;
  ctx.gpr[RA] = kStop;
  ctx.cop0[COP0_SR] = 1;
  ctx.pc = 0;
  r->fn(&ctx);
  EXPECT_EQ(ctx.cop0[COP0_EPC], kBase + 0x784);
  EXPECT_EQ((ctx.cop0[COP0_CAUSE] >> 2) & 31, 8u);
  // An exception shifts the low six SR bits left by two, so 1 becomes 4 and interrupts are off.
  EXPECT_EQ(ctx.cop0[COP0_SR] & 0x3Fu, 0x4u) << "the mode stack was pushed";
  EXPECT_EQ(ctx.gpr[V1], 0u) << "the instruction after the syscall did not run";
  EXPECT_EQ(g_guest_call_depth, 0u);
}

}  // namespace
}  // namespace recomptest
