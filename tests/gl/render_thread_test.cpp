// The render thread's lifecycle on a scripted renderer: eligibility, the VRAM
// image switches, held periods, the executor's presents and frame timing, and
// the statistics text.
#include "gl/render_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/env.h"
#include "gl/gl_proxy.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gl/render_ring.h"
#include "gl/ring_exec.h"
#include "gpu/backend.h"
#include "gpu/widescreen.h"
#include "rt_fixture.h"

namespace {

using rtf::world;

// Adds two things to the shared fixture: a snapshot of the ring's counters and a way to put
// present records into the ring directly, so a test decides which presents sit between which frame
// ends.
class RenderThreadLifecycle : public rtf::RenderThreadTest {
 protected:
  RingStats stats() {
    RingStats s{};
    ring_stats(&s);
    return s;
  }
  // Writes a present record as presentation's present_enqueue does.
  void put_present(int16_t opcode, int x, int y) {
    auto* p = static_cast<uint8_t*>(ring_reserve(opcode, 0, sizeof(PresentRecord)));
    ASSERT_NE(p, nullptr);
    // Zeroed first, so arguments not set below reach the executor as 0; that is where the two
    // trailing zeros in "present 3,4,320,240,0,0" come from.
    PresentRecord r{};
    r.args[0] = x;
    r.args[1] = y;
    r.args[2] = 320;
    r.args[3] = 240;
    // An area present carries two arguments beyond x, y, width and height; the other opcode used
    // here stops at those four.
    r.arg_count = opcode == OP_PRESENT_AREA ? 6 : 4;
    std::memcpy(p, &r, sizeof r);
    ring_commit();
  }
};

TEST_F(RenderThreadLifecycle, FramesInFlightAreClampedAndASecondStartChangesNothing) {
  // A request of 0 is raised to 1 and one of 20 is cut to 8, while 1 and 3 pass through unchanged.
  struct {
    int requested, used;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {20, 8}};
  for (const auto& c : cases) {
    start(c.requested);
    EXPECT_EQ(stats().max_frames, c.used) << c.requested;
    // Sampled after the first start, so a second start that prepared the renderer again would show
    // as a difference. That second call still returns 1, although its 5 is ignored.
    const int prepares = world().prepare_calls;
    EXPECT_EQ(render_thread_start(5), 1);
    EXPECT_EQ(world().prepare_calls, prepares);
    EXPECT_EQ(stats().max_frames, c.used);
    // Without this stop the next case's start would itself be a second start and keep the previous
    // frame limit.
    render_thread_stop();
  }
}

TEST_F(RenderThreadLifecycle, EveryEligibilityConditionRefusesSilently) {
  struct {
    const char* what;
    // A pointer to member lets each row name the one World field it spoils; the rest keeps the
    // fixture's values.
    int rtf::World::*field;
    int value;
  } cases[] = {
      {"not ready", &rtf::World::ready, 0},
      {"direct CPU drawing", &rtf::World::direct_cpu, 1},
      {"24-bit display", &rtf::World::display24, 1},
      {"temporal blending", &rtf::World::interp, 1},
      {"render pass", &rtf::World::render_pass, 1},
      {"netplay", &rtf::World::netplay, 1},
      {"OpenXR", &rtf::World::openxr, 1},
      {"software backend", &rtf::World::kind, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Put back at the end of the turn, so each refusal is caused by its own condition and not by
    // one left over from an earlier row.
    const int old = world().*c.field;
    world().*c.field = c.value;
    // Only the start call is captured: a refusal has to print nothing at all.
    testing::internal::CaptureStdout();
    EXPECT_EQ(render_thread_start(2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(render_thread_active(), 0);
    EXPECT_EQ(ring_active(), 0);
    world().*c.field = old;
  }
  // HD mode alone is fine; with an HD upload in progress it is not.
  world().hd_mode = 1;
  // The same start call is refused while the upload is marked as running and accepted once it is
  // cleared, so a refusal leaves nothing behind that blocks a later start.
  gl_proxy_ops()->hd_upload(1);
  EXPECT_EQ(render_thread_start(2), 0);
  gl_proxy_ops()->hd_upload(0);
  EXPECT_EQ(render_thread_start(2), 1);
}

TEST_F(RenderThreadLifecycle, ThreadingSwitchesTheCpuImageToTheCopyAndBack) {
  uint16_t* emu = world().vram.data();
  // Written before the start, so finding it in the copy proves that starting fills the copy from
  // the emulation VRAM.
  emu[1234] = 0x7777;
  start();
  uint16_t* copy = render_thread_vram_copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(world().cpu_image, copy);
  EXPECT_EQ(world().soft_images.back(), copy);
  EXPECT_EQ(copy[1234], 0x7777);
  EXPECT_EQ(render_thread_emulation_vram(), emu);
  EXPECT_EQ(render_thread_ops(), gl_proxy_ops());

  // A held period: the emulation VRAM is current; on release the copy is
  // refreshed from it.
  gl_sync_named("probe");
  EXPECT_EQ(world().cpu_image, emu);
  emu[1234] = 0x1111;
  // Servicing ends the held period: it releases the ring, and the value written to the emulation
  // VRAM meanwhile must then be in the copy.
  render_thread_service();
  EXPECT_EQ(ring_held(), 0);
  EXPECT_EQ(world().cpu_image, copy);
  EXPECT_EQ(copy[1234], 0x1111);

  render_thread_stop();
  EXPECT_EQ(world().cpu_image, emu);
  EXPECT_EQ(world().soft_images.back(), emu);
  EXPECT_EQ(render_thread_vram_copy(), nullptr);
  EXPECT_EQ(render_thread_active(), 0);
}

TEST_F(RenderThreadLifecycle, HdModeCopiesBackOnSyncAndStopButNotOnStopWhileHeld) {
  world().hd_mode = 1;
  uint16_t* emu = world().vram.data();
  start();
  // No record has been queued yet, so the test thread can write to the copy here in the render
  // thread's place.
  render_thread_vram_copy()[7] = 0x4242;  // the render thread drew CPU-authoritative pixels
  gl_sync_named("probe");
  EXPECT_EQ(emu[7], 0x4242);
  render_thread_service();

  render_thread_vram_copy()[8] = 0x5151;
  gl_sync_named("held");
  // The sync has just carried 0x5151 into the emulation VRAM. Clearing it makes a second copy at
  // the stop visible, since that would bring 0x5151 back.
  emu[8] = 0;
  render_thread_stop();
  EXPECT_EQ(emu[8], 0) << "stop while held does not copy back";

  start();
  // The pointer is asked for again because stopping drops the copy and the new start provides
  // another. This time the ring is not held, so the stop does copy back.
  render_thread_vram_copy()[9] = 0x6161;
  render_thread_stop();
  EXPECT_EQ(emu[9], 0x6161);
}

TEST_F(RenderThreadLifecycle, AnAccessorLeavesTheRingHeldUntilTheNextFrame) {
  start();
  // The first accessor takes the context with a synchronous call and does not give it back, so
  // those that follow find it held and the acquire count stays at 1.
  set_wide_fast(5);
  EXPECT_EQ(wide_fast_enabled(), 1);
  EXPECT_EQ(ring_held(), 1);
  set_texture_window_batching(0);  // held: no second acquire
  EXPECT_EQ(stats().acquires, 1u);
  // A mode of 3 is not kept and reads back as 0, whereas 2 reads back as 2.
  post_aa(3);
  EXPECT_EQ(post_aa_get(), 0);
  post_aa(2);
  EXPECT_EQ(post_aa_get(), 2);
  render_thread_service();
  EXPECT_EQ(ring_held(), 0);
  EXPECT_EQ(stats().releases, 1u);
  // The anti-aliasing mode outlives the renderer: later presents would run it.
  post_aa(0);
}

TEST_F(RenderThreadLifecycle, StalePresentsDropTheFirstOfTwoWhileBehind) {
  // The limit has to exceed the three frame ends below: with a limit of 2 the producer would block
  // in ring_end_frame while the gate is shut, and the line that opens the gate would never be
  // reached.
  start(8);
  world().close_fill_gate();
  // This fill stops the render thread at the closed gate, so both presents and all three frame
  // ends are queued before either present is executed.
  gl_proxy_ops()->fill(0, 0, 16, 16, 0);
  put_present(OP_PRESENT_AREA, 1, 2);
  put_present(OP_PRESENT_AREA, 3, 4);
  ring_end_frame();
  ring_end_frame();
  ring_end_frame();  // produced 3, consumed 0: two frames in flight
  world().open_fill_gate();
  const std::vector<std::string> presents = drain_calls_named("present");
  ASSERT_EQ(presents.size(), 1u);
  // Both presents run with the same frame counts, as no frame end lies between them, yet only the
  // first is dropped. Being behind is therefore not enough on its own to drop a present.
  EXPECT_EQ(presents[0], "present 3,4,320,240,0,0");
  EXPECT_EQ(ring_exec_stale_presents(), 1u);

  put_present(OP_PRESENT_WIDE, 5, 6);  // nothing in flight now
  std::vector<rtf::Call> calls = drain_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "present_wide 5,6,320,240");

  char json[4096];
  ASSERT_GT(render_thread_stats_json(json, sizeof json), 0);
  EXPECT_NE(std::string(json).find("\"presents_stale\":1,"), std::string::npos) << json;
}

// Scripted GL timer queries: results become available when the test says so.
struct FakeTimer {
  // Static because the link takes plain function pointers, which carry no object. The flag is
  // atomic since the test thread sets it while the render thread may be polling.
  static inline int generated = 0, begun = 0, ended = 0;
  static inline std::atomic<bool> available{false};
  static void gen(int n, uint32_t* ids) {
    // Names start at 100, so no query is ever handed out as 0.
    for (int i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(100 + generated++);
  }
  static void begin(uint32_t) { ++begun; }
  static void end() { ++ended; }
  static int avail(uint32_t) { return available.load(); }
  static uint64_t result(uint32_t) { return 4000000; }
};

TEST_F(RenderThreadLifecycle, FrameTimingMeasuresCpuCostAndPollsGpuTimers) {
  // The rows cover a link without query functions, queries switched off through the environment,
  // and queries in use. GPU frames are counted only in the last.
  struct {
    const char* env;  // PSX_DYNRES_GPU_TIMER
    bool queries;
    uint64_t gpu_frames;
  } cases[] = {{nullptr, false, 0}, {"0", true, 0}, {nullptr, true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.env ? c.env : "unset") << " queries " << c.queries);
    if (c.env)
      setenv("PSX_DYNRES_GPU_TIMER", c.env, 1);
    else
      unsetenv("PSX_DYNRES_GPU_TIMER");
    // Environment values are cached, so the change made just above takes effect only after this
    // reset, which must come before the start.
    env_cache_reset();
    ring_exec_reset();
    FakeTimer::generated = FakeTimer::begun = FakeTimer::ended = 0;
    FakeTimer::available = false;
    RenderThreadLink l = rtf::scripted_link();
    if (c.queries) {
      l.gen_queries = FakeTimer::gen;
      l.begin_time_query = FakeTimer::begin;
      l.end_time_query = FakeTimer::end;
      l.query_available = FakeTimer::avail;
      l.query_result = FakeTimer::result;
    }
    render_thread_set_link(&l);
    world().timing = 1;
    start();
    for (int frame = 0; frame < 3; ++frame) {
      // Results stay unavailable for the first two frame ends, so those queries remain pending.
      // The third poll then collects all three, giving 3 * 4000000 = 12000000 ns.
      if (frame == 2) FakeTimer::available = true;  // polled at the third frame end
      gl_proxy_ops()->draw_line(0, 0, 1, 1, 0);
      render_thread_service();
      // Waits until the frame end has been executed, so each turn is measured as a frame of its
      // own and the counters are settled when read.
      ring_wait_drained();
    }
    GpuTimerStats s{};
    gpu_timer_stats(&s);
    EXPECT_EQ(s.gpu_frames, c.gpu_frames);
    EXPECT_EQ(s.frames_measured, 3u);
    EXPECT_EQ(s.interrupted_frames, 0u);
    if (c.gpu_frames) {
      // 32 names for three frames: they are generated as a batch up front, not one per frame.
      EXPECT_EQ(FakeTimer::generated, 32);
      EXPECT_EQ(s.gpu_ns_total, 3 * 4000000u);
      // The drawing itself takes next to no CPU time, so this lower bound holds only if the GPU
      // time enters the frame's cost.
      EXPECT_GE(s.cost_ns_total, 3 * 4000000u);
    } else {
      EXPECT_EQ(s.gpu_ns_total, 0u);
      EXPECT_EQ(FakeTimer::begun, 0);
    }
    render_thread_stop();
    world().timing = 0;
  }
  // The variable belongs to the whole process; it is removed and the cache reset so that later
  // tests read the default.
  unsetenv("PSX_DYNRES_GPU_TIMER");
  env_cache_reset();
}

TEST_F(RenderThreadLifecycle, ASyncInTheMiddleOfAFrameCountsItAsInterrupted) {
  world().timing = 1;
  start();
  gl_proxy_ops()->draw_line(0, 0, 1, 1, 0);  // begins the frame
  gl_sync_named("probe");                    // the render thread gives the context up mid-frame
  render_thread_service();
  ring_wait_drained();
  GpuTimerStats s{};
  gpu_timer_stats(&s);
  // The split frame goes into the interrupted count instead of the measured one, which keeps its
  // incomplete time out of the cost totals.
  EXPECT_EQ(s.interrupted_frames, 1u);
  EXPECT_EQ(s.frames_measured, 0u);
}

TEST_F(RenderThreadLifecycle, StatisticsTextHasTheMembersInOrderAndCutsWhenShort) {
  start(3);
  gl_sync_named("first");
  render_thread_service();
  gl_sync_named("second");
  render_thread_service();
  char json[4096];
  const int32_t n = render_thread_stats_json(json, sizeof json);
  ASSERT_EQ(n, static_cast<int32_t>(std::strlen(json)));
  const std::string s(json);
  // The first service ends a frame, so the second acquire is logged with frame 1. Recent acquires
  // are listed newest first, hence "second" before "first".
  const char* order[] = {"\"active\":1,",
                         "\"held\":",
                         "\"max_frames\":3,",
                         "\"records\":",
                         "\"bytes\":",
                         "\"frames_produced\":",
                         "\"frames_consumed\":",
                         "\"presents\":",
                         "\"presents_stale\":",
                         "\"acquires\":2,",
                         "\"releases\":2,",
                         "\"oversize\":",
                         "\"backpressure_waits\":",
                         "\"backpressure_ms\":",
                         "\"ring_full_waits\":",
                         "\"ring_full_ms\":",
                         "\"acquire_ms\":",
                         "\"render_busy_ms\":",
                         "\"render_idle_ms\":",
                         "\"ring_high_water\":",
                         "\"recent_acquires\":[{\"frame\":1,",
                         "\"reason\":\"second\"}",
                         "\"reason\":\"first\"}]",
                         ",\"present_thread\":{\"active\":0,\"slots\":0,",
                         "\"queued_high\":0}"};
  size_t at = 0;
  for (const char* m : order) {
    // Each search begins at the previous match, so a member that comes too early is not found;
    // text between the members is allowed.
    const size_t found = s.find(m, at);
    ASSERT_NE(found, std::string::npos) << m << " in " << s;
    at = found;
  }
  char small[40];
  // A result at least as large as the buffer tells the caller that the text was cut. What did fit
  // is the same beginning, here 39 characters and the terminator.
  EXPECT_GE(render_thread_stats_json(small, sizeof small), static_cast<int32_t>(sizeof small));
  EXPECT_EQ(std::strncmp(small, json, sizeof small - 1), 0);
}

TEST_F(RenderThreadLifecycle, LogAccessorsKeepOnlyTheNewestWindow) {
  // Static because the lambdas below must convert to plain function pointers and so cannot capture
  // locals.
  static uint64_t total = 0;
  static std::vector<uint32_t> copied;
  RenderThreadLink l = rtf::scripted_link();
  l.coh_count = [] { return total; };
  l.coh_entry = [](uint32_t slot, void* out) {
    copied.push_back(slot);
    std::memset(out, 0x5A, 16);
  };
  l.pres_count = [] { return total; };
  l.pres_entry = [](uint32_t slot, void* out) {
    copied.push_back(slot);
    std::memset(out, 0x6B, 36);
  };
  render_thread_set_link(&l);
  start();
  total = 200000;
  unsigned char entry[36] = {};
  EXPECT_EQ(coh_total(), 200000u);
  EXPECT_EQ(ring_held(), 1) << "a named accessor";
  // With 200000 entries logged the window reaches from 134464 to 199999: its oldest index is
  // served, the one before it is refused, and so is 200000, which has not been written.
  EXPECT_EQ(coh_get(total - 65536, entry), 1);
  EXPECT_EQ(entry[15], 0x5A);
  EXPECT_EQ(coh_get(total - 65537, entry), 0);
  EXPECT_EQ(coh_get(total, entry), 0);
  EXPECT_EQ(pres_get(total - 4096, entry), 1);
  EXPECT_EQ(entry[35], 0x6B);
  EXPECT_EQ(pres_get(total - 4097, entry), 0);
  EXPECT_EQ(pres_total(), 200000u);
  // Both slots come to 3392, the index modulo the log's size. Having just two elements also shows
  // that refused indices never reach the link.
  const std::vector<uint32_t> expected = {(200000 - 65536) % 65536, (200000 - 4096) % 4096};
  EXPECT_EQ(copied, expected);
}

TEST(BatchSites, Site128AndSite0ShareBucketZeroAndEmptyBatchesAreNotCounted) {
  batch_sites_reset();
  batch_site_count(0, 128, 0);
  batch_site_count(0, 0, 0);
  batch_site_count(0, 0, 0);
  batch_site_count(0, 5, 1);  // the batch was empty: not a break
  batch_site_count(1, 128, 0);
  // Counts are read back by first argument and site together: (0, 128) holds 1, (0, 0) holds 2,
  // and (1, 128) has its own 1.
  EXPECT_EQ(batch_site_get(0, 128), 1u);
  EXPECT_EQ(batch_site_get(0, 0), 2u);
  EXPECT_EQ(batch_site_get(0, 5), 0u);
  EXPECT_EQ(batch_site_get(1, 128), 1u);
}

}  // namespace

// The records the producer writes carry the widescreen engine's answers: the
// classification switch, the packet class and the widescreen state come from
// the engine, not from placeholders.
TEST(RenderThreadLink, TheDefaultLinkAsksTheWidescreenEngine) {
  const RenderThreadLink l = render_thread_default_link();
  const uint32_t saved = g_ws_dbg_stretch_on;
  // The switch is tried in both positions, so a link that returned a constant would fail one of
  // the two checks. The saved value is restored because the switch is global.
  g_ws_dbg_stretch_on = 1;
  EXPECT_EQ(l.ws_dbg_stretch_on(), 1);
  g_ws_dbg_stretch_on = 0;
  EXPECT_EQ(l.ws_dbg_stretch_on(), 0);
  g_ws_dbg_stretch_on = saved;
  EXPECT_EQ(l.ws_packet_class(), ws_packet_class());
  // Filled with -1 so that an element the link leaves unwritten does not pass for an answer of 0.
  int ws[3] = {-1, -1, -1};
  l.ws_triple(ws);
  EXPECT_EQ(ws[0], ws_nw_flat_backdrop());
  EXPECT_EQ(ws[1], ws_split_wide_width());
  EXPECT_EQ(ws[2], ws_nw_gl_active());
}
