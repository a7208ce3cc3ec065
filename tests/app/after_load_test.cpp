// The host's after-load reset, the slot notices and the post-load probe's
// throttling with a scripted GP0 counter.
#include "app/after_load.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/frame_hook.h"
#include "app/frame_pacer.h"
#include "devices/audio_out.h"
#include "state/savestate_slots.h"
#include "pad_hold_end.h"

namespace {

// Running total of GP0 words that the probe sees in place of a real count. Tests raise it to play
// a guest that draws and leave it alone to play a stall.
uint64_t g_gp0 = 0;
// A plain function, because the probe is handed a function to call for the count.
uint64_t scripted_gp0() {
  return g_gp0;
}

// The probe, the pacer and the request flags are globals that outlive a test, so the fixture
// clears the probe on both sides of each one. The environment variable is removed as well, so a
// value inherited from the shell cannot switch the probe on.
class AfterLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    post_load_probe_reset();
    post_load_probe_gp0_source_set(scripted_gp0);
    g_gp0 = 0;
    unsetenv("PSX_POST_LOAD_PROBE");
  }
  void TearDown() override {
    unsetenv("PSX_POST_LOAD_PROBE");
    post_load_probe_reset();
    // Takes the scripted counter out again, so later tests in this process do not read it.
    post_load_probe_gp0_source_set(nullptr);
    // Arming raises this request, and nothing in these tests serves it.
    g_dynres_savestate_hold_request = 0;
    // Arming asks the audio for a reset; left standing, the next audio test's
    // pump would serve it instead of pumping.
    g_audio_reset_request = 0;
    end_pad_hold();
  }
  // Runs probe frames; `draws` says whether the guest wrote GP0 words in frame n (1-based).
  std::string run(int frames, bool (*draws)(int)) {
    // Only the text printed by these steps is captured, so a capture begun earlier must be
    // collected first: GoogleTest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    for (int n = 1; n <= frames; ++n) {
      // The count moves before the step, so the step sees a growth of 10 for a drawing frame and
      // of 0 for a stalled one.
      if (draws(n)) g_gp0 += 10;
      post_load_probe_step(0, 1);
    }
    return testing::internal::GetCapturedStderr();
  }
  // Collects the numbers from lines of the form "post_load_probe #45: ". The DONE and STALL_END
  // lines do not match, as no "#" and number directly follow the probe's name there. Being a set,
  // it shows which frames were printed but not how often.
  static std::set<int> frames_printed(const std::string& err) {
    std::set<int> out;
    const std::regex line(R"(post_load_probe #(\d+): )");
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) out.insert(std::stoi((*it)[1]));
    return out;
  }
};

TEST_F(AfterLoadTest, ResetWithTheProbeOff) {
  // The starting values differ from the expected ones, so each check below proves that arming
  // wrote the variable.
  g_frame_pacer.next_deadline = 12345;
  g_present_invalidated = 0;
  g_present_blanked = 1;
  g_audio_reset_request = 0;
  testing::internal::CaptureStderr();
  post_load_probe_arm();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_dynres_savestate_hold_request, 2.0);
  EXPECT_EQ(g_present_invalidated, 1);
  EXPECT_EQ(g_present_blanked, 0);
  EXPECT_EQ(g_frame_pacer.next_deadline, 0u);
  EXPECT_EQ(g_audio_reset_request, 1);
  EXPECT_EQ(g_post_load_probe_active, 0);
  EXPECT_EQ(run(5, [](int) { return true; }), "") << "no probe frames without the switch";
}

TEST_F(AfterLoadTest, ProbePrintsEveryFrameTo32ThenEvery15thThenDone) {
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  testing::internal::CaptureStderr();
  post_load_probe_arm();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
  EXPECT_EQ(g_post_load_probe_active, 1);
  // Runs 10 frames past the probe's 300 to show that it stops by itself. The expected total is 300
  // x 10 = 3000 words, so the extra frames are not counted.
  const std::string err = run(310, [](int) { return true; });
  std::set<int> want;
  for (int n = 1; n <= 32; ++n) want.insert(n);
  // After frame 32 the printed frames are multiples of 15: 45, 60 and so on up to 300.
  for (int n = 45; n <= 300; n += 15) want.insert(n);
  EXPECT_EQ(frames_printed(err), want);
  EXPECT_NE(err.find("post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=3000\n"),
            std::string::npos);
  EXPECT_EQ(err.find("STALL_END"), std::string::npos);
  EXPECT_EQ(g_post_load_probe_active, 0);
}

TEST_F(AfterLoadTest, StalledFramesPrintUntilDrawingResumes) {
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  testing::internal::CaptureStderr();
  post_load_probe_arm();
  // Ends this capture and drops the arming line, so that run() can start its own.
  testing::internal::GetCapturedStderr();
  // Draws on 1..39, stalls on 40..49, draws again from 50.
  const std::string err = run(60, [](int n) { return n < 40 || n >= 50; });
  std::set<int> want;
  for (int n = 1; n <= 32; ++n) want.insert(n);
  want.insert(45);
  want.insert(60);
  // Frame 45 is due by both rules and stays a single entry. The stall covers frames 40 to 49,
  // which is the 10 vblanks reported at frame 50.
  for (int n = 40; n <= 49; ++n) want.insert(n);
  EXPECT_EQ(frames_printed(err), want);
  EXPECT_NE(err.find("post_load_probe STALL_END at #50 after 10 vblanks (irq_pc="), std::string::npos);
}

TEST_F(AfterLoadTest, SlotNoticesNumberSlotsFromOne) {
  struct Case {
    int is_load;
    uint32_t slot;
    int ok;
    const char* text;
  } cases[] = {{0, 11, 1, "Saved slot 12"},
               {1, 0, 1, "Loaded slot 1"},
               {1, 4, 0, "Load failed slot 5"},
               {0, 9, 0, "Save failed slot 10"}};
  // Slots count from 0 inside and from 1 in the text, so slot 11 reads "Saved slot 12". The call
  // returns the length of the notice, 13 for that one.
  for (const Case& c : cases) {
    // A failed save also names why; the save-state side keeps the reason.
    const std::string why = !c.ok && !c.is_load ? savestate_last_save_failure() : "";
    const std::string text = std::string(c.text) + (why.empty() ? "" : ": not made: " + why);
    EXPECT_EQ(savestate_slot_notify(c.is_load, c.slot, c.ok), int(text.size())) << c.text;
  }
}

}  // namespace
