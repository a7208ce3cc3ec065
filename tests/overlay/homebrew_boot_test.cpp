// A 512 KiB homebrew ROM with the stock layout boots under the scheduler
// through its generated module: ROM code copies the kernel and the shell into
// RAM, calls both (the shell calls the kernel back), and stores a marker built
// from their results; every step runs as a hit of the module's table, and the
// kernel's compiled functions pass the kernel-bless test.
#include <cstring>
#include <string>
#include <vector>

#include "core/interp.h"
#include "core/pages.h"
#include "core/guest_machine_fixture.h"
#include "overlay/biosmod.h"
#include "support/test_support.h"

extern "C" {
extern const BiosModule* const fx_homebrew_rom_bios_modules[];
}

namespace {

class HomebrewBoot : public guestmachine::CoreTest {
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
  KernelBlessStats before{};
  kernel_bless_stats(&before);  // the counters outlive a reset: earlier boots' hits stay in them

  sched_run(&ctx);

  uint32_t marker = 0;
  std::memcpy(&marker, g_ram_base + 0x9000, 4);
  EXPECT_EQ(marker, 0x600DB007u);
  // ROM entry, kernel 0x500, ROM return label, shell entry, kernel 0x540,
  // shell return label, ROM return label: seven table hits, nothing else.
  EXPECT_EQ(g_dispatch_static_hits, 7u);
  KernelBlessStats st{};
  kernel_bless_stats(&st);
  EXPECT_EQ(st.native_hits - before.native_hits, 2u) << "both kernel functions ran compiled";
  EXPECT_EQ(st.mismatch, 0u);
  EXPECT_EQ(ctx.pc, 0u);
}

// The reference: every instruction interpreted, ROM words included, with the
// devices caught up at each transfer as the generated code's safe points do.
void interpret(CpuContext* ctx, uint32_t pc, uint32_t stop) {
  for (uint64_t steps = 0; pc != 0 && pc != stop; ++steps) {
    ASSERT_LT(steps, 10'000'000u) << "the run does not end";
    const uint32_t phys = pc & 0x1FFFFFFFu;
    uint32_t w;
    std::memcpy(&w, g_ram_base + (phys < 0x800000 ? phys & g_ram_mask : phys & 0x7FFFFCu), 4);
    uint32_t next = 0;
    if (interp_step(ctx, pc, w, &next) == 0) {
      pc = next;
      continue;
    }
    pc = ctx->pc;
    if (pc != 0 && pc != stop) {
      dispatch_interp_safepoint(ctx, pc, SAFEPOINT_KIND_TRANSFER);
      if (ctx->pc != 0) pc = ctx->pc;
    }
  }
  ctx->pc = pc == stop ? 0 : pc;
}
void interpret_enter(CpuContext* ctx, uint32_t pc) {
  interpret(ctx, pc, 0);
}
void interpret_call(CpuContext* ctx, uint32_t pc, uint32_t ret) {
  interpret(ctx, pc, ret);
}

TEST_F(HomebrewBoot, GeneratedAndInterpretedBootsAgree) {
  sched_run(&ctx);
  const CpuContext generated = ctx;
  const uint64_t generated_cycles = g_guest_cycles;
  const std::vector<uint8_t> generated_ram(g_ram_base, g_ram_base + 0x200000);

  TearDown();
  SetUp();
  // The interpreter fetches delay slots through the RAM buffer, where the ROM
  // is mirrored above the active RAM.
  std::memcpy(g_ram_base + 0x400000, g_bios_rom, 0x80000);
  ExecBackendFake f{};
  f.enter_exception = interpret_enter;
  f.call = interpret_call;
  exec_backend_fake_set(&f);
  sched_run(&ctx);
  EXPECT_EQ(g_dispatch_static_hits, 0u) << "nothing ran compiled";
  for (int r = 0; r < 32; ++r) EXPECT_EQ(ctx.gpr[r], generated.gpr[r]) << "r" << r;
  EXPECT_EQ(ctx.hi, generated.hi);
  EXPECT_EQ(ctx.lo, generated.lo);
  EXPECT_EQ(g_guest_cycles, generated_cycles);
  EXPECT_EQ(std::memcmp(g_ram_base, generated_ram.data(), generated_ram.size()), 0);
}

}  // namespace
