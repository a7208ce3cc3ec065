// End to end: a guest program run by the interpreter waits for VBlanks while
// the drive holds an interrupt it never acknowledges (a program whose own
// handling does not reach the drive). The wait must cost the scheduler what
// the same wait costs with a quiet drive: counted as device advances per
// guest frame, not timed.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "app/psxexe.h"
#include "core/events.h"
#include "core/units.h"
#include "core2/core2_fixture.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/timers.h"
#include "guest/tests/cdrom/cd_wait.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kFrames = 30;
constexpr uint32_t kAdvancesAddr = CDWAIT_BLOCK_ADDR + 0x40;  // the child's counts, for the parent
constexpr uint32_t kCyclesAddr = CDWAIT_BLOCK_ADDR + 0x44;

// What the program saw: its VBlank polls, and the guest cycle of its end.
struct Outcome {
  uint64_t advances_per_frame = 0;
  uint32_t polls = 0, end_cycle_low = 0;
};

int32_t never_quiet(uint32_t) {
  return 0;
}

class CdromGuestWait : public core2test::CoreTest {
 protected:
  uint8_t* saved_ram = nullptr;
  uint8_t* shared_ram = nullptr;
  uint32_t entry = 0, sp = 0, gp = 0, break_pc = 0;

  void SetUp() override {
    saved_ram = g_ram_base;
    void* m = mmap(nullptr, BUS_RAM_BUFFER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    shared_ram = static_cast<uint8_t*>(m);
    g_ram_base = shared_ram;
    CoreTest::SetUp();
    std::string msg;
    const PsxExeImage img = psxexe_load_file(qrtest::guest_program("cd_wait.exe").string(), msg);
    ASSERT_TRUE(img.valid) << msg;
    const uint32_t load = psxexe_header_word(img.header, kPsxExeLoadAddressOffset);
    std::memcpy(g_ram_base + (load & 0x1FFFFF), img.payload.data(), img.payload.size());
    entry = psxexe_header_word(img.header, kPsxExeEntryOffset);
    gp = psxexe_header_word(img.header, kPsxExeGpOffset);
    sp = psxexe_header_word(img.header, kPsxExeStackOffset);
    const uint32_t brk = mips::brk(CDWAIT_BREAK_CODE << 10);
    for (size_t off = 0; off + 4 <= img.payload.size(); off += 4) {
      uint32_t w;
      std::memcpy(&w, img.payload.data() + off, 4);
      if (w == brk) break_pc = load + uint32_t(off);
    }
    ASSERT_NE(break_pc, 0u) << "the program's final break";
  }

  void TearDown() override {
    CoreTest::TearDown();
    g_ram_base = saved_ram;
    if (shared_ram) munmap(shared_ram, BUS_RAM_BUFFER_SIZE);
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
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(300);
      dma_reset();
      timer_reset();
      cdrom_links() = cdrom_links_default();
      cdrom_init("/nonexistent/no-disc.bin");
      g_overlay_region_floor = 0x10000;  // interpret the whole program inline
      g_next_event_cycle = 0;
      if (always_sync) g_core_units.devices_timing_quiet = never_quiet;
      ctx.gpr[mips::sp] = sp ? sp : 0x801FFF00u;
      ctx.gpr[mips::gp] = gp;
      ctx.cop0[COP0_SR] = 0;  // interrupts are polled, not taken as exceptions
      const uint64_t before = event_device_advances();
      core2test::run_guest(&ctx, entry, break_pc);
      poke32(kAdvancesAddr, static_cast<uint32_t>(event_device_advances() - before));
      poke32(kCyclesAddr, static_cast<uint32_t>(g_guest_cycles));
      _exit(g_last_stop_pc == break_pc ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return o;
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
        << "a frame cost " << lazy.advances_per_frame << " advances, " << synced.advances_per_frame << " with every read synced";
  }
}

}  // namespace
