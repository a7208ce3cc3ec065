// The BIOS call hook (trace, boot skip, event calls) and the choice of the
// HLE tiers with their start-up lines.
#include "core/bios_hook.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/bios_hle_tiers.h"
#include "core/guest_machine_fixture.h"
#include "overlay/biosmod.h"

namespace {

using guestmachine::CoreTest;

// With the 28-byte blocks that the tests here count on, the table runs from 0x9000 to 0x9070, so
// kAfter is the first address that no event call may touch.
constexpr uint32_t kTable = 0x9000;  // synthetic event table
constexpr uint32_t kBlocks = 4;
constexpr uint32_t kAfter = kTable + kBlocks * BIOS_EVCB_SIZE;

class BiosHook : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The descriptor and the hook state are globals that outlive a test, so both are put back to
    // defaults before and after each one. The anchors have to be in place before
    // bios_call_hooks_config, which decides from them what may be switched on.
    g_active_bios_image = BiosImageDescriptor{};
    g_active_bios_image.shell_entry_phys = 0x30000;
    bios_call_hook_reset();
    poke32(0x120, kTable);
    // The word at 0x124 is the table's size in bytes, not its block count. The hook reads both
    // words at call time, so a test may change them after configuring.
    poke32(0x124, kBlocks * BIOS_EVCB_SIZE);
  }
  void TearDown() override {
    bios_call_hook_reset();
    g_active_bios_image = BiosImageDescriptor{};
    CoreTest::TearDown();
  }
  uint32_t status(uint32_t i) { return peek32(kTable + i * BIOS_EVCB_SIZE + 4); }
  // Writes the first five words of a block: class at +0, status at +4, spec at +8, mode at +12,
  // handler at +16. The rest of the block keeps what it held.
  void set_block(uint32_t i, uint32_t cls, uint32_t st, uint32_t spec, uint32_t mode, uint32_t handler) {
    put(kTable + i * BIOS_EVCB_SIZE, {cls, st, spec, mode, handler});
  }
  // A B0 call of function fn offered to the hook; returns the hook's answer.
  int b0(uint32_t fn, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    ctx.gpr[9] = fn;
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[6] = a2;
    ctx.gpr[7] = a3;
    // A marker in v0: if it is still there after the call, the hook left the answer to the BIOS.
    ctx.gpr[2] = 0xDEAD;
    return bios_call_hook(&ctx, 0xB0);
  }
  // The anchor must be set before the configuration call, or the fallback stays off. A failed
  // ASSERT in here returns from this helper only; the calling test goes on.
  void fallback_on() {
    g_active_bios_image.deliver_event_ret = 0xBFC00400;
    bios_call_hooks_config(1, 0);
    ASSERT_TRUE(bios_hle_fallback_active());
  }
};

TEST_F(BiosHook, ConfigurationFollowsTheImageAnchors) {
  bios_call_hooks_config(1, 0);  // the stock image has no DeliverEvent anchor
  EXPECT_FALSE(bios_hle_fallback_active());
  EXPECT_STREQ(bios_mode_name(), "LLE (recompiled BIOS)");
  EXPECT_EQ(g_bios_call_hook, nullptr);
  // b0 calls bios_call_hook directly, so it gets an answer even while the g_bios_call_hook pointer
  // is null.
  EXPECT_EQ(b0(0x08, 0xF0000001u), 0) << "without the fallback the BIOS serves the event calls";

  bios_call_hooks_config(0, 1);
  EXPECT_TRUE(bios_boot_skip_enabled());
  EXPECT_TRUE(bios_boot_turbo_active());
  EXPECT_EQ(g_bios_call_hook, &bios_call_hook);
  game_entry_set(1);
  EXPECT_FALSE(bios_boot_turbo_active());
  game_entry_set(0);

  // Asking for the boot skip is not enough: without a shell entry address there is no call to
  // recognise, and the request is dropped.
  g_active_bios_image.shell_entry_phys = 0;
  bios_call_hooks_config(0, 1);
  EXPECT_FALSE(bios_boot_skip_enabled());

  g_active_bios_image.deliver_event_ret = 0xBFC00400;
  bios_call_hooks_config(1, 0);
  EXPECT_STREQ(bios_mode_name(), "HLE (LLE fallback)");
  bios_call_hooks_config(0, 0);  // activating a module turns both off
  EXPECT_EQ(g_bios_call_hook, nullptr);
}

TEST_F(BiosHook, BootSkipAnswersTheFirstShellCallOnly) {
  bios_call_hooks_config(0, 1);
  // A nonzero value, so that the 0 expected below must have been written by the hook.
  ctx.gpr[2] = 0x55;
  ctx.gpr[31] = 0xBFC00DEC;
  EXPECT_EQ(bios_call_hook(&ctx, 0x30000), 1);
  EXPECT_EQ(ctx.gpr[2], 0u);
  ASSERT_EQ(hle_dump_ring(), 1u);
  const BiosCallTraceEntry* e = hle_dump_helper(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->vec, 0x30000u);
  EXPECT_EQ(e->route, BIOS_ROUTE_BOOT_SKIP);
  EXPECT_EQ(e->ra, 0xBFC00DECu);
  EXPECT_EQ(bios_call_hook(&ctx, 0x30000), 0) << "a second call runs the shell";
  EXPECT_EQ(bios_call_hook(&ctx, 0x30004), 0);

  bios_call_hooks_config(0, 1);  // re-armed, but the game has started
  game_entry_set(1);
  EXPECT_EQ(bios_call_hook(&ctx, 0x30000), 0);
  game_entry_set(0);
}

TEST_F(BiosHook, OpenCloseAndTestEvents) {
  fallback_on();
  for (uint32_t i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(b0(0x08, 0xF0000003u, 0x20 + i, 0x2000, 0), 1);
    // Open takes the lowest free block, and the handle carries that block's index in its low bits.
    EXPECT_EQ(ctx.gpr[2], BIOS_EVENT_HANDLE | i);
  }
  EXPECT_EQ(peek32(kTable + 3 * BIOS_EVCB_SIZE + 8), 0x23u);
  EXPECT_EQ(status(3), 0x1000u);
  b0(0x08, 1);
  EXPECT_EQ(ctx.gpr[2], 0xFFFFFFFFu) << "every block in use";
  b0(0x09, BIOS_EVENT_HANDLE | 3);
  EXPECT_EQ(ctx.gpr[2], 1u);
  EXPECT_EQ(status(3), 0u);
  b0(0x08, 7);
  // Closing set block 3's status to 0, which marks it free, so this open finds it again and
  // returns the same handle as before.
  EXPECT_EQ(ctx.gpr[2], 0xF1000003u);

  // Status 0x4000 means the event has fired. TestEvent answers 1 and puts the block back to 0x2000
  // (enabled, waiting), which is why the second test answers 0.
  set_block(1, 5, 0x4000, 6, 0x2000, 0);
  b0(0x0B, BIOS_EVENT_HANDLE | 1);
  EXPECT_EQ(ctx.gpr[2], 1u);
  EXPECT_EQ(status(1), 0x2000u);
  b0(0x0B, BIOS_EVENT_HANDLE | 1);
  EXPECT_EQ(ctx.gpr[2], 0u);

  b0(0x0D, BIOS_EVENT_HANDLE | 1);
  EXPECT_EQ(status(1), 0x1000u);
  b0(0x0C, BIOS_EVENT_HANDLE | 1);
  EXPECT_EQ(status(1), 0x2000u);
  set_block(2, 0, 0, 0, 0, 0);
  b0(0x0C, BIOS_EVENT_HANDLE | 2);
  EXPECT_EQ(status(2), 0u) << "a free block stays free";

  EXPECT_EQ(b0(0x0A, BIOS_EVENT_HANDLE | 1), 0) << "WaitEvent stays with the BIOS";
  const BiosCallTraceEntry* last = hle_dump_helper(hle_dump_ring() - 1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->fn, 0x0Au);
  EXPECT_EQ(last->route, BIOS_ROUTE_BIOS);
}

TEST_F(BiosHook, EventCallsChargeTheirCycles) {
  fallback_on();
  // The rows run in order on one table. Open costs 40 plus 6 for each block it looks at: the first
  // finds block 0 free (46), the second passes it and takes block 1 (52). Deliver looks at all
  // four blocks: 36 + 48 = 84.
  struct Case {
    uint32_t fn, a0, cycles;
  } cases[] = {
      {0x08, 1, 40 + 6 * 1}, {0x08, 1, 40 + 6 * 2}, {0x09, BIOS_EVENT_HANDLE | 1, 36}, {0x0B, 0, 40},
      {0x0C, 0, 40},         {0x0D, 0, 40},         {0x07, 9, 36 + 12 * kBlocks},
  };
  for (const Case& c : cases) {
    const uint64_t before = cycle_now();
    b0(c.fn, c.a0);
    EXPECT_EQ(cycle_now() - before, c.cycles) << "B0 0x" << std::hex << c.fn;
  }
  // Any nonzero status counts as in use, so open searches the whole table and fails after 40 + 24
  // = 64 cycles.
  set_block(0, 1, 1, 1, 1, 1);
  set_block(1, 1, 1, 1, 1, 1);
  set_block(2, 1, 1, 1, 1, 1);
  set_block(3, 1, 1, 1, 1, 1);
  const uint64_t before = cycle_now();
  b0(0x08, 1);
  EXPECT_EQ(cycle_now() - before, 40 + 6 * kBlocks) << "open with no free block";
}

TEST_F(BiosHook, DeliverMarksOrCallsMatchingEnabledBlocks) {
  // Block 1's handler is guest code, which the hook runs through the execution backend; the fake
  // one installed here counts that call.
  use_backend();
  fallback_on();
  set_block(0, 0xF0000011u, 0x2000, 4, 0x2000, 0);           // marks
  set_block(1, 0xF0000011u, 0x2000, 4, 0x1000, 0x80011000);  // calls
  set_block(2, 0xF0000011u, 0x1000, 4, 0x2000, 0);           // disabled
  set_block(3, 0xF0000011u, 0x2000, 8, 0x2000, 0);           // other spec
  // The handler is written at physical 0x11000, the memory that 0x80011000 names. Its addiu sits
  // in the delay slot of jr, so s0 is set before the return takes effect.
  put(0x11000, {mips::jr(mips::ra), mips::addiu(mips::s0, mips::zero, 99)});
  ctx.gpr[31] = 0x80012340;
  b0(0x07, 0xF0000011u, 4);
  EXPECT_EQ(ctx.gpr[2], 0u);
  EXPECT_EQ(status(0), 0x4000u);
  EXPECT_EQ(status(1), 0x2000u);
  EXPECT_EQ(status(2), 0x1000u);
  EXPECT_EQ(status(3), 0x2000u);
  EXPECT_EQ(exec_backend_fake_counts().call_calls, 1u);
  EXPECT_EQ(ctx.gpr[mips::s0], 99u) << "the handler ran";
  EXPECT_EQ(ctx.gpr[31], 0x80012340u) << "ra restored after the handler";
}

// The calls on one block check the index against the table: an index past the
// end must not reach the guest memory that follows the table.
TEST_F(BiosHook, EventIndexPastTheTableTouchesNothing) {
  fallback_on();
  set_block(0, 1, 0x4000, 1, 0x2000, 0);
  // Shaped like a fired event block: if index 4 were let through, close, test, enable or disable
  // would each change the 0x4000 at kAfter + 4. Block 0 is set the same way to catch an index that
  // wraps to 0.
  put(kAfter, {0x11111111u, 0x4000u, 0x33333333u, 0x44444444u, 0x55555555u});
  for (uint32_t fn : {0x09u, 0x0Bu, 0x0Cu, 0x0Du}) {
    for (uint32_t index : {kBlocks, 0xFFFFu}) {
      // The hook still handles the call itself, answering 0, rather than passing a bad handle on
      // to the BIOS.
      ASSERT_EQ(b0(fn, BIOS_EVENT_HANDLE | index), 1);
      EXPECT_EQ(ctx.gpr[2], 0u) << "fn 0x" << std::hex << fn << " index " << index;
    }
  }
  EXPECT_EQ(peek32(kAfter + 4), 0x4000u);
  EXPECT_EQ(peek32(kAfter), 0x11111111u);
  EXPECT_EQ(status(0), 0x4000u);
}

TEST_F(BiosHook, UnusableEventTableLeavesCallsToTheBios) {
  fallback_on();
  // In turn: no base, no size, one byte short of a block, and 0x1C01C, which is 4097 blocks of 28
  // bytes. One byte less, tried below, rounds down to 4096 blocks and is accepted.
  struct Case {
    uint32_t base, size;
  } cases[] = {{0, 28}, {kTable, 0}, {kTable, 27}, {kTable, 0x1C01C}};
  for (const Case& c : cases) {
    poke32(0x120, c.base);
    poke32(0x124, c.size);
    EXPECT_EQ(b0(0x08, 1), 0);
    EXPECT_EQ(ctx.gpr[2], 0xDEADu);
  }
  poke32(0x120, kTable);
  poke32(0x124, 0x1C01B);
  EXPECT_EQ(b0(0x09, 0), 1);
}

TEST_F(BiosHook, TraceMergesRepeatsAmongTheNewestEight) {
  bios_call_hooks_config(0, 1);
  ctx.gpr[9] = 0x3F;
  for (int i = 0; i < 10; ++i) bios_call_hook(&ctx, 0xA0);
  ASSERT_EQ(hle_dump_ring(), 1u);
  EXPECT_EQ(hle_dump_helper(0)->repeat, 10u);
  EXPECT_EQ(hle_dump_helper(0)->vec, 0xA0u);
  // Eight other calls push the first out of the merge window.
  for (uint32_t i = 0; i < 8; ++i) {
    // A different a0 each time keeps these calls from merging with one another, so they fill eight
    // entries.
    ctx.gpr[4] = i + 1;
    bios_call_hook(&ctx, 0xC0);
  }
  // Back to the first call's arguments, so only its distance in the ring keeps this one from
  // merging: 1 + 8 + 1 = 10 entries.
  ctx.gpr[4] = 0;
  bios_call_hook(&ctx, 0xA0);
  EXPECT_EQ(hle_dump_ring(), 10u);
  // The current TCB is read through the kernel's pointer word.
  poke32(0x108, 0x80000200u);
  poke32(0x200, 0xA000E35Cu);
  // Same call as entry 9 but under another TCB, and it gets an entry of its own: calls merge only
  // within one thread.
  bios_call_hook(&ctx, 0xA0);
  EXPECT_EQ(hle_dump_helper(10)->tcb, 0xA000E35Cu);
  EXPECT_EQ(hle_dump_helper(9)->tcb, 0u);
  EXPECT_EQ(hle_dump_helper(11), nullptr);
}

TEST_F(BiosHook, TraceRingKeepsTheNewest16384) {
  ctx.gpr[9] = 1;
  for (uint32_t i = 0; i < BIOS_TRACE_RING_SIZE + 5; ++i) {
    // A new a0 per call prevents merging, so sequence number and a0 stay equal. The five calls
    // beyond the ring's size overwrite 0 to 4, leaving 5 as the oldest.
    ctx.gpr[4] = i;
    bios_call_trace(0xB0, 1, &ctx, 0, BIOS_ROUTE_BIOS);
  }
  EXPECT_EQ(hle_dump_ring(), BIOS_TRACE_RING_SIZE + 5u);
  EXPECT_EQ(hle_dump_helper(4), nullptr);
  ASSERT_NE(hle_dump_helper(5), nullptr);
  EXPECT_EQ(hle_dump_helper(5)->a0, 5u);
  EXPECT_EQ(hle_dump_helper(BIOS_TRACE_RING_SIZE + 4)->seq, BIOS_TRACE_RING_SIZE + 4u);
}

// ---- tier selection ------------------------------------------------------------------------

TEST(BiosHleTiers, DecisionTable) {
  // Rows one and two differ only in the second input, which turns the boot skip off and leaves the
  // kernel calls alone. Rows one and five differ only in the fourth, which turns the kernel-call
  // tier from on to unavailable.
  struct Case {
    BiosHleRequest in;
    BiosHleTiers out;
  } cases[] = {
      {{1, 0, 0, 1, 1, 1}, {1, 1, 0, 0}}, {{1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}}, {{0, 0, 1, 1, 0, 1}, {0, 0, 0, 1}},
      {{1, 0, 1, 1, 1, 0}, {1, 0, 0, 0}}, {{1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}}, {{1, 1, 1, 0, 1, 1}, {0, 1, 1, 0}},
      {{0, 1, 0, 1, 1, 1}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // 9 is no valid answer, so a field the function failed to write would show.
    BiosHleTiers out{9, 9, 9, 9};
    EXPECT_EQ(bios_hle_tiers_from_config(&out, &c.in), &out);
    EXPECT_EQ(out.kernel_calls_hle, c.out.kernel_calls_hle);
    EXPECT_EQ(out.boot_skip, c.out.boot_skip);
    EXPECT_EQ(out.kernel_calls_unavailable, c.out.kernel_calls_unavailable);
    EXPECT_EQ(out.boot_skip_unavailable, c.out.boot_skip_unavailable);
  }
}

std::string apply_text(const BiosHleTiers& t, const char* id) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  bios_hle_tiers_apply(t, id, f);
  // The stream must be closed before buf and len are read, since open_memstream brings them up to
  // date on flush or close. The buffer then belongs to the caller, hence the free.
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(BiosHleTiers, StartUpLines) {
  g_active_bios_image = BiosImageDescriptor{};
  // Applying the tiers also configures the hook, which needs this address to enable the boot skip
  // checked below.
  g_active_bios_image.shell_entry_phys = 0x30000;
  EXPECT_EQ(apply_text({0, 1, 1, 0}, "QRSTOCK"),
            "quillrune: bios_hle kernel-call tier unavailable on QRSTOCK (no DeliverEvent anchor); kernel calls stay "
            "LLE\n"
            "quillrune: bios_backend=LLE (recompiled BIOS)  bios_boot=HLE (shell skipped)  image=QRSTOCK\n");
  EXPECT_TRUE(bios_boot_skip_enabled());
  g_active_bios_image.shell_entry_phys = 0;
  EXPECT_EQ(apply_text({0, 0, 0, 1}, "X"),
            "quillrune: BIOS boot-skip unavailable on X (no shell entry anchor); playing the real intro\n"
            "quillrune: bios_backend=LLE (recompiled BIOS)  bios_boot=LLE (real intro)  image=X\n");
  // These tests have no fixture to tear down, so the hook state is reset by hand.
  bios_call_hook_reset();
}

}  // namespace
