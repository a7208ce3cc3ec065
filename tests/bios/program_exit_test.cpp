// A program booted through the generated BIOS module and run interpreted (its
// text is not compiled) ends the whole run when it leaves: through A0 exit or
// _exit from inside nested calls, or by returning from its entry routine to
// the kernel's "program returned" routine. Nothing after the exit runs, the
// scheduler reports that the guest returned, and no escape is left behind.
#include <string>
#include <vector>

#include "core/psxexe.h"
#include "bios/bios_fixture.h"
#include "bios/test_programs/bios_svc.h"
#include "core/bios_dispatch.h"

namespace {

using namespace mips;

constexpr uint32_t kLoad = 0x80010000u;
// Words the program marks (relative to s0 = kLoad): started, after the
// nested call returned, after the exit call returned.
constexpr uint32_t kStarted = 0x800, kAfterCall = 0x804, kAfterExit = 0x808;
constexpr uint32_t kText = 0x900;  // "exit test\n"

// Word indices of the program's routines.
constexpr uint32_t kF = 16, kPutsStub = 40, kExitStub = 44;

uint32_t at(uint32_t index) {
  return kLoad + 4 * index;
}

// entry: marks "started", calls f, marks "after call", then returns to ra
// (the program-returned routine). f: prints through A0 puts and, when
// exit_fn is nonzero, calls A0 exit_fn and marks "after exit"; returns.
std::vector<uint32_t> program(uint32_t exit_fn) {
  std::vector<uint32_t> w(64, nop);
  // clang-format off
  const std::vector<uint32_t> entry = {
      lui(s0, kLoad >> 16),
      addiu(sp, sp, -16),
      sw(ra, 0, sp),
      addiu(t1, zero, 1),
      sw(t1, kStarted, s0),
      jal(at(kF)),
      nop,
      addiu(t1, zero, 2),
      sw(t1, kAfterCall, s0),
      lw(ra, 0, sp),
      nop,
      jr(ra),
      addiu(sp, sp, 16),
  };
  // clang-format on
  std::copy(entry.begin(), entry.end(), w.begin());
  std::vector<uint32_t> f = {
      addiu(sp, sp, -16),
      sw(ra, 0, sp),
      jal(at(kPutsStub)),
      addiu(a0, s0, kText),
  };
  if (exit_fn != 0) {
    f.insert(f.end(), {
                          jal(at(kExitStub)),
                          addiu(a0, zero, 0),
                          addiu(t1, zero, 3),
                          sw(t1, kAfterExit, s0),
                      });
  }
  f.insert(f.end(), {lw(ra, 0, sp), nop, jr(ra), addiu(sp, sp, 16)});
  std::copy(f.begin(), f.end(), w.begin() + kF);
  // The BIOS call stubs: t1 = function, jump to the vector, which returns to ra.
  const uint32_t puts_stub[] = {addiu(t2, zero, 0xA0), jr(t2), addiu(t1, zero, 0x3E)};
  const uint32_t exit_stub[] = {addiu(t2, zero, 0xA0), jr(t2), addiu(t1, zero, static_cast<int32_t>(exit_fn))};
  std::copy(std::begin(puts_stub), std::end(puts_stub), w.begin() + kPutsStub);
  std::copy(std::begin(exit_stub), std::end(exit_stub), w.begin() + kExitStub);
  return w;
}

std::string write_program(const std::filesystem::path& dir, uint32_t exit_fn) {
  const std::vector<uint32_t> code = program(exit_fn);
  std::vector<uint8_t> file(kPsxExeHeaderSize + 4096, 0);
  std::memcpy(file.data(), "PS-X EXE", 8);
  auto put = [&](size_t off, uint32_t v) { std::memcpy(file.data() + off, &v, 4); };
  put(kPsxExeEntryOffset, kLoad);
  put(kPsxExeLoadAddressOffset, kLoad);
  put(kPsxExeCodeSizeOffset, 4096);
  put(kPsxExeStackOffset, 0x801FFF00u);
  std::memcpy(file.data() + kPsxExeHeaderSize, code.data(), code.size() * 4);
  std::memcpy(file.data() + kPsxExeHeaderSize + kText, "exit test\n", 11);
  const std::string path = (dir / "EXIT.EXE").string();
  qrtest::write_file(path, file.data(), file.size());
  return path;
}

class ProgramExit : public biostest::BiosMachine {
 protected:
  void SetUp() override {
    BiosMachine::SetUp();
    module = biosmod_find_bundled();
    if (!module || !module->enter_exception) GTEST_SKIP() << "no generated BIOS module is linked into this build";
    ASSERT_TRUE(biosmod_activate(module));
    g_dispatch_static_hits = 0;
  }
  void TearDown() override {
    BiosMachine::TearDown();
    biosmod_registry_reset();
  }
  void expect_run_ended() {
    EXPECT_EQ(g_sched_state, SCHED_GUEST_RETURNED);
    EXPECT_GT(g_dispatch_static_hits, 0u) << "the BIOS ran as generated code";
    EXPECT_EQ(g_dispatch_depth, 0);
    EXPECT_EQ(g_exec_resume_flag, 0);
  }
  const BiosModule* module = nullptr;
};

TEST_F(ProgramExit, ExitCallsEndTheRunFromNestedInterpretedCalls) {
  struct Case {
    const char* name;
    uint32_t fn;
  };
  for (const Case c : {Case{"exit", 0x06}, Case{"_exit", 0x3A}}) {
    SCOPED_TRACE(c.name);
    BiosMachine::TearDown();
    BiosMachine::SetUp();
    ASSERT_TRUE(biosmod_activate(module));
    g_dispatch_static_hits = 0;
    insert_disc(write_program(dir.path(), c.fn));
    sched_run(&ctx);
    expect_run_ended();
    EXPECT_EQ(word(kLoad + kStarted), 1u) << "the program ran";
    EXPECT_NE(tty().find("exit test"), std::string::npos) << "a BIOS call before the exit returned: " << tty();
    EXPECT_EQ(word(kLoad + kAfterExit), 0u) << "the program went on after the exit call";
    EXPECT_EQ(word(kLoad + kAfterCall), 0u) << "the program went on after the call that exited";
  }
}

TEST_F(ProgramExit, ReturnFromTheProgramEndsTheRun) {
  insert_disc(write_program(dir.path(), 0));
  sched_run(&ctx);
  expect_run_ended();
  EXPECT_NE(tty().find("exit test"), std::string::npos) << tty();
  EXPECT_EQ(word(kLoad + kStarted), 1u);
  EXPECT_EQ(word(kLoad + kAfterCall), 2u) << "the nested call returned into the program";
  EXPECT_EQ(word(kLoad + kAfterExit), 0u);
}

// The C service program: every check holds and its A0 exit ends the run.
TEST_F(ProgramExit, ServiceProgramRunsToItsExit) {
  insert_disc(qrtest::guest_program("bios_svc_mem.exe").string());
  sched_run(&ctx);
  expect_run_ended();
  EXPECT_EQ(word(BIOS_SVC_RESULTS + 4 * SVC_DONE), static_cast<uint32_t>(BIOS_SVC_DONE_MAGIC));
  EXPECT_EQ(word(BIOS_SVC_RESULTS + 4 * SVC_FAILURES), 0u);
  EXPECT_GT(word(BIOS_SVC_RESULTS + 4 * SVC_CHECKS), 0u);
}

}  // namespace
