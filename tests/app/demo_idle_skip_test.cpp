// The demo headless with the idle-loop skip off and on: its VBlank wait counts
// its turns into RAM and polls I_STAT, which the skip jumps over, and nothing
// the guest can see may differ. Each run records, at every host frame, a
// CRC-32 of guest RAM, of VRAM and the guest clock; the two runs must agree on
// every frame.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/checksum.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/idle_skip.h"
#include "demo_child.h"
#include "gpu/gpu.h"
#include "guest/demo/demo.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFramesAfterEntry = 150;
constexpr int kFrameLimit = 6000;

int g_frames = 0;
int g_entry_frame = -1;
FILE* g_log = nullptr;

bool probe() {
  ++g_frames;
  if (g_entry_frame < 0 && game_entry_reached()) g_entry_frame = g_frames;
  if (g_entry_frame < 0) return g_frames >= kFrameLimit;
  const int since = g_frames - g_entry_frame;
  const uint32_t ram = crc32(bus_ram_base(), 2u << 20);
  const uint32_t vram = crc32(gpu_vram_pointer(), 1024u * 512u * 2u);
  std::fprintf(g_log, "%d %08x %08x %llu\n", since, ram, vram, static_cast<unsigned long long>(cycle_now()));
  return since >= kFramesAfterEntry;
}

[[noreturn]] void run_demo(const fs::path& dir, bool skip) {
  setenv("PSX_IDLE_SKIP", skip ? "1" : "0", 1);
  g_log = std::fopen((dir / "frames.txt").c_str(), "w");
  if (!g_log) _exit(92);
  const int status = qrtest::run_demo_child(dir, probe, {"--headless"});
  std::fprintf(g_log, "skips %llu\n", static_cast<unsigned long long>(g_idle_skips.load()));
  std::fclose(g_log);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

using qrtest::demo_file_text;

struct RunRecord {
  std::vector<std::string> frames;
  unsigned long long skips = 0;
};

RunRecord run(const fs::path& dir, bool skip) {
  fs::create_directories(dir / "state");
  const pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) run_demo(dir, skip);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << demo_file_text(dir / "out.txt") << demo_file_text(dir / "err.txt");
  RunRecord r;
  const std::string text = demo_file_text(dir / "frames.txt");
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.rfind("skips ", 0) == 0)
      r.skips = std::stoull(line.substr(6));
    else if (!line.empty())
      r.frames.push_back(line);
  }
  return r;
}

TEST(DemoIdleSkip, SkippedWaitsLeaveEveryFrameAsItWas) {
  if (bios_module_count == 0) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  qrtest::TempDir off_dir, on_dir;
  const RunRecord off = run(off_dir.path(), false);
  const RunRecord on = run(on_dir.path(), true);
  ASSERT_EQ(off.frames.size(), static_cast<size_t>(kFramesAfterEntry + 1))
      << demo_file_text(off_dir.path() / "err.txt");
  EXPECT_EQ(off.skips, 0u);
  EXPECT_GE(on.skips, static_cast<unsigned long long>(kFramesAfterEntry / 2)) << "the wait is skipped in most frames";
  ASSERT_EQ(on.frames.size(), off.frames.size());
  for (size_t i = 0; i < off.frames.size(); ++i) ASSERT_EQ(on.frames[i], off.frames[i]) << "frame " << i;
}

}  // namespace
