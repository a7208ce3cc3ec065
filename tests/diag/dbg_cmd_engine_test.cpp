// The execution-engine commands: each request and the reply it gets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/fntrace.h"
#include "core/interp.h"
#include "core/pages.h"
#include "dbg_fixture.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_hooks.h"

using nlohmann::json;

namespace {

// Checks the debug commands that watch and steer code execution: call-return windows, break
// ranges, function traces and filters, idle skipping, and the statistics of the changed-code
// executor. Many expectations are whole reply texts, so member order and wording count as much as
// values. The fixture restores the globals the commands alter and resets the trace targets on both
// sides of a test. DbgDirtyRam builds on it by swapping in a private block table, while the
// environment test stands apart and starts and stops its own server.
class DbgEngineCommands : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    saved_callret_ = g_callret_watch;
    saved_break_ = g_dirty_break;
    saved_idle_ = g_idle_skip_enabled;
    fntrace_arm_reset();
  }
  void TearDown() override {
    g_callret_watch = saved_callret_;
    g_dirty_break = saved_break_;
    g_idle_skip_enabled = saved_idle_;
    fntrace_arm_reset();
    // Drops state held by the commands themselves, such as the function filter, which the saved
    // globals do not cover.
    dbg_commands_reset();
    dbgtest::Server::TearDown();
  }
  CallRetWatch saved_callret_{};
  DirtyBreakState saved_break_{};
  int32_t saved_idle_ = 0;
};

struct Case {
  const char* request;
  const char* reply;  // the whole reply text
};

// Compares raw text, including the newline that ends a reply. The cases go to one server in order,
// so a case may rely on the state left by those before it.
void expect_replies(int port, std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(dbgtest::ask(port, c.request), std::string(c.reply) + "\n") << c.request;
}

TEST_F(DbgEngineCommands, CallReturnWatchArmsDisarmsAndRefusesHalfAWindow) {
  dbgtest::Poller poll;
  // An empty window (hi equal to lo) is stored but does not arm. The lone lo of the third case is
  // refused, and the reply shows the window set by the second still armed. lo 0 needs no hi, since
  // it means disarm.
  expect_replies(
      port_,
      {
          {R"j({"cmd":"callret_watch","lo":"80010000","hi":"80010000"})j",
           R"j({"id":0,"ok":true,"lo":"0x80010000","hi":"0x80010000","armed":false,"note":"empty window (hi <= lo) - NOT recording"})j"},
          {R"j({"cmd":"callret_watch","lo":"80010000","hi":"80020000"})j",
           R"j({"id":0,"ok":true,"lo":"0x80010000","hi":"0x80020000","armed":true})j"},
          {R"j({"cmd":"callret_watch","lo":"80030000","id":4})j",
           R"j({"id":4,"ok":false,"error":"lo without hi","armed":true,"lo":"0x80010000","hi":"0x80020000","note":"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged"})j"},
          {R"j({"cmd":"callret_watch","lo":0})j",
           R"j({"id":0,"ok":true,"armed":false,"lo":"0x00000000","hi":"0x00000000","note":"disarmed (legacy lo=0 spelling; prefer disarm=true)"})j"},
          {R"j({"cmd":"callret_watch","disarm":1})j",
           R"j({"id":0,"ok":true,"armed":false,"lo":"0x00000000","hi":"0x00000000"})j"},
      });
  // The dump lists the ring's newest records, oldest first.
  g_callret_watch.lo = 0x100;
  g_callret_watch.hi = 0x200;
  // Record s sits in ring slot s % 64, so after 70 records the oldest six are overwritten and the
  // dump runs from 70 - 64 = 6 to 69.
  g_callret_watch.sequence = 70;
  for (uint64_t s = 0; s < 70; ++s) g_callret_watch.ring[s % 64].frame = static_cast<uint32_t>(s);
  const json d = reply("callret_watch");
  ASSERT_EQ(d["entries"].size(), 64u) << d.dump();
  EXPECT_EQ(d["total"], 70);
  EXPECT_EQ(d["entries"][0]["f"], 6);
  EXPECT_EQ(d["entries"][63]["f"], 69);
}

TEST_F(DbgEngineCommands, DirtyBreakRangeNeedsAnOrderedRange) {
  dbgtest::Poller poll;
  // hi is exclusive, so lo 5 with hi 5 is an empty range and is refused. The strings 100 and 200
  // are read as hex.
  expect_replies(port_, {
                            {R"j({"cmd":"dirty_break_range","hi":5})j", R"j({"id":0,"ok":false,"error":"missing lo"})j"},
                            {R"j({"cmd":"dirty_break_range","lo":5})j", R"j({"id":0,"ok":false,"error":"missing hi"})j"},
                            {R"j({"cmd":"dirty_break_range","lo":5,"hi":5})j",
                             R"j({"id":0,"ok":false,"error":"invalid range"})j"},
                            {R"j({"cmd":"dirty_break_range","lo":"100","hi":"200"})j",
                             R"j({"id":0,"ok":true,"active":true,"lo":"0x00000100","hi":"0x00000200"})j"},
                        });
  EXPECT_EQ(reply("dirty_break_state")["active"], true);
  reply("dirty_break_clear");
  EXPECT_EQ(reply("dirty_break_state")["active"], false);
}

TEST_F(DbgEngineCommands, FunctionTraceTargets) {
  dbgtest::Poller poll;
  EXPECT_EQ(reply(R"j({"cmd":"fntrace_arm"})j")["error"], "missing target");
  const json a = reply(R"j({"cmd":"fntrace_arm","target":"80012340"})j");
  EXPECT_EQ(a["target"], "0x80012340");
  EXPECT_EQ(a["armed"], 1);
  // Arming adds to the list and does not replace the first target; the list keeps the order of
  // arming.
  reply(R"j({"cmd":"fntrace_arm","target":"80012344"})j");
  const json list = reply("fntrace_armed");
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["targets"], json::array({"0x80012340", "0x80012344"}));
  // Target 0 is not armed as an address: it empties the list, and the reply then carries just id
  // and ok.
  EXPECT_EQ(dbgtest::ask(port_, R"j({"cmd":"fntrace_arm","target":0,"id":2})j"), "{\"id\":2,\"ok\":true}\n");
  EXPECT_EQ(reply("fntrace_armed")["count"], 0);
}

TEST_F(DbgEngineCommands, SwitchesIgnoreValuesOutsideZeroAndOne) {
  dbgtest::Poller poll;
  g_idle_skip_enabled = 0;
  // An enable value of 2 is not an error; the reply gives the unchanged setting.
  EXPECT_EQ(reply(R"j({"cmd":"idle_skip","enable":2})j")["enabled"], 0);
  EXPECT_EQ(reply(R"j({"cmd":"idle_skip","enable":1})j")["enabled"], 1);
  EXPECT_EQ(static_cast<int32_t>(g_idle_skip_enabled), 1);
  // With lo alone, hi defaults to the top of the address space, and the filter becomes active.
  const json f = reply(R"j({"cmd":"fn_filter","lo":"80010000"})j");
  EXPECT_EQ(f["lo"], "0x80010000");
  EXPECT_EQ(f["hi"], "0xFFFFFFFF");
  EXPECT_EQ(reply("fn_stats")["active"], 1);
  EXPECT_EQ(reply("fn_disable")["active"], 0);
  // Relies on the dispatch table linked into the test having an entry for address 0 and none for
  // 0x80010000.
  const json check = reply(R"j({"cmd":"dispatch_check","addr":"0"})j");
  EXPECT_EQ(check["found"], true);
  EXPECT_EQ(reply(R"j({"cmd":"dispatch_check","addr":"0x80010000"})j")["found"], false);
}

// The variables are read while the server starts, so each case needs a full init and shutdown of
// its own. A range is accepted with a dash or a semicolon between its ends; a reversed pair or a
// single address leaves the filter off.
TEST(DbgEngineEnvironment, FunctionFilterAndTraceTargetsFromTheStart) {
  struct Case {
    const char* filter;
    bool active;
  };
  for (const Case& c : {Case{"0x80010000 - 0x80020000", true}, Case{"0x80010000;0x80020000", true},
                        Case{"0x80020000,0x80010000", false}, Case{"0x80010000", false}}) {
    setenv("PSX_FN_FILTER", c.filter, 1);
    setenv("PSX_FNTRACE_ARM", "0x80012340,0x80012344", 1);
    // Clears targets left by the previous round, so the count of 2 comes from this round's
    // variable and does not add up.
    fntrace_arm_reset();
    const int port = dbgtest::free_port();
    dbg_server_init(port);
    std::string stats;
    {
      // The inner scope ends the Poller before the server it works with is shut down.
      dbgtest::Poller poll;
      stats = dbgtest::ask(port, "fn_stats");
    }
    dbg_server_shutdown();
    const json j = json::parse(stats, nullptr, false);
    EXPECT_EQ(j["active"], c.active ? 1 : 0) << c.filter << stats;
    if (c.active) {
      EXPECT_EQ(j["filter_hi"], "0x80020000") << c.filter;
    }
    EXPECT_EQ(fntrace_armed_count(), 2);
  }
  // The environment belongs to the whole process, so later server starts would otherwise pick up
  // these values.
  unsetenv("PSX_FN_FILTER");
  unsetenv("PSX_FNTRACE_ARM");
  fntrace_arm_reset();
  dbg_commands_reset();
}

}  // namespace

namespace {

// The changed-code executor's counters and per-PC table, put back after.
class DbgDirtyRam : public DbgEngineCommands {
 protected:
  void SetUp() override {
    DbgEngineCommands::SetUp();
    // The values are in the order of the members of Saved, which this brace list fills by
    // position.
    saved_ = {g_dirty_block_table, g_dirty_ram_blocks, g_dirty_ram_insns, g_dirty_ram_aborts,
              g_dirty_guard_yields, g_native_handoffs, g_interp_unsupported};
    // assign may reallocate, so the global takes the data pointer afterwards. The table must not
    // be resized while the global points into it.
    table_.assign(DIRTY_BLOCK_SLOTS, DirtyBlockEntry{});
    g_dirty_block_table = table_.data();
  }
  void TearDown() override {
    // The old table pointer goes back before the fixture, and table_ with it, is destroyed.
    g_dirty_block_table = saved_.table;
    g_dirty_ram_blocks = saved_.blocks;
    g_dirty_ram_insns = saved_.insns;
    g_dirty_ram_aborts = saved_.aborts;
    g_dirty_guard_yields = saved_.yields;
    g_native_handoffs = saved_.handoffs;
    g_interp_unsupported = saved_.unsupported;
    DbgEngineCommands::TearDown();
  }
  struct Saved {
    DirtyBlockEntry* table;
    uint64_t blocks, insns, aborts, yields, handoffs;
    InterpUnsupportedRecord unsupported;
  } saved_{};
  std::vector<DirtyBlockEntry> table_;
};

TEST_F(DbgDirtyRam, StatsFilterThePerPcTableByPhysicalAddressAndSkip) {
  g_dirty_ram_blocks = 11;
  g_dirty_ram_insns = 22;
  g_dirty_ram_aborts = 3;
  g_dirty_guard_yields = 4;
  g_native_handoffs = 5;
  // The initialisers run pc, hits, insns, entries, occ_crc, occ_ok, ext_ra, as the first listed
  // entry below shows. Entries are listed by slot, so 7, 9 and 13 come out in that order.
  table_[7] = {0x80010000u, 5, 50, 6, 0xABCDu, 1, 0x80011000u};
  table_[9] = {0x00020000u, 1, 2, 1, 0, 0, 0};
  table_[11] = {0x80030000u, 0, 9, 9, 0, 0, 0};  // never hit: not listed
  table_[13] = {0xA0040000u, 2, 4, 2, 0, 0, 0};
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    int matching, skipped;
    std::vector<const char*> pcs;
  };
  // Addresses are compared without their segment bits: 0x80010000 counts as 0x10000 and 0xA0040000
  // as 0x40000. hi is exclusive, so 40000 leaves the last entry out and 0xA0040001 lets it in.
  // skip acts after the filter and does not lower the matching count; a skip of 9 stops at the
  // three there are.
  const Case cases[] = {
      {R"j({"cmd":"dirty_ram_stats"})j", 3, 0, {"0x80010000", "0x00020000", "0xA0040000"}},
      {R"j({"cmd":"dirty_ram_stats","lo":"10000","hi":"40000"})j", 2, 0, {"0x80010000", "0x00020000"}},
      // hi is masked to 29 bits like the entries' addresses.
      {R"j({"cmd":"dirty_ram_stats","lo":"20000","hi":"0xA0040001"})j", 2, 0, {"0x00020000", "0xA0040000"}},
      {R"j({"cmd":"dirty_ram_stats","skip":1})j", 3, 1, {"0x00020000", "0xA0040000"}},
      {R"j({"cmd":"dirty_ram_stats","skip":9})j", 3, 3, {}},
  };
  for (const Case& c : cases) {
    const json j = reply(c.request);
    ASSERT_EQ(j["ok"], true) << c.request << j.dump();
    EXPECT_EQ(j["per_pc_matching"], c.matching) << c.request;
    EXPECT_EQ(j["per_pc_skipped"], c.skipped) << c.request;
    EXPECT_EQ(j["per_pc_emitted"], c.pcs.size()) << c.request;
    ASSERT_EQ(j["per_pc"].size(), c.pcs.size()) << c.request;
    for (size_t i = 0; i < c.pcs.size(); ++i) EXPECT_EQ(j["per_pc"][i]["pc"], c.pcs[i]) << c.request;
  }
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(dbgtest::ask(port_, "dirty_ram_stats"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "ok", "blocks_run", "insns_run", "aborts", "guard_yields", "native_handoffs",
                      "dirty_bitmap", "per_pc", "per_pc_matching", "per_pc_skipped", "per_pc_emitted",
                      "dirty_bitmap_words", "text_native_blocked", "text_diverged_pages", "text_exact_mismatches",
                      "text_exact_last_range", "text_exact_last_len", "text_exact_last_mismatch",
                      "text_exact_last_live", "text_exact_last_ref", "text_modified_bitmap_words",
                      "text_diverged_bitmap_words"}));
  EXPECT_EQ(j["blocks_run"], 11);
  EXPECT_EQ(j["native_handoffs"], 5);
  EXPECT_EQ(j["per_pc"][0].dump(),
            R"j({"pc":"0x80010000","hits":5,"insns":50,"entries":6,"occ_crc":"0x0000ABCD","occ_ok":1,"ext_ra":"0x80011000"})j");
  // The bitmaps have one length, given by ram_page_bitmap_words, whatever the number of table
  // entries.
  EXPECT_EQ(j["dirty_bitmap_words"].size(), ram_page_bitmap_words());
  EXPECT_EQ(j["text_diverged_bitmap_words"].size(), j["dirty_bitmap_words"].size());
}

// A table fuller than the reply's 64 KiB: entries stop at the budget while
// all of them are counted, and the reply still parses with its bitmaps.
TEST_F(DbgDirtyRam, StatsStayWithinTheirBudget) {
  // An entry takes about 106 characters as text, so 3000 of them come to some 318000, nearly five
  // times the limit. The bounds of 300 and 3000 below show that the list was cut, but not to a
  // mere handful.
  for (uint32_t i = 0; i < 3000; ++i) table_[i] = {0x80010000u + i * 4, 1, 1, 1, 0, 0, 0};
  dbgtest::Poller poll;
  const std::string text = dbgtest::ask(port_, "dirty_ram_stats");
  EXPECT_LE(text.size(), 65536u);
  const json j = json::parse(text, nullptr, false);
  ASSERT_TRUE(j.is_object()) << text.substr(0, 200);
  EXPECT_EQ(j["per_pc_matching"], 3000);
  EXPECT_LT(j["per_pc_emitted"].get<int>(), 3000);
  EXPECT_GT(j["per_pc_emitted"].get<int>(), 300);
  EXPECT_EQ(j["per_pc"].size(), j["per_pc_emitted"].get<size_t>());
  // The bitmaps come after the entry list in the reply, so their full length shows that room was
  // kept for them.
  EXPECT_EQ(j["text_modified_bitmap_words"].size(), ram_page_bitmap_words());
}

TEST_F(DbgDirtyRam, UnsupportedGivesTheLastRefusal) {
  dbgtest::Poller poll;
  g_dirty_ram_aborts = 2;
  // Filled by position in the order the reply prints, from midblock to reason; aborts comes from
  // the separate counter g_dirty_ram_aborts.
  g_interp_unsupported = {7, 0x80010000u, 0x80020000u, 0x801FFF00u, 12, 0x80010030u, 0x4A000000u, "cop2 opcode"};
  EXPECT_EQ(dbgtest::ask(port_, R"j({"cmd":"dirty_ram_unsupported","id":3})j"),
            R"j({"id":3,"ok":true,"aborts":2,"midblock":7,"entry":"0x80010000","entry_ra":"0x80020000","entry_sp":"0x801FFF00","entry_insns":12,"last_pc":"0x80010030","last_insn":"0x4A000000","reason":"cop2 opcode"})j"
            "\n");
  // A cleared record must still give reason as an empty string and not as null or a missing
  // member.
  g_interp_unsupported = {};
  EXPECT_EQ(reply("dirty_ram_unsupported")["reason"], "") << "no refusal yet";
}

}  // namespace
