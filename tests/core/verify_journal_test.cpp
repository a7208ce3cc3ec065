// Verify journal phases and mismatch kinds, lockstep arming and reports.
#include "core/verify_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_fixture.h"
#include "core/hooks/diagnostics.h"

namespace coretest {
namespace {

// Runs the journal through its cycle: record operations, end the recording, replay the same
// operations, then read the verdict. Journal and lockstep state is global, so it is reset on both
// sides of each test.
class VerifyJournalTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    lockstep_reset_all();
  }
  void TearDown() override {
    lockstep_reset_all();
    g_frame_counter = 0;
    CoreTest::TearDown();
  }
  // Records a read of 0x80001000 (value 7) and a write of 0x80001004 (value 9).
  void record_two() {
    // ASSERT_EQ returns from the enclosing function on failure, which is why this helper returns
    // void.
    ASSERT_EQ(ovl_verify_record_begin(), 1);
    // While recording, a read hands back the value passed in and journals it. During replay the
    // tests pass 0 instead, so a returned 7 can only come from the journal.
    EXPECT_EQ(ovl_verify_read(0x80001000u, 4, 7), 7u);
    ovl_verify_write(0x80001004u, 4, 9);
    // exc starts at 1 so that the later check for 0 proves record_end wrote it.
    uint32_t ops = 0, exc = 1;
    ASSERT_EQ(ovl_verify_record_end(&ops, &exc), 1);
    EXPECT_EQ(ops, 2u);
    EXPECT_EQ(exc, 0u);
  }
  // Gathers the six out parameters of ovl_verify_replay_end together with its return value, so a
  // test can check a whole verdict at once.
  struct End {
    int ok;
    uint32_t replayed, kind, pc, addr, expected, actual;
  };
  End replay_end() {
    End e{};
    e.ok = ovl_verify_replay_end(&e.replayed, &e.kind, &e.pc, &e.addr, &e.expected, &e.actual);
    return e;
  }
};

// Mode 0 is idle, 1 is recording and 2 is replaying. Each begin is accepted only from idle and
// each end only in its own phase; reset leaves any phase. Null out parameters are accepted
// throughout.
TEST_F(VerifyJournalTest, PhasesRefuseWhatIsOutOfOrder) {
  EXPECT_EQ(ovl_verify_record_end(nullptr, nullptr), 0);
  EXPECT_EQ(ovl_verify_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(ovl_verify_record_begin(), 1);
  EXPECT_EQ(g_ovl_verify_mode, 1);
  EXPECT_EQ(ovl_verify_record_begin(), 0);  // a phase runs
  EXPECT_EQ(ovl_verify_replay_begin(), 0);
  ASSERT_EQ(ovl_verify_record_end(nullptr, nullptr), 1);
  EXPECT_EQ(g_ovl_verify_mode, 0);
  // Nothing was recorded between begin and end, and an empty journal can still be replayed.
  ASSERT_EQ(ovl_verify_replay_begin(), 1);
  EXPECT_EQ(g_ovl_verify_mode, 2);
  EXPECT_EQ(g_ovl_verify_replaying, 1);
  EXPECT_EQ(ovl_verify_record_begin(), 0);
  ovl_verify_reset();
  EXPECT_EQ(g_ovl_verify_mode, 0);
  EXPECT_EQ(g_ovl_verify_replaying, 0);
  EXPECT_EQ(ovl_verify_record_begin(), 1);
}

TEST_F(VerifyJournalTest, MatchingReplayServesRecordedReadsAndEndsClean) {
  record_two();
  ASSERT_EQ(ovl_verify_replay_begin(), 1);
  EXPECT_EQ(ovl_verify_read(0x80001000u, 4, 0), 7u);
  ovl_verify_write(0x80001004u, 4, 9);
  const End e = replay_end();
  EXPECT_EQ(e.ok, 1);
  EXPECT_EQ(e.replayed, 2u);
  EXPECT_EQ(e.kind, 0u);
  EXPECT_EQ(g_ovl_verify_replaying, 0);
}

TEST_F(VerifyJournalTest, ReplayMismatchKinds) {
  struct Case {
    const char* what;
    bool read_other;      // first op: read another address
    uint32_t write_addr;  // second op
    uint32_t write_value;
    // expected holds what the replay presented and actual what the journal holds. In the write-val
    // case the replay writes 5 where 9 was recorded, giving expected 5 and actual 9.
    uint32_t kind, expected, actual, replayed;
  };
  const Case cases[] = {
      // A read of another address: kind 1, returns 0, does not advance.
      {"read-addr", true, 0x80001004u, 9, 1, 0x80002000u, 0x80001000u, 0},
      // A write of the recorded address with another value: kind 3, advances.
      {"write-val", false, 0x80001004u, 5, 3, 5, 9, 2},
      // A write of another address: kind 2.
      {"write-addr", false, 0x80003000u, 9, 2, 0x80003000u, 0x80001004u, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lockstep_reset_all();
    record_two();
    ASSERT_EQ(ovl_verify_replay_begin(), 1);
    if (c.read_other) {
      EXPECT_EQ(ovl_verify_read(0x80002000u, 4, 0), 0u);
    } else {
      EXPECT_EQ(ovl_verify_read(0x80001000u, 4, 0), 7u);
    }
    // In the read-addr case the journal still stands at its recorded read when this write arrives.
    // The verdict nevertheless stays kind 1 with 0 replayed, because the first mismatch is the one
    // reported.
    ovl_verify_write(c.write_addr, 4, c.write_value);
    const End e = replay_end();
    EXPECT_EQ(e.ok, 0);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.expected, c.expected);
    EXPECT_EQ(e.actual, c.actual);
    EXPECT_EQ(e.replayed, c.replayed);
  }
}

TEST_F(VerifyJournalTest, OnlyTheFirstMismatchIsKeptAndExtraOpsFail) {
  record_two();
  ASSERT_EQ(ovl_verify_replay_begin(), 1);
  EXPECT_EQ(ovl_verify_read(0x80001000u, 4, 0), 7u);
  ovl_verify_write(0x80001004u, 4, 1);  // kind 3
  ovl_verify_write(0x80001004u, 4, 2);  // extra op
  // Both recorded operations are used up by now, so this read has no entry to serve and returns 0.
  EXPECT_EQ(ovl_verify_read(0x80001000u, 4, 0), 0u);
  const End e = replay_end();
  EXPECT_EQ(e.ok, 0);
  EXPECT_EQ(e.kind, 3u);
  // The first wrong write carried 1 and the extra one 2, so expected 1 shows that the later
  // operation did not replace the stored mismatch.
  EXPECT_EQ(e.expected, 1u);

  // Extra ops alone also fail the replay.
  ASSERT_EQ(ovl_verify_replay_begin(), 1);
  // This second replay runs without a new recording, so ending a replay, even a failed one, keeps
  // the journal for another pass.
  EXPECT_EQ(ovl_verify_read(0x80001000u, 4, 0), 7u);
  ovl_verify_write(0x80001004u, 4, 9);
  ovl_verify_write(0x80001008u, 4, 9);
  EXPECT_EQ(replay_end().ok, 0);
}

TEST_F(VerifyJournalTest, ExceptionDuringTheRecordingIsReported) {
  ASSERT_EQ(ovl_verify_record_begin(), 1);
  lockstep_note_exception();
  uint32_t exc = 0;
  // An exception does not fail the recording: end still returns 1 and reports it through exc,
  // leaving the decision to the caller.
  EXPECT_EQ(ovl_verify_record_end(nullptr, &exc), 1);
  EXPECT_EQ(exc, 1u);
  lockstep_note_exception();  // outside a recording: nothing to note
  ASSERT_EQ(ovl_verify_record_begin(), 1);
  EXPECT_EQ(ovl_verify_record_end(nullptr, &exc), 1);
  // exc still held 1 from the first recording, so 0 shows that neither that exception nor the one
  // noted between recordings carries over.
  EXPECT_EQ(exc, 0u);
}

TEST_F(VerifyJournalTest, OverflowAndUnjournaledStoreRefuseTheReplay) {
  ASSERT_EQ(ovl_verify_record_begin(), 1);
  // One read more than the journal holds. The mask keeps the addresses within 1 KB: i = 256 is
  // back at 0x80000000.
  for (uint32_t i = 0; i < VERIFY_JOURNAL_OPS + 1; ++i) ovl_verify_read(0x80000000u + 4 * (i & 0xFF), 4, i);
  uint32_t ops = 0;
  EXPECT_EQ(ovl_verify_record_end(&ops, nullptr), 0);
  // The count stops at the capacity. The incomplete journal makes end return 0 and the next
  // replay_begin refuse, yet a new recording may start right after.
  EXPECT_EQ(ops, VERIFY_JOURNAL_OPS);
  EXPECT_EQ(ovl_verify_replay_begin(), 0);

  ASSERT_EQ(ovl_verify_record_begin(), 1);
  // A store that is only noted has no journal entry to compare against, so it spoils the recording
  // just as an overflow does.
  ovl_verify_note_write(0x80001000u, 1, 4);
  EXPECT_EQ(ovl_verify_record_end(nullptr, nullptr), 0);
  EXPECT_EQ(ovl_verify_replay_begin(), 0);
}

TEST_F(VerifyJournalTest, BusRecordsGuestAccessesWhileRecording) {
  // Written before recording starts, so it is not journaled; the count of 2 below covers just the
  // read and the write made in between.
  bus_write32(0x80001000u, 0x1234u);
  ASSERT_EQ(ovl_verify_record_begin(), 1);
  EXPECT_EQ(bus_read32(0x80001000u), 0x1234u);
  bus_write32(0x80001000u, 0x5678u);
  uint32_t ops = 0;
  ASSERT_EQ(ovl_verify_record_end(&ops, nullptr), 1);
  EXPECT_EQ(ops, 2u);
  // Replay: the bus serves the recorded read and performs no store.
  bus_write32(0x80001000u, 0xAAAAu);
  ASSERT_EQ(ovl_verify_replay_begin(), 1);
  // Memory holds 0xAAAA at this point, so 0x1234 proves that the value came from the journal.
  EXPECT_EQ(bus_read32(0x80001000u), 0x1234u);
  bus_write32(0x80001000u, 0x5678u);
  EXPECT_EQ(replay_end().ok, 1);
  // The replayed write of 0x5678 was compared but not stored; otherwise this read would return it.
  EXPECT_EQ(bus_read32(0x80001000u), 0xAAAAu);
}

// Follows one call through arm and finish, with each way of skipping it. The counters accumulate
// over the whole test, so the order of the steps matters.
TEST_F(VerifyJournalTest, LockstepArmingCountsItsSkips) {
  lockstep_arm(0x80010000u, &ctx);  // window off: nothing counted
  EXPECT_EQ(lockstep_func_counters().skipped_disabled, 0u);
  lockstep_func_window_set(10, 20);
  // Frame 5 lies outside the window 10 to 20, which counts as disabled; frame 15 below lies inside
  // and lets the call arm.
  g_frame_counter = 5;
  lockstep_arm(0x80010000u, &ctx);
  EXPECT_EQ(lockstep_func_counters().skipped_disabled, 1u);
  g_frame_counter = 15;
  lockstep_arm(0x80008000u, &ctx);  // below 0x10000: neither armed nor counted
  EXPECT_EQ(lockstep_func_armed(), 0);
  lockstep_arm(0x80010000u, &ctx);
  EXPECT_EQ(lockstep_func_armed(), 1);
  EXPECT_EQ(ovl_verify_record_begin(), 0);  // a lockstep call is armed
  lockstep_arm(0x80010000u, &ctx);          // already armed
  EXPECT_EQ(lockstep_func_counters().skipped_conflict, 1u);
  // Finishing also disarms. Had it not, the next arm would be one more conflict and the final
  // count would be 3 instead of 2.
  lockstep_finish(0x80010000u, &ctx, 1);  // nothing captured in this build
  EXPECT_EQ(lockstep_func_counters().skipped_unhandled, 1u);
  lockstep_arm(0x80010000u, &ctx);
  lockstep_finish(0x80020000u, &ctx, 1);  // another target completed
  EXPECT_EQ(lockstep_func_counters().skipped_conflict, 2u);
  EXPECT_EQ(lockstep_func_armed(), 0);
}

TEST_F(VerifyJournalTest, ReportsKeepKeyOrderAndKindNames) {
  lockstep_func_window_set(3, 9);
  char buf[2048];
  const int n = lockstep_func_json(buf, sizeof buf);
  // The return value is the text length without the terminator.
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
  const std::string s(buf);
  const char* func_keys[] = {"\"found\"",
                             "\"kind\":\"none\"",
                             "\"frame\"",
                             "\"entry\"",
                             "\"pc\"",
                             "\"addr\"",
                             "\"interp_expected\"",
                             "\"compiled_actual\"",
                             "\"reg\"",
                             "\"segments_checked\"",
                             "\"skipped_irq\"",
                             "\"skipped_overflow\"",
                             "\"skipped_unhandled\"",
                             "\"skipped_conflict\"",
                             "\"skipped_disabled\"",
                             "\"window\":[3,9]",
                             "\"trace_ops\"",
                             "\"replay_ops\"",
                             "\"steps\"",
                             "\"div_idx\"",
                             "\"trace\":[]"};
  size_t at = 0;
  for (const char* k : func_keys) {
    // Each search starts where the previous key was found, so a key that is present but out of
    // order fails too. The quotes are part of the key, which keeps "trace" from matching
    // "trace_ops".
    const size_t p = s.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << s;
    at = p;
  }
  lockstep_json(buf, sizeof buf);
  const std::string b(buf);
  const char* block_keys[] = {"\"found\"", "\"kind\":\"none\"",  "\"frame\"",           "\"block\"",
                              "\"pc\"",    "\"addr\"",           "\"interp_expected\"", "\"compiled_actual\"",
                              "\"reg\":0", "\"blocks_checked\"", "\"window\"",          "\"div_idx\"",
                              "\"trace\""};
  at = 0;
  for (const char* k : block_keys) {
    const size_t p = b.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << b;
    at = p;
  }
  // A short buffer is never overrun.
  char small[16];
  // The array is larger than the limit of 10 passed in, so the byte at index 10 shows whether
  // anything was written past that limit.
  std::memset(small, 'x', sizeof small);
  EXPECT_LT(lockstep_func_json(small, 10), 10);
  EXPECT_EQ(small[10], 'x');

  struct Name {
    uint32_t i;
    const char *func, *block;
  };
  // The two functions number their kinds differently: 4 is "pc" for a function but "write-val" for
  // a block. Numbers outside a table, such as 12, give "none".
  const Name names[] = {{0, "none", "none"},
                        {1, "gpr", "reg"},
                        {4, "pc", "write-val"},
                        {7, "write-addr", "trace-exhausted"},
                        {9, "trace-leftover", "path-cap"},
                        {10, "path-cap", "none"},
                        {11, "unsupported", "none"},
                        {12, "none", "none"}};
  for (const Name& n : names) {
    EXPECT_STREQ(lockstep_func_kind_name(n.i), n.func) << n.i;
    EXPECT_STREQ(lockstep_block_kind_name(n.i), n.block) << n.i;
  }
}

}  // namespace
}  // namespace coretest
