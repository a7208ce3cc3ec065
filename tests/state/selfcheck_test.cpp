// The rollback self-check driven boundary by boundary over a small machine
// whose frames are deterministic (or, on purpose, not): windows, replays
// through the scheduler's escape, verdicts, aborts, settings and the masher.
#include "state/selfcheck.h"

#include <gtest/gtest.h>
#include <setjmp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/dispatch.h"
#include "core/env.h"
#include "core/events.h"
#include "core/game_tuning.h"
#include "core/sched.h"
#include "state/rollback_digest.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"
#include "state/state_fixture.h"

namespace qrtest {
namespace {

constexpr uint32_t kSnapPc = 0x80010040u;
const char* const kVars[] = {"PSX_RB_SELFCHECK",           "PSX_RB_SELFCHECK_INTERVAL",  "PSX_RB_SELFCHECK_SPAN",
                             "PSX_RB_SELFCHECK_FAULT",     "PSX_RB_SELFCHECK_PRIME",     "PSX_RB_SELFCHECK_MASH",
                             "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED", "PSX_HLE_SCHEDULER"};

// A frame's work outside the machine's state: a stray host counter that
// leaks into guest RAM makes every replay differ.
uint32_t g_host_leak = 0;
bool g_leaky = false;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SelfCheckTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    for (const char* v : kVars) unsetenv(v);
    env_cache_reset();
    selfcheck_reset();
    sched_reset_for_tests();
    savestate_service_reset();
    game_entry_set(1);
    scramble(5);
    ctx.pc = kSnapPc;
    g_host_leak = 0;
    g_leaky = false;
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    env_cache_reset();
    selfcheck_reset();
    sched_reset_for_tests();
    StateTest::TearDown();
  }

  std::string configure() {
    testing::internal::CaptureStderr();
    selfcheck_configure(&ctx, kBios, kEntry);
    return testing::internal::GetCapturedStderr();
  }

  // One emulated frame: deterministic in the machine's own state.
  void frame() {
    uint32_t w;
    std::memcpy(&w, g_ram_base + 0x2000, 4);
    w = w * 1664525u + 1013904223u + ctx.gpr[3];
    std::memcpy(g_ram_base + 0x2000, &w, 4);
    ctx.gpr[3] += 7;
    g_guest_cycles += 564480;
    if (g_leaky) {
      ++g_host_leak;
      std::memcpy(g_ram_base + 0x3000, &g_host_leak, 4);
    }
  }

  // Runs boundaries: frame, step, present hook (a replay leaves through the
  // scheduler's escape, caught here), and the safe-point poll while armed.
  std::string run(int boundaries, bool poll = true, bool present = true) {
    testing::internal::CaptureStderr();
    // The counter lives in the fixture, not in a register a longjmp could roll back.
    for (done = 0; done < boundaries; ++done) {
      frame();
      selfcheck_step(0);
      if (poll && selfcheck_view().state == SC_ARMED) selfcheck_poll(&ctx, kSnapPc);
      if (setjmp(g_sched_env) == 0) {
        if (present) selfcheck_present_hook();
      } else {
        EXPECT_EQ(g_sched_escape_pc, kSnapPc);
        ++resumes;
      }
    }
    return testing::internal::GetCapturedStderr();
  }
  void run_to_window() {
    while (selfcheck_view().boundary < 899) {
      frame();
      selfcheck_step(0);
    }
  }

  int resumes = 0;
  int done = 0;
};

TEST_F(SelfCheckTest, DeterministicWindowPassesAndFaultGivesOneColdMismatchAtHalfSpan) {
  setenv("PSX_RB_SELFCHECK", "1", 1);
  setenv("PSX_RB_SELFCHECK_INTERVAL", "120", 1);
  setenv("PSX_RB_SELFCHECK_SPAN", "8", 1);
  setenv("PSX_RB_SELFCHECK_FAULT", "1", 1);
  g_idle_skip_enabled = 1;
  EXPECT_EQ(configure(),
            "quillrune: selfcheck — idle_skip forced off\n"
            "quillrune: selfcheck enabled interval=120 span=8 fault=1 prime=1 mash=0 rate=75 seed=12648430\n");
  EXPECT_EQ(g_idle_skip_enabled, 0);
  run_to_window();
  EXPECT_EQ(selfcheck_view().state, SC_IDLE);

  // Arm and snapshot at 900, 8 recorded, then four replays of 8 each.
  const std::string err = run(1 + 8 + 4 * 8);
  EXPECT_NE(err.find("quillrune: selfcheck win#1 snap boundary=900 pc=0x80010040 bytes="), std::string::npos) << err;
  EXPECT_EQ(resumes, 4);
  EXPECT_NE(err.find("quillrune: selfcheck win#1 ambient-prime begin pc=0x80010040 span=8 via=present\n"),
            std::string::npos);
  EXPECT_NE(err.find("quillrune: selfcheck win#1 ambient-prime done — starting counted resims\n"), std::string::npos);
  EXPECT_NE(err.find("quillrune: selfcheck win#1 fault injected idx=4\n"), std::string::npos);
  EXPECT_NE(err.find("quillrune: selfcheck win#1 COLD idx=4 parts=ram raw_pc="), std::string::npos) << err;
  EXPECT_EQ(count_of(err, " COLD "), 1);
  EXPECT_EQ(count_of(err, "DIVERGE"), 0);
  EXPECT_NE(err.find("quillrune: selfcheck win#1 replay#2 begin pc=0x80010040 span=8 post_load MATCH parts=-"),
            std::string::npos);
  EXPECT_NE(err.find("quillrune: selfcheck win#1 PASS warm-resim(#2vs#3) 8/8; cold(#1vs#2) mismatched=1/8; "
                     "restore-drift 0/8 (pass=1 fail=0)\n"),
            std::string::npos)
      << err;
  const SelfCheckView v = selfcheck_view();
  EXPECT_EQ(v.state, SC_IDLE);
  EXPECT_EQ(v.boundary, 940u);
  EXPECT_EQ(v.next_start, 940u + 120u);
}

TEST_F(SelfCheckTest, StateOutsideTheSnapshotFailsTheWarmComparison) {
  setenv("PSX_RB_SELFCHECK", "1", 1);
  setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
  setenv("PSX_RB_SELFCHECK_PRIME", "0", 1);
  configure();
  g_leaky = true;
  run_to_window();
  const std::string err = run(1 + 4 + 3 * 5);
  EXPECT_EQ(resumes, 3);
  EXPECT_EQ(count_of(err, "DIVERGE idx="), 4) << err;
  EXPECT_NE(err.find("quillrune: selfcheck win#1 DIVERGE idx=0 parts=ram core="), std::string::npos) << err;
  EXPECT_NE(err.find("quillrune: selfcheck win#1 FAIL warm-resim(#2vs#3) mismatched=4/4 first_idx=0; "
                     "cold(#1vs#2) mismatched=4/4 first_idx=0; restore-drift 4/4 (first idx=0 parts=ram) "
                     "(pass=0 fail=1)\n"),
            std::string::npos)
      << err;
}

TEST_F(SelfCheckTest, WindowsAbortWithTheirReasonAndRetryAnIntervalLater) {
  setenv("PSX_RB_SELFCHECK", "1", 1);
  setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
  configure();
  run_to_window();
  // No snapshot PC qualifies while only the exception vectors are at hand.
  std::string err = run(12, false);
  EXPECT_EQ(err, "quillrune: selfcheck win#1 aborted (no BB-edge save opportunity)\n");
  SelfCheckView v = selfcheck_view();
  EXPECT_EQ(v.state, SC_IDLE);
  EXPECT_EQ(v.boundary, 911u);
  EXPECT_EQ(v.next_start, 911u + 600u);

  // A user save request while recording ends the window; the request stays.
  while (selfcheck_view().boundary < v.next_start - 1) {
    frame();
    selfcheck_step(0);
  }
  savestate_isolate_legacy("", kBios, kEntry, "", 0);
  err = run(2);
  ASSERT_EQ(selfcheck_view().state, SC_RECORDING) << err;
  ASSERT_EQ(savestate_request_save(2), 1);
  err = run(1);
  EXPECT_EQ(err, "quillrune: selfcheck win#2 aborted (user savestate during record)\n");
  EXPECT_EQ(savestate_request_pending(), 1);

  // A replay that finds no load opportunity within 10 boundaries.
  savestate_service_reset();
  v = selfcheck_view();
  while (selfcheck_view().boundary < v.next_start - 1) {
    frame();
    selfcheck_step(0);
  }
  err = run(1 + 4 + 11, true, false);
  EXPECT_NE(err.find("quillrune: selfcheck win#3 aborted (no BB-edge load opportunity)\n"), std::string::npos) << err;
  EXPECT_EQ(selfcheck_view().state, SC_IDLE);
  EXPECT_EQ(resumes, 0);
}

TEST_F(SelfCheckTest, SettingsAreClampedAndOffStaysSilent) {
  struct Case {
    const char* enable;
    const char* interval;
    const char* span;
    const char* rate;
    const char* seed;
    const char* line;
  } cases[] = {
      {"0", "", "", "", "", ""},
      {"", "", "", "", "", ""},
      {"1", "5", "2", "0", "0",
       "quillrune: selfcheck enabled interval=120 span=4 fault=0 prime=1 mash=0 rate=1 seed=1\n"},
      {"yes", "2000000", "500", "250", "",
       "quillrune: selfcheck enabled interval=1000000 span=120 fault=0 prime=1 mash=0 rate=100 seed=12648430\n"},
  };
  for (const Case& c : cases) {
    selfcheck_reset();
    setenv("PSX_RB_SELFCHECK", c.enable, 1);
    setenv("PSX_RB_SELFCHECK_INTERVAL", c.interval, 1);
    setenv("PSX_RB_SELFCHECK_SPAN", c.span, 1);
    setenv("PSX_RB_SELFCHECK_MASH_RATE", c.rate, 1);
    setenv("PSX_RB_SELFCHECK_MASH_SEED", c.seed, 1);
    EXPECT_EQ(configure(), c.line) << c.enable;
    EXPECT_EQ(selfcheck_active(), c.line[0] ? 1 : 0) << c.enable;
  }

  selfcheck_reset();
  setenv("PSX_RB_SELFCHECK", "1", 1);
  setenv("PSX_HLE_SCHEDULER", "0", 1);
  env_cache_reset();
  EXPECT_EQ(configure(), "quillrune: selfcheck disabled — requires the HLE scheduler (rewind longjmp)\n");
  EXPECT_EQ(selfcheck_active(), 0);
}

TEST_F(SelfCheckTest, MasherFollowsItsGeneratorForASeed) {
  const uint32_t expected_steps[] = {270369u, 67634689u, 2647435461u, 307599695u, 2398689233u};
  uint32_t x = 1;
  for (uint32_t e : expected_steps) EXPECT_EQ(x = selfcheck_xorshift(x), e);

  struct Case {
    const char* seed;
    const char* rate;
    std::vector<uint16_t> held;
    uint32_t edges;
  } cases[] = {
      {"12648430",
       "75",
       {0x7f7f, 0x7f7f, 0xfcbf, 0xfcbf, 0xfcbf, 0xfcbf, 0xf9ff, 0xf9ff, 0xf9ff, 0xf9ff, 0xffff, 0xf77f, 0xf77f, 0xebf7,
        0xebf7, 0xebf7},
       6},
      {"1",
       "100",
       {0xf5ff, 0xf5ff, 0xf5ff, 0xdfff, 0xdfff, 0xdf7f, 0xdf7f, 0xdf7f, 0xffbf, 0xffbf, 0xffbf, 0xffbf, 0xbfbf, 0xbfbf,
        0xbfbf, 0xcfff},
       6},
  };
  for (const Case& c : cases) {
    selfcheck_reset();
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_MASH", "1", 1);
    setenv("PSX_RB_SELFCHECK_MASH_SEED", c.seed, 1);
    setenv("PSX_RB_SELFCHECK_MASH_RATE", c.rate, 1);
    configure();
    std::vector<uint16_t> seen;
    for (size_t b = 0; b < c.held.size(); ++b) {
      uint16_t word = 0;
      EXPECT_EQ(selfcheck_mash_input(&word), 1);
      uint16_t again = 0;
      selfcheck_mash_input(&again);  // a second ask within a boundary draws nothing
      EXPECT_EQ(again, word);
      seen.push_back(word);
      selfcheck_step(1);
    }
    EXPECT_EQ(seen, c.held) << c.seed;
    EXPECT_EQ(selfcheck_view().edges, c.edges) << c.seed;
  }

  selfcheck_reset();
  uint16_t word = 0x1234;
  EXPECT_EQ(selfcheck_mash_input(&word), 0);  // off
  EXPECT_EQ(word, 0x1234);
}

TEST(SelfCheckPartsTest, PartsTextNamesDifferencesInOrderAndSkipsCoreAndTail) {
  SelfCheckRecord a{}, b{};
  EXPECT_EQ(selfcheck_parts_text(&a, &b, nullptr, 0), 0);
  b.core = b.profile = b.sio_tail = 9;
  char text[128];
  EXPECT_EQ(selfcheck_parts_text(&a, &b, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  b.sioT = b.cpu = b.av = 1;
  EXPECT_EQ(selfcheck_parts_text(&a, &b, text, sizeof text), 3);
  EXPECT_STREQ(text, "cpu,av,sioT");
}

TEST(SelfCheckPartsTest, RegisterDifferenceListsAtMostTwelve) {
  CpuContext ctx{};
  uint32_t regs[32] = {};
  testing::internal::CaptureStderr();
  selfcheck_gpr_diff(regs, &ctx, "win#3 idx=1");
  regs[2] = 0x10;
  selfcheck_gpr_diff(regs, &ctx, "lbl");
  for (int r = 0; r < 32; ++r) regs[r] = r + 1;
  selfcheck_gpr_diff(regs, &ctx, "many");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quillrune: selfcheck win#3 idx=1 gpr_diff n=0 (none)\n"), std::string::npos);
  EXPECT_NE(err.find("quillrune: selfcheck lbl gpr_diff n=1 r2=00000010/00000000\n"), std::string::npos);
  EXPECT_NE(err.find("quillrune: selfcheck many gpr_diff n=12 r0=00000001/00000000 r1="), std::string::npos);
  EXPECT_NE(err.find(" r11=0000000c/00000000 ...\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace qrtest
