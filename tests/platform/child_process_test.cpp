// Children started from an argument vector: their exit codes, a signal and a
// missing program, and that they keep none of the runtime's descriptors.
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
