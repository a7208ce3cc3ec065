// Recorded console GTE cases as guest code (tests/recomp/fixtures/gte_cases.S:
// CTC2/MTC2 of the inputs, the COP2 command, MFC2/CFC2 of all 64 registers)
// run through their generated code and through the interpreter: both give the
// recorded registers, FLAG included, and end on the same GTE ready cycle and
// guest cycle count.
#include <cstring>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/interp.h"
#include "core/pages.h"
#include "core/sched.h"
#include "support/gte_vectors.h"
#include "tests/recomp/recomp_machine.h"

extern "C" {
extern const GameFunctionRow fx_gte_cases_game_rows[];
extern const uint32_t fx_gte_cases_game_row_count;
}

namespace recomptest {
namespace {

constexpr uint32_t kBase = 0x00070000u;
constexpr uint32_t kStop = 0x00000F00u;
constexpr uint32_t kIn = 0x00100000u, kOut = 0x00100400u;
// The commands of the fixture, in the order of its table.
constexpr uint32_t kCommands[] = {0x94001, 0x94030, 0x94006, 0x9402E, 0x94016, 0x94012, 0x0C412};

// The recorded cases whose command the fixture has.
std::vector<qrtest::GteVectorCase> fixture_cases() {
  std::vector<qrtest::GteVectorCase> picked;
  for (const qrtest::GteVectorCase& c : qrtest::load_gte_vectors())
    for (uint32_t w : kCommands)
      if (c.has_command && c.command == w) picked.push_back(c);
  return picked;
}

struct Outcome {
  CpuContext ctx;
  uint64_t cycles;
  uint32_t regs[64];
};

class GteGuest : public Machine {
 protected:
  Unit unit{fx_gte_cases_game_rows, fx_gte_cases_game_row_count};

  void SetUp() override {
    Machine::SetUp();
    ram_tracking_reset();
    kernel_bless_source_set(nullptr);
    g_interp_pending_load = {};
    g_interp_unsupported_flag = 0;
    load_image(generated_path("fixtures/gte_cases.bin"), kBase);
  }

  void prepare(const qrtest::GteVectorCase& c, uint32_t which) {
    timing_reset();
    safepoint_reset();
    icache_reset();
    g_icache_enabled = 0;
    g_next_event_cycle = ~0ull;
    g_guest_call_depth = 0;
    g_cycle_batch = 0;
    g_cycle_batch_limit = 0;
    g_interp_pending_load = {};
    reset_ctx(ctx);
    ctx.cop0[12] = 0x40000000u;  // coprocessor 2 usable
    ctx.gpr[4] = kIn;
    ctx.gpr[5] = which;
    ctx.gpr[6] = kOut;
    ctx.gpr[31] = kStop;
    for (int i = 0; i < 64; ++i) poke32(kIn + 4 * i, c.in[i]);
    std::memset(g_ram_base + kOut, 0, 256);
  }

  Outcome finish() {
    gen_cycle_flush();
    Outcome o{ctx, g_guest_cycles, {}};
    for (int i = 0; i < 64; ++i) o.regs[i] = peek32(kOut + 4 * i);
    return o;
  }

  Outcome interpreted(const qrtest::GteVectorCase& c, uint32_t which) {
    prepare(c, which);
    uint32_t pc = kBase;
    for (int guard = 100000; pc != 0 && pc != kStop && guard > 0; --guard) {
      if (!dispatch_call(&ctx, pc, kStop)) break;
      pc = ctx.pc;
    }
    interp_pending_load_commit(&ctx);
    ctx.pc = pc;
    return finish();
  }

  Outcome generated(const qrtest::GteVectorCase& c, uint32_t which) {
    prepare(c, which);
    ctx.pc = run_generated(&ctx, unit, kBase, kStop);
    return finish();
  }
};

TEST_F(GteGuest, RecordedCasesRunTheSameGeneratedAndInterpreted) {
  const std::vector<qrtest::GteVectorCase> cases = fixture_cases();
  ASSERT_GE(cases.size(), 10u) << "recorded vector log missing or unreadable";
  for (const qrtest::GteVectorCase& c : cases) {
    uint32_t which = 0;
    while (kCommands[which] != c.command) ++which;
    SCOPED_TRACE("case at line " + std::to_string(c.line));
    const Outcome a = interpreted(c, which);
    const Outcome b = generated(c, which);
    ASSERT_EQ(a.ctx.pc, kStop);
    ASSERT_EQ(b.ctx.pc, kStop);
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(a.regs[i], c.out[i]) << "interpreted r[" << i << "]";
      EXPECT_EQ(b.regs[i], c.out[i]) << "generated r[" << i << "]";
    }
    EXPECT_EQ(std::memcmp(a.ctx.gte_data, b.ctx.gte_data, sizeof a.ctx.gte_data), 0);
    EXPECT_EQ(std::memcmp(a.ctx.gte_ctrl, b.ctx.gte_ctrl, sizeof a.ctx.gte_ctrl), 0);
    EXPECT_EQ(a.ctx.gte_ready_cycle, b.ctx.gte_ready_cycle);
    EXPECT_EQ(a.cycles, b.cycles);
    // The command's ready delay lies ahead of the cycle it was issued on.
    EXPECT_GT(a.ctx.gte_ready_cycle, 0u);
  }
}

}  // namespace
}  // namespace recomptest
