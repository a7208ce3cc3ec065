// The stock BIOS run by its generated module through the registry and the
// BIOS dispatcher: reset to the entry of a program booted from a disc, and the
// same boot run by the tests' interpreting backend ending in the same machine.
#include <array>
#include <string>
#include <vector>

#include "core/psxexe.h"
#include "bios/bios_fixture.h"
#include "core/bios_dispatch.h"

namespace {

constexpr uint32_t kLoad = 0x80010000u;
constexpr uint32_t kMarkerAddr = 0x80010100u;
constexpr uint32_t kMarker = 0x600DB007u;

// A program that stores a marker and leaves at once: jr zero ends the run,
// so both backends stop right after the game's entry.
std::string write_entry_program(const std::filesystem::path& dir) {
  const std::vector<uint32_t> code = {
      mips::lui(mips::t0, kMarker >> 16),
      mips::ori(mips::t0, mips::t0, kMarker & 0xFFFF),
      mips::lui(mips::t1, kMarkerAddr >> 16),
      mips::sw(mips::t0, kMarkerAddr & 0xFFFF, mips::t1),
      mips::jr(mips::zero),
      mips::nop,
  };
  std::vector<uint8_t> file(kPsxExeHeaderSize + 2048, 0);
  std::memcpy(file.data(), "PS-X EXE", 8);
  auto put = [&](size_t off, uint32_t v) { std::memcpy(file.data() + off, &v, 4); };
  put(kPsxExeEntryOffset, kLoad);
  put(kPsxExeLoadAddressOffset, kLoad);
  put(kPsxExeCodeSizeOffset, 2048);
  put(kPsxExeStackOffset, 0x801FFF00u);
  std::memcpy(file.data() + kPsxExeHeaderSize, code.data(), code.size() * 4);
  const std::string path = (dir / "ENTRY.EXE").string();
  qrtest::write_file(path, file.data(), file.size());
  return path;
}

// What a finished run left: the whole machine state the guest can see.
struct RunResult {
  std::vector<uint8_t> ram;
  std::array<uint32_t, 32> gpr{};
  uint32_t hi = 0, lo = 0, sr = 0, cause = 0, epc = 0;
  uint64_t cycles = 0;
  int32_t sched_state = 0;
  uint64_t static_hits = 0;
};

class StockBoot : public biostest::BiosMachine {
 protected:
  void SetUp() override {
    BiosMachine::SetUp();
    module = biosmod_find_bundled();
    if (!module || !module->enter_exception) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  }
  void TearDown() override {
    BiosMachine::TearDown();
    biosmod_registry_reset();
  }
  void use_generated_module() { ASSERT_TRUE(biosmod_activate(module)); }
  RunResult boot(const std::string& exe) {
    insert_disc(exe);
    sched_run(&ctx);
    RunResult r;
    r.ram.assign(g_ram_base, g_ram_base + g_ram_size);
    std::memcpy(r.gpr.data(), ctx.gpr, sizeof ctx.gpr);
    r.hi = ctx.hi;
    r.lo = ctx.lo;
    r.sr = ctx.cop0[COP0_SR];
    r.cause = ctx.cop0[COP0_CAUSE];
    r.epc = ctx.cop0[COP0_EPC];
    r.cycles = cycle_now();
    r.sched_state = g_sched_state;
    r.static_hits = g_dispatch_static_hits;
    return r;
  }
  const BiosModule* module = nullptr;
};

TEST_F(StockBoot, GeneratedModuleBootsTheDiscToTheGameEntry) {
  use_generated_module();
  EXPECT_NE(g_active_bios_image.size, 0u);
  EXPECT_EQ(g_active_bios_image.bundled, 1);
  const RunResult r = boot(write_entry_program(dir.path()));
  EXPECT_EQ(r.sched_state, SCHED_GUEST_RETURNED);
  EXPECT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_GAME_ENTRY));
  EXPECT_EQ(word(BIOS_BOOT_EXE_PC), kLoad);
  EXPECT_EQ(word(kMarkerAddr), kMarker) << "the program ran";
  EXPECT_GT(g_dispatch_static_hits, 0u) << "the BIOS ran as generated code";
  EXPECT_EQ(g_dispatch_depth, 0);
  EXPECT_EQ(g_exec_resume_flag, 0);
  EXPECT_NE(tty().find("boot file"), std::string::npos) << tty();
}

// With the real intro and with the shell skipped by the call hook.
TEST_F(StockBoot, GeneratedAndInterpretedBootsEndInTheSameMachine) {
  const std::string exe = write_entry_program(dir.path());
  for (const int boot_skip : {0, 1}) {
    SCOPED_TRACE(boot_skip ? "boot skip" : "real intro");
    // A fresh machine for each run.
    BiosMachine::TearDown();
    BiosMachine::SetUp();
    bios_call_hooks_config(0, boot_skip);
    g_dispatch_static_hits = 0;
    const RunResult interpreted = boot(exe);
    ASSERT_EQ(word(kMarkerAddr), kMarker) << "the interpreted boot reached the program";
    EXPECT_EQ(interpreted.static_hits, 0u);

    BiosMachine::TearDown();
    BiosMachine::SetUp();
    use_generated_module();
    bios_call_hooks_config(0, boot_skip);
    g_dispatch_static_hits = 0;
    const RunResult generated = boot(exe);
    EXPECT_GT(generated.static_hits, 100u) << "the BIOS ran as generated code";

    ASSERT_EQ(generated.ram.size(), interpreted.ram.size());
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < generated.ram.size(); ++i) {
      if (generated.ram[i] != interpreted.ram[i] && differ++ == 0) first = i;
    }
    EXPECT_EQ(differ, 0u) << "first differing RAM byte at 0x" << std::hex << first;
    for (int i = 1; i < 32; ++i) EXPECT_EQ(generated.gpr[i], interpreted.gpr[i]) << "r" << i;
    EXPECT_EQ(generated.hi, interpreted.hi);
    EXPECT_EQ(generated.lo, interpreted.lo);
    EXPECT_EQ(generated.sr, interpreted.sr);
    EXPECT_EQ(generated.cause, interpreted.cause);
    EXPECT_EQ(generated.epc, interpreted.epc);
    EXPECT_EQ(generated.cycles, interpreted.cycles);
    EXPECT_EQ(generated.sched_state, interpreted.sched_state);
  }
}

}  // namespace
