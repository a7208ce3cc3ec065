// A game build's own program at full speed: the real program (runtime_main)
// on the game its build was made for (app/game.toml beside it: the demo, or
// the game of -DQR_GAME_TOML), headless with the frame pacer off. Prints,
// over the frames after the first --skip (the BIOS's start-up), the guest
// instructions run (the interpreter's and the compiled game code's) per CPU
// second of the guest thread as a multiple of the console's 33,868,800 Hz, the
// guest time per CPU second of that thread (the console's clock as the
// guest's own cycle count advances it), and guest frames per host second as a
// multiple of the console's 59.94 (real time). Target for a compiled game that
// keeps the CPU busy: at least 20x the console's clock; bench_system of the same build gives the
// whole program's real-time figure (at least 10x). bench/game.sh builds a game
// this way and runs both.
//
//   bench_game [--frames N] [--skip N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "program_frames.h"

namespace {

constexpr double kConsoleHz = 33868800.0;

}  // namespace

int main(int argc, char** argv) {
  int frames = 1200, skip = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--skip") == 0 && i + 1 < argc) {
      skip = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_game [--frames N] [--skip N]\n");
      return 2;
    }
  }
  if (skip < 0 || frames <= skip) {
    std::fprintf(stderr, "bench_game: --frames must be more than --skip\n");
    return 2;
  }
  const std::string load_before = benchrun::load_average();
  const benchrun::Run run = benchrun::run_frames({"--headless"}, {}, frames);
  if (!run.ok) {
    std::printf("game: not measured: %s\n", run.why.c_str());
    return 1;
  }
  const size_t a = static_cast<size_t>(skip), b = static_cast<size_t>(frames);
  const double insns = run.insns[b] - run.insns[a];
  const double cpu = run.cpu[b] - run.cpu[a], wall = run.t[b] - run.t[a];
  // Guest time per CPU second: the console's clock as the guest's own cycle
  // count advances it (a frame is 1/59.94 s of it), beside the instruction rate.
  std::printf(
      "game (%s): %.1fx the console's clock on one core in guest instructions (%.0f in %.2f CPU seconds of the "
      "guest thread), %.1fx in guest time; %.1fx real time (%d guest frames in %.2f s), frames %d-%d; load %s "
      "before, %s after\n",
      QR_BUILD_DIR "/app/game.toml", insns / cpu / kConsoleHz, insns, cpu,
      (frames - skip) / cpu / benchrun::kConsoleFps, (frames - skip) / wall / benchrun::kConsoleFps, frames - skip,
      wall, skip, frames, load_before.c_str(), benchrun::load_average().c_str());
  return 0;
}
