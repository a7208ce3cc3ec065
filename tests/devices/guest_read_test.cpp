// End to end: a guest program built by the guest kit and run by the
// interpreter issues Setloc and ReadN through the CD-ROM registers, takes the
// interrupts, and moves the sectors of a disc made by the disc builder into
// RAM with DMA channel 3.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/guest_exe_fixture.h"
#include "devices/cdrom.h"
#include "devices/disc_access.h"
#include "devices/disc_fixture.h"
#include "devices/dma.h"
#include "devices/timers.h"
#include "guest/tests/cdrom/cdrom_read.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

class CdromGuestRead : public guestmachine::GuestExeTest {
 protected:
  qrtest::TempDir dir;

  void SetUp() override {
    GuestExeTest::SetUp();
    load("cdrom_read.exe", CDREAD_BREAK_CODE);
  }

  // Runs the program against the disc; true when it got to its final break.
  bool run_program(const fs::path& disc) {
    return run_child([&] {
      dma_reset();
      timer_reset();
      cdrom_links() = cdrom_links_default();
      cdrom_init(disc.c_str());
    });
  }
};

TEST_F(CdromGuestRead, ReadsAFileOfABuiltDiscIntoRam) {
  const fs::path bin = dir / "disc.bin";
  const fs::path exe = qrtest::guest_program("checksum.exe");
  const std::string cmd = "'" + qrtest::build_path("tools/discbuild/disc-build").string() + "' --exe '" + exe.string() +
                          "' --out '" + bin.string() + "' --sectors 300 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The same disc as a MODE1/2352 track: the drive takes each sector's user
  // data from byte 16, after the header, where Mode 2 has its subheader.
  ASSERT_TRUE(disctest::write_mode1_copy(bin, dir / "mode1.bin", dir / "mode1.cue"));

  for (const fs::path& disc : {bin, dir / "mode1.cue"}) {
    SCOPED_TRACE(disc.filename().string());
    // Where the builder put the file, found on the host side.
    DiscImage* image = disc_open(disc.c_str());
    ASSERT_NE(image, nullptr);
    IsoEntry e;
    ASSERT_TRUE(iso_lookup_path(image, "EXE/MAIN.EXE", &e));
    disc_close(image);
    const std::vector<uint8_t> want = qrtest::read_file(exe);
    ASSERT_EQ(e.size, want.size());
    const uint32_t sectors = (e.size + 2047) / 2048;
    ASSERT_LE(sectors, 64u);

    const uint32_t dest = 0x80100000u;
    std::memset(g_ram_base + (CDREAD_BLOCK_ADDR & 0x1FFFFF), 0, 4 * 8);
    poke32(CDREAD_BLOCK_ADDR + 4 * CDREAD_LBA, e.lba);
    poke32(CDREAD_BLOCK_ADDR + 4 * CDREAD_SECTORS, sectors);
    poke32(CDREAD_BLOCK_ADDR + 4 * CDREAD_DEST, dest);
    std::memset(g_ram_base + (dest & 0x1FFFFF), 0xEE, sectors * 2048);

    ASSERT_TRUE(run_program(disc));
    EXPECT_EQ(peek32(CDREAD_BLOCK_ADDR + 4 * CDREAD_DONE), CDREAD_DONE_MAGIC);
    EXPECT_EQ(peek32(CDREAD_BLOCK_ADDR + 4 * CDREAD_INT1), sectors);
    EXPECT_EQ(peek32(CDREAD_BLOCK_ADDR + 4 * CDREAD_OTHER), 5u);  // Setmode, Setloc, ReadN, Pause and its INT2
    EXPECT_EQ(peek32(CDREAD_BLOCK_ADDR + 4 * CDREAD_LAST_STAT), 0x22u);
    EXPECT_EQ(std::memcmp(g_ram_base + (dest & 0x1FFFFF), want.data(), want.size()), 0);
  }
}

}  // namespace
