// The video-option parsers and the internal-scale rule, from the values users type.
#include <gtest/gtest.h>

#include "app/host_video.h"

namespace {

// Checks the conversions from typed video options to the renderer's scale, each with a table of
// inputs and results. A resolution name becomes a number of lines, with 1 for native and -1 for
// matching the display, and a supersampling factor becomes thousandths, with 0 for rejected text.
// The scale rule takes both kinds of number and returns a whole scale from 1 up to the cap.
TEST(ResolutionNames, PresetsDigitsAndRejections) {
  struct Case {
    const char* text;
    bool ok;
    int32_t lines;
  } cases[] = {
      {"native", true, 1},   {"720p", true, 720},   {"1080P", true, 1080}, {"1440p", true, 1440},
      {"4K", true, 2160},    {"5k", true, 2880},    {"8k", true, 4320},    {"Display", true, -1},
      {"1080", true, 1080},  {"8640", true, 8640},  {"0002", true, 2},     {"2", true, 2},
      {"8641", false, 0},    {"1", false, 0},       {" 720p", false, 0},   {"720p ", false, 0},
      {"+720", false, 0},    {"", false, 0},        {"99999999999", false, 0},
  };
  for (const Case& c : cases) {
    // A value no row expects, so a parser that writes to its output before rejecting the text is
    // caught. Plain digits are accepted from 2 to 8640; a typed "1" is refused, although 1 is what
    // "native" returns.
    int32_t lines = 12345;
    EXPECT_EQ(parse_resolution_name(c.text, &lines), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(lines, c.lines) << c.text;
    else EXPECT_EQ(lines, 12345) << c.text << " must leave the value alone";
  }
  EXPECT_FALSE(parse_resolution_name(nullptr, nullptr));
}

TEST(ResolutionNames, LabelsOnlyForExactPresetLines) {
  EXPECT_STREQ(resolution_preset_label(2160), "4K");
  EXPECT_STREQ(resolution_preset_label(-1), "Match display");
  EXPECT_STREQ(resolution_preset_label(1), "Native");
  EXPECT_EQ(resolution_preset_label(1081), nullptr);
}

TEST(Supersample, GrammarAndRange) {
  // The range is 1 to 4, both included, with at most one x at the end. Digits after the third
  // decimal are dropped, not rounded: 1.2345 gives 1234.
  struct Case {
    const char* text;
    int32_t milli;
  } cases[] = {
      {"2", 2000},  {"2.5x", 2500}, {"2.5X", 2500}, {"1.2345", 1234}, {"4", 4000}, {"1", 1000},
      {"4.0", 4000}, {"0.5", 0},    {"4.01", 0},    {"101", 0},       {"x", 0},    {"2x5", 0},
      {"", 0},      {".5", 0},      {"2.5xx", 0},   {"-2", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_supersample(c.text), c.milli) << c.text;
}

TEST(ScaleRule, TargetsReferencesAndCaps) {
  struct Case {
    int32_t lines, reference, display, cap, milli, scale;
  } cases[] = {
      {1080, 240, 0, 32, 1000, 5},   // 1080 / 240 rounded up
      {1080, 240, 0, 32, 2000, 9},   // supersampled to 2160
      {1080, 240, 0, 4, 1000, 4},    // the software renderer's cap
      {1080, 240, 0, 4, 2000, 4},
      {1, 240, 0, 32, 4000, 1},      // native is always 1
      {240, 240, 0, 32, 1000, 1},
      {241, 240, 0, 32, 1000, 2},
      {480, 0, 0, 32, 1000, 2},      // reference 0 counts as 240
      {480, -5, 0, 32, 1000, 2},
      {-1, 240, 2160, 32, 1000, 9},  // match display
      {-1, 240, 0, 32, 2000, 1},     // display unknown
      {8640, 240, 0, 32, 4000, 32},  // 34,560 lines, capped
  };
  // The rule is lines times milli / 1000, divided by the reference, rounded up and then capped.
  // One line too many is enough for the next step: 241 / 240 gives 2. The last row would need
  // 34,560 / 240 = 144 and gets 32. Native and an unknown display skip the supersampling and stay
  // at 1.
  for (const Case& c : cases)
    EXPECT_EQ(render_scale_for_lines(c.lines, c.reference, c.display, c.cap, c.milli), c.scale)
        << c.lines << " lines, reference " << c.reference << ", display " << c.display << ", ss " << c.milli;
}

}  // namespace
