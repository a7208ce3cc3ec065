// A mod's shaded textured triangle built in a mod allocation draws from the
// texture bank it names, through the GPU's command execution and the OpenGL
// renderer; the same command elsewhere draws from VRAM, and the software
// renderer, which has no banks, leaves such a polygon out.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/bus.h"

#include "gl_draw_fixture.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "mods/runtime/texture_banks.h"

using namespace gldraw;

namespace {

constexpr uint16_t kVramRed = 0x001F, kBankGreen = 0x03E0;

// A 15-bit page at (768, 0) of plain red, drawn from by a raw-texture
// triangle (no modulation) over (x, 0)-(x + 32, 32); bank `bank`.
std::vector<uint32_t> triangle(uint32_t bank, int x = 0) {
  const uint32_t page = (12u | 2u << 7) << 16;
  return {0x35808080u,
          vtx(x, 0),
          0,
          (bank & 0xFF) << 24 | 0x808080u,
          vtx(x + 32, 0),
          page | 31,
          (bank >> 8) << 24 | 0x808080u,
          vtx(x, 32),
          31u << 8};
}

class GlTextureBankDraw : public GlDrawTest {
 protected:
  void SetUp() override {
    mod_texture_banks_reset();
    used_ = g_mod_region_8m_used;
  }
  // The allocations' room in the mod region goes back too: save states carry it.
  void TearDown() override {
    gpu_set_next_source_addr(0xFFFFFFFFu);
    mod_texture_banks_reset();
    if (g_mod_region_8m && g_mod_region_8m_used > used_)
      std::memset(g_mod_region_8m + used_, 0, g_mod_region_8m_used - used_);
    g_mod_region_8m_used = used_;
    GlDrawTest::TearDown();
  }
  uint32_t used_ = 0;
  void red_page() {
    gp0_write(0xA0000000);
    gp0_write(vtx(768, 0));
    gp0_write((32u << 16) | 32u);
    for (int i = 0; i < 32 * 32 / 2; ++i) gp0_write(uint32_t(kVramRed) << 16 | kVramRed);
  }
  void draw_from(uint32_t source, uint32_t bank) {
    gpu_set_next_source_addr(source);
    for (uint32_t w : triangle(bank)) gp0_write(w);
    gpu_set_next_source_addr(0xFFFFFFFFu);
  }
};

TEST_F(GlTextureBankDraw, ATriangleInAnAllocationShowsItsBanksTexels) {
  open(1);
  if (IsSkipped()) return;
  // A bank stands in for the whole of VRAM: the page's texels sit where they would there.
  const std::vector<uint16_t> green(1024 * 512, kBankGreen);
  ASSERT_TRUE(mod_texture_bank_define(0x0101, 1024, 512, green.data()));
  const uint32_t a = mod_alloc_register(64, 16);
  ASSERT_NE(a, 0u);
  red_page();
  draw_from(a, 0x0101);
  EXPECT_EQ(gl_vram()[4 * 1024 + 4] & 0x7FFF, kBankGreen) << "the bank's texels";
  // The same triangle from outside every allocation draws from VRAM.
  gp0({0x02000000, vtx(0, 0), (64u << 16) | 64u});
  draw_from(0x00001000u, 0x0101);
  EXPECT_EQ(gl_vram()[4 * 1024 + 4] & 0x7FFF, kVramRed);
  // An undefined bank is not drawn at all.
  gp0({0x02000000, vtx(0, 0), (64u << 16) | 64u});
  draw_from(a, 0x0202);
  EXPECT_EQ(gl_vram()[4 * 1024 + 4], 0);
}

void software_stream() {
  const uint32_t a = mod_alloc_register(40, 4);
  gp0_write(0xA0000000);
  gp0_write(vtx(768, 0));
  gp0_write((32u << 16) | 32u);
  for (int i = 0; i < 32 * 32 / 2; ++i) gp0_write(uint32_t(kVramRed) << 16 | kVramRed);
  gpu_set_next_source_addr(a);
  for (uint32_t w : triangle(0x0001)) gp0_write(w);  // names bank 1: left out
  gpu_set_next_source_addr(a);
  for (uint32_t w : triangle(0, 100)) gp0_write(w);  // names no bank: from VRAM
  gpu_set_next_source_addr(0xFFFFFFFFu);
}

TEST_F(GlTextureBankDraw, TheSoftwareRendererLeavesBankPolygonsOut) {
  const std::vector<uint16_t> green(64 * 64, kBankGreen);
  ASSERT_TRUE(mod_texture_bank_define(1, 64, 64, green.data()));
  const std::vector<uint16_t> vram = soft_run(software_stream);
  EXPECT_EQ(vram[4 * 1024 + 4], 0) << "the bank triangle is not drawn";
  EXPECT_EQ(vram[4 * 1024 + 104] & 0x7FFF, kVramRed) << "the bank-0 triangle is drawn from VRAM";
}

}  // namespace
