// Hook tables and hook dispatch with test plug-ins registered here: the order
// in which entry hooks run and what stops them, the counts the execution core
// reads, the hook context around every run (nested runs included), the
// netplay own view's observer mode, dispatch hooks, site hooks and VBlank.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bus.h"
#include "mods/plugin/mod_hooks.h"
#include "mods/plugin/mod_memory.h"
#include "mods/runtime/mod_state.h"

namespace {

using QuillruneV4::ModPluginBinding;

// Hooks are plain function pointers without user data, so they report through this global. Entries
// are appended in the order the code ran, and SetUp empties it.
std::vector<std::string> g_log;

// What the running code saw of the hook context.
std::string seen() {
  const ModRuntimeState& s = mod_state();
  // Gives the current binding's package id or "-", then "+" while mod_hook_running() holds:
  // "pkg1+" inside an entry hook, "pkg1" inside a VBlank handler.
  return std::string(s.hook_binding ? s.hook_binding->package_id : "-") + (mod_hook_running() ? "+" : "");
}

void pre_a(CpuContext*, uint32_t) { g_log.push_back("a:" + seen()); }
void pre_b(CpuContext*, uint32_t) { g_log.push_back("b:" + seen()); }
void pre_handles(CpuContext* ctx, uint32_t) {
  // The completion call both asks and acts: when it is accepted the call counts as handled, so the
  // dispatcher stops here, returns 1 and resumes at ra.
  g_log.push_back(std::string("h:") + (mod_hook_complete_call(ctx) ? "done" : "refused"));
}
// A replacement answers through its return value: 0 leaves the call to the next record and finally
// to the function, 1 claims it.
int repl_declines(CpuContext*, uint32_t) {
  g_log.push_back("r0:" + seen());
  return 0;
}
int repl_takes(CpuContext*, uint32_t) {
  g_log.push_back("r1:" + seen());
  return 1;
}

// One registration of a case. Exactly one of pre and repl is set; the test loop registers an entry
// hook when pre is non-null and a replacement otherwise.
struct Plug {
  const char* id;
  EntryPreHook pre;
  EntryReplacement repl;
  uint32_t pc;
};

// Gives the tests a fresh registry, tables, runtime state and log, which are all process-wide. A
// test registers plug-ins by id, binds them into the plan, builds the tables and then dispatches;
// registrations whose id the plan does not name stay out of the tables.
class ModHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    mod_plugin_registry_clear();
    mod_clear_hook_tables();
    mod_state() = ModRuntimeState{};
    mod_state().activated = true;
    // Without plan.ok the build makes no records, as the end of the counts test shows.
    mod_state().plan.ok = true;
    g_log.clear();
    std::memset(&ctx_, 0, sizeof ctx_);
    // ra and pc get different values so that a test can tell a handled call, which resumes at
    // 0x80001234, from one that left pc at 0x5555.
    ctx_.gpr[31] = 0x80001234u;
    ctx_.pc = 0x5555u;
    std::memcpy(saved_ram_, bus_ram_base() + kRam, sizeof saved_ram_);
  }
  void TearDown() override {
    // Hook records point at the bindings inside the plan, so the tables go before the state that
    // owns those bindings is replaced.
    mod_clear_hook_tables();
    mod_state() = ModRuntimeState{};
    mod_plugin_registry_clear();
    std::memcpy(bus_ram_base() + kRam, saved_ram_, sizeof saved_ram_);
    bus_ram_8mb_clear();
  }
  // Binds plug-ins p1, p2, ... to packages pkg1, pkg2, ... in plan order.
  void bind(size_t count, bool host_output = false) {
    // Only the first binding can be host output. Call this before mod_build_hook_tables(): the
    // records keep pointers into plan.plugins, and a later push_back may move its elements.
    for (size_t i = 1; i <= count; ++i) {
      ModPluginBinding b;
      b.plugin_id = "p" + std::to_string(i);
      b.package_id = "pkg" + std::to_string(i);
      b.feature_id = "f";
      b.netplay_host_output = host_output && i == 1;
      mod_state().plan.plugins.push_back(b);
    }
  }
  // RAM offset of guest address 0x80012000, where the tests put the hooked words; the 64 bytes
  // from here are saved and restored around a test.
  static constexpr uint32_t kRam = 0x12000u;
  CpuContext ctx_;
  uint8_t saved_ram_[64];
};

TEST_F(ModHooks, EntryHooksRunInPlanOrderUntilOneHandlesTheCall) {
  struct Case {
    const char* what;
    std::vector<Plug> plugs;
    uint32_t dispatched;
    std::vector<std::string> log;
    int result;
  };
  const std::vector<Case> cases = {
      {"both pre-hooks run, the function runs",
       {{"p1", pre_a, nullptr, 0x80010000u}, {"p2", pre_b, nullptr, 0x80010000u}},
       0x80010000u,
       {"a:pkg1+", "b:pkg2+"},
       0},
      {"a handled first hook skips the second and the function",
       {{"p1", pre_handles, nullptr, 0x80010000u}, {"p2", pre_b, nullptr, 0x80010000u}},
       0x80010000u,
       {"h:done"},
       1},
      {"a replacement answering 0 falls through to the next record",
       {{"p1", nullptr, repl_declines, 0x80010000u}, {"p2", pre_b, nullptr, 0x80010000u}},
       0x80010000u,
       {"r0:pkg1+", "b:pkg2+"},
       0},
      {"a replacement answering 1 skips the rest",
       {{"p1", nullptr, repl_takes, 0x80010000u}, {"p2", pre_b, nullptr, 0x80010000u}},
       0x80010000u,
       {"r1:pkg1+"},
       1},
      {"KSEG0 and KUSEG name one function", {{"p1", pre_a, nullptr, 0x80010000u}}, 0x00010000u, {"a:pkg1+"}, 0},
      {"KUSEG and KSEG1 name one function", {{"p1", pre_a, nullptr, 0x00010000u}}, 0xA0010000u, {"a:pkg1+"}, 0},
      {"another function runs nothing", {{"p1", pre_a, nullptr, 0x80010000u}}, 0x80010004u, {}, 0},
  };
  for (const Case& c : cases) {
    // gtest calls SetUp once per test, so it is repeated here: otherwise registrations, bindings
    // and log entries of one case would carry over into the next.
    SetUp();
    for (const Plug& p : c.plugs) {
      const bool registered = p.pre ? mod_register_entry_hook(p.id, p.pc, p.pre)
                                    : mod_register_entry_replacement(p.id, p.pc, p.repl);
      ASSERT_TRUE(registered) << c.what;
    }
    bind(c.plugs.size());
    mod_build_hook_tables();
    EXPECT_EQ(g_mod_dispatch_hooks_registered, static_cast<int32_t>(c.plugs.size())) << c.what;
    EXPECT_EQ(mod_dispatch_hook(&ctx_, c.dispatched), c.result) << c.what;
    EXPECT_EQ(g_log, c.log) << c.what;
    EXPECT_EQ(ctx_.pc, c.result ? 0x80001234u : 0x5555u) << c.what << ": the resume PC is ra only when handled";
    EXPECT_EQ(mod_state().hook_binding, nullptr) << c.what;
    EXPECT_FALSE(mod_hook_running()) << c.what;
  }
}

TEST_F(ModHooks, CountsFollowTheTablesAndAnEmptyPlanBuildsNothing) {
  ASSERT_TRUE(mod_register_entry_hook("p1", 0x80010000u, pre_a));
  ASSERT_TRUE(mod_register_entry_hook("p1", 0x80020000u, pre_b));
  ASSERT_TRUE(mod_register_dispatch_hook("p1", 0x8F000010u, pre_a));
  ASSERT_TRUE(mod_register_keyed_hook("p1", 0x80012000u, 0x24020001u, pre_a));
  // No plan in this test names this id, so its hook must be missing from the counts of both
  // builds.
  ASSERT_TRUE(mod_register_entry_hook("unbound", 0x80030000u, pre_a));
  bus_ram_8mb_set(1);
  mod_build_hook_tables();
  EXPECT_EQ(g_mod_dispatch_hooks_registered, 0) << "nothing is bound";
  EXPECT_EQ(g_mod_ram_patch_count, 0u);
  EXPECT_EQ(g_mod_site_hook_count, 0);
  bus_ram_size_apply();
  EXPECT_EQ(bus_ram_size(), 0x200000u) << "the build resets what features configure";

  // A plug-in bound by two features brings its hooks twice.
  bind(1);
  mod_state().plan.plugins.push_back(mod_state().plan.plugins.front());
  mod_build_hook_tables();
  // Two entry hooks times two bindings make 4 records; the dispatch hook is not among them. The
  // single keyed hook counts twice in the same way.
  EXPECT_EQ(g_mod_dispatch_hooks_registered, 4);
  EXPECT_EQ(g_mod_ram_patch_count, 2u);
  EXPECT_EQ(g_mod_site_hook_count, 2);
  const std::vector<ModHookRecord>& t = mod_entry_hook_table();
  ASSERT_EQ(t.size(), 4u);
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LE(t[i - 1].guest_pc, t[i].guest_pc);
  EXPECT_EQ(t[0].owner, &mod_state().plan.plugins[0]) << "equal addresses keep binding order";
  EXPECT_EQ(t[1].owner, &mod_state().plan.plugins[1]);

  mod_clear_hook_tables();
  EXPECT_EQ(g_mod_dispatch_hooks_registered, 0);
  EXPECT_EQ(g_mod_ram_patch_count, 0u);
  EXPECT_EQ(g_mod_site_hook_count, 0);
  EXPECT_EQ(mod_dispatch_hook(&ctx_, 0x80010000u), 0);
  EXPECT_TRUE(g_log.empty());

  // An inactive runtime builds nothing either.
  mod_state().plan.ok = false;
  mod_build_hook_tables();
  EXPECT_EQ(g_mod_dispatch_hooks_registered, 0);
}

// Feature handlers, VBlank handlers, dispatch hooks and site hooks run with
// their binding current but are not entry hooks.
void feature_handler() { g_log.push_back("feature:" + seen()); }
void vblank_handler() { g_log.push_back("vblank:" + seen()); }
void dispatch_hook(CpuContext* ctx, uint32_t pc) {
  g_log.push_back("dispatch:" + seen() + (mod_hook_complete_call(ctx) ? ":can-complete" : ""));
  ctx->gpr[2] = pc;
}
void site_hook(CpuContext* ctx, uint32_t) {
  g_log.push_back("site:" + seen() + (mod_hook_complete_call(ctx) ? ":can-complete" : ""));
  // A deliberate write to register 0, which the code that runs site hooks must undo.
  ctx->gpr[0] = 99;
}

TEST_F(ModHooks, EveryRunOfPluginCodeHasItsBindingAndLeavesTheContextAsItFoundIt) {
  ASSERT_TRUE(mod_register_feature_handler("p1", feature_handler));
  ASSERT_TRUE(mod_register_vblank_handler("p1", vblank_handler));
  ASSERT_TRUE(mod_register_dispatch_hook("p1", 0x8F000010u, dispatch_hook));
  ASSERT_TRUE(mod_register_keyed_hook("p1", 0x80012000u, 0x24020001u, site_hook));
  ASSERT_TRUE(mod_register_entry_hook("p2", 0x80010000u, pre_a));
  bind(2);
  mod_build_hook_tables();
  // Feature handlers run during the build itself, with their binding current but no "+".
  EXPECT_EQ(g_log, (std::vector<std::string>{"feature:pkg1"}));
  EXPECT_EQ(mod_state().hook_binding, nullptr);

  g_log.clear();
  const uint64_t vblanks = g_mod_vblank_count;
  mod_vblank_hooks();
  EXPECT_EQ(g_mod_vblank_count, vblanks + 1);
  // 0xAF000010 and the registered 0x8F000010 share the low 29 bits, 0x0F000010. So does 0xCF000010
  // below, which must still be refused: masking alone is not enough, the segment counts too.
  EXPECT_EQ(mod_call_entry_hooks(&ctx_, 0xAF000010u), 1);
  EXPECT_EQ(ctx_.pc, 0x80001234u);
  EXPECT_EQ(ctx_.gpr[2], 0xAF000010u) << "the hook sees the PC as the caller passed it";
  EXPECT_EQ(mod_call_entry_hooks(&ctx_, 0x8F000014u), 0) << "no hook there";
  EXPECT_EQ(mod_call_entry_hooks(&ctx_, 0xCF000010u), 0) << "KSEG2 is never a dispatch";

  const uint32_t word = 0x24020001u;
  std::memcpy(bus_ram_base() + kRam, &word, 4);
  ctx_.pc = 0x4444u;
  // A site hook needs both the word about to run and the word now in RAM to be the registered one.
  // Of the three calls here the first alone qualifies, so the log has one "site" entry; it lacks
  // ":can-complete" because a site hook cannot complete a call.
  mod_site_hook(&ctx_, 0x80012000u, word);
  EXPECT_EQ(ctx_.gpr[0], 0u) << "register 0 stays 0";
  mod_site_hook(&ctx_, 0x80012000u, 0x24020002u);  // another word about to run
  const uint32_t other = 0x24020002u;
  std::memcpy(bus_ram_base() + kRam, &other, 4);
  mod_site_hook(&ctx_, 0x80012000u, word);  // memory no longer holds the hooked word
  EXPECT_EQ(g_log, (std::vector<std::string>{"vblank:pkg1", "dispatch:pkg1:can-complete", "site:pkg1"}));
  EXPECT_EQ(mod_state().hook_binding, nullptr);
  EXPECT_EQ(mod_state().hook_cpu, nullptr);
  EXPECT_FALSE(mod_hook_running());

  // The VBlank count rises whatever the mods' state; handlers run only for an active, shared game.
  g_log.clear();
  mod_state().mods_inactive = true;
  mod_vblank_hooks();
  EXPECT_EQ(mod_call_entry_hooks(&ctx_, 0xAF000010u), 0) << "own view answers no dispatch";
  EXPECT_EQ(g_mod_vblank_count, vblanks + 2);
  EXPECT_TRUE(g_log.empty());
}

// A pre-hook that runs guest code reaches the dispatcher again: the inner
// hook's context is stacked on the outer one's.
void pre_nests(CpuContext* ctx, uint32_t) {
  g_log.push_back("outer:" + seen());
  mod_dispatch_hook(ctx, 0x80020000u);
  // The depth is 1 again after the inner run, and the completion that follows must land on the
  // outer call, not on the finished inner one.
  g_log.push_back("back:" + seen() + ":" + std::to_string(g_mod_hook_depth));
  g_log.push_back(std::string("complete:") + (mod_hook_complete_call(ctx) ? "yes" : "no"));
}

TEST_F(ModHooks, NestedRunsStackTheirContexts) {
  ASSERT_TRUE(mod_register_entry_hook("p1", 0x80010000u, pre_nests));
  ASSERT_TRUE(mod_register_entry_hook("p2", 0x80020000u, pre_a));
  bind(2);
  mod_build_hook_tables();
  EXPECT_EQ(mod_dispatch_hook(&ctx_, 0x80010000u), 1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"outer:pkg1+", "a:pkg2+", "back:pkg1+:1", "complete:yes"}));
  EXPECT_EQ(g_mod_hook_depth, 0);

  // The escape paths write a saved context back; the handled flag as 0 or 1.
  int marker = 0;
  // A handled flag of 7 comes back as 1; the other three fields return unchanged.
  const ModHookContext odd{3, &marker, &ctx_, 7};
  mod_hook_context_restore(&odd);
  ModHookContext out{};
  mod_hook_context_save(&out);
  EXPECT_EQ(out.depth, 3);
  EXPECT_EQ(out.binding, &marker);
  EXPECT_EQ(out.ctx, &ctx_);
  EXPECT_EQ(out.handled, 1);
  EXPECT_TRUE(mod_hook_running());
  // Restoring an empty context also drops the pointer to the local marker before it goes out of
  // scope.
  const ModHookContext empty{};
  mod_hook_context_restore(&empty);
  EXPECT_FALSE(mod_hook_running());
}

// The own view's observer: reads without side effects, no writes, no
// allocations, no completion, and the copy's changes are dropped.
void observer(CpuContext* ctx, uint32_t) {
  g_log.push_back("observer:" + seen() + (mod_inactive() ? ":inactive" : ""));
  // ctx is a copy in this mode, so neither this store nor the register change below reaches the
  // game.
  ctx->write32(0x80012000u, 0xDEADBEEFu);
  ctx->gpr[2] = 0x1234u;
  mod_write32(0x80012004u, 0xDEADBEEFu);
  mod_write8(0x80012008u, 0xEE);
  // RAM reads give the real value, 42 in the test; 0x1F801070 lies outside RAM and reads as 0 for
  // an observer.
  g_log.push_back("read:" + std::to_string(ctx->read32(0x80012010u)) + ":" + std::to_string(mod_read32(0x1F801070u)));
  g_log.push_back("alloc:" + std::to_string(mod_alloc_8m(64, 4)));
  const uint8_t bytes[4] = {1, 2, 3, 4};
  g_log.push_back(std::string("ram_write:") + (mod_api_ram_write(0x80012000u, bytes, 4) ? "yes" : "no"));
  g_log.push_back(std::string("complete:") + (mod_hook_complete_call(ctx) ? "yes" : "no"));
}

TEST_F(ModHooks, TheOwnViewRunsOnlyHostOutputPreHooksAsObservers) {
  // The 42 sits at offset 0x10, just past the 16 bytes checked for stray writes afterwards.
  std::memset(bus_ram_base() + kRam, 0, 32);
  bus_ram_base()[kRam + 0x10] = 42;
  ASSERT_TRUE(mod_register_entry_hook("p1", 0x80010000u, observer));
  ASSERT_TRUE(mod_register_entry_hook("p2", 0x80010000u, pre_b));
  ASSERT_TRUE(mod_register_entry_replacement("p3", 0x80010000u, repl_takes));
  // Only p1 becomes host output. p2 and p3 lack the flag, and p3 is a replacement besides, so
  // neither may run in the own view.
  bind(3, true);
  mod_build_hook_tables();
  mod_state().mods_inactive = true;
  EXPECT_EQ(mod_dispatch_hook(&ctx_, 0x80010000u), 0);
  EXPECT_EQ(g_log, (std::vector<std::string>{"observer:pkg1:inactive", "read:42:0", "alloc:0", "ram_write:no",
                                             "complete:no"}));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bus_ram_base()[kRam + i], 0) << i;
  EXPECT_EQ(ctx_.gpr[2], 0u);
  EXPECT_EQ(ctx_.pc, 0x5555u);
  EXPECT_EQ(g_mod_observer_depth, 0);
  EXPECT_EQ(mod_inactive(), 0) << "outside the observer nothing is inactive";
}

TEST_F(ModHooks, InTheOwnViewOnlyHostOutputBindingsAreKeptFromWriting) {
  std::memset(bus_ram_base() + kRam, 0, 8);
  bind(2, true);
  mod_state().mods_inactive = true;
  ModRuntimeState& s = mod_state();
  // The binding is set by hand, without a dispatch, so the write rule is tested apart from the
  // observer's.
  s.hook_binding = &s.plan.plugins[1];
  mod_write8(0x80012000u, 0x11);
  s.hook_binding = &s.plan.plugins[0];
  mod_write8(0x80012001u, 0x22);
  s.hook_binding = nullptr;
  mod_write8(0x80012002u, 0x33);
  EXPECT_EQ(bus_ram_base()[kRam], 0x11);
  EXPECT_EQ(bus_ram_base()[kRam + 1], 0) << "a host-output binding cannot write in the own view";
  EXPECT_EQ(bus_ram_base()[kRam + 2], 0x33);
}

void site_moves_pc(CpuContext* ctx, uint32_t) { ctx->pc = 0x80099999u; }

TEST_F(ModHooks, ASiteHookThatMovesTheResumePcEndsTheProcess) {
  // The threadsafe style starts the test program anew for the death check and runs this test up to
  // the statement, registrations included.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(mod_register_keyed_hook("p1", 0x80012000u, 0x24020001u, site_moves_pc));
  bind(1);
  mod_build_hook_tables();
  const uint32_t word = 0x24020001u;
  // The hooked word must really be in RAM: otherwise the hook would not run and the process would
  // live on.
  std::memcpy(bus_ram_base() + kRam, &word, 4);
  EXPECT_DEATH(mod_site_hook(&ctx_, 0x80012000u, word), "");
}

TEST_F(ModHooks, CompletionNeedsTheCurrentContextAndABinding) {
  CpuContext other{};
  EXPECT_FALSE(mod_hook_complete_call(&ctx_)) << "no binding";
  bind(1);
  mod_state().hook_binding = &mod_state().plan.plugins[0];
  mod_state().hook_cpu = &ctx_;
  EXPECT_FALSE(mod_hook_complete_call(&other));
  EXPECT_FALSE(mod_hook_complete_call(nullptr));
  EXPECT_TRUE(mod_hook_complete_call(&ctx_));
  EXPECT_EQ(mod_state().hook_handled, 1);
}

}  // namespace
