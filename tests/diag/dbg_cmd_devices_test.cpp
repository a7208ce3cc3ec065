// The interrupt, timer and guest TTY commands: each request and its reply.
#include <gtest/gtest.h>

#include "core/bus.h"
#include "dbg_fixture.h"
#include "devices/timers.h"
#include "diag/dbg_hooks.h"

using nlohmann::json;

namespace {

class DbgDeviceCommands : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    saved_stat_ = g_i_stat;
    saved_mask_ = g_i_mask;
    saved_ctx_ = g_dbg_cpu_context;
    timer_state_get(t_.counts, t_.modes, t_.targets, t_.toggles, t_.fracs);
  }
  void TearDown() override {
    g_i_stat = saved_stat_;
    g_i_mask = saved_mask_;
    g_dbg_cpu_context = saved_ctx_;
    timer_state_set(t_.counts, t_.modes, t_.targets, t_.toggles, t_.fracs);
    guest_tty_clear();
    dbgtest::Server::TearDown();
  }
  struct Timers {
    uint16_t counts[3], targets[3];
    uint32_t modes[3], toggles[3], fracs[3];
  } t_{};
  uint32_t saved_stat_ = 0, saved_mask_ = 0;
  CpuContext* saved_ctx_ = nullptr;
};

TEST_F(DbgDeviceCommands, IrqStateWithAndWithoutAContext) {
  dbgtest::Poller poll;
  g_i_stat = 0x0005;
  g_i_mask = 0x0004;
  g_dbg_cpu_context = nullptr;
  const json none = reply(R"({"cmd":"irq_state","id":3})");
  EXPECT_EQ(none["id"], 3);
  EXPECT_EQ(none["i_stat"], "0x00000005");
  EXPECT_EQ(none["i_mask"], "0x00000004");
  EXPECT_EQ(none["pending"], "0x00000004");
  EXPECT_EQ(none["cop0_sr"], "0x00000000");
  CpuContext ctx{};
  ctx.cop0[COP0_SR] = (1u << 22) | (1u << 10) | 1u;
  g_dbg_cpu_context = &ctx;
  const json on = reply(R"({"cmd":"irq_state"})");
  g_dbg_cpu_context = nullptr;
  EXPECT_EQ(on["cop0_sr"], "0x00400401");
  EXPECT_EQ(on["IEc"], 1);
  EXPECT_EQ(on["IM2"], 1);
  EXPECT_EQ(on["BEV"], 1);
  for (const char* k : {"dpcr", "dicr"}) EXPECT_TRUE(on[k].is_string()) << k;
}

TEST_F(DbgDeviceCommands, TimersStateShowsEachCounter) {
  dbgtest::Poller poll;
  const uint16_t counts[3] = {10, 200, 3000}, targets[3] = {1, 2, 0xFFFF};
  const uint32_t modes[3] = {0x0158, 0x0000, 0x1C00}, toggles[3] = {1, 0, 1}, fracs[3] = {0, 5, 7};
  timer_state_set(counts, modes, targets, toggles, fracs);
  const json j = reply(R"({"cmd":"timers_state"})");
  ASSERT_EQ(j["timers"].size(), 3u) << j.dump();
  for (int c = 0; c < 3; ++c) {
    const json& t = j["timers"][c];
    EXPECT_EQ(t["ch"], c);
    EXPECT_EQ(t["target"], targets[c]);
    EXPECT_EQ(t["frac"], fracs[c]);
    EXPECT_TRUE(t.contains("counter") && t.contains("irq_line")) << t.dump();
  }
  EXPECT_EQ(j["timers"][0]["mode"], "0x0158");
  EXPECT_EQ(j["timers"][2]["mode"], "0x1C00");
}

TEST_F(DbgDeviceCommands, GuestTtyDumpGivesTheNewestBytes) {
  dbgtest::Poller poll;
  guest_tty_clear();
  for (char c : std::string("Hello\n")) guest_tty_putc(c);
  struct Case {
    const char* request;
    uint64_t tail;
    const char* hex;
  };
  const Case cases[] = {
      {R"({"cmd":"guest_tty_dump"})", 6, "48656c6c6f0a"},
      {R"({"cmd":"guest_tty_dump","tail":2})", 2, "6f0a"},
      {R"({"cmd":"guest_tty_dump","tail":0})", 0, ""},
      {R"({"cmd":"guest_tty_dump","tail":-4})", 0, ""},
      {R"({"cmd":"guest_tty_dump","tail":999999})", 6, "48656c6c6f0a"},
  };
  for (const Case& c : cases) {
    const json j = reply(c.request);
    EXPECT_EQ(j["total"], 6u) << c.request;
    EXPECT_EQ(j["tail"], c.tail) << c.request;
    EXPECT_EQ(j["hex"], c.hex) << c.request;
  }
}

}  // namespace
