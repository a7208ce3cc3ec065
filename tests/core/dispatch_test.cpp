// The dispatcher: order of candidates, page rules, hand-overs, run limits, the
// dirty-block table, render-pass ranges and the game-entry checkpoint.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fntrace.h"
#include "core/pages.h"
#include "core/vsync_hle.h"
#include "guest_machine_fixture.h"
#include "devices/timers.h"
#include "fatal_helper.h"

namespace guestmachine {
namespace {

using namespace mips;

TEST_F(CoreTest, SentinelOutsideAHandlerReturnsToTheHost) {
  ctx.pc = 0x1234;
  EXPECT_EQ(dispatch_call(&ctx, 0x80000048u, 0), 1);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_reach_dirty, 1u);
  EXPECT_EQ(g_reach_traps, 1u);
  EXPECT_EQ(g_reach_async, 0u) << "not inside an interrupt";
  EXPECT_EQ(g_pczero.count, 1u);
  EXPECT_EQ(g_pczero.addr, 0x80000048u);
  EXPECT_EQ(g_dispatch_mode, 0u) << "restored on return";
}

TEST_F(CoreTest, RecursionLimitFromTheEnvironment) {
  struct Case {
    const char* value;
    int32_t limit;
  } cases[] = {{nullptr, 256}, {"", 256}, {"10", 32}, {"33", 33}, {"100", 100}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("PSX_RECURSION_LIMIT", c.value, 1);
    else
      unsetenv("PSX_RECURSION_LIMIT");
    env_cache_reset();
    g_recursion_limit = 0;
    EXPECT_EQ(dispatch_recursion_limit(), c.limit) << (c.value ? c.value : "(unset)");
  }
  unsetenv("PSX_RECURSION_LIMIT");
  env_cache_reset();
  g_recursion_limit = 0;
}

TEST_F(CoreTest, RecursionGuardEndsTheProgram) {
  const FatalOutcome out = run_fatal([&] {
    g_dispatch_depth = 257;
    dispatch_call(&ctx, 0x80020000u, 0);
  });
  EXPECT_TRUE(out.exited);
  EXPECT_EQ(out.status, 1);
  const std::string reason =
      "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + dirty_block cycle for "
      "the recursing PC)";
  EXPECT_NE(out.stderr_text.find("FATAL: " + reason + "\n"), std::string::npos) << out.stderr_text;
}

// The entry poll gives the safe point a turn on every 64th interpreted entry
// even when nothing is pending; "0" switches it off.
TEST_F(CoreTest, EntryPollVisitsTheSafePointEvery64thEntry) {
  struct Case {
    const char* value;
    bool polls;
  } cases[] = {{nullptr, true}, {"1", true}, {"0", false}, {"0x40", false}};
  put(0x80020000u, {addiu(t0, t0, 1), j(0x00100000u), nop});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("PSX_DIRTY_ENTRY_POLL", c.value, 1);
    else
      unsetenv("PSX_DIRTY_ENTRY_POLL");
    env_cache_reset();
    g_entry_poll_count = 0;
    auto visits = [] {
      uint64_t v = 0, masked = 0, idle = 0, checks = 0, decisions = 0, deliveries = 0;
      safepoint_probe_counters(&v, &masked, &idle, &checks, &decisions, &deliveries);
      return v;
    };
    std::vector<uint64_t> per_entry;
    for (int i = 0; i < 128; ++i) {
      const uint64_t before = visits();
      EXPECT_EQ(dispatch_call(&ctx, 0x80020000u, 0), 1);
      EXPECT_EQ(ctx.pc, 0x80100000u);
      per_entry.push_back(visits() - before);
    }
    // What every run visits on its own, and one visit more on entries 64 and 128.
    const uint64_t own = per_entry[0];
    for (int i = 0; i < 128; ++i) {
      const bool poll = c.polls && (i + 1) % 64 == 0;
      EXPECT_EQ(per_entry[i], own + (poll ? 1 : 0)) << "entry " << i + 1;
    }
    EXPECT_EQ(g_entry_poll_count, c.polls ? 128u : 0u);
  }
  unsetenv("PSX_DIRTY_ENTRY_POLL");
  env_cache_reset();
}

TEST_F(CoreTest, PageThatIsNeitherForcedNorGameCodeIsNotRun) {
  ctx.pc = 0x4242;
  EXPECT_EQ(dispatch_call(&ctx, 0x80005000u, 0), 0);  // kernel area, clean page
  EXPECT_EQ(ctx.pc, 0x4242u);
  EXPECT_EQ(dispatch_call(&ctx, 0x80100000u, 0), 0);  // above the game code range
  EXPECT_EQ(g_dirty_ram_insns, 0u);
}

// Code of the text region start-up registered from the EXE header runs in the
// interpreter even where the generated module holds nothing (outside its code
// range); PSX_FAIL_FAST_UNKNOWN_DISPATCH=1 keeps the unknown-dispatch path for
// it. The kernel's first 64 KiB never count as such code. (The image stays
// registered, at an address no other test runs code at.)
TEST_F(CoreTest, TextRegionCodeTheModuleDoesNotHoldIsInterpretedUnlessTheFatalIsAskedFor) {
  static const uint8_t image[0x2000] = {};
  const struct {
    const char* env;
    uint32_t base, pc;
    int ran;
  } cases[] = {{nullptr, 0x00008000u, 0x80008000u, 0},
               {"1", 0x00180000u, 0x80180000u, 0},
               {"0", 0x00180000u, 0x00180000u, 1},
               {nullptr, 0x00180000u, 0x80180000u, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " " + std::to_string(c.pc));
    SetUp();
    put(c.pc, {addiu(t0, t0, 1), j(0x00200000u), nop});
    if (c.env)
      setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", c.env, 1);
    else
      unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
    env_cache_reset();
    ram_code_image_register(c.base, image, sizeof image);
    ctx.pc = 0x4242;
    EXPECT_EQ(dispatch_call(&ctx, c.pc, 0), c.ran);
    EXPECT_EQ(g_dirty_ram_insns, c.ran ? 3u : 0u);
    EXPECT_EQ(ctx.pc, c.ran ? (c.pc & 0xF0000000u) | 0x00200000u : 0x4242u);
  }
  unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
  env_cache_reset();
}

TEST_F(CoreTest, CompiledEntryRunsOnlyInItsPhysicalForm) {
  ExecBackendFake f{};
  f.compiled_pc = 0x00020000u;
  f.compiled_fn = [](CpuContext* c) { c->pc = 0x00020100u; };
  exec_backend_fake_set(&f);
  put(0x00020000u, {addiu(t0, t0, 1), j(0x00100000u), nop});
  EXPECT_EQ(dispatch_call(&ctx, 0x00020000u, 0), 1);
  EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 1u);
  EXPECT_EQ(ctx.pc, 0x00020100u);
  EXPECT_EQ(g_dirty_ram_insns, 0u);
  EXPECT_EQ(dispatch_call(&ctx, 0x80020000u, 0), 1);
  EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 1u) << "the KSEG0 form is interpreted";
  EXPECT_EQ(ctx.gpr[t0], 1u);
  EXPECT_EQ(ctx.pc, 0x80100000u) << "the run ends at a transfer out of the game code";
}

// A compiled entry runs alike whichever way the dispatcher takes to it: the
// quiet one (a physical PC with nothing armed that needs more) or the general
// one (here through a render window set elsewhere). The function sees the
// dispatcher's mode, phase and depth, and the dispatch leaves the same resume
// PC, records and pump behind, with the caller's mode, phase and depth back.
TEST_F(CoreTest, CompiledEntryRunsAlikeOnBothWaysOfTheDispatcher) {
  struct Seen {
    uint32_t mode;
    int32_t phase, depth;
  };
  static Seen seen;
  static auto record = [] { seen = {g_dispatch_mode, g_exec_phase, g_mixed_depth}; };
  struct Case {
    const char* what;
    void (*fn)(CpuContext*);
    uint32_t resume;
    uint64_t pczero, pumps;
  };
  const Case cases[] = {
      {"returns", [](CpuContext* c) { record(), c->pc = 0x00020100u; }, 0x00020100u, 0, 0},
      {"leaves no resume PC", [](CpuContext* c) { record(), c->pc = 0; }, 0, 1, 0},
      {"leaves the pump due",
       [](CpuContext* c) {
         record();
         g_dirty_ram_insns += 5000;
         c->pc = 0x00020100u;
       },
       0x00020100u, 0, 1},
  };
  for (const Case& c : cases) {
    for (const bool general : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (general ? ", general way" : ", quiet way"));
      ExecBackendFake f{};
      f.compiled_pc = 0x00020000u;
      f.compiled_fn = c.fn;
      exec_backend_fake_set(&f);
      if (general) render_window_set(0x00100000u, 0x00100100u);
      g_dispatch_mode = 5;
      g_exec_phase = 4;
      g_mixed_depth = 2;
      seen = {};
      const uint64_t pczero = g_pczero.count, pumps = g_dirty_pump_count;
      ctx.pc = 0x1234;
      EXPECT_EQ(dispatch_call(&ctx, 0x00020000u, 0), 1);
      EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 1u);
      EXPECT_EQ(seen.mode, 1u);
      EXPECT_EQ(seen.phase, 3);
      EXPECT_EQ(seen.depth, 3);
      EXPECT_EQ(ctx.pc, c.resume);
      EXPECT_EQ(g_pczero.count - pczero, c.pczero);
      EXPECT_EQ(g_dirty_pump_count - pumps, c.pumps);
      EXPECT_EQ(g_dispatch_mode, 5u);
      EXPECT_EQ(g_exec_phase, 4);
      EXPECT_EQ(g_mixed_depth, 2);
      EXPECT_EQ(g_dirty_ram_insns - g_pump_mark, 0u) << "no instruction ran outside the function";
      render_window_set(0, 0);
      g_pump_mark = g_dirty_ram_insns;
    }
  }
  g_dispatch_mode = 0;
  g_exec_phase = 0;
  g_mixed_depth = 0;
}

// The vsync-poll shortcut is asked about its configured PC, on either way,
// and about no other; declining (a0 is not -1 here), it leaves the function
// to run.
TEST_F(CoreTest, OverrideIsAskedOnlyAboutItsConfiguredPc) {
  for (const uint32_t configured : {0x00020000u, 0x00020004u}) {
    for (const bool general : {false, true}) {
      SCOPED_TRACE(general ? "general way" : "quiet way");
      ExecBackendFake f{};
      f.compiled_pc = 0x00020000u;
      f.compiled_fn = [](CpuContext* c) { c->pc = 0x00020100u; };
      exec_backend_fake_set(&f);
      vsync_hle_reset();
      vsync_hle_configure(configured, 0, 0, 0, 0);
      if (general) render_window_set(0x00100000u, 0x00100100u);
      EXPECT_EQ(dispatch_call(&ctx, 0x00020000u, 0), 1);
      EXPECT_EQ(vsync_hle_counter_values().calls, configured == 0x00020000u ? 1u : 0u) << std::hex << configured;
      EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 1u);
      EXPECT_EQ(ctx.pc, 0x00020100u);
      render_window_set(0, 0);
    }
  }
  vsync_hle_reset();
}

TEST_F(CoreTest, PhysicalRunFallingIntoACompiledEntryLetsItRun) {
  ExecBackendFake f{};
  f.compiled_pc = 0x00020010u;
  f.compiled_fn = [](CpuContext* c) { c->pc = 0x00020100u; };
  exec_backend_fake_set(&f);
  put(0x00020000u, {nop, nop, nop, nop, nop});
  // Compiled entries lie inside the registered code image (the real lookup
  // compares their code against it); the run looks for them only there.
  static const uint8_t image[0x100] = {};
  ram_code_image_register(0x00020000u, image, sizeof image);
  EXPECT_EQ(dispatch_call(&ctx, 0x00020000u, 0), 1);
  EXPECT_EQ(g_dirty_ram_insns, 4u);
  EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 1u);
  EXPECT_EQ(g_native_handoffs, 1u);
  EXPECT_EQ(ctx.pc, 0x00020100u);
  // The same code in KSEG0 keeps interpreting past it.
  put(0x00020014u, {j(0x00100000u), nop});
  EXPECT_EQ(dispatch_call(&ctx, 0x80020000u, 0), 1);
  EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 1u);
  EXPECT_EQ(ctx.pc, 0x80100000u);
}

// The hand-over on a fall-through looks for compiled entries in the registered
// code image wherever it lies, not in one game's text range.
TEST_F(CoreTest, FallThroughFindsCompiledEntriesAnywhereInTheCodeImage) {
  for (const uint32_t base : {0x00011000u, 0x00020000u, 0x00090000u}) {
    SCOPED_TRACE(base);
    SetUp();
    ExecBackendFake f{};
    f.compiled_pc = base + 0x10u;
    f.compiled_fn = [](CpuContext* c) { c->pc = 0x00000100u; };
    exec_backend_fake_set(&f);
    put(base, {nop, nop, nop, nop, nop});
    static const uint8_t image[0x100] = {};
    ram_code_image_register(base, image, sizeof image);
    EXPECT_EQ(dispatch_call(&ctx, base, 0), 1);
    EXPECT_EQ(g_dirty_ram_insns, 4u);
    EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 1u);
    EXPECT_EQ(ctx.pc, 0x00000100u);
  }
}

TEST_F(CoreTest, RunFromOutsideTheGameCodeHandsOverAtACompiledEntry) {
  ExecBackendFake f{};
  f.compiled_pc = 0x00010000u;
  exec_backend_fake_set(&f);
  ram_pages_mark_written(0xF000, 4);  // the kernel page before it must be interpreted
  put(0x0000FFF0u, {nop, nop, nop, nop});
  EXPECT_EQ(dispatch_call(&ctx, 0x0000FFF0u, 0), 1);
  EXPECT_EQ(ctx.pc, 0x00010000u);
  EXPECT_EQ(g_dirty_ram_insns, 4u);
  EXPECT_EQ(g_last_stop_pc, 0x00010000u);
  EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 0u) << "the caller dispatches the compiled code";
}

TEST_F(CoreTest, UnsupportedFirstInstructionMeansNotExecutable) {
  put(0x80020000u, {i_type(1, t1, 2, 4)});
  ctx.pc = 0x77;
  EXPECT_EQ(dispatch_call(&ctx, 0x80020000u, 0), 0);
  EXPECT_EQ(ctx.pc, 0x77u);
  EXPECT_EQ(g_interp_unsupported.midblock, 0u);
}

// A word no unit executes is not the end of the program: the run goes on at
// the exception vector, for the guest's handler.
TEST_F(CoreTest, ReservedInstructionInARunContinuesAtTheExceptionVector) {
  put(0x80020000u, {addiu(t0, zero, 1), 0xFC000000u});
  EXPECT_EQ(dispatch_call(&ctx, 0x80020000u, 0), 1);
  EXPECT_EQ(ctx.pc, 0x80000080u);
  EXPECT_EQ(ctx.cop0[COP0_EPC], 0x80020004u);
  EXPECT_EQ((ctx.cop0[COP0_CAUSE] >> 2) & 31u, 10u);
  EXPECT_EQ(g_interp_unsupported.midblock, 0u);
  EXPECT_EQ(g_pczero.count, 0u);
}

TEST_F(CoreTest, UnsupportedLaterInstructionEndsTheRunWithResumePcZero) {
  put(0x80020000u, {addiu(t0, zero, 1), addiu(t1, zero, 2), i_type(1, t1, 2, 4)});
  ctx.gpr[ra] = 0x80011110u;
  EXPECT_EQ(dispatch_call(&ctx, 0x80020000u, 0), 1);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_interp_unsupported.midblock, 1u);
  EXPECT_EQ(g_interp_unsupported.entry, 0x80020000u);
  EXPECT_EQ(g_interp_unsupported.entry_ra, 0x80011110u);
  EXPECT_EQ(g_interp_unsupported.entry_insns, 2u);
  EXPECT_EQ(g_interp_unsupported.last_pc, 0x80020008u);
  EXPECT_STREQ(g_interp_unsupported.reason, "REGIMM rt");
  EXPECT_EQ(g_pczero.count, 1u);
}

TEST_F(CoreTest, RunInTheKernelAreaEndsAtItsFirstTransfer) {
  ram_pages_mark_written(0x3000, 4);  // the page is now forced
  put(0x80003000u, {addiu(t0, t0, 1), j(0x00003010u), nop, nop, addiu(t0, t0, 1), j(0x00003000u), nop});
  EXPECT_EQ(dispatch_call(&ctx, 0x80003000u, 0), 1);
  EXPECT_EQ(ctx.pc, 0x80003010u);
  EXPECT_EQ(ctx.gpr[t0], 1u);
}

TEST_F(CoreTest, RunOnForcedPagesFollowsTransfers) {
  g_overlay_region_floor = 0x30000;
  put(0x80030000u, {addiu(t0, t0, 1), j(0x00030100u), nop});
  put(0x80030100u, {addiu(t0, t0, 1), j(0x00040000u), nop});
  put(0x80040000u, {addiu(t0, t0, 1), j(0x00020000u), nop});
  EXPECT_EQ(dispatch_call(&ctx, 0x80030000u, 0), 1);
  EXPECT_EQ(ctx.gpr[t0], 3u);
  EXPECT_EQ(ctx.pc, 0x80020000u) << "a page that is not forced ends the run";
  EXPECT_EQ(g_dirty_ram_blocks, 1u);
  EXPECT_EQ(g_dirty_dispatches, 1u);
}

TEST_F(CoreTest, InstructionGuardYieldsAtTheNextPc) {
  g_overlay_region_floor = 0x30000;
  put(0x80030000u, {addiu(t0, t0, 1), beq(zero, zero, -2), nop});
  EXPECT_EQ(dispatch_call(&ctx, 0x80030000u, 0), 1);
  EXPECT_EQ(g_dirty_guard_yields, 1u);
  EXPECT_STREQ(g_interp_unsupported.reason, "instruction guard");
  EXPECT_EQ(ctx.pc, g_interp_unsupported.last_pc);
  EXPECT_EQ(g_last_stop_pc, ctx.pc);
  EXPECT_GE(g_dirty_ram_insns, 1000000u);
  // The caller dispatches again and the loop goes on where it stopped.
  const uint32_t t0_before = ctx.gpr[t0];
  EXPECT_EQ(dispatch_call(&ctx, ctx.pc, 0), 1);
  EXPECT_GT(ctx.gpr[t0], t0_before);
}

TEST_F(CoreTest, DirtyBlockEntryCountsHitsAndFreshEntries) {
  put(0x80020400u, {addiu(t0, t0, 1), j(0x00100000u), nop});
  dispatch_call(&ctx, 0x80020400u, 0);
  dispatch_call(&ctx, 0x80020400u, 0);
  const uint32_t h = 0x80020400u * 227761u;
  const DirtyBlockEntry* e = nullptr;
  for (uint32_t i = 0; i < 128 && !e; ++i)
    if (g_dirty_block_table[(h + i) & (DIRTY_BLOCK_SLOTS - 1)].pc == 0x00020400u)
      e = &g_dirty_block_table[(h + i) & (DIRTY_BLOCK_SLOTS - 1)];
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hits, 2u);
  EXPECT_EQ(e->entries, 2u);
  EXPECT_EQ(e->insns, 4u);
  EXPECT_TRUE(g_capture_planes.plane[CAPTURE_DISPATCH][0x20400 >> 7] & (1u << ((0x20400 >> 2) & 31)));
  EXPECT_TRUE(g_capture_planes.plane[CAPTURE_KSEG0][0x20400 >> 7] & (1u << ((0x20400 >> 2) & 31)));
  EXPECT_TRUE(g_capture_planes.plane[CAPTURE_INTERPRETED][0x20400 >> 7] & (1u << ((0x20400 >> 2) & 31)));
}

// The run report's list of interpreted entries: those inside the text image
// that ran, the most instructions first (equal counts: the lower PC), as many
// as asked for.
TEST_F(CoreTest, InterpretedTextEntriesListTheTextImagesEntriesMostInstructionsFirst) {
  put(0x80020C00u, {j(0x00100000u), nop});
  dispatch_call(&ctx, 0x80020C00u, 0);  // makes sure the table exists
  ASSERT_NE(g_dirty_block_table, nullptr);
  const uint32_t lo = g_code_image_lo, hi = g_code_image_hi;
  g_code_image_lo = 0x00150000u;
  g_code_image_hi = 0x00158000u;
  struct Slot {
    uint32_t pc;
    uint64_t insns, hits;
  };
  const Slot slots[] = {{0x00150100u, 50, 2},  {0x00150200u, 900, 1}, {0x00150300u, 50, 7},
                        {0x00160000u, 9999, 1},  // past the image
                        {0x0014FFFCu, 9999, 1},  // before it
                        {0x00150400u, 5, 0}};    // looked up, never run
  std::vector<DirtyBlockEntry*> used;
  for (uint32_t i = 0; i < DIRTY_BLOCK_SLOTS && used.size() < std::size(slots); ++i) {
    DirtyBlockEntry& e = g_dirty_block_table[(0x2A000u + i) & (DIRTY_BLOCK_SLOTS - 1)];
    if (e.pc != 0) continue;
    const Slot& s = slots[used.size()];
    e.pc = s.pc;
    e.insns = s.insns;
    e.hits = s.hits;
    used.push_back(&e);
  }
  InterpretedEntry out[8]{};
  ASSERT_EQ(interpreted_text_entries(out, 8), 3u);
  EXPECT_EQ(out[0].pc, 0x00150200u);
  EXPECT_EQ(out[0].insns, 900u);
  EXPECT_EQ(out[1].pc, 0x00150100u);
  EXPECT_EQ(out[1].runs, 2u);
  EXPECT_EQ(out[2].pc, 0x00150300u);
  InterpretedEntry two[2]{};
  ASSERT_EQ(interpreted_text_entries(two, 2), 2u);
  EXPECT_EQ(two[0].pc, 0x00150200u);
  EXPECT_EQ(two[1].pc, 0x00150100u);
  for (DirtyBlockEntry* e : used) *e = DirtyBlockEntry{};
  EXPECT_EQ(interpreted_text_entries(out, 8), 0u) << "nothing of the test's image is left";
  g_code_image_lo = lo;
  g_code_image_hi = hi;
}

TEST_F(CoreTest, FullProbeSequenceLeavesTheRunWithoutAnEntry) {
  const uint32_t pc = 0x80020800u;
  put(pc, {addiu(t0, t0, 1), j(0x00100000u), nop});
  put(0x80020C00u, {j(0x00100000u), nop});
  dispatch_call(&ctx, 0x80020C00u, 0);  // makes sure the table exists
  ASSERT_NE(g_dirty_block_table, nullptr);
  const uint32_t h = pc * 227761u;
  for (uint32_t i = 0; i < 128; ++i) {
    DirtyBlockEntry& slot = g_dirty_block_table[(h + i) & (DIRTY_BLOCK_SLOTS - 1)];
    if (slot.pc == 0) slot.pc = 0x7FF00000u + i;
  }
  EXPECT_EQ(dispatch_call(&ctx, pc, 0), 1);
  EXPECT_EQ(ctx.gpr[t0], 1u) << "the run still executes";
  for (uint32_t i = 0; i < 128; ++i) EXPECT_NE(g_dirty_block_table[(h + i) & (DIRTY_BLOCK_SLOTS - 1)].pc, 0x20800u);
  for (uint32_t i = 0; i < 128; ++i) {
    DirtyBlockEntry& slot = g_dirty_block_table[(h + i) & (DIRTY_BLOCK_SLOTS - 1)];
    if ((slot.pc & 0xFFF00000u) == 0x7FF00000u) slot = DirtyBlockEntry{};
  }
}

TEST_F(CoreTest, LongRunWithoutASafePointEndsWithAPump) {
  g_overlay_region_floor = 0x30000;
  for (uint32_t i = 0; i < 5000; ++i) poke32(0x80030000u + 4 * i, addiu(t0, t0, 1));
  poke32(0x80030000u + 4 * 5000, i_type(1, t1, 2, 4));  // refused: the run ends without a safe point
  const uint64_t pumps = g_dirty_pump_count;
  EXPECT_EQ(dispatch_call(&ctx, 0x80030000u, 0), 1);
  EXPECT_EQ(ctx.gpr[t0], 5000u);
  EXPECT_EQ(g_dirty_pump_count, pumps + 1);
  EXPECT_GE(g_dirty_pump_max_gap, 5000u);
}

// Runs of plain register instructions go through the dispatcher's fast paths;
// every way such a run can be cut (a page end, the stop PC, the event
// deadline, an instruction-cache miss) must leave exactly what single steps
// leave: registers, clock, deadline, instruction count and coverage marks.
TEST_F(CoreTest, PlainRunsEndAsSingleStepsDo) {
  constexpr uint32_t kStart = 0x80030FC0u;  // 16 words before a page end
  constexpr uint32_t kWords = 40;
  struct Case {
    const char* what;
    uint32_t stop;         // 0: after the last word
    uint32_t deadline_in;  // cycles after the start; 0: none
    bool icache;
    uint32_t counter_target = 0;  // root counter 2 interrupting at this count; 0: idle
  };
  const Case cases[] = {
      {"plain", 0, 0, false},
      {"stop inside the run", kStart + 4 * 9, 0, false},
      {"stop on the next page", kStart + 4 * 21, 0, false},
      {"deadline inside the run", 0, 7, false},
      {"deadline at the first word", 0, 1, false},
      {"instruction cache", 0, 0, true},
      {"instruction cache and deadline", kStart + 4 * 30, 12, true},
      {"counter event inside the run", 0, 3, false, 20},
      {"counter events, instruction cache", 0, 5, true, 9},
  };
  struct Result {
    uint32_t gpr[32];
    uint64_t cycles, deadline, insns;
    uint32_t cover[2];
  };
  auto program = [] {
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < kWords; ++i) {
      switch (i % 5) {
        case 0:
          w.push_back(addiu(t0, t0, static_cast<int32_t>(i) + 1));
          break;
        case 1:
          w.push_back(xor_(t1, t1, t0));
          break;
        case 2:
          w.push_back(sll(t2, t1, i % 31));
          break;
        case 3:
          w.push_back(addu(t0, t0, t2));
          break;
        default:
          w.push_back(lui(t3, i));
          break;
      }
    }
    return w;
  };
  auto run = [&](const Case& c, bool single) {
    SetUp();
    timer_reset();  // the fixture leaves the root counters running: both runs of a case start them alike
    if (c.counter_target) {
      bus_write32(0x1F801128u, c.counter_target);
      bus_write32(0x1F801124u, 0x58);
    }
    g_overlay_region_floor = 0x30000;  // the run's pages are interpreted
    const std::vector<uint32_t> w = program();
    for (uint32_t i = 0; i < kWords; ++i) poke32(kStart + 4 * i, w[i]);
    const uint32_t stop = c.stop ? c.stop : kStart + 4 * kWords;
    if (c.icache) {
      icache_reset();
      g_icache_enabled = 1;
    }
    if (c.deadline_in) g_next_event_cycle = g_guest_cycles + c.deadline_in;
    const uint64_t insns0 = g_dirty_ram_insns;
    uint32_t pc = kStart;
    if (single) {
      while (pc != stop) {
        uint32_t next = 0;
        EXPECT_EQ(interp_step(&ctx, pc, peek32(pc), &next), 0);
        ++g_dirty_ram_insns;
        pc = next;
      }
    } else {
      for (int guard = 0; pc != stop && guard < 100; ++guard) {
        EXPECT_EQ(dispatch_call(&ctx, pc, stop), 1);
        pc = ctx.pc;
      }
    }
    EXPECT_EQ(pc, stop);
    Result r{};
    std::memcpy(r.gpr, ctx.gpr, sizeof r.gpr);
    r.cycles = g_guest_cycles;
    r.deadline = g_next_event_cycle;
    r.insns = g_dirty_ram_insns - insns0;
    r.cover[0] = g_capture_planes.plane[CAPTURE_INTERPRETED][(kStart & 0x1FFFFFFFu) >> 7];
    r.cover[1] = g_capture_planes.plane[CAPTURE_INTERPRETED][((kStart & 0x1FFFFFFFu) + 0x40) >> 7];
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result a = run(c, true);
    const Result b = run(c, false);
    for (int r = 0; r < 32; ++r) EXPECT_EQ(a.gpr[r], b.gpr[r]) << "r" << r;
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.deadline, b.deadline);
    EXPECT_EQ(a.insns, b.insns);
    EXPECT_EQ(a.cover[0], b.cover[0]);
    EXPECT_EQ(a.cover[1], b.cover[1]);
  }
}

// The load-delay fields of a context, compared field by field.
struct DelayFields {
  uint8_t slots[33], cursor, last, pending;
  uint32_t latency;
  static DelayFields of(const CpuContext& c) {
    DelayFields f{};
    std::memcpy(f.slots, c.delay_slots, sizeof f.slots);
    f.cursor = c.delay_cursor;
    f.last = c.last_load_reg;
    f.pending = c.pending_load_reg;
    f.latency = c.pending_load_latency;
    return f;
  }
  void expect_eq(const DelayFields& o) const {
    EXPECT_EQ(0, std::memcmp(slots, o.slots, sizeof slots)) << "delay slots";
    EXPECT_EQ(cursor, o.cursor);
    EXPECT_EQ(last, o.last);
    EXPECT_EQ(pending, o.pending);
    EXPECT_EQ(latency, o.latency);
  }
};

// Word loads in the middle of register instructions, some of which name the
// loaded register in its shadow, cut after every instruction in turn and run
// through the dispatcher: once as usual and once through the general step.
// The run ends at the stop PC right after the cut, or at a branch there whose
// target is the stop PC (so that the last steps are a branch and its delay
// slot, as before a transfer's safe point). Each end must leave the same
// registers, clock and load-delay fields, so none of them may lag behind when
// a run stops inside a shadow.
TEST_F(CoreTest, LoadShadowsEndAnywhereAsTheGeneralStepLeavesThem) {
  constexpr uint32_t kStart = 0x80032000u, kData = 0x80040000u;
  const std::vector<uint32_t> code = {
      addiu(t1, t1, 1), lw(t0, 0, s0),     addu(t2, t1, t1), xor_(t3, t2, t1), sll(t4, t3, 3),   addiu(t5, t5, 7),
      subu(t6, t5, t4), addu(t7, t6, t5),  lw(t1, 4, s0),    lw(t2, 8, s0),    addu(t3, t2, t2), addu(t4, t1, t4),
      ori(t5, t5, 9),   lw(t6, 12, s0),    sll(t7, t7, 1),   addu(t3, t6, t3), xor_(t4, t4, t5), lw(t0, 16, s0),
      lui(t1, 0x1234),  addiu(t2, t2, -1), srl(t3, t3, 2),   xor_(t5, t5, t5), lw(t7, 20, s0),   addu(t0, t7, t0),
      addu(t1, t1, t2), sltu(t4, t4, t3),  nor(t5, t5, t6),  addu(t6, t6, t6), sll(t2, t2, 4),   or_(t3, t3, t4),
  };
  struct Result {
    uint32_t gpr[32];
    uint64_t cycles, insns;
    uint32_t batch, limit;
    DelayFields fields;
  };
  auto run = [&](uint32_t k, bool branch, bool general) {
    SetUp();
    g_overlay_region_floor = 0x30000;
    for (uint32_t i = 0; i < k; ++i) poke32(kStart + 4 * i, code[i]);
    uint32_t stop = kStart + 4 * k;
    if (branch) {
      poke32(stop, beq(zero, zero, 2));
      poke32(stop + 4, addu(t6, t6, t6));
      poke32(stop + 8, addiu(t6, t6, 1));  // skipped
      stop += 12;
    }
    for (uint32_t i = 0; i < 8; ++i) poke32(kData + 4 * i, 0x1000u * (i + 1) + 3);
    ctx.gpr[s0] = kData;
    g_draw_distance_clamp_active = general ? 1 : 0;
    const uint64_t insns0 = g_dirty_ram_insns;
    EXPECT_EQ(dispatch_call(&ctx, kStart, stop), 1);
    g_draw_distance_clamp_active = 0;
    EXPECT_EQ(ctx.pc, stop);
    Result r{};
    std::memcpy(r.gpr, ctx.gpr, sizeof r.gpr);
    r.cycles = g_guest_cycles;
    r.insns = g_dirty_ram_insns - insns0;
    r.batch = g_cycle_batch;
    r.limit = g_cycle_batch_limit;
    r.fields = DelayFields::of(ctx);
    return r;
  };
  for (uint32_t k = 1; k <= code.size(); ++k) {
    for (bool branch : {false, true}) {
      SCOPED_TRACE("cut after " + std::to_string(k) + " instructions" + (branch ? ", then a branch" : ""));
      const Result a = run(k, branch, true);
      const Result b = run(k, branch, false);
      for (int r = 0; r < 32; ++r) EXPECT_EQ(a.gpr[r], b.gpr[r]) << "r" << r;
      EXPECT_EQ(a.cycles, b.cycles);
      EXPECT_EQ(a.insns, b.insns);
      EXPECT_EQ(a.batch, b.batch);
      EXPECT_EQ(a.limit, b.limit);
      a.fields.expect_eq(b.fields);
      if (HasFailure()) return;
    }
  }
}

// Random loops of register instructions, word loads and stores and forward
// branches on interpreted pages, run through the dispatcher twice: once as
// usual and once with every instruction forced through the general step (an
// active draw-distance clamp with no sites changes nothing but does that).
// Both must leave the same registers, clock, device time, charge batch, load-delay fields,
// instruction count, memory, coverage marks and instruction-cache tags, with
// the instruction cache on and off, event deadlines falling anywhere in the
// runs, and the load-delay model off; and the same safe points at the same
// counts, with loops that cross a page end and loops on one page, and loops
// that rewrite their own words between two plain instructions as they run.
TEST_F(CoreTest, RandomLoopsRunAsTheGeneralStepRunsThem) {
  constexpr uint32_t kData = 0x80040000u;
  constexpr uint32_t kBody = 72;
  struct Case {
    const char* what;
    uint32_t start;
    bool icache;
    uint32_t deadline_every;  // an event deadline this many cycles ahead, re-armed; 0: none
    bool load_delay_off;
    bool self_modifying = false;  // some stores write s2 or s4 (plain instructions) over words of the loop
    uint32_t counter_target = 0;  // root counter 2 interrupting at this count; 0: idle
  };
  const Case cases[] = {
      // The loop crosses a page end, or stays on one page.
      {"plain", 0x80030F40u, false, 0, false},
      {"instruction cache", 0x80030F40u, true, 0, false},
      {"deadlines", 0x80030F40u, false, 13, false},
      {"deadlines and instruction cache", 0x80030F40u, true, 29, false},
      {"close deadlines", 0x80030F40u, false, 3, false},
      {"load delay off", 0x80030F40u, false, 0, true},
      {"one page", 0x80032100u, false, 0, false},
      {"one page, instruction cache", 0x80032100u, true, 0, false},
      {"one page, deadlines", 0x80032100u, false, 17, false},
      {"rewrites its own words", 0x80032100u, false, 0, false, true},
      {"rewrites its own words across a page end", 0x80030F40u, true, 23, false, true},
      {"counter events", 0x80030F40u, false, 0, false, false, 37},
      {"counter events and deadlines, instruction cache", 0x80030F40u, true, 11, false, false, 150},
  };
  const uint32_t regs[] = {t0, t1, t2, t3, t4, t5, t6, t7};
  auto program = [&](uint32_t seed, bool self_modifying) {
    std::vector<uint32_t> w;
    uint32_t x = seed * 2654435761u + 1;
    auto rnd = [&](uint32_t n) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x % n;
    };
    auto reg = [&] { return regs[rnd(8)]; };
    auto src = [&] { return rnd(10) == 0 ? 0u : rnd(10) == 0 ? static_cast<uint32_t>(s0) : reg(); };
    auto plain = [&]() -> uint32_t {
      switch (rnd(14)) {
        case 0:
          return addu(reg(), src(), src());
        case 1:
          return subu(reg(), src(), src());
        case 2:
          return xor_(reg(), src(), src());
        case 3:
          return slt(reg(), src(), src());
        case 4:
          return sll(reg(), src(), rnd(32));
        case 5:
          return srav(reg(), src(), src());
        case 6:
          return addiu(reg(), src(), static_cast<int32_t>(rnd(65536)) - 32768);
        case 7:
          return andi(reg(), src(), rnd(65536));
        case 8:
          return lui(reg(), rnd(65536));
        case 9:
          return sltiu(reg(), src(), static_cast<int32_t>(rnd(65536)) - 32768);
        case 10:
        case 11:
          return lw(rnd(12) == 0 ? 0u : reg(), static_cast<int32_t>(4 * rnd(64)), s0);
        case 12:
          // Over a word of the body, s3 holding the loop's start.
          if (self_modifying) return sw(rnd(2) ? s2 : s4, static_cast<int32_t>(4 * rnd(kBody)), s3);
          [[fallthrough]];
        default:
          return sw(rnd(8) == 0 ? static_cast<uint32_t>(s1) : reg(), static_cast<int32_t>(4 * rnd(64)), s0);
      }
    };
    for (uint32_t i = 0; i < kBody; ++i) {
      if (i + 2 < kBody && rnd(6) == 0) {
        const int16_t off = static_cast<int16_t>(1 + rnd(std::min<uint32_t>(3, kBody - i - 1)));
        switch (rnd(4)) {
          case 0:
            w.push_back(beq(src(), src(), off));
            break;
          case 1:
            w.push_back(bne(src(), src(), off));
            break;
          case 2:
            w.push_back(blez(src(), off));
            break;
          default:
            w.push_back(bgtz(src(), off));
            break;
        }
        w.push_back(plain());
        ++i;
        continue;
      }
      w.push_back(plain());
    }
    w.push_back(addiu(s1, s1, -1));
    w.push_back(bne(s1, 0, static_cast<int16_t>(-static_cast<int32_t>(w.size()) - 1)));
    w.push_back(plain());
    return w;
  };
  struct Result {
    uint32_t gpr[32];
    uint64_t cycles, insns, synced, pump, blocks, safepoints;
    uint32_t safepoint_pc;
    uint32_t batch;
    DelayFields fields;
    uint32_t data[64];
    uint32_t code[kBody];
    uint32_t cover[4];
    uint32_t tags[1024];
  };
  auto run = [&](const Case& c, uint32_t seed, bool general) {
    SetUp();
    timer_reset();  // the fixture leaves the root counters running: both runs of a case start them alike
    if (c.counter_target) {
      bus_write32(0x1F801128u, c.counter_target);
      bus_write32(0x1F801124u, 0x58);
      g_next_event_cycle = 0;
    }
    g_overlay_region_floor = 0x30000;  // code and data pages are interpreted
    if (c.load_delay_off) g_load_delay_enabled = 0;
    const std::vector<uint32_t> w = program(seed, c.self_modifying);
    const uint32_t kStart = c.start;
    for (uint32_t i = 0; i < w.size(); ++i) poke32(kStart + 4 * i, w[i]);
    for (uint32_t i = 0; i < 64; ++i) poke32(kData + 4 * i, i * 0x9E3779B9u + seed);
    for (uint32_t i = 0; i < 8; ++i) ctx.gpr[regs[i]] = (seed + i) * 0x85EBCA6Bu;
    ctx.gpr[s0] = kData;
    ctx.gpr[s1] = 12;
    ctx.gpr[s2] = addiu(t0, t0, 5);
    ctx.gpr[s3] = kStart;
    ctx.gpr[s4] = xor_(t1, t1, t2);
    if (c.icache) {
      icache_reset();
      g_icache_enabled = 1;
    }
    g_draw_distance_clamp_active = general ? 1 : 0;
    const uint32_t stop = kStart + 4 * static_cast<uint32_t>(w.size());
    const uint64_t insns0 = g_dirty_ram_insns;
    uint64_t visits0 = 0;
    safepoint_probe_counters(&visits0, nullptr, nullptr, nullptr, nullptr, nullptr);
    uint32_t pc = kStart;
    for (int guard = 0; pc != stop && guard < 100000; ++guard) {
      if (c.deadline_every && g_next_event_cycle > g_guest_cycles + c.deadline_every)
        g_next_event_cycle = g_guest_cycles + c.deadline_every;
      EXPECT_EQ(dispatch_call(&ctx, pc, stop), 1);
      pc = ctx.pc;
    }
    g_draw_distance_clamp_active = 0;
    EXPECT_EQ(pc, stop);
    Result r{};
    std::memcpy(r.gpr, ctx.gpr, sizeof r.gpr);
    r.cycles = g_guest_cycles;
    r.insns = g_dirty_ram_insns - insns0;
    r.synced = g_devices_synced_cycle;
    r.pump = g_pump_mark - insns0;
    r.blocks = g_dirty_ram_blocks;
    safepoint_probe_counters(&r.safepoints, nullptr, nullptr, nullptr, nullptr, nullptr);
    r.safepoints -= visits0;
    r.safepoint_pc = g_safepoint_last_pc;
    r.batch = g_cycle_batch;
    r.fields = DelayFields::of(ctx);
    for (uint32_t i = 0; i < 64; ++i) r.data[i] = peek32(kData + 4 * i);
    for (uint32_t i = 0; i < kBody; ++i) r.code[i] = peek32(kStart + 4 * i);
    for (uint32_t i = 0; i < 4; ++i)
      r.cover[i] = g_capture_planes.plane[CAPTURE_INTERPRETED][((kStart & 0x1FFFFFFFu) >> 7) + i];
    std::memcpy(r.tags, g_icache_tags, sizeof r.tags);
    return r;
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
      const Result a = run(c, seed, true);
      const Result b = run(c, seed, false);
      for (int r = 0; r < 32; ++r) EXPECT_EQ(a.gpr[r], b.gpr[r]) << "r" << r;
      EXPECT_EQ(a.cycles, b.cycles);
      EXPECT_EQ(a.insns, b.insns);
      EXPECT_EQ(a.synced, b.synced) << "devices advanced up to a different cycle";
      EXPECT_EQ(a.pump, b.pump) << "safe points marked at other counts";
      EXPECT_EQ(a.blocks, b.blocks) << "runs ended";
      EXPECT_EQ(a.safepoints, b.safepoints) << "safe points visited";
      EXPECT_EQ(a.safepoint_pc, b.safepoint_pc);
      EXPECT_EQ(a.batch, b.batch);
      a.fields.expect_eq(b.fields);
      EXPECT_EQ(0, std::memcmp(a.data, b.data, sizeof a.data)) << "data";
      EXPECT_EQ(0, std::memcmp(a.code, b.code, sizeof a.code)) << "code";
      EXPECT_EQ(0, std::memcmp(a.cover, b.cover, sizeof a.cover)) << "coverage";
      EXPECT_EQ(0, std::memcmp(a.tags, b.tags, sizeof a.tags)) << "instruction-cache tags";
      if (HasFailure()) return;
    }
  }
}

// ---- render passes -------------------------------------------------------------------

TEST_F(CoreTest, RenderPassRejectsBadRanges) {
  struct Case {
    uint32_t lo, hi;
  } cases[] = {{0x80030000u, 0x80030000u},
               {0x80030000u, 0xA0030100u},
               {0x80030002u, 0x80030100u},
               {0x80030000u, 0x80030102u},
               {0x80030100u, 0x80030000u}};
  for (const Case& c : cases) {
    EXPECT_EQ(render_pass_run_range(&ctx, c.lo, c.hi, 100), 0);
    EXPECT_EQ(g_render_run_result.code, 6u);
    EXPECT_EQ(g_render_run_result.lo, c.lo);
    uint32_t lo = 1, hi = 1;
    render_window_get(&lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0u);
  }
  render_window_set(0x30000, 0x30100);
  EXPECT_EQ(render_pass_run_range(&ctx, 0x80030000u, 0x80030100u, 100), 0);
  EXPECT_EQ(g_render_run_result.code, 6u) << "a window is already set";
  render_window_set(0, 0);
}

TEST_F(CoreTest, RenderPassRunsTheRangeAndCallsOut) {
  use_backend();
  g_overlay_region_floor = 0x50000;  // the callee runs interpreted too
  put(0x80030000u,
      {addiu(t0, t0, 1), jal(0x00050000u), nop, addiu(t0, t0, 1), j(0x00030020u), nop, nop, nop, addiu(t0, t0, 10)});
  put(0x80050000u, {addiu(t1, t1, 5), jr(ra), nop});
  EXPECT_EQ(render_pass_run_range(&ctx, 0x80030000u, 0x80030024u, 1000), 1);
  EXPECT_EQ(ctx.gpr[t0], 12u);
  EXPECT_EQ(ctx.gpr[t1], 5u);
  uint32_t lo = 1, hi = 1;
  render_window_get(&lo, &hi);
  EXPECT_EQ(lo + hi, 0u) << "the window is cleared";
}

TEST_F(CoreTest, RenderPassOverBudgetFails) {
  put(0x80030000u, {addiu(t0, t0, 1), beq(zero, zero, -2), nop});
  EXPECT_EQ(render_pass_run_range(&ctx, 0x80030000u, 0x80030100u, 10), 0);
  EXPECT_EQ(g_render_run_result.code, 4u);
}

// Every other way a render pass can fail leaves its code and where it stopped.
TEST_F(CoreTest, RenderPassFailureCodes) {
  struct Case {
    const char* name;
    std::vector<uint32_t> code;                     // at 0x80030000, the range ends at 0x80030100
    void (*call)(CpuContext*, uint32_t, uint32_t);  // the BIOS backend's call-out
    uint32_t expect_code, expect_pc, expect_ra, expect_returned;
  } cases[] = {
      {"jump_to_nowhere", {jr(t0), nop}, nullptr, 1, 0, 0, 0},
      {"jump_out_is_not_a_call", {mips::j(0x00050000u), nop}, nullptr, 2, 0x80050000u, 0, 0},
      {"first_instruction_refused", {i_type(1, t1, 2, 4)}, nullptr, 5, 0x80030000u, 0, 0},
      {"call_out_escapes",
       {jal(0x00050000u), nop},
       [](CpuContext*, uint32_t, uint32_t) { g_exec_resume_flag = 1; },
       3,
       0x80050000u,
       0x80030008u,
       0},
      {"call_out_returns_elsewhere",
       {jal(0x00050000u), nop},
       [](CpuContext* c, uint32_t, uint32_t) { c->pc = 0x80060000u; },
       7,
       0x80050000u,
       0x80030008u,
       0x80060000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ExecBackendFake f{};
    f.call = c.call;
    exec_backend_fake_set(&f);
    uint32_t a = 0x80030000u;
    for (uint32_t w : c.code) {
      poke32(a, w);
      a += 4;
    }
    EXPECT_EQ(render_pass_run_range(&ctx, 0x80030000u, 0x80030100u, 1000), 0);
    const RenderRunResult& r = g_render_run_result;
    EXPECT_EQ(r.code, c.expect_code);
    EXPECT_EQ(r.pc, c.expect_pc);
    EXPECT_EQ(r.lo, 0x80030000u);
    EXPECT_EQ(r.hi, 0x80030100u);
    EXPECT_EQ(r.ra, c.expect_ra);
    EXPECT_EQ(r.returned_pc, c.expect_returned);
    uint32_t lo = 1, hi = 1;
    render_window_get(&lo, &hi);
    EXPECT_EQ(lo + hi, 0u) << "the window is cleared";
    g_exec_resume_flag = 0;
  }
}

// ---- game entry -------------------------------------------------------------------------

TEST_F(CoreTest, GameEntryCheckpointFiresOnceAtTheEntry) {
  poke32(0x0, 0x11111111u);
  poke32(0xC, 0x22222222u);
  poke32(0x10, 0x33333333u);
  game_entry_arm(0x80020000u);
  put(0x80020000u, {j(0x00100000u), nop});
  dispatch_call(&ctx, 0x80021000u, 0);
  EXPECT_EQ(game_entry_reached(), 0);
  dispatch_call(&ctx, 0x80020000u, 0);
  EXPECT_EQ(game_entry_reached(), 1);
  EXPECT_EQ(peek32(0x0), 0u);
  EXPECT_EQ(peek32(0xC), 0u);
  EXPECT_EQ(peek32(0x10), 0x33333333u) << "only the low 16 bytes are cleared";
  EXPECT_EQ(game_entry_set(0), 0);
  game_entry_arm(0);
  dispatch_call(&ctx, 0x80020000u, 0);
  EXPECT_EQ(game_entry_reached(), 0) << "not armed";
}

TEST(DispatchHelpers, ResumablePcs) {
  EXPECT_EQ(guest_pc_is_resumable(0), 0);
  EXPECT_EQ(guest_pc_is_resumable(0x80000048u), 0);
  EXPECT_NE(guest_pc_is_resumable(0x80010000u), 0);
}

}  // namespace
}  // namespace guestmachine
