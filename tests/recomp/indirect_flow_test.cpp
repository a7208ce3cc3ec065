// A known jump table continues inside the function; a guarded patch range
// hands a changed word to the dispatcher.
#include "tests/recomp/recomp_machine.h"

extern "C" {
void fx_game_flow_fn_00050000(CpuContext* ctx);
void fx_game_flow_fn_00050200(CpuContext* ctx);
}

namespace recomptest {
namespace {

constexpr uint32_t kBase = 0x00050000u;
constexpr uint32_t kStop = 0x00001000u;

class IndirectFlow : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    load_image(generated_path("fixtures/game_flow.bin"), kBase);
  }
};

TEST_F(IndirectFlow, JumpTableTargetsContinueInsideTheFunction) {
  // Each index starts from a fresh context, whose zero pc enters the function at its top.
  for (uint32_t index : {0u, 1u}) {
    reset_ctx(ctx);
    ctx.gpr[4] = index;
    ctx.gpr[31] = kStop;
    // Called directly rather than through run_generated, so no dispatch loop could re-enter the
    // function and hide an early exit.
    fx_game_flow_fn_00050000(&ctx);
    EXPECT_EQ(ctx.pc, kStop) << "one call ran the case and returned";
    EXPECT_EQ(ctx.gpr[2], 10u + index) << "the jump used the index from before the slot";
    // Only index 1 proves the slot's write to a0 ran; index 0 is zero already.
    EXPECT_EQ(ctx.gpr[4], 0u);
  }
}

TEST_F(IndirectFlow, PatchGuardLeavesAtAChangedWord) {
  ctx.gpr[31] = kStop;
  fx_game_flow_fn_00050200(&ctx);
  EXPECT_EQ(ctx.pc, kStop);
  EXPECT_EQ(ctx.gpr[2], 3u);
  reset_ctx(ctx);
  ctx.gpr[31] = kStop;
  // The patch goes into guest RAM only; the compiled function is unchanged, and SetUp reloads the
  // image for each test.
  poke32(kBase + 0x204, 0x24420009u);  // addiu v0, v0, 9
  fx_game_flow_fn_00050200(&ctx);
  EXPECT_EQ(ctx.pc, kBase + 0x204) << "left for the dispatcher to interpret the patched word";
  // Had the patched word run too, v0 would be at least 1 + 9 = 10.
  EXPECT_EQ(ctx.gpr[2], 1u) << "the word before the range ran, the patched one did not";
}

}  // namespace
}  // namespace recomptest
