// Guest writes that end emulation go through the fatal path with their exact
// texts. Each case runs in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gpu_test_util.h"
#include "support/test_support.h"

namespace {

struct FatalRun {
  int exit_code = -1;
  std::string output;  // standard error and every file the child left behind
};

// Runs fn in a forked child whose working directory is a fresh folder and whose
// standard error goes to a file there.
template <typename Fn>
FatalRun run_fatal(Fn fn) {
  qrtest::TempDir dir;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(99);
    if (!std::freopen("stderr.txt", "w", stderr)) _exit(98);
    fn();
    _exit(0);  // returned: the fatal path did not stop the run
  }
  int status = 0;
  waitpid(pid, &status, 0);
  FatalRun r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    r.output += ss.str();
  }
  return r;
}

TEST(GpuFatal, UnknownGp1CommandsStopWithTheirText) {
  struct Case {
    uint32_t word;
    const char* text;
  } cases[] = {
      {0x0A000000, "GPU GP1 unknown command 0x0A (word 0x0A000000)"},
      {0x0F123456, "GPU GP1 unknown command 0x0F (word 0x0F123456)"},
      {0xE0000001, "GPU GP1 unknown command 0x20 (word 0xE0000001)"},  // bits 30-31 ignored
  };
  for (const Case& c : cases) {
    FatalRun r = run_fatal([&] {
      gputest::reset_gpu();
      gp1_write(c.word);
    });
    EXPECT_EQ(r.exit_code, 1) << c.text;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
  }
}

TEST(GpuFatal, TextureDisablePermissionIsAccepted) {
  // GP1(09) is sent by SDK start-up code; it must not end the run.
  for (uint32_t word : {0x09000000u, 0x09000001u}) {
    FatalRun r = run_fatal([&] {
      gputest::reset_gpu();
      const uint32_t before = gpu_read_status();
      gp1_write(word);
      _exit(gpu_read_status() == before ? 0 : 4);
    });
    EXPECT_EQ(r.exit_code, 0) << std::hex << word << " " << r.output;
  }
}

TEST(GpuFatal, UnknownGp0CommandStopsWithItsText) {
  FatalRun r = run_fatal([] {
    gputest::reset_gpu();
    gp0_write(0xF0ABCDEF);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("GPU GP0 unknown command 0xF0 (word 0xF0ABCDEF)"), std::string::npos) << r.output;
}

TEST(GpuFatal, Gp0CommandInsideATransferIsData) {
  // The same word while pixels are expected is not a command: no fatal stop.
  FatalRun r = run_fatal([] {
    gputest::reset_gpu();
    gp0_write(0xA0000000);
    gp0_write(0);
    gp0_write(0x00010002);
    gp0_write(0xF0ABCDEF);
  });
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
