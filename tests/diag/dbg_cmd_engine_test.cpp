// The execution-engine commands: each request and the reply it gets.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/fntrace.h"
#include "core/interp.h"
#include "dbg_fixture.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_hooks.h"

using nlohmann::json;

namespace {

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

void expect_replies(int port, std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(dbgtest::ask(port, c.request), std::string(c.reply) + "\n") << c.request;
}

TEST_F(DbgEngineCommands, CallReturnWatchArmsDisarmsAndRefusesHalfAWindow) {
  dbgtest::Poller poll;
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
  reply(R"j({"cmd":"fntrace_arm","target":"80012344"})j");
  const json list = reply("fntrace_armed");
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["targets"], json::array({"0x80012340", "0x80012344"}));
  EXPECT_EQ(dbgtest::ask(port_, R"j({"cmd":"fntrace_arm","target":0,"id":2})j"), "{\"id\":2,\"ok\":true}\n");
  EXPECT_EQ(reply("fntrace_armed")["count"], 0);
}

TEST_F(DbgEngineCommands, SwitchesIgnoreValuesOutsideZeroAndOne) {
  dbgtest::Poller poll;
  g_idle_skip_enabled = 0;
  EXPECT_EQ(reply(R"j({"cmd":"idle_skip","enable":2})j")["enabled"], 0);
  EXPECT_EQ(reply(R"j({"cmd":"idle_skip","enable":1})j")["enabled"], 1);
  EXPECT_EQ(static_cast<int32_t>(g_idle_skip_enabled), 1);
  const json f = reply(R"j({"cmd":"fn_filter","lo":"80010000"})j");
  EXPECT_EQ(f["lo"], "0x80010000");
  EXPECT_EQ(f["hi"], "0xFFFFFFFF");
  EXPECT_EQ(reply("fn_stats")["active"], 1);
  EXPECT_EQ(reply("fn_disable")["active"], 0);
  const json check = reply(R"j({"cmd":"dispatch_check","addr":"0"})j");
  EXPECT_EQ(check["found"], true);
  EXPECT_EQ(reply(R"j({"cmd":"dispatch_check","addr":"0x80010000"})j")["found"], false);
}

TEST(DbgEngineEnvironment, FunctionFilterAndTraceTargetsFromTheStart) {
  struct Case {
    const char* filter;
    bool active;
  };
  for (const Case& c : {Case{"0x80010000 - 0x80020000", true}, Case{"0x80010000;0x80020000", true},
                        Case{"0x80020000,0x80010000", false}, Case{"0x80010000", false}}) {
    setenv("PSX_FN_FILTER", c.filter, 1);
    setenv("PSX_FNTRACE_ARM", "0x80012340,0x80012344", 1);
    fntrace_arm_reset();
    const int port = dbgtest::free_port();
    dbg_server_init(port);
    std::string stats;
    {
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
  unsetenv("PSX_FN_FILTER");
  unsetenv("PSX_FNTRACE_ARM");
  fntrace_arm_reset();
  dbg_commands_reset();
}

}  // namespace
