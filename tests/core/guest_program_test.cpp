// A homebrew guest program built by the guest kit runs fully interpreted from
// its entry through dispatch_call and leaves the expected values in RAM.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/psxexe.h"
#include "guest_machine_fixture.h"
#include "guest/core_exec/selftest_algo.h"
#include "guest_exe_fixture.h"
#include "support/test_support.h"

namespace guestmachine {
namespace {

struct Loaded {
  uint32_t entry = 0, sp = 0, gp = 0, break_pc = 0;
};

// Copies the program into RAM as a loader would and finds its final BREAK.
Loaded load_selftest() {
  std::string msg;
  const PsxExeImage img = psxexe_load_file(qrtest::guest_program("core_selftest.exe").string(), msg);
  EXPECT_TRUE(img.valid) << msg;
  Loaded l;
  if (!img.valid) return l;
  const uint32_t load = psxexe_header_word(img.header, kPsxExeLoadAddressOffset);
  std::memcpy(g_ram_base + (load & 0x1FFFFF), img.payload.data(), img.payload.size());
  l.entry = psxexe_header_word(img.header, kPsxExeEntryOffset);
  l.gp = psxexe_header_word(img.header, kPsxExeGpOffset);
  l.sp = psxexe_header_word(img.header, kPsxExeStackOffset);
  const uint32_t brk = mips::brk(SELFTEST_BREAK_CODE << 10);
  for (size_t off = 0; off + 4 <= img.payload.size(); off += 4) {
    uint32_t w;
    std::memcpy(&w, img.payload.data() + off, 4);
    if (w == brk) l.break_pc = load + static_cast<uint32_t>(off);
  }
  EXPECT_NE(l.break_pc, 0u) << "the program's final break";
  return l;
}

std::vector<uint32_t> expected_results() {
  std::vector<uint32_t> r(SELFTEST_RESULT_WORDS, 0);
  uint8_t buf[SELFTEST_BUFFER_SIZE + 8] = {};
  selftest_fill(buf, SELFTEST_BUFFER_SIZE);
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < SELFTEST_BUFFER_SIZE; ++i) h = selftest_fold(h, buf[i]);
  r[SELFTEST_R_CHECKSUM] = h;
  r[SELFTEST_R_CALLS] = SELFTEST_BUFFER_SIZE;
  const int32_t a = -123456789, b = 98765;
  const uint32_t ua = 0xFEDCBA98u, ub = 0x12345u;
  const int64_t prod = static_cast<int64_t>(a) * b;
  r[SELFTEST_R_MUL_LO] = static_cast<uint32_t>(prod);
  r[SELFTEST_R_MUL_HI] = static_cast<uint32_t>(static_cast<uint64_t>(prod) >> 32);
  r[SELFTEST_R_MULU_HI] = static_cast<uint32_t>((static_cast<uint64_t>(ua) * ub) >> 32);
  r[SELFTEST_R_DIV_Q] = static_cast<uint32_t>(a / b);
  r[SELFTEST_R_DIV_R] = static_cast<uint32_t>(a % b);
  r[SELFTEST_R_DIVU_Q] = ua / ub;
  r[SELFTEST_R_DIVU_R] = ua % ub;
  uint32_t unaligned;
  std::memcpy(&unaligned, buf + 2, 4);  // buffer + 1, then the packed word after the pad byte
  r[SELFTEST_R_UNALIGNED_LOAD] = unaligned;
  const uint32_t stored = 0xA1B2C3D4u;
  std::memcpy(buf + 2, &stored, 4);
  uint32_t s = 0;
  for (uint32_t i = 0; i < 8; ++i) s = s * 31u + buf[i];
  r[SELFTEST_R_UNALIGNED_SUM] = s;
  r[SELFTEST_R_SYSCALL_FIRST] = 1;  // SR bit 0 was set at the start
  r[SELFTEST_R_SYSCALL_SECOND] = 0;
  r[SELFTEST_R_RECURSION] = selftest_tri(20);
  r[SELFTEST_R_DONE] = SELFTEST_DONE_MAGIC;
  return r;
}

class GuestProgram : public GuestExeTest {
 protected:
  Loaded prog;

  void SetUp() override {
    // The program ends with a fatal BREAK, so it runs in a child process; its
    // RAM is shared so that the parent can check what it left there.
    GuestExeTest::SetUp();
    prog = load_selftest();
    ctx.gpr[mips::sp] = prog.sp ? prog.sp : 0x801FFF00u;
    ctx.gpr[mips::gp] = prog.gp;
    ctx.cop0[COP0_SR] = 1;
  }

  // Runs the program from its entry in a child until its final BREAK; checks
  // the child's exit and its crash report.
  void run_to_break(void (*setup)(CoreTest*)) {
    ASSERT_NE(prog.break_pc, 0u);
    qrtest::TempDir dir;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(3);
      setup(this);
      run_guest(&ctx, prog.entry, 0);
      _exit(2);  // not reached: the break is fatal
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    char expect[80];
    std::snprintf(expect, sizeof expect, "BREAK @ PC=0x%08X, code=0x%05X\n", prog.break_pc, SELFTEST_BREAK_CODE << 10);
    const auto bytes = qrtest::read_file(dir / "psx_crash.txt");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expect);
  }

  void expect_results() {
    const std::vector<uint32_t> want = expected_results();
    for (uint32_t i = 0; i < SELFTEST_RESULT_WORDS; ++i)
      EXPECT_EQ(peek32(SELFTEST_RESULTS_ADDR + 4 * i), want[i]) << "result word " << i;
  }
};

TEST_F(GuestProgram, RunsInterpretedWithCallsThroughTheBiosBackend) {
  run_to_break([](CoreTest* t) { static_cast<GuestProgram*>(t)->use_backend(); });
  expect_results();
}

TEST_F(GuestProgram, RunsInterpretedOnForcedPagesFollowingCallsInline) {
  run_to_break([](CoreTest*) { g_overlay_region_floor = 0x10000; });
  expect_results();
}

TEST_F(GuestProgram, StopsAtTheCallersStopPc) {
  // With the whole program on forced pages one interpreted run reaches the
  // stop PC just before the BREAK and hands back there.
  ASSERT_NE(prog.break_pc, 0u);
  g_overlay_region_floor = 0x10000;
  run_guest(&ctx, prog.entry, prog.break_pc);
  expect_results();
  EXPECT_EQ(g_last_stop_pc, prog.break_pc);
  EXPECT_EQ(ctx.cop0[COP0_SR] & 0x401u, 0x401u) << "the exit-critical-section syscall";
}

}  // namespace
}  // namespace guestmachine
