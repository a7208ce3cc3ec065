#include "devices/hooks/mod_counters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hooks/diagnostics.h"

namespace {

TEST(ModCounters, NamesMatchByTextAndOverflowPastTheSlots) {
  static const char kName[] = "resident.verified";
  const std::string copy = kName;  // same text, other pointer
  g_frame_counter = 40;
  mod_counter_add(kName, 1);
  g_frame_counter = 41;
  mod_counter_add(copy.c_str(), 2);
  mod_counter_add(nullptr, 5);
  mod_counter_add("", 5);
  EXPECT_EQ(mod_counter_value(kName), 3u);
  EXPECT_EQ(mod_counter_frame(kName), 41u);
  EXPECT_EQ(mod_counter_value("never"), 0u);

  // Fill the remaining slots with names that live for the run.
  static std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("test.counter." + std::to_string(i));
  const uint64_t before = mod_counter_overflow();
  for (const auto& n : names) mod_counter_add(n.c_str(), 10);
  EXPECT_EQ(mod_counter_value(names[0].c_str()), 10u);
  EXPECT_EQ(mod_counter_value(names[199].c_str()), 0u);
  // 128 slots, one taken above and others by whatever counted earlier in this
  // process (start-up resolution counts its disc hashes): the names that got
  // a slot came first, and the rest went to the overflow total.
  uint64_t slotted = 0;
  while (slotted < names.size() && mod_counter_value(names[slotted].c_str()) == 10u) ++slotted;
  EXPECT_GT(slotted, 0u);
  EXPECT_LE(slotted, 127u);
  for (size_t i = slotted; i < names.size(); ++i) EXPECT_EQ(mod_counter_value(names[i].c_str()), 0u) << i;
  EXPECT_EQ(mod_counter_overflow() - before, (200u - slotted) * 10u);
  mod_counter_add(kName, 1);  // existing names keep counting
  EXPECT_EQ(mod_counter_value(kName), 4u);
  g_frame_counter = 0;
}

}  // namespace
