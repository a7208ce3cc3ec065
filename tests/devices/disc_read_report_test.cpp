// Failed disc reads: the first at once, then one line per run of consecutive
// LBAs, and the count for the closing line.
#include "devices/disc_read_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DiscReadReport, RunsOfConsecutiveLbasGetOneLineEach) {
  const std::string past = "past the end of the disc image";
  const struct {
    const char* name;
    std::vector<uint32_t> lbas;
    // A run's first failure prints at once, and its full span prints when the run breaks or is
    // flushed, if it has grown. In the last case 90 breaks the run, which prints 40..41, and the
    // flush prints 90..92. A lone 40 prints nothing more, and retries inside a run neither break
    // nor extend it.
    std::string lines;
  } cases[] = {
      {"one", {40}, "quillrune: disc read failed at LBA 40..40: " + past + "\n"},
      {"one run with retries",
       {40, 41, 41, 42, 40, 43},
       "quillrune: disc read failed at LBA 40..40: " + past + "\nquillrune: disc read failed at LBA 40..43: " + past +
           "\n"},
      {"two runs",
       {40, 41, 90, 91, 92},
       "quillrune: disc read failed at LBA 40..40: " + past + "\nquillrune: disc read failed at LBA 40..41: " + past +
           "\nquillrune: disc read failed at LBA 90..92: " + past + "\n"},
  };
  for (const auto& c : cases) {
    disc_read_failures_reset();
    testing::internal::CaptureStderr();
    for (uint32_t lba : c.lbas) disc_read_failure(lba, past.c_str());
    disc_read_failures_flush();
    disc_read_failures_flush();  // a closed run says nothing more
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines) << c.name;
    // The count takes in every call, retries too: the second case counts 6 although it has only
    // four different LBAs.
    EXPECT_EQ(disc_read_failure_count(), c.lbas.size()) << c.name;
  }
  disc_read_failures_reset();
}

TEST(DiscReadReport, AScatteredDamagedImageStopsAddingLines) {
  disc_read_failures_reset();
  testing::internal::CaptureStderr();
  // Steps of ten make each failure a run of its own, the worst case for one line per run.
  for (uint32_t i = 0; i < 1000; ++i) disc_read_failure(i * 10, "the disc image could not be read there");
  disc_read_failures_flush();
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // The comparison adds 1 for each newline.
  for (char c : err) lines += c == '\n';
  EXPECT_LT(lines, 100u);
  EXPECT_NE(err.find("further ones are only counted"), std::string::npos);
  EXPECT_EQ(disc_read_failure_count(), 1000u);
  // The report's state outlives a test, so it is cleared for the next one.
  disc_read_failures_reset();
}

}  // namespace
