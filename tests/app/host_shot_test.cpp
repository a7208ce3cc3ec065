// The screenshot request slot.
#include "app/host_shot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Tests a slot that holds one screenshot path: a request fills it, a take copies the path out and
// empties it, and done records a result and counts up. The slot is process-wide, so the fixture
// lifts both blocks and takes out any leftover request before each test. The blocks are lifted
// again afterwards, or requests in later tests would be refused.
class HostShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    present_shot_block_set(0, 0);
    char drain[512];
    while (present_shot_take(drain, sizeof drain)) {
    }
  }
  void TearDown() override { present_shot_block_set(0, 0); }
};

TEST_F(HostShotTest, RequestIsTakenOnceAndSecondRequestOverwrites) {
  char buf[512];
  EXPECT_EQ(present_shot_take(buf, sizeof buf), 0);
  EXPECT_EQ(present_shot_request("first.png"), 1);
  EXPECT_EQ(present_shot_request("second.png"), 1);
  ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "second.png");
  EXPECT_EQ(present_shot_take(buf, sizeof buf), 0);
}

TEST_F(HostShotTest, RefusedRequests) {
  char buf[512];
  EXPECT_EQ(present_shot_request(nullptr), 0);
  EXPECT_EQ(present_shot_request(""), 0);
  present_shot_block_set(1, 0);
  EXPECT_EQ(present_shot_request("headless.png"), 0);
  present_shot_block_set(0, 1);
  EXPECT_EQ(present_shot_request("vulkan.png"), 0);
  present_shot_block_set(0, 0);
  // A refused request must not be stored for later either: with both blocks lifted, the slot is
  // still empty.
  EXPECT_EQ(present_shot_take(buf, sizeof buf), 0);

  // 511 characters fit; 512 would have to be cut, so the request is refused.
  const std::string longest(511, 'a');
  EXPECT_EQ(present_shot_request(longest.c_str()), 1);
  EXPECT_EQ(present_shot_request((longest + "b").c_str()), 0);
  // The path that comes out is the 511-character one, so the refused longer request did not
  // disturb what was waiting. It fills buf exactly, with the terminator as byte 512.
  ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), longest);
}

TEST_F(HostShotTest, TakeTruncatesToTheBufferAndChecksItsArguments) {
  ASSERT_EQ(present_shot_request("abcdef.png"), 1);
  char buf[8] = "xxxxxxx";
  // None of these three bad calls uses up the request, since the take after them still finds it.
  EXPECT_EQ(present_shot_take(nullptr, 8), 0);
  EXPECT_EQ(present_shot_take(buf, 0), 0);
  EXPECT_EQ(present_shot_take(buf, -1), 0);
  // Room for 5 bytes gives four characters and the terminator. The slot is emptied all the same,
  // so the cut-off rest of the path is lost.
  ASSERT_EQ(present_shot_take(buf, 5), 1);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(present_shot_take(buf, sizeof buf), 0);
}

TEST_F(HostShotTest, DoneRecordsResultAndRaisesSequenceFromManyThreads) {
  const uint32_t seq = present_shot_seq_get();
  // Any non-zero status is stored as 1, so 7 reads back as 1.
  present_shot_done(7);
  EXPECT_EQ(present_shot_result_get(), 1);
  EXPECT_EQ(present_shot_seq_get(), seq + 1);
  present_shot_done(0);
  EXPECT_EQ(present_shot_result_get(), 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) present_shot_done(1);
    });
  for (auto& th : threads) th.join();
  // Two calls above plus 4 threads of 1000 each. A plain unsynchronised increment could lose some
  // and end lower.
  EXPECT_EQ(present_shot_seq_get(), seq + 2 + 4000);
}

}  // namespace
