// End to end: guest programs built by the guest kit and run by the
// interpreter read the devices as programs written for the console do:
// SPUSTAT's DMA request bits after a RAM-to-SPU transfer, the motion
// decoder's 4-bit pixels against its 8-bit ones for the same block, mirrored
// sprites as the software rasterizer draws them, and GPUSTAT's texture
// disable under GP1(09h).
#include "core/guest_exe_fixture.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/spu.h"
#include "devices/timers.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/soft_raster.h"
#include "guest/tests/console_io/console_io.h"
#include "tests/devices/mdec_four_bit.h"
#include "tests/gpu/mirrored_rects.h"

namespace {

class ConsoleIoGuest : public guestmachine::GuestExeTest {
 protected:
  bool run_program(const char* name) {
    load(name, CIO_BREAK_CODE);
    return run_child([] {
      dma_reset();
      timer_reset();
      mdec_init_tables();
      spu_reset();
      backend_set_active_table(nullptr, BACKEND_SOFTWARE);
      soft_set_scale(1);
      soft_set_native_wide(0, 0);
      gpu_reset(1);
    });
  }
  uint32_t report(uint32_t at) { return peek32(CIO_RESULTS + 4 * at); }
};

// Transfer mode 2 (DMA write) raises the write request at bit 9, mode 3 (DMA
// read) the read request at bit 8; bit 7 shows either mode. A program that
// polls bit 9 after its transfer to sound RAM goes on.
TEST_F(ConsoleIoGuest, SpuStatusShowsTheRequestOfEachTransferMode) {
  ASSERT_TRUE(run_program("spu_dma_stat.exe"));
  ASSERT_EQ(report(SPUS_R_DONE), CIO_DONE_MAGIC);
  EXPECT_EQ(report(SPUS_R_STOPPED) & 0x380u, 0u) << std::hex << report(SPUS_R_STOPPED);
  EXPECT_EQ(report(SPUS_R_DMA_IDLE), 1u);
  EXPECT_EQ(report(SPUS_R_WRITE_REQ), 1u) << "bit 9 never came up in DMA-write mode";
  EXPECT_EQ(report(SPUS_R_WRITE_STAT) & 0x3BFu, 0x2A0u) << std::hex << report(SPUS_R_WRITE_STAT);
  EXPECT_EQ(report(SPUS_R_READ_REQ), 1u) << "bit 8 never came up in DMA-read mode";
  EXPECT_EQ(report(SPUS_R_READ_STAT) & 0x3BFu, 0x1B0u) << std::hex << report(SPUS_R_READ_STAT);
}

// Every 4-bit pixel is its 8-bit byte b rounded, min(15, (b + 8) >> 4), two
// a byte with the first in the low nibble.
TEST_F(ConsoleIoGuest, MdecFourBitPixelsAreTheEightBitOnesRounded) {
  ASSERT_TRUE(run_program("mdec_round.exe"));
  ASSERT_EQ(report(MDECR_R_DONE), CIO_DONE_MAGIC);
  uint8_t eight[64], four[32];
  for (uint32_t i = 0; i < 16; ++i)
    for (uint32_t b = 0; b < 4; ++b) eight[4 * i + b] = static_cast<uint8_t>(report(MDECR_R_EIGHT + i) >> (8 * b));
  for (uint32_t i = 0; i < 8; ++i)
    for (uint32_t b = 0; b < 4; ++b) four[4 * i + b] = static_cast<uint8_t>(report(MDECR_R_FOUR + i) >> (8 * b));
  mdectest::expect_rounded_four_bit(eight, four);
}

// The mirrored rectangles of the console's recordings, with even and odd U
// (tests/gpu/mirrored_rects.h), as the software rasterizer draws them.
TEST_F(ConsoleIoGuest, MirroredRectanglesSampleAsTheConsoleDoes) {
  ASSERT_TRUE(run_program("gpu_mirror.exe"));
  ASSERT_EQ(report(MIRR_R_DONE), CIO_DONE_MAGIC);
  std::string first;
  const int bad = mirrortest::mismatches(
      [this](int x, int y) {
        const int at = y * 256 + x;
        return static_cast<uint16_t>(report(MIRR_R_PIXELS + static_cast<uint32_t>(at / 2)) >> (16 * (at & 1)));
      },
      &first);
  EXPECT_EQ(bad, 0) << first;
}

// E1 bit 11 and a textured polygon's page word reach GPUSTAT bit 15 only
// while GP1(09h) allows it.
TEST_F(ConsoleIoGuest, TextureDisableFollowsTheGp1Permission) {
  ASSERT_TRUE(run_program("gpu_tex_disable.exe"));
  ASSERT_EQ(report(TEXD_R_DONE), CIO_DONE_MAGIC);
  struct Step {
    uint32_t at, want;
    const char* what;
  } const steps[] = {{TEXD_R_E1_AFTER_RESET, 0, "E1 before any permission"},
                     {TEXD_R_E1_ALLOWED, 1, "E1 while allowed"},
                     {TEXD_R_PAGE_CLEARS, 0, "a page word without the bit clears it"},
                     {TEXD_R_PAGE_SETS, 1, "a page word with the bit sets it"},
                     {TEXD_R_E1_CLEARS, 0, "E1 without the bit"},
                     {TEXD_R_FORBIDDEN_E1, 0, "E1 while forbidden"},
                     {TEXD_R_FORBIDDEN_PAGE, 0, "a page word while forbidden"}};
  for (const Step& s : steps) EXPECT_EQ(report(s.at), s.want) << s.what;
}

}  // namespace
