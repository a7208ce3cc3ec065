// End to end: a guest program built by the guest kit and run by the
// interpreter issues Setloc and ReadN through the CD-ROM registers, takes the
// interrupts, and moves the sectors of a disc made by the disc builder into
// RAM with DMA channel 3.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/psxexe.h"
#include "core2/core2_fixture.h"
#include "devices/cdrom.h"
#include "devices/disc_access.h"
#include "devices/dma.h"
#include "devices/timers.h"
#include "devices/disc_fixture.h"
#include "guest/tests/cdrom/cdrom_read.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

class CdromGuestRead : public core2test::CoreTest {
 protected:
  uint8_t* saved_ram = nullptr;
  uint8_t* shared_ram = nullptr;
  qrtest::TempDir dir;
  uint32_t entry = 0, sp = 0, gp = 0, break_pc = 0;

  void SetUp() override {
    // The run happens in a child process (a hang ends there, not in the test
    // program); guest RAM is shared so that the parent can check it.
    saved_ram = g_ram_base;
    void* m = mmap(nullptr, BUS_RAM_BUFFER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    shared_ram = static_cast<uint8_t*>(m);
    g_ram_base = shared_ram;
    CoreTest::SetUp();

    std::string msg;
    const PsxExeImage img = psxexe_load_file(qrtest::guest_program("cdrom_read.exe").string(), msg);
    ASSERT_TRUE(img.valid) << msg;
    const uint32_t load = psxexe_header_word(img.header, kPsxExeLoadAddressOffset);
    std::memcpy(g_ram_base + (load & 0x1FFFFF), img.payload.data(), img.payload.size());
    entry = psxexe_header_word(img.header, kPsxExeEntryOffset);
    gp = psxexe_header_word(img.header, kPsxExeGpOffset);
    sp = psxexe_header_word(img.header, kPsxExeStackOffset);
    const uint32_t brk = mips::brk(CDREAD_BREAK_CODE << 10);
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

  // Runs the program in a child until its final break; true when it got there.
  bool run_program(const fs::path& disc) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(300);
      dma_reset();
      timer_reset();
      cdrom_links() = cdrom_links_default();
      cdrom_init(disc.c_str());
      g_overlay_region_floor = 0x10000;  // interpret the whole program inline
      g_next_event_cycle = 0;
      ctx.gpr[mips::sp] = sp ? sp : 0x801FFF00u;
      ctx.gpr[mips::gp] = gp;
      ctx.cop0[COP0_SR] = 0;  // interrupts are polled, not taken as exceptions
      core2test::run_guest(&ctx, entry, break_pc);
      _exit(g_last_stop_pc == break_pc ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
