// Programs that take their interrupts themselves, as the console's SDKs do:
// their handler is the kernel's custom exit (HookEntryInt), the kernel's
// CD-ROM service is taken out (CdRemove), and the lines the kernel does not
// own reach that handler still pending and unmasked. An own CD driver reads a
// sector on its own acknowledgement waits, a GPU draw queue runs its three
// lists from the DMA completion callback, and an SPU transfer ends on its
// completion interrupt; each booted from a disc through the stock BIOS,
// interpreted and through the generated BIOS module.
#include <cstring>
#include <string>
#include <vector>

#include "devices/spu.h"
#include "gpu/gpu.h"
#include "guest/tests/sdk_irq/sdk_irq.h"
#include "overlay/biosmod.h"
#include "tests/bios/bios_fixture.h"

namespace {

using biostest::backend;

enum class Backend { kInterpreted, kCompiled };

class SdkInterrupts : public biostest::BiosServiceMachine, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    BiosServiceMachine::SetUp();
    gpu_reset(1);
    spu_reset();
    if (GetParam() == Backend::kCompiled) {
      if (!biostest::run_bios_compiled()) GTEST_SKIP() << "no generated BIOS module is linked into this build";
    }
  }
  void TearDown() override {
    gpu_reset(1);
    spu_reset();
    BiosServiceMachine::TearDown();
  }

  // Boots the program from a disc and runs it to its exit; answers its report.
  std::vector<uint32_t> run(const std::string& program) {
    insert_disc(qrtest::guest_program(program).string());
    sched_run(&ctx);
    std::vector<uint32_t> r(SDK_R_COUNT);
    for (uint32_t i = 0; i < SDK_R_COUNT; ++i) r[i] = word(SDK_IRQ_RESULTS + 4 * i);
    EXPECT_EQ(r[SDK_R_DONE], SDK_IRQ_DONE_MAGIC) << "the program ends through exit";
    EXPECT_EQ(r[SDK_R_FAILED_STEP], 0u) << "the wait of that step gave up";
    EXPECT_GT(r[SDK_R_ENTRIES], 0u) << "the program's handler ran";
    return r;
  }
};

TEST_P(SdkInterrupts, OwnCdDriverReadsASectorOnItsOwnAcknowledgements) {
  const std::vector<uint32_t> r = run("sdk_cd_driver.exe");
  // Getstat, Setmode, Setloc, ReadN and Pause each answered with INT3.
  EXPECT_EQ(r[SDK_R_CD_ACKS], 5u);
  EXPECT_EQ(r[SDK_R_CD_STAT] & 0x02u, 0x02u) << "the first answer: the motor is on";
  EXPECT_GE(r[SDK_R_CD_DATA], 1u);
  EXPECT_EQ(r[SDK_R_CD_COMPLETES], 1u);
  EXPECT_EQ(r[SDK_R_CD_ERRORS], 0u);
  // The sector is the disc's own: its user data as the image holds it.
  const std::vector<uint8_t> disc = qrtest::read_file(dir / "disc.bin");
  ASSERT_GE(disc.size(), (SDK_CD_LBA + 1) * 2352u);
  const uint8_t* want = disc.data() + SDK_CD_LBA * 2352 + 24;
  ASSERT_EQ(std::memcmp(want,
                        "\x01"
                        "CD001",
                        6),
            0)
      << "the primary volume descriptor";
  EXPECT_EQ(std::memcmp(g_ram_base + (SDK_CD_SECTOR_ADDR & 0x1FFFFF), want, 2048), 0);
}

TEST_P(SdkInterrupts, DrawQueueRunsEachListFromTheDmaCompletionCallback) {
  const std::vector<uint32_t> r = run("sdk_gpu_queue.exe");
  EXPECT_EQ(r[SDK_R_GPU_CALLBACKS], static_cast<uint32_t>(SDK_GPU_LISTS));
  const uint16_t colours[SDK_GPU_LISTS] = {0x001F, 0x03E0, 0x7C00};
  for (uint32_t i = 0; i < SDK_GPU_LISTS; ++i) {
    for (uint32_t d : {0u, SDK_GPU_SIZE - 1u})
      EXPECT_EQ(gpu_vram_peek(SDK_GPU_X(i) + d, SDK_GPU_Y + d) & 0x7FFF, colours[i]) << "list " << i;
    EXPECT_EQ(gpu_vram_peek(SDK_GPU_X(i) + SDK_GPU_SIZE, SDK_GPU_Y), 0u) << "list " << i << " fills only its square";
  }
}

TEST_P(SdkInterrupts, SpuTransferEndsOnItsCompletionInterrupt) {
  const std::vector<uint32_t> r = run("sdk_spu_dma.exe");
  EXPECT_EQ(r[SDK_R_SPU_CALLBACKS], 1u);
  for (uint32_t i = 0; i < SDK_SPU_WORDS; ++i) {
    uint32_t w;
    std::memcpy(&w, spu_ram() + SDK_SPU_ADDR + 4 * i, 4);
    EXPECT_EQ(w, SDK_SPU_WORD(i)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SdkInterrupts, ::testing::Values(Backend::kInterpreted, Backend::kCompiled),
                         [](const ::testing::TestParamInfo<Backend>& i) {
                           return i.param == Backend::kInterpreted ? "Interpreted" : "Compiled";
                         });

}  // namespace
