// The live autocompile: one run of the overlay toolchain at a time, its output
// read on a thread of its own, each published shard prepared by the publisher
// thread and loaded by the guest thread, one per frame.
#include "overlay/autocompile.h"
#include "overlay/autocompile_degraded.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/pages.h"
#include "core/safe_fmt.h"
#include "overlay/capture_store.h"
#include "overlay/overlay.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/thread_start.h"

// Drives the overlay compile tool as a child process and feeds the shards it announces into the
// running program. autocompile_start_run takes the shard folder's lock, builds the environment and
// argument list, spawns the child and starts two threads. The reader turns output lines into
// counts and queued paths; the publisher opens one path at a time and parks it in the ready queue.
// autocompile_frame_poll loads what is ready, and once the publisher has finished it joins both
// threads, judges the run and sets either the done record or a retry delay. The shared state sits
// in g_ac, with mu guarding the queues and per-run counts.
extern char** environ;

namespace {

// Longest accepted command: 8191 characters pass, and with 8192 store_config turns the feature off
// rather than cutting the text, since a shortened command could name other paths.
constexpr size_t kCommandMax = 8191;
constexpr size_t kTailMax = 8192;
// A line may hold 1023 characters; one more marks it as overflowed, and line_end then counts it as
// dropped without parsing what was kept.
constexpr size_t kLineMax = 1023;

// One announced shard on its way to the guest. It is a raw pointer with one owner at a time: the
// published queue, then the publisher, then the ready queue, then autocompile_frame_poll, which
// deletes it after loading. The handle stays null until overlay_publish_open succeeds.
struct Published {
  OverlayPublication* handle = nullptr;
  std::string path;
};

// State shared by the guest thread, the reader and the publisher. mu covers the queues and per-run
// counts, degraded_mu covers only the failure text, and this code never takes one while holding
// the other. The atomics let the status getters answer without a lock.
struct Autocompile {
  // Configuration (the set-up thread, before the guest runs).
  std::string command;
  std::vector<std::string> argv;  // empty: the command is the user's, run by the shell
  std::string cwd, cache_dir, capture_path, shard_dir;
  std::string degraded;
  std::mutex degraded_mu;
  // Set once a command of acceptable length was stored. Polling, shutdown and the counts in the
  // status text depend on it, so they do nothing or report zeros before that.
  std::atomic<bool> initialised{false};

  std::mutex mu;
  std::condition_variable cv;
  // 0 is idle, 1 is running, 2 means the publisher has nothing left to prepare and the guest must
  // finish the run. The publisher sets 2, and only a return to 0 lets another run start.
  std::atomic<int32_t> run_state{0};
  std::atomic<uint64_t> runs{0}, fails{0};
  std::atomic<uint32_t> consecutive{0};
  // Clock value in milliseconds before which no run starts; 0 means no delay is in force.
  std::atomic<uint64_t> retry_deadline{0};
  // Keeps the long console warning to one printing; a later success does not clear it, only
  // autocompile_reset does.
  bool warned = false;
  // Exit code of the last reaped child. It stays -1 while none was reaped and also when the child
  // was ended by a signal.
  std::atomic<int32_t> last_exit{-1};
  std::atomic<uint64_t> polls{0};
  std::atomic<uint64_t> shard_fail_total{0};

  // Per run, under mu.
  uint32_t alloc_fail = 0, dropped = 0, failed_loads = 0;
  // Counts as the tool itself reported them, valid only when result_seen is true.
  uint32_t ok = 0, failed = 0, skipped = 0;
  bool result_seen = false;
  // Shards currently being opened by the publisher and loaded by the guest, outside mu. While
  // either is nonzero a run can neither finish nor start, because a thread still works on an entry
  // that is in no queue.
  uint32_t preparing = 0, loading = 0;
  uint64_t prepared = 0, prep_fail = 0, prep_retry = 0, prep_giveup = 0;
  uint64_t prep_total_us = 0, prep_max_us = 0, prep_last_us = 0;
  // ready_count mirrors the size of the ready queue and never passes 1, as the publisher waits for
  // 0 before it adds an entry.
  uint32_t ready_count = 0, ready_high = 0;
  // stop asks the publisher to leave without finishing its queue. reader_done says no further
  // paths will arrive, so an empty published queue then means the end.
  bool stop = false, reader_done = false;
  std::deque<Published*> published, ready;
  std::string line;
  bool overflow = false;
  // The last 8192 bytes of raw output, kept for the failure warning, the status text and a second
  // search for the result line.
  std::string tail;

  // The child: its process id while it has not been reaped (0 after).
  pid_t child = 0;
  // True from the moment the child has ended; its id remains reserved until it is reaped, when
  // child goes back to 0.
  bool exited = false;
  std::atomic<int32_t> child_pid{0};
  std::thread publisher, reader;
  // Wakes the reader when the runtime stops reading (written once per stop).
  int wake[2] = {-1, -1};

  // One compile at a time per shard folder, whichever run started it: the
  // lock on compile.lock there is held by the compile itself (it inherits
  // the descriptor), so it outlives the run that started it. The run keeps
  // its own copy until it has reaped its child.
  int lock_fd = -1;
  // Digest of the capture this run was started for, noted at the start so that a capture file
  // changed meanwhile is not recorded as compiled. 0 means it could not be read.
  uint64_t run_digest = 0;
  // A compile another run started: polled until it ends, then the cache is
  // scanned again for what it published.
  bool foreign = false, foreign_told = false, done_told = false;
  uint64_t foreign_next_ms = 0;
  // The digest of the capture file, kept while the file is unchanged.
  struct stat capture_st {};
  // 0 means nothing is cached and forces a fresh read, whatever capture_st holds.
  uint64_t capture_digest = 0;
};
// Never destroyed: its threads may outlive a process exit that skips the
// shutdown.
Autocompile& g_ac = *new Autocompile;

uint64_t (*g_now_ms)() = host_clock_ms;

// Reads the tool's summary line and writes the outputs only when the whole line fits, so a
// rejected line leaves earlier counts alone. For example "PSX_SHARD_RESULT ok=3 failed=0 skipped=1
// ms=40" gives 3, 0 and 1 and ignores ms=40, while a trailing word without "=digits" rejects the
// line.
bool parse_result(const char* text, uint32_t* ok, uint32_t* failed, uint32_t* skipped) {
  unsigned a = 0, b = 0, c = 0;
  // Stays -1 unless sscanf gets as far as %n, which it does not count in its return value.
  int used = -1;
  if (std::sscanf(text, "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u%n", &a, &b, &c, &used) != 3 || used < 0)
    return false;
  // Only further name=digits tokens may follow.
  const char* p = text + used;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    if (!*p) break;
    const char* name = p;
    while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
    if (p == name || *p != '=') return false;
    ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits) return false;
    if (*p && *p != ' ' && *p != '\t' && *p != '\r') return false;
  }
  *ok = a;
  *failed = b;
  *skipped = c;
  return true;
}

// Under mu.
void line_end() {
  // An overflowed line comes first: its kept start could look like a valid path that was merely
  // cut short. The dropped count alone makes the run a failure, since a shard may have gone
  // unseen.
  if (g_ac.overflow) {
    ++g_ac.dropped;
  } else if (parse_result(g_ac.line.c_str(), &g_ac.ok, &g_ac.failed, &g_ac.skipped)) {
    g_ac.result_seen = true;
  } else if (g_ac.line.rfind("PSX_SHARD_PUBLISHED ", 0) == 0 && g_ac.line.size() > 20) {
    // The marker with its trailing space is 20 characters long, so the rest of the line is the
    // path, spaces included.
    const std::string path = g_ac.line.substr(20);
    if (path.size() >= 768) {
      ++g_ac.dropped;
    } else {
      Published* p = new (std::nothrow) Published;
      if (!p) {
        ++g_ac.alloc_fail;
      } else {
        p->path = path;
        g_ac.published.push_back(p);
        g_ac.cv.notify_one();
      }
    }
  }
  g_ac.line.clear();
  g_ac.overflow = false;
}

// Owns fd and closes it on both ways out. Normally it reads to the end of output, reaps the child
// and stores the exit code before raising reader_done, so whoever sees that flag also sees the
// code. When woken by autocompile_shutdown it leaves the child unreaped and its id in g_ac.child.
void reader_body(int fd, pid_t pid) {
  char buf[1024];
  bool stopped = false;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {g_ac.wake[0], POLLIN, 0}};
    // Without a wake pipe only the output is polled; the second entry keeps its initial revents of
    // 0, so the test below stays false.
    if (::poll(p, g_ac.wake[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the output, so a compile that keeps printing cannot delay the shutdown.
    if (p[1].revents) {
      // The runtime is ending: the compile goes on without a reader.
      stopped = true;
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lk(g_ac.mu);
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      // Dropped from the parsed line so that CRLF output gives paths without a stray character;
      // the tail keeps the raw bytes.
      if (c == '\r') continue;
      if (c == '\n') {
        line_end();
      } else if (g_ac.line.size() >= kLineMax) {
        g_ac.overflow = true;
      } else {
        g_ac.line += c;
      }
    }
    g_ac.tail.append(buf, static_cast<size_t>(n));
    if (g_ac.tail.size() > kTailMax) g_ac.tail.erase(0, g_ac.tail.size() - kTailMax);
  }
  ::close(fd);
  if (stopped) {
    // child is deliberately not cleared here: shutdown reports the process by that id, and
    // autocompile_reset uses it to kill and reap.
    std::lock_guard<std::mutex> lk(g_ac.mu);
    g_ac.reader_done = true;
    g_ac.cv.notify_all();
    return;
  }
  // Learn that the child ended without reaping it, so that a kill under the
  // lock can never reach a process id the system has handed out again.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lk(g_ac.mu);
    g_ac.exited = true;
  }
  int status = 0;
  int32_t code = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  std::lock_guard<std::mutex> lk(g_ac.mu);
  // Text after the last newline is not parsed, as it may be a path cut off when the child died. It
  // counts as dropped instead, which makes the run fail and so allows another try.
  if (!g_ac.line.empty() || g_ac.overflow) ++g_ac.dropped;
  g_ac.line.clear();
  g_ac.overflow = false;
  g_ac.child = 0;
  g_ac.child_pid.store(0);
  g_ac.last_exit.store(code);
  g_ac.reader_done = true;
  g_ac.cv.notify_all();
}

// Takes paths in the order they were announced and hands them over one at a time. mu is released
// only while a shard is opened, with preparing marking that gap. The thread ends on stop, or with
// run_state 2 once the reader is done and the queue is empty.
void publisher_body() {
  std::unique_lock<std::mutex> lk(g_ac.mu);
  for (;;) {
    g_ac.cv.wait(lk, [] { return g_ac.stop || !g_ac.published.empty() || g_ac.reader_done; });
    if (g_ac.stop) return;
    // Reached only with reader_done set, because stop was handled above. A finished reader alone
    // does not end the loop: paths still queued are worked off first.
    if (g_ac.published.empty()) {
      g_ac.run_state.store(2);
      return;
    }
    // No shard is opened while the previous one waits for the guest or is being loaded, so at most
    // one opened shard exists at a time.
    g_ac.cv.wait(lk, [] { return g_ac.stop || (g_ac.loading == 0 && g_ac.ready_count == 0); });
    if (g_ac.stop) return;
    Published* p = g_ac.published.front();
    g_ac.published.pop_front();
    ++g_ac.preparing;
    lk.unlock();
    const uint64_t t0 = host_perf_counter();
    OverlayPublication* h = nullptr;
    // Up to three tries with 100 ms between them, so a shard that cannot be opened costs about 200
    // ms of waiting besides the attempts. stop is checked before each wait to keep shutdown short.
    for (int attempt = 0; attempt < 3 && !h; ++attempt) {
      if (attempt > 0) {
        {
          std::lock_guard<std::mutex> g(g_ac.mu);
          ++g_ac.prep_retry;
          if (g_ac.stop) break;
        }
        host_sleep(100);
      }
      h = overlay_publish_open(p->path.c_str());
    }
    const uint64_t us = (host_perf_counter() - t0) * 1000000ull / host_perf_frequency();
    lk.lock();
    --g_ac.preparing;
    ++g_ac.prepared;
    g_ac.prep_total_us += us;
    g_ac.prep_max_us = std::max(g_ac.prep_max_us, us);
    g_ac.prep_last_us = us;
    // A shard given up counts in failed_loads, so the run is judged failed and its capture is not
    // recorded as compiled.
    if (!h) {
      ++g_ac.prep_fail;
      ++g_ac.prep_giveup;
      ++g_ac.failed_loads;
      delete p;
      g_ac.cv.notify_all();
      continue;
    }
    p->handle = h;
    // The entry is in neither queue here, so queues_empty could not find it; the handle has to be
    // discarded on the spot.
    if (g_ac.stop) {
      overlay_publish_discard(h);
      delete p;
      return;
    }
    g_ac.cv.wait(lk, [] { return g_ac.stop || g_ac.ready_count == 0; });
    if (g_ac.stop) {
      overlay_publish_discard(h);
      delete p;
      return;
    }
    g_ac.ready.push_back(p);
    g_ac.ready_count = 1;
    g_ac.ready_high = std::max(g_ac.ready_high, g_ac.ready_count);
    g_ac.cv.notify_all();
  }
}

// Under mu.
void queues_empty() {
  for (Published* p : g_ac.published) delete p;
  for (Published* p : g_ac.ready) {
    if (p->handle) overlay_publish_discard(p->handle);
    delete p;
  }
  g_ac.published.clear();
  g_ac.ready.clear();
  g_ac.ready_count = 0;
  g_ac.cv.notify_all();
}

// Records a failed run and sets the earliest time for the next. It locks mu itself to copy the
// tail, so the caller must not hold it.
void backoff() {
  g_ac.fails.fetch_add(1);
  uint32_t n = g_ac.consecutive.load();
  // The count stops rising at 31, far beyond the point where it still changes the delay.
  if (n <= 30) g_ac.consecutive.store(++n);
  // The delay doubles from one second up to five minutes: failure 1 waits 1000 ms, failure 2 waits
  // 2000, failure 9 waits 256000, and failure 10 would wait 512000 but is held to 300000. Limiting
  // the shift to 18 keeps the product far from overflow.
  const uint32_t shift = std::min<uint32_t>(n - 1, 18);
  const uint64_t wait = std::min<uint64_t>(1000ull << shift, 300000ull);
  g_ac.retry_deadline.store(g_now_ms() + wait);
  if (n >= 3 && !g_ac.warned) {
    g_ac.warned = true;
    const int32_t code = g_ac.last_exit.load();
    autocompile_report(
        "overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native code, so "
        "overlay execution stays in the interpreter. Check the compile command (PSX_OVERLAY_AUTOCOMPILE_CMD or the "
        "bundled toolchain): every path in it must resolve from the process working directory.",
        n, code);
    std::string tail;
    {
      std::lock_guard<std::mutex> lk(g_ac.mu);
      tail = g_ac.tail.size() > 8191 ? g_ac.tail.substr(g_ac.tail.size() - 8191) : g_ac.tail;
    }
    if (tail.empty()) tail = "    (no output captured)\n";
    std::printf(
        "quillrune: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
        "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
        "  frame times will be far worse than this build is capable of.\n"
        "  Check the compile command (PSX_OVERLAY_AUTOCOMPILE_CMD or the bundled toolchain): every path\n"
        "  in it must resolve from the\n"
        "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
        "  Last compiler output:\n%s%s",
        n, code, tail.c_str(), tail.back() == '\n' ? "" : "\n");
    std::fflush(stdout);
  }
}

// A file beside the shards the compile publishes; empty without a folder.
std::string state_path(const char* leaf) { return g_ac.shard_dir.empty() ? std::string() : g_ac.shard_dir + "/" + leaf; }

// Both are negative, so a test for lock >= 0 tells a real descriptor from either case.
enum : int { kLockBusy = -1, kNoLock = -2 };

// The compile lock of the shard folder: its descriptor, kLockBusy while a
// compile holds it (one this run or another started), kNoLock when there is
// no folder to hold it in (the run then goes ahead without one).
int compile_lock_take() {
  const std::string path = state_path("compile.lock");
  if (path.empty()) return kNoLock;
  // Creates the missing parent folders from the top down: for "/a/b/c" it tries "/a", then "/a/b",
  // and the full path afterwards. Errors, such as a folder that exists, are ignored because the
  // open below shows whether the result is usable.
  for (size_t at = 1; (at = g_ac.shard_dir.find('/', at)) != std::string::npos; ++at)
    ::mkdir(g_ac.shard_dir.substr(0, at).c_str(), 0755);
  ::mkdir(g_ac.shard_dir.c_str(), 0755);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kNoLock;
  // flock belongs to the open file, not to the process, so the copy inherited by the child keeps
  // it held after this process closes its own. LOCK_NB makes a held lock an immediate answer
  // instead of a stalled guest thread.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? kLockBusy : kNoLock;
  }
  return fd;
}

// Closes this process's copy only. While a child still has the inherited descriptor, the folder
// stays locked.
void compile_lock_release() {
  if (g_ac.lock_fd >= 0) ::close(g_ac.lock_fd);
  g_ac.lock_fd = -1;
}

// The capture file's digest, read again only when the file changed.
bool capture_digest_now(uint64_t* out) {
  struct stat st;
  if (g_ac.capture_path.empty() || ::stat(g_ac.capture_path.c_str(), &st) != 0) return false;
  const struct stat& was = g_ac.capture_st;
  // Inode and device catch a file replaced by a rename, size and modification time one rewritten
  // in place. The cached pair is updated only after a successful digest, so a failed read is tried
  // again.
  if (!g_ac.capture_digest || st.st_ino != was.st_ino || st.st_dev != was.st_dev || st.st_size != was.st_size ||
      st.st_mtim.tv_sec != was.st_mtim.tv_sec || st.st_mtim.tv_nsec != was.st_mtim.tv_nsec) {
    uint64_t d = 0;
    if (!capture_file_digest(g_ac.capture_path.c_str(), &d)) return false;
    g_ac.capture_st = st;
    g_ac.capture_digest = d;
  }
  *out = g_ac.capture_digest;
  return true;
}

// The record of the last capture compiled to its end without a failure,
// written by the compile (which may outlive the run) or by the run that
// reaped it: "capture <digest>".
std::string done_line(uint64_t digest) {
  char line[48];
  std::snprintf(line, sizeof line, "capture %016llX\n", static_cast<unsigned long long>(digest));
  return line;
}

// True only when the file holds exactly the line for this digest; a missing, shortened or longer
// record counts as not compiled, which costs at most a repeated compile.
bool capture_compiled(uint64_t digest) {
  const std::string path = state_path("compile.done");
  if (path.empty()) return false;
  char buf[64] = {};
  // O_NONBLOCK keeps the open from hanging if the name belongs to a pipe; the check for a regular
  // file then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 && std::string(buf, static_cast<size_t>(n)) == done_line(digest);
}

void capture_compiled_note(uint64_t digest) {
  const std::string path = state_path("compile.done");
  // A digest of 0 stands for a capture that could not be read, and recording it would describe no
  // capture.
  if (path.empty() || !digest) return;
  const std::string line = done_line(digest);
  safe_publish(path.c_str(), line.data(), line.size());
}

// Finds the executable the way a shell would look up a command. A name with a slash is tested as
// it stands; otherwise the PATH folders are tried in order and the first regular, executable file
// wins. Empty PATH entries are skipped, so the working directory is not searched through them.
bool resolves_on_path(const std::string& token, std::string* found) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (token.find('/') != std::string::npos) {
    if (!executable(token)) return false;
    *found = token;
    return true;
  }
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all(path);
  size_t start = 0;
  while (start <= all.size()) {
    // When no further colon exists, find returns npos and the minimum turns it into the end of the
    // string; start then becomes size + 1 and the loop ends after the last folder.
    const size_t end = std::min(all.find(':', start), all.size());
    const std::string dir = all.substr(start, end - start);
    if (!dir.empty() && executable(dir + "/" + token)) {
      *found = dir + "/" + token;
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The value of an option in the command ("--opt value", "--opt=value",
// quoted or not); empty when absent.
std::string option_value(const std::string& cmd, const char* option) {
  const size_t at = cmd.find(option);
  if (at == std::string::npos) return "";
  size_t p = at + std::strlen(option);
  while (p < cmd.size() && (cmd[p] == ' ' || cmd[p] == '=')) ++p;
  std::string v;
  if (p < cmd.size() && cmd[p] == '"') {
    // A missing closing quote takes the rest of the command as the value.
    const size_t close = cmd.find('"', p + 1);
    v = cmd.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1);
  } else {
    const size_t sp = cmd.find(' ', p);
    v = cmd.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
  }
  return v.size() > 259 ? v.substr(0, 259) : v;
}

// Early diagnosis when the command is stored: it looks for the interpreter and the two paths the
// command names, and reports what is absent. Nothing is blocked by it; a run may still be tried
// later.
void check_command() {
  const std::string& cmd = g_ac.command;
  std::string token;
  if (!cmd.empty() && cmd[0] == '"') {
    const size_t close = cmd.find('"', 1);
    token = cmd.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    token = cmd.substr(0, cmd.find(' '));
  }
  if (token.size() > 259) token.resize(259);
  if (!token.empty()) {
    std::string found;
    if (resolves_on_path(token, &found)) {
      std::printf("quillrune: overlay autocompile interpreter: %s\n", found.c_str());
    } else {
      autocompile_report(
          "overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run will fail and overlay "
          "execution will stay in the interpreter.",
          token.c_str());
      std::printf("quillrune: overlay autocompile interpreter '%s' does not resolve on PATH — every compile run will "
                  "fail.\n",
                  token.c_str());
    }
  }
  for (const char* option : {"--recompiler", "--runtime-include"}) {
    const std::string v = option_value(cmd, option);
    if (v.empty()) continue;
    // Accepts drive-letter and backslash forms as absolute too, so that such a value is not joined
    // to the working directory. A relative "tools/x" with the directory "/home/p" is checked as
    // "/home/p/tools/x".
    const bool absolute = v[0] == '/' || v[0] == '\\' ||
                          (v.size() > 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':' &&
                           (v[2] == '/' || v[2] == '\\'));
    const std::string resolved = absolute || g_ac.cwd.empty() ? v : g_ac.cwd + "/" + v;
    struct stat st;
    if (::stat(resolved.c_str(), &st) == 0) continue;
    autocompile_report(
        "overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). Every compile will fail and "
        "overlay execution will stay in the interpreter. Fix the path in PSX_OVERLAY_AUTOCOMPILE_CMD, or build "
        "the recompiler where it points.",
        option, v.c_str(), resolved.c_str());
    std::printf("quillrune: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
                "  Every overlay compile will fail and execution will stay in the interpreter.\n"
                "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a console.\n",
                option, v.c_str(), resolved.c_str());
  }
  std::fflush(stdout);
}

// Stores the texts shared by both ways of configuring. An empty or null command is accepted and
// leaves the feature unconfigured; callers test g_ac.command afterwards before they fill argv,
// which is how a refused command stays without arguments.
void store_config(const char* command, const char* working_dir) {
  g_ac.cwd = working_dir ? working_dir : "";
  if (g_ac.cwd.size() > 511) g_ac.cwd.resize(511);
  const size_t n = command ? std::strlen(command) : 0;
  if (n > kCommandMax) {
    std::fprintf(stderr,
                 "quillrune: overlay autocompile command is %zu chars, over the %zu-char limit; autocompile DISABLED. "
                 "Shorten the command (an @file for long --force-interior lists) instead of relying on truncation.\n",
                 n, kCommandMax);
    g_ac.command.clear();
    g_ac.argv.clear();
    return;
  }
  g_ac.command = command ? command : "";
  g_ac.initialised.store(true);
  if (!g_ac.command.empty()) check_command();
}

bool table_configured() { return autocompile_configured(); }
bool table_start() { return autocompile_start_run(); }
bool table_busy() { return autocompile_busy() != 0; }
void table_poll() { autocompile_frame_poll(); }
// Presents this module as a backend through plain functions, so a caller can ask, start and poll
// without knowing the autocompile interface.
const AutocompileBackend kBackend{"gcc", table_configured, table_start, table_busy, table_poll};

void json_escape(std::string& out, const std::string& s, size_t limit) {
  for (unsigned char c : s) {
    if (out.size() + 8 > limit) break;
    char e[8];
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x80) {
          std::snprintf(e, sizeof e, "\\u%04x", c);
          out += e;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// A command line of the user's own, split by our rules: white space separates
// words, double or single quotes group (and are removed); nothing else is
// read, so no shell ever sees the text.
std::vector<std::string> split_command(const std::string& cmd) {
  // For example, python3 "my dir"/run.py '' gives three words: python3, my dir/run.py and an empty
  // one. A quote inside the other kind of quote is ordinary text, a backslash has no special
  // meaning, and an unclosed quote runs to the end.
  std::vector<std::string> out;
  std::string cur;
  // Separate from cur being empty, so that a quoted empty word is kept while repeated blanks add
  // nothing.
  bool have = false;
  char quote = 0;
  for (char c : cmd) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      have = true;
    } else if (c == ' ' || c == '\t') {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

// Tells whether quote_arg can wrap the text unchanged: these four characters keep a special
// meaning inside double quotes. Blanks pass, so "/opt/my tools" is accepted while "/opt/$x" is
// not.
bool shell_safe(const std::string& s) { return s.find_first_of("\"$`\\") == std::string::npos; }

}  // namespace

const AutocompileBackend* autocompile_backend() { return &kBackend; }

const char* overlay_backend_code_name(int32_t code) {
  switch (code) {
    case OVERLAY_BACKEND_GCC: return "gcc";
    case OVERLAY_BACKEND_TCC: return "tcc";
    case OVERLAY_BACKEND_AUTO_NO_GCC: return "auto-no-gcc";
    default: return "auto";
  }
}

// Settles on gcc or tcc and never returns an automatic code. A recognised PSX_OVERLAY_BACKEND
// overrides the configured name; an empty or unknown value falls through to it. An explicit gcc is
// kept even when gcc_available is false, whereas auto uses that flag to decide.
int32_t overlay_backend_choose(const char* configured, bool gcc_available) {
  int32_t code = OVERLAY_BACKEND_AUTO;
  if (configured && std::strcmp(configured, "gcc") == 0) code = OVERLAY_BACKEND_GCC;
  else if (configured && std::strcmp(configured, "tcc") == 0) code = OVERLAY_BACKEND_TCC;
  else if (configured && std::strcmp(configured, "auto-no-gcc") == 0) code = OVERLAY_BACKEND_AUTO_NO_GCC;
  const char* env = std::getenv("PSX_OVERLAY_BACKEND");
  if (env && *env) {
    if (std::strcmp(env, "gcc") == 0) return OVERLAY_BACKEND_GCC;
    if (std::strcmp(env, "tcc") == 0 || std::strcmp(env, "auto-no-gcc") == 0) return OVERLAY_BACKEND_TCC;
    if (std::strcmp(env, "auto") == 0) return gcc_available ? OVERLAY_BACKEND_GCC : OVERLAY_BACKEND_TCC;
  }
  if (code == OVERLAY_BACKEND_AUTO_NO_GCC || code == OVERLAY_BACKEND_TCC) return OVERLAY_BACKEND_TCC;
  if (code == OVERLAY_BACKEND_GCC) return OVERLAY_BACKEND_GCC;
  return gcc_available ? OVERLAY_BACKEND_GCC : OVERLAY_BACKEND_TCC;
}

namespace {
// -1 is not looked up yet, 0 not found, 1 found.
std::atomic<int> g_gcc_cached{-1};
}

// Searches PATH for gcc, cc or clang and remembers the answer, a negative one included. A changed
// PATH is therefore noticed only after overlay_gcc_on_path_reset.
bool overlay_gcc_on_path() {
  const int cached = g_gcc_cached.load();
  if (cached >= 0) return cached != 0;
  bool found = false;
  const char* path = std::getenv("PATH");
  if (path && *path) {
    const std::string all(path);
    size_t start = 0;
    while (!found && start <= all.size()) {
      const size_t end = std::min(all.find(':', start), all.size());
      const std::string dir = all.substr(start, end - start);
      if (!dir.empty() && dir.size() < 480)
        for (const char* name : {"gcc", "cc", "clang"})
          if (!found && ::access((dir + "/" + name).c_str(), R_OK) == 0) found = true;
      start = end + 1;
    }
  }
  g_gcc_cached.store(found ? 1 : 0);
  return found;
}
void overlay_gcc_on_path_reset() { g_gcc_cached.store(-1); }

// Adds quotes without escaping anything, so the text must have passed shell_safe first.
std::string quote_arg(const std::string& text) { return "\"" + text + "\""; }

// Produces the same command twice: a as separate words for starting the child, l as one line for
// display and the checks in check_command. An option added to one has to be added to the other.
// Either output pointer may be null, and on failure neither is touched.
bool build_overlay_autocompile_command(std::vector<std::string>* argv, std::string* line, const OverlayToolchain& tc,
                                       const char* compiler) {
  const std::string script = tc.dir + "/compile_overlays.py";
  const std::string toml = tc.game_toml.empty() ? "game.toml" : tc.game_toml;
  const std::string recompiler = tc.dir + "/" + tc.recompiler;
  const std::string include = tc.dir + "/include";
  const std::string out_dir = tc.exe_dir + "/cache";
  const bool gcc = std::strcmp(compiler, "gcc") == 0;
  const std::string tcc = tc.dir + "/tcc/" + tc.tcc;
  // The list covers paths this compiler choice may not use, such as the tcc path for gcc. An empty
  // path passes, which suits the optional gcc_path.
  for (const std::string* p : {&tc.interpreter, &script, &tc.capture_path, &toml, &recompiler, &include, &tc.dir,
                               &out_dir, &tc.gcc_path, &tcc}) {
    if (shell_safe(*p)) continue;
    autocompile_report(
        "overlay autocompile command not built: the path \"%s\" holds a character a shell would read (\", $, ` or "
        "\\); overlay execution stays in the interpreter.",
        p->c_str());
    return false;
  }
  std::vector<std::string> a = {tc.interpreter, script,      "--captures",        tc.capture_path, "--game-toml",
                                toml,           "--recompiler", recompiler,        "--runtime-include", include,
                                "--project-root", tc.dir,      "--out-dir",         out_dir,         "--cps",
                                "--compiler",   compiler};
  std::string l = quote_arg(tc.interpreter) + " " + quote_arg(script) + " --captures " + quote_arg(tc.capture_path) +
                  " --game-toml " + quote_arg(toml) + " --recompiler " + quote_arg(recompiler) +
                  " --runtime-include " + quote_arg(include) + " --project-root " + quote_arg(tc.dir) +
                  " --out-dir " + quote_arg(out_dir) + " --cps --compiler " + compiler;
  // With gcc and no known path no option is added, leaving the choice of the program to the
  // script.
  if (gcc && !tc.gcc_path.empty()) {
    a.insert(a.end(), {"--gcc", tc.gcc_path});
    l += " --gcc " + quote_arg(tc.gcc_path);
  } else if (!gcc) {
    a.insert(a.end(), {"--tcc", tcc});
    l += " --tcc " + quote_arg(tcc);
  }
  if (argv) *argv = std::move(a);
  if (line) *line = std::move(l);
  return true;
}

void autocompile_set_paths(const char* cache_dir, const char* capture_path) {
  g_ac.cache_dir = cache_dir ? cache_dir : "";
  g_ac.capture_path = capture_path ? capture_path : "";
}
void autocompile_set_shard_dir(const char* dir) { g_ac.shard_dir = dir ? dir : ""; }

void autocompile_configure(const char* command, const char* working_dir) {
  g_ac.argv.clear();
  store_config(command, working_dir);
  if (!g_ac.command.empty()) g_ac.argv = split_command(g_ac.command);
}

// Takes the words as already separated, so they are not split again; line serves the length limit
// and the startup checks.
void autocompile_configure_argv(const std::vector<std::string>& argv, const std::string& line,
                                const char* working_dir) {
  store_config(line.c_str(), working_dir);
  if (!g_ac.command.empty()) g_ac.argv = argv;
}

bool autocompile_configured() { return !g_ac.command.empty(); }

int32_t autocompile_busy() { return g_ac.run_state.load() != 0 ? 1 : 0; }

// Keeps the first reason and ignores later ones until autocompile_reset, as the first failure is
// usually the cause of those that follow. Text beyond 599 characters is cut.
void autocompile_report(const char* format, ...) {
  std::lock_guard<std::mutex> lk(g_ac.degraded_mu);
  if (!g_ac.degraded.empty()) return;
  char buf[600];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  g_ac.degraded = buf;
  autocompile_degraded_publish(buf);
}

// The pointer outlives the lock because a reason, once set, is not changed again before
// autocompile_reset clears it. Null means nothing was reported.
const char* autocompile_degraded_reason() {
  std::lock_guard<std::mutex> lk(g_ac.degraded_mu);
  return g_ac.degraded.empty() ? nullptr : g_ac.degraded.c_str();
}

// Returns true only when a child and both threads are running. A false answer covers refusals,
// such as a busy run, a pending delay, a held lock or a finished capture, which leave the failure
// count alone, as well as failed starts that go through backoff.
bool autocompile_start_run() {
  if (g_ac.command.empty() || g_ac.run_state.load() != 0) return false;
  const uint64_t deadline = g_ac.retry_deadline.load();
  if (deadline && g_now_ms() < deadline) return false;
  // One compile per capture: none while another holds the folder's lock,
  // none for a capture that was compiled to its end already.
  const int lock = compile_lock_take();
  if (lock == kLockBusy) {
    // Remembers the other compile so that autocompile_frame_poll tests the lock again after a
    // second and rescans the cache when it is free.
    if (!g_ac.foreign) {
      g_ac.foreign = true;
      g_ac.foreign_next_ms = g_now_ms() + 1000;
    }
    if (!g_ac.foreign_told) {
      g_ac.foreign_told = true;
      std::printf("quillrune: overlay autocompile: a compile started earlier is still running in %s; no second one "
                  "starts, and its shards load when it ends\n",
                  g_ac.shard_dir.c_str());
      std::fflush(stdout);
    }
    return false;
  }
  uint64_t digest = 0;
  // An unreadable capture does not stop the run; it only goes without a done record.
  if (!capture_digest_now(&digest)) digest = 0;
  if (digest && capture_compiled(digest)) {
    if (lock >= 0) ::close(lock);
    if (!g_ac.done_told) {
      g_ac.done_told = true;
      std::printf("quillrune: overlay autocompile: capture %016llX was compiled already; no compile starts\n",
                  static_cast<unsigned long long>(digest));
      std::fflush(stdout);
    }
    return false;
  }
  compile_lock_release();
  g_ac.lock_fd = lock >= 0 ? lock : -1;
  g_ac.run_digest = digest;
  // Created once and reused by later runs. Both ends are non-blocking, which lets shutdown drain
  // the pipe until it is empty without hanging.
  if (g_ac.wake[0] < 0 && ::pipe2(g_ac.wake, O_CLOEXEC | O_NONBLOCK) != 0) g_ac.wake[0] = g_ac.wake[1] = -1;
  {
    std::lock_guard<std::mutex> lk(g_ac.mu);
    if (g_ac.preparing || g_ac.loading) return false;
    queues_empty();
    g_ac.alloc_fail = g_ac.dropped = g_ac.failed_loads = 0;
    g_ac.ok = g_ac.failed = g_ac.skipped = 0;
    g_ac.result_seen = false;
    g_ac.prepared = g_ac.prep_fail = g_ac.prep_retry = g_ac.prep_giveup = 0;
    g_ac.prep_total_us = g_ac.prep_max_us = g_ac.prep_last_us = 0;
    g_ac.ready_high = 0;
    g_ac.stop = g_ac.reader_done = false;
    g_ac.line.clear();
    g_ac.overflow = false;
    g_ac.tail.clear();
    g_ac.exited = false;
  }
  g_ac.last_exit.store(-1);
  int fds[2];
  // Close-on-exec keeps unrelated children from holding the write end open, which would hide the
  // end of output from the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    compile_lock_release();
    return false;
  }

  // The child's environment is built here: the runtime's own is never
  // changed while other threads read it.
  static const char* const kOwn[] = {"PSX_OVERLAY_CACHE_DIR=", "PSX_OVERLAY_CAPTURES=", "PSX_OVERLAY_LIVE_AUTOCOMPILE=",
                                     "PSX_OVERLAY_FLAVOR=", "PSX_OVERLAY_ARCH_ABI=", "PSX_OVERLAY_SHARD_DIR=",
                                     "PSX_OVERLAY_REGION_FLOOR=", "PSX_OVERLAY_COMPILE_STAMP=",
                                     "PSX_OVERLAY_CAPTURE_DIGEST="};
  // Inherited copies of the names set below are left out, so the child cannot see two values for
  // one variable.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    bool own = false;
    for (const char* k : kOwn) own = own || std::strncmp(*e, k, std::strlen(k)) == 0;
    if (!own) env.emplace_back(*e);
  }
  if (!g_ac.cache_dir.empty()) env.push_back("PSX_OVERLAY_CACHE_DIR=" + g_ac.cache_dir);
  if (!g_ac.capture_path.empty()) env.push_back("PSX_OVERLAY_CAPTURES=" + g_ac.capture_path);
  if (!g_ac.shard_dir.empty()) env.push_back("PSX_OVERLAY_SHARD_DIR=" + g_ac.shard_dir);
  // Code below the floor is the game's own text, which the compiler leaves alone.
  char floor[48];
  std::snprintf(floor, sizeof floor, "PSX_OVERLAY_REGION_FLOOR=0x%08X", static_cast<uint32_t>(g_overlay_region_floor));
  env.push_back(floor);
  // The compile records the capture it finished in the stamp itself: the run
  // that started it may have ended by then.
  if (digest && !g_ac.shard_dir.empty()) {
    char text[40];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(digest));
    env.push_back("PSX_OVERLAY_COMPILE_STAMP=" + state_path("compile.done"));
    env.push_back(std::string("PSX_OVERLAY_CAPTURE_DIGEST=") + text);
  }
  env.push_back("PSX_OVERLAY_LIVE_AUTOCOMPILE=1");
  env.push_back("PSX_OVERLAY_FLAVOR=2");
  env.push_back(std::string("PSX_OVERLAY_ARCH_ABI=") + overlay_arch_abi());
  // Built only after env is complete: adding a string could move the others and leave these
  // pointers dangling.
  std::vector<const char*> envp;
  for (const std::string& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);

  std::vector<std::string> args = g_ac.argv;
  // The program is looked up here, never by a shell.
  std::string program;
  // A name that does not resolve is still passed to child_spawn, so that the error it returns can
  // be shown in the tail.
  if (args.empty() || !resolves_on_path(args[0], &program)) program = args.empty() ? "" : args[0];
  if (program.empty()) {
    ::close(fds[0]);
    ::close(fds[1]);
    compile_lock_release();
    backoff();
    return false;
  }
  args[0] = program;
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  ChildStreams streams;
  // The child writes to this end, and the parent closes its own copy right after the spawn;
  // otherwise the reader would never see the end of output.
  streams.output_fd = fds[1];
  // A group of its own lets killpg reach the compile together with the processes it started.
  streams.own_group = true;
  streams.envp = envp.data();
  streams.cwd = g_ac.cwd.empty() ? nullptr : g_ac.cwd.c_str();
  // The inherited lock descriptor is what keeps the folder locked for as long as the compile runs,
  // even past the end of this process.
  streams.keep_fd = g_ac.lock_fd;
  const pid_t pid = child_spawn(argv.data(), streams);
  ::close(fds[1]);
  if (pid <= 0) {
    ::close(fds[0]);
    compile_lock_release();
    {
      std::lock_guard<std::mutex> lk(g_ac.mu);
      g_ac.tail = std::string("cannot start ") + argv[0] + ": " + std::strerror(-pid) + "\n";
    }
    backoff();
    return false;
  }
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
  {
    std::lock_guard<std::mutex> lk(g_ac.mu);
    g_ac.child = pid;
  }
  g_ac.child_pid.store(pid);
  // Set before the threads start: a very short run could reach 2 in the publisher, and storing 1
  // afterwards would hide that it ended.
  g_ac.run_state.store(1);
  g_ac.runs.fetch_add(1);
  bool publisher_ok = false;
  // If a thread cannot be started, nobody would read or reap the child, so it is killed and reaped
  // here. A publisher that did start is told to stop and joined before the state returns to idle.
  try {
    g_ac.publisher = thread_start(publisher_body);
    publisher_ok = true;
    g_ac.reader = thread_start(reader_body, fds[0], pid);
  } catch (...) {
    ::killpg(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    {
      std::lock_guard<std::mutex> lk(g_ac.mu);
      g_ac.child = 0;
      g_ac.stop = true;
      g_ac.cv.notify_all();
    }
    g_ac.child_pid.store(0);
    if (publisher_ok) g_ac.publisher.join();
    compile_lock_release();
    g_ac.run_state.store(0);
    backoff();
    return false;
  }
  return true;
}

// Called by the guest once per frame. It loads at most one shard per call, so a burst of published
// shards is spread over frames, and it finishes a run only when both queues are empty and no
// thread holds an entry.
void autocompile_frame_poll() {
  if (!g_ac.initialised.load()) return;
  if (g_ac.foreign && g_now_ms() >= g_ac.foreign_next_ms) {
    // The compile another run started: once its lock is free it has ended,
    // and what it published is in the cache.
    const int fd = compile_lock_take();
    if (fd == kLockBusy) {
      g_ac.foreign_next_ms = g_now_ms() + 1000;
    } else {
      if (fd >= 0) ::close(fd);
      g_ac.foreign = false;
      g_ac.foreign_told = false;
      overlay_cache_rescan();
      g_ac.polls.fetch_add(1);
    }
  }
  Published* p = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_ac.mu);
    if (!g_ac.ready.empty()) {
      p = g_ac.ready.front();
      g_ac.ready.pop_front();
      --g_ac.ready_count;
      ++g_ac.loading;
    }
  }
  if (p) {
    // Done without mu, so the reader can go on during a slow load. The raised loading count keeps
    // the publisher from opening the next shard and the run from being finished.
    const int32_t n = overlay_load_published(p->handle);
    delete p;
    std::lock_guard<std::mutex> lk(g_ac.mu);
    if (n <= 0) ++g_ac.failed_loads;
    --g_ac.loading;
    g_ac.cv.notify_all();
    g_ac.polls.fetch_add(1);
  }
  // State 2 is the publisher's last act before it returns, and it comes after the reader raised
  // reader_done, so the joins below wait only for threads that are already leaving.
  if (g_ac.run_state.load() != 2) return;
  {
    std::lock_guard<std::mutex> lk(g_ac.mu);
    if (!g_ac.published.empty() || !g_ac.ready.empty() || g_ac.preparing || g_ac.loading) return;
  }
  if (g_ac.publisher.joinable()) g_ac.publisher.join();
  if (g_ac.reader.joinable()) g_ac.reader.join();
  bool failed = false;
  {
    std::lock_guard<std::mutex> lk(g_ac.mu);
    // line_end accepts the summary only at the start of a line. This second look also finds one
    // printed behind other text, reading from the last marker up to the newline or 255 characters.
    if (!g_ac.result_seen) {
      const size_t at = g_ac.tail.rfind("PSX_SHARD_RESULT");
      if (at != std::string::npos) {
        std::string l = g_ac.tail.substr(at, std::min<size_t>(g_ac.tail.find('\n', at) - at, 255));
        if (parse_result(l.c_str(), &g_ac.ok, &g_ac.failed, &g_ac.skipped)) g_ac.result_seen = true;
      }
    }
    if (g_ac.result_seen && g_ac.failed > 0) g_ac.shard_fail_total.fetch_add(g_ac.failed);
    // An exit code of 0 is not enough. With ok=5 and failed=0, a single dropped line or failed
    // load still fails the run, so the capture is not marked as compiled and can be tried again.
    failed = g_ac.last_exit.load() != 0 || !g_ac.result_seen || g_ac.failed > 0 || g_ac.alloc_fail ||
             g_ac.failed_loads || g_ac.dropped;
  }
  // Written before the lock is released, so another process that gets the lock next already finds
  // the record and does not compile the same capture again.
  if (!failed) capture_compiled_note(g_ac.run_digest);
  compile_lock_release();
  g_ac.run_state.store(0);
  overlay_cache_rescan();
  g_ac.polls.fetch_add(1);
  if (failed) {
    backoff();
  } else {
    g_ac.consecutive.store(0);
    g_ac.retry_deadline.store(0);
  }
}

// Stops the threads, not the compile. The order matters: stop and the wake byte first, then the
// joins, and only then the queues, because the publisher may still hold or add an entry until it
// has ended.
void autocompile_shutdown() {
  if (!g_ac.initialised.load()) return;
  {
    std::lock_guard<std::mutex> lk(g_ac.mu);
    g_ac.stop = true;
    g_ac.cv.notify_all();
  }
  // A compile still running goes on after the run: it takes minutes, runs
  // are often shorter, and what it publishes is the next run's. Only its
  // reader stops; the compile keeps the folder's lock until it ends.
  if (g_ac.wake[1] >= 0) (void)!::write(g_ac.wake[1], "x", 1);
  if (g_ac.publisher.joinable()) g_ac.publisher.join();
  if (g_ac.reader.joinable()) g_ac.reader.join();
  {
    std::lock_guard<std::mutex> lk(g_ac.mu);
    if (g_ac.child > 0 && !g_ac.exited) {
      std::printf("quillrune: overlay autocompile: the compile goes on after this run (process %d); what it "
                  "publishes loads in the next run\n",
                  static_cast<int>(g_ac.child));
      std::fflush(stdout);
    }
  }
  // Removes the wake byte; left in the pipe, it would stop the reader of the next run at once.
  if (g_ac.wake[0] >= 0) {
    char drain[16];
    while (::read(g_ac.wake[0], drain, sizeof drain) > 0) {
    }
  }
  {
    std::lock_guard<std::mutex> lk(g_ac.mu);
    queues_empty();
  }
  compile_lock_release();
  g_ac.run_state.store(0);
}

// Writes one JSON object and returns the length actually stored, without the terminator. Values
// are copied under the locks and formatted afterwards, so the threads are not held up. If the text
// does not fit, it is cut and size - 1 is returned, or 0 for a size of 0.
size_t autocompile_status_json(char* buf, size_t size) {
  std::string reason, tail;
  uint64_t v[20] = {};
  {
    std::lock_guard<std::mutex> lk(g_ac.degraded_mu);
    reason = g_ac.degraded;
  }
  if (g_ac.initialised.load()) {
    std::lock_guard<std::mutex> lk(g_ac.mu);
    v[0] = g_ac.ok;
    v[1] = g_ac.failed;
    v[2] = g_ac.skipped;
    v[3] = g_ac.result_seen;
    v[4] = g_ac.ready_count;
    v[5] = g_ac.ready_high;
    v[6] = g_ac.preparing;
    v[7] = g_ac.prepared;
    v[8] = g_ac.prep_fail;
    v[9] = g_ac.prep_retry;
    v[10] = g_ac.prep_giveup;
    v[11] = g_ac.prep_total_us;
    v[12] = g_ac.prep_max_us;
    v[13] = g_ac.prep_last_us;
    // At most 900 bytes are taken, and json_escape limits them again, as escaping can make the
    // text several times longer.
    tail = g_ac.tail.size() > 900 ? g_ac.tail.substr(g_ac.tail.size() - 900) : g_ac.tail;
  }
  std::string r, t;
  json_escape(r, reason, 720);
  json_escape(t, tail, 2048);
  static const char* const kState[] = {"idle", "running", "done"};
  const int32_t st = g_ac.run_state.load();
  const uint64_t deadline = g_ac.retry_deadline.load(), now = g_now_ms();
  const int n = std::snprintf(
      buf, size,
      "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%llu,\"fails\":%llu,"
      "\"rescans\":%llu,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%llu,"
      "\"shard_fail\":%llu,\"shard_skipped\":%llu,\"shard_fail_total\":%llu,\"shard_result_seen\":%llu,"
      "\"publish_ready\":%llu,\"publish_ready_highwater\":%llu,\"publish_preparing\":%llu,"
      "\"publish_prepare_count\":%llu,\"publish_prepare_fail\":%llu,\"publish_prepare_retry\":%llu,"
      "\"publish_prepare_giveup\":%llu,\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,"
      "\"publish_prepare_last_us\":%llu,\"output_tail\":\"%s\"}",
      reason.empty() ? 0 : 1, r.c_str(), autocompile_configured() ? 1 : 0, kState[st >= 0 && st <= 2 ? st : 0],
      static_cast<unsigned long long>(g_ac.runs.load()), static_cast<unsigned long long>(g_ac.fails.load()),
      static_cast<unsigned long long>(g_ac.polls.load()), g_ac.last_exit.load(), g_ac.consecutive.load(),
      static_cast<unsigned long long>(deadline > now ? deadline - now : 0), static_cast<unsigned long long>(v[0]),
      static_cast<unsigned long long>(v[1]), static_cast<unsigned long long>(v[2]),
      static_cast<unsigned long long>(g_ac.shard_fail_total.load()), static_cast<unsigned long long>(v[3]),
      static_cast<unsigned long long>(v[4]), static_cast<unsigned long long>(v[5]),
      static_cast<unsigned long long>(v[6]), static_cast<unsigned long long>(v[7]),
      static_cast<unsigned long long>(v[8]), static_cast<unsigned long long>(v[9]),
      static_cast<unsigned long long>(v[10]), static_cast<unsigned long long>(v[11]),
      static_cast<unsigned long long>(v[12]), static_cast<unsigned long long>(v[13]), t.c_str());
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : (size ? size - 1 : 0);
}

int32_t autocompile_run_state() { return g_ac.run_state.load(); }
int32_t autocompile_last_exit() { return g_ac.last_exit.load(); }
uint32_t autocompile_consecutive_failures() { return g_ac.consecutive.load(); }
uint64_t autocompile_retry_deadline_ms() { return g_ac.retry_deadline.load(); }
int32_t autocompile_child_pid() { return g_ac.child_pid.load(); }

// Returns the module to its unconfigured state. The shutdown must come first: it does nothing once
// initialised is false, and only after its joins may the plain fields be cleared without a lock.
void autocompile_reset() {
  autocompile_shutdown();
  {
    // A compile left running ends here: a test's children end with it. Its
    // id is still ours (it was never reaped), so no other process gets the
    // signal.
    std::lock_guard<std::mutex> lk(g_ac.mu);
    // Still set only if the reader left before the child was reaped. The whole group is killed,
    // and waiting for the child leaves no zombie behind.
    if (g_ac.child > 0) {
      ::killpg(g_ac.child, SIGKILL);
      while (::waitpid(g_ac.child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    g_ac.child = 0;
    g_ac.child_pid.store(0);
  }
  g_ac.foreign = g_ac.foreign_told = g_ac.done_told = false;
  g_ac.run_digest = 0;
  g_ac.capture_digest = 0;
  g_ac.command.clear();
  g_ac.argv.clear();
  g_ac.cwd.clear();
  g_ac.cache_dir.clear();
  g_ac.capture_path.clear();
  g_ac.shard_dir.clear();
  {
    std::lock_guard<std::mutex> lk(g_ac.degraded_mu);
    g_ac.degraded.clear();
    autocompile_degraded_publish(nullptr);
  }
  g_ac.initialised.store(false);
  g_ac.runs.store(0);
  g_ac.fails.store(0);
  g_ac.consecutive.store(0);
  g_ac.retry_deadline.store(0);
  g_ac.warned = false;
  g_ac.last_exit.store(-1);
  g_ac.polls.store(0);
  g_ac.shard_fail_total.store(0);
  std::lock_guard<std::mutex> lk(g_ac.mu);
  g_ac.stop = false;
  g_ac.reader_done = false;
  g_ac.tail.clear();
}

// Replaces the clock behind the retry delay and the lock polling, so that time can be controlled
// from outside; null restores host_clock_ms.
void autocompile_clock_set(uint64_t (*now_ms)()) { g_now_ms = now_ms ? now_ms : host_clock_ms; }
