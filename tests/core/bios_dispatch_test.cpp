// The BIOS dispatcher over a hand-made module: key folding and home
// addresses, table hits and stubs, the kernel-bless gate, the shell window
// before and after the game entry, the call trampolines, the hooks, the stop
// PC and the bail-outs.
#include "core/bios_dispatch.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "core/bios_hook.h"
#include "core/guest_machine_fixture.h"
#include "overlay/biosmod.h"

namespace {

using guestmachine::CoreTest;

// ---- the module ------------------------------------------------------------------------

// What a row's code does when it runs; the log records (key, ctx->pc on entry).
std::map<uint32_t, std::function<void(CpuContext*)>> g_behaviour;
struct Hit {
  uint32_t key;
  uint32_t entry_pc;
  bool operator==(const Hit&) const = default;
};
std::vector<Hit> g_log;

template <uint32_t Key>
void row_code(CpuContext* ctx) {
  g_log.push_back({Key, ctx->pc});
  auto it = g_behaviour.find(Key);
  if (it != g_behaviour.end()) it->second(ctx);
}

// Resume label 0x548 inside the kernel function 0x540.
void stub_548(CpuContext* ctx) {
  ctx->pc = 0xBFC1E51Cu;
  row_code<0x540>(ctx);
}

constexpr uint32_t kRomTargetA = 0x1FC00100u;
constexpr uint32_t kShellKey = 0x1FC0A500u;

const BiosDispatchRow kRows[] = {
    {0xB0, row_code<0xB0>},
    {0x540, row_code<0x540>},
    {0x548, stub_548},
    {0x600, row_code<0x600>},
    {0x700, row_code<0x700>},
    {0x800, row_code<0x800>},
    {0x900, row_code<0x900>},
    {0x1FC00000u, row_code<0x1FC00000u>},
    {kRomTargetA, row_code<kRomTargetA>},
    {kShellKey, row_code<kShellKey>},
};

const BiosDispatchTable kTable = {
    kRows, static_cast<uint32_t>(std::size(kRows)), 0x1FC1E4D4u, 0x500, 0x46A0, kShellKey, 0x30000, 0x13D44};

const BiosImageDescriptor kDescriptor = {0x500, 0x4BA0, 0x1E4D4, 0x30000, 0, 0x80000, 0, 0, "", "TESTBIOS", 0};
const BiosBlockSpan kSpans[] = {{0x540, 0x540, 0x600}, {0x548, 0x540, 0x600}, {0x600, 0x600, 0x700},
                                {0x700, 0x700, 0x800}, {0x800, 0x800, 0x900}, {0x900, 0x900, 0x940}};

void run(CpuContext* ctx, uint32_t pc) {
  bios_dispatch_table(&kTable, ctx, pc, 0);
}
void call(CpuContext* ctx, uint32_t pc, uint32_t ret) {
  bios_dispatch_table(&kTable, ctx, pc, ret);
}
const BiosModule kModule = {&kDescriptor, run, call, kSpans, static_cast<uint32_t>(std::size(kSpans)), nullptr, 0};

// Leaves the run (pc 0) or goes on at a PC.
auto to(uint32_t pc) {
  return [pc](CpuContext* ctx) { ctx->pc = pc; };
}

class BiosDispatch : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    g_behaviour.clear();
    g_log.clear();
    biosmod_registry_reset();
    ASSERT_TRUE(biosmod_activate(&kModule));
    bios_call_hook_reset();
    // The kernel's RAM words equal their ROM copy.
    std::memset(g_bios_rom + 0x1E4D4, 0, 0x46A0);
    g_dispatch_static_hits = 0;
    g_current_func = 0;
    g_bail_first = g_bail_flattened = g_bail_resolved = 0;
    ctx.gpr[29] = 0x801FFF00u;
  }
  void TearDown() override {
    bios_call_hook_reset();
    biosmod_registry_reset();
    g_behaviour.clear();
    CoreTest::TearDown();
  }
  // The clock including charges still collected in the batch.
  static uint64_t clock() { return g_guest_cycles + g_cycle_batch; }
};

TEST(BiosDispatchKey, FoldsMirrorsAndCopiesAndNamesTheHome) {
  struct Case {
    uint32_t pc, key, home;
  } cases[] = {
      {0x80000548u, 0x548, 0x548},              // kernel code through KSEG0
      {0x00000548u, 0x548, 0x548},              // kernel code at home
      {0x80200548u, 0x548, 0x548},              // a RAM mirror (2 MiB)
      {0xBFC1E51Cu, 0x548, 0x548},              // the same word in the ROM image
      {0x1FC1E4D4u, 0x500, 0x500},              // first kernel word of the image
      {0xBFC22B74u, 0x1FC22B74u, 0xBFC22B74u},  // one past the kernel words
      {0x80030000u, kShellKey, 0x80030000u},    // the shell's RAM copy
      {0xA0043D40u, 0x1FC1E240u, 0x80043D40u},  // last shell word
      {0x80043D44u, 0x43D44, 0},                // one past the shell: plain RAM
      {0xBFC0A500u, kShellKey, 0x80030000u},    // the shell's ROM copy
      {0xBFC00000u, 0x1FC00000u, 0xBFC00000u},  // reset vector
      {0x9FC00180u, 0x1FC00180u, 0xBFC00180u},  // ROM through KSEG0
      {0x1F801810u, 0x1F801810u, 0},            // I/O: no home
      {0x00010000u, 0x10000, 0},                // game RAM: no home
  };
  for (const Case& c : cases) {
    const uint32_t key = bios_dispatch_key(&kTable, c.pc);
    EXPECT_EQ(key, c.key) << std::hex << c.pc;
    EXPECT_EQ(bios_dispatch_home(&kTable, key), c.home) << std::hex << c.pc;
  }
  // With 8 MiB of RAM the mirror at 2 MiB is RAM of its own.
  const uint32_t mask = g_ram_mask;
  g_ram_mask = 0x7FFFFF;
  EXPECT_EQ(bios_dispatch_key(&kTable, 0x80200548u), 0x200548u);
  g_ram_mask = mask;
}

// The row lookup turns keys outside the rows away before its search; held
// against a plain search of the same rows over every row key and its
// neighbours, the ends of the key space and random keys, for tables whose
// widest empty stretch lies in different places (and one with no rows).
TEST(BiosDispatchRows, LookupMatchesAPlainSearchOfTheRows) {
  const BiosDispatchRow edge_rows[] = {{0, row_code<0>},
                                       {0x10, row_code<0x10>},
                                       {0x7FFFFFFFu, row_code<0x7FFFFFFFu>},
                                       {0x80000000u, row_code<0x80000000u>},
                                       {0xFFFFFFFFu, row_code<0xFFFFFFFFu>}};
  const BiosDispatchRow one_row[] = {{0x4810, row_code<0x4810>}};
  const BiosDispatchTable edges = {edge_rows, 5, 0, 0, 0, 0, 0, 0};
  const BiosDispatchTable one = {one_row, 1, 0, 0, 0, 0, 0, 0};
  const BiosDispatchTable empty = {nullptr, 0, 0, 0, 0, 0, 0, 0};
  std::mt19937 rng(77);
  for (int pass = 0; pass < 2; ++pass) {  // the second pass finds each table's bounds again
    for (const BiosDispatchTable* t : {&kTable, &edges, &one, &empty}) {
      std::vector<uint32_t> keys = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x124E0, 0x8497C};
      for (uint32_t i = 0; i < t->row_count; ++i)
        for (uint32_t d : {0u, 1u, 0xFFFFFFFFu}) keys.push_back(t->rows[i].key + d);
      for (int i = 0; i < 2000; ++i) keys.push_back(rng() >> (rng() & 31));
      for (uint32_t key : keys) {
        const BiosDispatchRow* end = t->rows + t->row_count;
        const BiosDispatchRow* plain =
            std::lower_bound(t->rows, end, key, [](const BiosDispatchRow& r, uint32_t k) { return r.key < k; });
        const BiosDispatchRow* want = plain != end && plain->key == key ? plain : nullptr;
        ASSERT_EQ(bios_dispatch_find_row(t, key), want) << std::hex << "key " << key << " rows " << t->row_count;
      }
    }
  }
}

TEST_F(BiosDispatch, KernelLabelThroughKseg0AndThroughTheRomWordRunsItsStub) {
  for (uint32_t pc : {0x80000548u, 0xBFC1E51Cu}) {
    g_log.clear();
    g_behaviour[0x540] = to(0);
    run(&ctx, pc);
    EXPECT_EQ(g_log, (std::vector<Hit>{{0x540, 0xBFC1E51Cu}})) << std::hex << pc << ": resumed at the label";
    EXPECT_EQ(g_current_func, 0x548u);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(g_dispatch_depth, 0);
  }
  EXPECT_EQ(g_dispatch_static_hits, 2u);
  // The PC named the code through another segment than its home: the kind of
  // dispatch the segment-miss log records.
  EXPECT_GE(bios_dispatch_home(&kTable, 0x548) ^ 0x80000548u, 0x20000000u);
}

TEST_F(BiosDispatch, RunFollowsThePcsTheCodeLeavesUntilZero) {
  g_behaviour[0x1FC00000u] = to(0x80000600u);
  g_behaviour[0x600] = to(0xBFC00100u);
  g_behaviour[kRomTargetA] = to(0);
  run(&ctx, 0xBFC00000u);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x1FC00000u, 0}, {0x600, 0}, {kRomTargetA, 0}}));
  EXPECT_EQ(g_current_func, kRomTargetA);
  EXPECT_EQ(g_dispatch_static_hits, 3u);
}

TEST_F(BiosDispatch, KernelFunctionChangedInRamIsNotRunCompiled) {
  // RAM 0x700.. now differs from the ROM copy: the function there is
  // interpreted (the store also marked the kernel page), it returns to ra.
  bus_write32(0x80000700u, mips::jr(mips::ra));
  bus_write32(0x80000704u, mips::nop);
  g_behaviour[0x600] = [](CpuContext* c) {
    c->gpr[31] = 0x80000900u;
    c->pc = 0x80000700u;
  };
  g_behaviour[0x900] = to(0);
  run(&ctx, 0x80000600u);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x600, 0}, {0x900, 0}}));
  KernelBlessStats s{};
  kernel_bless_stats(&s);
  EXPECT_EQ(s.mismatch, 1u);
  EXPECT_EQ(s.clean, 2u);
  EXPECT_GT(g_dirty_ram_blocks, 0u) << "0x700 ran interpreted";
}

TEST_F(BiosDispatch, KeyBetweenRowsGoesToTheDispatcherOfTheGameCode) {
  ExecBackendFake f{};
  f.compiled_pc = 0x80010000u;  // key 0x10000: no row
  f.compiled_fn = [](CpuContext* c) { c->pc = 0x80000800u; };
  exec_backend_fake_set(&f);
  g_behaviour[0x800] = to(0);
  run(&ctx, 0x80010000u);
  EXPECT_EQ(exec_backend_fake_counts().game_dispatches, 1u);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x800, 0}}));
  EXPECT_EQ(g_dispatch_static_hits, 1u);
}

TEST_F(BiosDispatch, KeyThatNothingRunsGoesToTheDispatchMiss) {
  // Key 0x580 (inside the function 0x540, not a label) on a clean page: the
  // interpreted-run dispatcher declines; the miss follows the jump there.
  poke32(0x580, mips::j(0x900));
  g_behaviour[0x900] = to(0);
  run(&ctx, 0x80000580u);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x900, 0}}));
  EXPECT_EQ(g_dirty_ram_blocks, 0u);
}

// The shell's RAM window runs the shell's compiled code until the game was
// entered, unless RAM there holds the game's own (registered) code.
TEST_F(BiosDispatch, ShellWindowBeforeAndAfterTheGameEntry) {
  static uint8_t image[0x100];
  for (uint32_t i = 0; i < sizeof image; ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
  ram_code_image_register(0x30000, image, sizeof image);
  struct Case {
    bool entered;
    bool ram_holds_game;
    bool shell_runs;
  } cases[] = {{false, false, true}, {false, true, false}, {true, false, false}};
  for (const Case& c : cases) {
    ram_tracking_reset_on_load();  // forget the verdicts of the last case
    for (uint32_t i = 0; i < sizeof image; i += 4) {
      uint32_t w;
      std::memcpy(&w, image + i, 4);
      bus_write32(0x80030000u + i, c.ram_holds_game ? w : ~w);  // guest stores, as a loader would
    }
    g_game_entered = c.entered ? 1 : 0;
    ExecBackendFake f{};
    f.compiled_pc = 0x80030000u;
    f.compiled_fn = [](CpuContext* cx) { cx->pc = 0; };
    exec_backend_fake_set(&f);
    g_log.clear();
    g_behaviour[kShellKey] = to(0);
    run(&ctx, 0x80030000u);
    EXPECT_EQ(!g_log.empty(), c.shell_runs) << c.entered << c.ram_holds_game;
    EXPECT_EQ(exec_backend_fake_counts().game_dispatches, c.shell_runs ? 0u : 1u) << c.entered << c.ram_holds_game;
  }
  g_game_entered = 0;
  // No text image for the tests that follow.
  static uint8_t none[4];
  ram_code_image_register(0x1FF000, none, sizeof none);
}

TEST_F(BiosDispatch, CallTrampolinesRunInPlaceWithTheirCharges) {
  struct Case {
    const char* name;
    uint32_t w[4];
    uint32_t cycles;  // 0: not a trampoline
  } cases[] = {
      {"lui/addiu/jr/nop", {mips::lui(mips::t0, 0x8000), mips::addiu(mips::t0, mips::t0, 0x600), 0x01000008u, 0}, 4},
      {"addiu/jr/nop/0", {mips::addiu(mips::t0, mips::zero, 0x600), 0x01000008u, 0, 0}, 3},
      {"fourth word not 0", {mips::addiu(mips::t0, mips::zero, 0x600), 0x01000008u, 0, 1}, 0},
      {"jr of another register", {mips::addiu(mips::t0, mips::zero, 0x600), mips::jr(mips::t1), 0, 0}, 0},
  };
  for (const Case& c : cases) {
    put(0xB0, {c.w[0], c.w[1], c.w[2], c.w[3]});
    g_log.clear();
    g_behaviour[0x600] = to(0);
    g_behaviour[0xB0] = to(0);
    ctx.gpr[mips::t0] = 0x1234;
    ctx.delay_slots[mips::t0] = 2;  // a load shadow on t0 that the trampoline ends
    const uint64_t before = clock();
    run(&ctx, 0x800000B0u);
    if (c.cycles) {
      const uint32_t target = c.cycles == 4 ? 0x80000600u : 0x600u;
      EXPECT_EQ(ctx.gpr[mips::t0], target) << c.name;
      EXPECT_EQ(g_log, (std::vector<Hit>{{0x600, 0}})) << c.name;
      EXPECT_EQ(clock() - before, c.cycles) << c.name;
      EXPECT_EQ(ctx.delay_slots[mips::t0], 0u) << c.name;
    } else {
      EXPECT_EQ(ctx.gpr[mips::t0], 0x1234u) << c.name;
      EXPECT_EQ(g_log, (std::vector<Hit>{{0xB0, 0}})) << c.name << ": dispatched as usual";
      EXPECT_EQ(clock() - before, 0u) << c.name;
    }
  }
  // 0xc0 is a trampoline too; 0xd0 is not.
  put(0xC0, {mips::addiu(mips::t0, mips::zero, 0x700), 0x01000008u, 0, 0});
  g_behaviour[0x700] = to(0);
  g_log.clear();
  run(&ctx, 0xA00000C0u);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x700, 0}}));
}

std::vector<uint32_t> g_hook_pcs;
int answering_hook(CpuContext* ctx, uint32_t pc) {
  g_hook_pcs.push_back(pc);
  if (pc != 0xA0) return 0;
  ctx->gpr[mips::v0] = 42;
  return 1;
}

TEST_F(BiosDispatch, CallHookServesTheCallAndReturnsToRa) {
  put(0xA0, {mips::addiu(mips::t0, mips::zero, 0x600), 0x01000008u, 0, 0});
  g_hook_pcs.clear();
  g_bios_call_hook = answering_hook;
  ctx.gpr[31] = 0x80000800u;
  g_behaviour[0x800] = to(0);
  const uint64_t before = clock();
  run(&ctx, 0x800000A0u);
  EXPECT_EQ(g_hook_pcs, (std::vector<uint32_t>{0xA0, 0x800})) << "the hook sees every physical PC";
  EXPECT_EQ(ctx.gpr[mips::v0], 42u);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x800, 0}})) << "no trampoline: straight back to ra";
  EXPECT_EQ(clock() - before, 0u);
  // A call the hook declines runs as usual.
  g_log.clear();
  g_behaviour[0x600] = to(0);
  run(&ctx, 0x80000600u);
  EXPECT_EQ(g_hook_pcs.back(), 0x600u);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x600, 0}}));
}

// The stock call hook is offered the call vectors and the shell's entry and
// nothing else: its trace holds exactly the A0 and B0 calls and the boot skip
// of the run, in order, while the kernel functions between them run as usual.
TEST_F(BiosDispatch, StockCallHookSeesTheVectorsAndTheShellEntry) {
  bios_call_hooks_config(0, 1);  // the boot skip on, the event calls left to the BIOS
  ASSERT_EQ(g_bios_call_hook, &bios_call_hook);
  put(0xA0, {mips::addiu(mips::t0, mips::zero, 0x600), 0x01000008u, 0, 0});
  g_behaviour[0x600] = to(0xB0);
  g_behaviour[0xB0] = to(0x30000);  // the BIOS's B0 code calls the shell
  g_behaviour[0x800] = to(0);
  ctx.gpr[31] = 0x80000800u;
  ctx.gpr[9] = 0x3B;
  run(&ctx, 0x800000A0u);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x600, 0}, {0xB0, 0}, {0x800, 0}})) << "the boot skip returned to ra";
  ASSERT_EQ(hle_dump_ring(), 3u);
  const uint32_t vecs[] = {0xA0, 0xB0, 0x30000};
  const uint8_t routes[] = {BIOS_ROUTE_BIOS, BIOS_ROUTE_BIOS, BIOS_ROUTE_BOOT_SKIP};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hle_dump_helper(i)->vec, vecs[i]) << i;
    EXPECT_EQ(hle_dump_helper(i)->route, routes[i]) << i;
  }
}

// bios_call: the stop PC with the entry stack pointer ends the call; with
// another stack pointer it was reached by a nested call and is dispatched.
TEST_F(BiosDispatch, StopPcEndsTheCallOnlyWithTheEntryStackPointer) {
  constexpr uint32_t kStop = 0x80000900u;
  struct Case {
    const char* name;
    uint32_t sp0, nested_sp;
    bool ends_at_first_arrival;
  } cases[] = {
      {"same stack", 0x801FFF00u, 0x801FFF00u, true},
      {"recursive call", 0x801FFF00u, 0x801FFEE0u, false},
      {"scratchpad to RAM stack", 0x1F800200u, 0x801FFEE0u, true},
      {"RAM to scratchpad stack", 0x801FFF00u, 0x1F8003F0u, true},
      {"within the scratchpad", 0x1F800200u, 0x1F8001F0u, false},
  };
  for (const Case& c : cases) {
    g_log.clear();
    ctx.gpr[29] = c.sp0;
    const uint32_t sp0 = c.sp0;
    const uint32_t nested = c.nested_sp;
    g_behaviour[0x700] = [nested](CpuContext* x) {
      x->gpr[29] = nested;
      x->gpr[31] = kStop;
      x->pc = kStop;
    };
    g_behaviour[0x900] = [sp0](CpuContext* x) {
      x->gpr[29] = sp0;
      x->pc = kStop;
    };
    call(&ctx, 0x80000700u, kStop);
    EXPECT_EQ(ctx.pc, 0u) << c.name;
    EXPECT_EQ(g_dispatch_depth, 0) << c.name;
    if (c.ends_at_first_arrival) {
      EXPECT_EQ(g_log, (std::vector<Hit>{{0x700, 0}})) << c.name;
    } else {
      EXPECT_EQ(g_log, (std::vector<Hit>{{0x700, 0}, {0x900, 0}})) << c.name;
      EXPECT_EQ(ctx.gpr[29], sp0) << c.name;
    }
  }
}

TEST_F(BiosDispatch, ZeroPcWithRaAtTheStopIsANormalReturn) {
  g_behaviour[0x700] = [](CpuContext* x) {
    x->gpr[31] = 0x80000900u;
    x->pc = 0;
  };
  call(&ctx, 0x80000700u, 0x80000900u);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x700, 0}}));
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_bail_first, 0u);
}

TEST_F(BiosDispatch, BailOutAtTheOutermostDispatcherResumesAtRa) {
  // The call leaves pc 0 without returning to its stop: resume at ra.
  g_behaviour[0x700] = [](CpuContext* x) {
    x->gpr[31] = 0x80000800u;
    x->pc = 0;
  };
  g_behaviour[0x800] = to(0x80000900u);
  call(&ctx, 0x80000700u, 0x80000900u);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x700, 0}, {0x800, 0}}));
  EXPECT_EQ(g_bail_first, 1u);
  EXPECT_EQ(g_bail_flattened, 1u);
  EXPECT_EQ(g_exec_resume_flag, 0);
  EXPECT_EQ(ctx.pc, 0u);
}

TEST_F(BiosDispatch, NestedBailOutTravelsToTheOutermostDispatcher) {
  int32_t flag_seen_by_caller = -1;
  int32_t depth_seen_by_caller = -1;
  // 0x600 calls 0x700 through a nested dispatcher (stop 0x80000610); 0x700
  // leaves pc 0 with ra elsewhere.
  g_behaviour[0x600] = [&](CpuContext* x) {
    x->gpr[31] = 0x80000610u;
    call(x, 0x80000700u, 0x80000610u);
    flag_seen_by_caller = g_exec_resume_flag;
    depth_seen_by_caller = g_dispatch_depth;
  };
  g_behaviour[0x700] = [](CpuContext* x) {
    x->gpr[31] = 0x80000800u;
    x->pc = 0;
  };
  g_behaviour[0x800] = to(0);
  run(&ctx, 0x80000600u);
  EXPECT_EQ(flag_seen_by_caller, 1) << "the nested dispatcher returned at once with the flag set";
  EXPECT_EQ(depth_seen_by_caller, 1);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x600, 0}, {0x700, 0}, {0x800, 0}}));
  EXPECT_EQ(g_bail_first, 1u);
  EXPECT_EQ(g_bail_flattened, 1u);
  EXPECT_EQ(g_bail_resolved, 0u);
  EXPECT_EQ(g_exec_resume_flag, 0);
  EXPECT_EQ(g_dispatch_depth, 0);
}

TEST_F(BiosDispatch, BailOutArrivingAtTheStopIsResolved) {
  g_behaviour[0x700] = [](CpuContext* x) {
    g_exec_resume_flag = 1;
    x->pc = 0x80000900u;
  };
  call(&ctx, 0x80000700u, 0x80000900u);
  EXPECT_EQ(g_bail_resolved, 1u);
  EXPECT_EQ(g_exec_resume_flag, 0);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_log.size(), 1u);
}

// A program that ends from inside a nested call leaves pc 0 with ra 0: the
// escape travels to the outermost dispatcher, which has nothing to resume and
// ends the run without dispatching PC 0; nothing after the nested call runs.
TEST_F(BiosDispatch, NestedEscapeToPcZeroEndsTheOutermostRun) {
  g_behaviour[0x600] = [](CpuContext* x) {
    x->gpr[31] = 0x80000610u;
    call(x, 0x80000700u, 0x80000610u);
    // Compiled code goes on only when no escape is unwinding.
    if (!g_exec_resume_flag) x->pc = 0x80000800u;
  };
  g_behaviour[0x700] = [](CpuContext* x) {
    x->gpr[31] = 0;
    x->pc = 0;
  };
  run(&ctx, 0x80000600u);
  EXPECT_EQ(g_log, (std::vector<Hit>{{0x600, 0}, {0x700, 0}})) << "nothing after the call ran";
  EXPECT_EQ(g_bail_first, 1u);
  EXPECT_EQ(g_bail_flattened, 1u);
  EXPECT_EQ(g_exec_resume_flag, 0);
  EXPECT_EQ(g_dispatch_depth, 0);
  EXPECT_EQ(ctx.pc, 0u);
}

}  // namespace
