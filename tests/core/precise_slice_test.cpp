// Precise slice: when the check fires, its stop reasons and diagnostics, and
// the differential: a loop whose timer interrupts fall inside compiled blocks
// takes each interrupt at the same instruction and cycle as an interpreter
// that looks for a deliverable interrupt before every instruction.
#include "core/precise_slice.h"

#include <cstdlib>
#include <vector>

#include "core/game_tuning.h"
#include "guest_machine_fixture.h"
#include "devices/timers.h"
#include "support/test_support.h"

// Tests a check that compiled blocks make on entry: if an interrupt event falls inside the block,
// its instructions are interpreted one at a time so the interrupt lands on the exact one. The
// smaller tests arm root counter 2 or force a slice, then read the stop reason and the
// diagnostics. A fake backend supplies the exception handler and names one address as compiled.
// The differential runs one loop as interpreted code, as generated code with slices and as
// generated code without, from an identical start, and compares what the handler recorded and the
// final state.
extern "C" void fx_slice_loop_fn_00058000(CpuContext* ctx);

namespace guestmachine {
namespace {

constexpr uint32_t kBlock = 0x00020000u;  // inside the game code range
constexpr uint32_t kOutside = 0x00001000u;
constexpr uint32_t I_STAT_ADDR = 0x1F801070u;

struct Taken {
  uint32_t epc;
  uint64_t cycle;
  // Shows how far the interrupted code had got, beside where and when it stopped.
  uint32_t v0;
  bool operator==(const Taken& o) const { return epc == o.epc && cycle == o.cycle && v0 == o.v0; }
};
// Global because the backend takes the handler as a plain function pointer, which can carry no
// fixture.
std::vector<Taken> g_taken;
bool g_set_resume_flag = false;

// The guest's handler: note where and when, acknowledge every line, return
// from the exception to EPC.
void handler(CpuContext* ctx, uint32_t) {
  g_taken.push_back({ctx->cop0[COP0_EPC], cycle_now(), ctx->gpr[2]});
  // Without this the line would still be pending when interrupts are enabled again, and the same
  // interrupt would be taken over and over.
  bus_write32(I_STAT_ADDR, 0);
  // Sums the interrupted v0 values in guest RAM. An interrupt taken at another instruction can
  // then change the final memory as well as the log.
  bus_write32(0x80070000u, bus_read32(0x80070000u) + ctx->gpr[2]);
  const uint32_t sr = ctx->cop0[COP0_SR];
  // Does what the RFE instruction does: the older pairs of mode and enable bits move down by one.
  // SR 0x401 becomes 0x404 on entry, and (0x404 >> 2) & 0xF = 1 brings 0x401 back.
  ctx->cop0[COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
  cpu_rfe_notify();
  ctx->pc = ctx->cop0[COP0_EPC];
  if (g_set_resume_flag) g_exec_resume_flag = 1;
}

class PreciseSlice : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    for (const char* v : {"PSX_PRECISE_ALWAYS", "PSX_PRECISE_MARGIN", "PSX_PRECISE_SLICE"}) unsetenv(v);
    env_cache_reset();
    g_taken.clear();
    g_set_resume_flag = false;
    g_slice_diag_counters = {};
    g_precise_slice_enabled = 1;
    g_precise_slice_active = 0;
    backend(0);
    // Bit 0 enables interrupts and bit 10 lets the hardware line through; delivery needs both.
    ctx.cop0[COP0_SR] = 0x401;
    event_step();
  }
  void TearDown() override {
    g_precise_slice_enabled = 0;
    g_i_stat = g_i_mask = 0;
    timer_reset();  // counter 2 keeps interrupting otherwise and moves later tests' deadlines
    for (const char* v : {"PSX_PRECISE_ALWAYS", "PSX_PRECISE_MARGIN"}) unsetenv(v);
    env_cache_reset();
    CoreTest::TearDown();
  }
  void backend(uint32_t compiled_pc) {
    ExecBackendFake f{};
    f.enter_exception = handler;
    // One address counts as a compiled entry; 0 stands for none in these tests.
    f.compiled_pc = compiled_pc;
    exec_backend_fake_set(&f);
  }
  // Interrupt line 6 (root counter 2) raised now.
  static void raise_now() {
    g_i_mask = 0x40;
    g_i_stat = 0x40;
  }
  const SliceDiagCounters& diag() const { return g_slice_diag_counters; }
};

TEST_F(PreciseSlice, DeclinesWhenOffNestedInAHandlerOrTheEventIsFar) {
  put(kBlock, {mips::addiu(mips::t0, mips::t0, 1), mips::j(kOutside), mips::nop});
  // The first three cases force the slice, so nothing but the named condition can refuse it. The
  // last does not force, and has no event near.
  struct Case {
    const char* name;
    uint32_t enabled;
    int32_t active;
    uint8_t irq_context;
    int force;
  } cases[] = {{"off", 0, 0, 0, 1}, {"nested", 1, 1, 0, 1}, {"inside a handler", 1, 0, 1, 1}, {"far", 1, 0, 0, 0}};
  for (const Case& c : cases) {
    g_precise_slice_enabled = c.enabled;
    g_precise_slice_active = c.active;
    g_irq_context = c.irq_context;
    EXPECT_EQ(precise_slice_check(&ctx, kBlock, 3, c.force), 0) << c.name;
    EXPECT_EQ(diag().slice_fired, 0u) << c.name;
  }
  g_irq_context = 0;
  g_precise_slice_active = 0;
}

TEST_F(PreciseSlice, FiresWhenTheNextInterruptEventIsWithinTheBlockAndMargin) {
  put(kBlock, {mips::j(kOutside), mips::nop});
  g_i_mask = 0x40;
  bus_write32(0x1F801128u, 100);
  // A slice fires when the distance to the event is at most the block length plus the margin: at
  // distance 100, length 99 fails, 100 fires, and 99 with margin 1 fires. A negative margin counts
  // as none, and 0x10 is read as decimal, which stops at the x and gives 0.
  struct Case {
    const char* margin;
    uint32_t len;
    int fires;
  } cases[] = {{nullptr, 99, 0}, {nullptr, 100, 1}, {"-5", 99, 0},
               {"1", 99, 1},     {"0x10", 99, 0},   {"256", 0xFFFFFFF0u, 1}};  // saturates instead of wrapping to 0xF0
  for (const Case& c : cases) {
    if (c.margin) {
      setenv("PSX_PRECISE_MARGIN", c.margin, 1);
    } else {
      unsetenv("PSX_PRECISE_MARGIN");
    }
    env_cache_reset();
    // Root counter 2 reaches its target 100 cycles from now.
    bus_write32(0x1F801124u, 0x58);
    // Writing the counter mode above starts the count again, so the cases do not eat into each
    // other's 100 cycles.
    ASSERT_EQ(cycles_to_next_irq_event(), 100u);
    const uint64_t fired = diag().slice_fired;
    EXPECT_EQ(precise_slice_check(&ctx, kBlock, c.len, 0), c.fires) << (c.margin ? c.margin : "-") << " " << c.len;
    EXPECT_EQ(diag().slice_fired - fired, uint64_t(c.fires));
  }
  // Cycles already charged but not yet seen by the devices count too.
  unsetenv("PSX_PRECISE_MARGIN");
  env_cache_reset();
  bus_write32(0x1F801124u, 0x58);
  // 60 cycles not yet passed on plus a block of 40 reach the event at 100, though the block alone
  // would not.
  g_cycle_batch = 60;
  EXPECT_EQ(precise_slice_check(&ctx, kBlock, 40, 0), 1);
  g_cycle_batch = 0;
}

TEST_F(PreciseSlice, AlwaysSettingTakesOnlyALeadingOne) {
  put(kBlock, {mips::j(kOutside), mips::nop});
  struct Case {
    const char* value;
    int fires;
  } cases[] = {{"true", 0}, {"0", 0}, {"1", 1}, {"10", 1}};
  for (const Case& c : cases) {
    setenv("PSX_PRECISE_ALWAYS", c.value, 1);
    env_cache_reset();
    EXPECT_EQ(precise_slice_check(&ctx, kBlock, 2, 0), c.fires) << c.value;
  }
}

TEST_F(PreciseSlice, InitTakesTheSwitchOnlyWithALeadingOne) {
  struct Case {
    const char* value;
    uint32_t on;
  } cases[] = {{"1", 1}, {"1x", 1}, {"0", 0}, {"yes", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("PSX_PRECISE_SLICE", c.value, 1);
    } else {
      unsetenv("PSX_PRECISE_SLICE");
    }
    // No cache reset comes between the cases, so init has to read the variable itself on each
    // call.
    precise_slice_init();
    EXPECT_EQ(g_precise_slice_enabled, c.on) << (c.value ? c.value : "(unset)");
  }
  unsetenv("PSX_PRECISE_SLICE");
}

TEST_F(PreciseSlice, ForcedSliceRunsThroughFallThroughsToTheFirstDispatchableTransfer) {
  backend(kBlock + 8);  // a compiled entry the block falls into
  // Trace: the three addiu make t0 3, the jump's delay slot makes it 4. Reaching the compiled
  // entry at kBlock + 8 by falling through does not end the slice; the transfer to kOutside does.
  put(kBlock, {mips::addiu(mips::t0, mips::zero, 1), mips::addiu(mips::t0, mips::t0, 1),
               mips::addiu(mips::t0, mips::t0, 1), mips::j(kOutside), mips::addiu(mips::t0, mips::t0, 1)});
  const uint64_t insns = g_dirty_ram_insns;
  EXPECT_EQ(precise_slice_check(&ctx, kBlock, 5, 1), 1);
  EXPECT_EQ(ctx.pc, kOutside);
  EXPECT_EQ(ctx.gpr[mips::t0], 4u);
  EXPECT_EQ(diag().reason, SLICE_STOP_DISPATCHABLE);
  // Three steps were complete when the jump, step 3 counted from 0, ended the slice.
  EXPECT_EQ(diag().iter, 3u);
  EXPECT_EQ(diag().exit_pc, kOutside);
  EXPECT_EQ(diag().dispatchable, 1u);
  EXPECT_EQ(diag().in_text, 0u);
  EXPECT_EQ(diag().want, 1u);
  EXPECT_EQ(g_dirty_ram_insns - insns, 5u) << "four steps and the jump's delay slot";
  EXPECT_EQ(g_precise_slice_diag.slice_first_insn, mips::addiu(mips::t0, mips::zero, 1));
  EXPECT_EQ(g_precise_slice_active, 0) << "restored";
}

TEST_F(PreciseSlice, StopReasonsForUnsupportedInstructionsAndRunawayLoops) {
  put(kBlock, {mips::addiu(mips::t0, mips::zero, 1), 0xFC000000u});  // reserved primary opcode
  // The first instruction has run, so the check reports the block as handled and leaves pc on the
  // word it could not execute.
  EXPECT_EQ(precise_slice_check(&ctx, kBlock, 2, 1), 1);
  EXPECT_EQ(diag().reason, SLICE_STOP_UNSUPPORTED);
  EXPECT_EQ(ctx.pc, kBlock + 4) << "the dispatcher meets the instruction again";
  EXPECT_EQ(diag().want, 0u);

  // The offset counts from the delay slot, so -1 leads back to the branch itself. No address is
  // compiled here, so the loop meets no dispatchable entry, and the step limit is what ends it.
  put(kBlock, {mips::beq(mips::zero, mips::zero, -1), mips::nop});  // a loop onto itself
  EXPECT_EQ(precise_slice_check(&ctx, kBlock, 2, 1), 1);
  EXPECT_EQ(diag().reason, SLICE_STOP_ITERATIONS);
  EXPECT_EQ(diag().iter, 200000u);
  EXPECT_EQ(ctx.pc, kBlock);
}

TEST_F(PreciseSlice, InterruptDeliverableAtEntryIsTakenBeforeTheFirstInstruction) {
  backend(kBlock);  // the block is a compiled entry: dispatchable once delivered
  put(kBlock, {mips::addiu(mips::t0, mips::zero, 1), mips::j(kOutside), mips::nop});
  raise_now();
  EXPECT_EQ(precise_slice_check(&ctx, kBlock, 3, 0), 1);
  ASSERT_EQ(g_taken.size(), 1u);
  EXPECT_EQ(g_taken[0].epc, kBlock);
  EXPECT_EQ(diag().reason, SLICE_STOP_DISPATCHABLE);
  EXPECT_EQ(diag().iter, 0u);
  EXPECT_EQ(diag().slice_irq_taken, 1u);
  EXPECT_EQ(g_precise_slice_diag.slice_entry_deliverable, 1u);
  EXPECT_EQ(g_precise_slice_diag.slice_committed, kBlock);
  // Taken before delivery: the handler has since written 0 to the register.
  EXPECT_EQ(g_precise_slice_diag.slice_istat, 0x40u);
  EXPECT_EQ(ctx.gpr[mips::t0], 0u) << "no instruction ran";
}

TEST_F(PreciseSlice, ResumeFlagAfterADeliveryInsideTheBlockStopsWithWant) {
  put(kBlock, {mips::addiu(mips::t0, mips::zero, 1), mips::addiu(mips::t0, mips::t0, 1),
               mips::addiu(mips::t0, mips::t0, 1), mips::j(kOutside), mips::nop});
  g_i_mask = 0x40;
  // A target of 2 cycles puts the event behind the first instruction but ahead of the jump at
  // kBlock + 12. The event step after arming lets the scheduler see the new deadline.
  bus_write32(0x1F801128u, 2);
  bus_write32(0x1F801124u, 0x58);
  event_step();
  g_set_resume_flag = true;
  EXPECT_EQ(precise_slice_check(&ctx, kBlock, 5, 0), 1);
  ASSERT_EQ(g_taken.size(), 1u);
  EXPECT_GT(g_taken[0].epc, kBlock);
  EXPECT_LT(g_taken[0].epc, kBlock + 12);
  EXPECT_EQ(diag().reason, SLICE_STOP_RESUME_FLAG);
  EXPECT_EQ(diag().want, 1u);
  EXPECT_EQ(ctx.pc, g_taken[0].epc);
  // The flag is global and would stop slices in later tests.
  g_exec_resume_flag = 0;
}

// ---- differential ------------------------------------------------------------

constexpr uint32_t kLoop = 0x00058000u;
constexpr uint32_t kTurns = 300;
// 300 words end at 0x800604B0, well below the handler's sum at 0x80070000.
constexpr uint32_t kBuffer = 0x80060000u;

struct Outcome {
  std::vector<Taken> taken;
  uint32_t gpr[32];
  uint32_t hi, lo;
  uint64_t cycles;
  std::vector<uint32_t> ram;
};

class SliceDifferential : public PreciseSlice {
 protected:
  // These are the guest instructions for the interpreter; the generated function has to come from
  // the same loop, or the comparison means nothing.
  std::vector<uint8_t> image = qrtest::read_file(std::string(QR_BUILD_DIR) + "/generated/fixtures/slice_loop.bin");

  // The same start for every run: RAM, registers, clock and root counter 2
  // interrupting every 333 cycles.
  void start() {
    std::memset(g_ram_base, 0, 0x200000);
    // ASSERT needs a function that returns void, and it leaves this function, not the test that
    // called it.
    ASSERT_FALSE(image.empty());
    std::memcpy(g_ram_base + kLoop, image.data(), image.size());
    g_taken.clear();
    timing_reset();
    safepoint_reset();
    for (uint32_t& r : ctx.gpr) r = 0;
    ctx.hi = ctx.lo = 0;
    // A load still waiting for its delay slot would otherwise write a register in the next run.
    ctx.pending_load_reg = CPU_NO_REG;
    ctx.gpr[mips::a0] = kTurns;
    ctx.gpr[mips::a1] = kBuffer;
    // Returning to kOutside is how both runners recognise the end of the loop.
    ctx.gpr[mips::ra] = kOutside;
    ctx.cop0[COP0_SR] = 0x401;
    bus_write32(0x1F801128u, 333);
    bus_write32(0x1F801124u, 0x58);
    g_i_mask = 0x40;
    event_step();
  }

  Outcome finish() {
    Outcome o;
    o.taken = g_taken;
    std::memcpy(o.gpr, ctx.gpr, sizeof o.gpr);
    o.hi = ctx.hi;
    o.lo = ctx.lo;
    o.cycles = cycle_now();
    for (uint32_t a = kBuffer; a < kBuffer + 4 * kTurns; a += 4) o.ram.push_back(peek32(a));
    o.ram.push_back(peek32(0x80070000u));
    return o;
  }

  // Generated code, entered at the loop head each turn, until it returns.
  Outcome run_generated(uint32_t slice_on) {
    start();
    // Set after start, so each runner decides for itself whether blocks may slice.
    g_precise_slice_enabled = slice_on;
    uint32_t pc = kLoop;
    // The call limit turns a loop that does not finish into a failed check instead of a hang.
    for (int calls = 0; pc == kLoop && calls < 100000; ++calls) {
      // Cleared so that the value read after the call was set by this call and not left from the
      // last one.
      ctx.pc = 0;
      fx_slice_loop_fn_00058000(&ctx);
      pc = ctx.pc;
    }
    EXPECT_EQ(pc, kOutside);
    // Charges the cycles still batched, which cycle_now in finish would otherwise miss.
    gen_cycle_flush();
    return finish();
  }

  // Every instruction interpreted, a deliverable interrupt taken before each.
  Outcome run_interpreted() {
    start();
    g_precise_slice_enabled = 0;
    uint32_t pc = kLoop;
    for (int n = 0; pc != kOutside && n < 1000000; ++n) {
      const uint32_t sr = ctx.cop0[COP0_SR];
      // Deliverable means enabled, unmasked in SR, pending in a line the mask lets through, and
      // not already inside a handler.
      if ((sr & 1) && (sr & 0x400) && (g_i_stat & g_i_mask) && !irq_context_active()) {
        ctx.pc = pc;
        // Gives the service the exact instruction as its resume address; it is cleared again so
        // that later service calls do not see a stale one.
        g_safepoint_latched_pc = pc;
        safepoint_service(&ctx);
        g_safepoint_latched_pc = 0;
        if (ctx.pc) pc = ctx.pc;
      }
      uint32_t next = pc + 4;
      // A nonzero answer means that the step left its target in ctx.pc; otherwise next holds the
      // following address.
      pc = interp_step(&ctx, pc, interp_fetch_word(pc), &next) ? ctx.pc : next;
    }
    EXPECT_EQ(pc, kOutside);
    gen_cycle_flush();
    return finish();
  }
};

TEST_F(SliceDifferential, InterruptsInsideCompiledBlocksAreTakenAtTheInterpretersInstructionAndCycle) {
  backend(kLoop);
  const Outcome ref = run_interpreted();
  ASSERT_GE(ref.taken.size(), 5u) << "the timer interrupts the loop several times";
  // If all interrupts fell on the loop head, the runs would agree even without slices and the test
  // would prove nothing.
  bool inside_body = false;
  for (const Taken& t : ref.taken) inside_body |= t.epc != kLoop;
  ASSERT_TRUE(inside_body) << "interrupts fall inside the loop body";

  const Outcome sliced = run_generated(1);
  // A slice may fire without a delivery, so this is a lower bound, while the deliveries themselves
  // must match exactly.
  EXPECT_GE(diag().slice_fired, ref.taken.size());
  EXPECT_EQ(diag().slice_irq_taken, ref.taken.size());
  ASSERT_EQ(sliced.taken.size(), ref.taken.size());
  for (size_t i = 0; i < ref.taken.size(); ++i) {
    EXPECT_EQ(sliced.taken[i].epc, ref.taken[i].epc) << "interrupt " << i;
    EXPECT_EQ(sliced.taken[i].cycle, ref.taken[i].cycle) << "interrupt " << i;
  }
  // Register 0 is hardwired to zero on MIPS. The interrupted v0 values are not compared one by
  // one, but their sum is the last word of ram.
  for (int r = 1; r < 32; ++r) EXPECT_EQ(sliced.gpr[r], ref.gpr[r]) << "r" << r;
  EXPECT_EQ(sliced.hi, ref.hi);
  EXPECT_EQ(sliced.lo, ref.lo);
  EXPECT_EQ(sliced.cycles, ref.cycles);
  EXPECT_EQ(sliced.ram, ref.ram);

  // Without the slice the same interrupts wait for the loop's branch.
  const Outcome plain = run_generated(0);
  ASSERT_FALSE(plain.taken.empty());
  for (const Taken& t : plain.taken) EXPECT_EQ(t.epc, kLoop);
  EXPECT_NE(plain.taken, ref.taken);
}

}  // namespace
}  // namespace guestmachine
