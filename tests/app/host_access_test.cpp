// The display aspect that drives the widescreen engine, the history rings read
// by sequence number, and the pad hold a dialog leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/frame_hook.h"
#include "app/host_access.h"
#include "app/startup_settings.h"
#include "mods/mod_startup.h"
#include "core/dispatch.h"
#include "gpu/ws_engine.h"
#include "platform/sdl_layer.h"

namespace {

// Checks how the display aspect reaches the widescreen engine, which sequence numbers the history
// rings still answer, and how long pads stay quiet after a dialog. For most aspect tests,
// recording sinks take the engine's place and append one string per call to this list, so a single
// comparison covers which calls were made, their order and their arguments. A test clears the list
// just before the step it wants to see. The ring tests work relative to the count they find, and
// the pad test runs on a clock it moves by hand.
std::vector<std::string> g_calls;

void rec_fov(int32_t n, int32_t d) {
  g_calls.push_back("fov " + std::to_string(n) + "/" + std::to_string(d));
}
void rec_squash(int32_t n, int32_t d) {
  g_calls.push_back("squash " + std::to_string(n) + ":" + std::to_string(d));
}
// The two unnamed arguments are left out of the recorded text, so these tests say nothing about
// their values.
void rec_ws(uint32_t w, uint32_t h, uint32_t, int32_t, int32_t mode) {
  g_calls.push_back("ws " + std::to_string(w) + ":" + std::to_string(h) + " mode " + std::to_string(mode));
}

class DisplayAspect : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the address handed over stays valid after SetUp returns and through the test
    // body.
    static const DisplayAspectSinks sinks{rec_fov, rec_squash, rec_ws};
    display_aspect_sinks_set(&sinks);
    g_calls.clear();
    // The game entry flag is process-wide. Starting from 0 puts each test before the entry, and
    // those that don't test the boot hold set it to 1 themselves.
    game_entry_set(0);
  }
  void TearDown() override {
    display_aspect_sinks_set(nullptr);
    game_entry_set(0);
  }
};

// While the hold lasts, the configured 16:9 is kept back and the engine is given 4:3 with mode 0.
// The field of view is not held: 1.25 goes out at once as 1000/1250, and again on every apply,
// whether or not the aspect changed.
TEST_F(DisplayAspect, BootHoldKeepsFourThreeUntilTheGameEntry) {
  display_aspect_init(16, 9, 0, 1.25);
  display_aspect_apply();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"squash 4:3", "ws 4:3 mode 0", "fov 1000/1250"}));
  EXPECT_TRUE(display_aspect_boot_hold());
  g_calls.clear();
  display_aspect_apply();  // still held: only the field of view
  EXPECT_EQ(g_calls, (std::vector<std::string>{"fov 1000/1250"}));

  game_entry_set(1);
  display_aspect_release_boot_hold();
  // Cleared after the release, so the list shows what the next apply sends and not what the
  // release itself may have sent.
  g_calls.clear();
  display_aspect_apply();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"fov 1000/1250", "squash 16:9", "ws 16:9 mode 1"}));
  EXPECT_EQ(display_aspect_last_mode(), 1);
  g_calls.clear();
  display_aspect_apply();  // nothing changed: the engine is not called again
  EXPECT_EQ(g_calls, (std::vector<std::string>{"fov 1000/1250"}));
}

TEST_F(DisplayAspect, ModesForFourThreeNativeWideAndUnitFov) {
  game_entry_set(1);
  // 8:6 has the ratio of 4:3 and so gets mode 0 even with native_wide set, though the ws call
  // keeps the numbers 8:6. Native wide 16:9 gets mode 2 and leaves the squash at 4:3, while 21:9
  // without it gets mode 1 and a 21:9 squash. A field of view of 0.0 counts as 1/1. 0.0004 is 0.4
  // thousandths, but the denominator is expected as 1, never 0.
  struct Case {
    uint32_t w, h;
    int32_t native_wide;
    double fov;
    std::vector<std::string> calls;
  } cases[] = {
      {4, 3, 0, 1.0, {"fov 1/1", "squash 4:3", "ws 4:3 mode 0"}},
      {8, 6, 1, 0.0, {"fov 1/1", "squash 4:3", "ws 8:6 mode 0"}},
      {16, 9, 1, 0.0, {"fov 1/1", "squash 4:3", "ws 16:9 mode 2"}},
      {21, 9, 0, 0.0004, {"fov 1000/1", "squash 21:9", "ws 21:9 mode 1"}},
  };
  for (const Case& c : cases) {
    display_aspect_init(c.w, c.h, c.native_wide, c.fov);
    g_calls.clear();
    display_aspect_apply();
    EXPECT_EQ(g_calls, c.calls) << c.w << ":" << c.h;
  }
}

TEST_F(DisplayAspect, SetAcceptsOnlyAspectsFromFourThreeUpTo99) {
  game_entry_set(1);
  display_aspect_init(4, 3, 0, 1.0);
  // Applies 4:3 first, which is mode 0, so the mode 1 checked at the end must come from
  // display_aspect_set.
  display_aspect_apply();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(display_aspect_set(16, 9, 0), 1);
  // 3:4 is narrower than 4:3, 100 is over the limit of 99, and a zero width is no aspect at all.
  EXPECT_EQ(display_aspect_set(3, 4, 0), 0);
  EXPECT_EQ(display_aspect_set(100, 9, 0), 0);
  EXPECT_EQ(display_aspect_set(0, 9, 0), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "quillrune: mod selected fixed display aspect 16:9\n");
  EXPECT_EQ(err,
            "quillrune: mod rejected invalid display aspect 3:4\n"
            "quillrune: mod rejected invalid display aspect 100:9\n"
            "quillrune: mod rejected invalid display aspect 0:9\n");
  // Read after the three refusals, so this also shows that a refused aspect leaves 16:9 in place.
  // No apply is called in between: an accepted set applies itself.
  EXPECT_EQ(display_aspect_width(), 16u);
  EXPECT_EQ(display_aspect_height(), 9u);
  EXPECT_FALSE(display_aspect_adaptive());
  EXPECT_EQ(display_aspect_last_mode(), 1);
}

// The split local view of a netplay session takes the configured aspect;
// without netplay, the split or an aspect nothing changes.
TEST_F(DisplayAspect, TheSplitLocalViewTakesTheConfiguredAspect) {
  struct Case {
    bool netplay;
    int32_t split, aspect;
    uint32_t start_w, start_h;
    std::string out;
  };
  // Aspect 1 selects 16:9 and 2 selects 21:9. 3 fixes 16:9 first and then turns adaptive, hence
  // two lines. 4 depends on the starting aspect: 21:9 is kept, but 4:3 becomes 16:9.
  const std::vector<Case> cases = {
      {false, 1, 1, 4, 3, ""},
      {true, 0, 1, 4, 3, ""},
      {true, 1, 0, 4, 3, ""},
      {true, 1, 1, 4, 3, "quillrune: mod selected fixed display aspect 16:9\n"},
      {true, 1, 2, 4, 3, "quillrune: mod selected fixed display aspect 21:9\n"},
      {true, 1, 3, 4, 3,
       "quillrune: mod selected fixed display aspect 16:9\n"
       "quillrune: mod selected adaptive display aspect (initial 16:9, range 4:3 through 21:9)\n"},
      {true, 1, 4, 21, 9, "quillrune: mod selected fixed display aspect 21:9\n"},
      {true, 1, 4, 4, 3, "quillrune: mod selected fixed display aspect 16:9\n"},
  };
  const int32_t saved_split = g_netplay_local_viewport_vertical_split, saved_aspect = g_netplay_local_viewport_aspect;
  game_entry_set(1);
  for (const Case& c : cases) {
    display_aspect_init(c.start_w, c.start_h, 0, 1.0);
    // The case with aspect 3 leaves adaptive mode on. Without this, the cases after it would start
    // adaptive and fail the last check.
    display_aspect_adaptive_set(false, 16, 9);
    g_netplay_local_viewport_vertical_split = c.split;
    g_netplay_local_viewport_aspect = c.aspect;
    testing::internal::CaptureStdout();
    mod_display_aspect_apply(c.netplay);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.netplay << c.split << c.aspect;
    EXPECT_EQ(display_aspect_adaptive(), c.aspect == 3 && c.netplay && c.split);
  }
  display_aspect_adaptive_set(false, 16, 9);
  g_netplay_local_viewport_vertical_split = saved_split;
  g_netplay_local_viewport_aspect = saved_aspect;
  ws_set_local_viewport_active(0, 0);
}

TEST(HistoryRings, ReadersReachBackOneRingLength) {
  host_frame_state_reset();
  const uint64_t base = present_ring_count();
  // Writes one entry more than the ring holds, so frame 1000 is overwritten. Entry i has sequence
  // number base + i, which makes count - kPresentRingSize entry 1, frame 1001, the oldest still
  // readable.
  for (uint32_t i = 0; i < kPresentRingSize + 1; ++i) {
    PresentRingEntry e{};
    e.frame = 1000 + i;
    present_ring_record(e);
  }
  const uint64_t count = present_ring_count();
  ASSERT_EQ(count, base + kPresentRingSize + 1);
  PresentRingEntry out{};
  EXPECT_EQ(present_ring_get(count - kPresentRingSize, &out), 1);
  EXPECT_EQ(out.frame, 1001u);
  EXPECT_EQ(present_ring_get(count - kPresentRingSize - 1, &out), 0);
  // The count is the number the next entry will get, so nothing can be read there yet; the newest
  // is count - 1.
  EXPECT_EQ(present_ring_get(count, &out), 0);
  EXPECT_EQ(present_ring_get(count - 1, &out), 1);
  EXPECT_EQ(out.frame, 1000u + kPresentRingSize);

  // Only a change of (reading, loading, turbo) adds a row.
  const uint64_t lbase = load_transition_count();
  // The first argument is not part of the comparison: the second note differs from the first only
  // in that and adds no row. The third changes loading, which makes two rows in all.
  load_transition_note(1, 1, 0, 0);
  load_transition_note(2, 1, 0, 0);
  load_transition_note(3, 1, 1, 0);
  EXPECT_EQ(load_transition_count(), lbase + 2);
  // i & 1 flips the reading flag on each turn, so every note is a change and the loop fills the
  // ring exactly once.
  for (uint32_t i = 0; i < kLoadRingSize; ++i) load_transition_note(static_cast<uint16_t>(i), i & 1, 0, 0);
  const uint64_t lcount = load_transition_count();
  LoadTransitionEntry le{};
  EXPECT_EQ(load_transition_get(lcount - kLoadRingSize, &le), 1);
  EXPECT_EQ(load_transition_get(lcount - kLoadRingSize - 1, &le), 0);
  EXPECT_EQ(load_transition_get(lcount - 1, &le), 1);
  EXPECT_EQ(le.load_run, kLoadRingSize - 1);
}

// After a dialog the pads stay quiet for 90 ms; with nothing held the hold
// then ends at once.
uint32_t g_fake_ms = 5000;
// Time stands still until the test moves it, so the 90 ms limit can be tested to the millisecond
// without sleeping.
uint32_t fake_ms() {
  return g_fake_ms;
}

TEST(PadHold, QuietWindowThenReleasedWhenNothingIsHeld) {
  ASSERT_TRUE(sdl::Init(sdl::INIT_VIDEO)) << sdl::GetError();
  // Set before the stamps are taken, so the stamps and the later checks use the same clock:
  // stamped at 5000, still held at 5089, free at 5090.
  pad_hold_clock_set(fake_ms);
  EXPECT_EQ(pad_input_hold_active(), 0);
  pad_quiet_stamps_set();
  EXPECT_EQ(pad_input_hold_active(), 1);
  g_fake_ms += 89;
  EXPECT_EQ(pad_input_hold_active(), 1);
  g_fake_ms += 1;  // quiet time over, no key, binding or button held
  EXPECT_EQ(pad_input_hold_active(), 0);
  // Asked twice because the first call ends the hold; it must not come back on the next.
  EXPECT_EQ(pad_input_hold_active(), 0);
  pad_hold_clock_set(nullptr);
  sdl::Quit();
}

}  // namespace
