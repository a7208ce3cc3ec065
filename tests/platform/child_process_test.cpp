// Children started from an argument vector: their exit codes, a signal and a
// missing program, and that they keep none of the runtime's descriptors.
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <string>

namespace {

std::string drain(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ChildProcess, ExitCodesSignalsAndMissingPrograms) {
  struct Case {
    const char* script;
    int code;
  } const cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", -1}};
  for (const Case& c : cases) {
    const char* argv[] = {"/bin/sh", "-c", c.script, nullptr};
    const pid_t pid = child_spawn(argv, ChildStreams{});
    ASSERT_GT(pid, 0) << c.script;
    EXPECT_EQ(child_wait(pid), c.code) << c.script;
  }
  // No search path: a bare name is not found.
  const char* bare[] = {"sh", "-c", "exit 0", nullptr};
  EXPECT_LT(child_spawn(bare, ChildStreams{}), 0);
  const char* missing[] = {"/nonexistent/program", nullptr};
  EXPECT_LT(child_spawn(missing, ChildStreams{}), 0);
}

TEST(ChildProcess, TheChildKeepsOnlyItsStandardStreams) {
  // Both ways of starting a child: a plain one, and one bound to the runtime.
  for (const bool bound : {false, true}) {
  SCOPED_TRACE(bound ? "bound" : "plain");
  // A descriptor the runtime left inheritable must not reach the child.
  // (a high number, apart from the one ls opens to read the listing).
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leaked = ::fcntl(opened, F_DUPFD, 40);
  ::close(opened);
  ASSERT_GE(leaked, 40);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ChildStreams streams;
  streams.output_fd = fds[1];
  streams.own_group = true;
  streams.die_with_parent = bound;
  const char* argv[] = {"/bin/sh", "-c", "ls /proc/self/fd; echo group $(ps -o pgid= -p $$) $$ >&2", nullptr};
  const pid_t pid = child_spawn(argv, streams);
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  const std::string out = drain(fds[0]);
  ::close(fds[0]);
  ::close(leaked);
  EXPECT_EQ(child_wait(pid), 0);
  EXPECT_EQ(out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("group " + std::to_string(pid) + " " + std::to_string(pid)), std::string::npos) << out;
  }
}

// Gone, or a zombie waiting for its reaper.
bool ended(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
    if (fd < 0) return true;
    const std::string stat = drain(fd);
    ::close(fd);
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0) return true;
    ::usleep(50000);
  }
  return false;
}

// A child bound to the runtime ends with it: when the runtime dies (SIGKILL
// included), when child_end_all is called (what a stop signal does), and it
// writes no file past its bound.
TEST(ChildProcess, BoundChildrenEndWithTheRuntime) {
  ChildStreams bound;
  bound.die_with_parent = true;
  {
    // A runtime that dies while its child runs.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t runtime = ::fork();
    if (runtime == 0) {
      const char* argv[] = {"/bin/sleep", "300", nullptr};
      const pid_t child = child_spawn(argv, bound);
      (void)!::write(fds[1], &child, sizeof child);
      ::raise(SIGKILL);
    }
    ::close(fds[1]);
    pid_t child = 0;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    ::waitpid(runtime, nullptr, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ended(child)) << "the child outlived its runtime";
    if (!ended(child)) ::kill(child, SIGKILL);
  }
  {
    // A stop: the child and everything it started end at once.
    const char* argv[] = {"/bin/sh", "-c", "sleep 300 & sleep 300", nullptr};
    const pid_t pid = child_spawn(argv, bound);
    ASSERT_GT(pid, 0);
    ::usleep(100000);
    child_end_all();
    int signal = 0;
    EXPECT_EQ(child_wait(pid, &signal), -1);
    EXPECT_EQ(signal, SIGKILL);
    bool group_gone = false;
    for (int i = 0; i < 400 && !group_gone; ++i) {
      group_gone = ::kill(-pid, 0) == -1;
      if (!group_gone) ::usleep(50000);
    }
    EXPECT_TRUE(group_gone) << "a process of its group survived";
  }
  {
    // A file bound: the write past it ends the child with SIGXFSZ.
    char dir[] = "/tmp/qr_child_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out";
    const std::string of = "of=" + out;
    const char* argv[] = {"/bin/dd", "if=/dev/zero", of.c_str(), "bs=1024", "count=64", nullptr};
    ChildStreams limited = bound;
    limited.max_file_size = 4096;
    const pid_t pid = child_spawn(argv, limited);
    ASSERT_GT(pid, 0);
    int signal = 0;
    child_wait(pid, &signal);
    EXPECT_EQ(signal, SIGXFSZ);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 4096);
    ::unlink(out.c_str());
    ::rmdir(dir);
  }
  const char* missing[] = {"/nonexistent/program", nullptr};
  EXPECT_EQ(child_spawn(missing, bound), -ENOENT);
}

}  // namespace
