// Segment-miss log, per-frame call counters and the boundary probes with
// their trip.
#include "core/boundary_probes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "core/dispatch.h"
#include "core_fixture.h"
#include "core/hooks/diagnostics.h"

namespace coretest {
namespace {

// The PCs that count as compiled in these tests. Matching is on the full 32 bits, so 0x00012340 in
// the set does not make 0x80012340 compiled; the alias search under test depends on that
// difference.
std::set<uint32_t> g_compiled;
int compiled(uint32_t pc) {
  return g_compiled.count(pc) ? 1 : 0;
}

class BoundaryProbeTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    boundary_probes_reset();
    g_compiled = {0x00012340u};
    g_frame_counter = 0;
    // Unset here so that values from the shell that starts the tests cannot arm a trip or add
    // watched PCs in a test that expects none.
    for (const char* v : {"PSX_XPROBE_WATCH", "PSX_XPROBE_FRAME_TRIP", "PSX_XPROBE_STK_KB", "PSX_XPROBE_WARMUP"})
      set_env(v, nullptr);
  }
  void TearDown() override {
    boundary_probes_reset();
    g_frame_counter = 0;
    g_mixed_depth = 0;
    CoreTest::TearDown();
  }
};

TEST_F(BoundaryProbeTest, SegmentMissFindsTheCompiledAlias) {
  struct Case {
    uint32_t pc, home;
  };
  const Case cases[] = {
      {0x80012340u, 0x00012340u},  // KSEG0 function pointer into compiled code at its physical form
      {0xA0012340u, 0x00012340u},
      {0x00012340u, 0},  // compiled itself
      {0x80099990u, 0},  // no alias compiled
  };
  for (const Case& c : cases) EXPECT_EQ(segment_miss_record(c.pc, compiled, 1, 2, 3), c.home) << std::hex << c.pc;
  EXPECT_EQ(segment_miss_record(0x80012340u, nullptr, 1, 2, 3), 0u);
  // Two of the four cases record a miss. A PC that is compiled itself, one without a compiled
  // alias and the call with a null lookup return 0 and leave both totals alone.
  EXPECT_EQ(segment_miss_total(), 2u);
  EXPECT_EQ(segment_miss_unique(), 2u);
  SegmentMissRecord r{};
  segment_miss_entry_get(&r, 0);
  EXPECT_EQ(r.pc, 0x80012340u);
  EXPECT_EQ(r.home, 0x00012340u);
  EXPECT_EQ(r.kind, 0u);
  EXPECT_EQ(r.ra, 1u);
  EXPECT_STREQ(segment_owner_name(r.kind), "game");
  EXPECT_STREQ(segment_owner_name(1), "bios");

  // A KUSEG PC whose KSEG0 form is compiled.
  g_compiled = {0x80055550u};
  EXPECT_EQ(segment_miss_record(0x00055550u, compiled, 0, 0, 0), 0x80055550u);
}

TEST_F(BoundaryProbeTest, TableKeeps1024PcsAndSummaryOrdersByCount) {
  // 1025 different PCs, one more than the table holds: the total goes on to 1025 while the unique
  // count stays at 1024. The low bit of i alternates the owner kind between 0 and 1.
  for (uint32_t i = 0; i < 1025; ++i) segment_miss_append(0x80100000u + 4 * i, 0x100000u + 4 * i, 0, 0, 0, i & 1);
  EXPECT_EQ(segment_miss_total(), 1025u);
  EXPECT_EQ(segment_miss_unique(), 1024u);
  SegmentMissRecord r{};
  segment_miss_entry_get(&r, 1024);
  EXPECT_EQ(r.pc, 0x80100000u + 4 * 1024);  // still in the ring

  boundary_probes_reset();
  // 0x80000300 and 0x80000100 occur twice, the other two once. The summary puts higher counts
  // first and breaks ties by ascending PC, so 0x80000100 leads although 0x80000300 was seen first.
  const uint32_t pcs[] = {0x80000300u, 0x80000100u, 0x80000200u, 0x80000100u, 0x80000300u, 0x80000400u};
  for (uint32_t pc : pcs) segment_miss_append(pc, pc & 0x1FFFFFFFu, 0, 0, 0, 1);
  uint32_t out_pc[8];
  uint64_t out_n[8];
  uint32_t out_kind[8];
  ASSERT_EQ(segment_miss_summary(out_pc, nullptr, out_n, out_kind, 8), 4u);
  const uint32_t want_pc[] = {0x80000100u, 0x80000300u, 0x80000200u, 0x80000400u};
  const uint64_t want_n[] = {2, 2, 1, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out_pc[i], want_pc[i]) << i;
    EXPECT_EQ(out_n[i], want_n[i]) << i;
    EXPECT_EQ(out_kind[i], 1u);
  }
  // Null output arrays are accepted, and the result is the number of rows that fit the limit (2),
  // not the four PCs recorded.
  EXPECT_EQ(segment_miss_summary(nullptr, nullptr, nullptr, nullptr, 2), 2u);
}

TEST_F(BoundaryProbeTest, CallCounterWritesHistoryWhenTheFrameChanges) {
  XprobeCounter& c = g_xprobe_dispatch_80046264;
  g_frame_counter = 4;
  xprobe_dispatch_count(0x80046264u);
  EXPECT_EQ(c.cur_frame, 4u);
  EXPECT_EQ(c.cur_count, 1u);
  EXPECT_EQ(c.seq, 0u);
  xprobe_dispatch_count(0x80046264u);
  xprobe_dispatch_count(0x00046264u);  // segment bits differ: not this counter
  // The count of frame 4 moves into the history only when a call arrives in a later frame. Frame 5
  // had no calls and gets no entry, so seq is 1 after the jump to 6.
  g_frame_counter = 6;
  xprobe_dispatch_count(0x80046264u);
  ASSERT_EQ(c.seq, 1u);
  EXPECT_EQ(c.history[0].f, 4u);
  EXPECT_EQ(c.history[0].n, 2u);
  EXPECT_EQ(c.max_per_frame, 2u);
  // A counter that has seen no call since the reset holds 0xFFFFFFFF as its frame, which keeps it
  // distinct from one that counted in frame 0.
  EXPECT_EQ(g_xprobe_dispatch_8001A954.cur_frame, 0xFFFFFFFFu);

  char buf[1024];
  xprobe_counters_json(buf, sizeof buf);
  const std::string s(buf);
  // The three positions must ascend. A missing name gives npos, the largest size_t, so a missing a
  // or b breaks the comparison by itself, while a missing d needs its own test.
  const size_t
      a = s.find("\"reentry_interp_8001A954\""),
      b = s.find("\"dispatch_8001A954\""),
      d = s.find(
          "\"dispatch_80046264\":{\"max_per_frame\":2,\"cur_frame\":6,\"cur_count\":1,\"history\":[{\"f\":4,\"n\":2");
  EXPECT_TRUE(a < b && b < d && d != std::string::npos) << s;
}

TEST_F(BoundaryProbeTest, WatchListStopsAtAWordAndAfter32) {
  struct Case {
    const char* text;
    int count;
  };
  // Parsing ends at the first text that is not a number, so the address after "hello" is not
  // taken. Space, comma and semicolon all separate entries, and the 33rd number of the last row is
  // dropped.
  const Case cases[] = {
      {"0x80010000 hello 0x80020000", 1},
      {"0x80010000,0x80020000;010", 3},
      {"", 0},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33", 32}};
  for (const Case& c : cases) {
    xprobe_watch_list(c.text);
    EXPECT_EQ(xprobe_watch_count(), c.count) << c.text;
  }
  xprobe_watch_list("0x80010000");
  uint32_t w = 0;
  ASSERT_EQ(xprobe_watch_get(0, &w), 1);
  // Entries are stored without their segment bits, which is why the KSEG1 form below matches an
  // entry given in KSEG0.
  EXPECT_EQ(w, 0x00010000u);
  EXPECT_EQ(xprobe_watch_get(1, &w), 0);
  EXPECT_EQ(xprobe_watch_env(0xA0010000u), 1);  // physical compare
}

TEST_F(BoundaryProbeTest, JsonAddsTheFrameInProgressOnEveryCall) {
  xprobe_watch_list("0x8001A954");
  g_frame_counter = 3;
  ctx.gpr[4] = 0x44;
  // Phase 0 shows up as site 20 and phase 1 as site 21. Register 4, set to 0x44 above, is what the
  // record prints as ds.
  xprobe_check(&ctx, 0x8001A954u, 0x80010000u, 0);
  xprobe_check(&ctx, 0x8001A954u, 0x80010000u, 1);
  xprobe_check(&ctx, 0x80099999u, 0x80010000u, 0);  // not watched
  static char buf[1 << 16];
  xprobe_json(buf, sizeof buf);
  xprobe_json(buf, sizeof buf);
  const std::string s(buf);
  size_t n = 0;
  // The frame still being counted is added by both xprobe_json calls, so the second output holds
  // it twice. The count of 2 in it also shows that the unwatched PC was not counted.
  for (size_t p = s.find("{\"f\":3,\"cr\":2,\"a954\":2"); p != std::string::npos;
       p = s.find("{\"f\":3,\"cr\":2,\"a954\":2", p + 1))
    ++n;
  EXPECT_EQ(n, 2u) << s;
  EXPECT_NE(s.find("\"op\":\"RES\",\"site\":20,\"src\":\"0x80010000\",\"tgt\":\"0x8001A954\",\"ds\":\"0x00000044\""),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"site\":21"), std::string::npos);
  EXPECT_NE(s.find("\"ist\":\"0x"), std::string::npos);
  // A small buffer is never overrun.
  char small[300];
  // The byte just past the length passed in works as a marker: if the writer went beyond 299
  // bytes, its terminator included, the x would be gone.
  small[299] = 'x';
  EXPECT_LT(xprobe_json(small, 299), 299);
  EXPECT_EQ(small[299], 'x');
}

// Escapes the regex metacharacters. EXPECT_EXIT matches its message as a pattern, and the
// parentheses and dots of the trip message have to match literally.
std::string regex_quote(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Without noinline the frame could merge into the caller's. The volatile array, written before and
// after the call, keeps the 8 KiB on the stack while xprobe_check runs.
[[gnu::noinline]] void check_from_deep_frame(CpuContext* c, uint32_t pc, uint32_t src, int phase) {
  volatile char pad[8192];
  pad[0] = 1;
  xprobe_check(c, pc, src, phase);
  pad[sizeof pad - 1] = pad[0];
}

TEST_F(BoundaryProbeTest, CrossingsOverTheThresholdEndTheRun) {
  const std::string message =
      "FATAL: xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold "
      "\xE2\x80\x94 see xprobe rings)";
  // The process id keeps test runs at the same time apart. The death-test children change into
  // this directory, while the parent's own working directory stays as it was.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qr_xprobe_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  set_env("PSX_XPROBE_WATCH", "0x80050000");
  set_env("PSX_XPROBE_FRAME_TRIP", "2");
  // With a threshold of 2 the first two crossings pass and the third ends the process with code 1.
  // Code 0 would mean that no trip came, and 3 that the directory could not be entered.
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) std::_Exit(3);
        g_frame_counter = 9;
        for (int i = 0; i < 3; ++i) xprobe_check(&ctx, 0x80050000u, 0x80010000u, 0);
        std::_Exit(0);  // not reached: the third crossing trips
      },
      ::testing::ExitedWithCode(1), regex_quote(message));
  // The host stack threshold trips the same way, from a frame held 8 KiB
  // below the caller's (the runner's own depth varies with where the stack's
  // top is rounded to).
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) std::_Exit(3);
        xprobe_arm_set(0, 1, 0);
        check_from_deep_frame(&ctx, 0x80050000u, 0x80010000u, 1);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), regex_quote(message));
  // Below the threshold, or before the warm-up frame, nothing trips.
  xprobe_arm_set(2, 0, 100);
  // Frame 9 lies before the warm-up frame 100, so even five crossings, over the threshold of 2,
  // leave the process running.
  g_frame_counter = 9;
  for (int i = 0; i < 5; ++i) xprobe_check(&ctx, 0x80050000u, 0x80010000u, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace coretest
