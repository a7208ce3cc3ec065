// The render-pass driver on a real guest machine: guest routines run through
// the interpreter on the sandboxed timeline, and every way a pass can end
// (kept, discarded, refused, rolled back by a device read or the watchdog)
// leaves the guest as it was. The GL side is a recording stand-in here; the
// renderer's own side has its tests on Mesa.
#include <gtest/gtest.h>

#include <string>

#include "core/guest_machine_fixture.h"
#include "devices/dma_gpu_list.h"
#include "devices/timers.h"
#include "gl/pass.h"
#include "gl_fixture.h"
#include "gpu/gte.h"
#include "mods/hooks/plugin_links.h"
#include "support/mips_asm.h"

namespace {

using namespace mips;

// The lambdas in fake_ops capture nothing, so they record into the one global g_gl. SetUp replaces
// it with a fresh value, so counts start at zero in each test.
struct FakeGl {
  int begins = 0, ends = 0, kept = 0, published = 0;
  uint64_t leaks = 0;
  // Answer of all three unavailable calls. Zero lets a pass go on; any other value comes back to
  // the test as last_failure.status.
  int32_t refusal = 0;
};
FakeGl g_gl;

PassGlOps fake_ops() {
  PassGlOps o{};
  o.pass_unavailable = [] { return g_gl.refusal; };
  o.stereo_unavailable = [] { return g_gl.refusal; };
  o.local_view_unavailable = [] { return g_gl.refusal; };
  // The comma expression counts the call and then yields 1, the answer that lets the driver
  // continue.
  o.pass_begin = [](int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return ++g_gl.begins, 1; };
  o.stereo_begin = [](int32_t, int32_t, int32_t, int32_t, int32_t) { return ++g_gl.begins, 1; };
  o.local_view_begin = [](int32_t, int32_t, int32_t, int32_t) { return ++g_gl.begins, 1; };
  // Adding keep rather than counting calls separates the two endings: a rolled-back pass raises
  // ends but leaves kept alone.
  o.pass_end = [](uint32_t, int32_t keep) {
    ++g_gl.ends;
    g_gl.kept += keep;
    return 1;
  };
  o.stereo_end = [](int32_t, int32_t keep) {
    ++g_gl.ends;
    g_gl.kept += keep;
    return 1;
  };
  o.local_view_end = [](int32_t) { return ++g_gl.ends, 1; };
  o.leaks = [] { return g_gl.leaks; };
  o.verify_vram = [] { return 1; };
  o.stereo_publish = [](uint64_t, uint64_t, const int32_t[2][3]) { return ++g_gl.published, 1; };
  return o;
}

// The test routines store to 0x80040000, 64 KB above this address, so a store under test cannot
// overwrite the code that makes it.
constexpr uint32_t kCode = 0x80030000u;

class PassDriver : public guestmachine::CoreTest {
 protected:
  // The real table has to be saved before the fake one replaces it. The session reset clears a
  // disabled state, such as the one eight faults leave behind.
  void SetUp() override {
    CoreTest::SetUp();
    use_backend();
    saved_ = g_pass_gl;
    g_gl = FakeGl{};
    g_pass_gl = fake_ops();
    pass_session_reset();
    g_i_mask = 0x0D;
  }
  // The session is reset while the fake table is still in place, and only then does the saved
  // table return. The bus hook is cleared whatever a test left in it, because it is global and
  // would act on the next test.
  void TearDown() override {
    pass_session_reset();
    g_pass_gl = saved_;
    g_i_mask = 0;
    g_bus_write_hook = nullptr;
    CoreTest::TearDown();
  }

  // Puts a routine at kCode whose last word is followed by the span's end.
  uint32_t routine(std::initializer_list<uint32_t> words) {
    put(kCode, words);
    // Four bytes a word: a single nop gives 0x80030004, which serves as the exclusive upper bound
    // of a Span.
    return kCode + 4 * static_cast<uint32_t>(words.size());
  }

  struct Span {
    uint32_t lo, hi;
  };
  // Callback handed to the driver, with the Span arriving through the untyped user pointer.
  // Returning the result of pass_run_span passes a failure inside the guest code on to the driver,
  // which then rolls back.
  static int run_span(CpuContext* ctx, void* user, uint32_t) {
    const Span* s = static_cast<const Span*>(user);
    return pass_run_span(ctx, s->lo, s->hi);
  }

  // Runs the span as a left-eye pass over 320 x 240 and returns 1 if it was kept, 0 if it was
  // refused or rolled back. Alpha stays 0 here, which an eye pass accepts and a phase pass does
  // not.
  int32_t eye_pass(Span* span) {
    const PassRequest req{16, 0, 0, 0, 320, 240};
    return pass_run(&ctx, &req, run_span, span, PASS_KIND_LEFT);
  }

  // Returns a copy taken at the time of the call, so a test has to call it again after each
  // further pass.
  PassStats stats() {
    PassStats s{};
    pass_stats_copy(&s);
    return s;
  }

  PassGlOps saved_{};
};

TEST_F(PassDriver, ARoundTripLeavesTheStateHashEqual) {
  glt::ScopedEnv verify("PSX_RENDER_PASS_VERIFY", "1");
  // RAM, I_MASK and a root counter are stored to; the counter store is refused.
  const uint32_t hi = routine({lui(t0, 0x8004), addiu(t1, zero, 0x1234), sw(t1, 0, t0), lui(t2, 0x1F80),
                               addiu(t3, zero, 0x7FF), sw(t3, 0x1074, t2), sw(t1, 0x1104, t2), sw(t1, 0x1108, t2)});
  Span span{kCode, hi};
  // A non-zero register gives the context comparison something to lose: a restore that merely
  // cleared the registers would fail it.
  ctx.gpr[s0] = 77;
  const CpuContext before = ctx;
  const uint64_t h0 = pass_state_hash(&ctx);
  ASSERT_EQ(eye_pass(&span), 1);
  EXPECT_EQ(pass_state_hash(&ctx), h0);
  EXPECT_EQ(peek32(0x80040000u), 0u) << "the RAM store was undone";
  EXPECT_EQ(static_cast<uint32_t>(g_i_mask), 0x0Du);
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
  const PassStats s = stats();
  EXPECT_EQ(s.verify_checks, 1u);
  EXPECT_EQ(s.verify_mismatch, 0u);
  EXPECT_EQ(s.passes, 1u);
  EXPECT_EQ(s.spans, 1u);
  EXPECT_EQ(s.dropped[2], 2u) << "the two root-counter stores";
  EXPECT_EQ(g_gl.kept, 1);
}

TEST_F(PassDriver, ADeviceReadRollsThePassBack) {
  glt::ScopedEnv verify("PSX_RENDER_PASS_VERIFY", "1");
  // The first store dirties RAM before the read of 0x1F801800, so the rollback has a change to
  // undo. The last store would put the value read into 0x80040004.
  const uint32_t hi = routine({lui(t0, 0x8004), sw(t0, 0, t0), lui(t2, 0x1F80), lbu(t3, 0x1800, t2), sw(t3, 4, t0)});
  Span span{kCode, hi};
  const uint64_t h0 = pass_state_hash(&ctx);
  testing::internal::CaptureStderr();
  EXPECT_EQ(eye_pass(&span), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quillrune: render pass device read=0x1F801800 pc="), std::string::npos) << err;
  EXPECT_NE(err.find("quillrune: render pass rolled back (read from an uncheckpointed device"), std::string::npos)
      << err;
  EXPECT_EQ(pass_state_hash(&ctx), h0) << "the guest continues as if no pass had run";
  EXPECT_EQ(peek32(0x80040000u), 0u);
  // Both start at 1 so that a call that wrote nothing could not pass for an empty window.
  uint32_t lo = 1, whi = 1;
  render_window_get(&lo, &whi);
  EXPECT_EQ(lo + whi, 0u) << "the span's window is put back";
  const PassStats s = stats();
  EXPECT_EQ(s.device_reads, 1u);
  EXPECT_EQ(s.last_device_read, 0x1F801800u);
  EXPECT_EQ(s.aborted, 1u);
  EXPECT_EQ(g_gl.kept, 0) << "nothing is kept";
  EXPECT_STREQ(s.last_failure.reason, "device_read");
}

TEST_F(PassDriver, AnEndlessLoopEndsAtTheWatchdog) {
  glt::ScopedEnv budget("PSX_RENDER_PASS_WATCHDOG", "4000");
  // The branch offset counts words from the delay slot: the slot is at 0x80030008, and two words
  // back is 0x80030000, the addiu. The routine therefore never reaches its end, and t0 grows with
  // each round.
  const uint32_t hi = routine({addiu(t0, t0, 1), beq(zero, zero, -2), nop, nop});
  Span span{kCode, hi};
  const uint64_t cycles = g_guest_cycles;
  testing::internal::CaptureStderr();
  // Capture has to be running before this call, because the "lowered" line is printed here and not
  // again when the pass arms the watchdog itself.
  EXPECT_EQ(pass_watchdog_arm(), 4000u);
  EXPECT_EQ(eye_pass(&span), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quillrune: render pass watchdog lowered to 4000 guest cycles (PSX_RENDER_PASS_WATCHDOG)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("quillrune: render pass watchdog pc=0x"), std::string::npos) << err;
  EXPECT_NE(err.find("quillrune: render pass rolled back (guest-cycle watchdog"), std::string::npos) << err;
  EXPECT_EQ(g_guest_cycles, cycles) << "the sandboxed timeline is put back";
  // The loop counted in t0, so a zero shows that the registers were rolled back along with the
  // clock.
  EXPECT_EQ(ctx.gpr[t0], 0u);
  const PassStats s = stats();
  EXPECT_EQ(s.watchdog, 1u);
  // A lower bound and not an exact count, since the budget has to be used up before the watchdog
  // can end the pass.
  EXPECT_GE(s.guest_cycles_last, 4000u);
}

TEST_F(PassDriver, TheWatchdogBudgetCanOnlyBeLowered) {
  // One value too small, one too large and one that is no number: each leaves the default budget
  // in force without a message.
  for (const char* v : {"500", "9000000", "abc"}) {
    glt::ScopedEnv budget("PSX_RENDER_PASS_WATCHDOG", v);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass_watchdog_arm(), PASS_WATCHDOG_CYCLES) << v;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << v;
  }
  glt::ScopedEnv budget("PSX_RENDER_PASS_WATCHDOG", "4000");
  testing::internal::CaptureStderr();
  EXPECT_EQ(pass_watchdog_arm(), 4000u);
  EXPECT_EQ(pass_watchdog_arm(), 4000u);
  const std::string err = testing::internal::GetCapturedStderr();
  // Comparing the whole text, not searching in it, proves that the second arm call printed nothing
  // although it returned the lowered budget again.
  EXPECT_EQ(err, "quillrune: render pass watchdog lowered to 4000 guest cycles (PSX_RENDER_PASS_WATCHDOG)\n");
}

TEST_F(PassDriver, EightFaultsDisablePassesUntilTheSessionIsReset) {
  const uint32_t hi = routine({lui(t2, 0x1F80), lbu(t3, 0x1800, t2)});
  Span span{kCode, hi};
  testing::internal::CaptureStderr();
  // Each run reads the device once and is rolled back, so the eight runs make eight faults.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(eye_pass(&span), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "quillrune: render passes disabled for this session after 8 faults\n";
  const size_t at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "printed once";
  EXPECT_EQ(pass_status(0), 3);
  EXPECT_EQ(pass_status(1), 3);
  EXPECT_EQ(pass_status(2), 3);
  // The ninth run is turned away by its status before any guest code executes.
  EXPECT_EQ(eye_pass(&span), 0);
  EXPECT_EQ(stats().last_failure.status, 3u);
  const LocalViewRequest lv{16, 0, 0, 0, 64, 64};
  EXPECT_EQ(local_view_run(&ctx, &lv, run_span, &span), 0);
  // The same request gets status 4 in a session that is not disabled, so the check for a disabled
  // session comes before the one for netplay.
  EXPECT_EQ(stats().last_failure.status, 3u);
  const StereoPairRequest pair{16, 1, 0, 0, 320, 240};
  EXPECT_EQ(pass_run_stereo_pair(&ctx, &pair, run_span, &span), 0);
  StereoStats st{};
  stereo_stats_copy(&st);
  // Stereo pairs keep their own statistics, so the refusal has to be looked up there and not in
  // PassStats.
  EXPECT_STREQ(st.last_failure, "status");
  pass_session_reset();
  EXPECT_EQ(pass_status(1), 0);
}

TEST_F(PassDriver, AGpuListTransferInProgressMakesPassesBusy) {
  // A pass started from an event step while the CPU is held at the store that
  // started a linked-list transfer would re-run code that feeds the same GPU.
  const uint32_t hi = routine({nop});
  Span span{kCode, hi};
  ASSERT_EQ(pass_status(1), 0);
  dma_gpu_list_begin(&g_dma_list_walk, 0x80010000u, DMA_LIST_NODE_BUDGET);
  // The walk is global and would keep passes busy in later tests, so the destructor ends it
  // however this test is left. On the normal path the walk has already been reset by then, and the
  // reset simply runs again.
  struct EndWalk {
    ~EndWalk() { dma_gpu_list_reset(&g_dma_list_walk); }
  } end_walk;
  for (int32_t kind : {0, 1}) EXPECT_EQ(pass_status(kind), 6) << kind;
  EXPECT_EQ(eye_pass(&span), 0);
  EXPECT_STREQ(stats().last_failure.reason, "status");
  EXPECT_EQ(stats().last_failure.status, 6u);
  EXPECT_EQ(g_gl.begins, 0);
  dma_gpu_list_reset(&g_dma_list_walk);
  EXPECT_EQ(pass_status(1), 0) << "the walk ended";
  // A busy refusal is temporary: the same request succeeds as soon as the walk is over, with no
  // session reset.
  EXPECT_EQ(eye_pass(&span), 1);
}

TEST_F(PassDriver, RefusalsBeforeAnythingIsSaved) {
  const uint32_t hi = routine({nop});
  Span span{kCode, hi};
  // Alpha is 16.16, so these are exactly 0.0 and 1.0. Both ends are refused because a phase pass
  // draws a moment between two frames.
  for (uint32_t alpha : {0u, 65536u}) {
    const PassRequest req{16, alpha, 0, 0, 320, 240};
    EXPECT_EQ(pass_run_phase(&ctx, &req, run_span, &span), 0);
    EXPECT_STREQ(stats().last_failure.reason, "arguments") << alpha;
  }
  // Zero width is the only fault here, as alpha 0 is valid for an eye. With the two phase requests
  // it makes three refused arguments.
  const PassRequest empty{16, 0, 0, 0, 0, 16};
  EXPECT_EQ(pass_run(&ctx, &empty, run_span, &span, PASS_KIND_LEFT), 0);
  EXPECT_EQ(stats().argument_refused, 3u);
  const LocalViewRequest lv{16, 0, 0, 0, 64, 64};
  EXPECT_EQ(local_view_run(&ctx, &lv, run_span, &span), 0);
  EXPECT_EQ(stats().last_failure.status, 4u) << "a local view needs netplay, which this build lacks";
  g_gl.refusal = 2;
  EXPECT_EQ(eye_pass(&span), 0);
  EXPECT_STREQ(stats().last_failure.reason, "status");
  EXPECT_EQ(stats().last_failure.status, 2u);
  EXPECT_EQ(g_gl.begins, 0) << "the GL side was never asked";
}

TEST_F(PassDriver, ViewAndEyeOffsetAreTakenOnlyDuringAPass) {
  // The first element is the record's size in bytes, 19 x 4 = 76. Elements 1 to 9 are the
  // rotation, here the identity with 4096 as 1.0; element 13 is the mode, and 15 and 16 are its
  // scales.
  int32_t view[19] = {76, 4096, 0, 0, 0, 4096, 0, 0, 0, 4096, 10, 0, 0, 1, 256, 300, 300, 0, 0};
  EXPECT_EQ(pass_set_view(view), 0) << "no pass runs";
  EXPECT_EQ(pass_set_eye_offset(8, 0, 0), 0);
  // The callback receives its state only through a pointer, so it stores the answers here and the
  // test checks them once the pass is over.
  struct Probe {
    int32_t* view;
    int32_t answers[5];
  } probe{view, {}};
  const PassRequest req{16, 0, 0, 0, 320, 240};
  ASSERT_EQ(pass_run(
                &ctx, &req,
                [](CpuContext*, void* u, uint32_t) {
                  auto* p = static_cast<Probe*>(u);
                  // The untouched record is accepted first. Each later step breaks one element and
                  // repairs it before the next, so every refusal has a single cause.
                  p->answers[0] = pass_set_view(p->view);
                  p->view[2] = 5000;  // a rotation element beyond 4.12's one
                  p->answers[1] = pass_set_view(p->view);
                  p->view[2] = 0;
                  p->view[15] = 0;  // mode 1 needs positive scales
                  p->answers[2] = pass_set_view(p->view);
                  p->view[15] = 300;
                  p->view[0] = 72;
                  p->answers[3] = pass_set_view(p->view);
                  p->view[0] = 76;
                  p->answers[4] = pass_set_eye_offset(-24, 0, 0);
                  return 1;
                },
                &probe, PASS_KIND_LEFT),
            1);
  EXPECT_EQ(probe.answers[0], 1);
  EXPECT_EQ(probe.answers[1], 0);
  EXPECT_EQ(probe.answers[2], 0);
  EXPECT_EQ(probe.answers[3], 0) << "a record shorter than 76 bytes";
  EXPECT_EQ(probe.answers[4], 1);
  StereoStats st{};
  stereo_stats_copy(&st);
  EXPECT_EQ(st.eye_view[0][0], -24) << "the eye offset captured after the eye";
  // Filled with ones so that the zero found afterwards must have been written by the save call.
  int32_t after[3] = {1, 1, 1};
  gte_ws_state_save2(after);
  EXPECT_EQ(after[0], 0) << "and put back by the restore";
}

TEST_F(PassDriver, AStereoPairWhoseStateMovedKeepsTheLastPublishedPair) {
  const uint32_t hi = routine({nop});
  Span span{kCode, hi};
  // Pairs are shed while their average time is above 80 % of the guest
  // frame; on a loaded machine the first pair alone can take that long. A
  // guest frame of 2^32 cycles keeps the shedding out of this test.
  const uint32_t period = g_vblank_period_cycles;
  g_vblank_period_cycles = 0xFFFFFFFFu;
  // The fixture does not put the period back, so this does, also when the ASSERT on the first pair
  // leaves the test early.
  struct Restore {
    uint32_t v;
    ~Restore() { g_vblank_period_cycles = v; }
  } restore{period};
  const StereoPairRequest pair{16, 1, 0, 0, 320, 240};
  ASSERT_EQ(pass_run_stereo_pair(&ctx, &pair, run_span, &span), 1);
  StereoStats st{};
  stereo_stats_copy(&st);
  EXPECT_EQ(st.pairs, 1u);
  EXPECT_EQ(st.last_pair_id, 1u);
  // A hook that moves the guest clock outside the passes.
  g_bus_write_hook = [](uint32_t, uint32_t) { ++g_guest_cycles; };
  // The nop stores nothing, so the added cycles do not come from the guest routine. The clock no
  // longer matches the checkpoint when the second eye, index 1, is checked, and the pair fails
  // before it is published.
  EXPECT_EQ(pass_run_stereo_pair(&ctx, &pair, run_span, &span), 0);
  g_bus_write_hook = nullptr;
  stereo_stats_copy(&st);
  EXPECT_STREQ(st.last_failed_reason, "checkpoint_changed");
  EXPECT_EQ(st.last_failed_eye, 1);
  EXPECT_EQ(st.retained_pair_id, 1u) << "the last published pair is still the one shown";
  EXPECT_EQ(st.failed, 1u);
  EXPECT_EQ(g_gl.published, 1);
}

}  // namespace

// Mod hooks act normally only while a pass draws an extra eye; an in-between
// frame and the game's own frame do not count as one.
TEST_F(PassDriver, OnlyAnEyePassCountsAsAnEyeForTheModHooks) {
  EXPECT_FALSE(pass_eye_running()) << "no pass runs";
  struct Case {
    int32_t kind;
    bool eye;
  };
  for (const Case& c : {Case{PASS_KIND_LEFT, true}, Case{PASS_KIND_RIGHT, true}, Case{PASS_KIND_PHASE, false}}) {
    // Starting at -1 tells a callback that never ran from one that ran and saw no eye.
    int seen = -1;
    // An in-between frame needs its blend weight (alpha, 16.16).
    const PassRequest req{16, c.kind == PASS_KIND_PHASE ? 0x8000u : 0u, 0, 0, 320, 240};
    pass_run(
        &ctx, &req,
        [](CpuContext*, void* u, uint32_t) {
          *static_cast<int*>(u) = pass_eye_running() ? 1 : 0;
          return 1;
        },
        &seen, c.kind);
    ASSERT_NE(seen, -1) << "the pass of kind " << c.kind << " ran its callback";
    EXPECT_EQ(seen, c.eye ? 1 : 0) << "kind " << c.kind;
    EXPECT_FALSE(pass_eye_running()) << "after the pass of kind " << c.kind;
  }
}
