// Idle-loop skip: the sixth visit of a safe point in a loop that only polls,
// or counts one register down, jumps the clock to the next interrupt event.
#include "core/idle_skip.h"

#include <gtest/gtest.h>

#include "core/bus.h"
#include "core_fixture.h"

namespace coretest {
namespace {

constexpr uint32_t kLoop = 0x80010040u;

class IdleSkipTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    g_idle_skip_enabled = 1;
    g_script.timer_events = {1u << 30};
    event_step();
    restart();
  }
  void TearDown() override {
    g_idle_skip_enabled = -1;
    idle_tracker_reset(0);
    CoreTest::TearDown();
  }
  void restart() {
    idle_tracker_reset(0);
    g_idle_skips = 0;
    g_idle_cycles_skipped = 0;
    for (uint32_t& r : ctx.gpr) r = 0;
    ctx.hi = ctx.lo = 0;
  }
  // The devices brought to now and their next event `d` cycles ahead.
  void event_in(uint64_t d) {
    event_step();
    g_script.timer_events = {g_script.device_time + d};
    event_deadline_rearm();
  }
  // Five visits of a loop of 40 cycles per iteration (one register counting
  // down when reg is not 0); the sixth iteration's charge, the event d cycles
  // ahead, and the sixth visit.
  void six_visits(uint64_t d, int reg = 0, void (*between)(CpuContext*, int) = nullptr) {
    for (int visit = 1; visit <= 6; ++visit) {
      cycle_charge_pending(40);
      if (reg) --ctx.gpr[reg];
      if (between) between(&ctx, visit);
      if (visit == 6) event_in(d);
      idle_skip(&ctx, kLoop);
    }
  }
};

TEST_F(IdleSkipTest, PollingLoopIsSkippedToTheEventAtTheSixthVisit) {
  for (int visit = 1; visit <= 5; ++visit) {
    cycle_charge_pending(40);
    idle_skip(&ctx, kLoop);
  }
  EXPECT_EQ(g_idle_skips.load(), 0u);
  cycle_charge_pending(40);
  event_in(10000);
  const uint64_t before = g_guest_cycles;
  idle_skip(&ctx, kLoop);
  EXPECT_EQ(g_idle_skips.load(), 1u);
  EXPECT_EQ(g_idle_cycles_skipped.load(), 10000u) << "250 iterations of 40 cycles";
  EXPECT_EQ(g_guest_cycles - before, 10000u);
  EXPECT_EQ(g_script.device_time, g_script.timer_events[0]) << "the charge ran the devices to the event";
  EXPECT_EQ(g_idle_last_pc.load(), kLoop);
  EXPECT_EQ(g_idle_last_quantum.load(), 40u);
}

TEST_F(IdleSkipTest, CountdownLoopLeavesItsRegisterAtOne) {
  ctx.gpr[8] = 106;
  six_visits(1000000, 8);  // the register holds 100 when the skip is judged
  EXPECT_EQ(g_idle_skips.load(), 1u);
  EXPECT_EQ(ctx.gpr[8], 1u);
  EXPECT_EQ(g_idle_cycles_skipped.load(), 99u * 40u);
}

TEST_F(IdleSkipTest, NoSkipWhenTheLoopIsNotIdleOrTheJumpIsWrong) {
  struct Case {
    const char* name;
    void (*between)(CpuContext* ctx, int visit);
    uint64_t event;
  } cases[] = {
      {"a store between visits", [](CpuContext*, int) { bus_write32(0x80020000u, 1); }, 10000},
      {"an I/O access between visits", [](CpuContext*, int) { (void)bus_read32(0x1F801070u); }, 10000},
      {"two registers change", [](CpuContext* c, int) { c->gpr[8]--, c->gpr[9]--; }, 10000},
      {"a register counts up", [](CpuContext* c, int) { c->gpr[8]++; }, 10000},
      {"HI changes", [](CpuContext* c, int) { c->hi++; }, 10000},
      {"countdown already at 1", [](CpuContext* c, int v) { c->gpr[8] = static_cast<uint32_t>(7 - v); }, 10000},
      {"the event comes within one iteration", [](CpuContext*, int) {}, 40},
      {"the jump would exceed 1,200,000 cycles", [](CpuContext*, int) {}, 1200001},
  };
  for (const Case& c : cases) {
    restart();
    six_visits(c.event, 0, c.between);
    EXPECT_EQ(g_idle_skips.load(), 0u) << c.name;
  }
  restart();
  six_visits(1200000);
  EXPECT_EQ(g_idle_skips.load(), 1u) << "exactly 1,200,000 cycles is allowed";
}

TEST_F(IdleSkipTest, VaryingIterationOrOtherHintRestartsTheDetection) {
  const uint32_t lengths[] = {40, 40, 40, 41, 40, 40, 40};
  for (uint32_t n : lengths) {
    cycle_charge_pending(n);
    idle_skip(&ctx, kLoop);
  }
  EXPECT_EQ(g_idle_skips.load(), 0u);
  for (int visit = 1; visit <= 6; ++visit) {
    cycle_charge_pending(40);
    idle_skip(&ctx, visit == 3 ? kLoop + 8 : kLoop);
  }
  EXPECT_EQ(g_idle_skips.load(), 0u);
}

TEST_F(IdleSkipTest, OffUnlessTheSwitchBeginsWithOne) {
  struct Case {
    const char* value;
    int32_t on;
  } cases[] = {{"1", 1}, {"1yes", 1}, {"0", 0}, {"true", 0}, {"", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    set_env("PSX_IDLE_SKIP", c.value);
    g_idle_skip_enabled = -1;
    EXPECT_EQ(idle_skip_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
  set_env("PSX_IDLE_SKIP", nullptr);
}

TEST_F(IdleSkipTest, SafePointVisitsOfAPollLoopJumpTheDevicesToTheEvent) {
  for (int visit = 1; visit <= 6; ++visit) {
    cycle_charge_pending(40);
    if (visit == 6) event_in(5000);
    safepoint(&ctx, kLoop);
  }
  EXPECT_EQ(g_idle_skips.load(), 1u);
  EXPECT_EQ(g_script.device_time, g_script.timer_events[0]);
  g_idle_skip_enabled = 0;
  const uint64_t now = g_guest_cycles;
  for (int visit = 1; visit <= 12; ++visit) safepoint(&ctx, kLoop);
  EXPECT_EQ(g_guest_cycles, now) << "off: the safe point skips nothing";
}

}  // namespace
}  // namespace coretest
