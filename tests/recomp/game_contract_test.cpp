// Contract points of generated game code on the hand-written fixture: the
// resume protocol, the call depth, the fall-through call under the
// code-unchanged test, and the emitted table lookups.
#include "core/pages.h"
#include "tests/recomp/recomp_machine.h"

extern "C" {
extern const GameFunctionRow fx_game_basic_game_rows[];
extern const uint32_t fx_game_basic_game_row_count;
int fx_game_basic_game_code_range_test(uint32_t pc);
int fx_game_basic_game_compiled_entry(uint32_t pc);
int fx_game_basic_game_compiled_unchanged(uint32_t pc);
int fx_game_basic_game_dispatch(CpuContext* ctx, uint32_t pc);
void fx_game_basic_fn_00040200(CpuContext* ctx);
void fx_game_basic_fn_00040600(CpuContext* ctx);
}

namespace recomptest {
namespace {

constexpr uint32_t kBase = 0x00040000u;
constexpr uint32_t kStop = 0x00001000u;

class GameContract : public Machine {
 protected:
  std::vector<uint8_t> image;
  void SetUp() override {
    Machine::SetUp();
    ram_tracking_reset();
    image = load_image(generated_path("fixtures/game_basic.bin"), kBase);
  }
  void register_image() { ram_code_image_register(kBase, image.data(), static_cast<uint32_t>(image.size())); }
};

TEST_F(GameContract, ResumeAtALabelRunsFromThereAndClearsThePc) {
  // The loop routine resumed at its 0x214 label (after the loop) skips the sum.
  ctx.gpr[2] = 1234;  // v0
  ctx.gpr[31] = kStop;
  ctx.pc = kBase + 0x214;
  g_cur_guest_fn = 0xDEAD;
  fx_game_basic_fn_00040200(&ctx);
  EXPECT_EQ(ctx.gpr[2], 1234u) << "the loop before the label did not run";
  EXPECT_EQ(ctx.gpr[3], 9u) << "the code after the label ran";
  EXPECT_EQ(ctx.pc, kStop);
  EXPECT_EQ(g_cur_guest_fn, 0xDEADu) << "a resumed game function keeps the current function";
}

TEST_F(GameContract, UnknownResumeValueStartsAtTheEntry) {
  ctx.gpr[4] = 3;  // a0
  ctx.gpr[31] = kStop;
  ctx.pc = kBase + 0x204 + 0x1000;  // no label of this function
  fx_game_basic_fn_00040200(&ctx);
  EXPECT_EQ(ctx.gpr[2], 6u) << "ran from the entry";
  EXPECT_EQ(g_cur_guest_fn, kBase + 0x200);
}

TEST_F(GameContract, CallDepthComesBackAndNeverGoesBelowZero) {
  for (uint32_t depth : {0u, 3u}) {
    g_guest_call_depth = depth;
    ctx.gpr[31] = kStop;
    ctx.gpr[4] = 2;
    ctx.pc = 0;
    fx_game_basic_fn_00040200(&ctx);
    EXPECT_EQ(g_guest_call_depth, depth);
  }
  EXPECT_EQ(g_cycle_batch, 0u);
}

TEST_F(GameContract, FallThroughCallsTheNextFunctionOnlyWhenItsCodeIsUnchanged) {
  // No registered image: the code counts as changed, the caller leaves for the next entry.
  ctx.gpr[31] = kStop;
  fx_game_basic_fn_00040600(&ctx);
  EXPECT_EQ(ctx.pc, kBase + 0x608);
  EXPECT_EQ(ctx.gpr[2], 1u);
  // Registered and unchanged: the next function runs inside the call and its exit PC is kept.
  register_image();
  reset_ctx(ctx);
  ctx.gpr[31] = kStop;
  g_guest_call_depth = 0;
  fx_game_basic_fn_00040600(&ctx);
  EXPECT_EQ(ctx.gpr[2], 11u);
  EXPECT_EQ(ctx.pc, kStop);
  EXPECT_EQ(g_cur_guest_fn, kBase + 0x608) << "the callee stored its own entry";
  EXPECT_EQ(g_guest_call_depth, 0u);
}

TEST_F(GameContract, LookupsMatchOnlyThePhysicalFormOfRows) {
  register_image();
  struct {
    uint32_t pc;
    int entry;
  } const cases[] = {
      {kBase, 1},          {kBase + 0x40C, 1},  // the jal's return label (a resume row)
      {kBase + 2, 0},      {kBase + 0x80000000u, 0}, {kBase + 0xA0000000u, 0},
      {kBase - 4, 0},      {kBase + 0x10000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fx_game_basic_game_compiled_entry(c.pc), c.entry) << std::hex << c.pc;
  struct {
    uint32_t pc;
    int in_range;
  } const ranges[] = {{0x10000, 1}, {0x96FFC, 1}, {0x80010000u, 1}, {0xA0096FFFu, 1}, {0x97000, 0}, {0xFFFF, 0}};
  for (const auto& c : ranges) EXPECT_EQ(fx_game_basic_game_code_range_test(c.pc), c.in_range) << std::hex << c.pc;
}

TEST_F(GameContract, ChangedCodeIsNotCompiledAndDispatchDoesNothing) {
  register_image();
  EXPECT_EQ(fx_game_basic_game_compiled_unchanged(kBase + 0x200), 1);
  bus_write32(kBase + 0x204, 0);  // a guest store over the loop body
  EXPECT_EQ(fx_game_basic_game_compiled_unchanged(kBase + 0x200), 0);
  ctx.pc = 0x1234;
  const uint64_t cycles = g_guest_cycles;
  EXPECT_EQ(fx_game_basic_game_dispatch(&ctx, kBase + 0x200), 0);
  EXPECT_EQ(ctx.pc, 0x1234u) << "nothing done";
  EXPECT_EQ(g_guest_cycles, cycles);
  // Another routine's code is untouched and dispatches: a resume row sets its label.
  ctx.gpr[16] = kStop;  // the caller keeps its return address in s0
  EXPECT_EQ(fx_game_basic_game_dispatch(&ctx, kBase + 0x40C), 1);
  EXPECT_EQ(ctx.pc, kStop) << "resumed after the call and returned";
}

}  // namespace
}  // namespace recomptest
