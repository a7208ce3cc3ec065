// End to end: a guest program run by the interpreter waits for VBlanks while
// the drive holds an interrupt it never acknowledges (a program whose own
// handling does not reach the drive). The wait must cost the scheduler what
// the same wait costs with a quiet drive: counted as device advances per
// guest frame, not timed.
#include "core/events.h"
#include "core/units.h"
#include "core/guest_exe_fixture.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/timers.h"
#include "guest/tests/cdrom/cd_wait.h"

namespace {

constexpr uint32_t kFrames = 30;
constexpr uint32_t kAdvancesAddr = CDWAIT_BLOCK_ADDR + 0x40;  // the child's counts, for the parent
constexpr uint32_t kCyclesAddr = CDWAIT_BLOCK_ADDR + 0x44;

// What the program saw: its VBlank polls, and the guest cycle of its end.
struct Outcome {
  uint64_t advances_per_frame = 0;
  uint32_t polls = 0, end_cycle_low = 0;
};

uint64_t never_quiet(uint64_t) {
  return 0;
}

class CdromGuestWait : public guestmachine::GuestExeTest {
 protected:
  void SetUp() override {
    GuestExeTest::SetUp();
    if (HasFatalFailure()) return;
    load("cd_wait.exe", CDWAIT_BREAK_CODE);
  }

  // Runs the program in a child until its final break, sending `command`
  // first; answers the device advances per VBlank waited, or 0 on failure.
  Outcome run_wait(uint8_t command, bool always_sync = false) {
    poke32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_COMMAND, command);
    poke32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_FRAMES, kFrames);
    poke32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_SEEN, 0);
    poke32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_DONE, 0);
    poke32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_POLLS, 0);
    poke32(kAdvancesAddr, 0);
    uint64_t before = 0;
    const bool stopped = run_child(
        [&] {
          dma_reset();
          timer_reset();
          cdrom_links() = cdrom_links_default();
          cdrom_init("/nonexistent/no-disc.bin");
          if (always_sync) g_core_units.devices_quiet_until = never_quiet;
          before = event_device_advances();
        },
        [&] {
          poke32(kAdvancesAddr, static_cast<uint32_t>(event_device_advances() - before));
          poke32(kCyclesAddr, static_cast<uint32_t>(g_guest_cycles));
        });
    Outcome o;
    if (!stopped) return o;
    if (peek32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_DONE) != CDWAIT_DONE_MAGIC) return o;
    if (peek32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_SEEN) != kFrames) return o;
    o.advances_per_frame = peek32(kAdvancesAddr) / kFrames;
    o.polls = peek32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_POLLS);
    o.end_cycle_low = peek32(kCyclesAddr);
    return o;
  }
};

TEST_F(CdromGuestWait, UnacknowledgedDriveInterruptCostsNoDeviceServicesPerInstruction) {
  const uint64_t quiet = run_wait(0).advances_per_frame;
  ASSERT_GT(quiet, 0u) << "the program did not finish its wait";
  const uint64_t held = run_wait(0x01).advances_per_frame;  // GetStat: its INT3 stays unacknowledged
  ASSERT_GT(held, 0u) << "the program did not finish its wait";
  // A frame is some 564,000 cycles; serviced on every charge it would cost
  // about a hundred thousand advances.
  EXPECT_LE(held, quiet + quiet / 10 + 16) << "with a quiet drive a frame costs " << quiet;
}

// The polling loop reads I_STAT on every turn; with the devices quiet those
// reads leave the devices where they stand until an event is due. What the
// program sees (its poll count, the cycle it ends at) is the same as when
// every read brings them up to now, and the reads cost far fewer advances.
TEST_F(CdromGuestWait, QuietDevicesPolledThroughIStatSeeTheSameAsWithEveryReadSynced) {
  for (uint8_t command : {uint8_t{0}, uint8_t{0x01}}) {
    const Outcome lazy = run_wait(command);
    const Outcome synced = run_wait(command, true);
    ASSERT_GT(synced.polls, 0u) << "the program did not finish its wait";
    EXPECT_EQ(lazy.polls, synced.polls) << "command " << int(command);
    EXPECT_EQ(lazy.end_cycle_low, synced.end_cycle_low) << "command " << int(command);
    EXPECT_LT(lazy.advances_per_frame * 20, synced.advances_per_frame)
        << "a frame cost " << lazy.advances_per_frame << " advances, " << synced.advances_per_frame
        << " with every read synced";
  }
}

}  // namespace
