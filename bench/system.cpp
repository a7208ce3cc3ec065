// The whole system as a player runs it: the real program's start-up and run
// loop (runtime_main) on the bundled demo disc, headless, with the frame pacer
// off, for 3,600 guest frames (past the end of the disc's 12-second audio
// track). Prints guest frames per host second as a multiple of the console's
// 59.94 for the whole run and for its slowest 600-frame window, first with the
// software rasterizer drawing (--headless), then through the OpenGL
// renderer's hidden headless context (--headless-opengl, which needs an X
// display; scripts/bench gives it a virtual one). Beside each figure: the
// whole run per CPU second of the guest thread, which a machine shared with
// other work slows far less than it slows real time.
//
//   bench_system [--frames N]
//
// Each run is a child process (runtime_main runs once per process); the
// frame probe stamps every guest frame into memory shared with the parent.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "program_frames.h"

namespace {

using benchrun::kConsoleFps;
using benchrun::load_average;
constexpr int kWindow = 600;

struct Figures {
  bool ok = false;
  double whole = 0, slowest = 0;
  double cpu = 0;  // the whole run per CPU second of the guest thread
  std::string why;
};

Figures measure(const char* mode, int frames) {
  Figures fig;
  const benchrun::Run run = benchrun::run_frames({mode}, {}, frames);
  if (!run.ok) {
    fig.why = run.why;
    return fig;
  }
  const std::vector<double>& t = run.t;
  fig.whole = frames / (t[size_t(frames)] - t[0]) / kConsoleFps;
  fig.cpu = frames / (run.cpu[size_t(frames)] - run.cpu[0]) / kConsoleFps;
  double worst = 0;
  for (int i = 0; i + kWindow <= frames; ++i) worst = std::max(worst, t[size_t(i + kWindow)] - t[size_t(i)]);
  fig.slowest = worst > 0 ? kWindow / worst / kConsoleFps : fig.whole;
  fig.ok = true;
  return fig;
}

std::string describe(const Figures& f) {
  char buf[160];
  if (!f.ok) return "not measured: " + f.why;
  std::snprintf(buf, sizeof buf, "%.1fx real time (slowest %d frames: %.1fx; %.1fx per CPU second of the guest thread)",
                f.whole, kWindow, f.slowest, f.cpu);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 3600;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_system [--frames N]\n");
      return 2;
    }
  }
  if (frames < kWindow) {
    std::fprintf(stderr, "bench_system: --frames must be at least %d\n", kWindow);
    return 2;
  }
  const std::string load_before = load_average();
  const Figures software = measure("--headless", frames);
  Figures gl;
  if (std::getenv("DISPLAY") && std::getenv("DISPLAY")[0])
    gl = measure("--headless-opengl", frames);
  else
    gl.why = "no X display (run under xvfb-run)";
  std::printf("whole system: %s; OpenGL headless: %s; %d guest frames, load %s before, %s after\n",
              describe(software).c_str(), describe(gl).c_str(), frames, load_before.c_str(), load_average().c_str());
  return software.ok ? 0 : 1;
}
