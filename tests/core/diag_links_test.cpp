// What the dispatcher and the interpreter feed the core's diagnostics: the
// lockstep steps around a compiled call, the segment-miss log, the per-frame
// call counters and the draw-distance clamp before a listed site.
#include "core/boundary_probes.h"
#include "core/fntrace.h"
#include "core/verify_journal.h"
#include "guest_machine_fixture.h"
#include "core/hooks/diagnostics.h"

namespace guestmachine {
namespace {

using namespace mips;

class DiagLinksTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    lockstep_reset_all();
    boundary_probes_reset();
  }
  void TearDown() override {
    lockstep_reset_all();
    boundary_probes_reset();
    draw_distance_clamp_load(nullptr, 0);
    draw_distance_clamp_enable(0);
    g_frame_counter = 0;
    CoreTest::TearDown();
  }
};

TEST_F(DiagLinksTest, CompiledCallIsArmedAndItsAliasLogged) {
  ExecBackendFake f{};
  f.compiled_pc = 0x00020000u;
  f.compiled_fn = [](CpuContext* c) { c->pc = 0x00020100u; };
  exec_backend_fake_set(&f);
  put(0x00020000u, {addiu(t0, t0, 1), j(0x00100000u), nop});
  lockstep_func_window_set(1, 10);
  g_frame_counter = 2;
  ctx.gpr[ra] = 0x80030000u;
  EXPECT_EQ(dispatch_call(&ctx, 0x00020000u, 0), 1);
  // Nothing captures a call in this build: it completes unhandled.
  EXPECT_EQ(lockstep_func_counters().skipped_unhandled, 1u);
  EXPECT_EQ(lockstep_func_armed(), 0);
  EXPECT_EQ(segment_miss_total(), 0u);
  // A call that closes the window while armed still completes its comparison.
  f.compiled_fn = [](CpuContext* c) {
    lockstep_func_window_set(0, 0);
    c->pc = 0x00020100u;
  };
  exec_backend_fake_set(&f);
  EXPECT_EQ(dispatch_call(&ctx, 0x00020000u, 0), 1);
  EXPECT_EQ(lockstep_func_counters().skipped_unhandled, 2u);
  EXPECT_EQ(lockstep_func_armed(), 0);
  lockstep_func_window_set(1, 10);

  // The KSEG0 form is interpreted, not compared, and logged with its
  // compiled home.
  EXPECT_EQ(dispatch_call(&ctx, 0x80020000u, 0), 1);
  EXPECT_EQ(lockstep_func_counters().skipped_unhandled, 2u);
  EXPECT_EQ(lockstep_func_armed(), 0);
  ASSERT_EQ(segment_miss_total(), 1u);
  SegmentMissRecord r{};
  segment_miss_entry_get(&r, 0);
  EXPECT_EQ(r.pc, 0x80020000u);
  EXPECT_EQ(r.home, 0x00020000u);
  EXPECT_EQ(r.ra, 0x80030000u);
  EXPECT_EQ(r.frame, 2u);
}

TEST_F(DiagLinksTest, DispatchesOfTheProbedTargetsAreCountedPerFrame) {
  put(0x00046264u, {j(0x00100000u), nop});
  g_frame_counter = 3;
  dispatch_call(&ctx, 0x80046264u, 0);
  dispatch_call(&ctx, 0x80046264u, 0);
  dispatch_call(&ctx, 0x00046264u, 0);  // another segment: not counted
  EXPECT_EQ(g_xprobe_dispatch_80046264.cur_frame, 3u);
  EXPECT_EQ(g_xprobe_dispatch_80046264.cur_count, 2u);
}

TEST_F(DiagLinksTest, ClampCapsTheRegisterBeforeTheSiteRuns) {
  const uint32_t site = addiu(t0, t0, 1);
  put(0x00020000u, {site, j(0x00100000u), nop});
  const DrawDistanceClamp clamp{0x80020000u, site, static_cast<int32_t>(t0), 5};
  ASSERT_EQ(draw_distance_clamp_load(&clamp, 1), 1);
  struct Case {
    bool enabled;
    uint32_t word;
    uint32_t before, after;
  };
  const Case cases[] = {
      {true, site, 100, 6},                // capped at 5, then incremented
      {true, site, 3, 4},                  // under the limit: untouched
      {false, site, 100, 101},             // loaded but not enabled
      {true, addiu(t0, t0, 2), 100, 102},  // the word at the site is not the expected one
  };
  for (const Case& c : cases) {
    draw_distance_clamp_enable(c.enabled);
    put(0x00020000u, {c.word});
    ctx.gpr[t0] = c.before;
    EXPECT_EQ(dispatch_call(&ctx, 0x80020000u, 0), 1);
    EXPECT_EQ(ctx.gpr[t0], c.after) << c.before << (c.enabled ? " on" : " off");
  }
}

}  // namespace
}  // namespace guestmachine
