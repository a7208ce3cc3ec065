// The pad, input-route, save-state and turbo commands: requests and the
// overrides they leave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "dbg_fixture.h"
#include "diag/dbg_hooks.h"
#include "diag/recorders.h"

using nlohmann::json;

namespace {

// Sends the pad, route, save-state, turbo, card and SPU commands and checks the replies together
// with the state they leave. Most of that state is g_dbg_pad: the commands write it, and
// dbg_pad_override_buttons() reads it while using up timed presses and route steps, one frame for
// each call. The fixture therefore starts each test from a default record and puts the old one
// back afterwards. Button words follow the console's convention that a cleared bit is a pressed
// button, and -1 means no override.
class DbgInputCommands : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    // The record contains the whole 4096-step route, so the copy is large and is kept on the heap,
    // not inside the fixture.
    saved_ = std::make_unique<DbgPadOverride>(g_dbg_pad);
    g_dbg_pad = DbgPadOverride{};
  }
  void TearDown() override {
    g_dbg_pad = *saved_;
    dbgtest::Server::TearDown();
  }
  std::unique_ptr<DbgPadOverride> saved_;
};

TEST_F(DbgInputCommands, SetInputChoosesTheLayer) {
  dbgtest::Poller poll;
  EXPECT_EQ(reply(R"j({"cmd":"set_input"})j")["error"], "missing buttons");
  EXPECT_EQ(reply(R"j({"cmd":"set_input","buttons":"FFFF","pad_type":3})j")["error"],
            "pad_type must be -1 (automatic), 0, 1, or 2");
  // Button strings are read as hexadecimal even without a prefix. BFFF clears bit 14 alone, which
  // is the Cross button.
  reply(R"j({"cmd":"set_input","buttons":"BFFF","port":2})j");
  EXPECT_EQ(g_dbg_pad.pad2_buttons, 0xBFFF);
  EXPECT_EQ(g_dbg_pad.pad1_buttons, -1) << "port 2 touches only pad 2";
  // Without a port the request goes to pad 1. Giving one stick axis switches analog on: 300 is
  // clamped to 255, and the axis left out is centred at 128.
  reply(R"j({"cmd":"set_input","buttons":"BFFF","lx":300,"pad_type":1})j");
  EXPECT_EQ(g_dbg_pad.pad1_buttons, 0xBFFF);
  EXPECT_EQ(g_dbg_pad.analog_on, 1);
  EXPECT_EQ(g_dbg_pad.lx, 255);
  EXPECT_EQ(g_dbg_pad.ly, 128);
  EXPECT_EQ(g_dbg_pad.pad_type, 1);
  // The host layer has its own fields and doesn't need buttons; left out, they become 0xFFFF,
  // nothing pressed. Pad 1's override stays as it was, as the getter shows next.
  reply(R"j({"cmd":"set_input","layer":"host"})j");
  EXPECT_EQ(g_dbg_pad.host_on, 1);
  EXPECT_EQ(g_dbg_pad.host_buttons, 0xFFFF);
  // The pad pipeline's getter holds an unlimited override and counts a press down.
  EXPECT_EQ(dbg_pad_override_buttons(), 0xBFFF);
  // A word of 0 holds every button down. The press replaces the unlimited override and lasts two
  // getter calls; the third returns -1, so the earlier 0xBFFF doesn't come back.
  reply(R"j({"cmd":"press","buttons":0,"frames":2})j");
  EXPECT_EQ(dbg_pad_override_buttons(), 0);
  EXPECT_EQ(dbg_pad_override_buttons(), 0);
  EXPECT_EQ(dbg_pad_override_buttons(), -1);
}

TEST_F(DbgInputCommands, ClearInputByPort) {
  dbgtest::Poller poll;
  const auto set_both = [&] {
    reply(R"j({"cmd":"set_input","buttons":"1234"})j");
    reply(R"j({"cmd":"set_input","buttons":"5678","port":2})j");
  };
  // Both pads are set again before each clear, so that a pad cleared by the previous step can't
  // hide a wrong result.
  set_both();
  reply(R"j({"cmd":"clear_input","port":1})j");
  EXPECT_EQ(g_dbg_pad.pad1_buttons, -1);
  EXPECT_EQ(g_dbg_pad.pad2_buttons, 0x5678) << "port 1 keeps pad 2";
  set_both();
  reply(R"j({"cmd":"clear_input","port":2})j");
  EXPECT_EQ(g_dbg_pad.pad1_buttons, 0x1234) << "port 2 keeps the rest";
  EXPECT_EQ(g_dbg_pad.pad2_buttons, -1);
  set_both();
  // Without a port both overrides go, unlike set_input, where a missing port means pad 1.
  reply("clear_input");
  EXPECT_EQ(g_dbg_pad.pad1_buttons, -1);
  EXPECT_EQ(g_dbg_pad.pad2_buttons, -1);
}

TEST_F(DbgInputCommands, TheRouteHoldsFourThousandNinetySixSteps) {
  dbgtest::Poller poll;
  EXPECT_EQ(reply("input_route_start")["error"], "input route is empty");
  EXPECT_EQ(reply(R"j({"cmd":"input_route_append","frames":0,"buttons":1})j")["error"], "frames must be positive");
  // 65536 is one more than the largest 16-bit word and is refused, not cut down to 0.
  EXPECT_EQ(reply(R"j({"cmd":"input_route_append","frames":1,"buttons":65536})j")["error"],
            "buttons must be a 16-bit pad word");
  // Filled directly up to one short of full, then through the command.
  for (uint32_t i = 0; i < 4095; ++i) g_dbg_pad.route[i] = {1, static_cast<uint16_t>(i)};
  // Writing the array directly doesn't move the count, so it is set by hand. 4095 leaves room for
  // exactly one append.
  g_dbg_pad.route_count = 4095;
  EXPECT_EQ(reply(R"j({"cmd":"input_route_append","frames":3,"buttons":"0xBFFF"})j")["steps"], 4096);
  EXPECT_EQ(reply(R"j({"cmd":"input_route_append","frames":3,"buttons":1})j")["error"], "input route is full");
  const json start = reply(R"j({"cmd":"input_route_start","at_frame":0})j");
  EXPECT_EQ(start["steps"], 4096);
  // The route is now both full and running; the answer shows that the running check comes first.
  EXPECT_EQ(reply(R"j({"cmd":"input_route_append","frames":3,"buttons":1})j")["error"], "input route is active");
  // The steps filled by hand last one frame each, so 4095 calls use them up and the next call
  // reads the appended step.
  for (int i = 0; i < 4095; ++i) dbg_pad_override_buttons();
  EXPECT_EQ(dbg_pad_override_buttons(), 0xBFFF) << "the last step";
  const json st = reply("input_route_status");
  // The last step lasts three frames and only one has been read, so the route is still active at
  // index 4095, counted from 0.
  EXPECT_EQ(st["active"], true);
  EXPECT_EQ(st["index"], 4095);
  reply("input_route_stop");
  EXPECT_EQ(reply("input_route_status")["active"], false);
}

TEST_F(DbgInputCommands, SaveStateArgumentsAndTurbo) {
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    const char* error;
  };
  // The slot is checked before the operation, with 11 as the highest valid slot. Operation names
  // are case-sensitive, so "Save" is refused.
  for (const Case& c : {Case{R"j({"cmd":"savestate","op":"save"})j", "missing slot"},
                        Case{R"j({"cmd":"savestate","slot":12,"op":"save"})j", "slot 12 out of range (0..11)"},
                        Case{R"j({"cmd":"savestate","slot":1})j", "missing op"},
                        Case{R"j({"cmd":"savestate","slot":1,"op":"Save"})j", "op must be save|load"},
                        Case{"turbo", "missing enabled"}})
    EXPECT_EQ(reply(c.request)["error"], c.error) << c.request;
  // The switch is accepted under the name "on", although the error for a missing value calls it
  // "enabled".
  EXPECT_EQ(reply(R"j({"cmd":"turbo","on":1})j")["enabled"], 1);
  EXPECT_EQ(reply("turbo_state")["enabled"], 1);
  EXPECT_EQ(dbg_turbo_active(), 1);
  const json status = reply("savestate_status");
  for (const char* k : {"generation", "pending", "last_ok", "last_op", "last_slot"}) EXPECT_TRUE(status.contains(k)) << k;
}

TEST_F(DbgInputCommands, CardAndSpuReadsCheckTheirArguments) {
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    const char* error;
  };
  // A memory card holds 128 KiB, or 131072 bytes, so 131073 lies beyond its end. A length of 0 is
  // refused here, while spu_ram below answers an empty read.
  for (const Case& c : {Case{R"j({"cmd":"card_buffer_dump","slot":2})j", "bad slot"},
                        Case{R"j({"cmd":"card_buffer_dump","offset":131073})j", "bad offset"},
                        Case{R"j({"cmd":"card_buffer_dump","len":0})j", "bad len"}})
    EXPECT_EQ(reply(c.request)["error"], c.error) << c.request;
  // SPU RAM is 512 KiB and ends at 0x80000. From 0x7FFFE at most two bytes are left, whatever
  // length is asked for.
  const json spu = reply(R"j({"cmd":"spu_ram","addr":"0x7FFFE","len":9999})j");
  EXPECT_EQ(spu["addr"], "0x7FFFE");
  EXPECT_LE(spu["len"], 2) << "cut at the end of SPU RAM";
  // An address exactly at the end is answered with no bytes and is not an error.
  EXPECT_EQ(reply(R"j({"cmd":"spu_ram","addr":"0x80000"})j")["len"], 0);
  const json mc = reply("mc_status");
  for (const char* slot : {"slot0", "slot1"})
    for (const char* k : {"present", "dirty", "path", "magic", "magic_hex"}) EXPECT_TRUE(mc[slot].contains(k)) << slot << k;
}

// The start-up environment arms the cold-boot pad, the frame recorder and the read watch.
TEST(DbgStartEnvironment, ArmsThePadTheRecorderAndTheReadWatch) {
  // This test has no fixture because the server must start after the environment is set. It
  // therefore saves and restores each global that the start can change.
  const DbgPadOverride saved = g_dbg_pad;
  const int64_t saved_frame = g_record_frame;
  const int32_t saved_armed = g_read_watch_armed;
  const uint32_t saved_lo = g_read_watch_lo, saved_hi = g_read_watch_hi;
  struct Case {
    const char* pad_type;
    int32_t want;
  };
  // Decimal and 0x forms are both accepted. 3 is out of range and "1x" has trailing text, so both
  // leave the automatic type, -1.
  for (const Case& c : {Case{"2", 2}, Case{"0x1", 1}, Case{"3", -1}, Case{"1x", -1}}) {
    g_dbg_pad = DbgPadOverride{};
    setenv("PSX_DEBUG_INITIAL_PAD_TYPE", c.pad_type, 1);
    setenv("PSX_RECORD_FRAME", "-7", 1);
    setenv("PSX_READ_WATCH", "0x1F801040,0x1F801050", 1);
    dbg_server_init(dbgtest::free_port());
    // Stopping the server doesn't disarm anything, so the values can be checked afterwards without
    // a running server.
    dbg_server_shutdown();
    EXPECT_EQ(g_dbg_pad.pad_type, c.want) << c.pad_type;
    // A valid type also sets pad 1 to 0xFFFF, an override with no button pressed. A refused type
    // leaves the pad without an override.
    EXPECT_EQ(g_dbg_pad.pad1_buttons, c.want < 0 ? -1 : 0xFFFF) << c.pad_type;
    // A negative frame number ends up as -1, whatever its size.
    EXPECT_EQ(g_record_frame, -1);
    EXPECT_EQ(g_read_watch_armed, 1);
    EXPECT_EQ(g_read_watch_lo, 0x1F801040u);
  }
  // The variables belong to the process and would arm the next server start, including those made
  // by the other tests' fixtures.
  unsetenv("PSX_DEBUG_INITIAL_PAD_TYPE");
  unsetenv("PSX_RECORD_FRAME");
  unsetenv("PSX_READ_WATCH");
  g_dbg_pad = saved;
  g_record_frame = saved_frame;
  g_read_watch_armed = saved_armed;
  g_read_watch_lo = saved_lo;
  g_read_watch_hi = saved_hi;
}

TEST_F(DbgInputCommands, CardRecordersNewestOldestFirst) {
  dbgtest::Poller poll;
  card_data_writes_reset();
  // Each write is armed first and then recorded, and the loop index makes every address different,
  // so the order can be read from the reply.
  for (uint8_t i = 0; i < 5; ++i) {
    card_data_write_arm(i, 3, i, 0);
    card_data_write_record(0x80010000u + i, i, 1);
  }
  const json w = reply(R"j({"cmd":"card_data_writes","count":3})j");
  EXPECT_EQ(w["count"], 3);
  ASSERT_EQ(w["entries"].size(), 3u) << w.dump();
  // The five writes end at 0x80010004. A count of 3 keeps the newest three, so the list begins at
  // 0x80010002.
  EXPECT_EQ(w["entries"][0]["addr"], "0x80010002");
  EXPECT_EQ(w["entries"][2]["addr"], "0x80010004");
  reply("card_data_writes_reset");
  EXPECT_EQ(reply("card_data_writes")["count"], 0);
  card_read_summary_reset();
  // Only the first byte is set and the language zeroes the rest. The record call takes a bare
  // pointer, so the array has a card sector's full 128 bytes.
  const uint8_t bytes[128] = {0xAB};
  card_read_summary_record(1, 0x52, 7, 0x11, 0, bytes);
  const json r = reply("card_read_summary");
  ASSERT_EQ(r["entries"].size(), 1u) << r.dump();
  EXPECT_EQ(r["entries"][0]["sector"], 7);
  EXPECT_EQ(r["entries"][0]["data_peek"].get<std::string>().substr(0, 2), "AB");
  reply("card_read_summary_reset");
  EXPECT_EQ(reply("card_read_summary")["count"], 0);
}

}  // namespace
