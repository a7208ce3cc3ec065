// Mod controller sources and pad transforms: what reaches the pad for each
// answer, the one neutral frame after a removal, and the rejection lines.
#include "app/mod_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The source callback receives no context pointer, so a test passes its scripted answer through
// these globals.
ModControllerState g_answer{};
int g_answers = 1;
// Writes the state even when it returns 0, so the "no answer" row proves that the return value
// decides and the written state is ignored.
int source(ModControllerState* s) {
  *s = g_answer;
  return g_answers;
}

PadTransformFrame g_frame{};
int g_fills = 1;
// Unlike the source above, this leaves the frame untouched when it returns 0, so a test can see
// what the frame held before the call.
int transform(const PadTransformInput*, PadTransformFrame* f) {
  if (g_fills) *f = g_frame;
  return g_fills;
}

// Sources and transforms outlive a test, so they are cleared on both sides of it. The scripted
// answers are not reset; each test sets those it uses before polling.
class ModInput : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Static and callable in mid-test, so table rows can each start with nothing registered.
  static void reset() {
    mod_input_sources_reset();
    mod_pad_transforms_reset();
    // The resets leave one neutral frame each; take them.
    ModControllerState s;
    PadTransformInput in{44, 0, 0xFFFF, 128, 128, 128, 128, 0, 0, 0, 0};
    PadTransformFrame f;
    for (uint32_t p = 0; p < 2; ++p) {
      // Starts a new frame, because a poll within the same frame repeats the cached answer.
      mod_controller_source_poll_reset();
      mod_controller_source_poll(p, &s, nullptr);
      mod_pad_transform_apply(p, &in, nullptr, &f);
    }
    // Drops the answer cached by the draining polls, so the test's first poll asks its own source.
    mod_controller_source_poll_reset();
  }
};

TEST_F(ModInput, SourceStatesAreCheckedCachedPerFrameAndEndWithOneNeutralExclusiveState) {
  // The answers field is the callback's return value. Only the presence of a log line is checked
  // here; its text is compared in the next test.
  struct Case {
    const char* name;
    ModControllerState answer;
    int answers;
    ModControllerState delivered;
    bool logged;
  };
  const ModControllerState neutral{28, 0xFFFF, 128, 128, 128, 128, 1};
  // The rejected values lie one past the limit: 256 after 255 for an axis, 0x10000 after 0xFFFF
  // for the buttons. A digital state keeps its buttons, but its sticks are replaced by 128.
  const std::vector<Case> cases = {
      {"analog", {28, 0xFFFE, 1, 2, 3, 4, 1}, 1, {28, 0xFFFE, 1, 2, 3, 4, 1}, false},
      {"digital sticks centre", {28, 0x0FFF, 0, 0, 0, 0, 0}, 1, {28, 0x0FFF, 128, 128, 128, 128, 0}, false},
      {"no answer", {28, 0, 0, 0, 0, 0, 1}, 0, neutral, false},
      {"wrong size", {24, 0xFFFF, 1, 1, 1, 1, 1}, 1, neutral, true},
      {"axis too large", {28, 0xFFFF, 256, 1, 1, 1, 1}, 1, neutral, true},
      {"buttons too large", {28, 0x10000, 1, 1, 1, 1, 1}, 1, neutral, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_EQ(mod_controller_source_set(1, source), 1);
    g_answer = c.answer;
    g_answers = c.answers;
    ModControllerState got{};
    // Starts at a value the poll never reports, so reading 0 afterwards shows it was written.
    int exclusive = -1;
    testing::internal::CaptureStderr();
    // The poll returns 1 for a missing or invalid answer too, since a neutral state is still
    // delivered for the player.
    EXPECT_EQ(mod_controller_source_poll(1, &got, &exclusive), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::memcmp(&got, &c.delivered, sizeof got), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_EQ(err.empty(), !c.logged) << err;
  }
  reset();
  mod_controller_source_set(0, source);
  g_answer = {28, 0xAAAA, 1, 1, 1, 1, 1};
  g_answers = 1;
  ModControllerState got{};
  mod_controller_source_poll(0, &got, nullptr);
  // Changed without starting a new frame, so the second poll must still give 0xAAAA.
  g_answer.buttons = 0x5555;
  mod_controller_source_poll(0, &got, nullptr);
  EXPECT_EQ(got.buttons, 0xAAAAu) << "one answer per frame";
  // Needed before the removal check, or the cached 0xAAAA state could hide the neutral one.
  mod_controller_source_poll_reset();
  mod_controller_source_set(0, nullptr);
  int exclusive = 0;
  EXPECT_EQ(mod_controller_source_poll(0, &got, &exclusive), 1);
  EXPECT_EQ(std::memcmp(&got, &neutral, sizeof got), 0);
  // The state after a removal is exclusive, unlike those from a registered source, which report 0
  // above.
  EXPECT_EQ(exclusive, 1);
  mod_controller_source_poll_reset();
  EXPECT_EQ(mod_controller_source_poll(0, &got, &exclusive), 0) << "after the neutral state nothing applies";
  // Players are 0 and 1, so 2 is the first index refused.
  EXPECT_EQ(mod_controller_source_set(2, source), 0);
}

TEST_F(ModInput, InvalidStatesAreLoggedOnTheFirstAnd601stFailure) {
  mod_controller_source_set(0, source);
  g_answer = {20, 0xFFFF, 1, 2, 3, 4, 1};
  g_answers = 1;
  int lines = 0;
  std::string first;
  for (int i = 0; i < 601; ++i) {
    // Each pass needs its own frame. Otherwise the cached answer would be repeated and the
    // failures would not add up to 601.
    mod_controller_source_poll_reset();
    ModControllerState got;
    testing::internal::CaptureStderr();
    mod_controller_source_poll(0, &got, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!err.empty()) ++lines;
    // Only the first text is kept, because the message carries a running count.
    if (i == 0) first = err;
  }
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(first,
            "quillrune: mod controller source (player 0) returned an invalid state (struct_size 20, expected 28; "
            "buttons 0xffff lx 1 ly 2 rx 3 ry 4 analog 1); delivering neutral (1 so far)\n");
}

TEST_F(ModInput, TransformsAreCheckedAgainstTheirAllowedTypes) {
  const PadTransformInput in{44, 0, 0xFFF0, 10, 20, 30, 40, 2, 0, 0, 0};
  struct Reg {
    const char* name;
    ModPadTransformDesc desc;
    int result;
    std::string err;
  };
  // The allowed types form a bit mask indexed by type. 0x5 has bits 0 and 2, so initial type 2
  // passes; 0x1 has only bit 0, so initial type 1 is refused.
  const std::vector<Reg> regs = {
      {"ok", {24, 0x5, 2, transform}, 1, ""},
      {"size", {20, 0x5, 2, transform}, 0,
       "quillrune: mod pad transform (player 0) rejected: struct_size 20 (expected 24), callback set, allowed_types "
       "0x5, initial_type 2\n"},
      {"initial not allowed", {24, 0x1, 1, transform}, 0,
       "quillrune: mod pad transform (player 0) rejected: struct_size 24 (expected 24), callback set, allowed_types "
       "0x1, initial_type 1\n"},
      {"no callback", {24, 0x1, 0, nullptr}, 0,
       "quillrune: mod pad transform (player 0) rejected: struct_size 24 (expected 24), callback NULL, allowed_types "
       "0x1, initial_type 0\n"},
      {"no types", {24, 0, 0, transform}, 0,
       "quillrune: mod pad transform (player 0) rejected: struct_size 24 (expected 24), callback set, allowed_types "
       "0x0, initial_type 0\n"},
  };
  for (const Reg& r : regs) {
    SCOPED_TRACE(r.name);
    // Without this the accepted first row would stay registered, and the refused rows would read
    // type 2 instead of -1.
    reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(mod_pad_transform_set(0, &r.desc), r.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
    EXPECT_EQ(mod_pad_transform_type(0), r.result ? 2 : -1);
  }
  reset();
  const ModPadTransformDesc digital{24, 0x1, 0, transform};
  ASSERT_EQ(mod_pad_transform_set(0, &digital), 1);
  PadTransformFrame out{};
  g_fills = 0;
  EXPECT_EQ(mod_pad_transform_apply(0, &in, nullptr, &out), 1);
  EXPECT_EQ(out.buttons, 0xFFF0u) << "an unfilled frame keeps the prefilled input";
  EXPECT_EQ(out.left_x, 10u);
  g_fills = 1;
  // Type 1 is outside the registered mask 0x1, so the whole frame is discarded, including its
  // well-formed buttons and sticks.
  g_frame = {40, 0x1234, 1, 1, 2, 3, 4, 0, 0, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(mod_pad_transform_apply(0, &in, nullptr, &out), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillrune: mod pad transform (player 0) returned an invalid frame (struct_size 40, type 1, buttons "
            "0x1234); delivering neutral (1 so far)\n");
  // The type comes from the input, so it is 2 even though the transform itself may only return
  // type 0.
  const PadTransformFrame neutral{40, 0xFFFF, 2, 128, 128, 128, 128, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&out, &neutral, sizeof out), 0) << "neutral with the input's type";
  // The same frame with type 0 passes. It also leaves the output different from neutral, so the
  // comparison after the removal cannot succeed on old contents.
  g_frame = {40, 0x1234, 0, 1, 2, 3, 4, 0, 0, 0};
  EXPECT_EQ(mod_pad_transform_apply(0, &in, nullptr, &out), 1);
  EXPECT_EQ(out.buttons, 0x1234u);
  mod_pad_transform_set(0, nullptr);
  EXPECT_EQ(mod_pad_transform_apply(0, &in, nullptr, &out), 1);
  EXPECT_EQ(std::memcmp(&out, &neutral, sizeof out), 0) << "one neutral frame after the removal";
  EXPECT_EQ(mod_pad_transform_apply(0, &in, nullptr, &out), 0);
}

}  // namespace
