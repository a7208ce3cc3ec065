// The state blob, the lid and the disc roster; load acceleration, the warm
// routes, the post-load boost and the loading queries.
#include <string>

#include "cdrom_fixture.h"
#include "core/env.h"
#include "core/hooks/diagnostics.h"
#include "psx_runtime.h"

namespace cdtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives the emulated CD drive the way a guest would, with commands and register accesses from the
// fixture, and compares the interrupts, status bytes, stat strings and snapshots that come back.
// Time moves when a test runs guest cycles, so most checks are exact cycle counts. Saved blobs
// also serve as a fingerprint: if two saves compare equal, the saved state did not change between
// them. The disc roster, the warm routes, the post-load boost and the global frame counter keep
// their state between calls, so the order of calls within a test matters.
std::vector<uint8_t> save() {
  std::vector<uint8_t> blob(cdrom_state_size());
  cdrom_state_save(blob.data());
  return blob;
}

// Builds the three BCD bytes that Setloc takes. LBA 0 lies 150 frames into the disc, with 75
// frames to a second and 4500 to a minute. LBA 10 becomes frame 160, which is minute 0, second 2,
// frame 10, so the bytes are 0x00, 0x02, 0x10. The lowest LBA it can express is -150.
Bytes msf_of(int32_t lba) {
  const int32_t a = lba + 150;
  auto bcd = [](int v) { return uint8_t((v / 10) << 4 | v % 10); };
  return {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)};
}

CdromStateSnapshot snapshot() {
  CdromStateSnapshot s{};
  cdrom_get_state(&s);
  return s;
}

TEST_F(CdromTest, StateBlobHasItsSizeAndRefusesOtherSizes) {
  EXPECT_EQ(cdrom_state_size(), 4935u);
  std::vector<uint8_t> blob = save();
  // Changes the drive after the blob was taken. A refused load that had already copied something
  // would then differ from `changed`, and the accepted load at the end has a real difference to
  // undo.
  exec(0x0E, {0x80});
  const std::vector<uint8_t> changed = save();
  std::vector<uint8_t> shorter(blob.begin(), blob.end() - 1), longer = blob;
  longer.push_back(0);
  EXPECT_EQ(cdrom_state_load(shorter.data(), shorter.size()), 0);
  EXPECT_EQ(cdrom_state_load(longer.data(), longer.size()), 0);
  EXPECT_EQ(cdrom_state_load(nullptr, blob.size()), 0);
  EXPECT_EQ(cdrom_state_load(blob.data(), 0), 0);
  EXPECT_EQ(save(), changed);
  EXPECT_EQ(cdrom_state_load(blob.data(), blob.size()), 1);
  EXPECT_EQ(save(), blob);
}

TEST_F(CdromTest, PendingResponseIsRebasedOnTheLoadAndClampedByTheBoost) {
  command(0x1A);
  ASSERT_TRUE(run_until_irq());
  ack();
  // The second response is due 33868 cycles after the first one, and 5000 of those have gone by
  // when the guest sees the first interrupt. Taking off another 10000 means running 18868 cycles
  // and leaves exactly 10000 pending.
  run(33868 - 5000 - 10000);
  EXPECT_EQ(snapshot().pending_cycles, 10000);
  const std::vector<uint8_t> blob = save();
  // Moves the guest clock far on between save and load. A due time restored as an absolute cycle
  // would be a million cycles in the past. The remaining 10000 cycles must be counted from the
  // moment of the load instead.
  g_guest_cycles += 1000000;
  ASSERT_EQ(cdrom_state_load(blob.data(), blob.size()), 1);
  EXPECT_EQ(snapshot().pending_cycles, 10000);
  EXPECT_EQ(save(), blob);  // a load followed by a save gives the same bytes
  cdrom_post_load_boost();
  EXPECT_EQ(snapshot().pending_cycles, 4096);
  EXPECT_EQ(cdrom_boost_frames(), 180);
  EXPECT_TRUE(cdrom_boost_active());
  const uint64_t t = now();
  auto r = next_irq();
  EXPECT_EQ(r.first, 2);
  // The boost shortens only the wait until the response is due, here from 10000 to 4096. The 5000
  // cycles until the guest sees the interrupt still come on top, 9096 in total.
  EXPECT_EQ(now() - t, 4096u + 5000u);
}

TEST_F(CdromTest, DamagedBlobIsRefusedWithoutChangingTheDrive) {
  exec(0x02, {0x00, 0x02, 0x05});
  exec(0x06);
  next_irq();
  const std::vector<uint8_t> good = save();
  struct Case {
    const char* field;
    size_t offset;
    int32_t value;
    size_t width;
  };
  // Each row holds a byte offset into the blob, a bad value and the width of the field. Many
  // values sit just outside what is accepted: 17 for a count that may reach 16, or -151 when the
  // first position on the disc is LBA -150. A change to the blob layout moves these offsets.
  const Case cases[] = {
      {"index", 0, 4, 1},
      {"param_count above 16", 37, 17, 4},
      {"param_count negative", 37, -1, 4},
      {"response_read negative", 57, -1, 4},
      {"response_read above 16", 57, 17, 4},
      {"response_count above 16", 61, 17, 4},
      {"last sector size", 4761, 2341, 4},
      {"instant budget 0", 4891, 0, 4},
      {"active divisor negative", 4883, -2, 4},
      {"queued_count above 16", 4925, 40, 4},
      {"read minute", 4807, 0x10000, 4},
      {"read frame", 4815, 256, 4},
      {"play LBA below the first position", 4836, -151, 4},
      {"last LBA near the top", 4757, 0x7FFFFFF0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::vector<uint8_t> bad = good;
    // Writes the value in little-endian order, as the blob stores it. For width 4, -1 becomes four
    // 0xFF bytes; for width 1 only the low byte is written.
    for (size_t i = 0; i < c.width; ++i) bad[c.offset + i] = uint8_t(uint32_t(c.value) >> (8 * i));
    EXPECT_EQ(cdrom_state_load(bad.data(), bad.size()), 0);
    // A refusal must be all or nothing. The bad field may lie near the end of the blob, so the
    // load has to check it before it changes the drive.
    EXPECT_EQ(save(), good);
  }
  // An out-of-range sector size or position is not refused but emptied.
  std::vector<uint8_t> odd = good;
  // These two bytes set the low half of the little-endian size field to 0x7FFF, far more than a
  // sector holds.
  odd[2413] = 0xFF;
  odd[2414] = 0x7F;
  ASSERT_EQ(cdrom_state_load(odd.data(), odd.size()), 1);
  EXPECT_EQ(snapshot().sector_size, 0);
  EXPECT_FALSE(cdrom_dma_ready());
}

TEST_F(CdromTest, ReinsertOpensTheLidAndItClosesTwoSecondsLater) {
  cdrom_reinsert();
  EXPECT_EQ(next_irq(), (std::pair<int, Bytes>{5, {0x11, 0x08}}));
  // The interrupt reaches the guest 5000 cycles after it is raised, so the moment the lid opened
  // lies that far back.
  const uint64_t t0 = now() - 5000;
  EXPECT_FALSE(cdrom_has_disc());
  EXPECT_EQ(exec(0x06).first, 5);
  EXPECT_EQ(exec(0x01).second, Bytes{0x11});
  // Two seconds of the 33868800 Hz clock are 67737600 cycles. This stops one cycle short of that,
  // where the status must still show the open lid.
  run(67737600 - (now() - t0) - 1);
  EXPECT_EQ(exec(0x01).second, Bytes{0x11});
  run(10);
  EXPECT_TRUE(cdrom_has_disc());
  // Bit 4 of the status outlives the closing of the lid: the first Getstat afterwards still
  // reports it (0x12) and clears it, so the second reads 0x02.
  EXPECT_EQ(exec(0x01).second, Bytes{0x12});
  EXPECT_EQ(exec(0x01).second, Bytes{0x02});
}

TEST_F(CdromTest, StateSavedWithTheLidOpenReclosesAfterLoad) {
  cdrom_reinsert();
  next_irq();
  const std::vector<uint8_t> blob = save();
  // A fresh disc makes the live drive differ from the blob, so the open lid seen after the load
  // must come from the saved state.
  insert(data_disc());
  ASSERT_EQ(cdrom_state_load(blob.data(), blob.size()), 1);
  EXPECT_EQ(exec(0x01).second, Bytes{0x11});
  run(67737600);
  EXPECT_EQ(exec(0x01).second, Bytes{0x12});
  EXPECT_EQ(exec(0x01).second, Bytes{0x02});
}

TEST_F(CdromTest, DiscSelectionSwapsDiscsThroughTheLid) {
  const fs::path one = data_disc(40);
  // Fills the second disc with 0xD2 so that a single byte from the data port tells which disc is
  // being read.
  const fs::path two = data_disc(40, [](uint32_t) {
    SectorSpec s;
    s.byte = [](uint32_t, uint32_t) -> uint8_t { return 0xD2; };
    return s;
  });
  const std::string p1 = one.string(), p2 = two.string();
  const char* paths[] = {p1.c_str(), p2.c_str()};
  cdrom_set_disc_roster(paths, 2, 1);
  insert(one);
  EXPECT_EQ(cdrom_disc_count(), 2);
  // Disc numbers start at 1, so with two discs 0, 3 and -1 are refused. A refused selection must
  // not open the lid either, which the wait without an interrupt below confirms.
  for (int n : {0, 3, -1}) {
    EXPECT_EQ(cdrom_disc_select(n), 0);
    EXPECT_EQ(cdrom_current_disc(), 1);
    EXPECT_TRUE(cdrom_has_disc());
  }
  EXPECT_EQ(next_irq(1000000).first, 0);

  ASSERT_EQ(cdrom_disc_select(2), 1);
  EXPECT_EQ(g_rec.tokens, std::vector<int>{2});
  EXPECT_EQ(cdrom_current_disc(), 2);
  EXPECT_EQ(cdrom_target_lba(), -1);
  EXPECT_EQ(next_irq(), (std::pair<int, Bytes>{5, {0x11, 0x08}}));
  EXPECT_EQ(exec(0x01).second, Bytes{0x11});
  run(67737600);
  EXPECT_EQ(exec(0x01).second, Bytes{0x12});
  EXPECT_EQ(exec(0x01).second, Bytes{0x02});
  // 00:02:10 is LBA 10. The read shows that the drive really uses the second disc and not just its
  // roster number.
  exec(0x02, {0x00, 0x02, 0x10});
  exec(0x06);
  EXPECT_EQ(next_irq().first, 1);
  // Bit 7 of the request register asks for the sector data, which the data port then delivers.
  write_reg(3, 0, 0x80);
  EXPECT_EQ(read_reg(2, 0), 0xD2);

  // A single-disc roster clears the token; a disc that fails to open leaves the drive empty.
  const std::string missing = (dir_ / "missing.bin").string();
  const char* broken[] = {missing.c_str()};
  cdrom_set_disc_roster(broken, 1, 1);
  g_rec.tokens.clear();
  EXPECT_EQ(cdrom_disc_select(1), 0);
  EXPECT_EQ(cdrom_current_disc(), 0);
  EXPECT_TRUE(g_rec.tokens.empty());
  EXPECT_FALSE(cdrom_has_disc());
  EXPECT_EQ(next_irq().first, 5);
  run(67737600);
  // The lid closes on an empty drive, so the status has the leftover lid bit but no motor bit:
  // 0x10 where a swap to a good disc gave 0x12.
  EXPECT_EQ(exec(0x01).second, Bytes{0x10});
  EXPECT_EQ(exec(0x06).first, 5);
}

TEST_F(CdromTest, RosterKeepsTheFirstEightPathsThatFit) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("disc" + std::to_string(i) + ".cue");
  names[2] = std::string(1024, 'x');
  // The pointers are collected only once `names` is complete, since growing the vector or
  // replacing a string would leave earlier ones dangling.
  std::vector<const char*> paths;
  for (const std::string& n : names) paths.push_back(n.c_str());
  paths[5] = nullptr;
  // Ten paths go in, but only indexes 0 to 7 are looked at. Without 2 and 5 that leaves disc0, 1,
  // 3, 4, 6 and 7, numbered from 1, so number 3 is disc3 and number 6 is disc7. A current disc of
  // 9 is outside these six and becomes 0.
  cdrom_set_disc_roster(paths.data(), 10, 9);
  EXPECT_EQ(cdrom_disc_count(), 6);  // of the first eight, the long one and the null one are skipped
  EXPECT_EQ(cdrom_current_disc(), 0);
  EXPECT_STREQ(cdrom_roster_path(3), "disc3.cue");
  EXPECT_STREQ(cdrom_roster_path(6), "disc7.cue");
  EXPECT_EQ(cdrom_roster_path(0), nullptr);
  EXPECT_EQ(cdrom_roster_path(7), nullptr);
  cdrom_set_disc_roster(paths.data(), 10, 2);
  EXPECT_EQ(cdrom_current_disc(), 2);
  cdrom_set_disc_roster(paths.data(), 0, 1);
  EXPECT_EQ(cdrom_disc_count(), 0);
}

TEST_F(CdromTest, InstantBudgetIsClamped) {
  // The setter pulls values into 1 to 4096, whereas a state blob with a budget of 0 is refused
  // outright.
  const std::pair<int, int> cases[] = {{0, 1}, {-5, 1}, {1, 1}, {2, 2}, {64, 64}, {4096, 4096}, {5000, 4096}};
  for (auto [in, out] : cases) {
    cdrom_set_instant_budget(in);
    EXPECT_EQ(cdrom_instant_budget(), out) << in;
  }
}

class WarmRouteTest : public CdromTest {
 protected:
  // The route matcher follows the LBAs given to Setloc, so this is the step that arms, starts,
  // advances or ends a route.
  void setloc(int32_t lba) { exec(0x02, msf_of(lba)); }
  std::string stats() {
    char buf[1024];
    cdrom_get_warm_route_stats(buf, sizeof buf);
    return buf;
  }
};

TEST_F(WarmRouteTest, StatsFragmentIsExact) {
  EXPECT_EQ(stats(),
            "\"configured\":0,\"enabled\":0,\"armed\":0,\"active\":0,\"routes\":0,\"active_route\":-1,\"arm_lba\":-1,"
            "\"route_entries\":0,\"next_entry\":0,\"rate\":0,\"matches\":0,\"mismatches\":0,\"sectors\":0,"
            "\"consumer_waits\":0,\"consumer_wait_cycles\":0");
  const int32_t lbas[] = {10, 11};
  cdrom_add_warm_route(5, lbas, 2, 8);
  EXPECT_EQ(stats(),
            "\"configured\":1,\"enabled\":1,\"armed\":0,\"active\":0,\"routes\":1,\"active_route\":-1,\"arm_lba\":5,"
            "\"route_entries\":2,\"next_entry\":0,\"rate\":8,\"matches\":0,\"mismatches\":0,\"sectors\":0,"
            "\"consumer_waits\":0,\"consumer_wait_cycles\":0");
  // Refused routes: bad count, negative arm, no list.
  cdrom_add_warm_route(6, lbas, 0, 8);
  cdrom_add_warm_route(-1, lbas, 2, 8);
  cdrom_add_warm_route(6, nullptr, 2, 8);
  EXPECT_NE(stats().find("\"routes\":1,"), std::string::npos);
  char tiny[8] = "keep";
  // With a capacity of zero not even a terminator may be written, so the old text must survive.
  cdrom_get_warm_route_stats(tiny, 0);
  EXPECT_STREQ(tiny, "keep");
}

TEST_F(WarmRouteTest, MatcherArmsMatchesFollowsAndEnds) {
  const int32_t lbas[] = {10, 11};
  cdrom_add_warm_route(5, lbas, 2, 8);
  setloc(5);
  // LBA 5 armed the route, but it continues with 10. A wrong next LBA disarms it and counts as a
  // mismatch, so it has to be armed again below.
  setloc(20);  // not the route's first LBA
  EXPECT_NE(stats().find("\"armed\":0,\"active\":0,"), std::string::npos);
  EXPECT_NE(stats().find("\"mismatches\":1,"), std::string::npos);

  setloc(5);
  EXPECT_NE(stats().find("\"armed\":1,"), std::string::npos);
  setloc(10);
  EXPECT_NE(stats().find("\"active\":1,\"routes\":1,\"active_route\":0,"), std::string::npos);
  EXPECT_NE(stats().find("\"next_entry\":1,"), std::string::npos);
  EXPECT_NE(stats().find("\"matches\":1,"), std::string::npos);
  setloc(10);  // the same LBA again changes nothing
  EXPECT_NE(stats().find("\"next_entry\":1,"), std::string::npos);
  setloc(11);
  EXPECT_NE(stats().find("\"next_entry\":2,"), std::string::npos);
  // Both entries are used up, with next_entry at 2 of 2. A further new LBA ends the route and
  // counts as the second mismatch.
  setloc(12);  // past the end
  EXPECT_NE(stats().find("\"active\":0,"), std::string::npos);
  EXPECT_NE(stats().find("\"mismatches\":2,"), std::string::npos);
}

TEST_F(WarmRouteTest, ActiveRouteReadsAtItsRateAndRateZeroMeansOne) {
  struct Case {
    int rate;
    int32_t delay;
  };
  // Rate 32 gives 564480 / 32 = 17640 cycles. Rate 0 gives the undivided 564480, the same as rate
  // 1, instead of dividing by zero.
  for (const Case c : {Case{0, 564480}, Case{32, 17640}}) {
    insert(data_disc());
    const int32_t lbas[] = {10, 11};
    cdrom_add_warm_route(5, lbas, 2, c.rate);
    exec(0x0E, {0x80});
    setloc(5);
    // The route has to be active before the read command, because the delay is checked as soon as
    // that command is given.
    setloc(10);
    command(0x06);
    EXPECT_EQ(snapshot().read_delay, c.delay) << c.rate;
    // The route waits for the guest: nothing moves while the INT3 is unacknowledged.
    run(c.delay + 100000);
    EXPECT_EQ(snapshot().read_delay, c.delay);
    EXPECT_NE(stats().find("\"consumer_waits\":"), std::string::npos);
    ack();
    EXPECT_EQ(next_irq(c.delay + 10000).first, 1);
    EXPECT_NE(stats().find("\"sectors\":1,"), std::string::npos);
  }
}

TEST_F(CdromTest, BoostClampsForOneHundredEightyFramesAndProbePrints) {
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  // Environment values are cached, so the cache is dropped after setting the variable and again
  // after removing it; otherwise the probe could miss the change or stay on for later tests.
  env_cache_reset();
  command(0x1E);  // ReadTOC: second response 30,000,000 cycles away
  testing::internal::CaptureStderr();
  cdrom_post_load_boost();
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("PSX_POST_LOAD_PROBE");
  env_cache_reset();
  EXPECT_EQ(err,
            "cdrom: savestate clamped pending cmd=0x1E delay 30000000 -> 4096\n"
            "cdrom: savestate boost armed for 180 vblanks (delay cap 4096)\n");
  EXPECT_EQ(snapshot().pending_cycles, 4096);
  EXPECT_EQ(snapshot().irq_due_cycles, 4096);
  ASSERT_TRUE(run_until_irq());
  ack();
  ASSERT_TRUE(run_until_irq());
  ack();
  // Each pass starts another long ReadTOC and lets one frame tick, which must cut its delay to
  // 4096 at most. After 179 of the 180 frames one is left, and the next tick ends the boost.
  for (int f = 0; f < 179; ++f) {
    command(0x1E);
    ASSERT_TRUE(run_until_irq());
    ack();
    cdrom_boost_frames_tick();
    EXPECT_LE(snapshot().pending_cycles, 4096) << f;
    next_irq();
  }
  EXPECT_EQ(cdrom_boost_frames(), 1);
  cdrom_boost_frames_tick();
  EXPECT_EQ(cdrom_boost_frames(), 0);
  EXPECT_FALSE(cdrom_boost_active());
  command(0x1E);
  ASSERT_TRUE(run_until_irq());
  ack();
  cdrom_boost_frames_tick();
  // With the boost over, a tick no longer shortens anything, so most of the 30000000 cycles
  // remain.
  EXPECT_GT(snapshot().pending_cycles, 20000000);
}

TEST_F(CdromTest, LoadingStaysTrueForThirtyFramesAfterTheLastDataSector) {
  // The frame counter stands still during the read, so the data sector is stamped with frame 1000.
  // Frame 1030 is still within the thirty frames and 1031 is the first one past them.
  g_frame_counter = 1000;
  exec(0x02, {0x00, 0x02, 0x05});
  exec(0x06);
  EXPECT_TRUE(cdrom_loading());
  EXPECT_TRUE(cdrom_reading());
  EXPECT_FALSE(cdrom_streaming());
  next_irq();
  exec(0x09);
  next_irq();
  EXPECT_FALSE(cdrom_reading());
  g_frame_counter = 1030;
  EXPECT_TRUE(cdrom_loading());
  g_frame_counter = 1031;
  EXPECT_FALSE(cdrom_loading());
  CdromBurstRecord bursts[4];
  ASSERT_GE(cdrom_get_burst_stats(bursts, 4), 1);
  EXPECT_EQ(bursts[0].last_frame, 1000u);
  EXPECT_EQ(bursts[0].sectors, 1);
  EXPECT_EQ(cdrom_get_burst_stats(bursts, 0), 0);
  // The counter is a global that outlives this test, so it goes back to 0.
  g_frame_counter = 0;
}

TEST_F(CdromTest, TimingStatsCountDataSectorsAndPerKindDelays) {
  cdrom_reset_timing_stats();
  exec(0x0E, {0x80});
  exec(0x02, {0x00, 0x02, 0x05});
  exec(0x06);
  next_irq();
  next_irq();
  char buf[2048];
  cdrom_get_timing_stats(buf, sizeof buf);
  const std::string s = buf;
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // these fields.
  EXPECT_EQ(s.rfind("\"stream_starts\":1,\"records\":2,\"dropped\":0,\"data_sectors\":2,\"schedule_exact\":2,", 0), 0u)
      << s;
  EXPECT_NE(s.find("\"irq_armed\":2,\"arm_delay_avg\":0,\"arm_delay_max\":0,\"intc_exposed\":2,"
                   "\"exposure_delay_avg\":5000,\"exposure_delay_max\":5000,\"exposure_over_1x_sector\":0,"),
            std::string::npos)
      << s;
  // Mode 0x80 selects double speed, 150 sectors a second, so two neighbouring sectors are 33868800
  // / 150 = 225792 cycles apart. The first sector takes two such periods from the start of the
  // read, the 451584 checked below.
  EXPECT_NE(s.find("\"data_span_cycles\":225792,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"read_start_count\":1,\"read_start_cycles\":451584,\"pause_count\":0,"), std::string::npos) << s;
  EXPECT_NE(s.find(",\"latency_upper_cycles\":451584"), std::string::npos) << s;
}

}  // namespace
}  // namespace cdtest
