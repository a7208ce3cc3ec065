// The visit that ends an in-function transfer of generated code: the flush of
// the batch and the safe point report whether they called out of line, and
// the generated code opens its run again only where they did. Every mix of
// the conditions that send the visit out of line is run; where the visit
// says it stayed inline, a run opened afterwards must see the same gates as
// the run opened before (the frame work in this fixture turns the
// instruction cache gate over, so a visit that ran it and said otherwise
// leaves a stale gate behind).
#include "core/units.h"
#include "tests/recomp/recomp_machine.h"

namespace recomptest {
namespace {

int g_frame_work_runs = 0;

void gate_turning_frame_work() {
  ++g_frame_work_runs;
  g_icache_enabled = g_icache_enabled > 0 ? 0 : 1;
}

class TransferVisit : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    saved_frame_work_ = g_core_units.gpu_run_deferred_frame_callback;
    saved_idle_skip_ = g_idle_skip_enabled;
  }
  void TearDown() override {
    g_core_units.gpu_run_deferred_frame_callback = saved_frame_work_;
    g_event_step_conservative = 0;
    g_event_step_suppressed = 0;
    g_i_stat = 0;
    g_i_mask = 0;
    g_icache_enabled = 1;
    g_guest_call_depth = 0;
    g_idle_skip_enabled = saved_idle_skip_;
    Machine::TearDown();
  }
  void (*saved_frame_work_)() = nullptr;
  int32_t saved_idle_skip_ = -1;
};

TEST_F(TransferVisit, ReportsEveryCallOutOfLine) {
  enum : uint32_t {
    kOwed = 1,           // the run owes cycles, so the flush charges them
    kDue = 2,            // and that charge reaches the next event
    kConservative = 4,   // the charge takes the slow road
    kFrameWork = 8,      // the frame work slot holds another function
    kPending = 16,       // an enabled interrupt line is up
    kHostServices = 32,  // this skip is the one that runs the host services
    kSuppressed = 64,    // a timing sandbox holds the safe point still
  };
  int reopened_gate_changes = 0;
  // Each case runs through the flush and the safe point in a row, then
  // through the fused transfer that generated code calls.
  for (uint32_t c = 0; c < 256; ++c) {
    const uint32_t m = c & 127;
    const bool fused = c >= 128;
    SCOPED_TRACE(::testing::Message() << "case " << m << (fused ? " fused" : ""));
    timing_reset();
    safepoint_reset();
    g_guest_call_depth = 1;
    g_icache_enabled = 1;
    g_idle_skip_enabled = 0;  // read and off: the quiet visit
    g_event_step_conservative = (m & kConservative) ? 1 : 0;
    g_event_step_suppressed = (m & kSuppressed) ? 1 : 0;
    g_frame_work_runs = 0;
    g_core_units.gpu_run_deferred_frame_callback = (m & kFrameWork) ? gate_turning_frame_work : saved_frame_work_;
    g_i_stat = (m & kPending) ? 1u : 0u;
    g_i_mask = (m & kPending) ? 1u : 0u;
    g_safepoint_skip_count = (m & kHostServices) ? 0x3FFFu : 0u;
    g_next_event_cycle = g_guest_cycles + ((m & kDue) ? 3u : 100000u);

    GenRun run;
    run.owed = (m & kOwed) ? 5u : 0u;
    gen_run_open(&run);
    const GenRun before = run;
    int left;
    if (fused) {
      left = gen_transfer(&ctx, &run, 0x80010040u);
    } else {
      gen_run_settle(&run);
      left = gen_cycle_flush() | gen_safepoint(&ctx, 0x80010040u);
    }

    const bool charged = (m & kOwed) && ((m & kConservative) || (m & kDue));
    const bool visited = !(m & kSuppressed);
    const bool called = charged || (visited && ((m & (kFrameWork | kPending | kHostServices)) != 0));
    EXPECT_EQ(left != 0, called);
    EXPECT_EQ(g_frame_work_runs, visited && (m & kFrameWork) ? 1 : 0);

    GenRun after;
    after.owed = 0;
    gen_run_open(&after);
    if (!left) {
      EXPECT_EQ(after.plain, before.plain);
      EXPECT_EQ(after.fetch_fast, before.fetch_fast);
      EXPECT_EQ(after.pgxp, before.pgxp);
    } else if (after.fetch_fast != before.fetch_fast) {
      ++reopened_gate_changes;
    }
  }
  // The fixture does turn a gate over behind a visit.
  EXPECT_GT(reopened_gate_changes, 0);
}

}  // namespace
}  // namespace recomptest
