// The stock BIOS's library services (strings and memory, heaps, root
// counters, files on the disc, Load), checked by guest programs that call
// them through the A0/B0/C0 vectors: the program booted from a disc through
// the BIOS, interpreted, reports each failed check in the text ring and its
// counts in fixed RAM words.
#include "bios/test_programs/bios_svc.h"

#include <cstring>
#include <string>

#include "tests/bios/bios_fixture.h"

namespace {

using biostest::backend;

class BiosServices : public biostest::BiosMachine {
 protected:
  void SetUp() override {
    BiosMachine::SetUp();
    // No disc from an earlier test: opening a missing image closes it.
    cdrom_init((dir / "no-disc.bin").string().c_str());
    ASSERT_FALSE(cdrom_has_disc());
    bios_call_hooks_config(0, 1);
  }
  void TearDown() override {
    cdrom_init((dir / "no-disc.bin").string().c_str());
    BiosMachine::TearDown();
  }

  // Boots a disc holding the program (SYSTEM.CNF, the program in the root
  // and as EXE\MAIN.EXE) to its end.
  void boot(const std::string& program) {
    insert_disc(qrtest::guest_program(program).string());
    sched_run(&ctx);
    ASSERT_TRUE(backend().halted) << "the program ends through A0 exit";
  }

  static uint32_t result(int i) { return word(BIOS_SVC_RESULTS + 4 * static_cast<uint32_t>(i)); }
  // The "FAIL ..." lines the program printed.
  static std::string failures() {
    const uint32_t n = word(BIOS_TTY_RING + 4);
    std::string text;
    for (uint32_t i = n > BIOS_TTY_BYTES ? n - BIOS_TTY_BYTES : 0; i < n; ++i)
      text += static_cast<char>(g_ram_base[BIOS_TTY_RING + 8 + i % BIOS_TTY_BYTES]);
    std::string out;
    for (size_t at = text.find("FAIL "); at != std::string::npos; at = text.find("FAIL ", at + 1))
      out += text.substr(at, text.find('\n', at) - at + 1);
    return out;
  }
  void expect_all_checks_held() {
    EXPECT_EQ(result(SVC_DONE), static_cast<uint32_t>(BIOS_SVC_DONE_MAGIC));
    EXPECT_EQ(failures(), "");
    EXPECT_EQ(result(SVC_FAILURES), 0u);
    EXPECT_GT(result(SVC_CHECKS), 0u);
  }
  static size_t calls_of(uint32_t vec_fn) {
    size_t n = 0;
    for (uint32_t c : backend().visited_vectors) n += c == vec_fn;
    return n;
  }
};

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
  for (uint32_t fn : {0xA000u, 0xA001u, 0xA002u, 0xA003u, 0xA004u, 0xA005u, 0xA042u, 0xB054u, 0xB055u})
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

}  // namespace
