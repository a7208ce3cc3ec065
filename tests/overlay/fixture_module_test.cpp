// The BIOS module generated for a small hand-assembled image with a shell and
// a kernel copy: its rows, spans, patch ranges and descriptor, entry stubs
// that resume their function at the KSEG1 label value, miss thunks with their
// two addresses, and the kernel-patch guard leaving at the instruction about
// to run when a word of its range changed.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tests/overlay/descriptor_check.h"
#include "tests/recomp/recomp_machine.h"

extern "C" {
extern const BiosDispatchTable fx_bios_mod_bios_table;
extern const BiosModule* const fx_bios_mod_bios_modules[];
extern const uint32_t fx_bios_mod_bios_module_count;
void fx_bios_mod_fn_00000520(CpuContext* ctx);
void fx_bios_mod_fn_00000560(CpuContext* ctx);
}

namespace recomptest {
namespace {

constexpr uint32_t kKernelRom = 0x1000;  // image offset of the kernel copy
constexpr uint32_t kKernelRam = 0x500;
constexpr uint32_t kKernelSize = 0x100;

std::vector<uint8_t> fixture_bytes() {
  return qrtest::read_file(generated_path("fixtures/bios_mod.bin"));
}

const BiosDispatchRow* row(uint32_t key) {
  const BiosDispatchTable& t = fx_bios_mod_bios_table;
  for (uint32_t i = 0; i < t.row_count; ++i)
    if (t.rows[i].key == key) return &t.rows[i];
  return nullptr;
}

class BiosModFixture : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    // The kernel copy, as the boot code leaves it in RAM.
    const std::vector<uint8_t> img = fixture_bytes();
    ASSERT_GE(img.size(), kKernelRom + kKernelSize);
    std::memcpy(g_ram_base + kKernelRam, img.data() + kKernelRom, kKernelSize);
  }
};
using BiosModFixtureDeathTest = BiosModFixture;

TEST(BiosModFixtureTables, RowsSpansRangesAndTableConstants) {
  const BiosDispatchTable& t = fx_bios_mod_bios_table;
  // Functions, label stubs outside the patch range (0x524-0x52c have none; its
  // end 0x530 has one), and the two miss thunks, sorted by key.
  const std::vector<uint32_t> keys = {0x500,      0x50C,      0x510,      0x520,      0x530,
                                      0x540,      0x560,      0x56C,      0x1FC00000, 0x1FC0000C,
                                      0x1FC00010, 0x1FC00100, 0x1FC00800, 0x1FC0080C, 0x1FC00810};
  ASSERT_EQ(t.row_count, keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(t.rows[i].key, keys[i]) << i;
    EXPECT_NE(t.rows[i].code, nullptr) << i;
  }
  EXPECT_EQ(t.kernel_rom_key, 0x1FC01000u);
  EXPECT_EQ(t.kernel_ram, 0x500u);
  EXPECT_EQ(t.kernel_size, 0x100u);
  EXPECT_EQ(t.shell_rom_key, 0x1FC00800u);
  EXPECT_EQ(t.shell_phys, 0x30000u);
  EXPECT_EQ(t.shell_size, 0x100u);

  ASSERT_EQ(fx_bios_mod_bios_module_count, 1u);
  const BiosModule* m = fx_bios_mod_bios_modules[0];
  ASSERT_NE(m, nullptr);
  const BiosBlockSpan spans[] = {{0x500, 0x500, 0x520}, {0x50C, 0x500, 0x520}, {0x510, 0x500, 0x520},
                                 {0x520, 0x520, 0x540}, {0x530, 0x520, 0x540}, {0x540, 0x540, 0x544},
                                 {0x560, 0x560, 0x600}, {0x56C, 0x560, 0x600}};
  ASSERT_EQ(m->block_span_count, std::size(spans));
  for (size_t i = 0; i < std::size(spans); ++i) {
    EXPECT_EQ(m->block_spans[i].pc, spans[i].pc) << i;
    EXPECT_EQ(m->block_spans[i].function_start, spans[i].function_start) << i;
    EXPECT_EQ(m->block_spans[i].function_end, spans[i].function_end) << i;
  }
  ASSERT_EQ(m->kernel_patch_range_count, 1u);
  EXPECT_EQ(m->kernel_patch_ranges[0].lo, 0x524u);
  EXPECT_EQ(m->kernel_patch_ranges[0].hi, 0x530u);
  EXPECT_NE(m->enter_exception, nullptr);
  EXPECT_NE(m->call, nullptr);
}

TEST(BiosModFixtureTables, DescriptorDescribesTheImage) {
  const std::vector<uint8_t> img = fixture_bytes();
  const BiosImageDescriptor* d = fx_bios_mod_bios_modules[0]->descriptor;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kbless_ram_lo, 0x500u);
  EXPECT_EQ(d->kbless_ram_hi, 0x600u);
  EXPECT_EQ(d->kbless_rom_off, 0x1000u);
  EXPECT_EQ(d->shell_entry_phys, 0x30000u);
  EXPECT_EQ(d->deliver_event_ret, 0u);
  biosmodtest::expect_descriptor_checksums(d, img);
  EXPECT_STREQ(d->image_id, "FIXTURE");
  EXPECT_EQ(d->bundled, 0);
}

TEST_F(BiosModFixture, EntryStubResumesItsFunctionAtTheKseg1Label) {
  // k_call at RAM 0x560 calls 0x520 and comes back to the label 0x56c.
  ctx.gpr[29] = 0x1000;
  ctx.gpr[31] = 0x1234;
  row(0x560)->code(&ctx);
  EXPECT_EQ(ctx.pc, 0x520u);
  EXPECT_EQ(ctx.gpr[31], 0x56Cu) << "kernel PCs carry no segment bits";
  EXPECT_EQ(ctx.gpr[29], 0xFF8u);

  ctx.gpr[31] = 0x1234;
  ctx.pc = 0;
  row(0x56C)->code(&ctx);
  EXPECT_EQ(ctx.gpr[2], 0x44u);
  EXPECT_EQ(ctx.gpr[29], 0xFF8u) << "resumed at the label, not at the entry";
  EXPECT_EQ(ctx.pc, 0x1234u);
  EXPECT_EQ(g_cur_guest_fn, 0x560u);
  EXPECT_EQ(g_guest_call_depth, 0u);

  // The resume value is the label's place in the image: the RAM address
  // names no label and starts the function at its entry.
  ctx.pc = 0x56C;
  fx_bios_mod_fn_00000560(&ctx);
  EXPECT_EQ(ctx.pc, 0x520u);
  EXPECT_EQ(ctx.gpr[29], 0xFF0u);
  ctx.pc = 0xBFC0106C;
  ctx.gpr[31] = 0x1234;
  fx_bios_mod_fn_00000560(&ctx);
  EXPECT_EQ(ctx.pc, 0x1234u);
  EXPECT_EQ(ctx.gpr[29], 0xFF0u);
}

TEST_F(BiosModFixture, StubsOfRomAndShellLabelsResumeTheirFunctions) {
  struct {
    uint32_t key, fn_key, reg, value;
  } const cases[] = {
      {0x1FC0000C, 0x1FC00000, 8, 2},                           // ROM: not-taken continuation sets t0 = 2
      {0x1FC00010, 0x1FC00000, 8, 0},                           // ROM: branch target runs only the return
      {0x1FC0080C, 0x1FC00800, 2, 8},                           // shell: not-taken continuation sets v0 = 8
      {0x1FC00810, 0x1FC00800, 2, 0}, {0x510, 0x500, 3, 0x33},  // kernel: branch target
  };
  for (const auto& c : cases) {
    reset_ctx(ctx);
    ctx.gpr[31] = 0x4321;
    const BiosDispatchRow* r = row(c.key);
    ASSERT_NE(r, nullptr) << std::hex << c.key;
    r->code(&ctx);
    EXPECT_EQ(ctx.gpr[c.reg], c.value) << std::hex << c.key;
    EXPECT_EQ(ctx.pc, 0x4321u) << std::hex << c.key;
    EXPECT_EQ(g_cur_guest_fn, c.fn_key) << std::hex << c.key;
  }
}

TEST_F(BiosModFixtureDeathTest, MissThunksReportTheirImageAndPhysicalAddresses) {
  struct {
    uint32_t key;
    const char* report;
  } const cases[] = {
      {0x540, "unknown dispatch: addr=0xBFC01040 phys=0x00000540"},
      {0x1FC00100, "unknown dispatch: addr=0xBFC00100 phys=0x1FC00100"},
  };
  const qrtest::TempDir dir;  // the report files the stop writes land here
  for (const auto& c : cases) {
    const BiosDispatchRow* r = row(c.key);
    ASSERT_NE(r, nullptr);
    EXPECT_DEATH(
        {
          if (chdir(dir.path().c_str()) != 0) _exit(3);
          unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
          env_cache_reset();
          r->code(&ctx);
        },
        c.report);
  }
}

TEST_F(BiosModFixture, PatchGuardLeavesAtTheInstructionWhenItsRangeChanged) {
  // Unchanged: the whole function runs.
  ctx.gpr[31] = 0x1234;
  fx_bios_mod_fn_00000520(&ctx);
  EXPECT_EQ(ctx.gpr[12], 5u);
  EXPECT_EQ(ctx.pc, 0x1234u);

  struct {
    uint32_t patched;   // RAM word changed
    uint32_t resume;    // label value entered with (0 = entry)
    uint32_t leave_pc;  // where the code hands over (0 = it ran to the end)
    uint32_t last_reg;  // last of t0..t4 written before leaving
  } const cases[] = {
      {0x528, 0, 0x524, 8},           // entering the range at its first word
      {0x524, 0, 0x524, 8},           // the word about to run itself
      {0x52C, 0xBFC01028, 0x528, 0},  // resumed inside the range
      {0x530, 0, 0, 12},              // the range end is not guarded
      {0x520, 0, 0, 12},              // nor the word before the range
  };
  for (const auto& c : cases) {
    SetUp();
    poke32(c.patched, 0x24190063);  // addiu t9, zero, 0x63: never run by compiled code
    ctx.gpr[31] = 0x1234;
    ctx.pc = c.resume;
    fx_bios_mod_fn_00000520(&ctx);
    EXPECT_EQ(ctx.pc, c.leave_pc ? c.leave_pc : 0x1234u) << std::hex << c.patched;
    for (uint32_t r = 8; r <= 12; ++r) {
      const bool ran = c.resume == 0 ? r <= c.last_reg : false;
      EXPECT_EQ(ctx.gpr[r], ran ? r - 7 : 0u) << std::hex << c.patched << " reg " << std::dec << r;
    }
    EXPECT_EQ(ctx.gpr[25], 0u);
    EXPECT_EQ(g_guest_call_depth, 0u);
  }
}

}  // namespace
}  // namespace recomptest
