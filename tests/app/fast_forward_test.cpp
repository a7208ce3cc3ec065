// Fast forward, load acceleration and FMV frame dropping: the speed setting,
// the drop ratios and the notices; and on the demo in a window, the share of
// guest frames presented at full speed and the FPS readout's title toggle.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/frame_hook.h"
#include "app/frame_pacer.h"
#include "app/frame_report.h"
#include "app/host_keymap.h"
#include "app/host_pacing.h"
#include "app/host_services.h"
#include "app/host_window.h"
#include "app/startup_settings.h"
#include "core/env.h"
#include "core/hooks/diagnostics.h"
#include "platform/clock.h"
#include "platform/sdl_layer.h"
#include "app/demo_child.h"
#include "state/host_ui.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> g_toasts;
void record_toast(const char* text, int32_t) {
  g_toasts.push_back(text);
}

// A pacer clock of a million ticks a second that moves only when told.
uint64_t g_fake_now = 0;
uint64_t fake_counter() {
  return g_fake_now;
}
uint64_t fake_frequency() {
  return 1000000;
}
void fake_sleep(uint64_t ms) {
  g_fake_now += ms * 1000;
}

class FastForward : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("PSX_FAST_FORWARD_SPEED");
    saved_speed_ = v ? std::optional<std::string>(v) : std::nullopt;
    saved_period_ = g_pacing_period_ms;
    saved_turbo_loads_ = g_turbo_loads;
    saved_multiplier_ = g_load_accel_multiplier;
    saved_release_ = g_load_accel_release_frames;
    g_pacing_period_ms = 0.0;  // no pacing waits in these cases
    fast_forward_reset();
    g_toasts.clear();
    host_osd_toast_observer_set(record_toast);
    host_keymap_defaults();
    sdl::SetInputStateSeam(&seam_);
    seam_.keys = keys_;
  }
  void TearDown() override {
    sdl::SetInputStateSeam(nullptr);
    host_osd_toast_observer_set(nullptr);
    saved_speed_ ? setenv("PSX_FAST_FORWARD_SPEED", saved_speed_->c_str(), 1) : unsetenv("PSX_FAST_FORWARD_SPEED");
    g_pacing_period_ms = saved_period_;
    g_turbo_loads = saved_turbo_loads_;
    g_load_accel_multiplier = saved_multiplier_;
    g_load_accel_release_frames = saved_release_;
    fast_forward_reset();
  }
  static void speed(const char* v) {
    fast_forward_reset();
    v ? setenv("PSX_FAST_FORWARD_SPEED", v, 1) : unsetenv("PSX_FAST_FORWARD_SPEED");
  }
  std::string pattern(int frames) {
    std::string p;
    for (int i = 0; i < frames; ++i) p += static_cast<char>('0' + fast_forward_step(keys_));
    return p;
  }

  std::optional<std::string> saved_speed_;
  double saved_period_ = 0.0;
  int32_t saved_turbo_loads_ = 0, saved_multiplier_ = 0, saved_release_ = 6;
  uint8_t keys_[512] = {};
  sdl::InputStateSeam seam_;
};

}  // namespace

// The pace of a turbo frame is the pacer period over the mod's multiplier,
// whatever the turbo-loads switch holds; below 2 the frame is not paced.
TEST_F(FastForward, LoadAccelerationPacesAtThePeriodOverTheModsMultiplier) {
  const PacerClock clock{fake_counter, fake_frequency, fake_sleep};
  frame_pacer_clock_set(&clock);
  const FramePacer saved = g_frame_pacer;
  g_pacing_period_ms = 24.0;
  g_turbo_loads = 1;
  const std::pair<int32_t, uint64_t> cases[] = {{2, 12000}, {4, 6000}, {12, 2000}, {1, 0}, {0, 0}};
  for (const auto& [multiplier, ticks] : cases) {
    g_load_accel_multiplier = multiplier;
    g_frame_pacer.next_deadline = 0;
    g_fake_now = 5000000;
    load_accel_pacing(1);
    // A fresh grid starts one period from now.
    EXPECT_EQ(g_frame_pacer.next_deadline == 0 ? 0 : g_frame_pacer.next_deadline - g_fake_now, ticks) << multiplier;
  }
  g_frame_pacer = saved;
  frame_pacer_clock_set(nullptr);
}

TEST_F(FastForward, SpeedSetting) {
  const std::pair<const char*, int32_t> cases[] = {{nullptr, 4}, {"max", -1}, {"MAX", -1}, {"0", -1},  {"1", 4},
                                                   {"17", 4},    {"2", 2},    {"16", 16},  {"8x", 4}, {"Max", 4}};
  for (const auto& [v, want] : cases) {
    speed(v);
    EXPECT_EQ(ff_speed(), want) << (v ? v : "(unset)");
  }
}

TEST_F(FastForward, LatchedDropRatiosPerSpeed) {
  // '2' drops the frame, '1' presents it.
  const std::pair<const char*, std::string> cases[] = {
      {"2", "21212121"}, {"4", "21212121"}, {"5", "22212221"}, {"16", "22212221"}, {"max", "22212221"}};
  for (const auto& [v, want] : cases) {
    speed(v);
    ff_latched = 1;
    EXPECT_EQ(pattern(8), want) << v;
  }
  EXPECT_TRUE(g_toasts.empty());  // never a notice while latched
}

TEST_F(FastForward, HeldTurboKeySaysOnAndOffAndStopsWhenReleased) {
  speed("max");
  EXPECT_EQ(pattern(2), "00");
  keys_[43] = 1;  // Tab, the default Turbo key
  EXPECT_EQ(pattern(4), "2221");
  keys_[43] = 0;
  EXPECT_EQ(pattern(1), "0");
  keys_[43] = 1;
  EXPECT_EQ(pattern(1), "2");  // the drop counter starts again
  EXPECT_EQ(g_toasts, (std::vector<std::string>{"Fast forward: max", "Fast forward: off", "Fast forward: max"}));
  speed("3");
  EXPECT_EQ(pattern(1), "2");
  EXPECT_EQ(g_toasts.back(), "Fast forward: 3x");
}

TEST_F(FastForward, TurboAndFmvSkippingPresentOneFrameInThirty) {
  g_turbo_loads = 0;
  int presented = 0;
  for (int i = 0; i < 90; ++i) presented += load_accel_pacing(1) == 2 ? 0 : 1;
  EXPECT_EQ(presented, 3);
  EXPECT_EQ(load_accel_pacing(0), 0);
  presented = 0;
  for (int i = 0; i < 90; ++i) presented += fmv_frame_drop(1) ? 0 : 1;
  EXPECT_EQ(presented, 3);
  EXPECT_EQ(fmv_frame_drop(0), 0);
}

// ---- the demo in a window ----
namespace {

struct Probe {
  uint64_t first_frame = 0, first_present = 0, first_ticks = 0;
  uint64_t frames = 0;
  std::string base_title, telemetry_title, restored_title;
};
Probe g_probe;
constexpr uint64_t kWarmup = 30, kMeasured = 400;

// Latches fast forward on the first frame, measures presents against guest
// frames, and toggles the FPS readout off once it has written the title.
bool ff_probe() {
  ++g_probe.frames;
  SDL_Window* window = host_game_window();
  if (g_probe.frames == 1) {
    ff_latched = 1;
    g_probe.base_title = sdl::GetWindowTitle(window);
  }
  if (g_probe.frames == kWarmup) {
    g_probe.first_frame = g_frame_counter;
    g_probe.first_present = present_ring_count();
    g_probe.first_ticks = host_perf_counter();
  }
  const std::string title = sdl::GetWindowTitle(window);
  if (g_probe.telemetry_title.empty() && title != g_probe.base_title) {
    g_probe.telemetry_title = title;
    fps_readout_toggle();
    g_probe.restored_title = sdl::GetWindowTitle(window);
  }
  if (g_probe.frames < kWarmup + kMeasured) return false;
  const double seconds =
      static_cast<double>(host_perf_counter() - g_probe.first_ticks) / static_cast<double>(host_perf_frequency());
  if (FILE* f = std::fopen("probe.txt", "w")) {
    std::fprintf(f, "%llu %llu %.3f\n%s\n%s\n%s\n",
                 static_cast<unsigned long long>(g_frame_counter - g_probe.first_frame),
                 static_cast<unsigned long long>(present_ring_count() - g_probe.first_present), seconds,
                 g_probe.base_title.c_str(), g_probe.telemetry_title.c_str(), g_probe.restored_title.c_str());
    std::fclose(f);
  }
  return true;
}

}  // namespace

TEST(FastForwardDemo, MaxSpeedPresentsOneFrameInFourAndTheReadoutRestoresTheTitle) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test run provides Xvfb)";
  qrtest::TempDir dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("PSX_HOST_REFRESH_HZ", "60", 1);
    setenv("PS1_TOLVANE_WINDOW_WIDTH", "640", 1);
    setenv("PS1_TOLVANE_WINDOW_HEIGHT", "480", 1);
    setenv("PSX_FAST_FORWARD_SPEED", "max", 1);
    setenv("PSX_FPS_TELEMETRY", "1", 1);
    unsetenv("PSX_HEADLESS");
    // The readouts start from their switches, not from what earlier tests
    // of this process left (a DisplayPerf press flips the telemetry).
    frame_report_reset();
    fast_forward_reset();
    env_cache_reset();
    const int status =
        qrtest::run_demo_child(dir.path(), ff_probe, {"--renderer", "software", "--window-title", "ff demo"});
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status == 0 ? 77 : status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  auto text = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77) << status << text("out.txt") << text("err.txt");
  std::ifstream in(dir / "probe.txt");
  unsigned long long frames = 0, presents = 0;
  double seconds = 0;
  ASSERT_TRUE(in >> frames >> presents >> seconds) << text("out.txt") << text("err.txt");
  std::string line, base, telemetry, restored;
  std::getline(in, line);
  std::getline(in, base);
  std::getline(in, telemetry);
  std::getline(in, restored);
  // One guest frame in four reaches the screen.
  EXPECT_EQ(presents, frames / 4) << frames << " frames, " << presents << " presents";
  std::printf("fast forward max: %.2fx real time (%llu frames in %.2f s), %llu presents\n",
              static_cast<double>(frames) / seconds / 59.94, frames, seconds, presents);
  EXPECT_EQ(base, "ff demo");
  EXPECT_EQ(telemetry.rfind("ff demo  [Game ", 0), 0u) << telemetry;
  EXPECT_EQ(restored, "ff demo");
}
