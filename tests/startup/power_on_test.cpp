// Power-on choices: controller source words and disc speed words.
#include "app/power_on.h"

#include <gtest/gtest.h>

namespace {

// Runs two tables through the power-on parsers, checking which spellings are recognised and what
// becomes of the rest.
TEST(PowerOn, InputSourceWords) {
  const struct {
    const char* text;
    int32_t kind;
    const char* name;
  } cases[] = {{"", 0, ""},
               {" None ", 0, ""},
               {"KEYBOARD", 1, ""},
               {"auto", 2, ""},
               {" Gamepad", 2, ""},
               {"controller", 2, ""},
               {"  8BitDo Pro 2 ", 2, "8BitDo Pro 2"},
               {"A Very Long Controller Name That Goes On And On", 2, "A Very Long Controller Name That Goes O"}};
  for (const auto& c : cases) {
    // Filled beforehand so that the cases expecting an empty name prove that the call clears it.
    std::string name = "stale";
    EXPECT_EQ(startup_input_source(c.text, name), c.kind) << '"' << c.text << '"';
    EXPECT_EQ(name, c.name) << '"' << c.text << '"';
  }
}

TEST(PowerOn, DiscSpeedWords) {
  const struct {
    const char* word;
    int32_t divisor;
  } cases[] = {{"instant", 0}, {"4x", 4}, {"2x", 2}, {"8x", 1}, {"", 1}, {"Instant", 1}};
  // Matching is exact: "Instant" with a capital falls back to 1, as an unlisted or empty word
  // does.
  for (const auto& c : cases) EXPECT_EQ(startup_disc_speed_divisor(c.word), c.divisor) << c.word;
}

}  // namespace
