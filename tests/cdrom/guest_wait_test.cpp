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
#include "core2/core2_fixture.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/timers.h"
#include "guest/tests/cdrom/cd_wait.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kFrames = 30;
constexpr uint32_t kAdvancesAddr = CDWAIT_BLOCK_ADDR + 0x40;  // the child's count, for the parent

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
  uint64_t advances_per_frame(uint8_t command) {
    poke32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_COMMAND, command);
    poke32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_FRAMES, kFrames);
    poke32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_SEEN, 0);
    poke32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_DONE, 0);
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
      ctx.gpr[mips::sp] = sp ? sp : 0x801FFF00u;
      ctx.gpr[mips::gp] = gp;
      ctx.cop0[COP0_SR] = 0;  // interrupts are polled, not taken as exceptions
      const uint64_t before = event_device_advances();
      core2test::run_guest(&ctx, entry, break_pc);
      poke32(kAdvancesAddr, static_cast<uint32_t>(event_device_advances() - before));
      _exit(g_last_stop_pc == break_pc ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    if (peek32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_DONE) != CDWAIT_DONE_MAGIC) return 0;
    if (peek32(CDWAIT_BLOCK_ADDR + 4 * CDWAIT_SEEN) != kFrames) return 0;
    return peek32(kAdvancesAddr) / kFrames;
  }
};

TEST_F(CdromGuestWait, UnacknowledgedDriveInterruptCostsNoDeviceServicesPerInstruction) {
  const uint64_t quiet = advances_per_frame(0);
  ASSERT_GT(quiet, 0u) << "the program did not finish its wait";
  const uint64_t held = advances_per_frame(0x01);  // GetStat: its INT3 stays unacknowledged
  ASSERT_GT(held, 0u) << "the program did not finish its wait";
  // A frame is some 564,000 cycles; serviced on every charge it would cost
  // about a hundred thousand advances.
  EXPECT_LE(held, quiet + quiet / 10 + 16) << "with a quiet drive a frame costs " << quiet;
}

}  // namespace
