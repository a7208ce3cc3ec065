// The translation and netplay status rows over the socket.
#include <gtest/gtest.h>

#include "dbg_fixture.h"

using nlohmann::json;

namespace {

using DbgStatus = dbgtest::Server;

// Sends status requests as text lines to a server inside the test process and checks the JSON that
// comes back. The Poller must exist before the first request, because the replies are produced by
// its thread calling dbg_dispatch.
TEST_F(DbgStatus, TranslationAndNetplayAnswerTheirOwnState) {
  dbgtest::Poller poll;
  const json stats = reply("xlate");
  ASSERT_TRUE(stats["xlate"].is_object()) << stats.dump();
  for (const char* k : {"lang", "apply", "capture", "table_entries", "calls", "hits", "vram_patches"})
    EXPECT_TRUE(stats["xlate"].contains(k)) << k;
  EXPECT_TRUE(reply(R"j({"cmd":"xlate","sub":"glyph"})j")["xlate"].is_array());
  EXPECT_TRUE(reply(R"j({"cmd":"xlate","sub":"todo"})j")["xlate"].is_array());
  EXPECT_TRUE(reply(R"j({"cmd":"xlate","sub":"vpatch"})j")["xlate"].contains("patches"));

  // Without a session the front reports it off.
  const json net = reply("netplay_status");
  EXPECT_EQ(net["active"], 0);
  EXPECT_EQ(net["architecture"], "off");
  EXPECT_EQ(net["stall"], "off");
  for (const char* k : {"host", "rollback", "max_players", "players", "tick", "resolved_through", "remote_lead",
                        "desync", "desync_tick", "local_hash", "remote_hash"})
    EXPECT_TRUE(net.contains(k)) << k;
}

}  // namespace
