// The serial, SPU and audio event rings over the socket.
#include <gtest/gtest.h>

#include "dbg_fixture.h"
#include "devices/audio_out.h"

using nlohmann::json;

namespace {

using DbgSerial = dbgtest::Server;

TEST_F(DbgSerial, EventRingsPrintTheirNewestEntriesOldestFirst) {
  const uint64_t before = audio_event_ring_get();
  audio_event_record(1, 0x1F801C00u, 0x1234);
  audio_event_record(7, 5, 0);
  dbgtest::Poller poll;
  const json a = reply(R"j({"cmd":"audio_events","count":2})j");
  EXPECT_EQ(a["total"], before + 2);
  ASSERT_EQ(a["events"].size(), 2u) << a.dump();
  EXPECT_EQ(a["events"][0]["kind"], "REG");
  EXPECT_EQ(a["events"][0]["a"], "0x1F801C00");
  EXPECT_EQ(a["events"][0]["b"], "0x1234");
  EXPECT_EQ(a["events"][1]["kind"], "CD_PUSH");
  EXPECT_EQ(reply(R"j({"cmd":"audio_events","count":0})j")["events"].size(), 1u) << "count clamps to 1";

  for (const char* row : {"spu_events", "sio_trace", "card_handoff"}) {
    const json j = reply(std::string(R"j({"cmd":")j") + row + R"j("})j");
    EXPECT_EQ(j["ok"], true) << row << " " << j.dump();
    EXPECT_TRUE(j["total"].is_number()) << row;
    EXPECT_TRUE(j.contains(std::string(row) == "spu_events" ? "events" : "entries")) << row;
  }
  EXPECT_EQ(reply(R"j({"cmd":"card_handoff","count":-3})j")["count"], 0);

  // The windows need their anchor, and answer in their shapes.
  EXPECT_EQ(reply("sio_trace_window")["error"], "missing seq");
  EXPECT_EQ(reply("sio_irq_window")["error"], "missing byte_seq");
  const json w = reply(R"j({"cmd":"sio_trace_window","seq":5,"before":-3})j");
  EXPECT_EQ(w["seq"], 5);
  EXPECT_TRUE(w["oldest"].is_number());
  EXPECT_EQ(w["emitted"], w["entries"].size());
  const json irq = reply(R"j({"cmd":"sio_irq_dump","src":2})j");
  EXPECT_EQ(irq["src_filter"], 2);
  EXPECT_LE(irq["emitted"].get<int>(), irq["shown"].get<int>());
  EXPECT_EQ(reply(R"j({"cmd":"sio_irq_window","byte_seq":100})j")["byte_seq"], 100);
}

}  // namespace
