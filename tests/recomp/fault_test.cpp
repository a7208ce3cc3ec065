// The CPU exceptions that generated game code raises itself
// (tests/recomp/fixtures/game_faults.S): the function leaves for the
// exception vector with CAUSE, EPC, BadVaddr and SR as the console sets them,
// and with nothing of the faulting instruction done.
#include "tests/recomp/recomp_machine.h"

extern "C" {
extern const GameFunctionRow fx_game_faults_game_rows[];
extern const uint32_t fx_game_faults_game_row_count;
}

namespace recomptest {
namespace {

constexpr uint32_t kBase = 0x0007C000u;
constexpr uint32_t kStop = 0x00001000u;
constexpr uint32_t kBuf = 0x00100000u;
constexpr uint32_t kVector = 0x80000080u;
enum { T0 = 8, T1 = 9, A0 = 4, RA = 31 };

class GameFaults : public Machine {
 protected:
  Unit unit{fx_game_faults_game_rows, fx_game_faults_game_row_count};

  void SetUp() override {
    Machine::SetUp();
    load_image(generated_path("fixtures/game_faults.bin"), kBase);
    ctx.cop0[COP0_SR] = 0x401u;
    ctx.cop0[COP0_CAUSE] = 0x80000400u;  // a stale branch-delay bit; a pending interrupt line
    ctx.cop0[8] = 0;
    for (uint32_t i = 0; i < 16; ++i) g_ram_base[kBuf + i] = 0xEE;
  }
  // Calls the routine at offset like a jal from the host; returns where the
  // generated code left for.
  uint32_t call(uint32_t offset) {
    ctx.gpr[RA] = kStop;
    return run_generated(&ctx, unit, kBase + offset, kStop);
  }
  void expect_exception(uint32_t code, uint32_t epc, bool delay_slot) {
    EXPECT_EQ(ctx.cop0[COP0_CAUSE] & ~0x30000000u, 0x400u | (code << 2) | (delay_slot ? 0x80000000u : 0u));
    EXPECT_EQ(ctx.cop0[COP0_EPC], epc);
    EXPECT_EQ(ctx.cop0[COP0_SR] & 0x3Fu, 0x04u) << "the mode stack pushed";
  }
};

TEST_F(GameFaults, ReservedWordEntersTheVectorBeforeTheNextInstruction) {
  EXPECT_EQ(call(0x000), kVector);
  expect_exception(10, kBase + 0x004, false);
  EXPECT_EQ(ctx.cop0[COP0_CAUSE] & 0x30000000u, 0u);
  EXPECT_EQ(ctx.gpr[T0], 1u);
}

TEST_F(GameFaults, MisalignedStoresRaiseTheStoreAddressError) {
  struct {
    const char* name;
    uint32_t offset, a0, epc, bad;
    bool slot;
  } const cases[] = {
      {"sw", 0x100, kBuf, kBase + 0x104, kBuf + 2, false},
      {"sh_in_a_delay_slot", 0x200, kBuf, kBase + 0x200, kBuf + 1, true},
      {"sw_of_a_fast_block", 0x400, kBuf + 1, kBase + 0x400, kBuf + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ctx.gpr[A0] = c.a0;
    ctx.gpr[T0] = 0x11223344u;
    EXPECT_EQ(call(c.offset), kVector);
    expect_exception(5, c.epc, c.slot);
    EXPECT_EQ(ctx.cop0[8], c.bad) << "BadVaddr";
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(g_ram_base[kBuf + i], 0xEE) << "nothing stored, byte " << i;
  }
  // Aligned, the same stores are made.
  SetUp();
  ctx.gpr[A0] = kBuf;
  ctx.gpr[T0] = 0x11223344u;
  EXPECT_EQ(call(0x400), kStop);
  EXPECT_EQ(peek32(kBuf + 8), 0x11223344u);
}

TEST_F(GameFaults, CoprocessorOneIsUnusableUnlessSrMarksIt) {
  EXPECT_EQ(call(0x300), kVector);
  expect_exception(11, kBase + 0x300, false);
  EXPECT_EQ(ctx.cop0[COP0_CAUSE] & 0x30000000u, 0x10000000u) << "coprocessor 1 named";
  SetUp();
  ctx.cop0[COP0_SR] = 0x20000401u;
  EXPECT_EQ(call(0x300), kStop) << "no coprocessor answers: nothing happens";
}

}  // namespace
}  // namespace recomptest
