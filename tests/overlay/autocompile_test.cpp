// The live autocompile with fake compilers (scripts that print the protocol
// lines and end with chosen exit codes), the command it builds, and one run
// of the real toolchain that publishes a shard the loader loads.
#include "overlay/autocompile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "overlay/capture_internal.h"
#include "overlay/capture_store.h"
#include "live_run.h"
#include "overlay_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The clock handed to the autocompile, in milliseconds. It stands still unless a test adds to it,
// so waits can be compared exactly. No fixture puts it back, so it carries on from one test to the
// next; compare differences, not absolute values.
std::atomic<uint64_t> g_fake_now{1000000};
uint64_t fake_now() { return g_fake_now.load(); }

// The body needs no exit line: without one the script ends with the status of its last command,
// which is 0 after an echo. Writing the same name again replaces the earlier script.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  qrtest::write_text(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Whether a process other than a zombie belongs to the process group.
bool live_in_group(pid_t group) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Entries of /proc that are not made of digits alone are no processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are read from the last ')' on. In "12 (a) b) S 1 12" that gives state S, parent 1, group 12.
    // A process that ended meanwhile leaves the text empty and is skipped here.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    // A zombie keeps its group number until it is reaped but runs nothing, so it must not count as
    // live.
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// The autocompile keeps its state in the process, not in an object, so each test starts and ends
// with a reset. The reset also kills and reaps a compile that a test stopped by an ASSERT left
// behind.
class AutocompileTest : public ::testing::Test {
 protected:
  qrtest::TempDir dir;
  void SetUp() override {
    autocompile_reset();
    autocompile_clock_set(fake_now);
  }
  void TearDown() override {
    autocompile_reset();
    autocompile_clock_set(nullptr);
  }
  // Polls frames until the run is reaped (state back to idle).
  static bool finish_run() {
    // 3,000 rounds of 10 ms give a run about 30 seconds of real time; the fake clock plays no part
    // in this limit. The polling is needed because the frame poll is what notices the child's end.
    for (int i = 0; i < 3000; ++i) {
      autocompile_frame_poll();
      if (autocompile_run_state() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static std::string status() {
    char buf[8192];
    autocompile_status_json(buf, sizeof buf);
    return buf;
  }
};

TEST_F(AutocompileTest, ResultLinesDecideSuccessOrFailure) {
  const struct {
    const char* output;
    int exit_code;
    bool failed;
  } kCases[] = {
      {"PSX_SHARD_RESULT ok=2 failed=0 skipped=1", 0, false},
      {"PSX_SHARD_RESULT ok=2 failed=0 skipped=1 ms=120 files=3", 0, false},
      {"PSX_SHARD_RESULT ok=2 failed=0 skipped=1 trailing", 0, true},  // a word without =digits
      {"PSX_SHARD_RESULT ok=2 failed=1 skipped=0", 0, true},
      {"PSX_SHARD_RESULT ok=2 failed=0 skipped=0", 3, true},
      {"no result line at all", 0, true},
  };
  // The exit code and the result line must both be good. The third case exits 0 but fails on its
  // line, and the fifth has a good line but fails on exit code 3.
  for (const auto& c : kCases) {
    // Without this reset a failed case would leave its count and its retry deadline behind, and
    // the next start would be refused.
    autocompile_reset();
    // The output goes between single quotes so that the shell prints it unchanged; a case whose
    // text holds a single quote would break the script.
    const fs::path fake = script(dir.path(), "fake.sh", std::string("echo '") + c.output + "'\nexit " +
                                                     std::to_string(c.exit_code) + "\n");
    autocompile_configure(fake.c_str(), dir.path().c_str());
    ASSERT_TRUE(autocompile_start_run()) << c.output;
    ASSERT_TRUE(finish_run()) << c.output;
    EXPECT_EQ(autocompile_last_exit(), c.exit_code) << c.output;
    EXPECT_EQ(autocompile_consecutive_failures(), c.failed ? 1u : 0u) << c.output;
  }
}

TEST_F(AutocompileTest, FailuresBackOffAndWarnOnceAfterThree) {
  const fs::path fake = script(dir.path(), "fail.sh", "echo 'compiler says no'\nexit 2\n");
  autocompile_configure(fake.c_str(), dir.path().c_str());
  // The wait doubles with each failure in a row, from 1,000 ms up to 256,000 at the ninth. The
  // tenth would be 512,000 and is held at the cap of 300,000, as is the eleventh.
  const uint64_t kExpected[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
  for (uint64_t wait : kExpected) {
    ASSERT_TRUE(autocompile_start_run());
    // No frame is polled between the two starts, so the run still counts as going on even if the
    // script has already exited.
    EXPECT_FALSE(autocompile_start_run()) << "one run at a time";
    ASSERT_TRUE(finish_run());
    // Fake time does not pass during the run, so the deadline minus now is the whole wait.
    EXPECT_EQ(autocompile_retry_deadline_ms() - g_fake_now.load(), wait);
    EXPECT_FALSE(autocompile_start_run()) << "not before the deadline";
    // This lands exactly on the deadline, and the start of the next round must succeed there: the
    // deadline itself is no longer too early.
    g_fake_now += wait;
  }
  // Eleven runs have failed by now, yet the text says 3: the reason is set at the third failure
  // and not rewritten by later ones.
  ASSERT_NE(autocompile_degraded_reason(), nullptr);
  EXPECT_EQ(std::string(autocompile_degraded_reason()),
            "overlay autocompile failed 3 consecutive runs (last exit 2); nothing is being compiled to native code, so "
            "overlay execution stays in the interpreter. Check the compile command (PSX_OVERLAY_AUTOCOMPILE_CMD or the "
            "bundled toolchain): every path in it must resolve from the process working directory.");
  // The status is JSON, so the newline of the output is looked for as a backslash and an n.
  EXPECT_NE(status().find("\"output_tail\":\"compiler says no\\n\""), std::string::npos) << status();

  // One good run resets the count and the deadline.
  const fs::path good = script(dir.path(), "good.sh", "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
  autocompile_configure(good.c_str(), dir.path().c_str());
  // The last round of the loop moved the clock up to the deadline, so this start is not held back.
  // A result with ok=0 is still a good run, as nothing failed.
  ASSERT_TRUE(autocompile_start_run());
  ASSERT_TRUE(finish_run());
  EXPECT_EQ(autocompile_consecutive_failures(), 0u);
  EXPECT_EQ(autocompile_retry_deadline_ms(), 0u);
}

TEST_F(AutocompileTest, TheChildGetsItsEnvironmentAndFolderWithoutAShell) {
  // Words of the command reach the program as they stand: no shell expands
  // the "$HOME" or runs the ";".
  const fs::path fake = script(
      dir.path(), "env.sh",
      "echo \"live=$PSX_OVERLAY_LIVE_AUTOCOMPILE flavor=$PSX_OVERLAY_FLAVOR abi=$PSX_OVERLAY_ARCH_ABI "
      "captures=$PSX_OVERLAY_CAPTURES cwd=$(pwd) args=$1|$2\"\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
  // Neither path exists. The start goes ahead all the same, and the child is told the capture path
  // as it was given.
  autocompile_set_paths("/c/cache", "/c/caps.json");
  // Both kinds of quotes group a word and are taken off. The script gets two arguments, $HOME;x
  // and two words, which it prints with a bar between them.
  const std::string cmd = std::string("\"") + fake.string() + "\" '$HOME;x' \"two words\"";
  autocompile_configure(cmd.c_str(), dir.path().c_str());
  ASSERT_TRUE(autocompile_start_run());
  ASSERT_TRUE(finish_run());
  // The child's pwd shows the folder with links resolved, so the expected text needs the canonical
  // path in case the temporary folder is reached through one.
  const std::string expect = "live=1 flavor=2 abi=linux-x64 captures=/c/caps.json cwd=" +
                             fs::canonical(dir.path()).string() + " args=$HOME;x|two words";
  EXPECT_NE(status().find(expect), std::string::npos) << status();
  // The variables must be set for the child alone; set in this process they would leak into later
  // tests and other children.
  EXPECT_EQ(std::getenv("PSX_OVERLAY_LIVE_AUTOCOMPILE"), nullptr) << "the runtime's own environment is untouched";
}

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> bytes = qrtest::read_file(p);
  return std::string(bytes.begin(), bytes.end());
}

// The end of a run leaves a compile running: it outlives the run, keeps the
// shard folder's lock, and only a test's reset ends it (with its group, and
// reaped).
TEST_F(AutocompileTest, ShutdownLeavesTheCompileRunningWithItsLock) {
  const fs::path shards = dir / "shards";
  autocompile_set_shard_dir(shards.c_str());
  // The script has one sleep in the background and one in the foreground, so ending just the
  // script's own process would leave others of its group running.
  const fs::path fake = script(dir.path(), "slow.sh", "sleep 30 &\nsleep 30\n");
  autocompile_configure(fake.c_str(), dir.path().c_str());
  ASSERT_TRUE(autocompile_start_run());
  const pid_t pid = autocompile_child_pid();
  // This number serves below as the group number too, because the child leads a process group of
  // its own.
  ASSERT_GT(pid, 0);
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  autocompile_shutdown();
  const std::string told = testing::internal::GetCapturedStdout();
  // The script sleeps for 30 seconds, so a shutdown that waited for it could not finish within 2.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "the run never waits for it";
  // Idle here means that this run no longer tracks a compile; the process itself is still alive,
  // as the group check below shows.
  EXPECT_EQ(autocompile_run_state(), 0);
  EXPECT_NE(told.find("quillrune: overlay autocompile: the compile goes on after this run (process " +
                      std::to_string(pid) + ")"),
            std::string::npos)
      << told;
  EXPECT_TRUE(live_in_group(pid)) << "the compile goes on";
  EXPECT_FALSE(livetest::compile_lock_free(shards / "compile.lock")) << "and holds the folder's lock";

  autocompile_reset();
  // With WNOHANG a running child would give 0 and an unreaped one its pid. -1 with ECHILD means
  // there is no such child left to wait for. errno is checked at once, before another call can
  // change it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the child was reaped";
  EXPECT_EQ(errno, ECHILD);
  bool live = true;
  // The background sleep is not a child of this process, so waitpid cannot tell when it is gone.
  // Its group is looked up for up to 200 rounds of 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && live; ++i) {
    live = live_in_group(pid);
    if (live) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(live) << "nothing of its group runs on";
  EXPECT_TRUE(livetest::compile_lock_free(shards / "compile.lock"));
}

// One compile per capture: none starts while another run's compile holds the
// folder's lock (its shards are scanned for once it ends), none for a capture
// compiled to its end, and a changed capture compiles again.
TEST_F(AutocompileTest, OneCompilePerCaptureWhereverItWasStarted) {
  const fs::path shards = dir / "shards", caps = dir / "caps.json", count = dir / "count.txt";
  // The test itself opens compile.lock in this folder before a run could create it.
  fs::create_directories(shards);
  qrtest::write_text(caps, "[\n]\n");
  autocompile_set_paths(dir.path().c_str(), caps.c_str());
  autocompile_set_shard_dir(shards.c_str());
  const fs::path fake =
      script(dir.path(), "compile.sh",
             "echo \"$PSX_OVERLAY_COMPILE_STAMP $PSX_OVERLAY_CAPTURE_DIGEST\" >> '" + count.string() +
                 "'\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
  // The fake appends one line for each run, so the lines of count.txt are the number of compiles
  // that really started.
  autocompile_configure(fake.c_str(), dir.path().c_str());

  // Another run's compile holds the lock.
  const int other = ::open((shards / "compile.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // A flock belongs to the open file description, so this separate open blocks the autocompile
  // just as another process would, although both are in one process. LOCK_NB makes a taken lock
  // fail instead of wait.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(autocompile_start_run());
  // The second refusal must be silent: the captured text is compared whole and holds the message
  // once.
  EXPECT_FALSE(autocompile_start_run());
  const std::string told = testing::internal::GetCapturedStdout();
  EXPECT_EQ(told, "quillrune: overlay autocompile: a compile started earlier is still running in " + shards.string() +
                      "; no second one starts, and its shards load when it ends\n");
  EXPECT_FALSE(fs::exists(count));
  EXPECT_EQ(autocompile_consecutive_failures(), 0u) << "waiting is no failure";
  ::close(other);
  // Closing the descriptor gave up the lock. One second of fake time passes before the poll that
  // has to notice it.
  g_fake_now += 1000;
  autocompile_frame_poll();  // sees the lock free: scans the cache for what it published
  EXPECT_NE(status().find("\"rescans\":1"), std::string::npos) << status();

  ASSERT_TRUE(autocompile_start_run());
  ASSERT_TRUE(finish_run());
  uint64_t digest = 0;
  ASSERT_TRUE(capture_file_digest(caps.c_str(), &digest));
  char hex[24];
  // The digest is written as 16 uppercase hex digits with leading zeros, the same form in the
  // child's environment, in compile.done and in the message.
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(digest));
  EXPECT_EQ(text_of(count), (shards / "compile.done").string() + " " + hex + "\n");
  // The fake script writes count.txt and nothing else, so this record comes from the autocompile
  // itself after the good run.
  EXPECT_EQ(text_of(shards / "compile.done"), std::string("capture ") + hex + "\n");
  EXPECT_TRUE(livetest::compile_lock_free(shards / "compile.lock")) << "the reaped run gave its lock back";

  testing::internal::CaptureStdout();
  EXPECT_FALSE(autocompile_start_run()) << "the same capture compiled already";
  EXPECT_NE(testing::internal::GetCapturedStdout().find(std::string("quillrune: overlay autocompile: capture ") + hex +
                                                        " was compiled already; no compile starts\n"),
            std::string::npos);

  // Other bytes give another digest, which no longer matches the record in compile.done, so the
  // start is allowed again.
  qrtest::write_text(caps, "[\n  {}\n]\n");
  ASSERT_TRUE(autocompile_start_run()) << "a new capture compiles";
  ASSERT_TRUE(finish_run());
  const std::string lines = text_of(count);
  // Two lines for two captures: the three refused starts added none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
}

// A FIFO where the record of the compiled capture stands is no record: the
// start neither waits on it nor takes it for one, and the compile starts.
TEST_F(AutocompileTest, ARecordThatIsNoFileIsNotWaitedOn) {
  const fs::path shards = dir / "shards", caps = dir / "caps.json";
  fs::create_directories(shards);
  qrtest::write_text(caps, "[\n]\n");
  // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
  // does here.
  ASSERT_EQ(::mkfifo((shards / "compile.done").c_str(), 0600), 0);
  autocompile_set_paths(dir.path().c_str(), caps.c_str());
  autocompile_set_shard_dir(shards.c_str());
  autocompile_configure(script(dir.path(), "compile.sh", "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n").c_str(),
                        dir.path().c_str());
  const qrtest::ChildAnswer r = qrtest::child_answer(
      [] { return std::string(autocompile_start_run() ? "started" : "not started"); }, 60);
  // The start is tried through child_answer with a limit, so one that blocks shows up as not ended
  // instead of hanging the whole test program.
  ASSERT_TRUE(r.ended) << "the start waited on the FIFO";
  EXPECT_EQ(r.answer, "started");
}

TEST_F(AutocompileTest, ConfigureChecksTheCommand) {
  // The limit: 8,191 characters pass, one more disables the autocompile.
  const std::string ok = "/bin/true " + std::string(8191 - 10, 'x');
  // "/bin/true " is 10 characters and 8,181 x's follow, which makes exactly 8,191.
  autocompile_configure(ok.c_str(), "");
  EXPECT_TRUE(autocompile_configured());
  autocompile_reset();
  const std::string over = ok + "x";
  autocompile_configure(over.c_str(), "");
  EXPECT_FALSE(autocompile_configured());
  autocompile_reset();

  // An interpreter that does not resolve, then a missing recompiler: the
  // first problem stays the reason.
  autocompile_configure("no-such-interpreter-qr --recompiler=rel/recomp --runtime-include \"/inc\"", dir.path().c_str());
  EXPECT_TRUE(autocompile_configured()) << "a command with problems is still tried";
  ASSERT_NE(autocompile_degraded_reason(), nullptr);
  EXPECT_EQ(std::string(autocompile_degraded_reason()),
            "overlay autocompile interpreter \"no-such-interpreter-qr\" does not resolve on PATH; every compile run "
            "will fail and overlay execution will stay in the interpreter.");
  autocompile_reset();
  // /bin/sh exists, so the interpreter check passes and the recompiler becomes the first problem.
  // Its relative path is resolved against the folder given as the second argument, not against
  // this process's own.
  autocompile_configure("/bin/sh --recompiler=rel/recomp", dir.path().c_str());
  ASSERT_NE(autocompile_degraded_reason(), nullptr);
  EXPECT_EQ(std::string(autocompile_degraded_reason()),
            "overlay autocompile cannot start: --recompiler \"rel/recomp\" does not exist (resolved to \"" +
                dir.path().string() +
                "/rel/recomp\"). Every compile will fail and overlay execution will stay in the interpreter. Fix the "
                "path in PSX_OVERLAY_AUTOCOMPILE_CMD, or build the recompiler where it points.");
}

TEST_F(AutocompileTest, TheBuiltCommandIsExactAndRefusesShellCharacters) {
  OverlayToolchain tc;
  tc.interpreter = "/x/tc/python/python3";
  tc.dir = "/x/tc";
  tc.capture_path = "/x/caps.json";
  tc.recompiler = "quillrune-game";
  tc.exe_dir = "/x";
  tc.tcc = "tcc";
  std::vector<std::string> argv;
  std::string line;
  // The same command comes out twice: argv holds the bare words to run, line the quoted text. The
  // bare recompiler name is placed in the toolchain folder, tcc in its tcc subfolder, and the
  // output goes to cache under exe_dir.
  ASSERT_TRUE(build_overlay_autocompile_command(&argv, &line, tc, "tcc"));
  EXPECT_EQ(line,
            "\"/x/tc/python/python3\" \"/x/tc/compile_overlays.py\" --captures \"/x/caps.json\" --game-toml "
            "\"game.toml\" --recompiler \"/x/tc/quillrune-game\" --runtime-include \"/x/tc/include\" --project-root "
            "\"/x/tc\" --out-dir \"/x/cache\" --cps --compiler tcc --tcc \"/x/tc/tcc/tcc\"");
  // Two words for the interpreter and script, six options with a value (12), --cps, then
  // --compiler and --tcc with a value each (4) make 19.
  EXPECT_EQ(argv.size(), 19u);
  EXPECT_EQ(argv.back(), "/x/tc/tcc/tcc");
  tc.gcc_path = "/usr/bin/gcc";
  ASSERT_TRUE(build_overlay_autocompile_command(&argv, &line, tc, "gcc"));
  EXPECT_NE(line.find("--compiler gcc --gcc \"/usr/bin/gcc\""), std::string::npos) << line;

  // Each path holds a dollar sign, double quote, backquote or backslash, characters that keep a
  // special meaning inside the double quotes of the built line.
  for (const char* bad : {"/x/$(rm -rf ~)/caps.json", "/x/a\"b", "/x/`id`", "/x/a\\b"}) {
    // The first reason stays until a reset, so without this one the later paths would find the
    // reason of the first.
    autocompile_reset();
    tc.capture_path = bad;
    // The line still holds the command built before; clearing it lets the check below show that a
    // refusal writes nothing.
    line.clear();
    EXPECT_FALSE(build_overlay_autocompile_command(&argv, &line, tc, "tcc")) << bad;
    EXPECT_TRUE(line.empty());
    ASSERT_NE(autocompile_degraded_reason(), nullptr) << bad;
    EXPECT_NE(std::string(autocompile_degraded_reason()).find(bad), std::string::npos);
  }
}

TEST_F(AutocompileTest, BackendChoice) {
  // The variable overrides the setting, so one inherited from the caller's environment would
  // change the first four answers.
  unsetenv("PSX_OVERLAY_BACKEND");
  EXPECT_EQ(overlay_backend_choose("", true), OVERLAY_BACKEND_GCC);
  EXPECT_EQ(overlay_backend_choose("", false), OVERLAY_BACKEND_TCC);
  EXPECT_EQ(overlay_backend_choose("auto-no-gcc", true), OVERLAY_BACKEND_TCC);
  // A backend asked for by name is kept even when the flag says there is no gcc; the flag matters
  // for the automatic choice.
  EXPECT_EQ(overlay_backend_choose("gcc", false), OVERLAY_BACKEND_GCC);
  setenv("PSX_OVERLAY_BACKEND", "auto-no-gcc", 1);
  EXPECT_EQ(overlay_backend_choose("gcc", true), OVERLAY_BACKEND_TCC);
  setenv("PSX_OVERLAY_BACKEND", "something", 1);
  // An unknown value in the variable is ignored and the setting counts. Had it been read as
  // automatic, the answer with gcc present would be gcc.
  EXPECT_EQ(overlay_backend_choose("tcc", true), OVERLAY_BACKEND_TCC);
  unsetenv("PSX_OVERLAY_BACKEND");
  EXPECT_STREQ(overlay_backend_code_name(4), "auto-no-gcc");
  EXPECT_STREQ(overlay_backend_code_name(9), "auto");
}

// The real toolchain beside the executable: a capture of overlay A, run in
// the interpreter, compiled with tcc by compile_overlays.py through the
// recompiler's shard mode; the shard it publishes is prepared, loaded by the
// frame poll, and runs the overlay natively with the interpreter's answer.
class AutocompileToolchainTest : public ovltest::OverlayTest {
 protected:
  qrtest::TempDir caps;
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the autocompile and the capture
    // store are reset while it still stands. The capture planes are global as well; marks left by
    // another test would end up in this capture.
    OverlayTest::SetUp();
    autocompile_reset();
    capture_store_reset();
    std::memset(&g_capture_planes, 0, sizeof g_capture_planes);
  }
  void TearDown() override {
    autocompile_reset();
    capture_store_reset();
    std::memset(&g_capture_planes, 0, sizeof g_capture_planes);
    OverlayTest::TearDown();
  }
};

TEST_F(AutocompileToolchainTest, ACaptureBecomesAShardTheLoaderRuns) {
  const fs::path tdir = qrtest::build_path("app/overlay_toolchain");
  if (!fs::exists(tdir / "tcc/tcc")) GTEST_FAIL() << "no tcc in " << tdir;
  boot();
  load('a');
  // The interpreter's answer is taken before a shard exists and is the reference for the native
  // run at the end.
  const uint32_t expected = interpreted();
  // The dispatcher's entry into the region, as a call of it would record.
  capture_mark(CAPTURE_DISPATCH, ovltest::kRegion & 0x1FFFFFFFu);
  // The mask drops the top three address bits, which select the segment: 0x80010000 becomes
  // 0x00010000. KSEG0 therefore gets a mark of its own.
  capture_mark(CAPTURE_KSEG0, ovltest::kRegion & 0x1FFFFFFFu);
  const fs::path path = caps / "overlay_captures.json";
  ASSERT_EQ(capture_path_set_checked(path.c_str()), 1);
  capture_store_set_ready(1);
  capture_store_arm_for_test();
  // The path, the ready flag and the arming have to come before the flush. Zero would mean that no
  // capture was written, and the compile would have nothing to work on.
  ASSERT_NE(capture_flush_now(), 0u);

  OverlayToolchain tc;
  tc.dir = tdir.string();
  tc.interpreter = (tdir / "python/python3").string();
  tc.capture_path = path.string();
  tc.recompiler = "quillrune-game";
  tc.exe_dir = caps.path().string();
  tc.tcc = "tcc";
  std::vector<std::string> argv;
  std::string line;
  ASSERT_TRUE(build_overlay_autocompile_command(&argv, &line, tc, "tcc"));
  char shard_dir[700];
  overlay_cache_dir_path("tcc", shard_dir, sizeof shard_dir);
  autocompile_set_paths(root.path().c_str(), path.c_str());
  autocompile_set_shard_dir(shard_dir);
  // The words are handed over as a list, so the line is not split again.
  autocompile_configure_argv(argv, line, caps.path().c_str());
  ASSERT_TRUE(autocompile_start_run());
  bool loaded = false;
  // This waits up to about 60 seconds of real time, as this fixture sets no fake clock. The poll
  // reaps the compile and also loads what it published.
  for (int i = 0; i < 6000 && autocompile_run_state() != 0; ++i) {
    autocompile_frame_poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  char status[8192];
  autocompile_status_json(status, sizeof status);
  ASSERT_EQ(autocompile_run_state(), 0) << status;
  EXPECT_EQ(autocompile_last_exit(), 0) << status;
  EXPECT_EQ(autocompile_consecutive_failures(), 0u) << status;
  EXPECT_NE(std::string(status).find("\"shard_ok\":1"), std::string::npos) << status;
  // The test makes no load call of its own, so a registered shard can come from the polls above
  // alone.
  loaded = overlay_registered_count() > 0;
  ASSERT_TRUE(loaded) << status;
  uint32_t v0 = 0;
  // Both checks are needed: 1 says that native code took the call, and the equal v0 says that it
  // computed what the interpreter did.
  EXPECT_EQ(dispatch(&v0), 1) << "the published shard runs the overlay";
  EXPECT_EQ(v0, expected);
}

}  // namespace
