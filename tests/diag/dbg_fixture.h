#pragma once
// A debug server in the test process: a real socket client, and a stand-in
// emulation thread that polls dbg_dispatch the way the safe point does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "diag/dbg_server.h"
#include "include/psx_runtime.h"

namespace dbgtest {

// A port nobody listens on right now.
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline int connect_to(int port, uint32_t host = INADDR_LOOPBACK) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes.
inline std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  timeval tv{120, 0};  // generous: a loaded machine may poll late
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends text (a newline added unless told not to), then reads the whole answer.
inline std::string ask(int port, const std::string& text, bool newline = true) {
  const int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  const std::string line = newline ? text + "\n" : text;
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  if (!newline) shutdown(fd, SHUT_WR);
  std::string out = read_all(fd);
  close(fd);
  return out;
}

// The member names of a reply in the order the server wrote them.
inline std::vector<std::string> member_names(int port, const std::string& line) {
  const auto reply = nlohmann::ordered_json::parse(ask(port, line), nullptr, false);
  std::vector<std::string> names;
  if (reply.is_object())
    for (auto it = reply.begin(); it != reply.end(); ++it) names.push_back(it.key());
  return names;
}

// The emulation thread: polls while it lives.
class Poller {
 public:
  Poller()
      : thread_([this] {
          while (!stop_.load()) {
            dbg_dispatch();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~Poller() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Guest RAM of the test, the server started on a free port, stopped after.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {g_ram_base, g_ram_size, g_ram_mask};
    ram_.assign(0x200000, 0);
    g_ram_base = ram_.data();
    g_ram_size = 0x200000;
    g_ram_mask = 0x1FFFFF;
    port_ = free_port();
    dbg_server_init(port_);
    int listening = 0;
    dbg_server_status(&listening, nullptr, nullptr);
    ASSERT_EQ(listening, 1);
  }
  void TearDown() override {
    dbg_server_shutdown();
    dbg_server_set_reply_timeout_ms_for_test(0);
    g_ram_base = saved_.base;
    g_ram_size = saved_.size;
    g_ram_mask = saved_.mask;
  }
  // One request answered by the polling emulation thread, parsed.
  nlohmann::json reply(const std::string& line) {
    const std::string text = ask(port_, line);
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line << " -> " << text;
    return j;
  }
  struct Saved {
    uint8_t* base;
    uint32_t size, mask;
  } saved_{};
  std::vector<uint8_t> ram_;
  int port_ = 0;
};

}  // namespace dbgtest
