// The lockstep admit cannot run in this build (no session is ever active), so
// a scripted backend stands in for the netplay library here: its answers
// replace the no-op backend's weak ones for this test program, and default to
// the same "off" answers so that every other test sees no session.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/frame_report.h"
#include "app/host_services.h"
#include "app/runtime_shutdown.h"
#include "core/env.h"
#include "platform/clock.h"
#include "state/netplay.h"
#include "state/selfcheck.h"

namespace {

// Holds both the answers a test scripts and the calls it wants to count. The functions below read
// and write the single instance g_np, so a test sets the fields before it calls the admit.
struct ScriptedBackend {
  bool active = false;
  int admit_after = 0;  // netplay_admitted answers 1 once polled this often
  int polls = 0;
  int admitted_calls = 0;
  bool wants_input = false;
  bool peer_lost = false;
  uint32_t boot_mismatch_since = 0;
  bool desync = false;
  std::vector<PadInputRecord> submitted;
};
ScriptedBackend g_np;

}  // namespace

bool netplay_active() {
  return g_np.active;
}
// The call is counted before the answer is given, so a test can tell "not asked" from "answered
// no". With admit_after at 0 the very first question is answered with 1.
int netplay_admitted() {
  ++g_np.admitted_calls;
  return g_np.polls >= g_np.admit_after ? 1 : 0;
}
void netplay_poll() {
  ++g_np.polls;
}
int netplay_wants_local_input() {
  return g_np.wants_input ? 1 : 0;
}
void netplay_submit_local_input(const PadInputRecord* record) {
  // Stores a copy of the record, so the test can look at it after the admit has returned.
  g_np.submitted.push_back(*record);
}
int netplay_peer_lost() {
  return g_np.peer_lost ? 1 : 0;
}
uint32_t netplay_boot_mismatch_since_ms() {
  return g_np.boot_mismatch_since;
}
int netplay_input_desync() {
  return g_np.desync ? 1 : 0;
}
int netplay_link_up() {
  return 1;
}

namespace {

class NetplayAdmit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from the "off" answers and zeroed counters; nothing scripted by an earlier
    // test remains.
    g_np = ScriptedBackend{};
    saved_headless_ = g_headless;
    g_headless = 1;  // no window: the admit reads no events and composes no pads
  }
  void TearDown() override {
    g_np = ScriptedBackend{};
    g_headless = saved_headless_;
  }

 private:
  uint8_t saved_headless_ = 0;
};

TEST_F(NetplayAdmit, WithoutASessionItReturnsTouchingNothing) {
  // If the admit ignored the missing session, it would have to poll 100 times before being let
  // through, and the counters would show it.
  g_np.admit_after = 100;
  netplay_lockstep_admit(-1);
  EXPECT_EQ(g_np.polls, 0);
  EXPECT_EQ(g_np.admitted_calls, 0);
}

TEST_F(NetplayAdmit, WaitsForTheAdmitAndSubmitsTheLocalInput) {
  g_np.active = true;
  g_np.admit_after = 3;
  g_np.wants_input = true;
  netplay_lockstep_admit(-1);
  // The answer stays 0 while fewer than 3 polls are counted, so exactly 3 means the admit polls
  // once a round and stops at the first yes.
  EXPECT_EQ(g_np.polls, 3);
  ASSERT_FALSE(g_np.submitted.empty());
  // Headless: a neutral analog frame, normalised and marked valid.
  const PadInputRecord& r = g_np.submitted.front();
  // Pad bits are active low: a set bit is a released button, so 0xFFFF means nothing is pressed.
  EXPECT_EQ(r.buttons, 0xFFFF);
  EXPECT_EQ(r.mode, 1);
  EXPECT_EQ(r.valid, 1);
  for (uint8_t a : r.axis) EXPECT_EQ(a, 128);
}

TEST_F(NetplayAdmit, AForcedWordStandsInForThePads) {
  g_np.active = true;
  g_np.admit_after = 1;
  g_np.wants_input = true;
  // 0xFFFF with bit 3 cleared. The -1 that other tests pass lies outside the 16-bit words and
  // forces nothing.
  netplay_lockstep_admit(0xFFF7);  // Start held
  ASSERT_FALSE(g_np.submitted.empty());
  EXPECT_EQ(g_np.submitted.front().buttons, 0xFFF7);
  EXPECT_EQ(g_np.submitted.front().valid, 1);
}

TEST(NetplayAdmitStall, OutOfRangeValuesFallBackTo20000) {
  const char* saved = std::getenv("PSX_NET_ADMIT_STALL_MS");
  // Copied into a string because setenv below may invalidate the pointer that getenv returned.
  const std::string keep = saved ? saved : "";
  // Both ends of the range count as valid: 2000 and 600000 are kept, while 1000 and 700000 fall
  // back.
  const std::pair<const char*, uint32_t> cases[] = {{"1000", 20000},    {"700000", 20000}, {"2000", 2000},
                                                    {"600000", 600000}, {"45000", 45000},  {"", 20000}};
  for (const auto& [value, ms] : cases) {
    setenv("PSX_NET_ADMIT_STALL_MS", value, 1);
    // Environment values are cached, so without this reset the previous case's value could be read
    // again.
    env_cache_reset();
    EXPECT_EQ(admit_stall_limit_ms(), ms) << value;
  }
  // A variable that was unset is removed again, not left behind as an empty one.
  if (saved)
    setenv("PSX_NET_ADMIT_STALL_MS", keep.c_str(), 1);
  else
    unsetenv("PSX_NET_ADMIT_STALL_MS");
  env_cache_reset();
}

struct ChildEnd {
  int status = -1;
  std::string out, err;
};

// The ends of a match leave the process: each runs in a child.
ChildEnd run_child(void (*body)()) {
  // The body runs in a fork, so what it changes in g_np or the environment is lost with the child.
  // It is a plain function pointer, hence the lambdas without captures.
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    body();
    // _exit does not flush stdio, and output to a pipe is buffered, so text still held would be
    // lost.
    std::fflush(nullptr);
    _exit(77);  // the admit returned: not an end
  }
  // The parent must give up its write ends: as long as one is open, read in drain never reports
  // the end and the test hangs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildEnd r;
  auto drain = [](int fd, std::string& into) {
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
    close(fd);
  };
  drain(out_pipe[0], r.out);
  drain(err_pipe[0], r.err);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which no exit code can equal.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(NetplayAdmit, APeerThatLeftEndsTheRunWithItsText) {
  const ChildEnd r = run_child([] {
    g_np.active = true;
    // Out of reach in practice, so the lost peer is the only way out of the wait.
    g_np.admit_after = 1000000;
    g_np.peer_lost = true;
    netplay_lockstep_admit(-1);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("quillrune: The match ended: the other player left or stopped responding.\n"), std::string::npos)
      << r.err;
}

TEST_F(NetplayAdmit, ALeaveDuringABootMismatchIsReportedAsTheMismatch) {
  const ChildEnd r = run_child([] {
    g_np.active = true;
    g_np.admit_after = 1000000;
    g_np.peer_lost = true;
    // As a 32-bit millisecond time this lies 16 ms before the wrap to 0: a clock at 100 is 116 ms
    // past it in unsigned arithmetic.
    g_np.boot_mismatch_since = 0xFFFFFFF0u;  // recent: not yet held for 3 s
    netplay_lockstep_admit(-1);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("quillrune: The match ended: the players' consoles started differently (different BIOS image "
                       "or boot settings).\n"),
            std::string::npos)
      << r.err;
}

TEST_F(NetplayAdmit, AWindowCloseEndsWithoutAText) {
  // Status 0, not 77, shows that the call itself left the process.
  const ChildEnd r = run_child([] { host_exit_with_reason("sdl_window_close"); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("The match ended"), std::string::npos) << r.err;
}

TEST_F(NetplayAdmit, AnInputDesyncIsToldOnceWhileItStalls) {
  const ChildEnd r = run_child([] {
    g_np.active = true;
    g_np.admit_after = 40;  // about 40 waits of 16 ms, then admitted
    g_np.desync = true;
    netplay_lockstep_admit(-1);
  });
  // 77 is run_child's code for a body that returned: the desync only stalls the admit and does not
  // end the run.
  EXPECT_EQ(r.status, 77) << r.err;
  const std::string line =
      "quillrune: netplay INPUT desync tick=0 local=00000000 remote=00000000 \xE2\x80\x94 stalled\n";
  const size_t at = r.out.find(line);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Searches again from just after the first hit; a message repeated on each of the waits would be
  // found here.
  EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << r.out;
}

TEST_F(NetplayAdmit, TheFpsLineCarriesTheAdmitTimingAndThePresentGaps) {
  const ChildEnd r = run_child([] {
    setenv("PSX_NETPLAY_TIMING", "1", 1);
    setenv("PSX_FPS_TELEMETRY", "1", 1);
    netplay_admit_state_reset();
    frame_report_reset();
    g_np.active = true;
    fps_telemetry_step();  // the interval starts
    // Each pass takes one gap sample, which makes the n=3 expected at the end of the line.
    for (int i = 0; i < 3; ++i) {
      netplay_lockstep_admit(-1);
      netplay_present_gap_sample();
      host_sleep(5);
    }
    host_sleep(1100);  // the line is due once a second has passed
    fps_telemetry_step();
    std::fflush(stderr);
    // The body ends the child itself with 0, so run_child's 77 is not reached; the flush before it
    // is therefore needed here.
    _exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[FPS] game: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" admit="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" replay=0% present_gap_p95="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" (n=3)\n"), std::string::npos) << r.err;
}

}  // namespace
