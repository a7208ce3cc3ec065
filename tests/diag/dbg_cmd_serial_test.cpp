// The serial, SPU and audio event rings over the socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dbg_fixture.h"
#include "devices/audio_out.h"
#include "devices/sio.h"
#include "diag/dbg_paths.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

using DbgSerial = dbgtest::Server;

// Records two audio events directly and reads them back, then checks the shape of the other rings,
// whose contents depend on what has run before in the process. Nothing is cleared here, so the
// audio total is compared with the count taken at the start, and the request asks for just the two
// newest entries.
TEST_F(DbgSerial, EventRingsPrintTheirNewestEntriesOldestFirst) {
  // The call returns the number of events recorded so far, the base for the total below.
  const uint64_t before = audio_event_ring_get();
  audio_event_record(1, 0x1F801C00u, 0x1234);
  audio_event_record(7, 5, 0);
  dbgtest::Poller poll;
  const json a = reply(R"j({"cmd":"audio_events","count":2})j");
  EXPECT_EQ(a["total"], before + 2);
  ASSERT_EQ(a["events"].size(), 2u) << a.dump();
  // Kind numbers are sent as names: 1 is REG and 7 is CD_PUSH. The newest two entries come oldest
  // first, so REG leads.
  EXPECT_EQ(a["events"][0]["kind"], "REG");
  EXPECT_EQ(a["events"][0]["a"], "0x1F801C00");
  EXPECT_EQ(a["events"][0]["b"], "0x1234");
  EXPECT_EQ(a["events"][1]["kind"], "CD_PUSH");
  EXPECT_EQ(reply(R"j({"cmd":"audio_events","count":0})j")["events"].size(), 1u) << "count clamps to 1";

  // The rows don't agree on the name of their list: spu_events calls it "events", the other two
  // "entries".
  for (const char* row : {"spu_events", "sio_trace", "card_handoff"}) {
    const json j = reply(std::string(R"j({"cmd":")j") + row + R"j("})j");
    EXPECT_EQ(j["ok"], true) << row << " " << j.dump();
    EXPECT_TRUE(j["total"].is_number()) << row;
    EXPECT_TRUE(j.contains(std::string(row) == "spu_events" ? "events" : "entries")) << row;
  }
  // A negative count becomes 0 here, whereas audio_events raises a count of 0 to 1. A shared
  // helper for both would have to keep the two lower limits apart.
  EXPECT_EQ(reply(R"j({"cmd":"card_handoff","count":-3})j")["count"], 0);

  // The windows need their anchor, and answer in their shapes.
  EXPECT_EQ(reply("sio_trace_window")["error"], "missing seq");
  EXPECT_EQ(reply("sio_irq_window")["error"], "missing byte_seq");
  // A negative "before" is not refused; the window is still answered around its anchor.
  const json w = reply(R"j({"cmd":"sio_trace_window","seq":5,"before":-3})j");
  EXPECT_EQ(w["seq"], 5);
  EXPECT_TRUE(w["oldest"].is_number());
  EXPECT_EQ(w["emitted"], w["entries"].size());
  const json irq = reply(R"j({"cmd":"sio_irq_dump","src":2})j");
  EXPECT_EQ(irq["src_filter"], 2);
  // The source filter can drop entries from the range looked at, so fewer may be emitted than
  // shown, never more.
  EXPECT_LE(irq["emitted"].get<int>(), irq["shown"].get<int>());
  EXPECT_EQ(reply(R"j({"cmd":"sio_irq_window","byte_seq":100})j")["byte_seq"], 100);
}

// The SPU, audio-output and serial-port status rows: their members, in the
// formats their readers expect.
TEST_F(DbgSerial, StatusRowsCarryTheirMembers) {
  dbgtest::Poller poll;
  struct Case {
    const char* row;
    std::vector<const char*> keys;
  };
  const Case cases[] = {
      {"spu_status", {"ctrl", "active_mask", "main_l", "cd_r", "key_on_count", "cd_underflow_frames", "endx",
                      "irq_addr", "reverb_mbase", "capture_pos", "sweep_main"}},
      {"spu_voices", {"ctrl", "main_l", "kon", "koff", "active_mask", "voices"}},
      {"audio_stats", {"taps", "pump_calls", "queue_lowater", "events_total", "out", "spu_out"}},
      {"sio_arm_audit", {"countdown_after_last_card", "by_device"}},
      {"card_txn_dump", {"total_closed", "open", "slot_filter", "count", "entries", "emitted"}},
  };
  // Only the presence of the members is checked, since their values depend on the state of the
  // devices in this process.
  for (const Case& c : cases) {
    const json j = reply(c.row);
    EXPECT_EQ(j["ok"], true) << c.row << " " << j.dump();
    for (const char* k : c.keys) EXPECT_TRUE(j.contains(k)) << c.row << " lacks " << k;
  }
  const json st = reply("spu_status");
  EXPECT_EQ(st["ctrl"].get<std::string>().size(), 6u) << "0x and four digits";
  // 0x and five digits: SPU RAM ends at 0x7FFFF, which four digits couldn't hold.
  EXPECT_EQ(st["irq_addr"].get<std::string>().size(), 7u);
  const json v = reply("spu_voices");
  // The SPU has 24 voices, so the last one is number 23.
  ASSERT_EQ(v["voices"].size(), 24u);
  EXPECT_EQ(v["voices"][23]["v"], 23);
  const json a = reply("audio_stats");
  ASSERT_EQ(a["taps"].size(), 3u);
  EXPECT_EQ(a["taps"][0]["name"], "spu_out");
  EXPECT_EQ(a["taps"][2]["name"], "host");
  // Which of the two output paths is in use depends on the set-up, so either name passes.
  const std::string mode = a["out"]["mode"];
  EXPECT_TRUE(mode == "legacy-push" || mode == "bridge-pull") << mode;
  const json arm = reply("sio_arm_audit");
  for (const char* d : {"card", "pad", "none"}) EXPECT_TRUE(arm["by_device"][d].contains("no_ackirqen")) << d;
}

TEST_F(DbgSerial, CardTraceKeepsItsShapeWithoutARecorder) {
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    const char* reply;
  };
  // The count in the reply is the limit that applies, not the number of entries: 200 by default,
  // and 99999 is cut to 65536. An address bound alone is enough to set filtered to 1.
  const Case cases[] = {
      {"card_trace_dump", R"j({"id":0,"ok":true,"total":0,"count":200,"filtered":0,"entries":[]})j"},
      {R"j({"cmd":"card_trace_dump","count":99999,"addr_hi":"0x100"})j",
       R"j({"id":0,"ok":true,"total":0,"count":65536,"filtered":1,"entries":[]})j"},
  };
  // Compares the raw text, so member order, spacing and the newline that ends a reply are all part
  // of what is checked.
  for (const Case& c : cases) EXPECT_EQ(dbgtest::ask(port_, c.request), std::string(c.reply) + "\n") << c.request;
}

// audio_wav names its file inside the debug folder; with no tap capture in
// this build the writer always refuses, and nothing is written.
TEST_F(DbgSerial, AudioWavAnswersItsErrorsInErr) {
  qrtest::TempDir dir;
  // This fixture is the plain server and doesn't manage the debug folder, so the test keeps its
  // own copy of the name and sets it back at the end.
  const std::string saved = dbg_debug_folder();
  dbg_debug_folder_set(dir.path().c_str());
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    const char* reply;
  };
  // Failures of this command arrive under "err", not "error". An empty path counts as missing, a
  // request without an id is answered with id 0, and start and count may be given as text.
  const Case cases[] = {
      {R"j({"cmd":"audio_wav","id":4})j", R"j({"id":4,"ok":false,"err":"missing path"})j"},
      {R"j({"cmd":"audio_wav","path":""})j", R"j({"id":0,"ok":false,"err":"missing path"})j"},
      {R"j({"cmd":"audio_wav","path":"../out.wav"})j",
       R"j({"id":0,"ok":false,"err":"path must be a relative name inside the debug folder"})j"},
      {R"j({"cmd":"audio_wav","path":"/tmp/out.wav"})j",
       R"j({"id":0,"ok":false,"err":"path must be a relative name inside the debug folder"})j"},
      {R"j({"cmd":"audio_wav","path":"out.wav","tap":1,"start":"0","count":"48000"})j",
       R"j({"id":0,"ok":false,"err":"dump failed (bad tap/path or empty ring)"})j"},
      {R"j({"cmd":"audio_wav","path":"out.wav","tap":9})j",
       R"j({"id":0,"ok":false,"err":"dump failed (bad tap/path or empty ring)"})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbgtest::ask(port_, c.request), std::string(c.reply) + "\n") << c.request;
  // The name has no slash and no parent step, so its 512 characters are the only reason for the
  // refusal. The message is the same as for a path that leaves the folder.
  const std::string long_name(512, 'a');
  EXPECT_EQ(reply(R"j({"cmd":"audio_wav","path":")j" + long_name + R"j("})j")["err"],
            "path must be a relative name inside the debug folder");
  dbg_debug_folder_set(saved.c_str());
  // The last two cases carry an acceptable name and fail in the writer itself, so this shows that
  // a failed dump leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "debug/out.wav"));
}

// pace_state: the timing record's sixteen values under their names, the bus
// owner by name and the timing word beside them.
TEST_F(DbgSerial, PaceStateNamesTheTimingRecord) {
  dbgtest::Poller poll;
  // ordered_json keeps the members as they were sent; plain json would sort them, and the
  // comparison of the key list would lose its meaning.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(dbgtest::ask(port_, "pace_state"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "ok", "sio_model", "sio_quantum_cycles", "timing_active", "shift_active",
                      "shift_remaining", "tx_buffered", "ack_active", "ack_remaining", "bus_owner", "bus_byte_index",
                      "tx_writes_buffered", "tx_writes_dropped_busy", "tx_writes_dropped_cross_device",
                      "tx_buffer_promoted", "tx_buffer_promoted_during_card", "pad_byte_processed_in_card_data",
                      "cross_device_pad_during_card"}));
  // The function gets no length, so the array must have room for all sixteen values.
  uint64_t t[16];
  sio_get_timing_stats(t);
  EXPECT_EQ(j["sio_model"], "cycle_paced");
  EXPECT_EQ(j["sio_quantum_cycles"], 64);
  EXPECT_EQ(j["timing_active"], *sio_timing_active());
  const char* owners[] = {"none", "card", "pad"};
  // Value 7 of the record is the bus owner: 0 none, 1 card, 2 pad. The range check keeps the
  // lookup inside the three names, and any other value must be reported as "unknown".
  EXPECT_EQ(j["bus_owner"], t[7] < 3 ? owners[t[7]] : "unknown");
  EXPECT_EQ(j["tx_writes_dropped_cross_device"], 0);
}

}  // namespace
