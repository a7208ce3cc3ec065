// The whole system as a player runs it: the real program's start-up and run
// loop (runtime_main) on the bundled demo disc, headless, with the frame pacer
// off, for 3,600 guest frames (past the end of the disc's 12-second audio
// track). Prints guest frames per host second as a multiple of the console's
// 59.94 for the whole run and for its slowest 600-frame window, first with the
// software rasterizer drawing (--headless), then through the OpenGL
// renderer's hidden headless context (--headless-opengl, which needs an X
// display; scripts/bench gives it a virtual one).
//
//   bench_system [--frames N]
//
// Each run is a child process (runtime_main runs once per process); the
// frame probe stamps every guest frame into memory shared with the parent.
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/host_pacing.h"
#include "app/startup.h"

namespace {

namespace fs = std::filesystem;

constexpr double kConsoleFps = 59.94;
constexpr int kWindow = 600;

struct Stamps {
  int frames;   // frames to run
  int seen;     // probe calls so far
  double t[1];  // host seconds at each probe call, frames + 1 of them
};

Stamps* g_stamps = nullptr;

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Called at every guest frame: the first call opens the timed run.
bool probe() {
  Stamps* s = g_stamps;
  if (s->seen <= s->frames) s->t[s->seen] = now_seconds();
  ++s->seen;
  return s->seen > s->frames;
}

std::string load_average() {
  char buf[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%63s", buf) != 1) std::strcpy(buf, "?");
    std::fclose(f);
  }
  return buf;
}

[[noreturn]] void run_child(const fs::path& dir, const char* mode) {
  if (chdir(dir.c_str()) != 0) _exit(90);
  if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  g_pacing_benchmark_off = 1;
  startup_set_frame_probe(probe);
  const std::string game = std::string(QR_BUILD_DIR) + "/app/game.toml";
  const std::string state = (dir / "state").string();
  std::vector<std::string> args = {"quillrune", mode, "--game", game, "--memcard-dir", state};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = runtime_main(static_cast<int>(args.size()), argv.data());
  std::fflush(nullptr);
  _exit(status);
}

struct Figures {
  bool ok = false;
  double whole = 0, slowest = 0;
  std::string why;
};

Figures measure(const char* mode, int frames) {
  Figures fig;
  const size_t bytes = sizeof(Stamps) + sizeof(double) * static_cast<size_t>(frames + 1);
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    fig.why = "no shared memory";
    return fig;
  }
  g_stamps = static_cast<Stamps*>(m);
  g_stamps->frames = frames;
  g_stamps->seen = 0;
  char tmpl[] = "/tmp/bench_system_XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) {
    munmap(m, bytes);
    fig.why = "no scratch folder";
    return fig;
  }
  const fs::path dir = made;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) run_child(dir, mode);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    fig.why = "the child did not run";
  } else if (g_stamps->seen <= frames) {
    fig.why = "the run stopped after " + std::to_string(g_stamps->seen) + " frames (status " +
              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "; see " + (dir / "out.txt").string() +
              ")";
  } else {
    const double* t = g_stamps->t;
    fig.whole = frames / (t[frames] - t[0]) / kConsoleFps;
    double worst = 0;
    for (int i = 0; i + kWindow <= frames; ++i) worst = std::max(worst, t[i + kWindow] - t[i]);
    fig.slowest = worst > 0 ? kWindow / worst / kConsoleFps : fig.whole;
    fig.ok = true;
  }
  munmap(m, bytes);
  if (fig.ok) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return fig;
}

std::string describe(const Figures& f) {
  char buf[128];
  if (!f.ok) return "not measured: " + f.why;
  std::snprintf(buf, sizeof buf, "%.1fx real time (slowest %d frames: %.1fx)", f.whole, kWindow, f.slowest);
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
