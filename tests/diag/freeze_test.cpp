// The freeze watchdog: classification, the detector's episodes and classes,
// rounds with a scripted sampler, the heartbeat file and the dumps.
#include "diag/freeze.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/hooks/device_services.h"
#include "devices/sio.h"
#include "diag/crash.h"
#include "diag_fixture.h"

using diagtest::files_starting;
using diagtest::json_of;
using diagtest::text_of;

namespace {

HeartbeatSample sample(uint64_t frame, uint64_t exc_re = 0, uint32_t cur_fn = 0x80010000, uint32_t store_pc = 0,
                       uint64_t dirty = 0) {
  HeartbeatSample s{};
  s.frame = frame;
  s.exc_re = exc_re;
  s.cur_fn = cur_fn;
  s.store_pc = store_pc;
  s.dirty_insns = dirty;
  return s;
}

int g_mdec_busy = 0;
int mdec_probe(uint32_t) {
  return g_mdec_busy;
}

TEST(FreezeClassify, KindsAgainstTheSampleNineteenRoundsBack) {
  struct Case {
    const char* name;
    HeartbeatSample now, old;
    int mdec;
    uint32_t kind;
  };
  const Case cases[] = {
      {"no frame progress", sample(100), sample(100), 0, WEDGE_HARD_FREEZE},
      {"frame went back", sample(99), sample(100), 0, WEDGE_HARD_FREEZE},
      {"re-entry 20001 per frame", sample(110, 200010), sample(100), 0, WEDGE_REENTRY_STORM},
      {"re-entry 20000 per frame", sample(110, 200000, 1), sample(100, 0, 2), 0, WEDGE_HEALTHY},
      {"re-entry just above over one frame", sample(101, 20001, 1), sample(100), 0, WEDGE_REENTRY_STORM},
      {"nine frames", sample(109, 0, 1), sample(100, 0, 2), 0, WEDGE_SLOW_FRAMES},
      {"ten frames and moving", sample(110, 0, 1), sample(100, 0, 2), 0, WEDGE_HEALTHY},
      {"ten frames, store pc moves", sample(110, 0, 1, 5), sample(100, 0, 1, 4), 0, WEDGE_HEALTHY},
      {"ten frames, interpreter moves", sample(110, 0, 1, 0, 9), sample(100, 0, 1, 0, 8), 0, WEDGE_HEALTHY},
      {"ten frames, nothing else moves", sample(110), sample(100), 0, WEDGE_SPIN_FREEZE},
      {"ten frames still, MDEC decoding", sample(110), sample(100), 1, WEDGE_HEALTHY},
      {"nine frames still", sample(109), sample(100), 0, WEDGE_SLOW_FRAMES},
  };
  for (const Case& c : cases) {
    g_mdec_busy = c.mdec;
    EXPECT_EQ(freeze_classify(c.now, c.old, mdec_probe), c.kind) << c.name;
  }
  EXPECT_STREQ(wedge_kind_name(4), "fatal");
  EXPECT_STREQ(wedge_kind_name(5), "spin_freeze");
  EXPECT_STREQ(wedge_kind_name(9), "unknown");
}

TEST(FreezeDetector, OneDumpPerClassEpisodesAndFailures) {
  FreezeDetector d{};
  EXPECT_FALSE(freeze_detector_step(&d, WEDGE_HARD_FREEZE, true)) << "no dumps while a fatal reason is set";
  EXPECT_TRUE(freeze_detector_step(&d, WEDGE_SLOW_FRAMES, false));
  freeze_detector_dumped(&d, true);
  EXPECT_FALSE(freeze_detector_step(&d, WEDGE_SLOW_FRAMES, false)) << "same episode";
  // Escalation to a hard freeze within the open episode.
  EXPECT_TRUE(freeze_detector_step(&d, WEDGE_HARD_FREEZE, false));
  freeze_detector_dumped(&d, true);
  EXPECT_EQ(d.automatic_dumps, 2u);
  // Twenty quiet samples close the episode; both classes stay closed.
  for (int i = 0; i < 20; ++i) freeze_detector_step(&d, WEDGE_HEALTHY, false);
  EXPECT_EQ(d.episode_open, 0u);
  EXPECT_FALSE(freeze_detector_step(&d, WEDGE_SPIN_FREEZE, false));
  EXPECT_EQ(d.suppressed_events, 1u);

  // Three failures close a class; each failure reopens the way.
  FreezeDetector f{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(freeze_detector_step(&f, WEDGE_HARD_FREEZE, false)) << i;
    freeze_detector_dumped(&f, false);
  }
  EXPECT_EQ(f.failed_dumps, 3u);
  EXPECT_EQ(f.hard_closed, 1u);
  EXPECT_FALSE(freeze_detector_step(&f, WEDGE_HARD_FREEZE, false));
  // The other class is still open.
  freeze_detector_step(&f, WEDGE_HEALTHY, false);
  for (int i = 0; i < 20; ++i) freeze_detector_step(&f, WEDGE_HEALTHY, false);
  EXPECT_TRUE(freeze_detector_step(&f, WEDGE_REENTRY_STORM, false));
}

TEST(FreezeDumpPath, NameFitsOrFails) {
  char buf[128];
  EXPECT_TRUE(freeze_dump_path(buf, sizeof buf, "psx-runtime", 1700000000, 3));
  EXPECT_STREQ(buf, "psx_freeze_dump_psx-runtime_1700000000_3.json");
  EXPECT_FALSE(freeze_dump_path(buf, 10, "psx-runtime", 1, 0));
  EXPECT_FALSE(freeze_dump_path(nullptr, 10, "x", 1, 0));
  EXPECT_FALSE(freeze_dump_path(buf, 0, "x", 1, 0));
}

// Rounds driven by the test with a scripted guest.
std::atomic<uint64_t> g_frame{0};
std::atomic<int64_t> g_wall{1000};
void scripted(FreezeRoundValues* out) {
  *out = FreezeRoundValues{};
  out->s.frame = g_frame.load();
  out->s.wall = g_wall.load();
  out->s.cycle = out->s.frame * 564480;
}

class FreezeRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    freeze_reset_for_test();
    crash_reset_for_test();
    freeze_set_sampler(scripted);
    g_frame = 0;
    g_wall = 1000;
  }
  void TearDown() override { freeze_reset_for_test(); }
  void rounds(int n, bool advance) {
    diagtest::InFolder in(dir_.path());
    for (int i = 0; i < n; ++i) {
      if (advance) g_frame += 6;
      ++g_wall;
      freeze_watchdog_round();
    }
  }
  qrtest::TempDir dir_;
};

TEST_F(FreezeRounds, HeartbeatIsReplacedEveryRound) {
  rounds(1, true);
  auto hb = json_of(dir_ / "psx_freeze_heartbeat.json");
  ASSERT_TRUE(hb) << text_of(dir_ / "psx_freeze_heartbeat.json");
  EXPECT_EQ((*hb)["backend"].str, "psx-runtime");
  EXPECT_EQ((*hb)["frame_count"].num, 6);
  EXPECT_EQ((*hb)["fatal"].kind, Json::Null);
  EXPECT_EQ((*hb)["automatic_freeze_dump_limit"].num, 2);
  EXPECT_EQ((*hb)["ring"].items.size(), 1u);
  EXPECT_TRUE(hb->get("cpu") && hb->get("ram_peeks"));
  EXPECT_EQ(hb->members[0].first, "backend");
  rounds(1, true);
  hb = json_of(dir_ / "psx_freeze_heartbeat.json");
  ASSERT_TRUE(hb);
  EXPECT_EQ((*hb)["frame_count"].num, 12);
  EXPECT_EQ((*hb)["ring"].items.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "psx_freeze_heartbeat.json.tmp"));
}

TEST_F(FreezeRounds, PauseSuppressesDumpsAndTheRingRestarts) {
  rounds(5, true);
  freeze_watch_pause(1);
  rounds(40, false);  // a menu holds the emulation
  EXPECT_EQ(files_starting(dir_.path(), "psx_freeze_dump_").size(), 0u);
  EXPECT_EQ(freeze_ring_valid(), 0u);
  freeze_watch_pause(0);
  rounds(3, true);
  const auto hb = json_of(dir_ / "psx_freeze_heartbeat.json");
  ASSERT_TRUE(hb);
  const auto& ring = (*hb)["ring"].items;
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring.back()["frame"].num, g_frame.load());
  EXPECT_LT(ring.front()["frame"].num, ring.back()["frame"].num);
  // Detection needs the count past 19 again before it classifies.
  rounds(15, false);
  EXPECT_EQ(files_starting(dir_.path(), "psx_freeze_dump_").size(), 0u);
  rounds(10, false);
  EXPECT_GE(files_starting(dir_.path(), "psx_freeze_dump_").size(), 1u);
}

// A guest that waits by design (the BIOS's no-disc screen) counts frames
// with nothing else moving: no spin freeze. The same rounds without the wait
// are one, and frames that stop while it waits are still a hard freeze.
TEST_F(FreezeRounds, AGuestThatWaitsIsNoSpinFreezeButStillFreezesHard) {
  const struct {
    const char* name;
    bool waiting, advance;
    const char* dumped;  // the dump's kind, null for none
  } cases[] = {{"counting frames", false, true, "spin_freeze"},
               {"counting frames while it waits", true, true, nullptr},
               {"stopped while it waits", true, false, "hard_freeze"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freeze_reset_for_test();
    freeze_set_sampler(scripted);
    for (const auto& f : files_starting(dir_.path(), "psx_freeze_dump_")) std::filesystem::remove(f);
    freeze_guest_waiting(c.waiting ? 1 : 0);
    rounds(40, c.advance);
    const auto dumps = files_starting(dir_.path(), "psx_freeze_dump_");
    if (!c.dumped) {
      EXPECT_EQ(dumps.size(), 0u);
      EXPECT_EQ(freeze_detector().automatic_dumps, 0u);
      continue;
    }
    ASSERT_EQ(dumps.size(), 1u);
    const auto dump = json_of(dumps[0]);
    ASSERT_TRUE(dump) << text_of(dumps[0]);
    EXPECT_EQ((*dump)["wedge_kind_name"].str, c.dumped);
  }
}

// Frames too slow for the window: a dump of the guest's slow frames, unless
// the emulation thread waited for a CPU longer than it ran on one (a machine
// loaded beyond its cores), which says nothing about the guest.
std::atomic<uint64_t> g_ran_per_round{0}, g_waited_per_round{0};
std::atomic<uint64_t> g_clock_rounds{0};
void slow_on_a_clock(FreezeRoundValues* out) {
  *out = FreezeRoundValues{};
  const uint64_t n = g_clock_rounds.fetch_add(1) + 1;
  out->s.frame = 100 + n / 4;  // about five frames per window
  out->s.wall = 3000 + static_cast<int64_t>(n);
  out->mono_ns = n * 100000000ull;
  out->cpu_run_ns = n * g_ran_per_round.load();
  out->cpu_wait_ns = n * g_waited_per_round.load();
}

TEST_F(FreezeRounds, SlowFramesOfAThreadThatWaitedForACpuAreNoWedge) {
  const struct {
    const char* name;
    uint64_t ran_ms, waited_ms;  // per round of 100 ms
    bool dumped;
  } cases[] = {{"ran most of the time", 90, 5, true},
               {"waited for a CPU longer than it ran", 25, 70, false},
               {"no times known", 0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freeze_reset_for_test();
    freeze_set_sampler(slow_on_a_clock);
    for (const auto& f : files_starting(dir_.path(), "psx_freeze_dump_")) std::filesystem::remove(f);
    g_clock_rounds = 0;
    g_ran_per_round = c.ran_ms * 1000000;
    g_waited_per_round = c.waited_ms * 1000000;
    if (c.ran_ms == 0) {
      freeze_set_sampler([](FreezeRoundValues* out) {
        slow_on_a_clock(out);
        out->mono_ns = out->cpu_run_ns = out->cpu_wait_ns = 0;
      });
    }
    rounds(40, false);
    const auto dumps = files_starting(dir_.path(), "psx_freeze_dump_");
    ASSERT_EQ(dumps.size(), c.dumped ? 1u : 0u);
    if (c.dumped) {
      const auto dump = json_of(dumps[0]);
      ASSERT_TRUE(dump) << text_of(dumps[0]);
      EXPECT_EQ((*dump)["wedge_kind_name"].str, "slow_frames");
    }
  }
}

TEST_F(FreezeRounds, AFailingDumpIsRemovedAndTheClassClosesAfterThree) {
  // Directories at the dump names make every publish fail.
  for (int n = 0; n < 3; ++n) {
    char name[128];
    ASSERT_TRUE(freeze_dump_path(name, sizeof name, "psx-runtime", 0, static_cast<uint32_t>(n)));
    std::filesystem::create_directory(dir_ / name);
  }
  auto pinned = [](FreezeRoundValues* out) {
    *out = FreezeRoundValues{};
    out->s.frame = 7;
    out->s.wall = 0;
  };
  freeze_set_sampler(pinned);
  rounds(80, false);
  EXPECT_EQ(freeze_detector().failed_dumps, 3u);
  EXPECT_EQ(freeze_detector().hard_closed, 1u);
  EXPECT_EQ(freeze_detector().automatic_dumps, 0u);
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().extension().string() == ".partial", false) << e.path();
  const auto hb = json_of(dir_ / "psx_freeze_heartbeat.json");
  ASSERT_TRUE(hb);
  EXPECT_EQ((*hb)["failed_freeze_dumps"].num, 3);
}

// The real thread against a frame counter that stops moving: one hard-freeze
// dump with the native stack of this (the emulation) thread, and no second.
TEST_F(FreezeRounds, StuckFrameCounterGivesOneHardFreezeDumpWithTheMainStack) {
  diagtest::InFolder in(dir_.path());
  freeze_set_round_period_ms(2);
  const std::string label(40, 'L');
  g_frame = 50;
  freeze_watchdog_start(label.c_str());
  std::vector<std::filesystem::path> dumps;
  for (int i = 0; i < 2000 && dumps.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    dumps = files_starting(dir_.path(), "psx_freeze_dump_");
  }
  // More rounds of the same wedge.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  freeze_watchdog_stop_for_test();
  dumps = files_starting(dir_.path(), "psx_freeze_dump_");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].filename().string().rfind("psx_freeze_dump_" + label.substr(0, 31) + "_", 0), 0u);
  const auto dump = json_of(dumps[0]);
  ASSERT_TRUE(dump) << text_of(dumps[0]);
  EXPECT_EQ((*dump)["wedge_kind_name"].str, "hard_freeze");
  EXPECT_EQ((*dump)["backend"].str, label.substr(0, 31));
  EXPECT_EQ((*dump)["caps"]["frames"].num, 3600);
  EXPECT_GE((*dump)["heartbeat_ring"].items.size(), 20u);
  const Json& stack = (*dump)["main_stack"];
  ASSERT_GT(stack.items.size(), 0u) << text_of(dumps[0]);
  EXPECT_EQ(stack.items[0]["depth"].num, 0);
  EXPECT_EQ(stack.items[0]["addr"].str.size(), 18u);
  EXPECT_EQ((*dump)["main_stack_samples"].items.size(), 0u);
  EXPECT_EQ(freeze_detector().automatic_dumps, 1u);
}

}  // namespace

namespace {

std::atomic<uint64_t> g_calls{0};
void slow_guest(FreezeRoundValues* out) {
  *out = FreezeRoundValues{};
  out->s.frame = 100 + g_calls.fetch_add(1) / 3;  // about six frames per window
  out->s.wall = 2000;
  out->s.cur_fn = static_cast<uint32_t>(out->s.frame);
}

// Slow frames dump eight stack walks taken from the watchdog thread.
TEST_F(FreezeRounds, SlowFramesDumpEightStackSamples) {
  diagtest::InFolder in(dir_.path());
  freeze_set_sampler(slow_guest);
  freeze_set_round_period_ms(2);
  freeze_watchdog_start("psx-runtime");
  std::vector<std::filesystem::path> dumps;
  for (int i = 0; i < 2000 && dumps.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    dumps = files_starting(dir_.path(), "psx_freeze_dump_");
  }
  freeze_watchdog_stop_for_test();
  ASSERT_EQ(dumps.size(), 1u);
  const auto dump = json_of(dumps[0]);
  ASSERT_TRUE(dump) << text_of(dumps[0]);
  EXPECT_EQ((*dump)["wedge_kind_name"].str, "slow_frames");
  EXPECT_EQ((*dump)["main_stack"].items.size(), 0u);
  const Json& samples = (*dump)["main_stack_samples"];
  ASSERT_EQ(samples.items.size(), 8u);
  for (const Json& walk : samples.items) EXPECT_GT(walk.items.size(), 0u);
}

}  // namespace

// The watchdog thread reports the serial port from the copy the emulation
// thread refreshes at every access, so the heartbeat shows the live port.
TEST(FreezeSampler, ReadsTheSerialPortAsTheEmulationThreadLeftIt) {
  sio_init();
  sio_write(0x1F80104A, 0x1003);  // select, TX enable, ACK interrupt enable
  sio_write(0x1F801040, 0x01);    // a pad transaction's first byte
  FreezeRoundValues v{};
  std::thread watchdog([&v] { freeze_default_sampler(&v); });
  watchdog.join();
  EXPECT_EQ(v.s.sio_ctrl, 0x1003);
  EXPECT_EQ(v.s.sio_stat, sio_get_stat());
  EXPECT_EQ(v.tx_writes, sio_get_tx_writes());
  EXPECT_GE(v.tx_writes, 1);
  sio_init();
}
