// The present slot queue with scripted callbacks (no GL), and the present
// thread carrying real presents of the renderer on a shared context.
#include "gl/present_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gl/present.h"
#include "gl/present_internal.h"
#include "gl_fixture.h"
#include "support/test_support.h"
#include "platform/sdl_layer.h"

namespace {

// Scripted callbacks: the present of slot s answers 100 + s; while `block`
// is set presents wait for it to clear.
struct Script {
  std::atomic<int> context_ok{1};
  std::atomic<bool> block{false};
  std::atomic<int> entered{0};
  std::atomic<int> presented{0};
  int delay_ms = 0;
  std::mutex lock;
  std::vector<uint64_t> released;
  std::vector<int> order;
};
Script* g_s = nullptr;

int32_t context(void*, int32_t take) {
  return take ? g_s->context_ok.load() : 1;
}
uint64_t present_cb(void*, int32_t slot, uint64_t payload) {
  ++g_s->entered;
  while (g_s->block) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (g_s->delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(g_s->delay_ms));
  {
    std::lock_guard<std::mutex> g(g_s->lock);
    g_s->order.push_back(static_cast<int>(payload));
  }
  ++g_s->presented;
  return 100 + static_cast<uint64_t>(slot);
}
void release_cb(void*, uint64_t result) {
  std::lock_guard<std::mutex> g(g_s->lock);
  g_s->released.push_back(result);
}

class PresentQueue : public ::testing::Test {
 protected:
  void SetUp() override { g_s = &script_; }
  void TearDown() override {
    script_.block = false;
    present_thread_stop();
    g_s = nullptr;
  }
  PresentThreadConfig Config(int slots) { return PresentThreadConfig{slots, context, present_cb, release_cb, nullptr}; }
  Script script_;
};

TEST(PresentThreadConfigure, SlotCountsRoundToTwoThreeOrFour) {
  const int cases[][2] = {{1, 2}, {2, 2}, {3, 3}, {4, 4}, {9, 4}, {0, 2}};
  for (const auto& c : cases) {
    present_thread_configure(1, c[0]);
    int32_t enable = 0, slots = 0;
    present_thread_configured(&enable, &slots);
    EXPECT_EQ(enable, 1);
    EXPECT_EQ(slots, c[1]) << c[0];
  }
  present_thread_configure(0, 3);
}

TEST_F(PresentQueue, StartRefusesBadConfigurations) {
  PresentThreadConfig five = Config(5), one = Config(1), no_present = Config(2), no_context = Config(2);
  no_present.present = nullptr;
  no_context.context = nullptr;
  for (const PresentThreadConfig* c :
       {&five, &one, &no_present, &no_context, static_cast<PresentThreadConfig*>(nullptr)})
    EXPECT_EQ(present_thread_start(c), 0);
  EXPECT_FALSE(present_thread_active());
  EXPECT_EQ(present_thread_current_slot(), -1);
  uint64_t old = 7, wait = 7;
  EXPECT_EQ(present_thread_submit(1, &old, &wait), -1);
  EXPECT_EQ(old, 0u);
  EXPECT_EQ(wait, 0u);

  script_.context_ok = 0;  // the thread's context fails: start joins it and refuses
  const PresentThreadConfig ok = Config(2);
  EXPECT_EQ(present_thread_start(&ok), 0);
  EXPECT_FALSE(present_thread_active());

  script_.context_ok = 1;
  ASSERT_EQ(present_thread_start(&ok), 1);
  EXPECT_EQ(present_thread_start(&ok), 0);  // already running
  EXPECT_EQ(present_thread_current_slot(), 0);
}

TEST_F(PresentQueue, SecondSubmitWaitsForAFreeSlotAndGetsItsFence) {
  const PresentThreadConfig c = Config(2);
  ASSERT_EQ(present_thread_start(&c), 1);
  script_.block = true;
  uint64_t old = 9, wait = 9;
  EXPECT_EQ(present_thread_submit(1, &old, &wait), 1);
  EXPECT_EQ(old, 0u);
  EXPECT_EQ(wait, 0u);
  while (script_.entered == 0) std::this_thread::yield();  // slot 0 is being presented
  std::thread unblock([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    script_.block = false;
  });
  EXPECT_EQ(present_thread_submit(2, &old, &wait), 0);  // slot 1 queued, slot 0 comes back
  unblock.join();
  EXPECT_EQ(old, 100u);  // the fence of slot 0's present
  EXPECT_GE(wait, 20'000'000u);
  present_thread_wait_idle();
  PresentThreadStats s{};
  present_thread_stats(&s);
  EXPECT_EQ(s.submits, 2u);
  EXPECT_EQ(s.presents, 2u);
  EXPECT_EQ(s.waits, 1u);
  EXPECT_GE(s.wait_ns, wait);
  EXPECT_EQ(s.slots, 2);
  EXPECT_EQ(s.queued_high, 1);
  EXPECT_GT(s.swap_ns_max, 0u);

  char json[512];
  present_thread_stats_json(json, sizeof json);
  EXPECT_TRUE(std::regex_match(
      json, std::regex("\"present_thread\":\\{\"active\":0,\"slots\":2,\"submits\":2,\"presents\":2,\"waits\":1,"
                       "\"wait_ms\":[0-9]+\\.[0-9]{3},\"swap_ms_avg\":[0-9]+\\.[0-9]{3},"
                       "\"swap_ms_max\":[0-9]+\\.[0-9]{3},\"queued_high\":1\\}")))
      << json;
}

TEST_F(PresentQueue, StopPresentsEveryQueuedSlotThenReleasesTheFences) {
  const PresentThreadConfig c = Config(3);
  ASSERT_EQ(present_thread_start(&c), 1);
  script_.block = true;
  EXPECT_EQ(present_thread_submit(1, nullptr, nullptr), 1);
  EXPECT_EQ(present_thread_submit(2, nullptr, nullptr), 2);
  script_.block = false;
  present_thread_stop();
  EXPECT_FALSE(present_thread_active());
  EXPECT_EQ(script_.presented, 2);
  EXPECT_EQ(script_.order, (std::vector<int>{1, 2}));
  std::sort(script_.released.begin(), script_.released.end());
  EXPECT_EQ(script_.released, (std::vector<uint64_t>{100, 101}));
}

TEST_F(PresentQueue, AFenceNobodyTakesGoesToTheReleaseCallback) {
  const PresentThreadConfig c = Config(2);
  ASSERT_EQ(present_thread_start(&c), 1);
  EXPECT_EQ(present_thread_submit(1, nullptr, nullptr), 1);
  present_thread_wait_idle();
  EXPECT_EQ(present_thread_submit(2, nullptr, nullptr), 0);  // slot 0 held fence 100
  std::lock_guard<std::mutex> g(script_.lock);
  ASSERT_FALSE(script_.released.empty());
  EXPECT_EQ(script_.released[0], 100u);
}

// The renderer's presents land in slot targets and the thread swaps them.
class PresentThreadGl : public glt::GlRendererTest {
 protected:
  // The shared context of the present thread needs a real display: SDL's
  // offscreen fallback (no DISPLAY) makes the window but not that context.
  void SetUp() override {
    if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
    GlRendererTest::SetUp();
  }
  void TearDown() override {
    present_thread_shutdown();
    present_thread_configure(0, 3);
    present_paths_reset();
    present_probe_forget();
    GlRendererTest::TearDown();
  }
};

TEST_F(PresentThreadGl, PresentsTravelThroughSlotsAndFollowTheDrawable) {
  present_thread_configure(1, 2);
  testing::internal::CaptureStdout();
  const int32_t launched = present_thread_launch();
  if (launched != 2) {
    // The capture ends before the test does, or the next one cannot start.
    const std::string out = testing::internal::GetCapturedStdout();
    FAIL() << "present thread launch answered " << launched << "\n" << out;
  }
  EXPECT_EQ(gl_present_thread_on(), 1);
  gl_fill(0, 0, 320, 240, 0x001F);
  present_oversize(0, 0, 320, 240, 0, 1);
  present_blank();
  sdl::SetWindowSize(glt::gl_window(), 96, 80);  // the next slot is re-created at the new size
  gl_fill(0, 0, 320, 240, 0x7C00);
  present_oversize(0, 0, 320, 240, 0, 1);
  present_thread_wait_idle();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("quillrune: present thread on (2 slots)"), std::string::npos) << out;
  EXPECT_EQ(out.find("slot FBO incomplete"), std::string::npos) << out;
  PresentThreadStats s{};
  present_thread_stats(&s);
  EXPECT_EQ(s.submits, 3u);
  EXPECT_EQ(s.presents, 3u);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  // Framebuffer 0 means the current slot while the thread is in use.
  GLint bound = -1;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_NE(bound, 0);
  present_thread_shutdown();
  EXPECT_EQ(gl_present_thread_on(), 0);
  sdl::SetWindowSize(glt::gl_window(), 64, 64);
}

}  // namespace

namespace {

// A slot copied onto a window of another size is stretched with linear
// filtering after a black clear; the same size is copied texel for texel.
TEST_F(PresentThreadGl, SlotBlitStretchesLinearlyOnlyWhenTheWindowSizeChanged) {
  const uint32_t src_px[2] = {0xFF0000FFu, 0xFFFF0000u};  // red, blue (RGBA bytes)
  GLuint src_tex = gl_create_texture(GL_RGBA8, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, src_px);
  GLuint src = 0;
  ASSERT_EQ(gl_create_fbo(&src, src_tex, 0), 1);
  struct Case {
    int win_w;
    bool blended;
  };
  for (const Case& c : {Case{2, false}, Case{8, true}}) {
    GLuint dst_tex = gl_create_texture(GL_RGBA8, c.win_w, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    GLuint dst = 0;
    ASSERT_EQ(gl_create_fbo(&dst, dst_tex, 0), 1);
    g_gl_bind_framebuffer_real(GL_READ_FRAMEBUFFER, src);
    g_gl_bind_framebuffer_real(GL_DRAW_FRAMEBUFFER, dst);
    present_slot_blit(2, 1, c.win_w, 1);
    const std::vector<uint32_t> px = glt::read_rgba(dst, 0, 0, c.win_w, 1);
    bool mixed = false;
    for (uint32_t p : px) mixed |= p != src_px[0] && p != src_px[1];
    EXPECT_EQ(mixed, c.blended) << c.win_w;
    EXPECT_EQ(px.front(), src_px[0]);
    EXPECT_EQ(px.back(), src_px[1]);
    glDeleteFramebuffers(1, &dst);
    glDeleteTextures(1, &dst_tex);
  }
  glDeleteFramebuffers(1, &src);
  glDeleteTextures(1, &src_tex);
}

}  // namespace
