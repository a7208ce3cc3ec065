#pragma once
// The real program (runtime_main) on the bundled demo disc in a child process
// with the frame pacer off: every guest frame is stamped into memory shared
// with the parent, which reads frame rates and frame times from the stamps.
// runtime_main runs once per process, so each measurement is its own child.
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
#include <utility>
#include <vector>

#include "app/host_pacing.h"
#include "app/startup.h"
#include "core/dispatch.h"

namespace benchrun {

constexpr double kConsoleFps = 59.94;

struct Stamps {
  int frames;   // frames to run
  int seen;     // probe calls so far
  double t[1];  // host seconds at each probe call, frames + 1 of them, then
                // the guest thread's CPU seconds at each, frames + 1 more,
                // then the guest instructions run by then (interpreted and
                // compiled game code), frames + 1 more
};

inline Stamps* g_stamps = nullptr;

inline double clock_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double now_seconds() {
  return clock_seconds(CLOCK_MONOTONIC);
}

// Called at every guest frame: the first call opens the timed run.
inline bool probe() {
  Stamps* s = g_stamps;
  if (s->seen <= s->frames) {
    s->t[s->seen] = now_seconds();
    // The probe runs on the guest thread: its CPU time leaves out the time
    // the machine's other work took the core away.
    s->t[s->frames + 1 + s->seen] = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    s->t[2 * (s->frames + 1) + s->seen] = static_cast<double>(g_dirty_ram_insns + g_compiled_game_insns);
  }
  ++s->seen;
  return s->seen > s->frames;
}

inline std::string load_average() {
  char buf[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%63s", buf) != 1) std::strcpy(buf, "?");
    std::fclose(f);
  }
  return buf;
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] inline void run_child(const std::filesystem::path& dir, const std::vector<std::string>& mode,
                                   const EnvList& env) {
  if (chdir(dir.c_str()) != 0) _exit(90);
  if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  g_pacing_benchmark_off = 1;
  startup_set_frame_probe(probe);
  const std::string game = std::string(QR_BUILD_DIR) + "/app/game.toml";
  const std::string state = (dir / "state").string();
  std::vector<std::string> args = {"quillrune"};
  args.insert(args.end(), mode.begin(), mode.end());
  for (const char* a : {"--game", game.c_str(), "--memcard-dir", state.c_str()}) args.emplace_back(a);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = runtime_main(static_cast<int>(args.size()), argv.data());
  std::fflush(nullptr);
  _exit(status);
}

struct Run {
  bool ok = false;
  std::vector<double> t;    // the stamps, frames + 1 of them
  std::vector<double> cpu;  // the guest thread's CPU seconds at each
  std::vector<double> insns;  // the guest instructions run by each
  std::string why;
  std::string out;  // the child's standard output
};

// Runs the program with the mode arguments and the environment for frames
// guest frames.
inline Run run_frames(const std::vector<std::string>& mode, const EnvList& env, int frames) {
  Run run;
  const size_t bytes = sizeof(Stamps) + 3 * sizeof(double) * static_cast<size_t>(frames + 1);
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    run.why = "no shared memory";
    return run;
  }
  g_stamps = static_cast<Stamps*>(m);
  g_stamps->frames = frames;
  g_stamps->seen = 0;
  char tmpl[] = "/tmp/bench_program_XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) {
    munmap(m, bytes);
    run.why = "no scratch folder";
    return run;
  }
  const std::filesystem::path dir = made;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) run_child(dir, mode, env);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    run.why = "the child did not run";
  } else if (g_stamps->seen <= frames) {
    run.why = "the run stopped after " + std::to_string(g_stamps->seen) + " frames (status " +
              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "; see " + (dir / "out.txt").string() +
              ")";
  } else {
    run.t.assign(g_stamps->t, g_stamps->t + frames + 1);
    run.cpu.assign(g_stamps->t + frames + 1, g_stamps->t + 2 * (frames + 1));
    run.insns.assign(g_stamps->t + 2 * (frames + 1), g_stamps->t + 3 * (frames + 1));
    run.ok = true;
  }
  munmap(m, bytes);
  if (FILE* f = std::fopen((dir / "out.txt").c_str(), "r")) {
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) run.out.append(chunk, got);
    std::fclose(f);
  }
  if (run.ok) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return run;
}

}  // namespace benchrun
