// The CD-ROM and disc commands: requests and replies.
#include <gtest/gtest.h>

#include "dbg_fixture.h"
#include "devices/cdrom.h"
#include "include/psx_runtime.h"
#include "overlay/overlay.h"

using nlohmann::json;

namespace {

class DbgCdromCommands : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    budget_ = cdrom_instant_budget();
  }
  void TearDown() override {
    cdrom_set_instant_budget(budget_);
    dbgtest::Server::TearDown();
  }
  int budget_ = 0;
};

TEST_F(DbgCdromCommands, InstantRateKeepsItsRange) {
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    int budget;
  };
  for (const Case& c : {Case{R"j({"cmd":"cdrom_instant_rate","n":7})j", 7},
                        Case{R"j({"cmd":"cdrom_instant_rate","n":0})j", 7},
                        Case{R"j({"cmd":"cdrom_instant_rate","n":99999})j", 4096}})
    EXPECT_EQ(reply(c.request)["instant_max_per_frame"], c.budget) << c.request;
}

TEST_F(DbgCdromCommands, DriveStateAndTheLastSector) {
  dbgtest::Poller poll;
  const json s = reply("cdrom_state");
  for (const char* k : {"seq", "has_disc", "stat", "read_msf", "int1_lost", "ring_dropped"}) EXPECT_TRUE(s.contains(k)) << k;
  const json d = reply(R"j({"cmd":"cdrom_sector_dump","offset":-5,"len":99999})j");
  EXPECT_EQ(d["offset"], 0);
  EXPECT_LE(d["len"], 2340);
  EXPECT_EQ(d["hex"].get<std::string>().size(), 2 * d["len"].get<size_t>());
  const json w = reply(R"j({"cmd":"warm_cd_route","enable":2})j");
  for (const char* k : {"configured", "enabled", "consumer_wait_cycles"}) EXPECT_TRUE(w.contains(k)) << k;
  if (cdrom_disc_count() <= 0) {
    EXPECT_EQ(reply("disc_select")["error"], "no multi-disc roster registered");
  }
  EXPECT_TRUE(reply(R"j({"cmd":"event_ring_tail","n":3})j")["ring"].is_object());
}

TEST_F(DbgCdromCommands, OverlaySwitchesAnswerTheirState) {
  dbgtest::Poller poll;
  const int32_t saved = g_event_step_conservative;
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"j({"cmd":"overlay_native_event_granularity"})j", R"j({"id":0,"ok":false,"error":"missing mode (conservative|normal)"})j"},
      {R"j({"cmd":"overlay_native_event_granularity","mode":"conservative"})j", R"j({"id":0,"ok":true,"event_granularity":"conservative"})j"},
      {R"j({"cmd":"overlay_native_event_granularity","mode":"Conservative"})j", R"j({"id":0,"ok":true,"event_granularity":"normal"})j"},
      {"overlay_diff_on", R"j({"id":0,"ok":true,"diff_mode":1})j"},
      {"overlay_native_off", R"j({"id":0,"ok":true,"native_exec":0})j"},
      {R"j({"cmd":"overlay_irq_ratelimit","n":0})j", R"j({"id":0,"ok":true,"irq_suppress":1,"ratelimit":1})j"},
      {"overlay_irq_suppress_off", R"j({"id":0,"ok":true,"irq_suppress":0,"was_suppressed":0})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbgtest::ask(port_, c.request), std::string(c.reply) + "\n") << c.request;
  g_event_step_conservative = saved;
}

// The overlay runtime's own JSON, handed out whole; the FP log goes to a file
// of the debug folder only.
TEST_F(DbgCdromCommands, OverlayDumpsCarryTheRuntimesJson) {
  dbgtest::Poller poll;
  overlay_runtime_reset();
  const json shadow = reply("overlay_shadow_dump");
  EXPECT_TRUE(shadow["shadow"]["records"].is_array()) << shadow.dump();
  EXPECT_TRUE(reply("overlay_shadow_detail")["detail"].contains("hi"));
  EXPECT_TRUE(reply("overlay_native_ring")["ring"]["recent"].is_array());
  EXPECT_TRUE(reply("overlay_candidates")["candidates"].is_array());
  EXPECT_TRUE(reply(R"j({"cmd":"overlay_candidates","pc":"0x80100000","lazy":1})j")["candidates"].contains("entries"));
  const json probe = reply(R"j({"cmd":"overlay_cps_probe","addr":"0x80100010"})j");
  EXPECT_EQ(probe["probe_pc"], "0x00100010");
  EXPECT_EQ(probe["ci"], -2);
  EXPECT_EQ(probe["outcome"], 0);
  const json refused = reply(R"j({"cmd":"overlay_fp_dump","path":"../fp.json"})j");
  EXPECT_EQ(refused["ok"], false) << refused.dump();
}

}  // namespace
