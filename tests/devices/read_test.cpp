// The read engine's timing, deferred INT1, sector classification, XA-ADPCM
// and CD-DA play.
#include <cstdio>
#include <cstdlib>

#include "cdrom_fixture.h"
#include "core/env.h"
#include "devices/disc_read_report.h"
#include "devices/timers.h"
#include "devices/xa.h"
#include "psx_runtime.h"

namespace cdtest {
namespace {

using Bytes = std::vector<uint8_t>;

class ReadTest : public CdromTest {
 protected:
  std::vector<uint64_t> read_times(uint8_t mode, int count) {
    exec(0x0E, {mode});
    exec(0x02, {0x00, 0x02, 0x00});
    const uint64_t seq0 = cdrom_get_sector_seq();
    const uint64_t t0 = now();
    command(0x06);
    while (cdrom_get_sector_seq() - seq0 < uint64_t(count)) {
      if (!run_until_irq()) break;
      ack();
    }
    std::vector<uint64_t> out;
    for (int i = 0; i < count; ++i) {
      CdromTimingRecord r{};
      if (!cdrom_get_timing_ring(seq0 + uint64_t(i), &r)) break;
      out.push_back(r.actual - t0);
    }
    return out;
  }
};

TEST_F(ReadTest, SectorPeriodsFollowSpeedDivisorAndBudget) {
  // An accelerated read also holds while its previous interrupt is
  // unacknowledged; here the guest acknowledges each one 5,000 cycles after
  // it was posted.
  struct Case {
    const char* name;
    uint8_t mode;
    int divisor, budget;
    uint64_t first, period, hold;
  };
  const Case cases[] = {
      {"double speed", 0x80, 1, 32, 451584, 225792, 0},
      {"single speed", 0x00, 1, 32, 903168, 451584, 0},
      {"divisor 4", 0x80, 4, 32, 112896, 56448, 5000},
      {"divisor 4 with XA mode", 0xC0, 4, 32, 451584, 225792, 0},
      {"divisor 4 with filter", 0x88, 4, 32, 451584, 225792, 0},
      {"instant 32", 0x80, 0, 32, 17640, 17640, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(0x09);
    next_irq();
    cdrom_set_active_divisor(c.divisor);
    cdrom_set_instant_budget(c.budget);
    const auto times = read_times(c.mode, 3);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[0], c.first + c.hold);
    EXPECT_EQ(times[1] - times[0], c.period + c.hold);
    EXPECT_EQ(times[2] - times[1], c.period + c.hold);
  }
  // The floor: a budget of 4096 sectors a frame would be 137 cycles.
  exec(0x09);
  next_irq();
  cdrom_set_active_divisor(0);
  cdrom_set_instant_budget(4096);
  exec(0x0E, {0x80});
  command(0x06);
  CdromStateSnapshot snap{};
  cdrom_get_state(&snap);
  EXPECT_EQ(snap.read_delay, 500);
}

TEST_F(ReadTest, SectorDuringUnacknowledgedInt3BecomesCurrentAndItsInt1FollowsTheAck) {
  exec(0x0E, {0x80});
  exec(0x02, {0x00, 0x02, 0x03});
  const uint64_t t0 = now();
  command(0x06);
  run(451584);
  ASSERT_EQ(now() - t0, 451584u);
  EXPECT_EQ(irq_type(), 3);
  write_reg(3, 0, 0x80);
  EXPECT_EQ(read_reg(2, 0), data_byte(3, 0));  // already current
  CdromStateSnapshot snap{};
  cdrom_get_state(&snap);
  EXPECT_EQ(snap.int1_pending_now, 1);
  ack();
  const uint64_t t_ack = now();
  ASSERT_TRUE(run_until_irq());
  EXPECT_EQ(now() - t_ack, 5500u);
  EXPECT_EQ(irq_type(), 1);
  EXPECT_EQ(response(), Bytes{0x22});
}

TEST_F(ReadTest, TwoSectorsBeforeTheAckLoseOneInt1) {
  exec(0x0E, {0x80});
  exec(0x02, {0x00, 0x02, 0x03});
  CdromStateSnapshot before{};
  cdrom_get_state(&before);  // the counters run for the whole process
  command(0x06);
  run(451584 + 225792);
  CdromStateSnapshot snap{};
  cdrom_get_state(&snap);
  EXPECT_EQ(snap.int1_lost - before.int1_lost, 1u);
  EXPECT_EQ(snap.int1_pended - before.int1_pended, 2u);
  uint64_t n = 0;
  const CdromTraceRecord* ring = cdrom_get_trace(&n);
  bool saw_p = false;
  for (uint64_t i = 0; i < n; ++i) saw_p |= ring[i].kind == 'P';
  EXPECT_TRUE(saw_p);
  ack();
  ASSERT_TRUE(run_until_irq());
  EXPECT_EQ(irq_type(), 1);
  write_reg(3, 0, 0x80);
  EXPECT_EQ(read_reg(2, 0), data_byte(4, 0));  // only the newer sector is announced
  ack();
  // The next sector arrives on schedule with its own INT1.
  auto next = next_irq();
  EXPECT_EQ(next.first, 1);
  write_reg(3, 0, 0x80);
  EXPECT_EQ(read_reg(2, 0), data_byte(5, 0));
}

TEST_F(ReadTest, SectorDuringPendingCdDmaBecomesCurrentWithoutDeferringItsInt1) {
  exec(0x0E, {0x80});
  exec(0x02, {0x00, 0x02, 0x03});
  CdromStateSnapshot before{};
  cdrom_get_state(&before);
  g_rec.dma_active = 1;
  command(0x06);
  run(451584);
  CdromStateSnapshot snap{};
  cdrom_get_state(&snap);
  EXPECT_EQ(snap.int1_pending_now, 0);
  EXPECT_EQ(snap.int1_pended, before.int1_pended);
  EXPECT_EQ(snap.last_lba, 3);
  CdromTimingRecord r{};
  ASSERT_TRUE(cdrom_get_timing_ring(cdrom_get_sector_seq() - 1, &r));
  EXPECT_EQ(r.flags & 0x06, 0x02);
  g_rec.dma_active = 0;
}

TEST_F(ReadTest, DiagnosticSwitchesPrintTheReadArmLineAndTraceDmaWords) {
  setenv("PSX_RB_CD_BISECT", "1", 1);
  setenv("PSX_CD_DMA_TRACE", "yes", 1);
  env_cache_reset();
  exec(0x0E, {0x80});
  exec(0x02, {0x00, 0x02, 0x05});
  testing::internal::CaptureStderr();
  const uint64_t cyc = now();
  command(0x06);
  const std::string err = testing::internal::GetCapturedStderr();
  char want[256];
  std::snprintf(want, sizeof want,
                "quillrune: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=451584 mode=80 div=1 cmd=06 lba=5 "
                "seek=00:02:05 irq_f=00 present_d=0\n",
                (unsigned long long)cyc, vblank_counter_get());
  EXPECT_EQ(err, want);
  ack();
  next_irq();
  write_reg(3, 0, 0x80);
  const uint32_t w = cdrom_dma_read_word();
  uint64_t n = 0;
  const CdromTraceRecord* ring = cdrom_get_trace(&n);
  EXPECT_EQ(ring[(n - 1) % 65536].kind, 'D');
  EXPECT_EQ(ring[(n - 1) % 65536].value2, w);
  EXPECT_EQ(ring[(n - 1) % 65536].small, 4);
  unsetenv("PSX_RB_CD_BISECT");
  unsetenv("PSX_CD_DMA_TRACE");
  env_cache_reset();
  (void)cdrom_dma_read_word();
  uint64_t m = 0;
  cdrom_get_trace(&m);
  EXPECT_EQ(m, n);
}

// A disc whose sectors from LBA 4 on are XA audio of the given coding; the
// payload nibbles are all `nibble` with filter 0 and shift 12 - `range`.
SectorFn xa_disc(uint8_t coding, uint32_t eof_lba = 0xFFFF, uint8_t nibble = 1, uint8_t range = 0) {
  return [=](uint32_t lba) {
    SectorSpec s;
    if (lba < 4) return s;
    s.file = 1;
    s.channel = 2;
    s.submode = uint8_t(0x64 | (lba == eof_lba ? 0x80 : 0));
    s.coding = coding;
    s.byte = [=](uint32_t, uint32_t i) -> uint8_t {
      const uint32_t g = i % 128;
      if (g < 16) return range;  // headers
      return uint8_t(nibble | nibble << 4);
    };
    return s;
  };
}

TEST_F(ReadTest, XaSectorsDecodeToTheRingInsteadOfTheDataFifo) {
  struct Case {
    const char* name;
    uint8_t coding;
    uint32_t frames;
  };
  const Case cases[] = {{"stereo 37,800", 0x01, 2352}, {"mono 18,900", 0x04, 9408}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    insert(data_disc(40, xa_disc(c.coding)));
    g_rec.pushes.clear();
    g_rec.frames.clear();
    exec(0x0E, {0xC8});  // double speed, XA, filter
    exec(0x0D, {0x01, 0x02});
    exec(0x02, {0x00, 0x02, 0x04});
    exec(0x06);
    EXPECT_EQ(next_irq(3000000).first, 0);  // audio sectors raise no interrupt
    ASSERT_GE(g_rec.pushes.size(), 3u);
    for (uint32_t n : g_rec.pushes) EXPECT_EQ(n, c.frames);
    EXPECT_TRUE(cdrom_xa_playing());
    EXPECT_TRUE(cdrom_streaming());
    EXPECT_FALSE(cdrom_loading());
    // Nibble 1 at shift 12 with no prediction: every sample is 4096.
    EXPECT_EQ(g_rec.frames[0], 4096);
    EXPECT_EQ(g_rec.frames[1], 4096);
    EXPECT_EQ(g_rec.frames[2 * c.frames - 1], 4096);
  }
}

TEST_F(ReadTest, XaVolumeMatrixAppliesOnlyAfterTheApplyBit) {
  insert(data_disc(40, xa_disc(0x01)));
  write_reg(2, 2, 0x40);  // left to left: half
  write_reg(1, 3, 0x80);  // right to right: unity
  exec(0x0E, {0xC0});
  exec(0x02, {0x00, 0x02, 0x04});
  exec(0x06);
  run(451584 + 10);
  ASSERT_EQ(g_rec.pushes.size(), 1u);
  EXPECT_EQ(g_rec.frames[0], 4096);  // pending volumes are not used yet
  write_reg(3, 3, 0x20);
  run(225792);
  ASSERT_EQ(g_rec.pushes.size(), 2u);
  EXPECT_EQ(g_rec.frames[2 * 2352], 2048);
  EXPECT_EQ(g_rec.frames[2 * 2352 + 1], 4096);
  write_reg(2, 2, 0x80);
  write_reg(3, 3, 0x20);  // back to unity for the next tests
}

TEST_F(ReadTest, SilentXaRunsAreReportedToTheAudioLog) {
  insert(data_disc(40, xa_disc(0x01, 0xFFFF, 0)));
  exec(0x0E, {0xC0});
  exec(0x02, {0x00, 0x02, 0x04});
  exec(0x06);
  run(451584 + 10);
  ASSERT_EQ(g_rec.audio_events.size(), 2u);
  EXPECT_EQ(g_rec.audio_events[0], (std::array<uint32_t, 3>{9, 4, 2016}));
  EXPECT_EQ(g_rec.audio_events[1], (std::array<uint32_t, 3>{9, 4, 2352 | 1u << 28}));
}

TEST_F(ReadTest, XaSectorsAreDataWithFilterAndXaOff) {
  for (uint8_t mode : {uint8_t(0x80), uint8_t(0xA0)}) {
    SCOPED_TRACE(int(mode));
    insert(data_disc(40, xa_disc(0x01)));
    exec(0x0E, {mode});
    exec(0x02, {0x00, 0x02, 0x05});
    exec(0x06);
    EXPECT_EQ(next_irq().first, 1);
    EXPECT_TRUE(g_rec.pushes.empty());
    write_reg(3, 0, 0x80);
    const uint32_t words = cdrom_dma_words();
    uint32_t w[8];
    for (uint32_t& x : w) x = cdrom_dma_read_word();
    if (mode & 0x20) {
      EXPECT_EQ(words, 585u);
      EXPECT_EQ(w[0], 0x02050200u);  // header 00:02:05, mode 2
      EXPECT_EQ(w[1], 0x01640201u);  // subheader
      EXPECT_EQ(w[7], 0x11111111u);  // ADPCM bytes as stored
    } else {
      EXPECT_EQ(words, 512u);
      EXPECT_EQ(w[0], 0u);  // sound group headers
      EXPECT_EQ(w[4], 0x11111111u);
    }
  }
  // With the filter on and XA off, such sectors are dropped.
  insert(data_disc(40, xa_disc(0x01)));
  exec(0x0E, {0x88});
  exec(0x02, {0x00, 0x02, 0x05});
  exec(0x06);
  EXPECT_EQ(next_irq(3000000).first, 0);
}

TEST_F(ReadTest, EndOfFileWithAutoPauseStopsTheReadWithInt4) {
  insert(data_disc(40, xa_disc(0x01, 6)));
  exec(0x0E, {0xC2});
  exec(0x02, {0x00, 0x02, 0x04});
  exec(0x06);
  auto r = next_irq(3000000);
  EXPECT_EQ(r.first, 4);
  EXPECT_EQ(g_rec.pushes.size(), 3u);  // LBAs 4, 5 and the end-of-file sector 6
  EXPECT_FALSE(cdrom_reading());
  EXPECT_EQ(next_irq(3000000).first, 0);
}

class PlayTest : public CdromTest {
 protected:
  void SetUp() override {
    CdromTest::SetUp();
    write_mode2_image(dir_ / "data.bin", 20);
    // Left: minus (sector x 100 + frame); right: a louder constant that the peak must ignore.
    write_audio_image(dir_ / "audio.bin", 40,
                      [](uint32_t s, uint32_t f, int c) { return int16_t(c ? 30000 : -int(s * 100 + f)); });
    qrtest::write_text(dir_ / "game.cue",
                       "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                       "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
    insert(dir_ / "game.cue");
  }
};

TEST_F(PlayTest, TrackQueriesSeeBothTracks) {
  EXPECT_EQ(exec(0x13).second, (Bytes{0x02, 0x01, 0x02}));
  EXPECT_EQ(exec(0x14, {0x02}).second, (Bytes{0x02, 0x00, 0x02}));  // LBA 20 = 00:02:20
  EXPECT_EQ(exec(0x14, {0xAA}).second, (Bytes{0x02, 0x00, 0x02}));  // lead-out LBA 60 = 00:02:60
}

TEST_F(PlayTest, ReportsAlternateAbsoluteAndRelativeTimeAndPlayEndsWithInt4) {
  exec(0x0E, {0x04});
  auto play = exec(0x03, {0x02});
  EXPECT_EQ(play, (std::pair<int, Bytes>{3, {0x82}}));
  std::vector<std::pair<int, Bytes>> irqs;
  for (;;) {
    auto r = next_irq(10000000);
    if (r.first == 0) break;
    irqs.push_back(r);
    if (r.first == 4) break;
  }
  // LBA 20 (frame 20), 30 (frame 30), 40 (frame 40), 50 (frame 50), then the end.
  ASSERT_EQ(irqs.size(), 5u);
  EXPECT_EQ(irqs[0].second, (Bytes{0x82, 0x02, 0x01, 0x00, 0x02, 0x20, 0x4B, 0x02}));  // peak 587
  EXPECT_EQ(irqs[1].second, (Bytes{0x82, 0x02, 0x01, 0x00, 0x80, 0x10, 0x33, 0x06}));  // relative 10, peak 1587
  EXPECT_EQ(irqs[2].second[5], 0x40);
  EXPECT_EQ(irqs[3].second[4], 0x80);
  EXPECT_EQ(irqs[4].first, 4);
  EXPECT_EQ(irqs[4].second, Bytes{0x02});
  EXPECT_EQ(g_rec.pushes.size(), 40u);
  for (uint32_t n : g_rec.pushes) EXPECT_EQ(n, 588u);
  EXPECT_EQ(g_rec.frames[1], 30000);
}

// CD-audio sectors the image cannot give play as silence, and are counted and
// reported like data sectors that cannot be read.
TEST_F(PlayTest, UnreadableAudioSectorsAreCountedAndReported) {
  // The track file loses its last 30 sectors after the disc was opened.
  std::filesystem::resize_file(dir_ / "audio.bin", 10 * 2352);
  disc_read_failures_reset();
  testing::internal::CaptureStderr();
  exec(0x03, {0x02});
  run(451584ull * 45);  // past the end of the track's 40 sectors
  disc_read_failures_flush();
  const std::string err = testing::internal::GetCapturedStderr();
  const uint64_t failed = disc_read_failure_count();
  disc_read_failures_reset();
  EXPECT_EQ(failed, 30u);
  EXPECT_NE(err.find("quillrune: disc read failed at LBA 30..59: the disc image could not be read there\n"),
            std::string::npos)
      << err;
  ASSERT_EQ(g_rec.frames.size(), 40u * 588 * 2);
  for (size_t i = 10 * 588 * 2; i < g_rec.frames.size(); ++i) ASSERT_EQ(g_rec.frames[i], 0) << i;
}

TEST_F(PlayTest, MuteSilencesAndBacklogIsCappedAtSixteenSectors) {
  exec(0x0B);
  exec(0x03, {0x02});
  // Deliver a long gap in one service call.
  g_guest_cycles += 451584ull * 30;
  cdrom_event_service(451584u * 30);
  EXPECT_EQ(g_rec.pushes.size(), 16u);
  for (int16_t v : g_rec.frames) ASSERT_EQ(v, 0);
}

}  // namespace
}  // namespace cdtest
