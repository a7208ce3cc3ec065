// Trace recorders and the small recorders of the debug hooks: their edge
// cases as tables.
#include "diag/recorders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "diag/dbg_hooks.h"
#include "core/hooks/diagnostics.h"
#include "diag_fixture.h"

using diagtest::text_of;

namespace {

// Guest words the parity trace reads: the current-TCB pointer at 0x108 and
// whatever the test puts there.
std::map<uint32_t, uint32_t> g_words;
// Addresses the test has not filled read as 0. The context is ignored, which is why the tests can
// pass nullptr for it.
uint32_t read_word(CpuContext*, uint32_t addr) {
  auto it = g_words.find(addr);
  return it == g_words.end() ? 0 : it->second;
}

// The trace is global state, so each test starts from an empty, configured and enabled one and
// leaves it off and empty. Tests must put a current TCB in g_words themselves, since SetUp clears
// the map.
class Parity : public ::testing::Test {
 protected:
  void SetUp() override {
    g_words.clear();
    parity_trace_reset();
    const uint32_t watch[2] = {0x801FEB78, 0x800CD3F8};
    // The tests below rely on these values: 0xA000E35C is the traced TCB, 0x800CD3F8 the address
    // that triggers the freeze, and 136 the offset from the TCB to the word recorded as epc.
    parity_trace_configure(0xA000E35C, 0x800CD3F8, 136, 0, watch, 2);
    parity_trace_enable(1);
  }
  void TearDown() override {
    parity_trace_enable(0);
    parity_trace_reset();
  }
  // The TCB is found in two steps: the word at 0x108 holds 0x100, and the word there holds the
  // TCB.
  void current_tcb(uint32_t tcb) {
    g_words[0x108] = 0x100;
    g_words[0x100] = tcb;
  }
};

TEST_F(Parity, OnlyTheTracedTcbIsRecordedButEveryEntryUpdatesTheCurrentTcb) {
  current_tcb(0xA000E400);
  // This TCB is not the traced one, so no row appears, yet the call still matters: it makes
  // 0xA000E400 the TCB that the next store is credited to.
  parity_trace_record(0, 0x80010000, 0x80010100, 0x801FFF00, 0x80010000, read_word, nullptr);
  EXPECT_EQ(parity_trace_total(), 0u);
  // A store now carries the other TCB in the watch state.
  parity_watch_store(0x001FEB78, 4, 0x80011111);
  current_tcb(0xA000E35C);
  // The epc is read from guest memory at TCB + 136, not taken from the call's arguments.
  g_words[0xA000E35C + 136] = 0x80022222;
  g_words[0x801FEB78] = 77;
  parity_trace_record(0, 0x80020000, 1, 2, 0x80020000, read_word, nullptr);
  ParityTransition rows[4];
  ASSERT_EQ(parity_trace_copy(rows, 4), 1u);
  EXPECT_EQ(rows[0].seq, 0u);
  EXPECT_EQ(rows[0].cur_tcb, 0xA000E35Cu);
  EXPECT_EQ(rows[0].epc, 0x80022222u);
  EXPECT_EQ(rows[0].w[0], 77u);
  EXPECT_EQ(rows[0].wwpc[0], 0x80011111u);
  // The store came while 0xA000E400 was current, so the row keeps that TCB beside the writer's
  // address although the row itself belongs to the traced one.
  EXPECT_EQ(rows[0].wwt[0], 0xA000E400u);
  EXPECT_EQ(parity_trace_copy(nullptr, 4), 0u);
  EXPECT_EQ(parity_trace_copy(rows, 0), 0u);
}

TEST_F(Parity, TriggerStoresKindSixAndFreezesUntilReset) {
  current_tcb(0xA000E35C);
  parity_trace_record(0, 1, 2, 3, 0x800CD3F8, read_word, nullptr);
  EXPECT_TRUE(parity_trace_frozen());
  ParityTransition row;
  ASSERT_EQ(parity_trace_copy(&row, 1), 1u);
  EXPECT_EQ(row.kind, 6u);
  EXPECT_STREQ(parity_kind_name(row.kind), "trigger");
  // Once frozen, the trace takes no further record, so the total stays at 1. The reset then lifts
  // the freeze but leaves the trace enabled and configured, and the same call counts again.
  parity_trace_record(0, 1, 2, 3, 0x80000000, read_word, nullptr);
  parity_watch_store(0x001FEB78, 4, 0x1234);
  EXPECT_EQ(parity_trace_total(), 1u);
  parity_trace_reset();
  EXPECT_FALSE(parity_trace_frozen());
  EXPECT_TRUE(parity_trace_enabled());
  parity_trace_record(0, 1, 2, 3, 0x80000000, read_word, nullptr);
  EXPECT_EQ(parity_trace_total(), 1u);
}

TEST_F(Parity, WatchStoresOverlapByBytes) {
  current_tcb(0xA000E35C);
  struct Case {
    uint32_t addr, width;
    bool hits;
  };
  // The watched word covers bytes 0x1FEB78 to 0x1FEB7B. Two bytes at 7A end inside it, while 7C
  // starts just past it; four bytes at 76 reach 79 and hit, one byte at 77 stops short. A width of
  // 0 still hits, and the address's top bits do not matter.
  const Case cases[] = {{0x001FEB7A, 2, true},  {0x001FEB7C, 2, false}, {0x001FEB7B, 0, true},
                        {0x001FEB77, 1, false}, {0x001FEB76, 4, true},  {0x801FEB78, 4, true}};
  for (const Case& c : cases) {
    // Forgets the writer left by the case before; otherwise a miss after a hit would still show
    // 0xCAFE.
    parity_trace_reset();
    parity_watch_store(c.addr, c.width, 0xCAFE);
    parity_trace_record(0, 1, 2, 3, 4, read_word, nullptr);
    ParityTransition row;
    ASSERT_EQ(parity_trace_copy(&row, 1), 1u);
    EXPECT_EQ(row.wwpc[0] == 0xCAFE, c.hits) << std::hex << c.addr << " width " << c.width;
  }
  EXPECT_STREQ(parity_kind_name(7), "?");
}

TEST_F(Parity, WatchStoresReachEveryWatchedWordOnlyWhileTheTraceIsLive) {
  // Slot 1 is 0, which means empty and not address 0, so the store to address 0 further down must
  // leave it alone.
  const uint32_t watch[6] = {0x801FEB78, 0, 0x800CD3F8, 0x800CD3FC, 0x800CD404, 0x800200F4};
  parity_trace_configure(0xA000E35C, 0x800CD3F8, 136, 0, watch, 6);
  current_tcb(0xA000E35C);
  // Writers become visible only in a recorded row, so this records one and returns the writer of
  // each of the six slots.
  const auto writers = [] {
    parity_trace_record(0, 1, 2, 3, 4, read_word, nullptr);
    ParityTransition row{};
    EXPECT_EQ(parity_trace_copy(&row, 1), 1u);
    return std::vector<uint32_t>(row.wwpc, row.wwpc + 6);
  };
  // One store straddling two watched words reaches both; the empty slot never.
  parity_watch_store(0x000CD3FA, 4, 0xAAAA);
  parity_watch_store(0x000200F4, 1, 0xBBBB);
  parity_watch_store(0x00000000, 4, 0xCCCC);
  EXPECT_EQ(writers(), (std::vector<uint32_t>{0, 0, 0xAAAA, 0xAAAA, 0, 0xBBBB}));
  parity_trace_enable(0);
  parity_watch_store(0x001FEB78, 4, 0xDDDD);
  parity_trace_enable(1);
  EXPECT_EQ(writers()[0], 0u) << "a store while the trace is off is not seen";
  // The fifth argument is the trigger address, so this call freezes the trace; the store that
  // follows is seen only because the reset comes between them.
  parity_trace_record(0, 1, 2, 3, 0x800CD3F8, read_word, nullptr);
  ASSERT_TRUE(parity_trace_frozen());
  parity_trace_reset();
  parity_watch_store(0x001FEB78, 4, 0xEEEE);
  EXPECT_EQ(writers()[0], 0xEEEEu) << "a reset after the trigger makes stores seen again";
}

TEST(Devtrace, RecordsOnlyWhenArmedAndNamesSources) {
  devtrace_reset();
  devtrace_enable(0);
  devtrace_record(2, 5);
  EXPECT_EQ(devtrace_total(), 0u);
  devtrace_enable(1);
  for (uint32_t i = 0; i < 3; ++i) devtrace_record(i, i * 10);
  DevtraceEvent ev[8];
  // Three events exist but there is room for two: the copy gives the newest two, older first, with
  // seq 1 and 2. The last was recorded with i = 2, hence detail 20.
  ASSERT_EQ(devtrace_copy(ev, 2), 2u);
  EXPECT_EQ(ev[0].seq, 1u);
  EXPECT_EQ(ev[1].detail, 20u);
  EXPECT_STREQ(devtrace_source_name(10), "pio");
  EXPECT_STREQ(devtrace_source_name(11), "?");
  devtrace_enable(0);
  devtrace_reset();
}

// Pairs whose home bucket is h: site_ra = 0, wild_pc chosen so that 567 * wild = h (mod 1024).
uint32_t wild_for_home(uint32_t h, uint32_t k) {
  // 567 is odd, so it has an inverse modulo 1024; k * 1024 keeps the home.
  uint32_t inv = 1;
  // Newton's step for an inverse modulo a power of two: each round doubles the number of correct
  // low bits. Starting from one correct bit, five rounds fill 32 bits, so ten are ample, and
  // unsigned wrap-around is harmless.
  for (uint32_t i = 0; i < 10; ++i) inv *= 2 - 567 * inv;
  // The inverse of 567 is 903 modulo 1024. For h = 5 this gives 5 * 903 mod 1024 = 419, and 567 *
  // 419 = 237573 leaves 5 again; k = 1 gives 1443 with the same home.
  return (h * inv) % 1024 + k * 1024;
}

TEST(PcPairs, CollisionsTopAndFirstPair) {
  pc_pair_reset();
  // Starting from nonzero values shows that an empty table writes zeros to the outputs instead of
  // leaving them untouched.
  uint32_t ra = 1, wild = 1, sp = 1, gsp = 1, distinct = 9;
  uint64_t count = 9;
  pc_pair_counter_top(&ra, &wild, &sp, &gsp, &count, &distinct);
  EXPECT_EQ(ra | wild | sp | gsp, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(distinct, 0u);

  // All 17 pairs have home bucket 5. The first 16 each find a bucket of their own within the probe
  // limit; the last finds none and adds to bucket 5, which then holds 2 while the distinct count
  // stays 16.
  for (uint32_t k = 0; k < 17; ++k) pc_pair_counter_add(0, 0x100 + k, wild_for_home(5, k), 0x200 + k);
  pc_pair_counter_top(nullptr, &wild, nullptr, nullptr, &count, &distinct);
  EXPECT_EQ(distinct, 16u);
  EXPECT_EQ(count, 2u) << "the 17th pair is counted on the home bucket";
  EXPECT_EQ(wild, wild_for_home(5, 0));
  EXPECT_EQ(g_pc_pair_first.wild_pc, wild_for_home(5, 0));
  EXPECT_EQ(g_pc_pair_first.site_sp, 0x100u);

  // Equal counts: the lower bucket wins.
  pc_pair_reset();
  // The pair for bucket 700 goes in first, so the result cannot be explained by order of arrival.
  pc_pair_counter_add(0, 0, wild_for_home(700, 0), 0);
  pc_pair_counter_add(0, 0, wild_for_home(3, 0), 0);
  pc_pair_counter_top(nullptr, &wild, nullptr, nullptr, &count, nullptr);
  EXPECT_EQ(wild, wild_for_home(3, 0));
  pc_pair_reset();
}

TEST(Tripwire, LatchesOnceWhenRaBecomesOne) {
  pc_pair_reset();
  CpuContext ctx{};
  ctx.gpr[31] = 5;
  diag_first_event_note(&ctx, 7, 0x100, 1);
  EXPECT_EQ(g_ra_tripwire.latched, 0u);
  ctx.gpr[31] = 1;
  diag_first_event_note(&ctx, 1, 0x100, 1);
  EXPECT_EQ(g_ra_tripwire.latched, 0u) << "prev_ra of 1 does not latch";
  ctx.gpr[29] = 0x801FFF00;
  // Register 31 is now 1 and the earlier value was not, so this call latches. The next one meets
  // the same condition with another value and must not overwrite what was kept.
  diag_first_event_note(&ctx, 0x80012345, 0x200, 3);
  diag_first_event_note(&ctx, 0x80099999, 0x300, 4);
  EXPECT_EQ(g_ra_tripwire.latched, 1u);
  EXPECT_EQ(g_ra_tripwire.prev_ra, 0x80012345u);
  EXPECT_EQ(g_ra_tripwire.sp, 0x801FFF00u);
  pc_pair_reset();
}

TEST(Gcp, PeriodFromTheEnvironmentAndLateStepsWeighted) {
  struct Case {
    const char* value;
    uint32_t period;
  };
  // Unset and empty both give the default of 4096, while "0" is kept as a period of 0. The 0x
  // prefix selects hexadecimal.
  for (const Case& c : {Case{nullptr, 4096}, Case{"", 4096}, Case{"0", 0}, Case{"0x100", 256}, Case{"100", 100}}) {
    if (c.value)
      setenv("PSX_GCP_PERIOD", c.value, 1);
    else
      unsetenv("PSX_GCP_PERIOD");
    gcp_init();
    EXPECT_EQ(gcp_period(), c.period) << (c.value ? c.value : "(unset)");
  }
  setenv("PSX_GCP_PERIOD", "100", 1);
  gcp_init();
  // The period was read by gcp_init(), so the variable can go before the steps below run.
  unsetenv("PSX_GCP_PERIOD");
  gcp_reset_for_test();
  gcp_event_step(1000);  // sets the first point at 1100
  EXPECT_EQ(gcp_total(), 0u);
  gcp_event_step(1050);
  EXPECT_EQ(gcp_total(), 0u);
  // The point was due at 1100, so 1350 is 250 cycles late: two whole periods plus the due sample
  // make a weight of 3. One row stands for them all, and the next point moves to 1350 + 50 = 1400.
  gcp_event_step(1350);  // 2.5 periods late
  ASSERT_EQ(gcp_total(), 1u);
  GcpRow row;
  ASSERT_EQ(gcp_row_get(0, &row), 1);
  EXPECT_EQ(row.weight, 3u);
  EXPECT_EQ(row.cycle, 1350u);
  gcp_event_step(1399);
  EXPECT_EQ(gcp_total(), 1u) << "the next point is half a period after now";
  gcp_event_step(1400);
  EXPECT_EQ(gcp_total(), 2u);
  // Two rows exist, at indices 0 and 1, so index 2 is refused.
  EXPECT_EQ(gcp_row_get(2, &row), 0);
  EXPECT_EQ(gcp_oldest(), 0u);
  EXPECT_EQ(gcp_capacity(), 524288u);
}

TEST(Gcp, CsvHeaderRowsAndFrameWindow) {
  gcp_reset_for_test();
  const uint64_t saved = g_frame_counter;
  for (uint32_t f = 0; f < 4; ++f) {
    g_frame_counter = f;
    // Frame f gets cycle 100 + f and weight f + 1. The window of frames 1 to 2 includes both ends,
    // so it holds two rows with a weight of 2 + 3 = 5.
    gcp_sample(100 + f, f + 1);
  }
  g_frame_counter = saved;
  qrtest::TempDir dir;
  uint64_t rows = 9, weight = 9;
  ASSERT_EQ(gcp_write_csv((dir / "gcp.csv").c_str(), 1, 2, &rows, &weight), 1);
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(weight, 5u);
  const std::string csv = text_of(dir / "gcp.csv");
  EXPECT_EQ(csv.rfind("seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n1,101,1,2,", 0), 0u) << csv;
  // A window whose start lies after its end is no failure: the file gets just its header and the
  // row count is overwritten with 0. Only a file that cannot be created returns 0.
  ASSERT_EQ(gcp_write_csv((dir / "empty.csv").c_str(), 3, 2, &rows, &weight), 1);
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(text_of(dir / "empty.csv"), "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n");
  EXPECT_EQ(gcp_write_csv((dir / "no/such/dir.csv").c_str(), 0, 9, &rows, &weight), 0);
  gcp_reset_for_test();
}

TEST(Cards, ReadSummaryKeepsTheFirst32AndTheLatchRecordsOnce) {
  card_read_summary_reset();
  uint8_t sector[128];
  for (int i = 0; i < 128; ++i) sector[i] = static_cast<uint8_t>(i);
  for (uint16_t s = 0; s < 40; ++s) card_read_summary_record(0, 0x52, s, 0, 0, sector);
  // The destination arrives after the reads were recorded and still reaches row 31, although eight
  // reads came after that row and were dropped.
  card_read_summary_set_dest(0x80100000);
  CardReadRecord* table = nullptr;
  ASSERT_EQ(card_read_summary_get(&table), 32u);
  EXPECT_EQ(table[31].sector, 31u);
  EXPECT_EQ(table[31].dest_ram, 0x80100000u);
  EXPECT_EQ(table[5].data[15], 15u);
  card_read_summary_reset();
  // Without sector data the row is still made, its first byte is 0, and seq starts over after the
  // reset.
  card_read_summary_record(1, 0x52, 7, 0, 0, nullptr);
  ASSERT_EQ(card_read_summary_get(&table), 1u);
  EXPECT_EQ(table[0].seq, 0u);
  EXPECT_EQ(table[0].data[0], 0u);

  card_data_writes_reset();
  EXPECT_EQ(card_data_write_record(0x1000, 0, 4), 0) << "not armed";
  card_data_write_arm(0x00, 3, 9, 1);
  // The latch waits for a low byte of 0x00. Here the low byte is 0x01, so nothing is kept; in
  // 0xAB00 below it is 0x00, so that store matches whatever its upper byte holds.
  EXPECT_EQ(card_data_write_record(0x1000, 0x12345601, 4), 0);
  EXPECT_EQ(card_data_write_record(0x1004, 0xAB00, 2), 1);
  EXPECT_EQ(card_data_write_record(0x1008, 0x00, 1), 0) << "disarmed after the first match";
  CardDataWrite* ring = nullptr;
  uint64_t total = 0;
  uint32_t next = 0;
  ASSERT_EQ(card_data_writes_get(&ring, &total, &next), 1u);
  EXPECT_EQ(ring[0].addr, 0x1004u);
  EXPECT_EQ(ring[0].width, 2u);
  EXPECT_EQ(ring[0].mc_state, 3u);
  EXPECT_EQ(next, 1u);
  card_data_writes_reset();
}

TEST(StackProfile, KeepsTheNewest512Samples) {
  stack_profile_reset();
  // Sample i falls on a multiple of 128 frames and uses i KiB. Of 1000 samples the newest 512
  // remain, i = 488 to 999, so the first one left is frame 488 * 128 and the deepest use is 999
  // KiB.
  for (uint32_t i = 0; i < 1000; ++i) stack_profile_frame(i * 128, 0x100000 + i * 1024, 0x100000);
  static char buf[64 * 1024];
  const int n = stack_profile_json(buf, sizeof buf);
  const auto j = JsonReader::parse(std::string(buf, static_cast<size_t>(n)));
  ASSERT_TRUE(j) << buf;
  EXPECT_EQ((*j)["count"].num, 512);
  EXPECT_EQ((*j)["stride"].num, 128);
  EXPECT_EQ((*j)["max_kb"].num, 999);
  ASSERT_EQ((*j)["samples"].items.size(), 512u);
  EXPECT_EQ((*j)["samples"].items[0]["f"].num, 488 * 128);
  // A small buffer still closes its brackets.
  const int m = stack_profile_json(buf, 200);
  EXPECT_TRUE(JsonReader::parse(std::string(buf, static_cast<size_t>(m))));
  stack_profile_reset();
}

// Between the every-128-frames samples, only a new deepest use is kept.
TEST(StackProfile, NewDeepestUseIsKeptBetweenStrides) {
  stack_profile_reset();
  stack_profile_frame(128, 0x100000 + 4096, 0x100000);  // stride sample, 4 KiB
  stack_profile_frame(129, 0x100000 + 2048, 0x100000);  // shallower: not kept
  stack_profile_frame(130, 0x100000 + 8192, 0x100000);  // deepest so far: kept
  static char buf[4096];
  const int n = stack_profile_json(buf, sizeof buf);
  const auto j = JsonReader::parse(std::string(buf, static_cast<size_t>(n)));
  ASSERT_TRUE(j) << buf;
  // Frames 128 and 130 were kept and 129 was not. The deepest use is 8192 / 1024 = 8 KiB.
  EXPECT_EQ((*j)["count"].num, 2);
  EXPECT_EQ((*j)["max_kb"].num, 8);
  EXPECT_EQ((*j)["now"]["f"].num, 130);
  ASSERT_EQ((*j)["samples"].items.size(), 2u);
  EXPECT_EQ((*j)["samples"].items[1]["f"].num, 130);
  stack_profile_reset();
}

TEST(EventRing, EmptyFileAndTail) {
  g_event_ring_total = 0;
  qrtest::TempDir dir;
  EXPECT_EQ(event_ring_write_file((dir / "ev.json").c_str()), 0);
  EXPECT_EQ(text_of(dir / "ev.json"), "[]\n");
  EXPECT_EQ(event_ring_write_file((dir / "no/such/ev.json").c_str()), -1);
  // Fills the ring directly, which leaves the total alone; it has to be set by hand afterwards, or
  // the writers would still see an empty ring.
  for (uint64_t s = 0; s < 300; ++s) g_event_ring[s] = EventRingEntry{s, s * 2, 0, 0, 0, 0, 0, 0, 5, 1, 0};
  g_event_ring_total = 300;
  static char buf[256 * 1024];
  const int n = event_ring_tail_json(buf, sizeof buf, 0);
  const auto j = JsonReader::parse(std::string(buf, static_cast<size_t>(n)));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["events"].items.size(), 256u);
  // The tail stops at the newest 256 events, so it starts at 300 - 256 = 44. The file further down
  // has no such limit and reports all 300.
  EXPECT_EQ((*j)["events"].items[0]["seq"].num, 44);
  EXPECT_EQ((*j)["events"].items[0]["kind"].str, "DMA_KICK");
  EXPECT_EQ((*j)["events"].items[0]["mode"].str, "STATIC");
  EXPECT_EQ(event_ring_write_file((dir / "ev.json").c_str()), 300);
  EXPECT_TRUE(diagtest::json_of(dir / "ev.json"));
  g_event_ring_total = 0;
}

TEST(HotTable, SixteenProbesThenDrops) {
  auto t = std::make_unique<ProfHotTable>();
  prof_hot_clear(*t);
  // Addresses 4 * 4096 * k share a home slot.
  for (uint32_t k = 1; k <= 17; ++k) prof_hot_add(*t, 0x80000000u + 4 * 4096 * k);
  // The first sixteen addresses use up the sixteen probes from their shared home, so the
  // seventeenth has nowhere to go and is counted as a drop.
  EXPECT_EQ(t->drops.load(), 1u);
  // Addresses that differ in their two low bits share the home but count apart.
  prof_hot_clear(*t);
  prof_hot_add(*t, 0x80000001u);
  prof_hot_add(*t, 0x80000002u);
  prof_hot_add(*t, 0x80000002u);
  prof_hot_add(*t, 0);
  int seen1 = 0, seen2 = 0;
  // Looks through the whole table because probing decides which slots the two addresses end up in.
  for (uint32_t i = 0; i < PROF_HOT_SIZE; ++i) {
    if (t->addr[i] == 0x80000001u) seen1 = static_cast<int>(t->count[i]);
    if (t->addr[i] == 0x80000002u) seen2 = static_cast<int>(t->count[i]);
  }
  EXPECT_EQ(seen1, 1);
  EXPECT_EQ(seen2, 2);
}

TEST(UnknownDispatch, RingIndexingAndDistinctCounts) {
  // Nothing resets this recorder here, so the totals may include records from earlier tests; the
  // checks compare with values taken beforehand.
  const uint64_t base = unknown_dispatch_total();
  for (uint64_t i = 0; i < 70000; ++i)
    unknown_dispatch_record(0x80010000, 0x10000 + static_cast<uint32_t>(i % 7) * 4, 0, 0, 0);
  UnknownDispatchEntry e{};
  // Index 5 names a ring slot, not an age. Starting from an empty ring, 70000 records wrap past
  // 65536, and the slot that first held seq 5 now holds 65536 + 5 = 65541.
  unknown_dispatch_entry(&e, 5);
  EXPECT_EQ(e.seq % 65536, 5u);
  if (base == 0) {
    EXPECT_EQ(e.seq, 65541u);
  }
  const uint32_t distinct = unknown_dispatch_distinct();
  const uint64_t before = unknown_dispatch_distinct_count(0x10000);
  // The target 0x10000 is one of the seven already seen, so its own count rises while the number
  // of distinct targets stays the same.
  unknown_dispatch_record(0x80010000, 0x10000, 0, 0, 0);
  EXPECT_EQ(unknown_dispatch_distinct_count(0x10000), before + 1);
  EXPECT_EQ(unknown_dispatch_distinct(), distinct);
}

TEST(BiosCalls, RingAndDistinctPairs) {
  const uint64_t base = bioscall_total();
  bioscall_record(0xA0, 0x3F, 0x1, 2, 3, 4, 5, 6);
  bioscall_record(0xA0, 0x3F, 0x1, 2, 3, 4, 5, 6);
  bioscall_record(0xB0, 0x3F, 0x1, 2, 3, 4, 5, 6);
  EXPECT_EQ(bioscall_total(), base + 3);
  // The third call sits at base + 2, taken modulo the ring's 65536 entries in case earlier calls
  // have already wrapped it.
  EXPECT_EQ(bioscall_ring()[(base + 2) % 65536].table, 0xB0u);
  uint32_t distinct = 0;
  const BiosCallDistinct* t = bioscall_distinct_table(&distinct);
  uint64_t a0 = 0;
  for (uint32_t i = 0; i < 2048; ++i)
    if (t[i].count && t[i].table == 0xA0 && t[i].index == 0x3F) a0 = t[i].count;
  // At least 2 and not exactly 2, because the table may already hold this pair from earlier calls
  // in the same process.
  EXPECT_GE(a0, 2u);
  EXPECT_GE(distinct, 2u);
}

TEST(CycWatch, CapacityFromTheEnvironmentAndWindows) {
  struct Case {
    const char* n;
    uint32_t cap;
  };
  setenv("PSX_CYC_WATCH", "0x80010000-0x80020000", 1);
  // The capacity is held between 1 and 1024, with 16 when unset: "0" is raised to 1, "5000" is cut
  // to 1024 and "7" passes unchanged.
  for (const Case& c : {Case{"0", 1}, Case{"5000", 1024}, Case{nullptr, 16}, Case{"7", 7}}) {
    if (c.n)
      setenv("PSX_CYC_WATCH_N", c.n, 1);
    else
      unsetenv("PSX_CYC_WATCH_N");
    ASSERT_EQ(cyc_watch_arm_from_env(), 1);
    EXPECT_EQ(g_cyc_watch.capacity, c.cap) << (c.n ? c.n : "(unset)");
  }
  unsetenv("PSX_CYC_WATCH");
  unsetenv("PSX_CYC_WATCH_N");
  EXPECT_EQ(g_cyc_watch.end, 0x80020000u);
  // Anchor enters the window, the end records and leaves it.
  cyc_watch_arm(0x80010000, 0x80020000, 2);
  // Reaching the end address with no window open records nothing; the anchor has to come first.
  cyc_watch_on_call(0x00020000, nullptr);
  EXPECT_EQ(g_cyc_watch.count, 0u);
  // Opens the window although it was armed with 0x80010000: addresses are compared without their
  // top segment bits.
  cyc_watch_on_call(0xA0010000, nullptr);
  EXPECT_EQ(g_cyc_watch.in_window, 1u);
  g_guest_cycles += 10;
  cyc_watch_on_call(0x80020000, nullptr);
  EXPECT_EQ(g_cyc_watch.count, 1u);
  EXPECT_EQ(g_cyc_watch.in_window, 0u);
  g_cyc_watch.armed = 0;

  // The dirty-break capture fires once.
  CpuContext ctx{};
  ctx.gpr[31] = 0x8001234C;
  g_dirty_break = DirtyBreakState{};
  g_dirty_break.armed = 1;
  g_dirty_break.lo = 0x80100000;
  g_dirty_break.hi = 0x80100100;
  // One instruction below the range returns 0. The first call inside returns 1 and keeps the
  // caller's register 31; the same call again returns 0 and leaves hits at 1.
  EXPECT_EQ(cyc_watch_on_call(0x800FFFFC, &ctx), 0);
  EXPECT_EQ(cyc_watch_on_call(0x80100010, &ctx), 1);
  EXPECT_EQ(cyc_watch_on_call(0x80100010, &ctx), 0);
  EXPECT_EQ(g_dirty_break.ra, 0x8001234Cu);
  EXPECT_EQ(g_dirty_break.hits, 1u);
}

TEST(PcProbe, ListsPresetsAndDuplicates) {
  pc_probe_clear();
  // Commas, spaces, tabs and line ends all separate entries. The first two are the same address
  // once the segment bits are gone, and 0x80000000 becomes 0 and is dropped, so two of the four
  // remain.
  pc_probe_add_list("0x80044580, 0x44580\t0x80000000\n0xA0044C80");
  ASSERT_EQ(g_pc_probe_count, 2);
  EXPECT_EQ(g_pc_probe[0].pc, 0x44580u);
  EXPECT_EQ(g_pc_probe[1].pc, 0x44C80u);
  pc_probe_preset_default();
  EXPECT_EQ(g_pc_probe_count, 9);
  pc_probe_preset_3();
  pc_probe_preset_5();
  EXPECT_EQ(g_pc_probe_count, 16) << "at most sixteen";
  pc_probe_clear();
  setenv("PSX_VX_INTRO_PROBE", "4", 1);
  setenv("PSX_PC_PROBE", "0x80012340", 1);
  pc_probe_arm_from_env();
  unsetenv("PSX_VX_INTRO_PROBE");
  unsetenv("PSX_PC_PROBE");
  EXPECT_EQ(g_pc_probe_count, 10);
  EXPECT_EQ(g_pc_probe_armed, 1);
  EXPECT_EQ(g_pc_probe_limit, 48u);
  // The first entry is 0x6A608 and not 0x12340 from the list, so the preset is added before the
  // list.
  EXPECT_EQ(g_pc_probe[0].pc, 0x6A608u);
  pc_probe_clear();
}

TEST(PadOverride, PollsRoutesAndStartFrames) {
  g_dbg_pad = DbgPadOverride{};
  g_dbg_pad.pad1_buttons = 0xFFBF;
  // Limits the override to two polls; the third returns -1, which means no override.
  g_dbg_pad.pad1_polls = 2;
  EXPECT_EQ(dbg_pad_override_buttons(), 0xFFBF);
  EXPECT_EQ(dbg_pad_override_buttons(), 0xFFBF);
  EXPECT_EQ(dbg_pad_override_buttons(), -1);
  g_dbg_pad.pad2_buttons = 0xFFFE;
  EXPECT_EQ(dbg_pad2_override_buttons(), 0xFFFE);
  EXPECT_EQ(dbg_pad2_override_buttons(), 0xFFFE) << "no limit";

  const uint64_t saved = g_frame_counter;
  g_dbg_pad.route_active = 1;
  g_dbg_pad.route_count = 2;
  g_dbg_pad.route_start = saved + 5;
  g_dbg_pad.route[0] = {1, 0x1111};
  g_dbg_pad.route[1] = {0, 0x2222};
  g_dbg_pad.route_polls = 1;
  EXPECT_EQ(dbg_pad_override_buttons(), -1) << "not before its start frame";
  g_frame_counter = saved + 5;
  EXPECT_EQ(dbg_pad_override_buttons(), 0x1111);
  // The frame counter has not moved since the last poll, yet the route is on its second step: with
  // route_polls set, a step's length of 1 counts polls.
  EXPECT_EQ(dbg_pad_override_buttons(), 0x2222);
  EXPECT_EQ(dbg_pad_override_buttons(), 0x2222) << "a step of 0 frames holds";
  g_frame_counter = saved;

  uint32_t axes = 0;
  EXPECT_EQ(dbg_pad_override_analog(&axes), 0);
  g_dbg_pad.analog_on = 1;
  g_dbg_pad.lx = 0x10;
  EXPECT_EQ(dbg_pad_override_analog(&axes), 1);
  // lx takes the lowest byte; the other three axes keep their initial value of 0x80.
  EXPECT_EQ(axes, 0x80808010u);
  g_dbg_pad.host_on = 2;
  EXPECT_EQ(dbg_set_input_override(nullptr, nullptr, nullptr, nullptr), 0) << "on only when exactly 1";
  g_dbg_pad = DbgPadOverride{};
}

TEST(FmvQuiet, EnvironmentGatesTheFlag) {
  struct Case {
    const char* env;
    int32_t on;
  };
  // Only "0" keeps the flag off; an empty value acts like an unset one. The setter returns the
  // flag as it ended up, not as requested.
  for (const Case& c : {Case{nullptr, 1}, Case{"1", 1}, Case{"0", 0}, Case{"", 1}}) {
    fmv_quiet_reset_for_test();
    if (c.env)
      setenv("PSX_DEBUG_FMV_QUIET", c.env, 1);
    else
      unsetenv("PSX_DEBUG_FMV_QUIET");
    EXPECT_EQ(fmv_quiet_set(1), c.on) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(fmv_quiet_active(), c.on);
    EXPECT_EQ(fmv_quiet_set(0), 0);
  }
  unsetenv("PSX_DEBUG_FMV_QUIET");
  fmv_quiet_reset_for_test();
}

TEST(CeProfile, EmptyProfileText) {
  char buf[512];
  const int n = ce_profile_json(buf, sizeof buf);
  const auto j = JsonReader::parse(std::string(buf, static_cast<size_t>(n)));
  ASSERT_TRUE(j) << buf;
  // With no frame profiled, cur_frame is the largest 32-bit unsigned value, which a double holds
  // exactly, so comparing for equality works.
  EXPECT_EQ((*j)["cur_frame"].num, 4294967295.0);
  EXPECT_EQ((*j)["frames"].items.size(), 0u);
}

}  // namespace
