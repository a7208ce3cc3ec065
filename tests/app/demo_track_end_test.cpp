// End to end: the demo starts the disc's audio track and never acknowledges
// the drive's end-of-music interrupt. Past the track's end a guest frame must
// cost the scheduler no more device advances than a frame while it played
// (they once were one per guest cycle, and the demo crawled at a fifth of its
// speed). Counted per guest frame, not timed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/startup.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "demo_child.h"
#include "devices/cdrom_internal.h"
#include "guest/demo/demo.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kFramesMeasured = 60;
constexpr int kFrameLimit = 20000;  // the boot and the 12-second track take far fewer

int g_frames = 0;
bool g_played = false;
uint32_t g_last_guest_frame = DEMO_FRAME_NONE;
uint64_t g_last_advances = 0;
// Device advances over guest frames while the track plays (from its second
// half, well after start-up) and after its end.
uint64_t g_playing_advances = 0, g_after_advances = 0;
uint32_t g_playing_frames = 0, g_after_frames = 0;
uint32_t g_end_frame = DEMO_FRAME_NONE;

bool until_well_past_the_end() {
  ++g_frames;
  const uint32_t frame = qrtest::demo_ram_word(DEMO_FRAME_ADDR);
  if (!game_entry_reached() || frame == DEMO_FRAME_NONE) return g_frames >= kFrameLimit;
  const uint64_t advances = event_device_advances();
  if (frame != g_last_guest_frame && g_last_guest_frame != DEMO_FRAME_NONE) {
    const uint64_t spent = advances - g_last_advances;
    const uint32_t frames = frame - g_last_guest_frame;
    if (g_cd.playing) {
      g_played = true;
      if (frame >= 400) {
        g_playing_advances += spent;
        g_playing_frames += frames;
      }
    } else if (g_played) {
      if (g_end_frame == DEMO_FRAME_NONE) {
        g_end_frame = frame;
      } else if (frame > g_end_frame + 10) {  // the end's own frames aside
        g_after_advances += spent;
        g_after_frames += frames;
      }
    }
  }
  if (frame != g_last_guest_frame) {
    g_last_guest_frame = frame;
    g_last_advances = advances;
  }
  return g_after_frames >= kFramesMeasured || g_frames >= kFrameLimit;
}

[[noreturn]] void run_demo(const std::filesystem::path& dir) {
  const int status = qrtest::run_demo_child(dir, until_well_past_the_end, {"--headless"});
  if (FILE* r = std::fopen("report.txt", "w")) {
    std::fprintf(r, "playing=%llu/%u after=%llu/%u end=%u\n", static_cast<unsigned long long>(g_playing_advances),
                 g_playing_frames, static_cast<unsigned long long>(g_after_advances), g_after_frames, g_end_frame);
    std::fclose(r);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

TEST(DemoTrackEnd, FramesAfterTheAudioTrackCostNoMoreDeviceAdvancesThanWhileItPlays) {
  qrtest::TempDir dir;
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_demo(dir.path());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the demo child did not exit";
  const std::vector<uint8_t> b = qrtest::read_file(dir.path() / "report.txt");
  const std::string report(b.begin(), b.end());
  unsigned long long playing = 0, after = 0;
  unsigned playing_frames = 0, after_frames = 0, end = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "playing=%llu/%u after=%llu/%u end=%u", &playing, &playing_frames, &after,
                        &after_frames, &end),
            5)
      << report;
  ASSERT_GE(playing_frames, 100u) << "the track never played long enough: " << report;
  ASSERT_GE(after_frames, kFramesMeasured) << "the run did not get well past the track's end: " << report;
  const double per_playing = double(playing) / playing_frames, per_after = double(after) / after_frames;
  std::printf("device advances per guest frame: %.0f while the track plays, %.0f after its end (guest frame %u)\n",
              per_playing, per_after, end);
  EXPECT_LE(per_after, per_playing * 1.1 + 16) << report;
}

}  // namespace
