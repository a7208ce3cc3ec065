#pragma once
// A guest program of the guest kit, loaded into guest RAM that the test and a
// forked child share, and run by the interpreter in the child until its final
// break: a hang ends there, not in the test program, and the parent reads
// what the program left in RAM.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/psxexe.h"
#include "core/guest_machine_fixture.h"
#include "support/test_support.h"

namespace guestmachine {

class GuestExeTest : public CoreTest {
 protected:
  uint8_t* saved_ram = nullptr;
  uint8_t* shared_ram = nullptr;
  uint32_t entry = 0, sp = 0, gp = 0, break_pc = 0;

  void SetUp() override {
    saved_ram = g_ram_base;
    void* m = mmap(nullptr, BUS_RAM_BUFFER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    shared_ram = static_cast<uint8_t*>(m);
    g_ram_base = shared_ram;
    CoreTest::SetUp();
  }

  void TearDown() override {
    CoreTest::TearDown();
    g_ram_base = saved_ram;
    if (shared_ram) munmap(shared_ram, BUS_RAM_BUFFER_SIZE);
  }

  // Loads the guest program `name` and finds its final `break break_code`.
  void load(const char* name, uint32_t break_code) {
    std::string msg;
    const PsxExeImage img = psxexe_load_file(qrtest::guest_program(name).string(), msg);
    ASSERT_TRUE(img.valid) << msg;
    const uint32_t at = psxexe_header_word(img.header, kPsxExeLoadAddressOffset);
    std::memcpy(g_ram_base + (at & 0x1FFFFF), img.payload.data(), img.payload.size());
    entry = psxexe_header_word(img.header, kPsxExeEntryOffset);
    gp = psxexe_header_word(img.header, kPsxExeGpOffset);
    sp = psxexe_header_word(img.header, kPsxExeStackOffset);
    const uint32_t brk = mips::brk(break_code << 10);
    for (size_t off = 0; off + 4 <= img.payload.size(); off += 4) {
      uint32_t w;
      std::memcpy(&w, img.payload.data() + off, 4);
      if (w == brk) break_pc = at + uint32_t(off);
    }
    ASSERT_NE(break_pc, 0u) << "the program's final break";
  }

  // Runs the program in a child, after `prepare` has set up the devices
  // there, with interrupts polled (the CPU's interrupt exception off), and
  // `finish` after it stopped (to hand the parent what only the child saw);
  // true when it reached its final break.
  template <typename Fn>
  bool run_child(Fn prepare) {
    return run_child(prepare, [] {});
  }
  template <typename Fn, typename Finish>
  bool run_child(Fn prepare, Finish finish) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(300);
      prepare();
      g_overlay_region_floor = 0x10000;  // interpret the whole program inline
      g_next_event_cycle = 0;
      ctx.gpr[mips::sp] = sp ? sp : 0x801FFF00u;
      ctx.gpr[mips::gp] = gp;
      ctx.cop0[COP0_SR] = 0;
      run_guest(&ctx, entry, break_pc);
      finish();
      _exit(g_last_stop_pc == break_pc ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

}  // namespace guestmachine
