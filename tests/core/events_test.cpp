// Event scheduler and safe point: device stepping, the deadline, the periodic
// callback, interrupt delivery through a scripted BIOS handler, holds, nesting,
// escapes and the snapshot rules.
#include <gmock/gmock.h>
#include <setjmp.h>
#include <signal.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/exec_links.h"
#include "core/game_tuning.h"
#include "core/sched.h"
#include "diag/crash.h"
#include "core_fixture.h"
#include "core/hooks/device_services.h"
#include "gpu/gpu.h"
#include "overlay/biosmod.h"

extern "C" void crash_on_stop_signal(int sig, siginfo_t* info, void* uctx);

namespace coretest {
namespace {

using ::testing::ElementsAre;

constexpr uint32_t kTarget = 0x80012340u;  // the branch target of the interrupted code

class EventsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // Kernel stub at 0x80000080: lui k0, 0x8000 / addiu k0, k0, 0x8000.
    poke(0x80, 0x3C1A8000u);
    poke(0x84, 0x275A8000u);
    ctx.cop0[COP0_SR] = 0x401;  // IEc and IM2, BEV clear
  }
  static void poke(uint32_t phys, uint32_t v) { std::memcpy(g_ram_base + phys, &v, 4); }
  static uint32_t peek(uint32_t phys) {
    uint32_t v;
    std::memcpy(&v, g_ram_base + phys, 4);
    return v;
  }
  const IrqCtxEntry& last_entry() const { return g_irqctx_ring[(g_irqctx_seq - 1) & (IRQCTX_RING_SIZE - 1)]; }
};

// ---- Device stepping ---------------------------------------------------------

TEST_F(EventsTest, EventStepStopsOneCycleBeforeEachEvent) {
  g_script.timer_events = {5, 6, 20};
  g_guest_cycles = 30;
  event_step();
  EXPECT_THAT(g_script.advances, ElementsAre(4, 1, 1, 13, 1, 10));
  EXPECT_EQ(g_guest_cycles, 30u);
  EXPECT_EQ(g_devices_synced_cycle, 30u);
  EXPECT_EQ(g_device_service_active, 0);
}

TEST_F(EventsTest, ZeroDistanceCountsAsOne) {
  g_core_units.timer_cycles_to_next_event = [](uint32_t) { return 0u; };
  g_guest_cycles = 3;
  event_step();
  EXPECT_THAT(g_script.advances, ElementsAre(1, 1, 1));
  EXPECT_EQ(g_next_event_cycle, 4u);
}

int g_steps_until_signal = 0;
uint64_t g_steps = 0;

// Runs the devices up to `target` in one step or in one-cycle steps, as a guest
// charging a cycle at a time that reaches the deadline each time; 1 when the
// run left through the scheduler's escape.
int step_until_stopped(bool many, uint64_t target) {
  g_sched_in_loop = 1;
  if (setjmp(g_sched_env) != 0) return 1;
  if (many) {
    while (g_guest_cycles < target) {
      ++g_guest_cycles;
      event_step();
    }
  } else {
    g_guest_cycles = target;
    event_step();
  }
  return 0;
}

// A stop signal that comes while the devices step one cycle at a time (every
// device reports an event at once) leaves the step through the scheduler's
// escape within a thousand or so steps, where the step would otherwise run on
// to its target; the devices are synchronised up to where they stand.
TEST_F(EventsTest, AStopSignalLeavesALongDeviceStepThroughTheScheduler) {
  for (const bool many : {false, true}) {
    SCOPED_TRACE(many ? "many one-cycle steps" : "one long step");
    g_core_units.timer_cycles_to_next_event = [](uint32_t) { return 0u; };
    g_steps = 0;
    g_core_units.timer_advance = [](uint32_t) {
      ++g_steps;
      if (--g_steps_until_signal == 0) crash_on_stop_signal(SIGTERM, nullptr, nullptr);
    };
    g_steps_until_signal = 5000;
    g_devices_synced_cycle = g_guest_cycles = 0;
    const int jumped = step_until_stopped(many, 4000000);
    g_sched_in_loop = 0;
    const int32_t state = g_sched_state;
    const int stopped = sched_stop_requested();
    const int sig = crash_stop_signal();
    sched_stop_clear();
    g_sched_state = SCHED_RUN;
    g_device_service_active = 0;
    crash_reset_for_test();
    EXPECT_EQ(jumped, 1);
    EXPECT_EQ(state, SCHED_STOP);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(sig, SIGTERM);
    EXPECT_GE(g_steps, 5000u);
    EXPECT_LT(g_steps, 5000u + 2048u) << "the stop waited for the step's end";
    EXPECT_EQ(g_devices_synced_cycle, g_guest_cycles);
  }
}

TEST_F(EventsTest, DeadlineNeverMoreThan0x4000Ahead) {
  g_guest_cycles = 1000;
  event_step();
  EXPECT_EQ(g_next_event_cycle, 1000u + 0x4000);
  g_script.timer_events = {g_script.device_time + 100};
  EXPECT_EQ(event_deadline_rearm(), 100u);
  EXPECT_EQ(g_next_event_cycle, 1100u);
}

TEST_F(EventsTest, DeviceChargesDuringAStepOnlyAddAndNestedStepsReturn) {
  g_core_units.timer_advance = [](uint32_t n) {
    g_script.advances.push_back(n);
    event_step();             // nested: returns at once
    cycle_charge_pending(2);  // device-side charge: no event_step
  };
  g_guest_cycles = 10;
  event_step();
  EXPECT_EQ(g_event_step_count, 1u);
  EXPECT_EQ(g_script.advances.size(), 1u);
  EXPECT_EQ(g_guest_cycles, 12u);  // the charge stays on the clock
}

std::vector<std::pair<uint64_t, uint32_t>> g_ticks;
void record_tick(uint64_t now, uint32_t periods) {
  g_ticks.push_back({now, periods});
}

TEST_F(EventsTest, PeriodicCallbackReportsEveryElapsedPeriod) {
  g_ticks.clear();
  g_periodic_callback = record_tick;
  g_periodic_period = 100;
  g_guest_cycles = 10;
  event_step();  // first run only schedules the next tick
  EXPECT_TRUE(g_ticks.empty());
  EXPECT_EQ(g_periodic_next_cycle, 110u);
  EXPECT_EQ(g_next_event_cycle, 110u);  // the tick shortens the deadline
  g_guest_cycles = 1000;                // a long pause
  event_step();
  EXPECT_THAT(g_ticks, ElementsAre(std::make_pair(uint64_t{1000}, 9u)));
  EXPECT_EQ(g_periodic_next_cycle, 1010u);
  EXPECT_EQ(g_next_event_cycle, 1010u);

  g_periodic_period = 0;  // off: no calls, and the deadline is not shortened
  g_guest_cycles = 5000;
  event_step();
  EXPECT_EQ(g_ticks.size(), 1u);
  EXPECT_EQ(g_next_event_cycle, 5000u + 0x4000);
}

TEST_F(EventsTest, InterruptQueriesUseTheMask) {
  g_script.timer_events = {g_script.device_time + 300};
  g_vblank_period_cycles = 1000;
  g_vblank_counter = 400;
  g_i_mask = 0;
  EXPECT_EQ(cycles_to_next_irq_event(), 300u);
  g_i_mask = 1;
  g_vblank_counter = 900;
  EXPECT_EQ(cycles_to_next_irq_event(), 100u);
  EXPECT_GE(event_next_min(), 1u);
}

// ---- Delivery ----------------------------------------------------------------

struct HandlerSeen {
  uint32_t k0 = 0, cause = 0, sr = 0, epc = 0;
  int32_t nesting = 0;
  int runs = 0;
};
HandlerSeen g_seen;
bool g_ack = true;

// A kernel handler: note what it sees, acknowledge, rfe, jump to EPC.
void simple_handler(CpuContext* ctx, uint32_t) {
  ++g_seen.runs;
  g_seen.k0 = ctx->gpr[26];
  g_seen.cause = ctx->cop0[COP0_CAUSE];
  g_seen.sr = ctx->cop0[COP0_SR];
  g_seen.epc = ctx->cop0[COP0_EPC];
  g_seen.nesting = g_irq_nesting;
  ctx->gpr[2] = 0xBAD;  // clobber v0
  if (g_ack) bus_write32(0x1F801070u, ~g_i_stat & 0x7FF);
  cpu_rfe_notify();
  ctx->pc = ctx->cop0[COP0_EPC];
  dispatch_exit_check(ctx);
}

TEST_F(EventsTest, DeliveryEntersTheKernelHandlerAndRestores) {
  g_seen = {};
  g_ack = true;
  g_script.handler = simple_handler;
  g_i_stat = 1;
  g_i_mask = 1;
  ctx.gpr[2] = 0x1234;
  const uint64_t vblanks = g_vblank_delivered;
  safepoint(&ctx, kTarget);

  EXPECT_THAT(g_script.handler_pcs, ElementsAre(0x7FFF8000u));  // lui/addiu with a negative low half
  EXPECT_EQ(g_seen.k0, 0x7FFF8000u);
  EXPECT_EQ(g_seen.cause & 0x7C, 0u);
  EXPECT_TRUE(g_seen.cause & 0x400);
  EXPECT_EQ(g_seen.sr, 0x404u);  // KU/IE pushed
  EXPECT_EQ(g_seen.epc, kTarget);
  EXPECT_EQ(g_seen.nesting, 1);

  EXPECT_EQ(ctx.gpr[2], 0x1234u);        // restored
  EXPECT_EQ(ctx.cop0[COP0_SR], 0x401u);  // popped back
  EXPECT_EQ(g_irq_context, 0);
  EXPECT_EQ(g_irq_nesting, 0);
  EXPECT_EQ(g_irq_hold_until, cycle_now() + 0x80);  // acknowledged: short hold
  EXPECT_EQ(g_irq_block_reason, IRQ_REASON_DELIVERED);
  EXPECT_EQ(g_vblank_delivered, vblanks + 1);
  EXPECT_EQ(g_safepoint_hint_pc, 0u);

  const IrqCtxEntry& e = last_entry();
  EXPECT_EQ(e.real_epc, kTarget);
  EXPECT_EQ(e.take_pc, kTarget);
  EXPECT_EQ(e.vblank, 1u);
  EXPECT_EQ(e.same_thread, 1u);
  EXPECT_EQ(e.v0_exit, 0xBADu);
  EXPECT_EQ(e.v0_saved, 0x1234u);
  EXPECT_EQ(e.exit_reason, 1u);
}

TEST_F(EventsTest, HoldsAfterADelivery) {
  g_seen = {};
  g_script.handler = simple_handler;
  // Nothing acknowledged while the interrupt stays pending: long hold.
  g_ack = false;
  g_i_stat = 1;
  g_i_mask = 1;
  safepoint(&ctx, kTarget);
  EXPECT_EQ(g_irq_hold_until, cycle_now() + 0x2000);
  safepoint(&ctx, kTarget);
  EXPECT_EQ(g_seen.runs, 1);
  EXPECT_EQ(g_irq_block_reason, IRQ_REASON_HOLD);
  cycle_charge_pending(0x2000);
  safepoint(&ctx, kTarget);
  EXPECT_EQ(g_seen.runs, 2);

  // The serial line involved: no hold.
  g_ack = true;
  g_irq_hold_until = 0;
  g_i_stat = 0x80;
  g_i_mask = 0x80;
  safepoint(&ctx, kTarget);
  EXPECT_EQ(g_seen.runs, 3);
  EXPECT_EQ(g_irq_hold_until, 0u);
  g_ack = true;
}

TEST_F(EventsTest, MaskedInterruptsOnlyServeTheHostNowAndThen) {
  g_script.handler = simple_handler;
  g_i_stat = 1;
  g_i_mask = 1;
  ctx.cop0[COP0_SR] = 0x400;  // IEc clear
  for (int i = 0; i < 0x4000; ++i) safepoint(&ctx, kTarget);
  EXPECT_TRUE(g_script.handler_pcs.empty());
  EXPECT_EQ(g_script.savestate_calls, 1);
  ctx.cop0[COP0_SR] = 0x001;  // IM2 clear
  safepoint(&ctx, kTarget);
  EXPECT_TRUE(g_script.handler_pcs.empty());
}

TEST_F(EventsTest, BevVectorAndForcedReturnToHost) {
  g_seen = {};
  g_script.handler = [](CpuContext* ctx, uint32_t) {
    g_seen.epc = ctx->cop0[COP0_EPC];
    g_seen.nesting = g_irq_resume_state;
    bus_write32(0x1F801070u, 0);
    cpu_rfe_notify();
    ctx->pc = ctx->cop0[COP0_EPC];
    dispatch_exit_check(ctx);  // at 0x80000048 this does not escape
  };
  poke(0x48, 0xDEADBEEFu);
  ctx.cop0[COP0_SR] = 0x00400401u;  // BEV set
  g_i_stat = 4;
  g_i_mask = 4;
  g_safepoint_hint_pc = 0;
  safepoint_service(&ctx);  // no latched PC, no hint, no restored flag
  EXPECT_THAT(g_script.handler_pcs, ElementsAre(0xBFC00180u));
  EXPECT_EQ(g_seen.epc, 0x80000048u);
  EXPECT_EQ(g_seen.nesting, 3);  // resume state 3
  EXPECT_EQ(peek(0x48), 0u);     // a nop where the handler returns
  EXPECT_EQ(last_entry().restored, 1u);
  EXPECT_EQ(last_entry().same_thread, 0u);
}

int g_depth = 0;
void nesting_handler(CpuContext* ctx, uint32_t) {
  ++g_depth;
  g_seen.runs++;
  if (g_depth == 1) {
    // Re-enable interrupts inside the handler: a second line may come in.
    ctx->cop0[COP0_SR] |= 1;
    g_i_stat |= 4;
    safepoint(ctx, 0x80020000u);
  } else if (g_depth == 2) {
    g_seen.nesting = g_irq_nesting;
    ctx->cop0[COP0_SR] |= 1;
    g_i_stat |= 8;
    g_i_mask |= 8;
    safepoint(ctx, 0x80030000u);  // a third level is refused
    g_seen.cause = g_irq_block_reason;
    bus_write32(0x1F801070u, ~0xCu);
  }
  --g_depth;
  bus_write32(0x1F801070u, 0);
  cpu_rfe_notify();
  ctx->pc = ctx->cop0[COP0_EPC];
  dispatch_exit_check(ctx);
}

TEST_F(EventsTest, OneNestedDeliveryAllowedNotTwo) {
  g_seen = {};
  g_depth = 0;
  g_script.handler = nesting_handler;
  g_i_stat = 1;
  g_i_mask = 5;
  safepoint(&ctx, kTarget);
  EXPECT_EQ(g_seen.runs, 2);
  EXPECT_EQ(g_seen.nesting, 2);
  EXPECT_EQ(g_seen.cause, IRQ_REASON_NESTED);
  EXPECT_EQ(g_irq_nesting, 0);
  EXPECT_EQ(g_irq_context, 0);
  uint64_t refusals = 0;
  safepoint_stats(nullptr, nullptr, nullptr, nullptr, nullptr, &refusals);
  EXPECT_EQ(refusals, 1u);
}

TEST_F(EventsTest, HandlerExitContinuesTheNestedRun) {
  g_script.handler = [](CpuContext* ctx, uint32_t pc) {
    if (pc != 0x80001000u) {
      ctx->pc = 0x80001000u;  // a BIOS exception routine returned here
      exc_handler_exit();
    }
    bus_write32(0x1F801070u, 0);
    cpu_rfe_notify();
    ctx->pc = ctx->cop0[COP0_EPC];
    dispatch_exit_check(ctx);
  };
  g_i_stat = 1;
  g_i_mask = 1;
  safepoint(&ctx, kTarget);
  EXPECT_THAT(g_script.handler_pcs, ElementsAre(0x7FFF8000u, 0x80001000u));
  EXPECT_EQ(last_entry().redirects, 1u);
  exc_handler_exit();  // outside an interrupt context: nothing
}

TEST_F(EventsTest, RestoreModeZeroKeepsHandlerRegisters) {
  set_env("PSX_SAME_THREAD_RESTORE", "0");
  g_ack = true;
  g_script.handler = simple_handler;
  g_i_stat = 1;
  g_i_mask = 1;
  ctx.gpr[2] = 0x1234;
  safepoint(&ctx, kTarget);
  EXPECT_EQ(ctx.gpr[2], 0xBADu);
  EXPECT_EQ(last_entry().same_thread, 0u);
}

// Modes 2 and 3 put the interrupted registers back only for the thread that
// was interrupted: mode 2 when the handler also came back to the EPC, mode 3
// whenever it went through rfe. The handler below may make another TCB current
// (one not ready to run, so no switch follows) or leave for another PC.
struct RestoreHandlerPlan {
  bool other_tcb;
  bool elsewhere;
} g_restore_plan;

void restore_probe_handler(CpuContext* ctx, uint32_t pc) {
  if (g_restore_plan.other_tcb) {
    const uint32_t other = 0x2000;
    std::memcpy(g_ram_base + 0x200, &other, 4);
  }
  ++g_seen.runs;
  ctx->gpr[2] = 0xBAD;
  bus_write32(0x1F801070u, ~g_i_stat & 0x7FF);
  cpu_rfe_notify();
  ctx->pc = g_restore_plan.elsewhere ? 0x80016000u : ctx->cop0[COP0_EPC];
  (void)pc;
  dispatch_exit_check(ctx);
}

TEST_F(EventsTest, RestoreModesTwoAndThreeFollowTheInterruptedThread) {
  struct Case {
    const char* mode;
    bool other_tcb, elsewhere, restored;
  } cases[] = {
      {"2", false, false, true}, {"2", true, false, false}, {"2", false, true, false}, {"3", false, false, true},
      {"3", false, true, true},  {"3", true, false, false}, {"1", true, false, true},  // mode 1 does not look at the
                                                                                       // TCB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode ") + c.mode + (c.other_tcb ? " other tcb" : "") + (c.elsewhere ? " elsewhere" : ""));
    set_env("PSX_SAME_THREAD_RESTORE", c.mode);
    poke(0x108, 0x200);
    poke(0x200, 0x1000);
    poke(0x1000, 0x4000);
    poke(0x2000, 0);
    g_restore_plan = {c.other_tcb, c.elsewhere};
    g_seen = {};
    g_script.handler = restore_probe_handler;
    g_i_stat = 1;
    g_i_mask = 1;
    g_irq_hold_until = 0;
    ctx.gpr[2] = 0x1234;
    safepoint(&ctx, kTarget);
    ASSERT_EQ(g_seen.runs, 1);
    EXPECT_EQ(ctx.gpr[2], c.restored ? 0x1234u : 0xBADu);
    EXPECT_EQ(last_entry().same_thread, c.restored ? 1u : 0u);
    EXPECT_EQ(g_irq_context, 0);
  }
}

TEST_F(EventsTest, IrqctxReportLine) {
  g_ack = true;
  g_script.handler = simple_handler;
  g_i_stat = 1;
  g_i_mask = 1;
  ctx.gpr[2] = 0x1234;
  safepoint(&ctx, kTarget);
  const IrqCtxEntry& e = last_entry();
  char expect[400];
  std::snprintf(expect, sizeof expect,
                "quillrune: rb irqctx lbl vb seq=%llu cyc=%llu restored=1 same_thr=1 reason=1 exit_pc=%08x "
                "epc=%08x v0_exit=00000bad v0_saved=00001234 v1_exit=00000000 v1_saved=00000000\n",
                static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.cycle), kTarget, kTarget);
  ::testing::internal::CaptureStderr();
  irqctx_report("lbl");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expect);
}

TEST_F(EventsTest, IrqPendingPollOutcomes) {
  g_i_stat = 0;
  g_i_mask = 1;
  EXPECT_EQ(safepoint_irq_pending(&ctx), 0);
  g_i_stat = 1;
  EXPECT_EQ(safepoint_irq_pending(&ctx), 1);
  ctx.cop0[COP0_SR] = 0x400;
  EXPECT_EQ(safepoint_irq_pending(&ctx), 0);
  ctx.cop0[COP0_SR] = 0x401;
  g_irq_hold_until = cycle_now() + 10;
  EXPECT_EQ(safepoint_irq_pending(&ctx), 0);
  g_irq_hold_until = 0;
  g_switch_pending = 1;
  EXPECT_EQ(safepoint_irq_pending(&ctx), 1);
  g_switch_pending = 0;
  uint64_t sw, del, nothing, masked, held, nested;
  overlay_loader_counters(&sw, &del, &nothing, &masked, &held, &nested);
  EXPECT_EQ(sw, 1u);
  EXPECT_EQ(del, 1u);
  EXPECT_EQ(masked, 1u);
  EXPECT_EQ(held, 1u);
}

TEST_F(EventsTest, SnapshotRulesByKind) {
  const uint32_t pc = 0x80010000u;
  g_safepoint_latched_pc = pc;
  const int32_t expected[8] = {1, 1, 1, 1, 1, 0, 1, 0};
  for (int32_t kind = 0; kind < 8; ++kind) {
    g_safepoint_kind = kind;
    EXPECT_EQ(safepoint_snapshot_allowed(pc), expected[kind]) << kind;
  }
  g_irq_context = 1;
  g_safepoint_kind = 0;
  EXPECT_EQ(safepoint_snapshot_allowed(pc), 1);  // generated code's safe point, even in a handler
  g_safepoint_kind = 1;
  EXPECT_EQ(safepoint_snapshot_allowed(pc), 0);
  g_irq_context = 0;
  EXPECT_EQ(safepoint_snapshot_allowed(pc + 4), 0);  // not the latched PC
  snapshot_block_push();
  g_safepoint_kind = 0;
  EXPECT_EQ(safepoint_snapshot_allowed(pc), 0);
  EXPECT_EQ(snapshot_block_pop(), 0u);
  EXPECT_EQ(snapshot_block_pop(), 0u);  // never below 0
  g_safepoint_latched_pc = 0;
}

TEST_F(EventsTest, SeenAndHints) {
  safepoint_set_hint(0x80010002u);  // misaligned: ignored
  EXPECT_EQ(safepoint_hint_pc(), 0u);
  g_i_stat = 1;
  g_i_mask = 1;
  ctx.cop0[COP0_SR] = 0x401;
  g_irq_hold_until = ~0ull;  // quick check without a delivery
  safepoint(&ctx, 0x80010000u);
  EXPECT_EQ(safepoint_last_pc(), 0x80010000u);
  EXPECT_TRUE(safepoint_seen(0x00010000u));  // compared in the low 29 bits
  cycle_charge_pending(1);
  EXPECT_FALSE(safepoint_seen(0x80010000u));
  g_irq_hold_until = 0;
}

TEST_F(EventsTest, DeliveryClearsTheBranchDelayBitOfAnEarlierException) {
  g_seen = {};
  g_ack = true;
  g_script.handler = simple_handler;
  ctx.cop0[COP0_CAUSE] = 0x80000000u;  // left by an exception taken in a delay slot
  g_i_stat = g_i_mask = 1;
  safepoint(&ctx, kTarget);
  ASSERT_EQ(g_seen.runs, 1);
  EXPECT_EQ(g_seen.cause, 0x400u);
  g_irq_hold_until = 0;
}

TEST_F(EventsTest, ResetAfterLoadRebasesTiming) {
  g_dirty_ram_insns = 777;
  g_pump_mark = 5;
  g_entry_poll_count = 63;
  g_guest_cycles = 5000;
  g_cycle_batch = 7;
  g_guest_call_depth = 3;
  ctx.delay_slots[4] = 3;
  ctx.pending_load_reg = 4;
  timing_reset_after_load(&ctx);
  EXPECT_EQ(g_cycle_batch, 0u);
  EXPECT_EQ(g_guest_call_depth, 0u);
  EXPECT_EQ(g_devices_synced_cycle, 5000u);
  EXPECT_EQ(g_next_event_cycle, 0u);
  EXPECT_EQ(ctx.hilo_ready_cycle, 5000u);
  EXPECT_EQ(ctx.delay_slots[4], 0);
  EXPECT_EQ(ctx.pending_load_reg, CPU_NO_REG);
  EXPECT_EQ(g_pump_mark, 777u) << "the interpreter's instruction count restarts";
  EXPECT_EQ(g_entry_poll_count, 0u);
  g_dirty_ram_insns = 0;
  g_pump_mark = 0;

  g_cpu_timing_restored = 1;  // the loader restored the timing section: keep it
  ctx.delay_slots[4] = 3;
  timing_reset_after_load(&ctx);
  EXPECT_EQ(ctx.delay_slots[4], 3);
  EXPECT_EQ(g_cpu_timing_restored, 0);

  g_i_stat = 5;
  safepoint_reset_after_load();
  EXPECT_EQ(g_i_stat, 5u);
  EXPECT_EQ(calls_of("gpu_frame_callback_reset").size(), 1u);
  safepoint_reset();
  EXPECT_EQ(g_i_stat, 0u);
}

TEST_F(EventsTest, InterruptStateHashFoldsCounterAndContext) {
  g_vblank_counter = 0x01020304u;
  const uint64_t h1 = irq_state_hash(0xCBF29CE484222325ull);
  g_irq_context = 1;
  const uint64_t h2 = irq_state_hash(0xCBF29CE484222325ull);
  g_irq_context = 0;
  EXPECT_NE(h1, h2);
  uint64_t h = 0xCBF29CE484222325ull;
  for (int i = 0; i < 4; ++i) h = (h ^ ((0x01020304u >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
  for (int i = 0; i < 8; ++i) h = (h ^ ((g_vblank_cycle_stamp >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
  h = (h ^ 0) * 0x100000001B3ull;
  EXPECT_EQ(h1, h);
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

TEST_F(EventsTest, LatchedPcIsPreferredAndClearedForTheHandler) {
  g_seen = {};
  g_ack = true;
  static uint32_t latch_in_handler;
  g_script.handler = [](CpuContext* ctx, uint32_t pc) {
    latch_in_handler = g_safepoint_latched_pc;
    simple_handler(ctx, pc);
  };
  g_safepoint_latched_pc = 0x80015550u;
  g_i_stat = 1;
  g_i_mask = 1;
  safepoint(&ctx, kTarget);
  EXPECT_EQ(g_seen.epc, 0x80015550u);
  EXPECT_EQ(latch_in_handler, 0u);
  EXPECT_EQ(g_safepoint_latched_pc, 0x80015550u);  // put back afterwards

  set_env("PSX_EXC_CLEAR_RESUME_LATCH", "0");
  g_irq_hold_until = 0;
  g_i_stat = 1;
  safepoint(&ctx, kTarget);
  EXPECT_EQ(latch_in_handler, 0x80015550u);
  g_safepoint_latched_pc = 0;
}

TEST_F(EventsTest, SoftwareInterruptIsDeliveredWithoutHardwareLines) {
  g_seen = {};
  static uint32_t cause_seen;
  g_script.handler = [](CpuContext* ctx, uint32_t pc) {
    cause_seen = ctx->cop0[COP0_CAUSE];
    ctx->cop0[COP0_CAUSE] &= ~0x300u;  // the handler clears the software interrupt
    simple_handler(ctx, pc);
  };
  ctx.cop0[COP0_SR] = 0x101;  // IEc and IM0, IM2 clear
  ctx.cop0[COP0_CAUSE] = 0x100;
  safepoint(&ctx, kTarget);
  EXPECT_EQ(g_seen.runs, 1);
  EXPECT_EQ(cause_seen & 0x37C, 0x100u);  // interrupt code, software line 0
  EXPECT_EQ(last_entry().vblank, 0u);
}

// Every handler that comes back out is counted with the cycles it took, in
// total and under each line it served; a delivery of no hardware line is the
// software interrupt's.
TEST_F(EventsTest, HandlerExitsAreCountedPerLineWithTheirCycles) {
  uint64_t exits0 = 0, cycles0 = 0, n0[12], c0[12];
  irq_exit_stats(&exits0, &cycles0);
  irq_line_stats(n0, c0);
  g_seen = {};
  g_ack = true;
  g_script.handler = [](CpuContext* ctx, uint32_t pc) {
    g_guest_cycles += 40;  // the handler's own work
    simple_handler(ctx, pc);
  };
  g_i_stat = 5;  // VBlank and CD-ROM at once
  g_i_mask = 5;
  safepoint(&ctx, kTarget);
  const IrqCtxEntry first = last_entry();
  g_irq_hold_until = 0;
  g_i_stat = 0;
  ctx.cop0[COP0_SR] = 0x101;
  ctx.cop0[COP0_CAUSE] = 0x100;
  g_script.handler = [](CpuContext* ctx, uint32_t pc) {
    ctx->cop0[COP0_CAUSE] &= ~0x300u;
    simple_handler(ctx, pc);
  };
  safepoint(&ctx, kTarget);
  const IrqCtxEntry second = last_entry();
  ASSERT_EQ(g_seen.runs, 2);

  uint64_t exits = 0, cycles = 0, n[12], c[12];
  irq_exit_stats(&exits, &cycles);
  irq_line_stats(n, c);
  const uint64_t d1 = first.exit_cycle - first.cycle, d2 = second.exit_cycle - second.cycle;
  EXPECT_GE(d1, 40u);
  EXPECT_EQ(exits - exits0, 2u);
  EXPECT_EQ(cycles - cycles0, d1 + d2);
  for (int line : {0, 2}) {
    EXPECT_EQ(n[line] - n0[line], 1u) << line;
    EXPECT_EQ(c[line] - c0[line], d1) << line;
  }
  EXPECT_EQ(n[11] - n0[11], 1u);
  EXPECT_EQ(c[11] - c0[11], d2);
  EXPECT_EQ(n[1] - n0[1], 0u);
}

TEST_F(EventsTest, TimingSandboxFreezesTheSafePoint) {
  g_script.handler = simple_handler;
  g_i_stat = 1;
  g_i_mask = 1;
  g_event_step_suppressed = 1;
  g_cycle_batch = 5;
  safepoint(&ctx, kTarget);
  EXPECT_TRUE(g_script.handler_pcs.empty());
  EXPECT_EQ(g_cycle_batch, 5u);  // not even the flush
  EXPECT_EQ(safepoint_irq_pending(&ctx), 0);
  g_event_step_suppressed = 0;
  g_cycle_batch = 0;
}

// Thread switches made by a handler: the kernel's word 0x108 points at the
// current-TCB slot, and the handler makes another TCB current.
constexpr uint32_t kTcbSlot = 0x200, kTcbA = 0x1000, kTcbB = 0x2000;

void switching_handler(CpuContext* ctx, uint32_t pc) {
  uint32_t b = kTcbB;
  std::memcpy(g_ram_base + kTcbSlot, &b, 4);
  simple_handler(ctx, pc);
}

class SwitchTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    if (!sched_hle_enabled()) GTEST_SKIP() << "fiber scheduler mode";
    poke(0x108, kTcbSlot);
    poke(kTcbSlot, kTcbA);
    poke(kTcbA, 0x4000);
    poke(kTcbB, 0x4000);
    g_seen = {};
    g_ack = true;
    g_script.handler = switching_handler;
    g_i_stat = 1;
    g_i_mask = 1;
  }
  void TearDown() override {
    g_dispatch_depth = 0;
    g_switch_pending = 0;
    EventsTest::TearDown();
  }
};

TEST_F(SwitchTest, SwitchOutsideADispatchedCallJumpsToTheScheduler) {
  g_dispatch_depth = 0;
  int jumped = 0;
  if (setjmp(g_sched_env) == 0) {
    safepoint(&ctx, kTarget);
  } else {
    jumped = 1;
  }
  EXPECT_EQ(jumped, 1);
  EXPECT_EQ(g_sched_state, 1);
  EXPECT_EQ(g_irq_context, 0);
  EXPECT_EQ(g_irq_nesting, 0);
  EXPECT_EQ(peek(kTcbSlot), kTcbB);
}

TEST_F(SwitchTest, SwitchInsideADispatchedCallIsDeferred) {
  g_dispatch_depth = 1;
  ctx.gpr[2] = 0x1234;
  safepoint(&ctx, kTarget);
  EXPECT_EQ(g_switch_pending, 1);
  EXPECT_EQ(g_switch_from_tcb, kTcbA);
  EXPECT_EQ(g_switch_to_tcb, kTcbB);
  EXPECT_EQ(peek(kTcbSlot), kTcbA);  // the interrupted thread stays current for now
  EXPECT_EQ(ctx.pc, kTarget);
  EXPECT_EQ(ctx.gpr[2], 0x1234u);
  EXPECT_EQ(ctx.cop0[COP0_SR], 0x401u);

  // A later generated-code safe point performs it.
  g_dispatch_depth = 0;
  g_safepoint_kind = 0;
  int jumped = 0;
  if (setjmp(g_sched_env) == 0) {
    safepoint(&ctx, 0x80016000u);
  } else {
    jumped = 1;
  }
  EXPECT_EQ(jumped, 1);
  EXPECT_EQ(g_switch_pending, 0);
  EXPECT_EQ(peek(kTcbSlot), kTcbB);
}

TEST_F(SwitchTest, SwitchInsideADispatchedCallIsNotDeferredWhenSwitchedOff) {
  set_env("PSX_DEFER_SWITCH", "0");
  g_switch_from_tcb = 0;
  g_dispatch_depth = 1;
  int jumped = 0;
  if (setjmp(g_sched_env) == 0) {
    safepoint(&ctx, kTarget);
  } else {
    jumped = 1;
  }
  EXPECT_EQ(jumped, 1);
  EXPECT_EQ(g_sched_state, 1);
  EXPECT_EQ(g_switch_pending, 0);
  EXPECT_EQ(g_switch_from_tcb, 0u);
  EXPECT_EQ(g_irq_context, 0);
  EXPECT_EQ(peek(kTcbSlot), kTcbB) << "the new thread is current at once";
}

TEST_F(SwitchTest, StaleDeferredSwitchIsDropped) {
  g_switch_pending = 1;
  g_switch_from_tcb = kTcbB;  // no longer the current thread
  g_switch_to_tcb = kTcbA;
  g_i_stat = 0;
  safepoint(&ctx, kTarget);
  EXPECT_EQ(g_switch_pending, 0);
  EXPECT_EQ(g_switch_from_tcb, 0u);
}

class BusWrapperTest : public EventsTest {};

std::vector<std::pair<uint32_t, uint32_t>> g_hooked;

TEST_F(BusWrapperTest, WriteHookRunsFirstAndReplayReadsNoMemory) {
  g_hooked.clear();
  g_bus_write_hook = [](uint32_t a, uint32_t v) { g_hooked.push_back({a, v}); };
  bus_write16(0x80000010u, 0xBEEF);
  g_bus_write_hook = nullptr;
  EXPECT_THAT(g_hooked, ElementsAre(std::make_pair(0x80000010u, 0xBEEFu)));

  poke(0x20, 0x11223344u);
  g_ovl_verify_mode = 2;  // replay: memory is neither read nor written
  bus_write32(0x80000020u, 0x55667788u);
  g_ovl_verify_mode = 0;
  EXPECT_EQ(peek(0x20), 0x11223344u);
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

TEST_F(EventsTest, RestoredSchedulerOffersTheContextPc) {
  g_seen = {};
  g_ack = true;
  g_script.handler = simple_handler;
  g_sched_restored = 1;
  ctx.pc = 0x80017770u;
  g_i_stat = 1;
  g_i_mask = 1;
  g_safepoint_hint_pc = 0;
  safepoint_service(&ctx);
  EXPECT_EQ(g_seen.epc, 0x80017770u);
  EXPECT_EQ(last_entry().take_pc, 0x80017770u);

  g_irq_hold_until = 0;
  g_i_stat = 1;
  ctx.pc = 0x80017772u;  // not word-aligned: no candidate
  safepoint_service(&ctx);
  EXPECT_EQ(g_seen.epc, 0x80000048u);
  sched_pending_clear();
}

TEST_F(EventsTest, EscapeEndsTheRunAtOnce) {
  g_script.handler = [](CpuContext* ctx, uint32_t) {
    ctx->gpr[2] = 0xBAD;
    exc_escape();
    ADD_FAILURE() << "exc_escape returned";
  };
  g_i_stat = 1;
  g_i_mask = 1;
  ctx.gpr[2] = 7;
  ctx.pc = 0;
  safepoint(&ctx, kTarget);
  EXPECT_EQ(g_script.handler_pcs.size(), 1u);
  EXPECT_EQ(g_irq_context, 0);
  EXPECT_EQ(ctx.gpr[2], 0xBADu);  // no rfe and not at the EPC: registers stay
  EXPECT_EQ(g_irq_hold_until, cycle_now() + 0x2000);
}

TEST_F(EventsTest, DeferredFrameWorkRunsAtEverySafePointButNotInASandbox) {
  safepoint(&ctx, kTarget);  // nothing pending
  g_i_stat = 1;
  g_i_mask = 1;
  ctx.cop0[COP0_SR] = 0x400;  // pending but masked
  safepoint(&ctx, kTarget);
  EXPECT_EQ(calls_of("gpu_run_deferred_frame_callback").size(), 2u);
  g_event_step_suppressed = 1;
  safepoint(&ctx, kTarget);
  g_event_step_suppressed = 0;
  EXPECT_EQ(calls_of("gpu_run_deferred_frame_callback").size(), 2u);
}

// What one safe-point visit leaves behind, as far as anything outside can see.
struct VisitTrace {
  uint64_t visits, masked, idle, checks, decisions, deliveries;
  uint32_t skips, swint_visits, last_pc, hint_pc, sr, cause, epc;
  uint64_t last_cycle, hold, cycles;
  uint16_t reason;
  uint8_t in_context, frame_pending;
  size_t unit_calls, handler_runs;
  int savestate_calls, dbg_calls, frames;
  bool operator==(const VisitTrace&) const = default;
};

std::ostream& operator<<(std::ostream& os, const VisitTrace& t) {
  return os << "visits " << t.visits << " masked " << t.masked << " idle " << t.idle << " checks " << t.checks
            << " decisions " << t.decisions << " deliveries " << t.deliveries << " skips " << t.skips << " swint "
            << t.swint_visits << " last " << t.last_pc << "@" << t.last_cycle << " hint " << t.hint_pc << " sr " << t.sr
            << " reason " << t.reason << " hold " << t.hold << " calls " << t.unit_calls << " handlers "
            << t.handler_runs << " host " << t.savestate_calls << "/" << t.dbg_calls << " frames " << t.frames
            << " frame pending " << int{t.frame_pending};
}

int g_frames_run = 0;

// A fresh clock and safe point for one run of a visit sequence, with the
// GPU's own frame work (counting its frames) or the recording unit; base gets
// the counts as they stand.
void start_visit_run(bool real_frame_work, uint64_t base[6]) {
  g_script = UnitScript{};
  g_script.handler = simple_handler;
  timing_reset();
  safepoint_reset();
  g_irq_block_reason = 0;
  g_debug_pause_depth = 0;
  gpu_frame_callback_reset();
  g_frames_run = 0;
  if (real_frame_work) {
    g_core_units.gpu_run_deferred_frame_callback = gpu_run_deferred_frame_callback;
    set_frame_callback([] { ++g_frames_run; });
  }
  safepoint_probe_counters(&base[0], &base[1], &base[2], &base[3], &base[4], &base[5]);
}

// The interrupt lines, SR, Cause and the interrupt context drawn from r:
// mostly quiet (the answer), else pending, masked, software and in-context
// states. Bits 0 to 16 of r are used.
bool draw_irq_state(CpuContext& c, uint32_t r) {
  const bool quiet = (r & 7) != 0;
  g_i_stat = quiet ? 0 : (r >> 3) & 5;
  g_i_mask = quiet ? (r >> 6) & 7 : 1 | ((r >> 6) & 4);
  c.cop0[COP0_SR] =
      (c.cop0[COP0_SR] & ~0x701u) | ((r >> 9) & 1) | (((r >> 10) & 1) << 10) | (quiet ? (r >> 11) & 0x300 : 0x300);
  c.cop0[COP0_CAUSE] = quiet ? 0 : (r >> 13) & 0x300;
  g_irq_context = !quiet && ((r >> 15) & 3) == 0;
  return quiet;
}

// What the visits so far have left behind, the counts taken from base on.
VisitTrace read_visit_trace(const CpuContext& c, const uint64_t base[6]) {
  VisitTrace t{};
  safepoint_probe_counters(&t.visits, &t.masked, &t.idle, &t.checks, &t.decisions, &t.deliveries);
  t.visits -= base[0];
  t.masked -= base[1];
  t.idle -= base[2];
  t.checks -= base[3];
  t.decisions -= base[4];
  t.deliveries -= base[5];
  t.skips = safepoint_skip_count();
  safepoint_stats(nullptr, &t.swint_visits, nullptr, nullptr, nullptr, nullptr);
  t.last_pc = g_safepoint_last_pc;
  t.last_cycle = g_safepoint_last_cycle;
  t.hint_pc = g_safepoint_hint_pc;
  t.sr = c.cop0[COP0_SR];
  t.cause = c.cop0[COP0_CAUSE];
  t.epc = c.cop0[COP0_EPC];
  t.hold = g_irq_hold_until;
  t.cycles = cycle_now();
  t.reason = g_irq_block_reason;
  t.in_context = g_irq_context;
  t.frame_pending = g_frame_callback_pending;
  t.unit_calls = g_script.calls.size();
  t.handler_runs = g_script.handler_pcs.size();
  t.savestate_calls = g_script.savestate_calls;
  t.dbg_calls = g_script.dbg_calls;
  t.frames = g_frames_run;
  return t;
}

// The safe point's inline quiet visit (what generated code runs) against the
// service without it: the same random sequence of machine states, mostly
// quiet with pending, masked, software, in-context and idle-unread visits
// mixed in, run once through each, must leave the same trace after every
// visit. Transfer visits and dispatch visits (which skip a PC checked at this
// cycle) are mixed. The frame work is either the recording unit or the GPU's
// own, with its pending flag set now and then. The sequence is long enough to
// pass the 16,384th skip, where the host services run.
class QuietVisitTest : public EventsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuietVisitTest, InlineQuietVisitMatchesTheFullService) {
  const bool real_frame_work = GetParam();
  g_script.handler = simple_handler;
  const CpuContext start = ctx;
  auto run = [&](bool shortcut) {
    uint64_t base[6];
    start_visit_run(real_frame_work, base);
    ctx = start;
    std::mt19937 rng(1234);
    std::vector<VisitTrace> trace;
    uint32_t last_target = 0;
    for (int i = 0; i < 20000; ++i) {
      const uint32_t r = rng();
      const uint32_t r2 = rng();
      const bool quiet = draw_irq_state(ctx, r);
      g_switch_pending = !quiet && ((r >> 19) & 3) == 0;  // stale: no threads named, dropped
      g_idle_skip_enabled = ((r >> 17) & 15) == 0 ? static_cast<int32_t>((r >> 28) % 3) - 1 : 0;  // unread, off or on
      g_cycle_batch = ((r >> 21) & 7) == 0 ? (r >> 24) & 3 : 0;
      g_guest_cycles += (r >> 26) & 3;  // some visits share a cycle with the one before
      if ((r2 & 15) == 0) g_frame_callback_pending = static_cast<uint8_t>((r2 >> 4) & 3);
      const bool dispatch = (r2 >> 6) & 1;
      // A dispatch often follows the transfer to the same PC.
      const uint32_t target = dispatch && ((r2 >> 7) & 1) ? last_target : 0x80010000u + ((r >> 8) & 0xFFCu);
      last_target = target;
      if (shortcut) {
        if (dispatch) {
          gen_safepoint_on_dispatch(&ctx, target);
        } else {
          gen_safepoint(&ctx, target);
        }
      } else if (!dispatch || !safepoint_seen(target)) {
        const uint32_t prev = g_safepoint_hint_pc;
        g_safepoint_hint_pc = target;
        safepoint_service_full(&ctx);
        g_safepoint_hint_pc = prev;
      }
      trace.push_back(read_visit_trace(ctx, base));
    }
    g_irq_context = 0;
    g_switch_pending = 0;
    g_idle_skip_enabled = -1;
    set_frame_callback(nullptr);
    gpu_frame_callback_reset();
    return trace;
  };
  const std::vector<VisitTrace> full = run(false);
  const std::vector<VisitTrace> fast = run(true);
  ASSERT_EQ(full.size(), fast.size());
  for (size_t i = 0; i < full.size(); ++i) ASSERT_EQ(fast[i], full[i]) << "visit " << i;
  // The sequence does reach the cases it is meant to hold apart.
  EXPECT_GT(full.back().skips, 16384u);
  EXPECT_GT(full.back().masked, 0u);
  EXPECT_GT(full.back().deliveries, 0u);
  EXPECT_GT(full.back().savestate_calls, 0);
  EXPECT_LT(full.back().visits, 20000u);  // some dispatch visits were skipped
  if (real_frame_work) {
    EXPECT_GT(full.back().frames, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(FrameWork, QuietVisitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Gpu" : "Recorded"; });

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

// The visit, idle-visit and skip counts as a reader must see them, kept by
// the test from what each visit is.
struct CountModel {
  uint64_t visits = 0, masked = 0, idle = 0;
  uint32_t skips = 0;
  uint64_t base[3] = {};
  int pending[4] = {};  // the deltas of the visit in progress, already in the counts above
  int host_services = 0;
  int frame_work = 0;
  int mismatches = 0;
};
CountModel* g_model = nullptr;

// Whether the counts read now are the model's; with `visit_only` the visit
// in progress is so far counted as a visit alone.
bool counts_match(const CountModel& m, bool visit_only) {
  uint64_t v, masked, idle;
  safepoint_probe_counters(&v, &masked, &idle, nullptr, nullptr, nullptr);
  const uint64_t want_masked = m.masked - (visit_only ? m.pending[1] : 0);
  const uint64_t want_idle = m.idle - (visit_only ? m.pending[2] : 0);
  const uint32_t want_skips = m.skips - (visit_only ? static_cast<uint32_t>(m.pending[3]) : 0u);
  const bool ok = v - m.base[0] == m.visits && masked - m.base[1] == want_masked && idle - m.base[2] == want_idle &&
                  safepoint_skip_count() == want_skips;
  if (!ok) {
    ADD_FAILURE() << "visits " << v - m.base[0] << "/" << m.visits << " masked " << masked - m.base[1] << "/"
                  << want_masked << " idle " << idle - m.base[2] << "/" << want_idle << " skips "
                  << safepoint_skip_count() << "/" << want_skips;
  }
  return ok;
}

// The visit and idle-visit counts move with the skip count on the quiet path
// and through the out-of-line visits; whatever path a visit takes, every
// reader sees each count rise by exactly what the visit was: after the visit,
// inside the host services the 16,384th skip runs (the visit already counted
// there), inside the frame work (the visit counted, nothing else yet), past
// the wrap of the 32-bit skip count and past a reset of the skip count after
// a load, which leaves the other two counts alone.
TEST_F(EventsTest, VisitCountsStayExactOnEveryPath) {
  enum Kind { kQuiet, kQuietUnread, kMasked, kInContext, kHeld, kSuppressed, kFrameWork, kKinds };
  enum Entry { kInline, kTransfer, kSafepoint, kService, kServiceFull, kDispatch, kEntries };
  // What each kind of visit adds: visits, masked visits, idle visits, skips.
  static const int kDelta[kKinds][4] = {
      {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 1, 0, 1}, {1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 1, 1},
  };
  CountModel m;
  g_model = &m;
  g_core_units.gpu_run_deferred_frame_callback = gpu_run_deferred_frame_callback;
  g_core_units.dbg_dispatch = [] {
    ++g_model->host_services;
    counts_match(*g_model, false);
  };
  // Past the skip that runs the host services at the wrap, and long enough
  // for one more on the far side of it.
  g_safepoint_skip_count = 0xFFFFFFFFu - 3000u;
  m.skips = g_safepoint_skip_count;
  safepoint_probe_counters(&m.base[0], &m.base[1], &m.base[2], nullptr, nullptr, nullptr);
  g_next_event_cycle = ~0ull >> 1;
  int expected_host = 0;
  std::mt19937 rng(77);
  int seen[kKinds] = {};
  for (int i = 0; i < 30000; ++i) {
    SCOPED_TRACE(::testing::Message() << "visit " << i);
    const uint32_t r = rng();
    const Kind kind = (r & 3) != 0 ? kQuiet : static_cast<Kind>(((r >> 2) & 7) % kKinds);
    const Entry entry = static_cast<Entry>(((r >> 5) & 7) % kEntries);
    ++seen[kind];
    g_guest_cycles += (r >> 8) & 3;
    g_cycle_batch = ((r >> 10) & 3) == 0 ? 2u : 0u;
    g_i_stat = 0;
    g_i_mask = 0;
    ctx.cop0[COP0_SR] = 0x401;
    ctx.cop0[COP0_CAUSE] = 0;
    g_idle_skip_enabled = kind == kQuietUnread ? -1 : 0;
    switch (kind) {
      case kMasked:
        g_i_stat = g_i_mask = 1;
        ctx.cop0[COP0_SR] = 0x400;
        break;
      case kInContext:
        g_irq_context = 1;
        ctx.cop0[COP0_SR] = 0x400;
        break;
      case kHeld:
        g_i_stat = g_i_mask = 1;
        g_irq_hold_until = cycle_now() + 1000000;
        break;
      case kSuppressed:
        g_event_step_suppressed = 1;
        break;
      case kFrameWork:
        g_core_units.gpu_run_deferred_frame_callback = [] {
          ++g_model->frame_work;
          counts_match(*g_model, true);
        };
        break;
      default:
        break;
    }
    const uint32_t target = 0x80010000u + ((r >> 12) & 0xFFCu);
    const uint32_t pc = (g_safepoint_last_pc & 0x1FFFFFFFu) == (target & 0x1FFFFFFFu) ? target + 4 : target;
    if (kDelta[kind][3] && ((m.skips + 1u) & 0x3FFFu) == 0) ++expected_host;
    for (int k = 0; k < 4; ++k) m.pending[k] = kDelta[kind][k];
    m.visits += kDelta[kind][0];
    m.masked += kDelta[kind][1];
    m.idle += kDelta[kind][2];
    m.skips += static_cast<uint32_t>(kDelta[kind][3]);
    switch (entry) {
      case kInline:
        gen_safepoint(&ctx, pc);
        break;
      case kTransfer: {
        GenRun run{};
        run.owed = (r >> 24) & 3;
        gen_transfer(&ctx, &run, pc);
        break;
      }
      case kSafepoint:
        safepoint(&ctx, pc);
        break;
      case kService:
        g_safepoint_hint_pc = pc;
        safepoint_service(&ctx);
        g_safepoint_hint_pc = 0;
        break;
      case kServiceFull:
        g_safepoint_hint_pc = pc;
        safepoint_service_full(&ctx);
        g_safepoint_hint_pc = 0;
        break;
      default:
        gen_safepoint_on_dispatch(&ctx, pc);
        break;
    }
    g_irq_context = 0;
    g_event_step_suppressed = 0;
    g_core_units.gpu_run_deferred_frame_callback = gpu_run_deferred_frame_callback;
    if (!counts_match(m, false)) break;
    if (i == 26000) {
      safepoint_reset_after_load();
      m.skips = 0;
      if (!counts_match(m, false)) break;
    }
  }
  g_model = nullptr;
  EXPECT_EQ(m.host_services, expected_host);
  // The sequence crossed the wrap, and both sides of it ran the host services.
  EXPECT_LT(m.skips, 0x3FFFu);
  EXPECT_GE(expected_host, 2);
  EXPECT_GT(m.frame_work, 0);
  for (int k = 0; k < kKinds; ++k) EXPECT_GT(seen[k], 0) << "kind " << k;
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

// The clock and the batch as a transfer leaves them, besides the visit trace.
struct TransferTrace {
  VisitTrace visit;
  uint64_t guest_cycles, next_event, synced;
  uint32_t batch, limit;
  size_t advances;
  bool operator==(const TransferTrace&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TransferTrace& t) {
  return os << t.visit << " clock " << t.guest_cycles << " next " << t.next_event << " synced " << t.synced << " batch "
            << t.batch << " limit " << t.limit << " advances " << t.advances;
}

// What generated code runs at a control transfer (the run settled, the batch
// flushed, the safe point visited) three ways: through the service without
// its inline paths, through the flush and the inline safe point, and through
// the fused transfer. The same random sequence of states runs through each;
// the traces must agree after every transfer. The states mix what sends a
// transfer out of line: owed cycles and a batch (sometimes about to wrap),
// stale batch limits, deadlines just before, at and after the new clock,
// conservative stepping, a verify replay, a device service in progress, a
// timing sandbox, the frame work, the 16,384th skip, pending, masked,
// in-context and idle-unread visits. The fused transfer and the flush with the
// safe point must also give the same answer to whether they called out of
// line.
TEST_F(EventsTest, FusedTransferMatchesTheFlushAndTheSafePoint) {
  const CpuContext start = ctx;
  enum Road { kService, kInline, kFused };
  std::vector<int> answers[3];
  auto run = [&](Road road) {
    uint64_t base[6];
    start_visit_run(true, base);
    g_script.timer_events = {300, 900, 5000, 20000, 90000};
    ctx = start;
    std::mt19937 rng(4321);
    std::vector<TransferTrace> trace;
    for (int i = 0; i < 20000; ++i) {
      const uint32_t r = rng();
      const uint32_t r2 = rng();
      const uint32_t r3 = rng();
      draw_irq_state(ctx, r);
      g_idle_skip_enabled = ((r >> 17) & 31) == 0 ? -1 : 0;  // unread now and then, else off
      if ((r2 & 15) == 0) g_frame_callback_pending = static_cast<uint8_t>((r2 >> 4) & 3);
      if ((r2 & 0x3F0) == 0) g_safepoint_skip_count |= 0x3FFFu;  // the next skip runs the host services
      const bool slow = ((r2 >> 10) & 15) == 0;
      g_event_step_conservative = slow && ((r2 >> 14) & 1);
      g_ovl_verify_replaying = slow && !g_event_step_conservative;
      g_device_service_active = ((r2 >> 15) & 7) == 0;
      g_event_step_suppressed = !slow && ((r2 >> 18) & 15) == 0;
      g_core_units.gpu_run_deferred_frame_callback =
          ((r2 >> 22) & 31) == 0 ? recording_units().gpu_run_deferred_frame_callback : gpu_run_deferred_frame_callback;
      // The batch, what the run owes and a limit left from an earlier batch.
      const uint32_t big = ((r3 & 63) == 0) && !slow ? 0xFFFFFFF0u : 0u;
      g_cycle_batch = (r3 >> 6) & 1 ? big + ((r3 >> 7) & 7) : 0u;
      GenRun run{};
      run.owed = (r3 >> 10) & 1 ? (r3 >> 11) & 15 : 0u;
      g_cycle_batch_limit = (r3 >> 15) & 1 ? (r3 >> 16) & 63 : 0u;
      g_guest_cycles += (r3 >> 22) & 3;
      const uint64_t now = g_guest_cycles + uint32_t(g_cycle_batch + run.owed);
      static const int64_t kAhead[8] = {-2, -1, 0, 1, 2, 40, 3000, 0x4000};
      const int64_t ahead = kAhead[(r3 >> 24) & 7];
      g_next_event_cycle = ((r3 >> 27) & 15) == 0 ? 0 : static_cast<uint64_t>(static_cast<int64_t>(now) + ahead);
      g_safepoint_hint_pc = (r2 >> 27) & 1 ? 0x80011110u : 0u;
      const uint32_t target = 0x80010000u + ((r >> 8) & 0xFFCu);
      int left = 0;
      switch (road) {
        case kService: {
          gen_run_settle(&run);
          gen_cycle_flush();
          const uint32_t prev = g_safepoint_hint_pc;
          g_safepoint_hint_pc = target;
          safepoint_service_full(&ctx);
          g_safepoint_hint_pc = prev;
          left = 1;
          break;
        }
        case kInline:
          gen_run_settle(&run);
          left = gen_cycle_flush();
          left |= gen_safepoint(&ctx, target);
          break;
        case kFused:
          left = gen_transfer(&ctx, &run, target);
          break;
      }
      answers[road].push_back(left);
      g_event_step_conservative = 0;
      g_ovl_verify_replaying = 0;
      g_device_service_active = 0;
      g_event_step_suppressed = 0;
      TransferTrace t{};
      t.visit = read_visit_trace(ctx, base);
      t.guest_cycles = g_guest_cycles;
      t.next_event = g_next_event_cycle;
      t.synced = g_devices_synced_cycle;
      t.batch = g_cycle_batch;
      t.limit = g_cycle_batch_limit;
      t.advances = g_script.advances.size();
      trace.push_back(t);
    }
    g_irq_context = 0;
    g_idle_skip_enabled = -1;
    set_frame_callback(nullptr);
    gpu_frame_callback_reset();
    return trace;
  };
  const std::vector<TransferTrace> service = run(kService);
  const std::vector<TransferTrace> inline_road = run(kInline);
  const std::vector<TransferTrace> fused = run(kFused);
  ASSERT_EQ(service.size(), fused.size());
  int stayed_inline = 0;
  for (size_t i = 0; i < service.size(); ++i) {
    ASSERT_EQ(inline_road[i], service[i]) << "transfer " << i;
    ASSERT_EQ(fused[i], service[i]) << "transfer " << i;
    ASSERT_EQ(answers[kFused][i], answers[kInline][i]) << "transfer " << i;
    if (!answers[kFused][i]) ++stayed_inline;
  }
  // Both roads are taken, and the sequence reaches what it is meant to.
  EXPECT_GT(stayed_inline, 4000);
  EXPECT_LT(stayed_inline, 16000);
  EXPECT_GT(service.back().visit.deliveries, 0u);
  EXPECT_GT(service.back().visit.dbg_calls, 0);
  EXPECT_GT(service.back().visit.frames, 0);
  EXPECT_GT(service.back().advances, 0u);
}

}  // namespace
}  // namespace coretest
