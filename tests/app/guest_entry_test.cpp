// The guest entry in process: a small hand-written ROM runs from the reset
// vector through the scheduler until a test-only frame probe stops it after a
// few guest frames; then the completion lines and the exit trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "app/frame_hook.h"
#include "app/host_input.h"
#include "app/startup.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "core/env.h"
#include "core/sched.h"
#include "fakes/exec_backend_fake.h"
#include "support/test_support.h"
#include "switch_readings.h"

namespace {

int g_frames_seen = 0;

constexpr uint32_t kShell = 0x80010000u;

// Stands in for the BIOS backend (not built yet): the reset vector goes
// straight to the program in RAM, which runs the way the backend's dispatcher
// runs guest code.
void run_from(CpuContext* ctx, uint32_t pc) {
  if (pc == 0xBFC00000u) pc = kShell;
  while (pc != 0) {
    if (!dispatch_call(ctx, pc, 0)) dispatch_miss(ctx, pc, pc & 0x1FFFFFFFu);
    pc = ctx->pc;
  }
}

bool stop_after_three_frames() {
  return ++g_frames_seen >= 3;
}

// Counts loop turns in RAM word 0x80000100 forever.
const uint32_t kCountingLoop[] = {
    0x3C088000u,  // lui   t0, 0x8000
    0x8D090100u,  // lw    t1, 0x100(t0)
    0x25290001u,  // addiu t1, t1, 1
    0xAD090100u,  // sw    t1, 0x100(t0)
    0x08004001u,  // j     0x80010004
    0x00000000u,  // nop
};

TEST(GuestEntry, RunsFromTheResetVectorUntilStoppedAndWritesTheExitTrace) {
  qrtest::TempDir dir;
  const std::vector<uint8_t> rom(512 * 1024, 0);
  qrtest::write_file(dir / "rom.bin", rom.data(), rom.size());
  load_bios_image((dir / "rom.bin").string().c_str());
  std::memcpy(bus_ram_base() + (kShell & 0x1FFFFF), kCountingLoop, sizeof kCountingLoop);

  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  g_frames_seen = 0;
  ExecBackendFake backend{};
  backend.enter_exception = run_from;
  exec_backend_fake_set(&backend);
  // No recompiled BIOS exists for this ROM: dispatch misses are interpreted.
  setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
  env_cache_reset();
  startup_set_frame_probe(stop_after_three_frames);
  StartupRun run;
  testing::internal::CaptureStdout();
  const int status = startup_enter_guest(run);
  const std::string out = testing::internal::GetCapturedStdout();
  startup_set_frame_probe(nullptr);
  // The probe's stop request is process-wide; later tests run guest code and
  // wait on the scheduler too.
  sched_stop_clear();
  host_frame_state_reset();
  exec_backend_fake_set(nullptr);
  unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
  // The run did the frame work here, in the test process, which keeps its
  // readings of PSX_HOLD_PADS and PSX_RUMBLE_TRACE for the process: later
  // tests read their own.
  qrtest::forget_switch_readings();
  ASSERT_EQ(chdir(old_cwd), 0);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(g_frames_seen, 3);
  EXPECT_NE(out.find("quillrune runtime: executing from PC=0xBFC00000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("quillrune: thread scheduler = "), std::string::npos) << out;
  EXPECT_NE(out.find("quillrune runtime: execution completed, PC=0x"), std::string::npos) << out;
  EXPECT_NE(out.find("\nquillrune runtime: [slice diag] slice_fired="), std::string::npos) << out;
  uint32_t turns = 0;
  std::memcpy(&turns, bus_ram_base() + 0x100, 4);
  EXPECT_GT(turns, 1000u) << "the guest ran its loop";

  const std::vector<uint8_t> trace = qrtest::read_file(dir / "psx_cps_exit_trace.json");
  const std::string text(trace.begin(), trace.end());
  EXPECT_EQ(text.rfind("{\n  \"final_pc\": \"0x", 0), 0u) << text;
  EXPECT_NE(text.find("\"tail\": [\n  ],\n  \"stack\": [\n"), std::string::npos) << text;
}

}  // namespace
