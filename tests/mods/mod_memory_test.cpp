// The native interface of plug-in code: peeks, RAM, SPU and VRAM uploads with
// the ranges they refuse (changing nothing), and guest calls that put the
// caller's registers and, under a budget that held, its timing back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/bus.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "include/psx_runtime.h"
#include "content/texpack.h"
#include "mods/hooks/plugin_links.h"
#include "mods/plugin/mod_memory.h"
#include "mods/runtime/mod_state.h"
#include "support/test_support.h"

namespace {

// Guest RAM and the mod state are global, so each test starts from a default ModRuntimeState and
// puts back the first and last 64 bytes of the 2 MiB. Only those two windows are restored: a test
// that writes RAM elsewhere would leave its bytes for the tests after it.
class ModMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    mod_state() = ModRuntimeState{};
    saved_low_.assign(bus_ram_base(), bus_ram_base() + 64);
    saved_high_.assign(bus_ram_base() + 0x1FFFC0, bus_ram_base() + 0x200000);
  }
  // Runs even when an ASSERT ends the test body early, so the RAM windows are restored on that
  // path too.
  void TearDown() override {
    std::memcpy(bus_ram_base(), saved_low_.data(), saved_low_.size());
    std::memcpy(bus_ram_base() + 0x1FFFC0, saved_high_.data(), saved_high_.size());
    mod_state() = ModRuntimeState{};
  }
  std::vector<uint8_t> saved_low_, saved_high_;
};

// Both 0x80000022 and 0x80000020 fall in the word at 0x20, which reads little-endian as
// 0x44332211. A 32-bit peek ignores the low address bits. A 16-bit peek at offset 2 shifts right
// by 16 and gives 0x4433. The narrow results are masked where higher bytes of the word may remain
// above the wanted ones; offset 3 shifts by 24, so 0x44 stands alone without a mask.
TEST_F(ModMemory, PeeksReadTheAlignedWordShiftedAndZeroWhereNothingIsMapped) {
  const uint8_t word[4] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(bus_ram_base() + 0x20, word, 4);
  EXPECT_EQ(mod_peek32(0x80000022u), 0x44332211u);
  EXPECT_EQ(mod_peek16(0x80000022u) & 0xFFFFu, 0x4433u);
  EXPECT_EQ(mod_peek16(0x80000020u) & 0xFFFFu, 0x2211u);
  EXPECT_EQ(mod_peek8(0x80000023u), 0x44u) << "the word's top byte in the low bits";
  EXPECT_EQ(mod_peek8(0x80000021u) & 0xFFu, 0x22u);
  EXPECT_EQ(mod_peek16(0x1F000000u), 0u) << "nothing is mapped there";
  EXPECT_EQ(mod_peek32(0xC0000000u), 0u);
}

TEST_F(ModMemory, RamWritesLandWholeOrNotAtAll) {
  std::memset(bus_ram_base(), 0xAA, 16);
  const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  // Starting at offset 3, the pieces cover 3, then 4 to 7, then 8 and 9. The 0xAA bytes on both
  // sides show that nothing spills over.
  ASSERT_TRUE(mod_api_ram_write(0x80000003u, seven, 7)) << "a byte, a word and two bytes";
  const uint8_t want[12] = {0xAA, 0xAA, 0xAA, 1, 2, 3, 4, 5, 6, 7, 0xAA, 0xAA};
  EXPECT_EQ(std::memcmp(bus_ram_base(), want, 12), 0);
  EXPECT_TRUE(mod_api_ram_write(0x80000000u, nullptr, 0)) << "nothing to write";
  EXPECT_FALSE(mod_api_ram_write(0x80000000u, nullptr, 4));

  // The first refused write begins at 0x1FFFFC, where four of its eight bytes would still fit. A
  // copy that stopped at the end of RAM instead of refusing would turn the last four 0xAA bytes
  // into 9.
  std::memset(bus_ram_base() + 0x1FFFF8, 0xAA, 8);
  const uint8_t eight[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(mod_api_ram_write(0x801FFFFCu, eight, 8)) << "crosses the end of 2 MiB";
  EXPECT_FALSE(mod_api_ram_write(0xC0000000u, eight, 4)) << "KSEG2";
  EXPECT_FALSE(mod_api_ram_write(0x80200000u, eight, 4)) << "beyond the RAM there is";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bus_ram_base()[0x1FFFF8 + i], 0xAA) << i;
  EXPECT_TRUE(mod_api_ram_write(0x801FFFF8u, eight, 8)) << "the last 8 bytes fit";
}

TEST_F(ModMemory, UploadsRefuseWhatDoesNotFit) {
  struct Vram {
    uint32_t x, y, w, h, address;
    bool ok;
  };
  // Width and height are bounded on their own, not added to the origin: 1000 + 100 passes column
  // 1024 and is still accepted, while a width of 1025 is refused. The source counts too: 1024 x
  // 512 texels of two bytes need 1 MiB, far more than the 256 bytes left at 0x801FFF00.
  const std::vector<Vram> vram = {
      {0, 0, 0, 1, 0x80000000u, false},    {1024, 0, 1, 1, 0x80000000u, false},
      {0, 512, 1, 1, 0x80000000u, false},  {0, 0, 1, 1, 0x80000002u, false},
      {0, 0, 1025, 1, 0x80000000u, false}, {0, 0, 1024, 512, 0x801FFF00u, false},
      {1000, 0, 100, 1, 0x80000000u, true}, {0, 0, 4, 2, 0x80000000u, true},
  };
  for (const Vram& c : vram)
    EXPECT_EQ(mod_api_vram_upload(c.x, c.y, c.w, c.h, c.address), c.ok)
        << c.x << "," << c.y << " " << c.w << "x" << c.h << " from " << std::hex << c.address;

  struct Spu {
    uint32_t spu, guest, count;
    bool ok;
  };
  // The end of the range may touch the limit but not pass it: 0x7FFF8 + 8 is exactly 0x80000,
  // while 0x7FFF4 + 8 is 0x80004. The guest address and the count must also be multiples of 4.
  const std::vector<Spu> spu = {
      {0x7FFF8u, 0x80000000u, 8, true},  {0x80000u, 0x80000000u, 8, false},
      {0x7FFF4u, 0x80000000u, 8, false}, {0u, 0x80000002u, 8, false},
      {0u, 0x80000000u, 6, false},       {0u, 0x80000000u, 0x80004u, false},
      {0u, 0x801FFFFCu, 8, false},
  };
  for (const Spu& c : spu)
    EXPECT_EQ(mod_api_spu_upload(c.spu, c.guest, c.count, true), c.ok) << std::hex << c.spu << " " << c.guest;
}

TEST_F(ModMemory, AVramUploadDrawsTheGuestTexels) {
  gpu_reset(1);
  const uint16_t texels[4] = {0x1111, 0x2222, 0x3333, 0x4444};
  std::memcpy(bus_ram_base() + 0x20, texels, sizeof texels);
  ASSERT_TRUE(mod_api_vram_upload(100, 50, 2, 2, 0x80000020u));
  const uint16_t* vram = gpu_vram_pointer();
  ASSERT_NE(vram, nullptr);
  // VRAM is indexed as rows of 1024 halfwords. The source is packed with no gap between rows, so
  // with a width of 2 the third texel starts row 51.
  EXPECT_EQ(vram[50 * 1024 + 100], 0x1111);
  EXPECT_EQ(vram[50 * 1024 + 101], 0x2222);
  EXPECT_EQ(vram[51 * 1024 + 100], 0x3333);
  EXPECT_EQ(vram[51 * 1024 + 101], 0x4444);
  gpu_reset(1);
}

TEST_F(ModMemory, AGuestCallPutsTheCallersRegistersBack) {
  CpuContext ctx{};
  // A different value in each register makes a swapped or missed restore visible, not just a
  // cleared one.
  for (uint32_t i = 0; i < 32; ++i) ctx.gpr[i] = 0x100 + i;
  ctx.pc = 0x80010000u;
  ctx.hi = 7;
  ctx.lo = 8;
  ctx.hilo_ready_cycle = 1234;
  ctx.delay_cursor = 3;
  const uint64_t cycles = g_guest_cycles;
  // Starts at a value that is neither 0 nor 1, so the later check for 0 proves the call stored its
  // answer.
  int tripped = -1;
  uint64_t used = 99;
  // With no BIOS backend running guest code the answer is register 2 as the
  // call's arguments left it.
  const uint32_t r = mod_api_call_guest_ex(&ctx, 0x80020000u, 0x80030000u, 1, 2, 3, 4, 1u << 20, &tripped, &used);
  EXPECT_EQ(r, 0x102u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(ctx.gpr[i], 0x100 + i) << i;
  EXPECT_EQ(ctx.pc, 0x80010000u);
  EXPECT_EQ(ctx.hi, 7u);
  EXPECT_EQ(ctx.lo, 8u);
  EXPECT_EQ(ctx.hilo_ready_cycle, 1234u);
  EXPECT_EQ(ctx.delay_cursor, 3);
  EXPECT_EQ(tripped, 0) << "the budget held";
  EXPECT_EQ(g_guest_cycles, cycles);
  // Register 2 was put back by the first call, so this one returns 0x102 again. A null context
  // gives 0.
  EXPECT_EQ(mod_api_call_guest(&ctx, 0x80020000u, 0x80030000u, 1, 2, 3, 4), 0x102u);
  EXPECT_EQ(mod_api_call_guest(nullptr, 0x80020000u, 0x80030000u, 1, 2, 3, 4), 0u);
}

TEST_F(ModMemory, DumpingSwitchesOnlyWithAPackOpen) {
  // The session is global, so one left open elsewhere would make the refusal below fail.
  texpack_session_close();
  EXPECT_FALSE(mod_hd_set_dump(true)) << "no pack";
  qrtest::TempDir pack;
  std::filesystem::create_directories(pack / "replacements");
  std::filesystem::create_directories(pack / "dumps");
  char error[512] = {};
  ASSERT_TRUE(texpack_session_open(pack.path().string().c_str(), 1, 0, error, sizeof error)) << error;
  EXPECT_TRUE(mod_hd_set_dump(true));
  HdDiag d{};
  hd_diag(&d);
  EXPECT_EQ(d.dump, 1);
  EXPECT_TRUE(mod_hd_set_dump(false));
  hd_diag(&d);
  EXPECT_EQ(d.dump, 0);
  // Closed before the temporary directory goes out of scope, so the session does not outlive the
  // pack's folder.
  texpack_session_close();
}

}  // namespace
