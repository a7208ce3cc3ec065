// The start-up state slot and the parity watch list read from the environment.
#include "app/entry_env.h"

#include <gtest/gtest.h>

namespace {

// Slots 0 to 11 are accepted and others give -1, like an unset variable. Text without leading
// digits reads as 0, and characters after the number are ignored.
TEST(EntryEnv, LoadSlot) {
  const struct {
    const char* text;
    int32_t want;
  } cases[] = {{nullptr, -1}, {"0", 0}, {"11", 11}, {"12", -1}, {"-1", -1}, {"word", 0}, {"3x", 3}};
  for (const auto& c : cases) EXPECT_EQ(startup_load_slot(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(EntryEnv, ParityWatchList) {
  uint32_t w[6] = {};
  EXPECT_EQ(startup_parity_watch_list(nullptr, w), 6);
  EXPECT_EQ(w[0], 0x801feb78u);
  EXPECT_EQ(w[5], 0x800200f4u);
  EXPECT_EQ(startup_parity_watch_list("", w), 6);

  // Prefixes set the base, so 010 is octal 8. The empty item is skipped, but "word" counts as a 0.
  EXPECT_EQ(startup_parity_watch_list("0x10,,010,9,word", w), 4);
  EXPECT_EQ(w[0], 0x10u);
  EXPECT_EQ(w[1], 8u);
  EXPECT_EQ(w[2], 9u);
  EXPECT_EQ(w[3], 0u);

  EXPECT_EQ(startup_parity_watch_list("1,2,3,4,5,6,7,8", w), 6);
  EXPECT_EQ(w[5], 6u);
  // Separators alone give an empty list, whereas an empty string gives the six defaults.
  EXPECT_EQ(startup_parity_watch_list(",,", w), 0);
}

}  // namespace
