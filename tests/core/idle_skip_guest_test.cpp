// Idle-loop skip on a guest that waits for VBlanks in a RAM poll loop, run
// through the dispatcher and the interpreter with the real devices: with
// PSX_IDLE_SKIP=1 the loop is skipped to each VBlank and the guest ends with
// the same results as without.
#include <cstdlib>

#include "core/idle_skip.h"
#include "guest_machine_fixture.h"

namespace guestmachine {
namespace {

constexpr uint32_t kMain = 0x00020000u;
constexpr uint32_t kCount = 0x80070000u;  // VBlanks seen by the handler
constexpr uint32_t kStop = 0x00001000u;
constexpr uint32_t kFrames = 4;

void vblank_handler(CpuContext* ctx, uint32_t) {
  bus_write32(0x1F801070u, ~1u);
  bus_write32(kCount, bus_read32(kCount) + 1);
  const uint32_t sr = ctx->cop0[COP0_SR];
  ctx->cop0[COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
  cpu_rfe_notify();
  ctx->pc = ctx->cop0[COP0_EPC];
}

struct Result {
  uint32_t count, t0, t1;
  uint64_t skips, cycles;
};

class IdleGuest : public CoreTest {
 protected:
  void TearDown() override {
    g_idle_skip_enabled = -1;
    g_i_mask = g_i_stat = 0;
    CoreTest::TearDown();
  }

  Result run(int32_t idle_on) {
    CoreTest::SetUp();
    ExecBackendFake f{};
    f.enter_exception = vblank_handler;
    exec_backend_fake_set(&f);
    // Polls the handler's count until kFrames VBlanks have been seen.
    put(kMain, {mips::lw(mips::t0, 0, mips::a1), mips::sltiu(mips::t1, mips::t0, kFrames),
                mips::bne(mips::t1, mips::zero, -3), mips::nop, mips::jr(mips::ra), mips::nop});
    ctx.gpr[mips::a1] = kCount;
    ctx.gpr[mips::ra] = kStop;
    ctx.cop0[COP0_SR] = 0x401;
    g_i_mask = 1;
    g_idle_skip_enabled = idle_on;
    idle_tracker_reset(0);
    g_idle_skips = 0;
    event_step();
    run_guest(&ctx, kMain, kStop);
    return {peek32(kCount), ctx.gpr[mips::t0], ctx.gpr[mips::t1], g_idle_skips.load(), cycle_now()};
  }
};

TEST_F(IdleGuest, PollLoopIsSkippedToEachVBlankWithTheSameResults) {
  const Result plain = run(0);
  const Result skipped = run(1);
  EXPECT_EQ(plain.count, kFrames);
  EXPECT_EQ(plain.skips, 0u);
  EXPECT_GE(skipped.skips, uint64_t(kFrames - 1)) << "about one skip per VBlank wait";
  EXPECT_EQ(skipped.count, plain.count);
  EXPECT_EQ(skipped.t0, plain.t0);
  EXPECT_EQ(skipped.t1, plain.t1);
  EXPECT_EQ(g_idle_last_pc.load() & 0x1FFFFFFFu, kMain);
  // The guest time to the last VBlank is the same to within one loop turn.
  EXPECT_NEAR(double(skipped.cycles), double(plain.cycles), 64.0);
}

}  // namespace
}  // namespace guestmachine
