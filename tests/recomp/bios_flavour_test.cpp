// BIOS-flavour translation: the traps of add, aligned word loads and break
// stop the run with their reports (in a child process), and ROM code writes
// KSEG1 PCs and its dispatch key.
#include "tests/recomp/recomp_machine.h"

extern "C" {
void fx_bios_traps_fn_1FC00000(CpuContext* ctx);
void fx_bios_traps_fn_1FC00100(CpuContext* ctx);
void fx_bios_traps_fn_1FC00200(CpuContext* ctx);
void fx_bios_traps_fn_1FC00300(CpuContext* ctx);
}

namespace recomptest {
namespace {

using BiosFlavour = Machine;
using BiosFlavourDeathTest = Machine;

TEST_F(BiosFlavourDeathTest, TrapsStopTheRunWithTheirReports) {
  struct {
    void (*fn)(CpuContext*);
    const char* report;
  } const cases[] = {
      {fx_bios_traps_fn_1FC00000, "OVERFLOW @ PC=0xBFC0000C"},
      {fx_bios_traps_fn_1FC00100, "ADEL: addr=0x00000102 PC=0xBFC00108"},
      {fx_bios_traps_fn_1FC00200, "BREAK @ PC=0xBFC00200, code=0x01C00"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          ctx.gpr[31] = 0x1000;
          c.fn(&ctx);
        },
        c.report);
  }
}

TEST_F(BiosFlavour, JalInRomLinksTheKseg1ReturnAndLeavesForTheTarget) {
  ctx.pc = 0;
  fx_bios_traps_fn_1FC00300(&ctx);
  EXPECT_EQ(ctx.pc, 0xBFC00400u);
  EXPECT_EQ(ctx.gpr[31], 0xBFC0030Cu);
  EXPECT_EQ(ctx.gpr[9], 6u) << "the slot ran";
  EXPECT_EQ(g_cur_guest_fn, 0x1FC00300u) << "the dispatch key";
  // Resumed at the return label (its KSEG1 image address) it returns through s0.
  ctx.gpr[16] = 0x1234;
  ctx.pc = 0xBFC0030Cu;
  fx_bios_traps_fn_1FC00300(&ctx);
  EXPECT_EQ(ctx.pc, 0x1234u);
  EXPECT_EQ(g_cur_guest_fn, 0x1FC00300u) << "BIOS code stores its key on a resume too";
}

}  // namespace
}  // namespace recomptest
