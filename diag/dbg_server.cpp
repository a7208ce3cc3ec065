// The debug server's transport and hand-off. The I/O thread owns the sockets;
// the emulation thread runs every command inside dbg_dispatch. A request
// carries a sequence number, so a client that gave up never gets a reply that
// was meant for it, and a later client never gets that stale reply; the reply
// is sent with the hand-off unlocked, so a slow client cannot stall a poll.
#include "diag/dbg_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/events.h"
#include "diag/crash.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_hooks.h"
#include "diag/frame_history.h"
#include "platform/thread_start.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRequestMax = 8191;
constexpr size_t kReplyStart = 65536;
// A reply may grow to 64 MiB. The buffer starts at 65536 bytes and doubles, so ten doublings land
// exactly on this limit and the next one is refused.
constexpr size_t kReplyLimit = 67108864;
const char kPong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
const char kBusy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
const char kTooLong[] = "{\"id\":0,\"ok\":false,\"error\":\"request line too long\"}\n";
const char kTooMany[] = "{\"ok\":false,\"err\":\"too many clients\"}\n";
constexpr int kClientsMax = 64;

// A request moves from IDLE to PENDING to READY to SENDING and back to IDLE. Client threads make
// each step except PENDING to READY, which belongs to dbg_dispatch; a reply nobody waits for goes
// from READY straight to IDLE.
enum : int { IDLE = 0, PENDING = 1, READY = 2, SENDING = 3 };

struct Server {
  int port = 4370;
  std::atomic<int> listen_fd{-1};
  std::atomic<int> last_error{0};
  std::atomic<int> running{0};
  std::thread io;
  std::atomic<uint64_t> send_stall{0};
  std::atomic<uint32_t> reply_timeout_ms{30000};
  std::atomic<int> clients{0};  // client threads that have not ended
};
Server g_server;

struct Handoff {
  std::mutex mutex;
  std::condition_variable reply_cv;
  std::atomic<int> state{IDLE};  // written under the mutex; polled without it
  // Requests are numbered from 1, so the initial 0 in abandoned_seq matches none of them.
  uint64_t request_seq = 0, reply_seq = 0;
  // The last request whose client gave up waiting: its reply is nobody's.
  uint64_t abandoned_seq = 0;
  char request[kRequestMax + 1] = {};
  bool quit_after_send = false;
};
Handoff g_handoff;

// Written by the emulation thread while a command runs (state PENDING), read
// by the I/O thread only while it sends (state SENDING).
struct ReplyBuffer {
  char* text = nullptr;
  size_t length = 0, capacity = 0;
  bool overflow = false;
};
ReplyBuffer g_reply;
bool g_busy = false;  // emulation thread only
const char* g_current_cmd = "";  // emulation thread only

// Adds one line to the reply of the running command. The newline is added per call, so two calls
// send two lines; outside a command, or after an overflow, the text is dropped.
void reply_raw(const char* text, size_t n) {
  if (!g_busy || g_reply.overflow) return;
  ReplyBuffer& r = g_reply;
  // The 2 covers the newline and the closing NUL. With 65000 bytes held and 1000 more to add,
  // 66002 are needed and the capacity goes from 65536 to 131072.
  if (r.length + n + 2 > r.capacity) {
    size_t cap = r.capacity ? r.capacity : kReplyStart;
    while (cap < r.length + n + 2) cap *= 2;
    char* grown = cap > kReplyLimit ? nullptr : static_cast<char*>(std::realloc(r.text, cap));
    if (!grown) {
      // A reply cut short would be broken JSON: the command answers an error instead.
      r.overflow = true;
      return;
    }
    r.text = grown;
    r.capacity = cap;
  }
  std::memcpy(r.text + r.length, text, n);
  r.text[r.length + n] = '\n';
  r.text[r.length + n + 1] = '\0';
  r.length += n + 1;
}

void reply_reset() {
  g_reply.length = 0;
  g_reply.overflow = false;
  if (g_reply.text) g_reply.text[0] = '\0';
}

// The owner of the peer's socket, from /proc/net/tcp; -1 when not found.
long peer_uid(const sockaddr_in& peer, int our_port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want_local[32], want_remote[32];
  std::snprintf(want_local, sizeof want_local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  std::snprintf(want_remote, sizeof want_remote, "%08X:%04X", htonl(INADDR_LOOPBACK), our_port);
  while (std::getline(f, line)) {
    char local[64], remote[64];
    unsigned st = 0;
    long uid = -1;
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %ld", local, remote, &st, &uid) != 4) continue;
    if (std::strcmp(local, want_local) == 0 && std::strcmp(remote, want_remote) == 0) return uid;
  }
  return -1;
}

enum class LineRead { ok, closed, too_long };

// Reads one line: closed when the client closes or stalls before a newline,
// too_long when the request fills the buffer without one (a line cut there
// would be a different request, so it is never run).
LineRead read_line(int fd, std::string& line) {
  // Room for the longest request and its newline.
  char buf[kRequestMax + 1];
  size_t have = 0;
  bool complete = false;
  // One limit for the whole line, so a client that sends a byte now and then cannot stretch it.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (have < sizeof buf) {
    if (!g_server.running.load() || Clock::now() > deadline) return LineRead::closed;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return LineRead::closed;
    if (ready <= 0) continue;
    const ssize_t got = recv(fd, buf + have, sizeof buf - have, 0);
    if (got <= 0) return LineRead::closed;
    const char* nl = static_cast<const char*>(std::memchr(buf + have, '\n', static_cast<size_t>(got)));
    have += static_cast<size_t>(got);
    if (nl) {
      // Bytes after the first newline are dropped: a connection carries one request.
      have = static_cast<size_t>(nl - buf);
      complete = true;
      break;
    }
  }
  if (!complete) return LineRead::too_long;
  if (have > 0 && buf[have - 1] == '\r') --have;
  line.assign(buf, have);
  return LineRead::ok;
}

void serve_client(int fd) {
  std::string line;
  const LineRead got = read_line(fd, line);
  if (got == LineRead::too_long) {
    dbg_send_all(fd, kTooLong, sizeof kTooLong - 1);
    return;
  }
  if (got != LineRead::ok || line.empty()) return;
  // The parsers take a C string and would stop at a NUL anyway; cutting here keeps the text handed
  // over the same as the text parsed.
  if (line.find('\0') != std::string::npos) line.resize(line.find('\0'));
  const DbgRequest req = dbg_parse_request(line.c_str());
  // A JSON ping is answered on this thread, so it works even while the emulation thread is stuck;
  // the id in that answer is 0 whatever the request says. A bare ping line has no brace and goes
  // through the hand-off to its handler.
  if (req.valid && req.cmd == "ping" && line.find('{') != std::string::npos) {
    dbg_send_all(fd, kPong, sizeof kPong - 1);
    return;
  }
  Handoff& h = g_handoff;
  std::unique_lock<std::mutex> lock(h.mutex);
  // One deadline covers the wait for the slot and the wait for the reply: with the default 30
  // seconds, 20 spent queueing leave 10 for the command.
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_server.reply_timeout_ms.load());
  // Clients are served side by side, one request in the slot at a time. A
  // request whose client gave up may still own the slot: its reply is
  // dropped; a live client's reply is left to that client.
  while (g_server.running.load() && h.state.load() != IDLE) {
    if (h.state.load() == READY && h.reply_seq == h.abandoned_seq) {
      h.state.store(IDLE);
      break;
    }
    if (h.reply_cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  if (h.state.load() != IDLE || !g_server.running.load()) {
    lock.unlock();
    dbg_send_all(fd, kBusy, sizeof kBusy - 1);
    return;
  }
  const uint64_t seq = ++h.request_seq;
  std::memcpy(h.request, line.data(), line.size());
  h.request[line.size()] = '\0';
  // Set last, since dbg_dispatch starts from this value; the mutex is held, so it cannot copy a
  // half-written request.
  h.state.store(PENDING);
  bool answered = false;
  while (g_server.running.load()) {
    if (h.state.load() == READY && h.reply_seq == seq) {
      answered = true;
      break;
    }
    if (h.reply_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      answered = h.state.load() == READY && h.reply_seq == seq;
      break;
    }
  }
  if (!answered) {
    // The command may still be running and cannot be recalled. Its number is noted so that the
    // next waiting client frees the slot when the reply turns up.
    h.abandoned_seq = seq;
    lock.unlock();
    dbg_send_all(fd, kBusy, sizeof kBusy - 1);
    return;
  }
  // SENDING keeps g_reply unchanged while the lock is off: dbg_dispatch acts only on PENDING, and
  // other clients wait for IDLE.
  h.state.store(SENDING);
  lock.unlock();
  if (g_reply.length) dbg_send_all(fd, g_reply.text, g_reply.length);
  lock.lock();
  h.state.store(IDLE);
  // Wakes clients queueing for the slot, and dbg_dispatch when it waits to quit.
  h.reply_cv.notify_all();
}

void io_thread() {
  pthread_setname_np(pthread_self(), "psx-dbg-io");
  while (g_server.running.load()) {
    const int lfd = g_server.listen_fd.load();
    if (lfd < 0) break;
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!g_server.running.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Loopback is open to every local user: serve only our own.
    if (peer_uid(peer, g_server.port) != static_cast<long>(geteuid())) {
      close(fd);
      continue;
    }
    // Each client on a thread of its own: one that sends half a request or
    // nothing at all holds only itself.
    if (g_server.clients.load() >= kClientsMax) {
      dbg_send_all(fd, kTooMany, sizeof kTooMany - 1);
      close(fd);
      continue;
    }
    // Only this thread raises the count, so the test above cannot be overtaken and the limit
    // holds. It is raised before the start because the client thread may finish and lower it at
    // once.
    g_server.clients.fetch_add(1);
    try {
      thread_start([fd] {
        serve_client(fd);
        close(fd);
        g_server.clients.fetch_sub(1);
      }).detach();
    } catch (...) {
      g_server.clients.fetch_sub(1);
      close(fd);
    }
  }
  // The clients notice the stop within a poll; none outlives the server.
  for (int i = 0; i < 2000 && g_server.clients.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Resolves the line into plain values, so that no object with a destructor
// lives in the frame that runs the handler.
bool resolve(const char* line, char (&cmd)[64], int32_t& id, char (&error)[64]) {
  const DbgRequest req = dbg_parse_request(line);
  id = req.id;
  std::snprintf(cmd, sizeof cmd, "%s", req.cmd.c_str());
  std::snprintf(error, sizeof error, "%s", req.error.c_str());
  return req.valid;
}

void serve_line(const char* line) {
  char name[64], error[64];
  int32_t id = 0;
  const bool valid = resolve(line, name, id, error);
  const DbgCommand* cmd = valid ? dbg_find_command(name) : nullptr;
  if (!valid) {
    dbg_reply_error(0, error);
  } else if (!cmd) {
    dbg_reply_error(id, "unknown command");
  } else {
    ++g_debug_pause_depth;
    g_current_cmd = cmd->name;
    try {
      cmd->handler(id, line);
    } catch (...) {
      reply_reset();
      dbg_reply_error(id, "internal error");
    }
    g_current_cmd = "";
    // The test keeps the depth from going below zero when a handler has already brought it down
    // itself.
    if (g_debug_pause_depth > 0) --g_debug_pause_depth;
  }
  // The partial reply is replaced as a whole. The reset also clears the overflow flag, without
  // which reply_raw would drop the error too.
  if (g_reply.overflow) {
    reply_reset();
    dbg_reply_error(id, "reply too large");
  }
}

// The recorders a developer arms from the first guest instruction on.
void debug_env_arm() {
  const auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
  };
  if (const char* v = value("PSX_DEBUG_INITIAL_PAD_TYPE")) {
    char* end = nullptr;
    const long t = std::strtol(v, &end, 0);
    // The whole text must be a number, so 2x is refused; base 0 lets 0x1 through as well.
    if (*end == '\0' && t >= 0 && t <= 2) {
      DbgPadOverride& p = g_dbg_pad;
      p.pad1_buttons = 0xFFFF;
      p.pad1_polls = 0;
      p.analog_on = 1;
      p.lx = p.ly = p.rx = p.ry = 128;
      p.pad_type = static_cast<int32_t>(t);
      std::printf("quillrune: debug cold-boot pad type=%ld\n", t);
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "quillrune: invalid PSX_DEBUG_INITIAL_PAD_TYPE='%s' (expected 0, 1, or 2)\n", v);
    }
  }
  if (const char* v = value("PSX_RECORD_FRAME")) {
    const long long f = std::strtoll(v, nullptr, 0);
    g_record_frame = f < 0 ? -1 : f;
    g_record_count = 0;
    g_record_overflow = 0;
  }
  if (const char* v = value("PSX_READ_WATCH")) {
    char text[64];
    std::snprintf(text, sizeof text, "%s", v);
    if (char* comma = std::strchr(text, ',')) {
      *comma = '\0';
      const uint32_t lo = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
      const uint32_t hi = static_cast<uint32_t>(std::strtoul(comma + 1, nullptr, 0));
      g_read_watch_lo = lo;
      g_read_watch_hi = hi;
      // 0x1000,0x2000 arms the watch; a range whose end is not above its start is stored but left
      // unarmed, and text with no comma changes nothing.
      g_read_watch_armed = hi > lo ? 1 : 0;
    }
  }
}

}  // namespace

void dbg_server_set_reply_timeout_ms_for_test(uint32_t ms) {
  g_server.reply_timeout_ms.store(ms ? ms : 30000);
}

void dbg_server_init(int port) {
  if (port > 0) g_server.port = port;
  if (g_server.listen_fd.load() >= 0) return;
  // Done before the socket is opened, so the recorders are armed even when the port cannot be had.
  debug_env_arm();
  cyc_watch_arm_from_env();
  pc_probe_arm_from_env();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    g_server.last_error.store(errno);
    std::printf("quillrune: debug server socket() FAILED\n");
    std::fflush(stdout);
    return;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(g_server.port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    g_server.last_error.store(errno);
    std::printf("quillrune: debug server bind(%d) FAILED\n", g_server.port);
    std::fflush(stdout);
    close(fd);
    return;
  }
  g_server.listen_fd.store(fd);
  std::printf("quillrune: debug server LISTENING on 127.0.0.1:%d\n", g_server.port);
  std::fflush(stdout);
  if (!g_reply.text) {
    g_reply.text = static_cast<char*>(std::calloc(kReplyStart, 1));
    g_reply.capacity = g_reply.text ? kReplyStart : 0;
  }
  frame_history_alloc();
  dbg_profiler_start();
  dbg_commands_reset();
  dbg_engine_arm_from_env();
  if (!g_server.io.joinable()) {
    // Must be set before the thread starts, or io_thread could see 0 and end at once.
    g_server.running.store(1);
    try {
      g_server.io = thread_start(io_thread);
    } catch (...) {
      g_server.running.store(0);
    }
  }
}

void dbg_server_shutdown() {
  g_server.running.store(0);
  // Swapping in -1 lets a second call find nothing to close.
  const int fd = g_server.listen_fd.exchange(-1);
  if (fd >= 0) close(fd);
  if (g_server.io.joinable()) {
    {
      // Client threads may sleep on this condition until the reply timeout; the wake-up makes them
      // look at running again. Taking the mutex first means a client that has just tested running
      // is already waiting and does not miss it.
      std::lock_guard<std::mutex> lock(g_handoff.mutex);
      g_handoff.reply_cv.notify_all();
    }
    if (g_server.io.get_id() != std::this_thread::get_id()) g_server.io.join();
  }
}

void dbg_server_status(int* listening, int* port, int* last_error) {
  if (listening) *listening = g_server.listen_fd.load() >= 0 ? 1 : 0;
  if (port) *port = g_server.port;
  if (last_error) *last_error = g_server.last_error.load();
}

// g_busy makes a nested call from inside a handler return at once, so one command cannot start
// within another.
void dbg_dispatch() {
  Handoff& h = g_handoff;
  // The idle poll: one test, no lock.
  if (g_busy || h.state.load(std::memory_order_acquire) != PENDING) return;
  char line[kRequestMax + 1];
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.state.load() != PENDING) return;
    std::memcpy(line, h.request, sizeof line);
    seq = h.request_seq;
  }
  // The mutex is off while the command runs, so a handler may call dbg_request_quit_after_reply,
  // which takes it, and clients can time out meanwhile. State PENDING keeps the client threads
  // away from g_reply.
  reply_reset();
  g_busy = true;
  // A line that began with a NUL arrives empty: nothing runs, the reply has length 0 and the
  // client just sees the connection close.
  if (line[0]) serve_line(line);
  g_busy = false;
  bool quit;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.reply_seq = seq;
    h.state.store(READY, std::memory_order_release);
    h.reply_cv.notify_all();
    quit = h.quit_after_send;
  }
  if (quit) {
    // The client has its answer before the process goes.
    std::unique_lock<std::mutex> lock(h.mutex);
    // Sending gives up after about 17 seconds at worst, its 15 second limit plus one last send of
    // up to 2, so 20 seconds outlast a slow client.
    h.reply_cv.wait_for(lock, std::chrono::seconds(20),
                        [&] { return h.state.load() == IDLE || !g_server.running.load(); });
    lock.unlock();
    crash_set_exit_origin("tcp_quit");
    dbg_server_shutdown();
    std::exit(0);
  }
}

void dbg_request_quit_after_reply() {
  std::lock_guard<std::mutex> lock(g_handoff.mutex);
  g_handoff.quit_after_send = true;
}

void dbg_reply_append(const char* text) {
  reply_raw(text, std::strlen(text));
}

void dbg_reply(const char* format, ...) {
  char stack[65536];
  va_list ap;
  va_start(ap, format);
  va_list again;
  // vsnprintf uses up ap, and a text too long for the stack buffer is formatted a second time from
  // the copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(stack, sizeof stack, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof stack) {
    va_end(again);
    reply_raw(stack, static_cast<size_t>(n));
    return;
  }
  char* heap = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (heap && std::vsnprintf(heap, static_cast<size_t>(n) + 1, format, again) == n)
    reply_raw(heap, static_cast<size_t>(n));
  va_end(again);
  std::free(heap);
}

void dbg_reply_ok(int id) {
  dbg_reply_json(dbg_ok(id));
}

nlohmann::ordered_json dbg_ok(int id) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["ok"] = true;
  return j;
}

void dbg_reply_json(const nlohmann::ordered_json& reply) {
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
  const std::string text = reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  reply_raw(text.data(), text.size());
}

// The fragment is a run of members without braces, such as "a":1,"b":2, which turns into an object
// when wrapped. Members already in reply are overwritten; an empty or unparsable fragment returns
// false and leaves reply alone.
bool dbg_splice_fragment(nlohmann::ordered_json* reply, const char* fragment, int length) {
  if (!fragment || length <= 0) return false;
  const std::string text = "{" + std::string(fragment, static_cast<size_t>(length)) + "}";
  const nlohmann::ordered_json members = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!members.is_object()) return false;
  for (const auto& [k, v] : members.items()) (*reply)[k] = v;
  return true;
}

void dbg_reply_error(int id, const char* message) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["ok"] = false;
  j["error"] = message;
  dbg_reply_json(j);
}

std::string dbg_hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

void dbg_reply_words_hex(int id, int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* words) {
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::string hex;
  hex.reserve(n * 4);
  char px[8];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(px, sizeof px, "%04x", words[i]);
    hex += px;
  }
  nlohmann::ordered_json j = dbg_ok(id);
  j["x"] = x;
  j["y"] = y;
  j["w"] = w;
  j["h"] = h;
  j["hex"] = hex;
  dbg_reply_json(j);
}

uint64_t dbg_send_all(int socket, const char* data, size_t length) {
  const auto start = Clock::now();
  // Each send may block for 2 seconds at most; pieces of 1 MiB bring the loop back to the 15
  // second check.
  timeval tv{2, 0};
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < length) {
    if (Clock::now() - start > std::chrono::milliseconds(15000)) break;
    const size_t piece = length - sent < 1048576 ? length - sent : 1048576;
    // Without MSG_NOSIGNAL a client that has closed its end would raise SIGPIPE, which ends the
    // process by default.
    const ssize_t n = send(socket, data + sent, piece, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  const uint64_t ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  g_server.send_stall.fetch_add(ms, std::memory_order_relaxed);
  return ms;
}

uint64_t dbg_send_stall_ms() {
  return g_server.send_stall.load(std::memory_order_relaxed);
}
uint64_t dbg_clients_dropped() {
  return 0;
}

namespace {
std::atomic<const DbgCommand*> g_extra_commands{nullptr};
}

// The name of the row being run, not of its handler, so a shared handler can tell its commands
// apart; empty between commands.
const char* dbg_current_command() { return g_current_cmd; }

// The rows are borrowed, not copied: they must end in a null name and stay alive until replaced;
// null removes them.
void dbg_set_extra_commands_for_test(const DbgCommand* rows) { g_extra_commands.store(rows); }

const DbgCommand* dbg_find_command(const char* name) {
  // The built-in table is searched first, so an extra row cannot replace a command of the same
  // name.
  for (const DbgCommand* c = DBG_COMMAND_TABLE; c->name; ++c)
    if (std::strcmp(c->name, name) == 0) return c;
  if (const DbgCommand* extra = g_extra_commands.load())
    for (const DbgCommand* c = extra; c->name; ++c)
      if (std::strcmp(c->name, name) == 0) return c;
  return nullptr;
}
