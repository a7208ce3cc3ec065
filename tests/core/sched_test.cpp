// The BIOS thread scheduler: syscalls, thread changes in both modes, the fatal
// CPU exceptions and the dispatch-miss resolver.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/units.h"
#include "guest_machine_fixture.h"
#include "fatal_helper.h"
#include "platform/fiber.h"

namespace guestmachine {
namespace {

using namespace mips;

// There are two steps to the current thread: KERNEL_CURRENT_TCB_PTR holds this address, and the
// word at this address holds the TCB.
constexpr uint32_t kCurPtr = 0x200;  // word holding the current TCB
constexpr uint32_t kTcbBase = 0x1000;
constexpr uint32_t kTcbA = kTcbBase;
constexpr uint32_t kTcbB = kTcbBase + TCB_SIZE;
constexpr uint32_t kTcbC = kTcbBase + 2 * TCB_SIZE;

// Lays out a minimal kernel thread table in guest RAM: A and B in use, C free, A current. TCB_SIZE
// is 192 bytes, which puts B at 0x10C0 and C at 0x1180.
class Sched : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    poke32(KERNEL_CURRENT_TCB_PTR, kCurPtr);
    poke32(KERNEL_TCB_BASE, kTcbBase);
    // The table's size is in bytes, not entries: 4 * 192 = 768, so it ends at 0x1300. SetUp writes
    // no status for the fourth slot.
    poke32(KERNEL_TCB_SIZE, 4 * TCB_SIZE);
    for (uint32_t t : {kTcbA, kTcbB}) poke32(t, TCB_STATUS_IN_USE);
    poke32(kTcbC, TCB_STATUS_FREE);
    poke32(kCurPtr, kTcbA);
  }
};

TEST_F(Sched, EnterCriticalSectionReturnsAndClearsTheInterruptEnable) {
  ctx.cop0[COP0_SR] = 0x40000401u;
  ctx.gpr[a0] = 1;
  ctx.pc = 0x80010000u;
  EXPECT_EQ(cpu_syscall(&ctx), 0);
  EXPECT_EQ(ctx.gpr[v0], 1u);
  // Only bit 0 is cleared; the interrupt mask in bit 10 stays, so 0x40000401 becomes 0x40000400.
  EXPECT_EQ(ctx.cop0[COP0_SR], 0x40000400u);
  EXPECT_EQ(ctx.pc, 0u);
  // The same call again with interrupts now off: v0 reports the state before the call, so it is 0
  // this time.
  EXPECT_EQ(cpu_syscall(&ctx), 0);
  EXPECT_EQ(ctx.gpr[v0], 0u);
}

TEST_F(Sched, ExitCriticalSectionSetsBitsZeroAndTen) {
  ctx.cop0[COP0_SR] = 0x40000000u;
  ctx.gpr[a0] = 2;
  EXPECT_EQ(cpu_syscall(&ctx), 0);
  // Both bits have to be set: bit 0 enables interrupts and bit 10 unmasks the line they arrive on.
  // 0x40000000 | 0x401 gives the expected value.
  EXPECT_EQ(ctx.cop0[COP0_SR], 0x40000401u);
}

// Pairs a status register with the exception vector it selects: bit 22 (0x00400000) picks the ROM
// vector 0xBFC00180 over the RAM one.
struct SyscallVectorCase {
  uint32_t sr;
  uint32_t vector;
};

class SyscallException : public Sched, public ::testing::WithParamInterface<SyscallVectorCase> {};

TEST_P(SyscallException, EntersTheHandlerWithoutAStaleBranchDelayBit) {
  // The word at 0x80 must be non-zero. With nothing there the same syscall is fatal, as the
  // syscall_without_handler case shows.
  poke32(0x80, lui(k0, 0x8000));  // a handler is installed
  // Any number the scheduler does not serve itself would do; 1, 2 and 3 are handled without
  // entering the guest's handler.
  ctx.gpr[a0] = 5;
  ctx.pc = 0x80010000u;
  ctx.cop0[COP0_SR] = GetParam().sr;
  ctx.cop0[COP0_CAUSE] = 0x80000424u;  // BD set by an earlier exception, IP2, old code 9
  EXPECT_EQ(cpu_syscall(&ctx), 1);
  EXPECT_EQ(ctx.cop0[COP0_EPC], 0x80010000u);
  EXPECT_EQ(ctx.cop0[COP0_CAUSE], 0x00000420u) << "code 8, pending bits kept, BD cleared";
  // The low six bits are a stack of three pairs, and an exception shifts it left by two: 0x01
  // becomes 0x04, which leaves interrupts off in the handler.
  EXPECT_EQ(ctx.cop0[COP0_SR] & 0x3F, 0x04u) << "IEc pushed to IEp";
  EXPECT_EQ(exec_backend_fake_counts().enter_calls, 1u);
  EXPECT_EQ(exec_backend_fake_counts().last_enter_pc, GetParam().vector);
}

INSTANTIATE_TEST_SUITE_P(Vectors, SyscallException,
                         ::testing::Values(SyscallVectorCase{0x00000001u, 0x80000080u},
                                           SyscallVectorCase{0x00400001u, 0xBFC00180u}));

TEST_F(Sched, ChangeThreadToTheCurrentThreadDoesNothingInBothModes) {
  // Mode 1 is the deterministic scheduler and mode 0 the one on host fibers; the outcome must be
  // the same in both.
  for (int hle : {1, 0}) {
    sched_hle_default_set(hle);
    ctx.gpr[a0] = 3;
    ctx.gpr[a1] = kTcbA;
    ctx.pc = 0x80010000u;
    // Returning 0 with PC 0 is the plain return from a syscall. A refused switch returns 1
    // instead, with the PC to go on at.
    EXPECT_EQ(cpu_syscall(&ctx), 0) << "mode " << hle;
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(peek32(kCurPtr), kTcbA);
  }
}

struct RefusedSwitch {
  const char* name;
  uint32_t target;
};

class RefusedThreadChange : public Sched, public ::testing::WithParamInterface<RefusedSwitch> {};

TEST_P(RefusedThreadChange, ReloadsTheCurrentThreadAndLeaves) {
  for (int hle : {1, 0}) {
    sched_hle_default_set(hle);
    poke32(kTcbA + TCB_OFF_PC, 0x80012340u);
    // Register r is stored at index r - 1, because register 0 is always zero and has no slot.
    poke32(kTcbA + TCB_OFF_REGS + 4 * (s0 - 1), 0x5050u);
    poke32(kTcbA + TCB_OFF_REGS + 4 * (k0 - 1), 0x2626u);
    poke32(kTcbA + TCB_OFF_SR, 0x0000000Cu);
    ctx.gpr[a0] = 3;
    ctx.gpr[a1] = GetParam().target;
    // A value different from the saved 0x5050, written again for each mode, so the check below can
    // only pass if the registers were really reloaded.
    ctx.gpr[s0] = 1;
    EXPECT_EQ(cpu_syscall(&ctx), 1) << GetParam().name << " mode " << hle;
    EXPECT_EQ(ctx.pc, 0x80012340u);
    EXPECT_EQ(ctx.gpr[s0], 0x5050u);
    // This differs from restore_context_from_tcb, which puts the resume PC in k0; here the saved
    // k0 has to arrive.
    EXPECT_EQ(ctx.gpr[k0], 0x2626u) << "the whole context, k0 included";
    // The saved 0x0C shifted right by two is 0x03, the reverse of the push made on exception
    // entry.
    EXPECT_EQ(ctx.cop0[COP0_SR] & 0x3F, 0x03u) << "SR popped";
    EXPECT_EQ(peek32(kCurPtr), kTcbA);
  }
}

// Each target breaks one rule. A + 96 is inside the table but half way into an entry, the second
// is the first address past its end, and C is a proper entry whose status is free.
INSTANTIATE_TEST_SUITE_P(Table, RefusedThreadChange,
                         ::testing::Values(RefusedSwitch{"not_a_multiple_of_192", kTcbA + 96},
                                           RefusedSwitch{"outside_the_array", kTcbBase + 4 * TCB_SIZE},
                                           RefusedSwitch{"free_tcb", kTcbC}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sched, SaveAndRestoreRoundTripThroughTheTcb) {
  // Every register gets its own value, so two slots swapped by the save or the restore would show.
  for (uint32_t r = 1; r < 32; ++r) ctx.gpr[r] = 0x100 + r;
  ctx.hi = 0xAAAA;
  ctx.lo = 0xBBBB;
  ctx.cop0[COP0_SR] = 0x40000403u;
  ctx.cop0[COP0_CAUSE] = 0x20;
  save_context_to_tcb(&ctx, kTcbB, 0x80015550u);
  // Saving stores the status as if an exception had been taken: the low bits 0x03 become 0x0C. The
  // restore pops them, so the live register is back at 0x40000403 below.
  EXPECT_EQ(peek32(kTcbB + TCB_OFF_SR), 0x4000040Cu) << "mode stack pushed";
  EXPECT_EQ(peek32(kTcbB + TCB_OFF_REGS + 4 * (k0 - 1)), 0u) << "k0 is not saved";
  // Wiping ctx makes leftovers from before the save impossible, but it also drops the memory
  // accessors that the restore reads the TCB through, so these are carried over from a copy.
  CpuContext other = ctx;
  ctx = CpuContext{};
  ctx.read32 = other.read32;
  ctx.write32 = other.write32;
  EXPECT_EQ(restore_context_from_tcb(&ctx, kTcbB), 0x80015550u);
  for (uint32_t r = 1; r < 32; ++r)
    if (r != k0) {
      EXPECT_EQ(ctx.gpr[r], 0x100 + r);
    }
  EXPECT_EQ(ctx.gpr[k0], 0x80015550u) << "k0 carries the resume PC";
  EXPECT_EQ(ctx.hi, 0xAAAAu);
  EXPECT_EQ(ctx.lo, 0xBBBBu);
  EXPECT_EQ(ctx.cop0[COP0_SR], 0x40000403u);
  EXPECT_EQ(ctx.cop0[COP0_CAUSE], 0x20u);
  // The sequence number is the next one to be written, so the latest record is one before it,
  // wrapped to the ring's size. Here that is the restore, the last context operation run.
  const ThreadCtxRecord& last = g_thread_ctx_ring[(g_thread_ctx_seq - 1) % THREAD_CTX_RING_SIZE];
  EXPECT_EQ(last.op, 1);
  EXPECT_EQ(last.tcb, kTcbB);
  EXPECT_EQ(last.resume_pc, 0x80015550u);
}

// ---- two guest threads ping-pong through SYSCALL 3 ------------------------------------

constexpr uint32_t kStub = 0x80020000u;
constexpr uint32_t kThreadA = 0x80021000u;
constexpr uint32_t kThreadB = 0x80022000u;
// Shared data of both threads: A's count at +0, B's count at +4, the log length at +8, A's done
// flag at +12, and the log characters from +0x100.
constexpr uint32_t kData = 0x80030000u;
constexpr int kRounds = 5;

// Both threads are hand-assembled MIPS loops. Branch offsets count words from the delay slot, so
// adding an instruction inside a loop means changing them: A's bgtz is word 15, and 16 - 14 = 2 is
// its loop start. Both threads finish by jumping to 0x80000048, the address that returns control
// to the host.
class PingPong : public Sched, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    Sched::SetUp();
    g_overlay_region_floor = 0x10000;  // the threads run interpreted
    use_backend();
    // ChangeThread(a1): the kernel's three-instruction syscall wrapper.
    put(kStub, {addiu(a0, zero, 3), syscall(), jr(ra), nop});
    // Thread A: kRounds times count, log 'A', switch to B; then set done and return.
    put(kThreadA, {lui(s1, 0x8003),
                   addiu(s0, zero, kRounds),
                   /* loop */ lw(t0, 0, s1),
                   addiu(t0, t0, 1),
                   sw(t0, 0, s1),
                   lw(t1, 8, s1),
                   addu(t2, s1, t1),
                   addiu(t3, zero, 'A'),
                   sb(t3, 0x100, t2),
                   addiu(t1, t1, 1),
                   sw(t1, 8, s1),
                   addiu(a1, zero, kTcbB),
                   jal(kStub),
                   nop,
                   addiu(s0, s0, -1),
                   bgtz(s0, -14),
                   nop,
                   addiu(t0, zero, 1),
                   sw(t0, 12, s1),
                   lui(ra, 0x8000),
                   ori(ra, ra, 0x48),
                   jr(ra),
                   nop});
    // Thread B: until A is done, count, log 'B', switch to A; then return.
    put(kThreadB, {lui(s1, 0x8003),
                   /* loop */ lw(t0, 12, s1),
                   nop,
                   bne(t0, zero, 15),
                   nop,
                   lw(t0, 4, s1),
                   addiu(t0, t0, 1),
                   sw(t0, 4, s1),
                   lw(t1, 8, s1),
                   addu(t2, s1, t1),
                   addiu(t3, zero, 'B'),
                   sb(t3, 0x100, t2),
                   addiu(t1, t1, 1),
                   sw(t1, 8, s1),
                   addiu(a1, zero, kTcbA),
                   jal(kStub),
                   nop,
                   beq(zero, zero, -17),
                   nop,
                   /* exit */ lui(ra, 0x8000),
                   ori(ra, ra, 0x48),
                   jr(ra),
                   nop});
    // Only the resume PCs are set here. The threads load the registers they depend on themselves,
    // and sched_run picks A because SetUp made it current.
    poke32(kTcbA + TCB_OFF_PC, kThreadA);
    poke32(kTcbB + TCB_OFF_PC, kThreadB);
  }

  std::string log() {
    std::string s;
    // Characters are read straight from host RAM: masking 0x80030000 to 2 MiB gives offset
    // 0x30000. The length word decides how many are read, so an empty log gives an empty string.
    for (uint32_t i = 0; i < peek32(kData + 8); ++i) s += static_cast<char>(g_ram_base[(kData & 0x1FFFFF) + 0x100 + i]);
    return s;
  }
};

TEST_P(PingPong, ThreadsAlternateAndFinish) {
  sched_hle_default_set(GetParam());
  // Fiber mode switches between host fibers, and the calling thread has to be one itself before it
  // can be switched back to.
  fiber_convert_thread();
  sched_run(&ctx);
  EXPECT_EQ(g_sched_state, SCHED_GUEST_RETURNED);
  EXPECT_EQ(peek32(kData), static_cast<uint32_t>(kRounds));
  EXPECT_EQ(peek32(kData + 4), static_cast<uint32_t>(kRounds));
  // A's fifth switch still lets B log once, then B switches back and A leaves its loop. That gives
  // five of each letter in strict turn; a lost or doubled switch would break the pattern.
  EXPECT_EQ(log(), "ABABABABAB");
  EXPECT_EQ(peek32(kData + 12), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PingPong, ::testing::Values(1, 0),
                         [](const auto& info) { return std::string(info.param ? "Deterministic" : "Fibers"); });

TEST_F(Sched, DeterministicSwitchSavesTheOldThreadAtItsReturnAddress) {
  sched_hle_default_set(1);
  use_backend();
  g_overlay_region_floor = 0x10000;
  // Thread B returns to the host at once; the scheduler then resumes A at the
  // return address saved by the switch.
  put(kThreadB, {lui(ra, 0x8000), ori(ra, ra, 0x48), jr(ra), nop});
  // The return address is 0x80021020, while the syscall is followed by a nop at 0x80021014. The
  // two differ on purpose, so the PC saved in the TCB shows which one the switch used.
  put(kThreadA, {addiu(a0, zero, 3), addiu(a1, zero, kTcbB), lui(ra, 0x8002), ori(ra, ra, 0x1020), syscall(), nop});
  put(kThreadA + 0x20, {addiu(s5, zero, 77), lui(ra, 0x8000), ori(ra, ra, 0x48), jr(ra), nop});
  poke32(kTcbA + TCB_OFF_PC, kThreadA);
  poke32(kTcbB + TCB_OFF_PC, kThreadB);
  sched_run(&ctx);
  EXPECT_EQ(ctx.gpr[s5], 77u);
  EXPECT_EQ(peek32(kTcbA + TCB_OFF_PC), kThreadA + 0x20);
  EXPECT_EQ(peek32(kCurPtr), kTcbA);
  EXPECT_EQ(g_dispatch_mode, 0u) << "the switch left the dispatch frames that would have put it back";
}

// A state load taken at an interpreted run's safe point jumps back into the
// scheduler past that safe point's own restore; the run that goes on must not
// inherit its kind or latched PC (a kind other than 0 at generated code's safe
// points refuses every deferred thread switch from then on).
constexpr uint32_t kResumeAt = 0x80023000u;
bool g_restore_armed = false;
// The starting values, -1 here and 1 below, cannot satisfy the final checks for 0, so the test
// fails if the restored PC is never entered.
int32_t g_kind_after_jump = -1;
uint32_t g_latched_after_jump = 1;

void restore_at_an_interpreted_safepoint() {
  if (!g_restore_armed || g_safepoint_kind == 0) return;
  // Disarmed before the restore, because sched_fatal_restore jumps away and nothing after it here
  // runs. Left armed, the callback would ask for another restore at the next safe point.
  g_restore_armed = false;
  sched_fatal_restore(kResumeAt);
}

void enter_noting_the_safepoint_state(CpuContext* c, uint32_t pc) {
  // The state is recorded before backend_enter runs any guest code, since that run may change it.
  if (pc == kResumeAt) {
    g_kind_after_jump = g_safepoint_kind;
    g_latched_after_jump = g_safepoint_latched_pc;
  }
  backend_enter(c, pc);
}

TEST_F(Sched, JumpOutOfASafePointDropsItsKindAndLatchedPc) {
  sched_hle_default_set(1);
  g_overlay_region_floor = 0x10000;  // the thread runs interpreted
  ExecBackendFake f{};
  f.enter_exception = enter_noting_the_safepoint_state;
  f.call = backend_call;
  exec_backend_fake_set(&f);
  put(kThreadA, {addiu(t0, zero, 1), j(kThreadA + 0x10), nop});
  put(kThreadA + 0x10, {addiu(t0, t0, 1), lui(ra, 0x8000), ori(ra, ra, 0x48), jr(ra), nop});
  put(kResumeAt, {addiu(s5, zero, 5), lui(ra, 0x8000), ori(ra, ra, 0x48), jr(ra), nop});
  poke32(kTcbA + TCB_OFF_PC, kThreadA);
  const FrameWorkUnit::Fn saved = g_core_units.gpu_run_deferred_frame_callback;
  // The deferred-frame callback is the way into a safe point for this test. It is put back right
  // after the run so that later tests do not inherit it.
  g_core_units.gpu_run_deferred_frame_callback = restore_at_an_interpreted_safepoint;
  g_restore_armed = true;
  g_kind_after_jump = -1;
  g_latched_after_jump = 1;
  sched_run(&ctx);
  g_core_units.gpu_run_deferred_frame_callback = saved;
  EXPECT_FALSE(g_restore_armed) << "the restore ran at an interpreted safe point";
  // Only the code at the restored PC writes s5, so 5 proves that it ran.
  EXPECT_EQ(ctx.gpr[s5], 5u) << "the run went on at the restored PC";
  EXPECT_EQ(g_kind_after_jump, 0) << "the abandoned safe point's kind";
  EXPECT_EQ(g_latched_after_jump, 0u) << "the abandoned safe point's latched PC";
}

TEST_F(Sched, FiberModeRecreatesTheFiberOfAFinishedThread) {
  sched_hle_default_set(0);
  use_backend();
  g_overlay_region_floor = 0x10000;
  fiber_convert_thread();
  // B finishes at once each time it runs; A switches to it twice.
  put(kThreadB, {addiu(s6, s6, 1), sw(s6, 0, s7), lui(ra, 0x8000), ori(ra, ra, 0x48), jr(ra), nop});
  put(kStub, {addiu(a0, zero, 3), syscall(), jr(ra), nop});
  put(kThreadA, {addiu(a1, zero, kTcbB), jal(kStub), nop, addiu(a1, zero, kTcbB), jal(kStub), nop, lui(ra, 0x8000),
                 ori(ra, ra, 0x48), jr(ra), nop});
  poke32(kTcbA + TCB_OFF_PC, kThreadA);
  poke32(kTcbB + TCB_OFF_PC, kThreadB);
  // B finds its data address in s7, loaded from the TCB. B ends without a ChangeThread of its own,
  // so its saved s6 stays 0 and both runs store 1; a second run that kept its registers would
  // store 2.
  poke32(kTcbB + TCB_OFF_REGS + 4 * (s7 - 1), kData);
  sched_run(&ctx);
  EXPECT_EQ(peek32(kData), 1u) << "each run starts from B's saved state";
  const FiberSlot* slot = fiber_slot_find(kTcbB);
  ASSERT_NE(slot, nullptr);
  // The slot of a finished thread can still be found by its TCB and is marked done; the third
  // backend entry below shows that the second switch started B afresh.
  EXPECT_EQ(slot->done, 1u);
  EXPECT_EQ(exec_backend_fake_counts().enter_calls, 3u) << "A once, B's fiber twice";
}

TEST_F(Sched, StateRestoreFromAThreadFiberJumpsOnTheSchedulersOwnFiber) {
  sched_hle_default_set(0);
  g_overlay_region_floor = 0x10000;
  // Kept so that the end of the test can tell which fiber the scheduler came back on.
  void* main = fiber_convert_thread();
  ExecBackendFake f{};
  f.enter_exception = [](CpuContext* c, uint32_t pc) {
    // A longjmp is only valid on the stack that called setjmp. A restore asked for on B's fiber
    // therefore has to move to the scheduler's fiber before it jumps.
    if (pc == kThreadB) sched_fatal_restore(0x80023000u);  // a state load requested on B's fiber
    backend_enter(c, pc);
  };
  f.call = backend_call;
  exec_backend_fake_set(&f);
  put(kThreadA, {addiu(a0, zero, 3), addiu(a1, zero, kTcbB), syscall(), nop});
  put(0x80023000u, {addiu(s5, zero, 99), lui(ra, 0x8000), ori(ra, ra, 0x48), jr(ra), nop});
  poke32(kTcbA + TCB_OFF_PC, kThreadA);
  poke32(kTcbB + TCB_OFF_PC, kThreadB);
  sched_run(&ctx);
  EXPECT_EQ(ctx.gpr[s5], 99u) << "resumed at the restored PC";
  EXPECT_EQ(sched_irq_flag(), 1);
  EXPECT_EQ(fiber_current(), main) << "the jump happened on the scheduler's fiber";
  // The restore leaves the interrupt flag set, so the scheduler's pending state is cleared here
  // rather than passed on.
  sched_pending_clear();
}

// ---- settings ------------------------------------------------------------------------------

TEST_F(Sched, FiberStackSizeFromTheEnvironment) {
  struct Case {
    const char* value;
    uint32_t kb;
  } cases[] = {{nullptr, 1024}, {"", 1024}, {"100", 256}, {"256", 256}, {"4096", 4096}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("PSX_FIBER_STACK_KB", c.value, 1);
    else
      unsetenv("PSX_FIBER_STACK_KB");
    // Settings are cached after the first read, so a changed variable is not seen until the cache
    // is reset. The same pair of steps at the end of the test stops its last value from leaking
    // into others.
    env_cache_reset();
    EXPECT_EQ(sched_fiber_stack_kb(), c.kb) << (c.value ? c.value : "(unset)");
  }
  unsetenv("PSX_FIBER_STACK_KB");
  env_cache_reset();
}

TEST_F(Sched, ModeComesFromTheEnvironmentOverTheDefault) {
  struct Case {
    const char* value;
    int dflt;
    int hle;
  } cases[] = {{nullptr, 1, 1}, {nullptr, 0, 0}, {"", 0, 0}, {"0", 1, 0}, {"1", 0, 1}, {"yes", 0, 1}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("PSX_HLE_SCHEDULER", c.value, 1);
    else
      unsetenv("PSX_HLE_SCHEDULER");
    env_cache_reset();
    sched_hle_default_set(c.dflt);
    EXPECT_EQ(sched_hle_enabled(), c.hle) << (c.value ? c.value : "(unset)") << " default " << c.dflt;
  }
  unsetenv("PSX_HLE_SCHEDULER");
  env_cache_reset();
  sched_hle_default_set(0);
  testing::internal::CaptureStdout();
  sched_print_mode();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "quillrune: thread scheduler = LLE (host fibers) (PSX_HLE_SCHEDULER)\n");
}

// Instruction words stored into the SPU's registers from 0x1F801C00, a
// halfword at a time as its 16-bit bus takes them.
void spu_code(CpuContext* ctx, std::initializer_list<uint32_t> words) {
  uint32_t a = 0x1F801C00u;
  for (uint32_t w : words) {
    // The low half goes first because guest memory is little-endian: jr ra, 0x03E00008, is stored
    // as 0x0008 and then 0x03E0.
    ctx->write16(a, w & 0xFFFFu);
    ctx->write16(a + 2, w >> 16);
    a += 4;
  }
}

// ---- fatal paths ------------------------------------------------------------------------------

struct FatalCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table can capture nothing and must work
  // through the context or globals.
  void (*run)(CpuContext* ctx);
  const char* text;  // the whole crash file, or its beginning when prefix_only
  bool prefix_only;
};

class FatalPath : public Sched, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalPath, WritesTheCrashFileAndEndsWithStatusOne) {
  const FatalCase& c = GetParam();
  // These paths end the process, so the call is handed to run_fatal, which reports the exit status
  // and the crash file's text.
  const FatalOutcome out = run_fatal([&] { c.run(&ctx); });
  EXPECT_TRUE(out.exited);
  EXPECT_EQ(out.status, 1);
  ASSERT_TRUE(out.has_crash_file);
  if (c.prefix_only)
    EXPECT_EQ(out.crash_text.rfind(c.text, 0), 0u) << out.crash_text;
  else
    EXPECT_EQ(out.crash_text, std::string(c.text) + "\n");
}

const FatalCase kFatalCases[] = {
    {"break", [](CpuContext* c) { cpu_break(c, 0x12345, 0x80010000u); }, "BREAK @ PC=0x80010000, code=0x12345", false},
    {"overflow",
     [](CpuContext* c) {
       c->pc = 0x80010004u;
       cpu_overflow(c);
     },
     "OVERFLOW @ PC=0x80010004", false},
    {"address_error_does_not_return",
     [](CpuContext* c) {
       // Each register gets a value of its own, so a label printed with the wrong register would
       // show; t9 is 25, printed as 0x00000019.
       c->gpr[ra] = 0x80011110u;
       c->gpr[v0] = 2;
       c->gpr[a0] = 4;
       c->gpr[t9] = 25;
       cpu_address_error(c, 0x80030001u, 0x80010008u);
     },
     "ADEL: addr=0x80030001 PC=0x80010008 ra=0x80011110 v0=0x00000002 a0=0x00000004 t9=0x00000019 (hit #1)\n"
     "  Callback table at 0x800DFEE0: [0]=0x00000000",
     true},
    {"syscall_without_handler",
     [](CpuContext* c) {
       c->gpr[a0] = 5;
       // Nothing is stored at 0x80 here, unlike in the SyscallException test, so there is no
       // handler to enter.
       c->pc = 0x80010010u;
       cpu_syscall(c);
     },
     "SYSCALL 5 with no handler @ PC=0x80010010", false},
    {"sentinel_saved_into_a_tcb", [](CpuContext* c) { save_context_to_tcb(c, kTcbA, 0x80000048u); },
     "fatal: exception sentinel 0x80000048 persisted in TCB 0x00001000 resume PC (save_context_to_tcb)", false},
    {"sentinel_restored_from_a_tcb",
     [](CpuContext* c) {
       c->write32(kTcbB + TCB_OFF_PC, 0x80000048u);
       restore_context_from_tcb(c, kTcbB);
     },
     "fatal: exception sentinel 0x80000048 persisted in TCB 0x000010C0 resume PC (restore_context_from_tcb)", false},
    {"sentinel_in_a_thread_fiber",
     [](CpuContext* c) {
       c->write32(kTcbB + TCB_OFF_PC, 0x80000048u);
       // The slot is filled by hand and the fiber's entry function called directly, without a
       // scheduler run around it.
       FiberSlot* slot = fiber_slot_alloc();
       slot->tcb = kTcbB;
       slot->ctx = c;
       thread_fiber_entry(slot);
     },
     // The restore that starts the fiber already refuses the sentinel.
     "fatal: exception sentinel 0x80000048 persisted in TCB 0x000010C0 resume PC (restore_context_from_tcb)", false},
    {"state_restore_at_pc_zero", [](CpuContext*) { sched_fatal_restore(0); },
     "savestate restore: non-dispatchable resume PC 0x00000000", false},
    {"current_thread_resumes_at_zero", [](CpuContext* c) { sched_run(c); },
     "scheduler: TCB 0x00001000 has non-dispatchable resume PC 0x00000000", false},
    {"fiber_table_full",
     [](CpuContext*) {
       // None of the slots is released, so 33 requests are enough to exhaust the table.
       for (int i = 0; i < 33; ++i) fiber_slot_alloc();
     },
     "BIOS thread fiber table full", false},
    {"thread_fiber_with_nowhere_to_return",
     [](CpuContext* c) {
       FiberSlot* slot = fiber_slot_alloc();
       slot->tcb = kTcbB;  // resume PC 0: nothing to run
       slot->ctx = c;
       thread_fiber_entry(slot);
     },
     "BIOS thread fiber returned with no scheduler target", false},
    {"structured_fatal_escape",
     [](CpuContext* c) {
       // Gives A a PC that can be dispatched. With 0 the run would stop earlier, as in the
       // current_thread_resumes_at_zero case, and never reach the backend.
       c->write32(kTcbA + TCB_OFF_PC, 0x80010000u);
       ExecBackendFake f{};
       f.enter_exception = [](CpuContext*, uint32_t) {
         // The state is set before the jump, because the scheduler looks at it after landing to
         // learn why the run ended.
         g_sched_state = SCHED_FATAL;
         longjmp(g_sched_env, 1);
       };
       exec_backend_fake_set(&f);
       sched_run(c);
     },
     "scheduler: structured FATAL escape", false},
    {"unknown_dispatch",
     [](CpuContext* c) {
       c->gpr[ra] = 0x80010000u;
       dispatch_miss(c, 0x80040000u, 0x00040000u);
     },
     "FAIL-FAST unknown dispatch: addr=0x80040000 phys=0x00040000 ra=0x80010000 a0=0x00000000 a1=0x00000000 — see "
     "psx_last_run_report.json\n",
     true},
    {"io_code_jumps_to_nowhere",
     [](CpuContext* c) {
       c->gpr[ra] = 0x00010040u;
       // Register zero always reads 0, so the jump leaves the I/O code for PC 0.
       spu_code(c, {jr(zero), nop});
       dispatch_miss(c, 0x1F801C00u, 0x1F801C00u);
     },
     "I/O register code at guest PC 0x1F801C00 went on at PC 0x00000000, where nothing runs (ra=0x00010040)", false},
    {"misaligned_dispatch",
     [](CpuContext* c) {
       c->write32(0x80031000u, 0x80040002u);
       dispatch_miss(c, 0x80040002u, 0x00040002u);
     },
     "DISPATCH FATAL: misaligned target 0x80040002\n  aligned form: 0x80040000\n  physical:     0x00040002\n", true},
};

INSTANTIATE_TEST_SUITE_P(Table, FatalPath, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sched, MisalignedDispatchReportScansRamForTheTarget) {
  const FatalOutcome out = run_fatal([&] {
    // Stored through the physical address but reported as 0x80031000, the KSEG0 form. Only the
    // misaligned value is planted, so the scan for its aligned form must say that nothing was
    // found.
    poke32(0x31000u, 0x80040002u);
    dispatch_miss(&ctx, 0x80040002u, 0x00040002u);
  });
  EXPECT_NE(out.crash_text.find("  RAM scan for 0x80040002:\n    RAM[0x80031000] = 0x80040002\n"), std::string::npos)
      << out.crash_text;
  EXPECT_NE(out.crash_text.find("  RAM scan for 0x80040000:\n    (not found in live PSX RAM)\n"), std::string::npos);
}

// ---- dispatch misses that resolve ---------------------------------------------------------------

struct MissCase {
  const char* name;
  std::vector<uint32_t> words;  // at the target 0x80040000
  // The PC left in the context for the dispatcher to go on at; it is where the trampoline leads,
  // not the trampoline itself.
  uint32_t expect_pc;
};

class DispatchMissResolves : public Sched, public ::testing::WithParamInterface<MissCase> {};

TEST_P(DispatchMissResolves, FollowsTheTrampoline) {
  const MissCase& c = GetParam();
  uint32_t a = 0x80040000u;
  for (uint32_t w : c.words) {
    poke32(a, w);
    a += 4;
  }
  ctx.gpr[ra] = 0x80012340u;
  ctx.gpr[t3] = 2;                   // jump-table index
  // An index of 2 shifted left by two gives 8, so the table at 0x80050000 is read at 0x80050008.
  // The word there is an address found nowhere in the code, which proves that the table was read.
  poke32(0x80050008u, 0x80066660u);  // table entry 2
  dispatch_miss(&ctx, 0x80040000u, 0x00040000u);
  EXPECT_EQ(ctx.pc, c.expect_pc) << c.name;
}

// The values show how each form is worked out. A j keeps the top four bits of the current PC, so
// 0x00045670 becomes 0x80045670. The 16-bit constant of addiu is signed, so 0x80050000 - 4 gives
// 0x8004FFFC, while ori adds its bits unsigned.
const MissCase kMissCases[] = {
    {"jr_ra", {jr(ra), nop}, 0x80012340u},
    {"j_stays_in_the_segment", {j(0x00045670u), nop}, 0x80045670u},
    {"lui_ori_jr", {lui(t2, 0x8005), ori(t2, t2, 0x1234), jr(t2)}, 0x80051234u},
    {"lui_addiu_jr_sign_extends", {lui(t2, 0x8005), addiu(t2, t2, -4), jr(t2)}, 0x8004FFFCu},
    {"jump_table",
     {lui(t2, 0x8005), ori(t2, t2, 0), sll(t4, t3, 2), addu(t2, t2, t4), lw(t2, 0, t2), jr(t2)},
     0x80066660u},
    {"jump_table_with_nop",
     {lui(t2, 0x8005), ori(t2, t2, 0), sll(t4, t3, 2), addu(t2, t2, t4), lw(t2, 0, t2), nop, jr(t2)},
     0x80066660u},
};

INSTANTIATE_TEST_SUITE_P(Table, DispatchMissResolves, ::testing::ValuesIn(kMissCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sched, BiosCallStubSetsTheFunctionNumber) {
  // The function number is set in the delay slot of the jump. Following the jr without carrying
  // out that instruction would reach 0xB0 with a stale t1.
  put(0x80040000u, {addiu(t2, zero, 0xB0), jr(t2), addiu(t1, zero, 0x3D)});
  dispatch_miss(&ctx, 0x80040000u, 0x40000u);
  EXPECT_EQ(ctx.pc, 0xB0u);
  EXPECT_EQ(ctx.gpr[t1], 0x3Du);
}

TEST_F(Sched, MissesThatGoNowhere) {
  // A leftover PC that is not zero, so the zero afterwards has to come from the miss handler. It
  // is planted again before each call.
  ctx.pc = 0x1234;
  dispatch_miss(&ctx, 0, 0);
  EXPECT_EQ(ctx.pc, 0u);
  ctx.pc = 0x1234;
  dispatch_miss(&ctx, 0x80000E10u, 0xE10u);
  EXPECT_EQ(ctx.pc, 0u);
  ctx.pc = 0x1234;
  dispatch_miss(&ctx, 0x80000048u, 0x48u);
  EXPECT_EQ(ctx.pc, 0u);
  // Of the three misses so far, only one may count as a trap.
  EXPECT_EQ(g_reach_traps, 1u);
  // By default an unknown target ends the process, as the unknown_dispatch case shows; turning
  // this off lets the call return.
  setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
  env_cache_reset();
  ctx.pc = 0x1234;
  dispatch_miss(&ctx, 0x80040000u, 0x40000u);  // RAM there is all zero: not a trampoline
  EXPECT_EQ(ctx.pc, 0u) << "survive and log";
  unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
  env_cache_reset();
}

// Code in the SPU's registers runs interpreted up to its return, counted as
// the dispatcher's interpreted runs are.
TEST_F(Sched, CodeInTheSpuRegistersRunsToItsReturn) {
  spu_code(&ctx, {addiu(v0, zero, 0x5A), jr(ra), nop});
  ctx.gpr[ra] = 0x00010040u;
  ctx.pc = 0x1234;
  // The counters run on across interpreted runs, so only the difference from here is checked.
  const uint64_t insns = g_dirty_ram_insns, blocks = g_dirty_ram_blocks;
  dispatch_miss(&ctx, 0x1F801C00u, 0x1F801C00u);
  EXPECT_EQ(ctx.pc, 0x00010040u);
  EXPECT_EQ(ctx.gpr[v0], 0x5Au);
  EXPECT_EQ(g_dirty_ram_insns - insns, 3u) << "li, jr and its delay slot";
  EXPECT_EQ(g_dirty_ram_blocks - blocks, 1u);
}

// Code fetched from the scratchpad or the I/O ports is a bus error the
// guest's handler takes, never a dispatch failure; the first word past them
// is an ordinary miss again.
TEST_F(Sched, FetchFromTheScratchpadOrTheIoPortsIsABusError) {
  // The targets mix address segments and include both upper edges: 0x1F8003FC is the last
  // scratchpad word and 0x1F803FFC the last port word.
  for (uint32_t target : {0x1F800000u, 0x9F8003FCu, 0x1F801810u, 0xBF803FFCu}) {
    SCOPED_TRACE(target);
    ctx.cop0[COP0_SR] = 0x401u;
    // The branch-delay bit is set beforehand, as an earlier exception could have left it; the
    // exact comparison below fails if it survives.
    ctx.cop0[COP0_CAUSE] = 0x80000000u;
    ctx.cop0[8] = 0x5555u;
    dispatch_miss(&ctx, target, target & 0x1FFFFFFFu);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    EXPECT_EQ(ctx.cop0[COP0_EPC], target);
    EXPECT_EQ(ctx.cop0[COP0_CAUSE], 6u << 2) << "code 6, branch-delay bit clear";
    EXPECT_EQ(ctx.cop0[COP0_SR] & 0x3Fu, 0x04u);
    EXPECT_EQ(ctx.cop0[8], 0x5555u) << "BadVaddr is not set by a bus error";
  }
  setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
  env_cache_reset();
  ctx.pc = 0x1234;
  // One word past the last port. Fail-fast is off, so the miss returns with PC 0, where a bus
  // error would have left the handler's address.
  dispatch_miss(&ctx, 0x1F804000u, 0x1F804000u);
  EXPECT_EQ(ctx.pc, 0u) << "past the ports: an unknown dispatch";
  unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
  env_cache_reset();
}

}  // namespace
}  // namespace guestmachine
