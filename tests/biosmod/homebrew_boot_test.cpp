// A 512 KiB homebrew ROM with the stock layout boots under the scheduler
// through its generated module: ROM code copies the kernel and the shell into
// RAM, calls both (the shell calls the kernel back), and stores a marker built
// from their results; every step runs as a hit of the module's table, and the
// kernel's compiled functions pass the kernel-bless test.
#include <cstring>
#include <string>
#include <vector>

#include "core/pages.h"
#include "core2/core2_fixture.h"
#include "overlay/biosmod.h"
#include "support/test_support.h"

extern "C" {
extern const BiosModule* const fx_homebrew_rom_bios_modules[];
}

namespace {

class HomebrewBoot : public core2test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    const std::string rom = qrtest::build_path("generated/fixtures/homebrew_rom.bin").string();
    load_bios_image(rom.c_str());
    const BiosModule* m = fx_homebrew_rom_bios_modules[0];
    ASSERT_NE(m, nullptr);
    const BiosImageDescriptor& d = *m->descriptor;
    g_active_bios_image = d;
    const KernelBlessSource src = {
        m->block_spans,  m->block_span_count, m->kernel_patch_ranges, m->kernel_patch_range_count,
        d.kbless_ram_lo, d.kbless_ram_hi,     d.kbless_rom_off,       g_bios_rom};
    kernel_bless_source_set(&src);
    ExecBackendFake f{};
    f.enter_exception = m->enter_exception;
    f.call = m->call;
    exec_backend_fake_set(&f);
    // As start-up does before the BIOS runs: the game's text is registered,
    // and the shell's RAM window lies inside it, holding other code.
    static const uint8_t game_text[0x20000] = {};
    ram_code_image_register(0x20000, game_text, sizeof game_text);
    g_dispatch_static_hits = 0;
    ctx.pc = 0xBFC00000u;
    ctx.cop0[COP0_SR] = 0x00400000;
  }
  void TearDown() override {
    // No game text for the tests that follow (the registration has no undo).
    static const uint8_t none[4] = {};
    ram_code_image_register(0x1FF000, none, sizeof none);
    exec_backend_fake_set(nullptr);
    kernel_bless_source_set(nullptr);
    g_active_bios_image = BiosImageDescriptor{};
    CoreTest::TearDown();
  }
};

TEST_F(HomebrewBoot, RunsThroughItsGeneratedCodeToTheMarkerStore) {
  // The module describes the image the bus holds.
  EXPECT_EQ(fx_homebrew_rom_bios_modules[0]->descriptor->image_wordsum, g_bios_word_sum);
  EXPECT_EQ(fx_homebrew_rom_bios_modules[0]->descriptor->size, 0x80000u);

  sched_run(&ctx);

  uint32_t marker = 0;
  std::memcpy(&marker, g_ram_base + 0x9000, 4);
  EXPECT_EQ(marker, 0x600DB007u);
  // ROM entry, kernel 0x500, ROM return label, shell entry, kernel 0x540,
  // shell return label, ROM return label: seven table hits, nothing else.
  EXPECT_EQ(g_dispatch_static_hits, 7u);
  KernelBlessStats st{};
  kernel_bless_stats(&st);
  EXPECT_EQ(st.native_hits, 2u) << "both kernel functions ran compiled";
  EXPECT_EQ(st.mismatch, 0u);
  EXPECT_EQ(ctx.pc, 0u);
}

}  // namespace
