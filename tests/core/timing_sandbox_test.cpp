// Timing sandbox: devices and safe points stand still while guest code charges
// cycles; the budget trips a mod call back onto the real timeline or calls a
// render pass's overrun callback once; the end puts the timing state back.
#include "core/timing_sandbox.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/overclock.h"
#include "core_fixture.h"

namespace coretest {
namespace {

// Receives the budgets passed to the overrun callback. It lives at namespace scope because the
// lambda that fills it captures nothing, so SetUp must empty it for each test.
std::vector<uint64_t> g_overruns;

class SandboxTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    g_overruns.clear();
    // The event is scripted before event_step() runs, so the step can take it into account for the
    // next deadline. The advances this step may log are cleared afterwards, which lets the tests
    // read an empty list as "no device moved".
    g_script.timer_events = {50000};
    g_guest_cycles = 1000;
    event_step();
    g_script.advances.clear();
  }
  void TearDown() override {
    // These run after each test, even when a failed ASSERT returned early with a sandbox still
    // open. All of this state is global and would otherwise reach the next test.
    timing_sandbox_end(nullptr);
    timing_budget_end(nullptr);
    overclock_force(0);
    overclock_mod_gate_set(0);
    overclock_set(1);
    CoreTest::TearDown();
  }
  // Guest work inside a sandbox: plain charges of n cycles each.
  static void run(int times, uint32_t n) {
    for (int i = 0; i < times; ++i) cycle_charge_pending(n);
  }
};

TEST_F(SandboxTest, BudgetedCallThatFinishesInTimeLeavesNoTraceOnTheClock) {
  // Nonzero values make the round trip visible: begin must zero the batch, and end must bring back
  // both 7 and the call depth of 2.
  g_cycle_batch = 7;
  g_guest_call_depth = 2;
  const uint64_t deadline = g_next_event_cycle;
  TimingSandboxState s{};
  ASSERT_EQ(timing_budget_begin(&s, 100000), 1);
  EXPECT_EQ(g_cycle_batch, 0u);
  // 100 charges of 500 use 50,000 of the 100,000 budget, so end returns 1 and the clock goes back
  // to 1000.
  run(100, 500);
  EXPECT_EQ(timing_budget_used(), 50000u);
  EXPECT_TRUE(g_script.advances.empty()) << "no device advanced";
  EXPECT_EQ(timing_budget_end(&s), 1);
  EXPECT_EQ(g_guest_cycles, 1000u);
  EXPECT_EQ(g_next_event_cycle, deadline);
  EXPECT_EQ(g_cycle_batch, 7u);
  EXPECT_EQ(g_guest_call_depth, 2u);
  EXPECT_EQ(timing_budget_used(), 0u);
  g_cycle_batch = 0;
  g_guest_call_depth = 0;
}

TEST_F(SandboxTest, BudgetTripLetsTheDevicesCatchUpAndKeepsTheSpentCycles) {
  TimingSandboxState s{};
  ASSERT_EQ(timing_budget_begin(&s, 20000), 1);
  run(66, 500);  // the sandbox step after 0x4000 cycles is within budget, the next one is not
  EXPECT_EQ(g_sandbox_tripped, 1);
  EXPECT_EQ(g_event_step_suppressed, 0);
  EXPECT_TRUE(g_script.advances.empty());
  // The trip itself moves no device; the next ordinary charge does. The clock is then 1000 + 67 *
  // 500 = 34,500, and end returns 0 and keeps it there.
  run(1, 500);
  ASSERT_FALSE(g_script.advances.empty()) << "the devices catch up at the next charge";
  EXPECT_EQ(g_script.device_time, 34500u);
  EXPECT_EQ(timing_budget_end(&s), 0);
  EXPECT_EQ(g_guest_cycles, 34500u) << "the spent cycles stay on the clock";
}

TEST_F(SandboxTest, RenderPassOverrunCallsBackOnceWithTheBudget) {
  TimingSandboxState s{};
  ASSERT_EQ(timing_sandbox_begin(&s, 0x5000, [](uint64_t b) { g_overruns.push_back(b); }), 1);
  EXPECT_EQ(g_timing_sandbox_active, 1);
  // 100,000 cycles run far past the budget of 0x5000 (20,480), yet the callback fires once and
  // receives the budget, not the cycles used. Unlike a tripped mod call, event steps stay
  // suppressed until end.
  run(200, 500);
  EXPECT_EQ(g_overruns, std::vector<uint64_t>{0x5000});
  EXPECT_EQ(g_event_step_suppressed, 1) << "the pass decides what happens next";
  EXPECT_TRUE(g_script.advances.empty());
  timing_sandbox_end(&s);
  EXPECT_EQ(g_timing_sandbox_active, 0);
  EXPECT_EQ(g_guest_cycles, 1000u);
}

TEST_F(SandboxTest, BeginRefusesANullStateOrARunningSandbox) {
  TimingSandboxState a{}, b{};
  EXPECT_EQ(timing_sandbox_begin(nullptr, 10, nullptr), 0);
  EXPECT_EQ(timing_budget_begin(nullptr, 10), 0);
  ASSERT_EQ(timing_sandbox_begin(&a, 0, nullptr), 1);
  const uint64_t start = g_sandbox_start_cycle;
  EXPECT_EQ(timing_budget_begin(&b, 10), 0);
  EXPECT_EQ(timing_sandbox_begin(&b, 10, nullptr), 0);
  EXPECT_EQ(g_sandbox_start_cycle, start);
  // The running sandbox was begun with budget 0, so a 10 here would mean that a refused begin had
  // overwritten it.
  EXPECT_EQ(g_sandbox_budget, 0u);
  timing_sandbox_end(&a);
}

TEST_F(SandboxTest, SafePointAndIoStandStillInsideASandbox) {
  TimingSandboxState s{};
  ASSERT_EQ(timing_sandbox_begin(&s, 0, nullptr), 1);
  // An interrupt is pending and unmasked, and SR 0x401 sets the global enable (bit 0) and the
  // hardware line's mask (bit 10). Only the sandbox is left to hold delivery back.
  g_i_stat = g_i_mask = 1;
  ctx.cop0[COP0_SR] = 0x401;
  g_script.handler = [](CpuContext*, uint32_t) { FAIL() << "no delivery in a sandbox"; };
  safepoint(&ctx, 0x80010000u);
  g_guest_cycles += 100000;
  io_access_sync();
  EXPECT_TRUE(g_script.handler_pcs.empty());
  EXPECT_TRUE(g_script.advances.empty());
  timing_sandbox_end(&s);
  g_i_stat = g_i_mask = 0;
}

TEST_F(SandboxTest, RenderPassEndPutsTheCycleScaleStateBack) {
  overclock_mod_gate_set(1);
  overclock_force(1);
  overclock_set(2);
  // One cycle at factor 2 is half a cycle, carried as 0x8000 out of 0x10000. This gives end a
  // nonzero fraction to restore.
  cycle_charge_scaled(1);
  ASSERT_EQ(g_cycle_scale_frac, 0x8000u);
  TimingSandboxState s{};
  ASSERT_EQ(timing_sandbox_begin(&s, 0, nullptr), 1);
  overclock_force(0);  // the pass drops the override
  ASSERT_EQ(overclock_effective(), 1u);
  cycle_charge_scaled(5);
  timing_sandbox_end(&s);
  EXPECT_EQ(g_overclock_mod_override, 1);
  EXPECT_EQ(overclock_effective(), 2u);
  EXPECT_EQ(g_cycle_scale_frac, 0x8000u);
}

}  // namespace
}  // namespace coretest
