// Fast forward at its top speed on the demo, as a multiple of real time
// (guest frames per second over 59.94): in a window (Xvfb in a headless
// session) with fast forward latched at PSX_FAST_FORWARD_SPEED=max, and the
// headless run, which never paces or presents, as the ceiling of the same
// build. Both run in this one process's children, one after the other.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/frame_hook.h"
#include "app/host_services.h"
#include "app/startup.h"
#include "core/hooks/diagnostics.h"
#include "platform/clock.h"

namespace {

constexpr uint64_t kWarmup = 60, kMeasured = 600;
uint64_t g_seen = 0, g_first_frame = 0, g_first_ticks = 0;
int g_report_fd = -1;

bool probe() {
  ++g_seen;
  if (g_seen == 1) ff_latched = 1;
  if (g_seen == kWarmup) {
    g_first_frame = g_frame_counter;
    g_first_ticks = host_perf_counter();
  }
  if (g_seen < kWarmup + kMeasured) return false;
  const double seconds =
      static_cast<double>(host_perf_counter() - g_first_ticks) / static_cast<double>(host_perf_frequency());
  const double speed = static_cast<double>(g_frame_counter - g_first_frame) / seconds / 59.94;
  if (write(g_report_fd, &speed, sizeof speed) != sizeof speed) _exit(92);
  return true;
}

// The demo's speed in a child; 0 when the run failed.
double demo_speed(bool headless) {
  int fds[2];
  if (pipe(fds) != 0) return 0.0;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qr-bench-ff-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_report_fd = fds[1];
    if (chdir(dir.c_str()) != 0 || !std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr))
      _exit(90);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("PSX_FAST_FORWARD_SPEED", "max", 1);
    setenv("PS1_TOLVANE_WINDOW_WIDTH", "640", 1);
    setenv("PS1_TOLVANE_WINDOW_HEIGHT", "480", 1);
    unsetenv("PSX_HEADLESS");
    startup_set_frame_probe(probe);
    std::vector<std::string> args = {"quillrune"};
    if (headless) args.push_back("--headless");
    for (const char* a : {"--renderer", "software", "--game", QR_BUILD_DIR "/app/game-4x3.toml", "--memcard-dir"})
      args.push_back(a);
    args.push_back((dir / "state").string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    _exit(runtime_main(static_cast<int>(args.size()), argv.data()));
  }
  close(fds[1]);
  double speed = 0.0;
  if (read(fds[0], &speed, sizeof speed) != sizeof speed) speed = 0.0;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  return speed;
}

void BM_FastForwardDemo(benchmark::State& state) {
  double window = 0.0, headless = 0.0;
  for (auto _ : state) {
    window = demo_speed(false);
    headless = demo_speed(true);
  }
  if (window <= 0.0 || headless <= 0.0) state.SkipWithError("a demo run failed (a window needs DISPLAY)");
  state.counters["window_x_real_time"] = window;
  state.counters["headless_x_real_time"] = headless;
  state.counters["window_over_headless"] = headless > 0.0 ? window / headless : 0.0;
}
BENCHMARK(BM_FastForwardDemo)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
