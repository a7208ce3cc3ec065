#pragma once
// Runs a fatal path in a child process and collects its exit status, the
// psx_crash.txt it left in a scratch directory and what it wrote to stderr.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace guestmachine {

struct FatalOutcome {
  bool exited = false;
  int status = -1;
  bool has_crash_file = false;
  std::string crash_text;
  std::string stderr_text;
};

inline FatalOutcome run_fatal(const std::function<void()>& body) {
  qrtest::TempDir dir;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(3);
    // Keep the child's stderr out of the test log.
    if (!std::freopen("stderr.txt", "w", stderr)) _exit(4);
    body();
    _exit(2);  // the path returned: not fatal
  }
  int status = 0;
  waitpid(pid, &status, 0);
  FatalOutcome out;
  out.exited = WIFEXITED(status);
  out.status = out.exited ? WEXITSTATUS(status) : -1;
  const auto crash = dir / "psx_crash.txt";
  out.has_crash_file = std::filesystem::exists(crash);
  if (out.has_crash_file) {
    const auto bytes = qrtest::read_file(crash);
    out.crash_text.assign(bytes.begin(), bytes.end());
  }
  const auto err = dir / "stderr.txt";
  if (std::filesystem::exists(err)) {
    const auto bytes = qrtest::read_file(err);
    out.stderr_text.assign(bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace guestmachine
