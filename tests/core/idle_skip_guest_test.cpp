// Idle-loop skip on a guest that waits for VBlanks in a RAM poll loop, run
// through the dispatcher and the interpreter with the real devices: with
// PSX_IDLE_SKIP=1 the loop is skipped to each VBlank and the guest ends with
// the same results as without.
#include <cstdlib>
#include <vector>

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

// Loops that wait for the VBlank bit of I_STAT with the line masked, the way
// a program that runs with interrupts off waits: each run once plain and once
// with the skip, which must leave the registers, the RAM count and the clock
// exactly where the plain run left them.
struct PollLoop {
  const char* name;
  std::vector<uint32_t> code;
  bool skipped;  // whether the skip may act at all
};

class IdlePollGuest : public IdleGuest {
 protected:
  struct Out {
    uint32_t count, t0, t1, t2;
    uint64_t cycles, skips;
  };

  Out run(const PollLoop& loop, int32_t idle_on) {
    CoreTest::SetUp();
    ExecBackendFake f{};
    exec_backend_fake_set(&f);
    for (size_t i = 0; i < loop.code.size(); ++i) put(kMain + 4 * uint32_t(i), {loop.code[i]});
    ctx.gpr[mips::a1] = kCount;
    ctx.gpr[mips::a2] = 0x1F801070u;
    ctx.gpr[mips::ra] = kStop;
    ctx.cop0[COP0_SR] = 0x401;
    g_i_mask = 0;
    g_i_stat = 0;
    g_idle_skip_enabled = idle_on;
    idle_tracker_reset(0);
    g_idle_skips = 0;
    event_step();
    run_guest(&ctx, kMain, kStop);
    return {peek32(kCount), ctx.gpr[mips::t0], ctx.gpr[mips::t1], ctx.gpr[mips::t2], cycle_now(), g_idle_skips.load()};
  }
};

TEST_F(IdlePollGuest, SkippedTurnsLeaveTheGuestWhereTheLoopWould) {
  using namespace mips;
  const PollLoop loops[] = {
      {"counts its turns into RAM and polls I_STAT",
       {lw(t0, 0, a1), nop, addiu(t0, t0, 1), sw(t0, 0, a1), lw(t1, 0, a2), nop, andi(t1, t1, 1), beq(t1, zero, -8),
        nop, jr(ra), nop},
       true},
      {"polls I_STAT only", {lw(t1, 0, a2), nop, andi(t1, t1, 1), beq(t1, zero, -4), nop, jr(ra), nop}, true},
      {"counts down in a register between polls",
       {lw(t1, 0, a2), addiu(t2, t2, -1), andi(t1, t1, 1), beq(t1, zero, -4), nop, jr(ra), nop},
       true},
      {"leaves when its count reaches 512",
       {lw(t0, 0, a1), nop, addiu(t0, t0, 1), sw(t0, 0, a1), srl(t2, t0, 9), bne(t2, zero, 6), nop, lw(t1, 0, a2), nop,
        andi(t1, t1, 1), beq(t1, zero, -11), nop, jr(ra), nop},
       false},
      {"reads the loaded value in the load's delay",
       {lw(t0, 0, a1), addiu(t0, t0, 1), sw(t0, 0, a1), lw(t1, 0, a2), nop, andi(t1, t1, 1), beq(t1, zero, -7), nop,
        jr(ra), nop},
       false},
  };
  for (const PollLoop& loop : loops) {
    SCOPED_TRACE(loop.name);
    const Out plain = run(loop, 0);
    TearDown();
    const Out skipped = run(loop, 1);
    TearDown();
    EXPECT_EQ(plain.skips, 0u);
    EXPECT_EQ(skipped.skips != 0, loop.skipped);
    EXPECT_EQ(skipped.count, plain.count);
    EXPECT_EQ(skipped.t0, plain.t0);
    EXPECT_EQ(skipped.t1, plain.t1);
    EXPECT_EQ(skipped.t2, plain.t2);
    EXPECT_EQ(skipped.cycles, plain.cycles);
  }
}

}  // namespace
}  // namespace guestmachine
