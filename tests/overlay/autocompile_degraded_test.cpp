// The crash writer's copy of the autocompiler's degraded reason: bounded,
// cleared with the reason, and never a mix of two reasons.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "overlay/autocompile_degraded.h"

namespace {

std::string copy_of(size_t cap = AUTOCOMPILE_DEGRADED_MAX + 1) {
  std::string out(cap, 'x');
  const size_t n = autocompile_degraded_copy(out.data(), cap);
  EXPECT_EQ(out[n], '\0');
  return out.substr(0, n);
}

TEST(AutocompileDegradedCopy, BoundedAndClearedWithTheReason) {
  autocompile_degraded_publish(nullptr);
  EXPECT_EQ(copy_of(), "");
  autocompile_degraded_publish("no compiler on PATH");
  EXPECT_EQ(copy_of(), "no compiler on PATH");
  EXPECT_EQ(copy_of(6), "no co") << "a short buffer gets the start and its NUL";
  const std::string long_text(900, 'r');
  autocompile_degraded_publish(long_text.c_str());
  EXPECT_EQ(copy_of(), std::string(AUTOCOMPILE_DEGRADED_MAX, 'r'));
  autocompile_degraded_publish("");
  EXPECT_EQ(copy_of(), "");
  char one[1] = {'x'};
  EXPECT_EQ(autocompile_degraded_copy(one, 1), 0u);
  EXPECT_EQ(one[0], '\0');
}

// A reader copying while the reason changes now and then sees one whole
// reason or the other, never the start of one with the end of the other.
TEST(AutocompileDegradedCopy, ACopyNeverMixesTwoReasons) {
  const std::string a(300, 'a'), b(120, 'b');
  autocompile_degraded_publish(b.c_str());
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      autocompile_degraded_publish((i & 1 ? b : a).c_str());
      writes.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  int mixed = 0;
  for (int i = 0; i < 100000 || writes.load() < 100; ++i) {
    const std::string c = copy_of();
    if (c != a && c != b) ++mixed;
  }
  stop.store(true);
  writer.join();
  autocompile_degraded_publish(nullptr);
  EXPECT_EQ(mixed, 0);
}

}  // namespace
