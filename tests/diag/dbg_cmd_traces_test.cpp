// The trace, profiling and frame-history commands: requests and replies.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dbg_fixture.h"
#include "diag/dbg_commands.h"
#include "diag/frame_history.h"
#include "diag/recorders.h"
#include "core/dispatch.h"

using nlohmann::json;

namespace {

// Drives the trace, profiler, history and snapshot commands through a real socket and checks the
// JSON replies. A test body starts a Poller, whose thread runs dbg_dispatch, while reply() sends a
// line from the test thread and waits for the answer. The commands keep tables and switches that
// outlive a single request, so the order of requests within a test matters. Some tests also write
// emulator globals directly and put the earlier values back. The Poller is a local of the test
// body, so its thread has joined before TearDown resets the command state and stops the server.
class DbgTraceCommands : public dbgtest::Server {
 protected:
  void TearDown() override {
    dbg_commands_reset();
    dbgtest::Server::TearDown();
  }
};

TEST_F(DbgTraceCommands, WriteTraceRangeTable) {
  dbgtest::Poller poll;
  // The 22 built-in ranges come first.
  EXPECT_EQ(reply("wtrace_ranges")["count"], 22);
  // Addresses are hexadecimal text with or without a prefix, and the table keeps them without the
  // segment bits: 80010000 is answered as 0x00010000. Slots count from zero, so the range after
  // the 22 built-in ones gets slot 22.
  const json a = reply(R"j({"cmd":"wtrace_add","lo":"80010000","hi":"80010010"})j");
  EXPECT_EQ(a["slot"], 22);
  EXPECT_EQ(a["lo"], "0x00010000") << "physical";
  EXPECT_EQ(reply(R"j({"cmd":"wtrace_arm","lo":"1"})j")["error"], "missing hi");
  // Slots 0 to 22 are in use at this point, which makes 23 the first invalid one.
  EXPECT_EQ(reply(R"j({"cmd":"wtrace_del","slot":23})j")["error"], "invalid slot");
  // Removing one of 23 ranges leaves 22, and the former slot 1 is now read at index 0. A slot
  // number held by a client is therefore stale after a deletion below it.
  reply(R"j({"cmd":"wtrace_del","slot":0})j");
  const json after = reply("wtrace_ranges");
  EXPECT_EQ(after["count"], 22);
  EXPECT_EQ(after["ranges"][0]["lo"], "0x00079DF0") << "later slots move down";
  // Adds 42 ranges to the 22 present, filling the table to 64, so that the next request is
  // refused.
  for (int i = 22; i < 64; ++i) reply(R"j({"cmd":"wtrace_arm","lo":"10","hi":"20"})j");
  EXPECT_EQ(reply(R"j({"cmd":"wtrace_arm","lo":"10","hi":"20"})j")["error"], "max ranges reached (8)");
  // wtrace_range replaces the whole table instead of adding to it: the 64 ranges are gone
  // afterwards. The reply still echoes lo for the empty range 5 to 5, while 5 to 9 leaves exactly
  // one entry.
  EXPECT_EQ(reply(R"j({"cmd":"wtrace_range","lo":"5","hi":"5"})j")["lo"], "0x00000005");
  EXPECT_EQ(reply("wtrace_stats")["ranges"], 0) << "lo = hi leaves the table empty";
  reply(R"j({"cmd":"wtrace_range","lo":"5","hi":"9"})j");
  EXPECT_EQ(reply("wtrace_ranges")["count"], 1);
  reply("wtrace_disarm_all");
  EXPECT_EQ(reply("wtrace_ranges")["ranges"], json::array());
}

TEST_F(DbgTraceCommands, ReadTraceRangesStopAtEight) {
  dbgtest::Poller poll;
  // The first added range gets slot 2, so two ranges are already there. The loop then takes slots
  // 3 to 7, and the ninth range is refused without changing the count of 8.
  EXPECT_EQ(reply(R"j({"cmd":"rtrace_arm","lo":"1F801040","hi":"1F801050"})j")["slot"], 2);
  for (int i = 3; i < 8; ++i) EXPECT_EQ(reply(R"j({"cmd":"rtrace_arm","lo":"0","hi":"4"})j")["slot"], i);
  EXPECT_EQ(reply(R"j({"cmd":"rtrace_arm","lo":"0","hi":"4"})j")["error"], "max ranges reached");
  EXPECT_EQ(reply("rtrace_stats")["ranges"], 8);
}

TEST_F(DbgTraceCommands, ProfilerWindowsAreClamped) {
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    int window;
  };
  // The window is held between 1 and 62 seconds: 100 becomes 62 and 0 becomes 1. The bare command,
  // which carries no window, gets 10.
  for (const Case& c : {Case{R"j({"cmd":"phase_profile","window":100})j", 62},
                        Case{R"j({"cmd":"phase_profile","window":0})j", 1}, Case{"phase_profile", 10}}) {
    const json j = reply(c.request);
    EXPECT_EQ(j["window_s"], c.window) << c.request;
    for (const char* k : {"interp_share", "native_share", "other_samples", "exc_share", "samples_total"})
      EXPECT_TRUE(j.contains(k)) << k;
  }
  // The set name need not match exactly: sx is taken as static, and the unknown q falls back to
  // native instead of giving an error.
  EXPECT_EQ(reply(R"j({"cmd":"phase_hot","set":"sx"})j")["set"], "static");
  EXPECT_EQ(reply(R"j({"cmd":"phase_hot","set":"q"})j")["set"], "native");
}

// The profiler thread runs from the server's start: with the emulation thread
// in compiled code, whole seconds fill with static samples, and the running
// function leads the static hot table.
TEST_F(DbgTraceCommands, ProfilerThreadCountsCompiledCode) {
  dbgtest::Poller poll;
  const int32_t saved_phase = __atomic_load_n(&g_exec_phase, __ATOMIC_RELAXED);
  const uint32_t saved_fn = __atomic_load_n(&g_cur_guest_fn, __ATOMIC_RELAXED);
  // The sampling thread reads these globals while the test writes them, hence the atomic stores.
  // The Poller runs no guest code, so the pair stays as set for the whole measurement.
  __atomic_store_n(&g_cur_guest_fn, 0x80012340u, __ATOMIC_RELAXED);
  __atomic_store_n(&g_exec_phase, 3, __ATOMIC_RELAXED);
  json p;
  // Up to 120 waits of half a second give a slow machine about a minute; the loop ends as soon as
  // the window holds more than 100 static samples.
  for (int tries = 0; tries < 120; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    p = reply(R"j({"cmd":"phase_profile","window":2})j");
    if (p["static_samples"].get<uint64_t>() > 100) break;
  }
  const json hot = reply(R"j({"cmd":"phase_hot","set":"static","top":1})j");
  // Both globals go back before the first assertion, since a failing ASSERT returns from the test
  // at once and would leave them changed for later tests.
  __atomic_store_n(&g_exec_phase, saved_phase, __ATOMIC_RELAXED);
  __atomic_store_n(&g_cur_guest_fn, saved_fn, __ATOMIC_RELAXED);
  EXPECT_GT(p["static_samples"].get<uint64_t>(), 100u) << p.dump();
  EXPECT_LE(p["static_share"].get<double>(), 1.0);
  EXPECT_GE(p["samples_total"].get<uint64_t>(), p["samples"].get<uint64_t>());
  ASSERT_EQ(hot["top"].size(), 1u) << hot.dump();
  EXPECT_EQ(hot["top"][0]["addr"], "0x80012340");
  EXPECT_GT(hot["top"][0]["samples"].get<uint64_t>(), 0u);
}

TEST_F(DbgTraceCommands, FrameHistoryRangesAndSnapshots) {
  dbgtest::Poller poll;
  ASSERT_TRUE(frame_history_alloc());
  struct Case {
    const char* request;
    const char* error;
  };
  // Both ends of a time series count: 100 to 300 is 201 frames and one too many, while the later
  // request for 100 to 299 is exactly the permitted 200.
  for (const Case& c : {Case{R"j({"cmd":"frame_timeseries","start":100,"end":300})j", "max 200 frames per request"},
                        Case{R"j({"cmd":"frame_timeseries","start":1})j", "missing start/end"},
                        Case{R"j({"cmd":"read_frame_ram","frame":0})j", "missing addr"},
                        Case{R"j({"cmd":"read_frame_ram","frame":5,"addr":"10"})j", "frame not in buffer"},
                        Case{R"j({"cmd":"set_snapshot","slot":4,"addr":"10"})j", "invalid slot (0-3)"},
                        Case{R"j({"cmd":"set_snapshot","slot":1})j", "missing addr"}})
    EXPECT_EQ(reply(c.request)["error"], c.error) << c.request;
  const json ts = reply(R"j({"cmd":"frame_timeseries","start":100,"end":299})j");
  // A frame that was not recorded still takes its place as null, so the array length follows the
  // requested range and not the history's content.
  ASSERT_EQ(ts["ts"].size(), 200u);
  EXPECT_TRUE(ts["ts"][0].is_null());
  EXPECT_EQ(reply("first_failure")["message"], "no failures found");
  reply(R"j({"cmd":"set_snapshot","slot":2,"addr":"80001000"})j");
  const json snaps = reply("get_snapshots");
  EXPECT_EQ(snaps["snapshots"][2]["addr"], "0x80001000");
  EXPECT_EQ(snaps["snapshots"][2]["active"], 1);
  // Address 0 switches a snapshot slot off; there is no separate request for it here.
  reply(R"j({"cmd":"set_snapshot","slot":2,"addr":"0"})j");
  EXPECT_EQ(reply("get_snapshots")["snapshots"][2]["active"], 0);
}

TEST_F(DbgTraceCommands, CycleWatchAndProbes) {
  dbgtest::Poller poll;
  EXPECT_EQ(reply("cyc_watch")["error"], "cyc_watch requires pc");
  // The anchor is reported as a physical address, giving an end marks the watch as a region, and
  // the 5000 requested hits are cut to 1024.
  const json w = reply(R"j({"cmd":"cyc_watch","pc":"80010000","end":"80010100","n":5000})j");
  EXPECT_EQ(w["anchor_phys"], "0x00010000");
  EXPECT_EQ(w["region"], 1);
  EXPECT_EQ(w["max_hits"], 1024);
  EXPECT_EQ(reply("cyc_watch_dump")["armed"], 1);
  reply("cyc_watch_clear");
  EXPECT_EQ(reply("cyc_watch_dump")["armed"], 0);
  EXPECT_EQ(reply("pc_probe_arm")["error"], "pc_probe_arm needs pcs=... and/or vx_intro=1..5");
  // The list is split at the comma, and the dump then has one slot for each of the two addresses.
  const json p = reply(R"j({"cmd":"pc_probe_arm","pcs":"0x80010000,0x80010010"})j");
  EXPECT_EQ(p["n_pcs"], 2);
  EXPECT_EQ(reply("pc_probe_dump")["slots"].size(), 2u);
  reply("pc_probe_clear");
  EXPECT_EQ(reply("pc_probe_dump")["armed"], 0);
}

TEST_F(DbgTraceCommands, DeviceTraceControlAndDump) {
  dbgtest::Poller poll;
  const int was = devtrace_enabled();
  // One request can carry both switches: the ring is emptied and recording is armed, so the total
  // of 3 below counts just this test's records.
  EXPECT_EQ(reply(R"j({"cmd":"devtrace_ctl","reset":1,"arm":1})j")["armed"], 1);
  EXPECT_EQ(reply(R"j({"cmd":"devtrace_ctl","arm":2})j")["armed"], 1) << "arm 2 changes nothing";
  for (uint32_t i = 0; i < 3; ++i) devtrace_record(1, 100 + i);
  // A count far above the ring's content is accepted and answered with the 3 events present,
  // oldest first: details 100, 101, 102. Asking for source 7 emits none, because the records were
  // made with source 1.
  const json d = reply(R"j({"cmd":"devtrace_dump","count":1000000})j");
  EXPECT_EQ(d["total"], 3);
  EXPECT_EQ(d["count"], 3) << "the copy is what the ring holds";
  ASSERT_EQ(d["events"].size(), 3u);
  EXPECT_EQ(d["events"][2]["detail"], 102);
  EXPECT_EQ(reply(R"j({"cmd":"devtrace_dump","src":7})j")["emitted"], 0);
  reply(R"j({"cmd":"devtrace_ctl","reset":1})j");
  devtrace_enable(was);
}

// freeze_check: its 64 members in their order, the window clamped, words in
// their widths, and the dispatcher's records as they stand.
TEST_F(DbgTraceCommands, FreezeCheckSnapshot) {
  const PcZeroRecord saved_pczero = g_pczero;
  const uint32_t saved_resume = g_async_rfe_resume_pc, saved_stat = g_i_stat, saved_mask = g_i_mask;
  const uint64_t saved_async = g_reach_async;
  // The values are set before the Poller starts, so its thread sees them from its first poll. The
  // record's fields are not in reply order: 0x80011110 comes back as pczero_dirty_safe and the
  // final 9 as pczero_async_rfe, which the reply writes first.
  g_pczero = {3, 0x80012340u, 0x80010008u, 1, 0x80011110u, 9};
  g_async_rfe_resume_pc = 0x80015554u;
  g_reach_async = 6;
  g_i_stat = 0x0005;
  g_i_mask = 0x0405;
  dbgtest::Poller poll;
  // The plain json type sorts its members by name, so the order check below needs ordered_json.
  const nlohmann::ordered_json j =
      nlohmann::ordered_json::parse(dbgtest::ask(port_, R"j({"cmd":"freeze_check","id":8})j"));
  // The answer has been read to its end and parsed, so the globals can be restored here, ahead of
  // the assertions that may return early.
  g_pczero = saved_pczero;
  g_async_rfe_resume_pc = saved_resume;
  g_reach_async = saved_async;
  g_i_stat = saved_stat;
  g_i_mask = saved_mask;

  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> expected = {
      "id", "ok", "current_func", "last_store_pc", "total_checks", "dispatch_count", "in_exception",
      "post_exception_cooldown", "exception_entries", "exception_reentry_blocks", "sio_irq_pending",
      "sio_irq_countdown", "sio_stat", "sio_ctrl", "sio_card_active", "i_stat", "i_mask", "async_rfe_resume_pc",
      "dirty_safe_resume_pc", "async_rfe_set", "async_rfe_fire", "reach_dirty", "reach_traps", "reach_async",
      "dirty_ram_blocks", "dirty_ram_insns", "dirty_ram_aborts", "dirty_ram_guard_yields", "slice_fired",
      "slice_irq_taken", "slice_block", "slice_first_pc", "slice_first_insn", "slice_committed", "slice_istat",
      "slice_imask", "slice_sr", "slice_entry_deliverable", "fn_entry_total", "sio_irq_total", "sio_byte_seq",
      "mc_max_state", "mc_aborts", "mc_read_done", "tx_writes", "psx_cycle_count", "frame_count", "paused",
      "step_count", "run_to", "client_connected", "window", "recent_func_min", "recent_func_max", "recent_total",
      "pczero_count", "pczero_addr", "pczero_ra", "pczero_in_exc", "pczero_async_rfe", "pczero_dirty_safe",
      "nestgate_depth", "nestgate_rfepend", "nestgate_escreason", "nestgate_iec", "hist"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(keys.size(), 66u) << "64 members after id and ok";
  EXPECT_EQ(j["id"], 8);
  EXPECT_EQ(j["i_stat"], "0x00000005");
  EXPECT_EQ(j["i_mask"], "0x00000405");
  EXPECT_EQ(j["sio_stat"].get<std::string>().size(), 6u) << "0x and four digits";
  EXPECT_EQ(j["sio_ctrl"].get<std::string>().size(), 6u);
  EXPECT_EQ(j["async_rfe_resume_pc"], "0x80015554");
  EXPECT_EQ(j["reach_async"], 6);
  EXPECT_EQ(j["pczero_count"], 3);
  EXPECT_EQ(j["pczero_addr"], "0x80012340");
  EXPECT_EQ(j["pczero_ra"], "0x80010008");
  EXPECT_EQ(j["pczero_in_exc"], 1);
  EXPECT_EQ(j["pczero_async_rfe"], 9);
  EXPECT_EQ(j["pczero_dirty_safe"], "0x80011110");
  EXPECT_EQ(j["window"], 256);
  EXPECT_TRUE(j["hist"].is_array() && j["hist"].empty());

  // The window is held between 1 and 65536, and text in place of a number gives the default of
  // 256, as in the request without a window.
  for (const auto& [request, window] : std::vector<std::pair<std::string, int>>{
           {R"j({"cmd":"freeze_check","window":0})j", 1},
           {R"j({"cmd":"freeze_check","window":100000})j", 65536},
           {R"j({"cmd":"freeze_check","window":"x"})j", 256}})
    EXPECT_EQ(reply(request)["window"], window) << request;
}

}  // namespace
