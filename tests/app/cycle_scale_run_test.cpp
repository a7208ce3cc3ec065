// The guest cycle scale end to end: runtime_main on the demo disc, headless,
// with a game.toml whose [timing] guest_cycle_scale is 2, says so at start-up
// and runs the guest CPU twice as fast against the VBlank: the demo's
// VBlank-wait loop turns about twice as often per frame as at scale 1.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/bus.h"
#include "demo_child.h"
#include "guest/demo/demo.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 100;       // frames measured
constexpr int kWarmUp = 20;        // frames of the scene before the measure starts
constexpr int kFrameLimit = 6000;  // the BIOS boot takes far fewer

int g_probe_calls = 0;
int g_scene_frames = 0;
uint32_t g_beat_start = 0, g_beat_end = 0;

bool measure() {
  if (++g_probe_calls >= kFrameLimit) return true;
  if (qrtest::demo_ram_word(DEMO_FRAME_ADDR) == DEMO_FRAME_NONE) return false;
  ++g_scene_frames;
  if (g_scene_frames == kWarmUp) g_beat_start = qrtest::demo_ram_word(DEMO_HEARTBEAT_ADDR);
  if (g_scene_frames == kWarmUp + kFrames) {
    g_beat_end = qrtest::demo_ram_word(DEMO_HEARTBEAT_ADDR);
    return true;
  }
  return false;
}

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

struct Measured {
  uint32_t beats = 0;
  std::string err;
};

// The demo with `timing` appended to its game.toml, in a child.
Measured run_with(const qrtest::TempDir& dir, const std::string& timing) {
  const fs::path game = dir.path() / "game.toml";
  {
    std::ofstream out(game);
    out << text_of(qrtest::build_path("app/game-4x3.toml")) << "\n" << timing;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int status = qrtest::run_demo_child(dir.path(), measure, {"--headless"}, {"--game", game.string()});
    if (FILE* r = std::fopen("beats.txt", "w")) {
      std::fprintf(r, "%d %u %u\n", g_scene_frames, g_beat_start, g_beat_end);
      std::fclose(r);
    }
    std::fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text_of(dir.path() / "err.txt");
  Measured m;
  m.err = text_of(dir.path() / "err.txt");
  int frames = 0;
  uint32_t start = 0, end = 0;
  const std::string beats = text_of(dir.path() / "beats.txt");
  EXPECT_EQ(std::sscanf(beats.c_str(), "%d %u %u", &frames, &start, &end), 3) << beats;
  EXPECT_EQ(frames, kWarmUp + kFrames) << "the scene did not run long enough\n" << m.err;
  m.beats = end - start;
  return m;
}

TEST(CycleScaleRun, ScaleTwoFromGameTomlRunsTheGuestTwiceAsFastPerVBlank) {
  qrtest::TempDir one_dir, two_dir;
  const Measured one = run_with(one_dir, "");
  const Measured two = run_with(two_dir, "[timing]\nguest_cycle_scale = 2\n");
  EXPECT_EQ(one.err.find("[timing] guest_cycle_scale"), std::string::npos) << one.err;
  EXPECT_NE(two.err.find("[timing] guest_cycle_scale 2 (instructions charge 1/2 of their guest cycles;"),
            std::string::npos)
      << two.err;
  ASSERT_GT(one.beats, 0u);
  const double ratio = double(two.beats) / double(one.beats);
  RecordProperty("beats_at_1", static_cast<int>(one.beats));
  RecordProperty("beats_at_2", static_cast<int>(two.beats));
  EXPECT_GE(ratio, 1.8) << one.beats << " -> " << two.beats;
  EXPECT_LE(ratio, 2.2) << one.beats << " -> " << two.beats;
}

}  // namespace
