// The event scheduler with the real drive: an interrupt the guest never
// acknowledges (the end-of-music INT4 of a program that started the CD audio
// and forgot it) must not make the scheduler service the devices on every
// cycle charge. The cost per guest frame is pinned as a count of device
// advances, the same before and after the track's end.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "cdrom_fixture.h"
#include "core/cycles.h"
#include "core/events.h"
#include "core/units.h"
#include "devices/cdrom_internal.h"
#include "include/psx_runtime.h"

namespace cdtest {
namespace {

constexpr uint32_t kFrameCycles = 564480;  // one NTSC frame of guest time, near enough
constexpr uint32_t kCharge = 2;            // one guest instruction's charge
constexpr uint32_t kPollEvery = 32;        // charges between two reads of a drive register

uint32_t none() {
  return 0xFFFFFFFFu;
}
uint32_t none_masked(uint32_t) {
  return 0xFFFFFFFFu;
}

// Only the drive is real; every other device has no events.
CoreUnitOps drive_only(const CoreUnitOps& real) {
  CoreUnitOps u = real;
  u.vblank_cycles_to_next = none;
  u.vblank_advance = [](uint32_t) {};
  u.vblank_service = [] {};
  u.timer_cycles_to_next_event = none_masked;
  u.timer_advance = [](uint32_t) {};
  u.dma_event_deadline = none;
  u.dma_advance = [](uint32_t) {};
  u.sio_cycles_to_next_event = none_masked;
  u.sio_event_service = [](uint32_t) {};
  u.spu_sample_event_cycles = none;
  u.spu_sample_event_service = [] {};
  return u;
}

class HeldIrqScheduleTest : public CdromTest {
 protected:
  void SetUp() override {
    CdromTest::SetUp();
    saved_ = g_core_units;
    saved_period_ = g_periodic_period;
    g_periodic_period = 0;
    write_mode2_image(dir_ / "data.bin", 20);
    write_audio_image(dir_ / "audio.bin", 40, [](uint32_t s, uint32_t f, int) { return int16_t(s * 3 + f); });
    qrtest::write_text(dir_ / "game.cue",
                       "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                       "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
    insert(dir_ / "game.cue");
  }
  void TearDown() override {
    g_core_units = saved_;
    g_periodic_period = saved_period_;
    timing_reset();
    CdromTest::TearDown();
  }

  // One frame of guest time as a polling program spends it: short charges,
  // with a drive register read every few of them. Answers the device advances
  // the frame cost.
  static uint64_t polled_frame() {
    const uint64_t before = event_device_advances();
    for (uint32_t n = 0; n < kFrameCycles / kCharge; ++n) {
      cycle_charge_pending(kCharge);
      if (n % kPollEvery == 0) (void)bus_read8(0x1F801800u);
    }
    return event_device_advances() - before;
  }

  CoreUnitOps saved_{};
  uint32_t saved_period_ = 0;
};

TEST_F(HeldIrqScheduleTest, UnacknowledgedEndOfTrackCostsNoMoreDeviceServicesPerFrame) {
  exec(0x03, {0x02});  // Play track 2 (40 sectors); its INT3 is taken and acknowledged
  g_core_units = drive_only(saved_);
  g_devices_synced_cycle = g_guest_cycles;
  g_next_event_cycle = 0;

  // While the track plays, nothing waits for an acknowledge.
  std::vector<uint64_t> playing;
  while (g_cd.playing && playing.size() < 64) playing.push_back(polled_frame());
  ASSERT_FALSE(g_cd.playing) << "the 40-sector track did not end";
  ASSERT_GE(playing.size(), 20u);
  // The end of the music posts INT4, which the program never acknowledges.
  polled_frame();
  ASSERT_EQ(irq_type(), 4);
  ASSERT_TRUE(cdrom_irq_held());

  uint64_t most_playing = 0;
  for (size_t i = 1; i + 1 < playing.size(); ++i) most_playing = std::max(most_playing, playing[i]);
  for (int f = 0; f < 4; ++f) {
    const uint64_t held = polled_frame();
    EXPECT_LE(held, most_playing + 8) << "frame " << f << " after the end; a playing frame cost at most "
                                      << most_playing;
  }
  // Once the program acknowledges, the next charge sees it (the queued reply,
  // if any, would go out at once) and the drive is quiet again.
  write_reg(3, 1, 0x1F);
  EXPECT_FALSE(cdrom_irq_held());
}

// The recheck after an access: an acknowledge written while the drive holds
// an interrupt is looked at by the very next charge, as when the held
// interrupt counted as due.
TEST_F(HeldIrqScheduleTest, AccessWhileHeldBringsTheDeadlineToTheNextCharge) {
  exec(0x03, {0x02});
  g_core_units = drive_only(saved_);
  g_devices_synced_cycle = g_guest_cycles;
  g_next_event_cycle = 0;
  while (g_cd.playing) polled_frame();
  polled_frame();
  ASSERT_TRUE(cdrom_irq_held());
  cycle_charge_pending(kCharge);
  EXPECT_GT(g_next_event_cycle, g_guest_cycles + 1) << "a held interrupt is not due";
  (void)bus_read8(0x1F801070u);  // the interrupt controller: no device changes
  EXPECT_GT(g_next_event_cycle, g_guest_cycles + 1);
  bus_write8(0x1F801800u, 1);
  EXPECT_EQ(g_next_event_cycle, g_guest_cycles + 1);
}

// What a scripted program sees of the drive: the cycle of every CD-audio
// sector and of every interrupt raised on the CPU line, with its type.
struct Seen {
  std::vector<uint64_t> sectors;
  std::vector<std::pair<uint64_t, int>> irqs;
  bool operator==(const Seen&) const = default;
};
Seen* g_seen = nullptr;

void seen_push(const int16_t*, uint32_t) {
  if (g_seen) g_seen->sectors.push_back(cycle_now());
}

// The scheduler as it was when a held interrupt counted as due at once.
uint32_t held_counts_as_due() {
  return cdrom_cycles_to_next_event(0xFFFFFFFFu);
}
int32_t never_held() {
  return 0;
}
uint64_t never_quiet(uint64_t) {
  return 0;
}

// The two schedulers a case holds against each other: the drive's held
// interrupt counted as due on every charge, or every interrupt-controller read
// bringing the devices up to now; and the register the program polls.
enum class Old { held_is_due, irq_reads_sync };

class HeldIrqEquivalenceTest : public HeldIrqScheduleTest {
 protected:
  // Runs `charges` short charges; interrupts are acknowledged `ack_after`
  // charges after they reach the line, which holds each one that long.
  Seen run_program(bool old_scheduler, uint32_t charges, uint32_t ack_after, Old old = Old::held_is_due,
                   uint32_t poll = 0x1F801800u) {
    Seen seen;
    g_seen = &seen;
    cdrom_links().cdda_ring_push = seen_push;
    g_core_units = drive_only(saved_);
    if (old_scheduler && old == Old::held_is_due) {
      g_core_units.cdrom_cycles_to_next_change = held_counts_as_due;
      g_core_units.cdrom_irq_held = never_held;
    }
    if (old_scheduler && old == Old::irq_reads_sync) g_core_units.devices_quiet_until = never_quiet;
    g_devices_synced_cycle = g_guest_cycles;
    g_next_event_cycle = 0;
    uint32_t ack_at = 0;
    for (uint32_t n = 0; n < charges; ++n) {
      cycle_charge_pending(kCharge);
      if (n % kPollEvery == 0) (void)bus_read8(poll);
      if (line_raised() && ack_at == 0) {
        seen.irqs.push_back({cycle_now(), irq_type()});
        ack_at = n + ack_after;
      }
      if (ack_at != 0 && n == ack_at) {
        clear_line();
        bus_write8(0x1F801800u, 1);
        bus_write8(0x1F801803u, 0x1F);
        ack_at = 0;
      }
    }
    g_seen = nullptr;
    return seen;
  }

  // The same program from the same drive state, with both schedulers.
  void expect_same(const std::function<void()>& start, uint32_t charges, uint32_t ack_after,
                   Old old = Old::held_is_due, uint32_t poll = 0x1F801800u) {
    const uint64_t t0 = g_guest_cycles;
    insert(dir_ / "game.cue");
    start();
    const Seen old_one = run_program(true, charges, ack_after, old, poll);
    g_guest_cycles = t0;
    g_i_stat = 0;
    insert(dir_ / "game.cue");
    start();
    const Seen new_one = run_program(false, charges, ack_after, old, poll);
    ASSERT_GE(old_one.irqs.size(), 3u);
    EXPECT_EQ(new_one.sectors, old_one.sectors);
    EXPECT_EQ(new_one.irqs, old_one.irqs);
  }
};

// Play with its reports on, each report held for a long time: the sectors
// still come at their cycle while the interrupt waits.
TEST_F(HeldIrqEquivalenceTest, PlayWithHeldReportsMatchesPerChargeStepping) {
  expect_same(
      [this] {
        write_reg(3, 1, 0x1F);
        write_reg(2, 1, 0x1F);
        exec(0x0E, {0x04});
        command(0x03, {0x02});
      },
      6000000, 300000);
}

// A read at a raised speed whose INT1 waits: the read holds for one
// real-speed period and then goes on, at the same cycle as before.
TEST_F(HeldIrqEquivalenceTest, HeldReadMatchesPerChargeStepping) {
  expect_same(
      [] {
        cdrom_set_active_divisor(4);
        write_reg(3, 1, 0x1F);
        write_reg(2, 1, 0x1F);
        command(0x02, {0x00, 0x02, 0x03});
        command(0x06);
      },
      4000000, 300000);
}

// A program polling I_STAT while the drive plays, reads or holds an
// interrupt: reads left unsynced while nothing can differ show the same
// sectors and interrupts at the same cycles as reads that each sync.
TEST_F(HeldIrqEquivalenceTest, IStatPollsDuringPlayMatchSyncedReads) {
  for (uint32_t ack_after : {200u, 300000u})
    expect_same(
        [this] {
          write_reg(3, 1, 0x1F);
          write_reg(2, 1, 0x1F);
          exec(0x0E, {0x04});
          command(0x03, {0x02});
        },
        6000000, ack_after, Old::irq_reads_sync, 0x1F801070u);
}

TEST_F(HeldIrqEquivalenceTest, IStatPollsDuringAHeldReadMatchSyncedReads) {
  for (uint32_t ack_after : {200u, 300000u})
    expect_same(
        [] {
          cdrom_set_active_divisor(4);
          write_reg(3, 1, 0x1F);
          write_reg(2, 1, 0x1F);
          command(0x02, {0x00, 0x02, 0x03});
          command(0x06);
        },
        4000000, ack_after, Old::irq_reads_sync, 0x1F801070u);
}

}  // namespace
}  // namespace cdtest
