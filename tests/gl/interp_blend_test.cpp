// Temporal frame blending: the rates and their lines, flip-aware weights,
// history resets on pause and on changed settings, the pause travelling
// through the ring while threaded, and the service's waits.
#include "gl/interp_blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gl/present.h"
#include "gl/render_ring.h"
#include "gl_fixture.h"
#include "platform/clock.h"
#include "rt_fixture.h"

namespace {

// Applies the settings and returns the line they print. The order is switch, host rate, requested
// presents per second (0 for none), guest rate and blend mode.
std::string call_set(int32_t on, double host, int32_t pps, double guest, int32_t blend) {
  testing::internal::CaptureStdout();
  set_interpolation(on, host, pps, guest, blend);
  return testing::internal::GetCapturedStdout();
}

// With no requested rate the host's 60 is used; a request of 20 below the guest's 30 is raised to
// 30, and 120 is taken as it is. A guest rate of 0.5 or 1001, or a request of 1001, disables
// blending just as the switch does, with a present rate of 0 but the host rate still reported.
TEST(InterpRates, PresentRateValidityAndTheirLines) {
  struct Case {
    int32_t on;
    double host;
    int32_t pps;
    double guest;
    int32_t blend;
    int enabled;
    double present;
    const char* line;
  };
  const Case cases[] = {
      {1, 60, 0, 30, 0, 1, 60,
       "quillrune: GL temporal frame blending enabled: 60.0 presents/s from 30.000 guest frames/s on the render thread "
       "(linear blend; no motion vectors)\n"},
      {1, 60, 20, 30, 1, 1, 30,
       "quillrune: GL temporal frame blending enabled: 30.0 presents/s from 30.000 guest frames/s on the render thread "
       "(change-adaptive blend; no motion vectors)\n"},
      {1, 144, 120, 59.94, 2, 1, 120,
       "quillrune: GL temporal frame blending enabled: 120.0 presents/s from 59.940 guest frames/s on the render "
       "thread (hold, in-between frames from render passes; no motion vectors)\n"},
      {1, 60, 0, 0.5, 0, 0, 0, "quillrune: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {1, 60, 0, 1001, 0, 0, 0, "quillrune: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {1, 75, 1001, 30, 0, 0, 0, "quillrune: GL temporal frame blending disabled (host 75.0 Hz)\n"},
      {0, 144, 0, 60, 0, 0, 0, "quillrune: GL temporal frame blending disabled (host 144.0 Hz)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    interp_reset_for_tests();
    EXPECT_EQ(call_set(c.on, c.host, c.pps, c.guest, c.blend), c.line);
    // Starting at -1 makes a field that the call leaves unwritten fail, even where 0 is expected.
    int32_t enabled = -1;
    double host = 0, present = -1;
    interpolation_diag(&enabled, nullptr, nullptr, &host, &present, nullptr);
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_DOUBLE_EQ(host, c.host);
    EXPECT_DOUBLE_EQ(present, c.present);
  }
  interp_reset_for_tests();
}

class InterpBlendTest : public glt::GlRendererTest {
 protected:
  // The base fixture goes first because captures read from the renderer's framebuffer. Each test
  // then begins with an empty history at 60 presents for 30 guest frames per second, blend mode 0.
  void SetUp() override {
    glt::GlRendererTest::SetUp();
    interp_reset_for_tests();
    call_set(1, 60, 0, 30, 0);
  }
  // The reset comes before the base TearDown, so the history is dropped while the renderer is
  // still up.
  void TearDown() override {
    interp_reset_for_tests();
    glt::GlRendererTest::TearDown();
  }
  // One present of the displayed area at (0, 0); `fresh` says VRAM changed.
  int32_t capture(bool fresh, int x = 0) {
    return interp_capture_frame(g_glr.vram_fbo, 0, 0, 32, 16, 0, 1, 0, x, 0, fresh ? 1 : 0);
  }
  static int32_t fill() { return interp_history_view().fill; }
};

// Each guest frame's weights run from 0 to 1 in steps of one over the previous frame's length in
// VBlanks. The first frame has no earlier length, so it covers 0 to 1 at once and its repeats hold
// 1. The second is split into thirds, because the first lasted three captures.
TEST_F(InterpBlendTest, FlipAwareWeightsFollowTheFramesLength) {
  set_interpolation_source(1);
  struct Step {
    bool fresh;
    double start, end;
  };
  // The first frame has no measured length yet; then frames of 3 VBlanks.
  const Step three[] = {
      {true, 0, 1},        {false, 1, 1},     {false, 1, 1}, {true, 0, 1.0 / 3}, {false, 1.0 / 3, 2.0 / 3},
      {false, 2.0 / 3, 1}, {true, 0, 1.0 / 3}};
  for (size_t i = 0; i < std::size(three); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(capture(three[i].fresh), 1);
    EXPECT_NEAR(interp_history_view().weight_start, three[i].start, 1e-9);
    EXPECT_NEAR(interp_history_view().weight_end, three[i].end, 1e-9);
  }
  // Seven captures, of which the three fresh ones count as frames and the four repeats as
  // duplicates.
  EXPECT_EQ(interp_history_view().captures, 3u);
  EXPECT_EQ(interp_history_view().duplicates, 4u);
  // Frames of 6 VBlanks: the divisor stops at 4 and the last two show weight 1.
  for (int i = 0; i < 5; ++i) capture(false);
  const Step six[] = {{true, 0, 0.25},  {false, 0.25, 0.5}, {false, 0.5, 0.75},
                      {false, 0.75, 1}, {false, 1, 1},      {false, 1, 1}};
  for (size_t i = 0; i < std::size(six); ++i) {
    SCOPED_TRACE(i);
    capture(six[i].fresh);
    EXPECT_NEAR(interp_history_view().weight_start, six[i].start, 1e-9);
    EXPECT_NEAR(interp_history_view().weight_end, six[i].end, 1e-9);
  }
  int32_t period = 0;
  interpolation_source_diag(nullptr, &period, nullptr, nullptr);
  EXPECT_EQ(period, 4);
  // A moved display is a new frame even without a VRAM change.
  const uint64_t captures = interp_history_view().captures;
  // Nothing is fresh here; the changed position alone must raise the capture count.
  capture(false, 64);
  EXPECT_EQ(interp_history_view().captures, captures + 1);
}

TEST_F(InterpBlendTest, HistoryFillsAndResetsOnPauseAndChangedSettings) {
  EXPECT_EQ(interp_blend_active(), 1);
  EXPECT_EQ(capture(true), 1);
  EXPECT_EQ(fill(), 1);
  EXPECT_EQ(capture(true), 1);
  EXPECT_EQ(fill(), 2);
  // Two frames are held in different slots, so a new capture does not overwrite the one it is
  // blended with.
  EXPECT_NE(interp_history_view().current, interp_history_view().previous);
  EXPECT_EQ(interp_history_view().capture_w, 32);

  // The same values keep the history, and so does an unchanged pause state.
  call_set(1, 60, 0, 30, 1);
  set_interpolation_paused(0);
  EXPECT_EQ(fill(), 2);

  // Pausing empties the history at once and refuses captures; resuming does not bring the old
  // frames back, so the first capture afterwards counts as 1 again.
  set_interpolation_paused(1);
  EXPECT_EQ(fill(), 0);
  EXPECT_EQ(interp_blend_active(), 0);
  EXPECT_EQ(capture(true), 0);
  set_interpolation_paused(0);
  EXPECT_EQ(fill(), 0);
  EXPECT_EQ(capture(true), 1);
  EXPECT_EQ(fill(), 1);

  call_set(1, 60, 0, 25, 0);  // another guest rate
  EXPECT_EQ(fill(), 0);
  capture(true);
  set_interpolation_source(1);  // another source
  EXPECT_EQ(fill(), 0);

  // Declined presents leave the caller to present normally.
  EXPECT_EQ(interp_capture_frame(0, 0, 0, 32, 16, 0, 1, 0, 0, 0, 1), 0);
  EXPECT_EQ(interp_capture_frame(g_glr.vram_fbo, 0, 0, 0, 16, 0, 1, 0, 0, 0, 1), 0);
  call_set(0, 60, 0, 30, 0);
  EXPECT_EQ(capture(true), 0);
}

// Paints a single red pixel and finds it again at the offset of the copied area. With four rows, a
// vertical flip would move it from row 1 to row 2, so the check also fixes the row order.
TEST_F(InterpBlendTest, CaptureHoldsTheDisplayedPixels) {
  glBindFramebuffer(GL_FRAMEBUFFER, g_glr.vram_fbo);
  glEnable(GL_SCISSOR_TEST);
  glScissor(4, 2, 1, 1);
  glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  ASSERT_EQ(interp_capture_frame(g_glr.vram_fbo, 2, 1, 8, 4, 0, 1, 0, 0, 0, 1), 1);
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  // The history slots start at index 1 of present_tex, hence the offset.
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         g_glr.present_tex[1 + interp_history_view().current], 0);
  const std::vector<uint32_t> px = glt::read_rgba(fbo, 0, 0, 8, 4);
  glDeleteFramebuffers(1, &fbo);
  EXPECT_EQ(px[1 * 8 + 2] & 0xFFFFFFu, 0x0000FFu);  // (4, 2) of VRAM is (2, 1) of the capture
  EXPECT_EQ(px[0] & 0xFFu, 0u);
}

uint64_t g_fake_now = 0;
// Each reading moves time on by one microsecond, so a loop that polls the clock until a deadline
// comes to an end without real waiting.
uint64_t fake_now() {
  return ++g_fake_now;
}
// The two sleeps advance the same fake time by exactly what was asked, this one in microseconds
// and the next in milliseconds.
int fake_timer(uint64_t us) {
  g_fake_now += us;
  return 0;
}
void fake_coarse(uint64_t ms) {
  g_fake_now += ms * 1000;
}

// One guest frame at 30 per second is 33333 ticks. The service must last at least that long, and
// the 250 extra ticks leave room for the clock readings themselves, each of which costs one.
TEST_F(InterpBlendTest, ServiceWaitsOutTheGuestFrameWithoutOversleeping) {
  g_fake_now = 1000000;
  interp_set_clock(fake_now, 1000000);  // microsecond ticks
  const HostSleepBackend sleeps{fake_timer, fake_coarse};
  host_sleep_backend_set(&sleeps);
  capture(true);
  const uint64_t start = g_fake_now;
  interp_service();
  // The backend is a local object, so the default is put back before it goes out of scope.
  host_sleep_backend_set(nullptr);
  // One guest frame at 30 per second, its presents at 60 per second.
  EXPECT_GE(g_fake_now, start + 33333);
  EXPECT_LT(g_fake_now, start + 33333 + 250);
  int32_t services = 0;
  uint64_t spare = 0;
  interp_take_spare(&services, &spare);
  EXPECT_EQ(services, 1);
  // Only clock readings cost fake time outside the sleeps, so nearly the whole 33333 microseconds
  // count as spare.
  EXPECT_GT(spare, 30000u);
  // Taking the figures also clears them, so a second call returns zeros.
  interp_take_spare(&services, &spare);
  EXPECT_EQ(services, 0);
  EXPECT_EQ(spare, 0u);
}

TEST_F(InterpBlendTest, KeepLastFrameCopiesTheDisplayedAreaAtItsSize) {
  interp_keep_last_frame(g_glr.vram_fbo, 0, 0, 0, 16, 1, 0);  // empty: nothing kept
  EXPECT_EQ(last_frame_target().state, 0);
  interp_keep_last_frame(g_glr.vram_fbo, 8, 4, 20, 10, 1, 0);
  const LastFrameTarget& t = last_frame_target();
  EXPECT_EQ(t.state, 2);
  EXPECT_EQ(t.w, 20);
  EXPECT_EQ(t.h, 10);
  EXPECT_EQ(t.aspect, 1);
  // Starting at -1 proves that the bindings were really read; the copy has to leave both at
  // framebuffer 0.
  GLint read = -1, draw = -1;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(draw, 0);
  // Sizes below 2 become 1.
  last_frame_target_alloc(0, 1);
  EXPECT_EQ(last_frame_target().w, 1);
}

// Runs capture and service in pairs on the fake clock until the cadence line appears; 200 rounds
// bound the loop if it does not come.
TEST_F(InterpBlendTest, DiagnosticsPrintTheCadenceEveryFiveSeconds) {
  glt::ScopedEnv diag("PSX_GL_INTERP_DIAG", "1");
  call_set(1, 60, 0, 30, 0);
  g_fake_now = 1000000;
  interp_set_clock(fake_now, 1000000);
  const HostSleepBackend sleeps{fake_timer, fake_coarse};
  host_sleep_backend_set(&sleeps);
  testing::internal::CaptureStdout();
  int lines_at = -1;
  std::string line;
  for (int frame = 0; frame < 200 && lines_at < 0; ++frame) {
    capture(true);
    interp_service();
    // The blended presents print their probe lines too; only the cadence line counts.
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t at = out.find("quillrune: GL temporal-blend cadence");
    if (at != std::string::npos) {
      line = out.substr(at, out.find('\n', at) + 1 - at);
      lines_at = frame;
      break;
    }
    // Reading the captured text ends the capture, so each round opens a new one; the round that
    // finds the line leaves first and keeps none open.
    testing::internal::CaptureStdout();
  }
  host_sleep_backend_set(nullptr);
  // The first service only starts the count; five seconds are 150 guest frames later.
  EXPECT_EQ(lines_at, 150);
  const std::string head = "quillrune: GL temporal-blend cadence: 30.00 captures/s, ";
  const std::string tail = " presents/s (single context)\n";
  EXPECT_EQ(line.rfind(head, 0), 0u) << line;
  // Keeps the subtraction below from wrapping around on a line shorter than the tail. The present
  // rate between head and tail is not compared.
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

class InterpThreaded : public rtf::RenderThreadTest {
 protected:
  // The test leaves blending paused, so the reset keeps that from reaching the tests after it.
  void TearDown() override {
    rtf::RenderThreadTest::TearDown();
    interp_reset_for_tests();
  }
};

TEST_F(InterpThreaded, PauseTravelsThroughTheRingAsItsRecord) {
  interp_reset_for_tests();
  start();
  RingStats before{};
  // Taken after start(), so records written by the start itself do not count towards the one
  // expected from the pause.
  ring_stats(&before);
  set_interpolation_paused(1);
  RingStats after{};
  ring_stats(&after);
  EXPECT_EQ(after.records, before.records + 1);
  // The pause takes effect when its record is consumed, so the ring has to be empty before the
  // flag is read.
  ring_wait_drained();
  int32_t paused = -1;
  interpolation_diag(nullptr, &paused, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(paused, 1);
}

}  // namespace
