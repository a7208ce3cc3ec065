// End to end: a guest program built by the guest kit and run by the
// interpreter starts a CD-ROM transfer while the drive's buffer holds no
// sector and an MDEC-out transfer with nothing decoded, and busy-waits on
// each channel's CHCR as programs do. Both must complete, with zeros for the
// words nothing held, and raise their DMA interrupt flags.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "app/psxexe.h"
#include "core2/core2_fixture.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/timers.h"
#include "guest/tests/dma_empty/dma_empty.h"
#include "support/test_support.h"

namespace {

class DmaEmptyGuest : public core2test::CoreTest {
 protected:
  uint8_t* saved_ram = nullptr;
  uint8_t* shared_ram = nullptr;
  uint32_t entry = 0, sp = 0, gp = 0, break_pc = 0;

  void SetUp() override {
    // The run happens in a child (a hang ends there); guest RAM is shared so
    // that the parent can read the report.
    saved_ram = g_ram_base;
    void* m = mmap(nullptr, BUS_RAM_BUFFER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    shared_ram = static_cast<uint8_t*>(m);
    g_ram_base = shared_ram;
    CoreTest::SetUp();
    std::string msg;
    const PsxExeImage img = psxexe_load_file(qrtest::guest_program("dma_empty.exe").string(), msg);
    ASSERT_TRUE(img.valid) << msg;
    const uint32_t load = psxexe_header_word(img.header, kPsxExeLoadAddressOffset);
    std::memcpy(g_ram_base + (load & 0x1FFFFF), img.payload.data(), img.payload.size());
    entry = psxexe_header_word(img.header, kPsxExeEntryOffset);
    gp = psxexe_header_word(img.header, kPsxExeGpOffset);
    sp = psxexe_header_word(img.header, kPsxExeStackOffset);
    const uint32_t brk = mips::brk(DMAE_BREAK_CODE << 10);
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

  bool run_program() {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(300);
      dma_reset();
      timer_reset();
      mdec_init_tables();
      cdrom_links() = cdrom_links_default();
      cdrom_init(nullptr);  // no disc: nothing will ever fill the buffer
      g_overlay_region_floor = 0x10000;  // interpret the whole program inline
      g_next_event_cycle = 0;
      ctx.gpr[mips::sp] = sp ? sp : 0x801FFF00u;
      ctx.gpr[mips::gp] = gp;
      ctx.cop0[COP0_SR] = 0;
      core2test::run_guest(&ctx, entry, break_pc);
      _exit(g_last_stop_pc == break_pc ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  uint32_t report(int at) { return peek32(DMAE_BLOCK_ADDR + 4 * at); }
};

TEST_F(DmaEmptyGuest, TransfersWithNothingToMoveCompleteAndInterrupt) {
  ASSERT_TRUE(run_program());
  ASSERT_EQ(report(DMAE_FINISHED), DMAE_FINISHED_MAGIC);
  struct Channel {
    const char* name;
    int at;
    uint32_t flag;
  } channels[] = {{"CD-ROM", 0, 1u << 27}, {"MDEC out", DMAE_MDEC, 1u << 25}};
  for (const Channel& c : channels) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report(c.at + DMAE_DONE), 1u) << "the CHCR busy-wait gave up";
    EXPECT_EQ(report(c.at + DMAE_CHCR) & 0x01000000u, 0u);
    EXPECT_EQ(report(c.at + DMAE_DICR) & c.flag, c.flag) << std::hex << report(c.at + DMAE_DICR);
    EXPECT_EQ(report(c.at + DMAE_DICR) & 0x80000000u, 0x80000000u) << "master flag";
    EXPECT_EQ(report(c.at + DMAE_ISTAT) & 8u, 8u) << "DMA interrupt line";
    EXPECT_EQ(report(c.at + DMAE_NONZERO), 0u) << "what nothing held arrives as zeros";
  }
}

}  // namespace
