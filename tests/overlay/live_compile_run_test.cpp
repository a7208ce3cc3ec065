// The real program with the live overlay compiler: a guest that reads two
// overlays from its disc into one region in turn. The first run captures
// what the interpreter ran, the toolchain beside the executable compiles it
// with tcc, and the shards it publishes run natively in the same run; a
// later run is native from its first call. Both end with the result of the
// run with native overlays off.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/program_fixture.h"
#include "live_run.h"
#include "guest/tests/overlay/overlay_loop.h"

namespace {

using startuptest::ProgramDir;
using startuptest::RunResult;
namespace fs = std::filesystem;

using livetest::kSummary;
using livetest::shard_count;
constexpr unsigned long long kCalls = 2ull * OVL_CD_ROUNDS * OVL_CD_CALLS;

void place_program(const ProgramDir& dir, const std::string& runtime) {
  const fs::path exe = qrtest::guest_program("overlay_cd.exe");
  const std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  fs::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
  const std::string cmd = startuptest::quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                          startuptest::quote(exe.string()) + " --out " +
                          startuptest::quote((dir / "game.bin").string()) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The toolchain lives beside the real executable.
  fs::create_directory_symlink(qrtest::build_path("app/overlay_toolchain"), dir / "overlay_toolchain");
  // The game text ends where the program's image does: the overlays' region
  // lies above it.
  char text[64];
  std::snprintf(text, sizeof text, "%zx", static_cast<size_t>(fs::file_size(exe) - 2048));
  std::string toml = startuptest::game_toml("[runtime]\n" + runtime, "game.bin");
  toml.replace(toml.find("text_size = \"1000\""), 18, std::string("text_size = \"") + text + "\"");
  qrtest::write_text(dir / "game.toml", toml);
}

struct Outcome {
  std::string result, out, err;
  unsigned long long native = 0;
};

Outcome run(const ProgramDir& dir, const std::string& env = "") {
  const RunResult r = dir.run_until({"--headless"}, kSummary, env, 240);
  Outcome o;
  o.out = r.out;
  o.err = r.err;
  const size_t at = r.err.find("overlay_cd: result ");
  if (at != std::string::npos) o.result = r.err.substr(at + 19, 8);
  o.native = livetest::native_calls(r.err);
  return o;
}

TEST(LiveOverlayCompile, CapturesBecomeShardsThatRunNativelyInTheSameRunAndTheNext) {
  ProgramDir off_dir;
  place_program(off_dir, "overlay_cache = true\n");
  const Outcome off = run(off_dir, "PSX_OVERLAY_NATIVE_OFF=1 PSX_OVERLAY_AUTOCOMPILE_OFF=1");
  ASSERT_EQ(off.result.size(), 8u) << off.err;
  EXPECT_EQ(off.native, 0u);

  ProgramDir dir;
  place_program(dir, "overlay_cache = true\noverlay_backend = \"tcc\"\n");
  const Outcome live = run(dir);
  EXPECT_NE(live.out.find("quillrune: overlay autocompile enabled (tcc); cache=" + (dir / "cache").string() +
                          "; captures=" + (dir / "overlay_captures.json").string()),
            std::string::npos)
      << live.out;
  EXPECT_EQ(live.result, off.result) << live.err;
  EXPECT_TRUE(fs::exists(dir / "overlay_captures.json"));
  EXPECT_FALSE(fs::is_empty(dir / "overlay_captures.json.d")) << "the history keeps each epoch";
  EXPECT_GT(live.native, 0u) << "shards published during the run run natively in it\n" << live.err;
  EXPECT_LT(live.native, kCalls) << "the first calls ran before anything was compiled";
  // The shards are counted, and the next run started, once the compile the
  // run started has ended: it may outlive the run, and its last shard with it.
  ASSERT_TRUE(livetest::compiles_ended(dir / "cache")) << live.out << live.err;
  EXPECT_EQ(shard_count(dir / "cache"), 2u) << "one shard per overlay\n" << live.out << live.err;

  const Outcome next = run(dir);
  EXPECT_EQ(next.result, off.result) << next.err;
  EXPECT_EQ(next.native, kCalls) << "native from the first call\n" << next.err;
  // The run report counts what ran: the same native calls, from the shards it loaded.
  const Json loader = livetest::report_loader(dir.path());
  EXPECT_EQ(loader["disp_native"].num, static_cast<double>(next.native)) << next.err;
  EXPECT_EQ(loader["active"].num, 1);
  EXPECT_GT(loader["loads"].num, 0);
  EXPECT_GT(loader["registered"].num, 0);
}

// A compile outlives the run that started it, and a later start that finds
// it running starts no other: the fake compiler here counts its starts and
// runs until the test lets it end. Both runs end as scripts/port ends them
// (timeout's SIGTERM to the program and to its group), and each still closes
// with its summary line and a report whose counters are that line's.
TEST(LiveOverlayCompile, AStartThatFindsTheCompileRunningStartsNoOther) {
  qrtest::TempDir tools;
  const fs::path count = tools / "compiles.txt", release = tools / "release";
  const fs::path fake = tools / "compile.sh";
  qrtest::write_text(fake, "#!/bin/sh\necho started >> '" + count.string() +
                               "'\ni=0\nwhile [ ! -e '" + release.string() +
                               "' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n"
                               "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
  fs::permissions(fake, fs::perms::owner_all);
  const std::string env = "PSX_OVERLAY_AUTOCOMPILE_CMD=" + startuptest::quote(fake.string());
  ProgramDir dir;
  place_program(dir, "overlay_cache = true\n");
  startuptest::RunStop as_timeout;
  as_timeout.sig = SIGTERM;
  as_timeout.ready_file = count;
  as_timeout.as_timeout = true;

  // The first run starts the compile and is stopped once it runs.
  const RunResult first = dir.run_until({"--headless"}, "", env, 240, as_timeout);
  ASSERT_TRUE(fs::exists(count)) << first.out << first.err;
  EXPECT_EQ(first.status, 143) << "stopped by the signal while the compile ran\n" << first.err;
  EXPECT_NE(first.out.find("quillrune: overlay autocompile: the compile goes on after this run"), std::string::npos)
      << first.out;
  EXPECT_NE(first.err.find(kSummary), std::string::npos) << "the summary at a signal's end\n" << first.err;
  EXPECT_EQ(livetest::report_loader(dir.path())["disp_native"].num,
            static_cast<double>(livetest::native_calls(first.err)));

  // The second finds it running and starts none.
  as_timeout.ready_file.clear();
  const RunResult second =
      dir.run_until({"--headless"}, "a compile started earlier is still running", env, 240, as_timeout);
  EXPECT_NE(second.out.find("quillrune: overlay autocompile: a compile started earlier is still running in "),
            std::string::npos)
      << second.out << second.err;
  EXPECT_EQ(second.status, 143) << second.err;
  EXPECT_NE(second.err.find(kSummary), std::string::npos) << second.err;
  EXPECT_EQ(livetest::report_loader(dir.path())["disp_native"].num,
            static_cast<double>(livetest::native_calls(second.err)));
  const std::vector<uint8_t> starts = qrtest::read_file(count);
  EXPECT_EQ(std::string(starts.begin(), starts.end()), "started\n") << "one compile for both starts";

  // Let it end: the folder's lock is free once it has.
  qrtest::write_text(release, "");
  fs::path lock;
  for (const auto& e : fs::recursive_directory_iterator(dir / "cache"))
    if (e.path().filename() == "compile.lock") lock = e.path();
  ASSERT_FALSE(lock.empty()) << "the shard folder holds the compile's lock";
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = std::system(("flock -n '" + lock.string() + "' true").c_str()) == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << "the compile ended and gave the lock back";
}

// A program whose folder leaves no room for the capture path under the
// runtime's limit, even for the default: start-up ends with the set-up
// thread's reason and status 1.
TEST(LiveOverlayCompile, NoCapturePathWithinTheLimitEndsStartUp) {
  qrtest::TempDir tmp;
  fs::path deep = tmp.path();
  while (deep.string().size() < 770) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  fs::copy_file(qrtest::build_path("app/quillrune"), deep / "quillrune");
  qrtest::write_text(deep / "game.toml", startuptest::game_toml("[runtime]\noverlay_cache = true\n", "game.bin"));
  const std::string long_path = "/" + std::string(800, 'x');
  const std::string cmd = "cd " + startuptest::quote(deep.string()) + " && env " + startuptest::kChildEnv +
                          " PSX_OVERLAY_CAPTURES=" + long_path + " timeout -k 30 120 ./quillrune --headless 2>&1";
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char chunk[512];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  const int status = pclose(pipe);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << out;
  EXPECT_NE(out.find("quillrune: overlay capture path is too long (801 bytes)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("quillrune: overlay cache init failed: overlay capture path exceeds runtime limit\n"),
            std::string::npos)
      << out;
}

}  // namespace
