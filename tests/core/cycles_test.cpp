// Guest clock: batched, plain and scaled charges, load-delay and wait-state
// model, mult/div and GTE latencies, instruction cache.
#include <gmock/gmock.h>

#include <cstring>

#include "core_fixture.h"

namespace coretest {
namespace {

class CyclesTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A device event far away so that only the tests' deadlines matter.
    g_script.timer_events = {1u << 30};
    event_step();
    g_event_step_count = 0;
  }
  // Sets the deadline n cycles ahead of the counter.
  void deadline_in(uint64_t n) { g_next_event_cycle = g_guest_cycles + n; }
};

TEST_F(CyclesTest, InsideGeneratedCodeChargesWaitForTheFlush) {
  g_guest_call_depth = 2;
  deadline_in(5);
  for (int i = 0; i < 100; ++i) gen_cycle_charge_batched(3);
  EXPECT_EQ(g_guest_cycles, 0u);
  EXPECT_EQ(cycle_now(), 300u);
  EXPECT_EQ(g_event_step_count, 0u);
  gen_cycle_flush();
  EXPECT_EQ(g_guest_cycles, 300u);
  EXPECT_EQ(g_event_step_count, 1u);
  g_guest_call_depth = 0;
}

TEST_F(CyclesTest, TopLevelBatchStopsShortOfTheDeadline) {
  deadline_in(10);
  for (int i = 0; i < 9; ++i) gen_cycle_charge_batched(1);
  EXPECT_EQ(g_cycle_batch, 9u);
  EXPECT_EQ(g_guest_cycles, 0u);
  gen_cycle_charge_batched(1);  // reaches the deadline: added at once
  EXPECT_EQ(g_cycle_batch, 0u);
  EXPECT_EQ(g_guest_cycles, 10u);
  EXPECT_EQ(g_event_step_count, 1u);
}

TEST_F(CyclesTest, PassedDeadlineChargesAtOnce) {
  for (int i = 0; i < 3; ++i) {
    g_next_event_cycle = g_guest_cycles;  // deadline reached
    const uint64_t before = g_guest_cycles;
    gen_cycle_charge_batched(2);
    EXPECT_EQ(g_cycle_batch, 0u);
    EXPECT_EQ(g_guest_cycles, before + 2);
  }
  EXPECT_EQ(g_event_step_count, 3u);
}

TEST_F(CyclesTest, OverflowingBatchIsChargedInTwoParts) {
  g_script.timer_events = {};  // rearm gives the 0x4000 cap
  g_cycle_batch = 0xFFFFFFF0u;
  g_next_event_cycle = 0;
  cycle_charge_pending(0x20);
  EXPECT_EQ(g_guest_cycles, 0xFFFFFFF0ull + 0x20);
  EXPECT_EQ(g_event_step_count, 1u);  // second part is below the re-armed deadline

  event_step();  // devices level with the counter
  const uint64_t steps = g_event_step_count;
  g_cycle_batch = 0xFFFFFFF0u;
  g_next_event_cycle = 0;
  g_script.timer_events = {g_script.device_time + 0xFFFFFFF0ull + 0x10};  // due again within 0x20
  const uint64_t start = g_guest_cycles;
  gen_cycle_charge_batched(0x20);
  EXPECT_EQ(g_guest_cycles, start + 0xFFFFFFF0ull + 0x20);
  EXPECT_EQ(g_event_step_count, steps + 2);
}

TEST_F(CyclesTest, ChargesDuringDeviceServiceOnlyAdd) {
  g_device_service_active = 1;
  g_next_event_cycle = 0;
  cycle_charge_pending(7);
  gen_cycle_charge_batched(3);
  EXPECT_EQ(g_guest_cycles, 10u);
  EXPECT_EQ(g_event_step_count, 0u);
  g_device_service_active = 0;
  g_next_event_cycle = 0;  // deadline 0 is due at the next charge
  cycle_charge_pending(1);
  EXPECT_EQ(g_event_step_count, 1u);
}

TEST_F(CyclesTest, HalfScaleChargesAlternate) {
  g_cycle_scale = 0x8000;
  g_cycle_scale_frac = 0;
  deadline_in(1000);
  std::vector<uint64_t> steps;
  for (int i = 0; i < 6; ++i) {
    uint64_t before = cycle_now();
    gen_cycle_charge_batched(1);
    steps.push_back(cycle_now() - before);
  }
  EXPECT_THAT(steps, ::testing::ElementsAre(0, 1, 0, 1, 0, 1));
  // The memory charge shares the remainder: 7 cycles scale to 3 or 4.
  g_cycle_scale_frac = 0;
  ctx.last_load_reg = CPU_NO_REG;
  uint64_t before = cycle_now();
  charge_access_wait(&ctx, 0x1000, 4, 2, 5);
  EXPECT_EQ(cycle_now() - before, 3u);
  EXPECT_EQ(g_cycle_scale_frac, 0x8000u);
}

// Cost of a load instruction: its own cycle plus the access charge.
uint64_t load_cost(CpuContext* ctx, uint32_t address, uint32_t width, uint32_t reg) {
  uint64_t before = cycle_now();
  charge_load_delay(ctx, address, width, reg, 1u << reg);
  return cycle_now() - before;
}

TEST_F(CyclesTest, LoadAndWaitStateTable) {
  struct Case {
    const char* name;
    uint32_t address;
    uint32_t width;
    uint64_t cost;   // first load after a non-load
    uint64_t cost2;  // the same load right after a load
    uint32_t latency;
  };
  const Case cases[] = {
      {"ram word", 0x80001000u, 4, 1 + 7, 1 + 5, 5},
      {"ram mirror byte", 0xA0201000u, 1, 1 + 7, 1 + 5, 5},
      {"scratchpad", 0x1F800100u, 4, 1, 1, 0},
      {"cdrom byte", 0x1F801801u, 1, 1 + 10, 1 + 8, 8},
      {"spu word", 0x1F801C00u, 4, 1 + 2 + 36 + 2, 1 + 2 + 36, 38},
      {"spu halfword", 0x1F801C00u, 2, 1 + 2 + 16 + 2, 1 + 2 + 16, 18},
      {"interrupt controller", 0x1F801070u, 4, 1 + 5, 1 + 3, 3},
      {"other io", 0x1F801400u, 4, 1 + 4, 1 + 2, 2},
      {"bios rom", 0xBFC00000u, 4, 1 + 4, 1 + 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(ctx.delay_slots, 0, sizeof ctx.delay_slots);
    ctx.delay_cursor = 0;
    ctx.pending_load_reg = CPU_NO_REG;
    ctx.pending_load_latency = 0;
    ctx.last_load_reg = CPU_NO_REG;
    deadline_in(10000);
    EXPECT_EQ(load_cost(&ctx, c.address, c.width, 4), c.cost);
    EXPECT_EQ(ctx.pending_load_latency, c.latency);
    EXPECT_EQ(ctx.pending_load_reg, 4);
    EXPECT_EQ(load_cost(&ctx, c.address, c.width, 5), c.cost2);
  }
}

TEST_F(CyclesTest, LoadShadowHidesFollowingInstructions) {
  deadline_in(10000);
  ctx.last_load_reg = CPU_NO_REG;
  EXPECT_EQ(load_cost(&ctx, 0x80001000u, 4, 8), 8u);
  std::vector<uint64_t> costs;
  auto step = [&](uint32_t mask) {
    uint64_t before = cycle_now();
    gen_insn_bookkeeping(&ctx, mask);
    costs.push_back(cycle_now() - before);
  };
  step(1u << 9);  // pays its cycle and commits the latency 5
  for (int i = 0; i < 6; ++i) step(1u << 10);
  EXPECT_THAT(costs, ::testing::ElementsAre(1, 0, 0, 0, 0, 0, 1));

  // An instruction naming the loaded register is free but ends the shadow.
  costs.clear();
  load_cost(&ctx, 0x80001000u, 4, 8);
  step(1u << 9);
  step(1u << 10);
  step(1u << 8);
  step(1u << 10);
  EXPECT_THAT(costs, ::testing::ElementsAre(1, 0, 0, 1));
}

// lw a0, 0(t1); lw a0, 0(t1); then eight instructions that name neither. The
// second load commits the first one's latency into slot 0, which its own
// access then empties: its delay slot pays, and only the second latency
// shadows what follows. Both the slow path and the inline fast path.
TEST_F(CyclesTest, LoadIntoThePendingRegisterChargesItsDelaySlot) {
  constexpr uint32_t a0 = 4, t1 = 9, t2 = 10;
  using Load = void (*)(CpuContext*);
  const std::pair<const char*, Load> paths[] = {
      {"slow path", [](CpuContext* c) { charge_load_delay(c, 0x80001000u, 4, a0, 1u << t1); }},
      {"fast path", [](CpuContext* c) { (void)gen_lw_fast(c, 0x80001000u, a0, 1u << t1); }},
  };
  for (const auto& [name, load] : paths) {
    SCOPED_TRACE(name);
    std::memset(ctx.delay_slots, 0, sizeof ctx.delay_slots);
    ctx.delay_cursor = 0;
    ctx.pending_load_reg = ctx.last_load_reg = CPU_NO_REG;
    deadline_in(10000);
    load(&ctx);
    load(&ctx);
    EXPECT_EQ(ctx.last_load_reg, 0);
    EXPECT_EQ(ctx.pending_load_reg, a0);
    EXPECT_EQ(ctx.delay_slots[0], 0);
    std::vector<uint64_t> costs;
    for (int i = 0; i < 8; ++i) {
      const uint64_t before = cycle_now();
      gen_insn_bookkeeping(&ctx, 1u << t2);
      costs.push_back(cycle_now() - before);
    }
    EXPECT_THAT(costs, ::testing::ElementsAre(1, 0, 0, 0, 0, 0, 1, 1));
  }
}

TEST_F(CyclesTest, EnvironmentSwitchesOfTheMemoryCharges) {
  deadline_in(100000);
  set_env("PSX_LOAD_DELAY", "0");
  EXPECT_EQ(load_cost(&ctx, 0x80001000u, 4, 8), 0u);
  uint64_t before = cycle_now();
  gen_insn_bookkeeping(&ctx, 1u << 3);
  EXPECT_EQ(cycle_now() - before, 1u);
  set_env("PSX_LOAD_DELAY", nullptr);

  set_env("PSX_MMIO_WAIT", "0");
  ctx.last_load_reg = CPU_NO_REG;
  EXPECT_EQ(load_cost(&ctx, 0x1F801C00u, 4, 8), 1u + 2 + 2);
  EXPECT_EQ(cycle_wait_states(0x00001000u, 4), 3u);  // RAM keeps its wait states
  set_env("PSX_MMIO_WAIT", nullptr);

  set_env("PSX_POLL_PROOF", "5");
  ctx.last_load_reg = CPU_NO_REG;
  before = cycle_now();
  charge_access_wait(&ctx, 0x1000, 4, 2, 8);
  EXPECT_EQ(cycle_now() - before, 7u + 5);
  before = cycle_now();
  charge_access_wait(&ctx, 0x1F800000u, 4, 2, 8);  // only main RAM pays it
  EXPECT_EQ(cycle_now() - before, 0u);
  set_env("PSX_POLL_PROOF", nullptr);
}

TEST_F(CyclesTest, MultiplyLatencyByMagnitude) {
  struct Case {
    uint32_t x;
    uint32_t signed_latency;
    uint32_t unsigned_latency;
  };
  const Case cases[] = {
      {0, 7, 7},
      {0x7FF, 7, 7},
      {0x800, 10, 10},
      {0xFFFFF, 10, 10},
      {0x100000, 14, 14},
      {0xFFFFFFFFu, 7, 14},
      {0xFFFFF800u, 7, 14},
      {0xFFFFF7FFu, 10, 14},
      {0x80000000u, 14, 14},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mult_latency_signed(c.x), c.signed_latency) << std::hex << c.x;
    EXPECT_EQ(mult_latency_unsigned(c.x), c.unsigned_latency) << std::hex << c.x;
  }
}

TEST_F(CyclesTest, HiLoWait) {
  deadline_in(100000);
  EXPECT_EQ(cpu_muldiv_issue(&ctx, 37), g_guest_cycles + 37);
  // One cycle early: free, and the ready cycle moves one earlier.
  g_guest_cycles = ctx.hilo_ready_cycle - 1;
  uint64_t before = g_guest_cycles;
  cpu_hilo_wait(&ctx);
  EXPECT_EQ(g_guest_cycles, before);
  EXPECT_EQ(ctx.hilo_ready_cycle, before);
  // Three cycles early: charges 3 and shortens the current load slot.
  cpu_muldiv_issue(&ctx, 10);
  g_guest_cycles = ctx.hilo_ready_cycle - 3;
  ctx.delay_cursor = 6;
  ctx.delay_slots[6] = 5;
  before = g_guest_cycles;
  cpu_hilo_wait(&ctx);
  EXPECT_EQ(g_guest_cycles, before + 3);
  EXPECT_EQ(ctx.delay_slots[6], 2);
  cpu_hilo_wait(&ctx);  // ready: nothing more
  EXPECT_EQ(g_guest_cycles, before + 3);
  // A ready cycle billions ahead (a corrupt context) costs no more than the
  // longest division could.
  ctx.hilo_ready_cycle = g_guest_cycles + 0xFFFFFFFFull;
  before = g_guest_cycles;
  cpu_hilo_wait(&ctx);
  EXPECT_LE(g_guest_cycles - before, 64u);
  EXPECT_GE(g_guest_cycles - before, 37u);
  EXPECT_LE(ctx.hilo_ready_cycle, g_guest_cycles);
}

// Generated code makes the HI/LO timing inline where it only adds to the
// clock short of the next event (gen_muldiv_issue_quiet, gen_hilo_wait_quiet,
// with cycles a fast block counted itself) and otherwise calls out of line as
// before: either way the clock, the batch, the ready cycle, the current slot
// and the event steps end as the calls out of line leave them.
TEST_F(CyclesTest, InlineHiLoTimingEndsAsTheCallsOutOfLine) {
  struct Case {
    uint32_t batch, owed, cycles;  // the batch, the run's count, the block's own count
    int64_t ready;                 // the ready cycle against the clock with all of them paid
    uint64_t deadline;             // the next event, ahead of the clock before
    uint8_t slot;                  // the current slot
  };
  const Case cases[] = {
      {0, 0, 0, -5, 100, 0},  {3, 2, 1, 0, 100, 0},  {3, 2, 1, 1, 100, 4},   {3, 2, 1, 7, 100, 9},
      {3, 2, 1, 7, 100, 3},   {0, 0, 0, 37, 100, 0}, {0, 4, 0, 10, 100, 2},  {3, 2, 1, 7, 13, 0},
      {3, 2, 1, 7, 14, 0},    {3, 2, 1, 0, 6, 0},    {3, 2, 1, 0, 7, 0},     {0, 0, 0, 0, 0, 0},
      {0, 0, 0, 2, 0, 0},     {3, 2, 1, 64, 1000, 1}, {3, 2, 1, 70, 1000, 0}, {0, 0, 5, 1, 6, 0},
  };
  struct End {
    uint64_t clock, deadline, ready;
    uint32_t batch, limit, steps;
    uint8_t slot;
    bool operator==(const End& o) const {
      return clock == o.clock && deadline == o.deadline && ready == o.ready && batch == o.batch &&
             limit == o.limit && steps == o.steps && slot == o.slot;
    }
  };
  g_guest_call_depth = 1;
  const uint64_t start = g_guest_cycles + 1000;
  const uint64_t device_time = g_script.device_time;
  for (const Case& c : cases) {
    for (const bool wait : {false, true}) {
      for (const uint32_t latency : {10u, 37u}) {
        auto run_once = [&](bool inline_form) {
          g_guest_cycles = start;
          g_cycle_batch = c.batch;
          g_cycle_batch_limit = 50;
          g_next_event_cycle = start + c.deadline;
          g_devices_synced_cycle = start;
          g_script.device_time = device_time;
          g_script.timer_events = {1u << 30};
          g_event_step_count = 0;
          ctx.hilo_ready_cycle = start + c.batch + c.owed + c.cycles + c.ready;
          ctx.delay_cursor = 6;
          ctx.delay_slots[6] = c.slot;
          GenRun run;
          run.owed = 0;
          gen_run_open(&run);
          run.owed = c.owed;
          uint32_t stall = 0;
          const bool quiet = inline_form && (wait ? gen_hilo_wait_quiet(&ctx, &run, c.cycles, &stall)
                                                  : gen_muldiv_issue_quiet(&ctx, &run, c.cycles, latency));
          if (quiet) {
            ctx.delay_slots[6] = ctx.delay_slots[6] > stall ? static_cast<uint8_t>(ctx.delay_slots[6] - stall) : 0;
          } else {
            run.owed += c.cycles;
            gen_run_settle(&run);
            if (wait)
              cpu_hilo_wait(&ctx);
            else
              cpu_muldiv_issue(&ctx, latency);
          }
          EXPECT_EQ(run.owed, 0u);
          return End{g_guest_cycles,     g_next_event_cycle, ctx.hilo_ready_cycle,  g_cycle_batch,
                     g_cycle_batch_limit, static_cast<uint32_t>(g_event_step_count), ctx.delay_slots[6]};
        };
        const End out_of_line = run_once(false);
        const End in_line = run_once(true);
        EXPECT_TRUE(in_line == out_of_line)
            << (wait ? "wait" : "issue") << " batch " << c.batch << " owed " << c.owed << " cycles " << c.cycles
            << " ready " << c.ready << " deadline " << c.deadline << ": clock " << in_line.clock << "/"
            << out_of_line.clock << " ready " << in_line.ready << "/" << out_of_line.ready << " batch "
            << in_line.batch << "/" << out_of_line.batch << " limit " << in_line.limit << "/" << out_of_line.limit
            << " steps " << in_line.steps << "/" << out_of_line.steps << " slot " << int(in_line.slot) << "/"
            << int(out_of_line.slot);
      }
    }
  }
  g_guest_call_depth = 0;
}

TEST_F(CyclesTest, GteLatencies) {
  const std::pair<uint32_t, uint32_t> table[] = {{0x01, 14}, {0x30, 22}, {0x16, 43}, {0x3F, 38}, {0x06, 7},
                                                 {0x0C, 5},  {0x28, 4},  {0x1C, 10}, {0x02, 0},  {0x4A0001, 14}};
  for (auto [word, cycles] : table) EXPECT_EQ(gte_command_cycles(word), cycles) << std::hex << word;
  deadline_in(100000);
  uint64_t ready = gte_command_wait(&ctx, gte_command_cycles(0x30));
  EXPECT_EQ(ready, g_guest_cycles + 22);
  uint64_t before = g_guest_cycles;
  gte_result_wait(&ctx, 7);  // reading early waits the rest, as a delayed load
  EXPECT_EQ(g_guest_cycles, before + 22);
  EXPECT_EQ(ctx.pending_load_latency, 22u);
  EXPECT_EQ(ctx.pending_load_reg, 7);
  gte_busy_wait(&ctx);
  EXPECT_EQ(g_guest_cycles, before + 22);
}

TEST_F(CyclesTest, InstructionCacheLinesAndUncachedFetches) {
  deadline_in(100000);
  auto fetch = [&](uint32_t pc) {
    uint64_t before = cycle_now();
    fetch_hook(&ctx, pc);
    return cycle_now() - before;
  };
  EXPECT_EQ(fetch(0x80010008u), 5u);  // word 2 of a line
  EXPECT_EQ(fetch(0x8001000Cu), 0u);  // word 3 came with it
  EXPECT_EQ(fetch(0x80010000u), 7u);  // word 0 did not
  EXPECT_EQ(fetch(0x80010004u), 0u);
  EXPECT_EQ(fetch(0x00010000u), 7u);  // KUSEG view is another entry
  EXPECT_EQ(fetch(0xBFC00000u), 4u);  // uncached, every time
  EXPECT_EQ(fetch(0xBFC00000u), 4u);
  EXPECT_EQ(fetch(0xA0010000u), 4u);

  set_env("PSX_ICACHE", "0");
  icache_reset();
  EXPECT_EQ(fetch(0x80020000u), 0u);
}

TEST_F(CyclesTest, IsolatedTagWrites) {
  icache_isolated_write(0x804, 0x80010000u, 0x5);  // tag test mode: words 0 and 2 valid
  EXPECT_EQ(g_icache_tags[(0x80010000u >> 2) & 0x3FF], 0x80010000u);
  EXPECT_EQ(g_icache_tags[(0x80010004u >> 2) & 0x3FF], 0x80010004u | 2);
  EXPECT_EQ(g_icache_tags[(0x80010008u >> 2) & 0x3FF], 0x80010008u);
  icache_isolated_write(0x801, 0x80010000u, 0xF);  // invalidate the line
  EXPECT_EQ(g_icache_tags[(0x80010000u >> 2) & 0x3FF], 0x80010000u | 2);
  icache_isolated_write(0x004, 0x80010000u, 0xF);  // bit 11 clear: no effect
  EXPECT_EQ(g_icache_tags[(0x80010000u >> 2) & 0x3FF], 0x80010000u | 2);
}

TEST_F(CyclesTest, SnapshotAndReplayStateMachines) {
  EXPECT_EQ(icache_snapshot_swap(), 0);
  g_icache_tags[3] = 0x8000000Cu;
  EXPECT_EQ(icache_snapshot_save(), 1);
  EXPECT_EQ(icache_snapshot_save(), 0);
  g_icache_tags[3] = 1;
  EXPECT_EQ(icache_snapshot_swap(), 1);
  EXPECT_EQ(g_icache_tags[3], 0x8000000Cu);
  g_icache_tags[3] = 7;
  icache_snapshot_restore();
  EXPECT_EQ(g_icache_tags[3], 1u);
  EXPECT_EQ(g_icache_snapshot_state, 0);
  icache_snapshot_save();
  icache_snapshot_drop();  // state 1 back to 0
  EXPECT_EQ(g_icache_snapshot_state, 0);

  EXPECT_EQ(cycle_replay_enter(500), 0);  // not in a verify replay
  g_ovl_verify_replaying = 1;
  g_guest_cycles = 100;
  EXPECT_EQ(cycle_replay_enter(500), 1);
  EXPECT_EQ(cycle_replay_enter(600), 0);
  cycle_charge_slow(10);
  EXPECT_EQ(cycle_replay_leave(), 510u);
  EXPECT_EQ(g_guest_cycles, 100u);
  cycle_charge_slow(10);  // replay without an armed cycle replay: no time passes
  EXPECT_EQ(g_guest_cycles, 100u);
  g_ovl_verify_replaying = 0;
}

TEST_F(CyclesTest, ConservativeSteppingAdvancesCycleByCycle) {
  g_event_step_conservative = 1;
  g_script.advances.clear();
  cycle_charge_pending(4);
  EXPECT_THAT(g_script.advances, ::testing::ElementsAre(1, 1, 1, 1));
  EXPECT_EQ(g_devices_synced_cycle, g_guest_cycles);
  EXPECT_EQ(g_next_event_cycle, 0u);
  g_event_step_conservative = 0;
}

// A polling loop's fast block reads I_STAT in place (gen_fast_istat_load)
// where the devices are quiet: the clock, the batch, the access count and the
// value are those of the plain copy's steps (its run paid into the batch, the
// load's charge and the bus's read). Where the charge would reach the
// deadline or a device was touched it changes nothing and the plain copy runs.
TEST_F(CyclesTest, PollingLoopsInPlaceReadOfIStatPaysThePlainCopysCycles) {
  const int32_t saved_wait = g_mmio_wait_enabled, saved_delay = g_load_delay_enabled;
  const uint32_t saved_stat = g_i_stat;
  g_mmio_wait_enabled = 1;
  g_load_delay_enabled = 1;
  g_core_units.devices_quiet_until = [](uint64_t) { return ~uint64_t{0}; };
  g_guest_call_depth = 1;
  g_i_stat = 0x0004;
  // The access's own charge after the commit of no pending load.
  const uint32_t access = 3u + ((uint32_t{CPU_NO_REG} >> 4) & 2u);
  struct Case {
    uint32_t batch, owed, before;
  };
  for (const Case c : {Case{0, 0, 1}, Case{7, 4, 1}, Case{0, 9, 12}, Case{30, 0, 3}}) {
    SCOPED_TRACE(testing::Message() << "batch " << c.batch << ", owed " << c.owed << ", before " << c.before);
    struct Seen {
      uint64_t clock, now, io;
      uint32_t batch, limit, value;
    } seen[2];
    for (int road = 0; road < 2; ++road) {
      g_guest_cycles = 1000;
      g_devices_synced_cycle = 1000;
      g_cycle_batch = c.batch;
      g_cycle_batch_limit = 64;
      event_deadline_rearm();
      g_next_event_cycle = 5000;
      CpuContext ctx{};
      ctx.pending_load_reg = CPU_NO_REG;
      ctx.last_load_reg = CPU_NO_REG;
      uint32_t v;
      if (road == 0) {
        // The plain copy: the run and the steps before the load paid into the
        // batch; the load's own delay-slot cycle is charge_load_delay's.
        g_cycle_batch += c.owed + c.before - 1;
        v = cpu_istat_load32(&ctx, 0x1F801070u, 2, 1u << 21);
      } else {
        GenRun run{c.owed, 1, 1, 0};
        const uint64_t r = gen_fast_istat_load(0x9F801070u, &run, c.before, access);
        ASSERT_EQ(r >> 32, 1u) << "read in place";
        EXPECT_EQ(run.owed, 0u);
        v = static_cast<uint32_t>(r);
      }
      seen[road] = {g_guest_cycles, cycle_now(), g_io_access_count, g_cycle_batch, g_cycle_batch_limit, v};
    }
    EXPECT_EQ(seen[0].clock, seen[1].clock);
    EXPECT_EQ(seen[0].now, seen[1].now);
    EXPECT_EQ(seen[0].batch, seen[1].batch);
    EXPECT_EQ(seen[0].limit, seen[1].limit);
    EXPECT_EQ(seen[0].io + 1, seen[1].io);
    EXPECT_EQ(seen[0].value, 0x0004u);
    EXPECT_EQ(seen[1].value, 0x0004u);
  }
  // Refusals: another register, a charge that reaches the deadline, a device
  // touched since it was set.
  for (int refusal = 0; refusal < 3; ++refusal) {
    SCOPED_TRACE(refusal);
    g_guest_cycles = 1000;
    g_devices_synced_cycle = 1000;
    g_cycle_batch = 2;
    event_deadline_rearm();
    g_next_event_cycle = refusal == 1 ? 1000 + 2 + 1 + access : 5000;
    if (refusal == 2) io_access_touches_devices();
    GenRun run{0, 1, 1, 0};
    const uint64_t io = g_io_access_count;
    EXPECT_EQ(gen_fast_istat_load(refusal == 0 ? 0x1F801074u : 0x1F801070u, &run, 1, access), 0u);
    EXPECT_EQ(g_guest_cycles, 1000u);
    EXPECT_EQ(g_cycle_batch, 2u);
    EXPECT_EQ(g_io_access_count, io);
  }
  g_guest_call_depth = 0;
  g_cycle_batch = 0;
  g_i_stat = saved_stat;
  g_mmio_wait_enabled = saved_wait;
  g_load_delay_enabled = saved_delay;
}

TEST_F(CyclesTest, InlineLoadHelpersReadRam) {
  deadline_in(100000);
  g_ram_base[0x1234] = 0xAB;
  const uint32_t word = 0x11223344u;
  std::memcpy(g_ram_base + 0x2000, &word, 4);
  EXPECT_EQ(gen_read8(&ctx, 0x80001234u, 4, 1u << 4), 0xABu);
  EXPECT_EQ(gen_read32(&ctx, 0xA0002000u), 0x11223344u);
  EXPECT_EQ(ctx.pending_load_reg, CPU_NO_REG);
  EXPECT_EQ(gen_read32_slow(&ctx, 0x00202000u, 3, 1u << 3), 0x11223344u);
  EXPECT_EQ(gen_read16_slow(&ctx, 0x80002002u, 3, 1u << 3), 0x1122u);
}

}  // namespace
}  // namespace coretest
