// The debug server's transport, hand-off and reply conventions, over a real
// loopback socket.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dbg_fixture.h"

using dbgtest::ask;
using nlohmann::json;

namespace {

const std::string kPong = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
const std::string kBusy = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";

class DbgServer : public dbgtest::Server {};

TEST_F(DbgServer, JsonPingIsAnsweredByTheIoThreadWhileNothingPolls) {
  const std::string got = ask(port_, "{\"cmd\":\"ping\",\"id\":7}");
  EXPECT_EQ(got, kPong);
  EXPECT_EQ(got.size(), 48u);
}

// Each line and exactly what comes back, with the emulation thread polling.
TEST_F(DbgServer, RequestLinesAndTheirReplies) {
  dbgtest::Poller poll;
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {"", ""},  // an empty line gets nothing
      {"frame \r", nullptr},
      {"{\"id\":12}", "{\"id\":12,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"{\"cmd\":\"nope\",\"id\":\"0x10\"}", "{\"id\":16,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"{\"cmd\":\"nope\",\"id\":\"010\"}", "{\"id\":8,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"{\"cmd\":\"nope\",\"id\":\"x1\"}", "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"{\"cmd\":\"nope\",\"id\":-3}", "{\"id\":-3,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"010", "{\"id\":0,\"ok\":false,\"error\":\"request is not valid JSON\"}\n"},
      {"GET / HTTP/1.1", "{\"id\":0,\"ok\":false,\"error\":\"request is not valid JSON\"}\n"},
      {"[\"frame\"]", "{\"id\":0,\"ok\":false,\"error\":\"request is not valid JSON\"}\n"},
      {"{\"cmd\":\"frame\",\"cmd\":\"quit\"}",
       "{\"id\":0,\"ok\":false,\"error\":\"request has a duplicate member\"}\n"},
      {"{\"cmd\":5,\"id\":4}", "{\"id\":4,\"ok\":false,\"error\":\"unknown command\"}\n"},
      // An argument's text is only text: it neither pings nor names the command.
      {"{\"cmd\":\"frame\",\"x\":\"ping\",\"y\":\"\\\"cmd\\\":\\\"nope\\\"\"}", nullptr},
  };
  for (const Case& c : cases) {
    const std::string got = ask(port_, c.line);
    if (c.reply) {
      EXPECT_EQ(got, c.reply) << c.line;
    } else {
      const json j = json::parse(got, nullptr, false);
      ASSERT_TRUE(j.is_object()) << c.line << " -> " << got;
      EXPECT_EQ(j["id"], 0);
      EXPECT_EQ(j["ok"], true);
      EXPECT_TRUE(j.contains("frame"));
    }
  }
}

TEST_F(DbgServer, BarePingRunsOnTheEmulationThread) {
  dbgtest::Poller poll;
  const json j = reply("ping");
  EXPECT_EQ(j["ok"], true);
  for (const char* k : {"frame", "dispatch_miss_total", "dispatch_miss_unique", "segment_miss_total"})
    EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_FALSE(j.contains("io_thread"));
}

TEST_F(DbgServer, ALineWithoutNewlineRunsNothing) {
  dbgtest::Poller poll;
  ram_[0x100] = 0x11;
  EXPECT_EQ(ask(port_, "{\"cmd\":\"write_ram\",\"addr\":256,\"val\":\"22\"}", false), "");
  // The next request is served, and the unfinished one never ran.
  EXPECT_EQ(reply("{\"cmd\":\"frame\",\"id\":1}")["id"], 1);
  EXPECT_EQ(ram_[0x100], 0x11);
}

// A request that fills the line without its newline is refused, never cut
// to what fitted and run: the part that fitted is a different request.
TEST_F(DbgServer, ALineCutByTheLimitIsRefused) {
  dbgtest::Poller poll;
  ram_[0x100] = 0x11;
  std::string line = "{\"cmd\":\"write_ram\",\"addr\":256,\"val\":\"22\"}";
  line += std::string(8191 - line.size(), ' ');
  line += "\"and more\"}";
  EXPECT_EQ(ask(port_, line), "{\"id\":0,\"ok\":false,\"error\":\"request line too long\"}\n");
  EXPECT_EQ(ram_[0x100], 0x11) << "the cut line ran";
  // A line of exactly the limit with its newline is still served.
  std::string fits = "{\"cmd\":\"frame\",\"id\":3}";
  fits += std::string(8191 - fits.size(), ' ');
  EXPECT_EQ(reply(fits)["id"], 3);
}

// Clients are served side by side: idle connections and one that sent half a
// request hold nobody else, where one at a time each held the rest for 30 s.
TEST_F(DbgServer, IdleAndHalfSentClientsHoldNoOtherClient) {
  dbgtest::Poller poll;
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    const int fd = dbgtest::connect_to(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const std::string half = "{\"cmd\":\"fra";
  send(idle.back(), half.data(), half.size(), MSG_NOSIGNAL);
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(reply("{\"cmd\":\"frame\",\"id\":" + std::to_string(id) + "}")["id"], id);
  EXPECT_EQ(ask(port_, "{\"cmd\":\"ping\",\"id\":7}"), kPong);
  for (int fd : idle) close(fd);
}

TEST_F(DbgServer, AGivenUpRequestRunsLaterAndItsReplyIsNeverSent) {
  dbg_server_set_reply_timeout_ms_for_test(300);
  ram_[0x40] = 0x01;
  const std::string first = ask(port_, "{\"cmd\":\"write_ram\",\"addr\":64,\"val\":\"7\",\"id\":1}");
  EXPECT_EQ(first, kBusy);
  EXPECT_EQ(first.size(), 40u);
  dbg_server_set_reply_timeout_ms_for_test(0);
  dbgtest::Poller poll;
  const json j = reply("{\"cmd\":\"read_ram\",\"addr\":64,\"id\":2}");
  EXPECT_EQ(j["id"], 2) << "never the stale reply of the request that was given up";
  EXPECT_EQ(j["hex"], "07") << "the given-up request still ran at the next poll";
}

TEST_F(DbgServer, ALargeReplyArrivesWhole) {
  dbgtest::Poller poll;
  for (size_t i = 0; i < 50000; ++i) ram_[i] = static_cast<uint8_t>(i * 7);
  const std::string text = ask(port_, "{\"cmd\":\"read_ram\",\"addr\":0,\"len\":50000}");
  const json j = json::parse(text, nullptr, false);
  ASSERT_TRUE(j.is_object()) << text.size();
  const std::string hex = j["hex"];
  ASSERT_EQ(hex.size(), 100000u);
  EXPECT_EQ(hex.substr(0, 6), "00070e");
  char last[3];
  std::snprintf(last, sizeof last, "%02x", static_cast<uint8_t>(49999 * 7));
  EXPECT_EQ(hex.substr(99998), last);
}

TEST_F(DbgServer, ListensOnLoopbackOnly) {
  struct ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int tried = 0;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if ((a >> 24) == 127) continue;
    ++tried;
    EXPECT_EQ(dbgtest::connect_to(port_, a), -1) << "reachable on " << i->ifa_name;
  }
  freeifaddrs(list);
  EXPECT_NE(dbgtest::connect_to(port_), -1);
  if (tried == 0) GTEST_SKIP() << "this machine has no address besides loopback";
}

// Both run in a child: the server is one per process.
void status_before_and_after_start() {
  int l = -1, p = -1, e = -1;
  dbg_server_status(&l, &p, &e);
  if (l != 0 || p != 4370 || e != 0) std::exit(1);
  const int port = dbgtest::free_port();
  dbg_server_init(port);
  dbg_server_status(&l, &p, &e);
  if (l != 1 || p != port) std::exit(2);
  dbg_server_shutdown();
  dbg_server_status(&l, nullptr, nullptr);
  std::exit(l == 0 ? 0 : 3);
}

void start_on_a_busy_port() {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(holder, 1);
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  dbg_server_init(ntohs(a.sin_port));
  int l = -1, e = 0;
  dbg_server_status(&l, nullptr, &e);
  std::exit(l == 0 && e != 0 ? 0 : 1);
}

// Handlers that misbehave: the client still gets one whole JSON object.
void throws(int, const char*) {
  dbg_reply("{\"id\":1,\"ok\":true,\"half\":");
  throw std::runtime_error("boom");
}
void too_large(int id, const char*) {
  const std::string piece(16u << 20, 'x');
  dbg_reply("{\"id\":%d,\"ok\":true,\"big\":\"", id);
  for (int i = 0; i < 5; ++i) dbg_reply_append(piece.c_str());
  dbg_reply("\"}");
}
void formatted(int id, const char*) { dbg_reply("{\"id\":%d,\"ok\":true,\"n\":%05u}", id, 42u); }
const DbgCommand kExtra[] = {{"t_throws", throws}, {"t_too_large", too_large}, {"t_formatted", formatted}, {nullptr, nullptr}};

TEST_F(DbgServer, MisbehavingHandlersStillAnswerOneObject) {
  dbg_set_extra_commands_for_test(kExtra);
  dbgtest::Poller poll;
  EXPECT_EQ(ask(port_, R"({"cmd":"t_throws","id":4})"), "{\"id\":4,\"ok\":false,\"error\":\"internal error\"}\n");
  EXPECT_EQ(ask(port_, R"({"cmd":"t_too_large","id":5})"), "{\"id\":5,\"ok\":false,\"error\":\"reply too large\"}\n");
  EXPECT_EQ(ask(port_, R"({"cmd":"t_formatted","id":6})"), "{\"id\":6,\"ok\":true,\"n\":00042}\n");
  dbg_set_extra_commands_for_test(nullptr);
}

// The loopback port is open to every local user; a peer of another user gets
// nothing and runs nothing.
TEST_F(DbgServer, APeerOfAnotherUserIsClosedWithoutAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  dbgtest::Poller poll;
  ram_[0x80] = 1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setuid(65534) != 0) _exit(90);
    const std::string got = ask(port_, R"({"cmd":"write_ram","addr":128,"val":"9"})");
    _exit(got.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ram_[0x80], 1);
  EXPECT_EQ(reply(R"({"cmd":"read_ram","addr":128})")["hex"], "01") << "our own user is still served";
}

TEST(DbgServerStatus, BeforeAnyStartThenAfterAStart) {
  // A fresh process: earlier tests of this one have started servers.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(status_before_and_after_start(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(DbgServerStatus, ABusyPortIsReportedAndNothingListens) {
  EXPECT_EXIT(start_on_a_busy_port(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
