// The server, CPU and RAM commands: each request and the members of its reply.
#include <gtest/gtest.h>

#include "dbg_fixture.h"
#include "diag/dbg_hooks.h"
#include "core/hooks/diagnostics.h"

using nlohmann::json;

namespace {

// Sends the debug server requests about RAM, watchpoints, CPU registers and capture marks, and
// compares the JSON replies with state the tests write straight into ram_ and the globals. The
// fixture saves the CPU context pointer and the frame counter after the base SetUp and puts them
// back before the base TearDown, because tests overwrite both. The longest test hands a table of
// rows to check_rows, which sends them in order to one server, so a write or a watch slot taken by
// one row is seen by later rows.
class DbgCoreCommands : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    saved_ctx_ = g_dbg_cpu_context;
    saved_frame_ = g_frame_counter;
  }
  void TearDown() override {
    g_dbg_cpu_context = saved_ctx_;
    g_frame_counter = saved_frame_;
    dbgtest::Server::TearDown();
  }
  CpuContext* saved_ctx_ = nullptr;
  uint64_t saved_frame_ = 0;
};

// A request, and the members its reply must hold (a null value: present, any
// value); the reply's id and ok are checked for every row.
struct Row {
  const char* request;
  bool ok;
  json members;
};

// The callable sends one line and returns the parsed answer. A failed ASSERT returns from this
// function, so later rows, which may depend on the failed one, are not sent.
void check_rows(dbgtest::Server& s, const std::vector<Row>& rows,
                const std::function<json(const std::string&)>& reply) {
  (void)s;
  int id = 100;
  for (const Row& r : rows) {
    json req = json::parse(r.request);
    // Ids run upward from 101, so a reply that belongs to another request shows up as a mismatch.
    req["id"] = ++id;
    const json got = reply(req.dump());
    ASSERT_TRUE(got.is_object()) << r.request;
    EXPECT_EQ(got["id"], id) << r.request;
    EXPECT_EQ(got["ok"], r.ok) << r.request << " -> " << got.dump();
    for (const auto& [k, v] : r.members.items()) {
      // got is const, and operator[] on a const json must not be given an absent key, so presence
      // is settled first.
      ASSERT_TRUE(got.contains(k)) << r.request << " lacks " << k << ": " << got.dump();
      if (!v.is_null()) {
        EXPECT_EQ(got[k], v) << r.request << " member " << k;
      }
    }
  }
}

TEST_F(DbgCoreCommands, RamAndWatchRequests) {
  dbgtest::Poller poll;
  g_frame_counter = 41;
  for (int i = 0; i < 16; ++i) ram_[0x1000 + i] = static_cast<uint8_t>(0xA0 + i);
  // Read back by the row whose addr is the string 4096: strings are taken as hex and reach 0x4096,
  // while the number 4096 reaches 0x1000.
  ram_[0x4096] = 0x5A;
  // The order matters. Writing 0x1FF to 0x1001 stores just the low byte FF, so the little-endian
  // word at 0x1000 then reads 0xA3A2FFA0. Two watches on 0x1000 take slots 0 and 1; one unwatch
  // frees slot 0, which the watch on 0x2000 then gets. With the current frame at 41, a freeze at
  // 41 is in force, one at 50 is still to come, and 0 freezes nothing.
  const std::vector<Row> rows = {
      {R"({"cmd":"frame"})", true, {{"frame", 41}}},
      {R"({"cmd":"read_ram","addr":4096,"len":4})", true, {{"addr", "0x00001000"}, {"len", 4}, {"hex", "a0a1a2a3"}}},
      {R"({"cmd":"read_ram","addr":"4096"})", true, {{"addr", "0x00004096"}, {"len", 1}, {"hex", "5a"}}},
      {R"({"cmd":"dump_ram","addr":"0x80001000","len":0})", true, {{"len", 1}, {"hex", "a0"}}},
      {R"({"cmd":"read_ram","addr":0,"len":99999999})", true, {{"len", 0x200000}}},
      {R"({"cmd":"read_ram"})", false, {{"error", "missing addr"}}},
      {R"({"cmd":"write_ram","addr":"0x1001","val":"0x1FF"})", true, {}},
      {R"({"cmd":"read_ram","addr":"0x1001"})", true, {{"hex", "ff"}}},
      {R"({"cmd":"write_ram","addr":"0x1001"})", false, {{"error", "missing val"}}},
      {R"({"cmd":"write_ram","val":1})", false, {{"error", "missing addr"}}},
      {R"({"cmd":"mem_words","addr":"0x1000","count":2})",
       true,
       {{"addr", "0x00001000"}, {"words", json::array({"0xA3A2FFA0", "0xA7A6A5A4"})}}},
      {R"({"cmd":"mem_words"})", false, {{"error", "missing addr"}}},
      {R"({"cmd":"unwatch","addr":"0x1000"})", false, {{"error", "watchpoint not found"}}},
      {R"({"cmd":"watch","addr":"0x1000"})", true, {{"slot", 0}, {"addr", "0x00001000"}}},
      {R"({"cmd":"watch","addr":"0x1000"})", true, {{"slot", 1}}},
      {R"({"cmd":"unwatch","addr":"0x1000"})", true, {}},
      {R"({"cmd":"watch","addr":"0x2000"})", true, {{"slot", 0}}},
      {R"({"cmd":"watch"})", false, {{"error", "missing addr"}}},
      {R"({"cmd":"capture_freeze","frame":41})", true, {{"freeze_frame", 41}, {"cur_frame", 41}, {"frozen", 1}}},
      {R"({"cmd":"capture_freeze"})", true, {{"freeze_frame", 41}, {"frozen", 1}}},
      {R"({"cmd":"capture_freeze","frame":50})", true, {{"freeze_frame", 50}, {"frozen", 0}}},
      {R"({"cmd":"capture_freeze","frame":0})", true, {{"freeze_frame", 0}, {"frozen", 0}}},
      {R"({"cmd":"kernel_bless"})",
       true,
       {{"entries", nullptr},
        {"clean", nullptr},
        {"mismatch", nullptr},
        {"native_hits", nullptr},
        {"verifies", nullptr},
        {"invalidations", nullptr},
        {"patch_ranges", nullptr},
        {"patch_skips", nullptr}}},
  };
  check_rows(*this, rows, [this](const std::string& l) { return reply(l); });
}

TEST_F(DbgCoreCommands, MemWordsCountIsClamped) {
  dbgtest::Poller poll;
  EXPECT_EQ(reply(R"({"cmd":"mem_words","addr":0,"count":1000})")["words"].size(), 256u);
  EXPECT_EQ(reply(R"({"cmd":"mem_words","addr":0,"count":0})")["words"].size(), 1u);
}

TEST_F(DbgCoreCommands, TheNinthWatchFindsEverySlotFull) {
  dbgtest::Poller poll;
  // Equal addresses are not merged, so eight identical requests use up slots 0 to 7. This needs
  // all eight to be free when the test starts.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reply(R"({"cmd":"watch","addr":16})")["slot"], i);
  const json j = reply(R"({"cmd":"watch","addr":16,"id":9})");
  EXPECT_EQ(j, json::parse(R"x({"id":9,"ok":false,"error":"all watchpoint slots full (max 8)"})x"));
}

TEST_F(DbgCoreCommands, RegistersOfTheRegisteredContext) {
  dbgtest::Poller poll;
  g_dbg_cpu_context = nullptr;
  EXPECT_EQ(reply(R"({"cmd":"get_registers","id":2})"), json::parse(R"({"id":2,"ok":false,"error":"no cpu"})"));
  CpuContext ctx{};
  // Gives each register its own value, so a shifted index would show: register 31 holds 0x1F000 +
  // 0x1F = 0x1F01F.
  for (uint32_t i = 0; i < 32; ++i) ctx.gpr[i] = 0x1000u * i + i;
  ctx.hi = 0xCAFEBABE;
  ctx.lo = 1;
  ctx.pc = 0x80010000;
  ctx.cop0[COP0_SR] = 0x40000000;
  ctx.cop0[COP0_EPC] = 0x80012344;
  g_dbg_cpu_context = &ctx;
  const json j = reply(R"({"cmd":"get_registers"})");
  // ctx is declared after poll and so is destroyed first; the global must stop pointing at it
  // before that.
  g_dbg_cpu_context = nullptr;
  ASSERT_EQ(j["gpr"].size(), 32u);
  EXPECT_EQ(j["gpr"][31], "0x0001F01F");
  EXPECT_EQ(j["hi"], "0xCAFEBABE");
  EXPECT_EQ(j["lo"], "0x00000001");
  EXPECT_EQ(j["cop0_sr"], "0x40000000");
  EXPECT_EQ(j["cop0_epc"], "0x80012344");
  EXPECT_EQ(j["pc"], "0x80010000");
  for (const char* k : {"frame", "cop0_cause", "i_stat", "i_mask"}) EXPECT_TRUE(j.contains(k)) << k;
}

TEST_F(DbgCoreCommands, CaptureMarkCountsOneMarkWhileFrozen) {
  dbgtest::Poller poll;
  const CaptureMark saved = g_capture_mark;
  g_capture_mark = CaptureMark{};
  EXPECT_EQ(reply(R"j({"cmd":"capture_mark","op":"hold"})j")["error"], "op must be status|mark|release");
  EXPECT_EQ(reply(R"j({"cmd":"capture_mark","op":"mark"})j")["count"], 1);
  const json twice = reply(R"j({"cmd":"capture_mark","op":"mark"})j");
  EXPECT_EQ(twice["count"], 1) << "a second mark while frozen changes nothing";
  EXPECT_EQ(twice["frozen"], 1);
  EXPECT_EQ(reply(R"j({"cmd":"capture_mark","op":"release"})j")["frozen"], 0);
  // Releasing ends the freeze but keeps the count, so this mark is the second one.
  const json again = reply(R"j({"cmd":"capture_mark","op":"mark"})j");
  EXPECT_EQ(again["count"], 2);
  for (const char* k : {"mark_frame", "wide_path", "wide_ok", "display_ring", "gp0_ring", "frame"})
    EXPECT_TRUE(again.contains(k)) << k;
  reply(R"j({"cmd":"capture_mark","op":"release"})j");
  g_capture_mark = saved;
}

}  // namespace
