// End to end: a guest program built by the guest kit and run by the
// interpreter starts a CD-ROM transfer while the drive's buffer holds no
// sector and an MDEC-out transfer with nothing decoded, and busy-waits on
// each channel's CHCR as programs do. Both must complete, with zeros for the
// words nothing held, and raise their DMA interrupt flags.
#include "guest/tests/dma_empty/dma_empty.h"

#include "core/guest_exe_fixture.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/timers.h"

namespace {

class DmaEmptyGuest : public guestmachine::GuestExeTest {
 protected:
  void SetUp() override {
    GuestExeTest::SetUp();
    load("dma_empty.exe", DMAE_BREAK_CODE);
  }
  bool run_program() {
    return run_child([] {
      dma_reset();
      timer_reset();
      mdec_init_tables();
      cdrom_links() = cdrom_links_default();
      cdrom_init(nullptr);  // no disc: nothing will ever fill the buffer
    });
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
