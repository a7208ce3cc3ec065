// The stock BIOS's library services (strings and memory, heaps, root
// counters, files on the disc, Load), checked by guest programs that call
// them through the A0/B0/C0 vectors: the program booted from a disc through
// the BIOS, interpreted, reports each failed check in the text ring and its
// counts in fixed RAM words.
#include "bios/test_programs/bios_svc.h"

#include <cstring>
#include <string>
#include <vector>

#include "bios/bios_layout.h"
#include "core/bios_hook.h"
#include "core2/core2_fixture.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/timers.h"
#include "overlay/biosmod.h"
#include "support/test_support.h"

namespace {

using core2test::CoreTest;

// Every PC interpreted, ROM included (mirrored above the active RAM); calls
// of the vectors and of the shell entry offered to the hook first, as the
// BIOS dispatcher does. A jump to PC 0 ends the run.
std::vector<uint32_t> g_calls;
bool g_ended = false;

void svc_run(CpuContext* ctx, uint32_t pc, uint32_t stop) {
  uint64_t steps = 0;
  while (!g_ended && pc != stop) {
    if (pc == 0) {
      g_ended = true;
      break;
    }
    ASSERT_LT(++steps, 400'000'000u) << "the program does not end";
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (phys == 0xA0 || phys == 0xB0 || phys == 0xC0 || phys == g_active_bios_image.shell_entry_phys) {
      if (phys != g_active_bios_image.shell_entry_phys) g_calls.push_back(phys << 8 | ctx->gpr[9]);
      if (g_bios_call_hook && g_bios_call_hook(ctx, phys)) {
        pc = ctx->gpr[31];
        continue;
      }
    }
    uint32_t w;
    std::memcpy(&w, g_ram_base + (phys < 0x800000 ? phys & g_ram_mask : phys & 0x7FFFFCu), 4);
    uint32_t next = 0;
    if (interp_step(ctx, pc, w, &next) == 0) {
      pc = next;
      continue;
    }
    pc = ctx->pc;
    if (pc != 0 && pc != stop && !g_ended) {
      dispatch_interp_safepoint(ctx, pc, SAFEPOINT_KIND_TRANSFER);
      if (ctx->pc != 0) pc = ctx->pc;
    }
  }
  ctx->pc = pc == stop ? 0 : pc;
}

void svc_enter(CpuContext* ctx, uint32_t pc) {
  svc_run(ctx, pc, 0);
}
void svc_call(CpuContext* ctx, uint32_t target, uint32_t ret) {
  svc_run(ctx, target, ret);
}

class BiosServices : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    const std::string image = qrtest::build_path("bios/openbios.bin").string();
    load_bios_image(image.c_str());
    const std::vector<uint8_t> img = qrtest::read_file(image);
    std::memcpy(g_ram_base + 0x400000, img.data(), img.size());
    g_active_bios_image = BiosImageDescriptor{};
    g_active_bios_image.shell_entry_phys = 0x30000;
    g_active_bios_image.image_id = BIOS_IMAGE_ID;
    g_active_bios_image.bundled = 1;
    bios_call_hook_reset();
    bios_call_hooks_config(0, 1);
    g_calls.clear();
    g_ended = false;
    ExecBackendFake f{};
    f.enter_exception = svc_enter;
    f.call = svc_call;
    exec_backend_fake_set(&f);
    ctx.pc = BIOS_ROM_BASE;
    ctx.cop0[COP0_SR] = 0x00400000;
    cpu_status_pointer_set(&ctx.cop0[COP0_SR]);
    dma_reset();
    timer_reset();
    cdrom_links() = cdrom_links_default();
    // No disc from an earlier test: opening a missing image closes it.
    cdrom_init((dir / "no-disc.bin").string().c_str());
    ASSERT_FALSE(cdrom_has_disc());
    g_next_event_cycle = 0;
  }
  void TearDown() override {
    cdrom_init((dir / "no-disc.bin").string().c_str());
    cpu_status_pointer_set(nullptr);
    bios_call_hook_reset();
    g_active_bios_image = BiosImageDescriptor{};
    CoreTest::TearDown();
  }

  // Boots a disc holding the program (SYSTEM.CNF, the program in the root
  // and as EXE\MAIN.EXE) to its end.
  void boot(const std::string& program) {
    const std::string bin = (dir / "disc.bin").string();
    const std::string cmd = "'" + qrtest::build_path("tools/discbuild/disc-build").string() + "' --exe '" +
                            qrtest::guest_program(program).string() + "' --out '" + bin +
                            "' --sectors 300 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    cdrom_init(bin.c_str());
    ASSERT_TRUE(cdrom_has_disc());
    sched_run(&ctx);
    ASSERT_TRUE(g_ended) << "the program ends through A0 exit";
  }

  static uint32_t word(uint32_t addr) {
    uint32_t v = 0;
    EXPECT_TRUE(bus_peek32(addr, &v));
    return v;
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
  size_t calls_of(uint32_t vec_fn) const {
    size_t n = 0;
    for (uint32_t c : g_calls) n += c == vec_fn;
    return n;
  }

  qrtest::TempDir dir;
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
    g_ended = false;
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[9] = fn;
    ctx.gpr[29] = 0x801FFF00;
    ctx.gpr[31] = back;
    svc_run(&ctx, vec, back);
    return ctx.gpr[2];
  };
  EXPECT_EQ(bios_call(0xA0, 0x00, name, 1), 0xFFFFFFFFu);
  EXPECT_EQ(bios_call(0xB0, 0x54, 0, 0), 5u);
  EXPECT_FALSE(g_ended);
}

}  // namespace
