// The stock BIOS's library services (strings and memory, heaps, root
// counters, files on the disc and their directories, Load), checked by
// guest programs that call them through the A0/B0/C0 vectors: the program
// booted from a disc through the BIOS, interpreted, reports each failed check
// in the text ring and its counts in fixed RAM words.
#include <cstring>
#include <string>
#include <vector>

#include "tests/bios/bios_fixture.h"

namespace {

using biostest::backend;

class BiosServices : public biostest::BiosServiceMachine {};

TEST_F(BiosServices, StringMemoryHeapAndRootCounterCalls) {
  boot("bios_svc_mem.exe");
  expect_all_checks_held();
  // Each family was reached through its vector.
  for (uint32_t fn = 0x17; fn <= 0x2E; ++fn) EXPECT_GT(calls_of(0xA000 | fn), 0u) << std::hex << fn;
  for (uint32_t fn : {0xA033u, 0xA034u, 0xA037u, 0xA039u, 0xA070u, 0xA072u, 0xB000u, 0xB001u, 0xB002u, 0xB003u, 0xB004u,
                      0xB005u, 0xB006u, 0xC00Au})
    EXPECT_GT(calls_of(fn), 0u) << std::hex << fn;
  // The kernel heap's blocks stay below the control blocks.
  EXPECT_EQ(word(BIOS_SVC_KHEAP), BIOS_KHEAP_START);
  EXPECT_EQ(word(BIOS_SVC_KHEAP + 4), BIOS_KHEAP_END);
}

TEST_F(BiosServices, FileCallsAndLoadOnTheDisc) {
  boot("bios_svc_file.exe");
  expect_all_checks_held();
  for (uint32_t fn : {0xA000u, 0xA001u, 0xA002u, 0xA003u, 0xA004u, 0xA005u, 0xA007u, 0xA008u, 0xA042u, 0xB020u, 0xB042u,
                      0xB043u, 0xB045u, 0xB054u, 0xB055u})
    EXPECT_GT(calls_of(fn), 0u) << std::hex << fn;
  // LoadExec loaded the program again and started it through Exec.
  EXPECT_EQ(result(SVC_STAGE), 2u);
  EXPECT_EQ(calls_of(0xA051), 2u);
  EXPECT_EQ(calls_of(0xA043), 1u);
  // Every file was closed again.
  for (uint32_t fd = 0; fd < BIOS_FILE_COUNT; ++fd) EXPECT_EQ(word(BIOS_FILE_TABLE + 32 * fd), 0u) << fd;
}

TEST_F(BiosServices, OpenWithoutADiscFailsWithAnInputOutputError) {
  sched_run(&ctx);
  ASSERT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_NO_DISC));
  // Calls made the way a program makes them: t1 = function, jump to the
  // vector, return to ra.
  const uint32_t name = 0x80100000, back = 0x80100100;
  const char text[] = "cdrom:\\SYSTEM.CNF;1";
  std::memcpy(g_ram_base + (name & 0x1FFFFF), text, sizeof text);
  auto bios_call = [&](uint32_t vec, uint32_t fn, uint32_t a0, uint32_t a1) {
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[9] = fn;
    ctx.gpr[29] = 0x801FFF00;
    ctx.gpr[31] = back;
    biostest::bios_run(&ctx, vec, back);
    return ctx.gpr[2];
  };
  EXPECT_EQ(bios_call(0xA0, 0x00, name, 1), 0xFFFFFFFFu);
  EXPECT_EQ(bios_call(0xB0, 0x54, 0, 0), 5u);
  EXPECT_FALSE(backend().halted);
}

// The services as the recompiler compiled them: each call answered by the
// generated BIOS module as by the interpreting backend, from the same booted
// machine, with the same value and the same memory.
TEST_F(BiosServices, GeneratedModuleAnswersAsTheInterpreter) {
  const BiosModule* module = biosmod_find_bundled();
  if (!module || !module->enter_exception) GTEST_SKIP() << "no generated BIOS module is linked into this build";
  sched_run(&ctx);
  ASSERT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_NO_DISC));
  const std::vector<uint8_t> booted(g_ram_base, g_ram_base + g_ram_size);
  const CpuContext booted_ctx = ctx;

  constexpr uint32_t A = 0x80100000;  // scratch area: strings and buffers
  struct Call {
    uint32_t vec, fn, a0, a1, a2;
  };
  const Call calls[] = {
      {0xA0, 0x17, A, A + 0x18, 0},
      {0xA0, 0x18, A, A + 0x18, 3},
      {0xA0, 0x19, A + 0x81, A, 0},
      {0xA0, 0x1A, A + 0xA0, A + 0x18, 9},
      {0xA0, 0x1B, A, 0, 0},
      {0xA0, 0x1E, A, '/', 0},
      {0xA0, 0x1F, A, '/', 0},
      {0xA0, 0x20, A, A + 0x20, 0},
      {0xA0, 0x21, A, A + 0x20, 0},
      {0xA0, 0x22, A, A + 0x20, 0},
      {0xA0, 0x23, A + 0x30, A + 0x20, 0},
      {0xA0, 0x23, 0, A + 0x20, 0},
      {0xA0, 0x24, A, A + 0x100, 0},
      {0xA0, 0x25, 'q', 0, 0},
      {0xA0, 0x26, 'Q', 0, 0},
      {0xA0, 0x27, A + 1, A + 0x43, 21},
      {0xA0, 0x28, A + 0x45, 7, 0},
      {0xA0, 0x29, A, A + 0x18, 4},
      {0xA0, 0x2A, A + 0xC1, A + 2, 29},
      {0xA0, 0x2B, A + 0xE3, 0x1A5, 19},
      {0xA0, 0x2C, A + 0x52, A + 0x50, 30},
      {0xA0, 0x2D, A, A + 0x18, 6},
      {0xA0, 0x2E, A, 'c', 0x40},
      {0xA0, 0x39, A + 0x400, 0x400, 0},
      {0xA0, 0x33, 10, 0, 0},
      {0xA0, 0x33, 20, 0, 0},
      {0xA0, 0x37, 4, 6, 0},
      {0xA0, 0x34, A + 0x404, 0, 0},
      {0xA0, 0x33, 8, 0, 0},
      {0xB0, 0x00, 100, 0, 0},
      {0xB0, 0x00, 40, 0, 0},
      {0xB0, 0x01, 0xA0009004, 0, 0},
      {0xB0, 0x02, 0xF2000001, 0x300, 0x1001},
      {0xB0, 0x04, 0xF2000001, 0, 0},
      {0xB0, 0x05, 3, 0, 0},
      {0xB0, 0x06, 2, 0, 0},
      {0xC0, 0x0A, 1, 0, 0},
      {0xA0, 0x00, A + 0x70, 1, 0},
      {0xB0, 0x54, 0, 0, 0},
      {0xA0, 0x02, 9, A, 4},
      {0xB0, 0x55, 9, 0, 0},
      {0xA0, 0x70, 0, 0, 0},
      {0xA0, 0x72, 0, 0, 0},
      {0xA0, 0x07, 1, 0, 0},
      {0xA0, 0x07, 9, 0, 0},
      {0xA0, 0x08, 0, 0, 0},
      {0xB0, 0x08, 0xF0001234, 0x20, 0x2000},
      {0xB0, 0x0C, 0xF1000000, 0, 0},
      {0xB0, 0x07, 0xF0001234, 0x20, 0},
      {0xB0, 0x20, 0xF0001234, 0x20, 0},
      {0xB0, 0x0B, 0xF1000000, 0, 0},
      {0xB0, 0x42, A + 0x70, A + 0x200, 0},
      {0xB0, 0x43, A + 0x200, 0, 0},
      {0xB0, 0x45, A + 0x70, 0, 0},
      {0xB0, 0x12, A + 0x240, 34, A + 0x280},
      {0xB0, 0x5B, 0, 0, 0},
      {0xB0, 0x14, 0, 0, 0},
      {0xB0, 0x4A, 1, 0, 0},
      {0xB0, 0x4F, 0x00, 5, A + 0x300},
      {0xB0, 0x4E, 0x00, 6, A + 0x40},
      {0xB0, 0x4F, 0x20, 5, A + 0x300},
      {0xB0, 0x4E, 0x10, 1024, A + 0x40},
      {0xB0, 0x50, 0, 0, 0},
      {0xB0, 0x4C, 0, 0, 0},
  };
  auto run_all = [&](bool generated) {
    std::memcpy(g_ram_base, booted.data(), booted.size());
    ctx = booted_ctx;
    if (generated) {
      EXPECT_TRUE(biosmod_activate(module));
    }
    uint8_t* a = g_ram_base + (A & 0x1FFFFF);
    std::memset(a, 0xEE, 0x800);
    std::memcpy(a, "dir/sub/file.ext", 17);
    std::memcpy(a + 0x18, "dir/x", 6);
    std::memcpy(a + 0x20, "/.e", 4);
    std::memcpy(a + 0x30, "//one/two", 10);
    std::memcpy(a + 0x40, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH", 45);
    std::memcpy(a + 0x70, "cdrom:\\SYSTEM.CNF;1", 20);
    std::memcpy(a + 0x100, "file", 5);
    std::vector<uint32_t> answers;
    const uint32_t back = 0x80100F00;
    for (const Call& c : calls) {
      ctx.gpr[4] = c.a0;
      ctx.gpr[5] = c.a1;
      ctx.gpr[6] = c.a2;
      ctx.gpr[9] = c.fn;
      ctx.gpr[29] = 0x801FFF00;
      ctx.gpr[31] = back;
      biosmod_call(&ctx, c.vec, back);
      answers.push_back(ctx.gpr[2]);
    }
    answers.insert(answers.end(), a, a + 0x800);
    answers.insert(answers.end(), g_ram_base + BIOS_SVC_VARS, g_ram_base + BIOS_SVC_VARS + 0x100);
    answers.insert(answers.end(), g_ram_base + BIOS_SIO_VARS, g_ram_base + BIOS_CARD_BUF + 128);
    answers.insert(answers.end(), g_ram_base + BIOS_FIND_STATE, g_ram_base + BIOS_FIND_STATE + 64);
    answers.insert(answers.end(), g_ram_base + (BIOS_KHEAP_START & 0x1FFFFF),
                   g_ram_base + (BIOS_KHEAP_START & 0x1FFFFF) + 0x100);
    return answers;
  };
  const std::vector<uint32_t> interpreted = run_all(false);
  const uint64_t hits = g_dispatch_static_hits;
  const std::vector<uint32_t> generated = run_all(true);
  EXPECT_GT(g_dispatch_static_hits, hits) << "the services ran as generated code";
  ASSERT_EQ(generated.size(), interpreted.size());
  for (size_t i = 0; i < std::size(calls); ++i)
    EXPECT_EQ(generated[i], interpreted[i]) << "call " << i << ": " << std::hex << calls[i].vec << "/" << calls[i].fn;
  size_t differ = 0;
  for (size_t i = std::size(calls); i < generated.size(); ++i) differ += generated[i] != interpreted[i];
  EXPECT_EQ(differ, 0u) << "bytes of the buffers, the service variables or the kernel heap differ";
  EXPECT_EQ(interpreted[4], 16u) << "the interpreted calls ran";
  biosmod_registry_reset();
}

}  // namespace
