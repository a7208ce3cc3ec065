#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

extern char** environ;

namespace {

// The children that end with the runtime, by process id (each leads its own
// group). A fixed table of atomics, so the signal handler can read it.
constexpr int kBoundChildren = 16;
std::atomic<pid_t> g_bound[kBoundChildren];

void bound_add(pid_t pid) {
  for (auto& slot : g_bound) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, pid)) return;
  }
}

void bound_remove(pid_t pid) {
  for (auto& slot : g_bound) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

// fork and exec for a child that must die with its parent: posix_spawn cannot
// set the parent-death signal or a file-size bound. Between fork and exec the
// child makes only system calls (the parent has other threads).
pid_t spawn_bound(const char* const* argv, const ChildStreams& streams) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -e;
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have died before the death signal was armed.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    if (streams.max_file_size) {
      const rlimit lim{streams.max_file_size, streams.max_file_size};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) fail(errno);
    }
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_in = streams.share_input ? -1 : ::open("/dev/null", O_RDONLY);
    if (null_in >= 0 && null_in != STDIN_FILENO) {
      ::dup2(null_in, STDIN_FILENO);
      ::close(null_in);
    }
    const int null_out = ::open("/dev/null", O_WRONLY);
    const int out = streams.output_fd >= 0 ? streams.output_fd : null_out;
    if (out < 0) fail(errno);
    ::dup2(out, STDOUT_FILENO);
    if (streams.output_fd < 0 || streams.errors == ChildStreams::Errors::with_output)
      ::dup2(out, STDERR_FILENO);
    else if (streams.errors == ChildStreams::Errors::discarded && null_out >= 0)
      ::dup2(null_out, STDERR_FILENO);
    if (streams.cwd && *streams.cwd && ::chdir(streams.cwd) != 0) fail(errno);
    // Every other descriptor closes on exec but the report pipe, which closes
    // by its own flag once exec succeeds.
    int keep = -1;
    if (streams.keep_fd >= 0) {
      // Through a free number first: the report pipe may be descriptor 3.
      keep = ::fcntl(streams.keep_fd, F_DUPFD_CLOEXEC, 1024);
      if (keep < 0) fail(errno);
      if (report[1] == 3) {
        const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 1025);
        if (moved < 0) fail(errno);
        report[1] = moved;
      }
      if (::dup2(keep, 3) < 0) fail(errno);
    }
    for (int fd = streams.keep_fd >= 0 ? 4 : 3; fd < 1024; ++fd)
      if (fd != report[1]) ::close(fd);
    if (keep >= 0) ::close(keep);
    ::execve(argv[0], const_cast<char* const*>(argv),
             streams.envp ? const_cast<char* const*>(streams.envp) : environ);
    fail(errno);
  }
  ::close(report[1]);
  ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  bound_add(pid);
  int e = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &e, sizeof e);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof e) {
    bound_remove(pid);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -e;
  }
  return pid;
}

}  // namespace

void child_end_all() {
  for (auto& slot : g_bound)
    if (const pid_t pid = slot.load(); pid > 0) ::kill(-pid, SIGKILL);
}

pid_t child_spawn(const char* const* argv, const ChildStreams& streams) {
  if (streams.die_with_parent || streams.max_file_size) return spawn_bound(argv, streams);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (!streams.share_input) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (streams.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.output_fd, STDOUT_FILENO);
    if (streams.errors == ChildStreams::Errors::discarded)
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else if (streams.errors == ChildStreams::Errors::with_output)
      posix_spawn_file_actions_adddup2(&actions, streams.output_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  int keep = -1;
  if (streams.keep_fd >= 0) {
    // Kept as descriptor 3, duplicated from a number above it so that the
    // duplicate never closes on exec.
    keep = ::fcntl(streams.keep_fd, F_DUPFD_CLOEXEC, 4);
    if (keep < 0) {
      const int e = errno;
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      return -e;
    }
    posix_spawn_file_actions_adddup2(&actions, keep, 3);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, keep >= 0 ? 4 : 3);
  if (streams.cwd && *streams.cwd) posix_spawn_file_actions_addchdir_np(&actions, streams.cwd);
  short flags = POSIX_SPAWN_SETSIGMASK;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  if (streams.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv),
                                 streams.envp ? const_cast<char* const*>(streams.envp) : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (keep >= 0) ::close(keep);
  return rc == 0 ? pid : -rc;
}

int child_wait(pid_t pid, int* signal_out) {
  int status = 0;
  if (signal_out) *signal_out = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) break;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
  bound_remove(pid);
  if (signal_out && WIFSIGNALED(status)) *signal_out = WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool child_read_output(pid_t pid, int fd, int (*stop)(), std::string& text, size_t cap,
                       const std::function<bool(const std::string&)>& enough, const std::function<void()>& tick) {
  char chunk[1024];
  for (;;) {
    if (tick) tick();
    if (stop && stop() != 0) {
      ::kill(-pid, SIGKILL);
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // the child closed its end
    if (text.size() < cap) text.append(chunk, std::min(static_cast<size_t>(n), cap - text.size()));
    if (enough && enough(text)) return true;
  }
}
