// The command table as a whole: every row has its own name, every row answers
// one JSON object over the socket, and the fixed-reply family gives its texts
// exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "dbg_fixture.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_hooks.h"
#include "diag/dbg_paths.h"
#include "diag/dbg_rows.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

class DbgTable : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    saved_pad_ = new DbgPadOverride(g_dbg_pad);
    dbg_debug_folder_set(dir_.path().c_str());
  }
  void TearDown() override {
    g_dbg_pad = *saved_pad_;
    delete saved_pad_;
    dbg_debug_folder_set(nullptr);
    dbgtest::Server::TearDown();
  }
  qrtest::TempDir dir_;
  DbgPadOverride* saved_pad_ = nullptr;
};

TEST(DbgTableRows, EveryNameIsUniqueAndLowerSnakeCase) {
  std::set<std::string> names;
  size_t rows = 0;
  for (const DbgCommand* c = DBG_COMMAND_TABLE; c->name; ++c, ++rows) {
    EXPECT_TRUE(names.insert(c->name).second) << c->name;
    for (const char* p = c->name; *p; ++p)
      EXPECT_TRUE((*p >= 'a' && *p <= 'z') || *p == '_' || (*p >= '0' && *p <= '9')) << c->name;
    EXPECT_NE(c->handler, nullptr) << c->name;
    if (c->handler == dbg_cmd_fixed) {
      EXPECT_TRUE(dbg_fixed_row_known(c->name)) << c->name << " has no fixed reply";
    }
  }
  EXPECT_EQ(rows, 356u);
  EXPECT_EQ(dbg_find_command("dump_ram")->handler, dbg_find_command("read_ram")->handler);
  EXPECT_EQ(dbg_find_command("wtrace_add")->handler, dbg_find_command("wtrace_arm")->handler);
  EXPECT_EQ(dbg_find_command("wtrace_del")->handler, dbg_find_command("wtrace_disarm")->handler);
  EXPECT_EQ(dbg_find_command("fn_exit_dump")->handler, dbg_find_command("fn_entry_dump")->handler);
}

// Each row with no arguments answers one object with its id, or (for the one
// row that answers nothing) no bytes; none crashes the server.
TEST_F(DbgTable, EveryRowAnswersOneObject) {
  dbgtest::Poller poll;
  for (const DbgCommand* c = DBG_COMMAND_TABLE; c->name; ++c) {
    const std::string name = c->name;
    if (name == "quit") continue;  // ends the process; the program test runs it
    const std::string text = dbgtest::ask(port_, R"j({"cmd":")j" + name + R"j(","id":41})j");
    if (name == "synth_recurse") {
      EXPECT_EQ(text, "") << name;
      continue;
    }
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.back(), '\n') << name;
    const json j = json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << name << " -> " << text;
    // A JSON ping is the I/O thread's own answer, with id 0.
    EXPECT_EQ(j["id"], name == "ping" ? 0 : 41) << name;
    EXPECT_TRUE(j["ok"].is_boolean()) << name;
    // debug_key's "ok" is the key service's answer, with the state beside it;
    // the SPU and audio rows name their failure "err".
    const bool audio = name == "spu_voices" || name == "spu_ram" || name == "spu_events" || name == "audio_wav" ||
                       name == "audio_events";
    if (j["ok"] == false && name != "debug_key") {
      EXPECT_TRUE(j[audio ? "err" : "error"].is_string()) << name << " -> " << text;
    }
  }
}

TEST_F(DbgTable, FixedRowsAnswerTheirTexts) {
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"j({"cmd":"pause","id":1})j",
       R"j({"id":1,"ok":false,"error":"pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of synthesizing a snapshot"})j"},
      {R"j({"cmd":"continue","id":2})j",
       R"j({"id":2,"ok":false,"error":"continue is removed (pause is removed; nothing to resume)"})j"},
      {R"j({"cmd":"run_to_frame"})j",
       R"j({"id":0,"ok":false,"error":"run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead"})j"},
      {"overlay_static_entries",
       R"j({"id":0,"ok":false,"error":"no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)"})j"},
      {R"j({"cmd":"restore_trace_window","id":3})j", R"j({"id":3,"ok":false,"error":"missing byte_seq"})j"},
      {R"j({"cmd":"restore_trace_window","id":3,"byte_seq":77})j",
       R"j({"id":3,"ok":true,"total":0,"available":0,"byte_seq":77,"entries":[],"emitted":0})j"},
      {R"j({"cmd":"sio_pc_window","byte_seq":"0x10"})j",
       R"j({"id":0,"ok":true,"total":0,"available":0,"byte_seq":16,"entries":[],"emitted":0})j"},
      {R"j({"cmd":"wtrace_dump","pc_lo":"80010000"})j",
       R"j({"id":0,"ok":true,"total":0,"available":0,"pc_lo":"0x80010000","pc_hi":"0xFFFFFFFF","entries":[],"emitted":0})j"},
      {"wtrace_clear", R"j({"id":0,"ok":true})j"},
      {"sreg_trace_stats", R"j({"id":0,"ok":true,"total":0,"available":0,"capacity":262144})j"},
      {"sio_burst_stats",
       R"j({"id":0,"ok":true,"calls":0,"iters_total":0,"iter_max":0,"break_idle":0,"break_mode_clear":0,"break_capped":0,"fires_in_burst":0,"last_iters":0,"last_break_reason":"n/a"})j"},
      {"dispatch_tail", R"j({"id":0,"ok":true,"total":0,"count":0,"addrs":[]})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbgtest::ask(port_, c.request), std::string(c.reply) + "\n") << c.request;
}

}  // namespace
