// The rollback self-check on the running demo: runtime_main in a child with
// the self-check on and a short window; it announces itself and passes at
// least one window before the probe stops the run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "demo_child.h"
#include "psx_runtime.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The run stops once the first window's verdict is out, or at the limit
// when none ever comes; the verdict's frame depends on how fast the demo
// boots, so the frames are no measure of it.
constexpr int kFrameLimit = 1400;
int g_frames = 0;

bool probe() {
  if (++g_frames >= kFrameLimit) return true;
  if (g_frames % 30 != 0) return false;
  std::fflush(stderr);
  const std::string text = qrtest::file_text("err.txt");  // the child's own folder
  for (const char* verdict : {"selfcheck win#1 PASS ", "selfcheck win#1 FAIL ", "selfcheck win#1 aborted "})
    if (text.find(verdict) != std::string::npos) return true;
  return false;
}

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

TEST(DemoSelfCheck, WindowOnTheRunningDemoPasses) {
  if (!(bios_module_count != 0 && bios_modules[0] && bios_modules[0]->enter_exception))
    GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_INTERVAL", "120", 1);
    setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
    const int status = qrtest::run_demo_child(dir.path(), probe, {"--headless"});
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string err = text_of(dir.path() / "err.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_NE(err.find("quillrune: selfcheck enabled interval=120 span=4 fault=0 prime=1 mash=0 rate=75 "
                     "seed=12648430\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("quillrune: selfcheck win#1 PASS "), std::string::npos) << err;
  EXPECT_EQ(err.find(" FAIL warm-resim"), std::string::npos) << err;
}

}  // namespace
