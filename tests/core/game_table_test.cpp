// The dispatcher's compiled path finds its row in the table a game dispatch
// unit hands over at start-up, without calling the unit. Whatever the PC and
// whatever happened to the code, it must answer exactly what the unit's own
// game_dispatch_row and game_compiled_unchanged answer, and its code-range
// test what game_code_range_test answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/boundary_probes.h"
#include "core/dispatch.h"
#include "core/pages.h"
#include "core_fixture.h"
#include "fakes/exec_backend_fake.h"
#include "mods/plugin/mod_hooks.h"
#include "mods/runtime/mod_state.h"
#include "support/test_support.h"

extern "C" {
extern const GameDispatchTable fx_game_basic_game_dispatch_table;
extern const GameFunctionRow fx_game_basic_game_rows[];
extern const uint32_t fx_game_basic_game_row_count;
extern const GameCodeRange fx_game_basic_game_code_ranges[];
const GameFunctionRow* fx_game_basic_game_dispatch_row(uint32_t pc);
int fx_game_basic_game_compiled_unchanged(uint32_t pc);
int fx_game_basic_game_code_range_test(uint32_t pc);

extern const GameDispatchTable fx_game_flow_game_dispatch_table;
extern const GameFunctionRow fx_game_flow_game_rows[];
extern const uint32_t fx_game_flow_game_row_count;
extern const GameCodeRange fx_game_flow_game_code_ranges[];
const GameFunctionRow* fx_game_flow_game_dispatch_row(uint32_t pc);
int fx_game_flow_game_compiled_unchanged(uint32_t pc);
int fx_game_flow_game_code_range_test(uint32_t pc);
}

namespace coretest {
namespace {

struct UnitCase {
  const char* name;
  const char* image;  // under the build's generated/fixtures
  uint32_t base;      // physical load address of the image
  const GameDispatchTable* table;
  const GameFunctionRow* rows;
  const uint32_t* row_count;
  const GameCodeRange* ranges;
  const GameFunctionRow* (*dispatch_row)(uint32_t);
  int (*compiled_unchanged)(uint32_t);
  int (*code_range_test)(uint32_t);
};

const UnitCase kUnits[] = {
    {"basic", "game_basic.bin", 0x00040000u, &fx_game_basic_game_dispatch_table, fx_game_basic_game_rows,
     &fx_game_basic_game_row_count, fx_game_basic_game_code_ranges, fx_game_basic_game_dispatch_row,
     fx_game_basic_game_compiled_unchanged, fx_game_basic_game_code_range_test},
    // Resume rows in adjacent words, a second range far past the first.
    {"flow", "game_flow.bin", 0x00050000u, &fx_game_flow_game_dispatch_table, fx_game_flow_game_rows,
     &fx_game_flow_game_row_count, fx_game_flow_game_code_ranges, fx_game_flow_game_dispatch_row,
     fx_game_flow_game_compiled_unchanged, fx_game_flow_game_code_range_test},
};

class GameTable : public CoreTest {
 protected:
  void TearDown() override {
    game_dispatch_table_register(nullptr);
    exec_backend_fake_set(nullptr);
    unsetenv("PSX_FORCE_INTERP");
    CoreTest::TearDown();
  }

  // The unit's image in RAM and registered as the code image; the page
  // tracking keeps a pointer to it for good.
  const std::vector<uint8_t>& load(const UnitCase& u) {
    static auto* kept = new std::deque<std::vector<uint8_t>>();
    const std::vector<uint8_t>& img =
        kept->emplace_back(qrtest::read_file(std::string(QR_BUILD_DIR) + "/generated/fixtures/" + u.image));
    EXPECT_FALSE(img.empty()) << u.image;
    std::memcpy(g_ram_base + u.base, img.data(), img.size());
    ram_tracking_reset();
    ram_code_image_register(u.base, img.data(), static_cast<uint32_t>(img.size()));
    return img;
  }
};

// Every word from below the first row to past the last, at each byte offset,
// in the physical, KSEG0 and KSEG1 forms, the bytes around both ends of the
// code range, and a few PCs far from the table.
std::vector<uint32_t> probe_pcs(const UnitCase& u) {
  std::vector<uint32_t> pcs = {0u, 4u, 0x7FFFFFFCu, 0xFFFFFFFFu, 0xFFFFFFFCu, 0xBFC00000u};
  const uint32_t lo = u.table->base - 0x40u, hi = u.table->base + u.table->span + 0x40u;
  const uint32_t code_ends[] = {u.table->code_lo, u.table->code_lo + u.table->code_span};
  for (uint32_t seg : {0u, 0x80000000u, 0xA0000000u}) {
    for (uint32_t a = lo; a < hi; ++a) pcs.push_back(seg | a);
    for (uint32_t end : code_ends)
      for (uint32_t a = end - 8u; a < end + 8u; ++a) pcs.push_back(seg | a);
  }
  pcs.push_back(u.table->base + 0x20000000u);  // segment bits no KSEG uses
  return pcs;
}

// The answer worked out from the rows themselves: the row whose PC is
// exactly pc, when the code of its ranges is unchanged.
const GameFunctionRow* expected_row(const UnitCase& u, uint32_t pc) {
  for (uint32_t i = 0; i < *u.row_count; ++i) {
    const GameFunctionRow& r = u.rows[i];
    if (r.pc == pc) return game_ram_code_unchanged(&u.ranges[r.range_index], r.range_count) ? &r : nullptr;
  }
  return nullptr;
}

// Compares the three answers for every probe PC; counts the rows found.
uint32_t compare_all(const UnitCase& u, const char* when) {
  uint32_t found = 0;
  for (uint32_t pc : probe_pcs(u)) {
    const GameFunctionRow* fast = dispatch_compiled_row(pc);
    const GameFunctionRow* plain = u.dispatch_row(pc);
    EXPECT_EQ(fast, plain) << u.name << " " << when << ": pc 0x" << std::hex << pc;
    EXPECT_EQ(fast != nullptr, u.compiled_unchanged(pc) != 0) << u.name << " " << when << ": pc 0x" << std::hex << pc;
    EXPECT_EQ(fast, expected_row(u, pc)) << u.name << " " << when << ": pc 0x" << std::hex << pc;
    EXPECT_EQ(dispatch_game_code(pc), u.code_range_test(pc) != 0) << u.name << ": pc 0x" << std::hex << pc;
    if (fast) ++found;
    if (::testing::Test::HasFailure()) break;
  }
  return found;
}

TEST_F(GameTable, DispatcherFindsWhatTheUnitFindsForEveryPcAndEveryChangeOfTheCode) {
  for (const UnitCase& u : kUnits) {
    const std::vector<uint8_t>& img = load(u);
    game_dispatch_table_register(u.table);
    // The first of the unit's ranges: a byte inside it and the rows it covers.
    const GameCodeRange& first = u.ranges[0];
    const uint32_t poke = first.start + first.length / 2;
    uint32_t first_rows = 0;
    for (uint32_t i = 0; i < *u.row_count; ++i) first_rows += u.rows[i].range_index == 0;
    ASSERT_GT(first_rows, 0u) << u.name;

    struct Step {
      const char* what;
      std::function<void()> run;
      int refused;  // rows the change must refuse: -1 all, above 0 at least this many, 0 no claim
    };
    const Step steps[] = {
        {"as registered", [] {}, 0},
        {"guest store into the code", [&] { bus_write8(poke, img[poke - u.base] ^ 0x5Au); },
         static_cast<int>(first_rows)},
        {"the byte stored back", [&] { bus_write8(poke, img[poke - u.base]); }, 0},
        {"byte changed behind the tracking, page then written",
         [&] {
           g_ram_base[poke] ^= 0x21u;
           ram_pages_mark_written(poke, 1);
         },
         static_cast<int>(first_rows)},
        {"image registered again over the changed byte",
         [&] { ram_code_image_register(u.base, img.data(), static_cast<uint32_t>(img.size())); }, 0},
        {"force switch on",
         [] {
           setenv("PSX_FORCE_INTERP", "1", 1);
           env_cache_reset();
         },
         -1},
        {"force switch off, byte restored",
         [&] {
           unsetenv("PSX_FORCE_INTERP");
           env_cache_reset();
           bus_write8(poke, img[poke - u.base]);
         },
         0},
        {"floor moved below the code", [&] { g_overlay_region_floor = u.base; }, 0},
        {"state load", [] { ram_tracking_reset_on_load(); }, 0},
    };
    const uint32_t floor = g_overlay_region_floor;
    uint32_t all_rows = 0;
    for (const Step& s : steps) {
      s.run();
      // Twice: the second pass meets the verdicts the first one kept.
      const uint32_t found = compare_all(u, s.what);
      EXPECT_EQ(compare_all(u, s.what), found) << u.name << " " << s.what;
      if (s.refused == 0 && all_rows == 0) all_rows = found;
      if (s.refused < 0) {
        EXPECT_EQ(found, 0u) << u.name << " " << s.what;
      } else if (s.refused > 0) {
        EXPECT_LE(found + static_cast<uint32_t>(s.refused), all_rows) << u.name << " " << s.what;
      }
      if (HasFailure()) break;
    }
    EXPECT_EQ(all_rows, *u.row_count) << u.name << ": every row found while the code is as registered";
    g_overlay_region_floor = floor;
    game_dispatch_table_register(nullptr);
  }
}

// With no table handed over the dispatcher asks game_dispatch_row (here the
// test binary's fake, which knows one compiled PC).
TEST_F(GameTable, WithoutATableTheDispatcherAsksTheUnitsLookup) {
  ExecBackendFake fake{};
  fake.compiled_pc = 0x00040200u;
  exec_backend_fake_set(&fake);
  for (uint32_t pc : {0x00040200u, 0x80040200u, 0x00040204u, 0x00040000u, 0u}) {
    const GameFunctionRow* r = dispatch_compiled_row(pc);
    EXPECT_EQ(r != nullptr, pc == fake.compiled_pc) << std::hex << pc;
    EXPECT_EQ(dispatch_game_code(pc), game_code_range_test(pc) != 0) << std::hex << pc;
    if (r) {
      EXPECT_EQ(r->pc, pc);
    }
  }
}

// dispatch_call runs a row of the handed-over table compiled: the routine at
// 0x200 of the basic fixture doubles a0 into v0 and returns to ra.
TEST_F(GameTable, DispatchCallRunsTheHandedOverRow) {
  const UnitCase& u = kUnits[0];
  load(u);
  game_dispatch_table_register(u.table);
  ctx.gpr[4] = 3;
  ctx.gpr[31] = 0x00001000u;
  ctx.pc = 0x1234u;
  const uint64_t interpreted = g_dirty_ram_insns;
  const int32_t depth = g_mixed_depth;
  const uint32_t mode = g_dispatch_mode;
  EXPECT_EQ(dispatch_call(&ctx, u.base + 0x200u, 0), 1);
  EXPECT_EQ(ctx.gpr[2], 6u);
  EXPECT_EQ(ctx.pc, 0x00001000u);
  EXPECT_EQ(g_dirty_ram_insns, interpreted) << "nothing interpreted";
  EXPECT_EQ(g_mixed_depth, depth);
  EXPECT_EQ(g_dispatch_mode, mode);
}

// The KSEG0 form of a row is logged as a segment miss with the row as its
// home, on every call; once another table is handed over, what that table
// holds decides (here: a table whose rows are all gone, the code range kept).
TEST_F(GameTable, SegmentMissesFollowTheTableHandedOver) {
  const UnitCase& u = kUnits[0];
  load(u);
  boundary_probes_reset();
  game_dispatch_table_register(u.table);
  const uint32_t row = u.base + 0x200u;
  for (int call = 0; call < 3; ++call) {
    ctx.gpr[4] = 3;
    ctx.gpr[31] = 0x00001000u;
    EXPECT_EQ(dispatch_call(&ctx, 0x80000000u | row, 0), 1);
  }
  ASSERT_EQ(segment_miss_total(), 3u);
  SegmentMissRecord r{};
  segment_miss_entry_get(&r, 2);
  EXPECT_EQ(r.pc, 0x80000000u | row);
  EXPECT_EQ(r.home, row);
  uint64_t count = 0;
  ASSERT_EQ(segment_miss_summary(nullptr, nullptr, &count, nullptr, 1), 1u);
  EXPECT_EQ(count, 3u);

  GameDispatchTable rowless = *u.table;
  rowless.span = 0;
  game_dispatch_table_register(&rowless);
  ASSERT_TRUE(dispatch_game_code(0x80000000u | row));
  ctx.gpr[31] = 0x00001000u;
  EXPECT_EQ(dispatch_call(&ctx, 0x80000000u | row, 0), 1);
  EXPECT_EQ(segment_miss_total(), 3u) << "no row left to be the home";
  game_dispatch_table_register(u.table);
  ctx.gpr[31] = 0x00001000u;
  EXPECT_EQ(dispatch_call(&ctx, 0x80000000u | row, 0), 1);
  EXPECT_EQ(segment_miss_total(), 4u);
  boundary_probes_reset();
}

int g_hook_runs = 0;
void counts_entry(CpuContext*, uint32_t) { ++g_hook_runs; }
int answers_entry(CpuContext* ctx, uint32_t) {
  ++g_hook_runs;
  ctx->gpr[2] = 77;
  return 1;
}

// A mod's entry hooks see the entry of a compiled function once: a pre-hook
// lets it run, a replacement that answers skips it and returns to ra.
TEST_F(GameTable, ModEntryHooksRunOnceAtACompiledEntry) {
  const UnitCase& u = kUnits[0];
  load(u);
  game_dispatch_table_register(u.table);
  for (const bool replaced : {false, true}) {
    mod_plugin_registry_clear();
    mod_state() = ModRuntimeState{};
    mod_state().activated = true;
    mod_state().plan.ok = true;
    mod_state().plan.plugins.push_back({"core.test", "pkg", "f"});
    if (replaced)
      ASSERT_TRUE(mod_register_entry_replacement("core.test", 0x80000000u | (u.base + 0x200u), answers_entry));
    else
      ASSERT_TRUE(mod_register_entry_hook("core.test", 0x80000000u | (u.base + 0x200u), counts_entry));
    mod_build_hook_tables();
    g_hook_runs = 0;
    ctx.gpr[2] = 0;
    ctx.gpr[4] = 3;
    ctx.gpr[31] = 0x00001000u;
    EXPECT_EQ(dispatch_call(&ctx, u.base + 0x200u, 0), 1);
    EXPECT_EQ(g_hook_runs, 1) << replaced;
    EXPECT_EQ(ctx.gpr[2], replaced ? 77u : 6u) << "the function ran only without the replacement";
    EXPECT_EQ(ctx.pc, 0x00001000u);
  }
  mod_clear_hook_tables();
  mod_state() = ModRuntimeState{};
  mod_plugin_registry_clear();
}

}  // namespace
}  // namespace coretest
