// The compiled-out headset and Vulkan renderer: fixed answers, records refused
// by their size field, and the pose maths nothing calls yet.
#include "gl/xr_facade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// The named members fill 4 + 4 + 8 + 4 = 20 bytes and rest pads the record to 240. The assertion
// below catches a layout that drifts from the size the facade expects.
struct Hands {
  uint32_t size;
  uint32_t pad;
  uint64_t sequence;
  int32_t hand;
  uint8_t rest[240 - 20];
};
static_assert(sizeof(Hands) == XR_HANDS_SIZE);

TEST(XrFacade, EnablingFailsWithNotCompiledAndDisablingSucceeds) {
  openxr_hooks_reset_for_tests();
  EXPECT_EQ(openxr_enable(1), 0);
  uint8_t state[XR_STATE_SIZE];
  openxr_state_copy(state);
  const char* text = nullptr;
  // The state record carries a pointer to the text, not the text itself. It is copied out bytewise
  // because a plain byte array gives no alignment guarantee for a pointer.
  std::memcpy(&text, state + XR_STATE_STATUS_OFFSET, sizeof text);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "not_compiled");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(state[i], 0) << "the session never becomes active";
  EXPECT_EQ(openxr_active(), 0);
  EXPECT_EQ(openxr_enable(0), 1);
  EXPECT_EQ(xr_facade_view(), 0);
  EXPECT_EQ(xr_facade_begin(640, 480, 0), 0);
  EXPECT_EQ(openxr_quad(), 0);
  EXPECT_EQ(xr_facade_end(1,
                          [](int32_t, uint32_t, int32_t, int32_t) -> int32_t {
                            ADD_FAILURE() << "the eye callback is never called";
                            return 0;
                          }),
            0);
  EXPECT_EQ(openxr_native_surface(1.0, 2.0, 3.0), 0) << "no session state";
  EXPECT_EQ(xr_facade_all_set(1, 2, 3, 4), 1);
  // One zero among the four values is enough to turn the answer to 0.
  EXPECT_EQ(xr_facade_all_set(1, 0, 3, 4), 0);
}

TEST(XrFacade, RecordsWithAnotherSizeAreRefusedAndResetsCountOn) {
  openxr_hooks_reset_for_tests();
  Hands h{};
  // A pattern other than zero makes any write to the refused record visible, including one that
  // clears it.
  std::memset(&h, 0x5A, sizeof h);
  h.size = 236;
  const Hands before = h;
  EXPECT_EQ(openxr_hands_copy(&h), 0);
  EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0) << "the record is left untouched";
  openxr_state_reset();
  h.size = 240;
  ASSERT_EQ(openxr_hands_copy(&h), 1);
  const uint64_t first = h.sequence;
  EXPECT_EQ(h.hand, -1);
  openxr_state_reset();
  ASSERT_EQ(openxr_hands_copy(&h), 1);
  EXPECT_EQ(h.sequence, first + 1) << "two resets give consecutive sequences";
  // Recentring returns the next number after the two resets, so it counts on in the same sequence.
  EXPECT_EQ(xr_facade_recenter(), first + 2);

  uint8_t stats[XR_STATS_SIZE] = {};
  // The size sits in the first four bytes of the record and the 64-bit frame counter at offset 8.
  // One byte short of 96 is refused.
  uint32_t size = 95;
  std::memcpy(stats, &size, 4);
  EXPECT_EQ(xr_facade_poll_input(stats), 0);
  size = 96;
  std::memcpy(stats, &size, 4);
  ASSERT_EQ(xr_facade_poll_input(stats), 1);
  uint64_t frames = 0;
  std::memcpy(&frames, stats + 8, 8);
  openxr_state_reset();
  ASSERT_EQ(xr_facade_poll_input(stats), 1);
  uint64_t again = 0;
  std::memcpy(&again, stats + 8, 8);
  EXPECT_EQ(again, frames + 1) << "the frame counter is kept across resets";
}

TEST(XrFacade, VulkanEntryPointsDoNothing) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(vk_perf(buf, 2, 4), 0);
  EXPECT_EQ(buf[0], 'x') << "a 2-byte buffer gets nothing";
  // The text and its closing zero need three bytes; the returned 2 is the length without the zero.
  EXPECT_EQ(vk_perf(buf, sizeof buf, 4), 2);
  EXPECT_STREQ(buf, "[]");
  EXPECT_EQ(vk_init(), 0);
  EXPECT_EQ(vk_present(0, 0, 320, 240), 0);
  EXPECT_EQ(vk_present_oversize(0, 0, 240, 0), 0);
  EXPECT_EQ(vk_backend_ops(), nullptr);
}

TEST(XrFacade, PoseMathsKeepsItsBounds) {
  const double identity[4] = {0, 0, 0, 1};
  // Quaternions are ordered x, y, z, w and hold half the angle, hence pi/4 for a quarter turn.
  const double quarter[4] = {0, std::sin(M_PI / 4), 0, std::cos(M_PI / 4)};  // 90 degrees about y
  double m[9];
  ASSERT_EQ(xr_pose_matrix(quarter, m), 1);
  // In row order, a quarter turn about y is 0 0 1, 0 1 0, -1 0 0. Checking m[2] and m[6] therefore
  // also catches a transposed matrix.
  EXPECT_NEAR(m[2], 1.0, 1e-12);
  EXPECT_NEAR(m[6], -1.0, 1e-12);
  // Its squared norm is 0.5 x 0.5 = 0.25.
  const double tiny[4] = {0, 0, 0, 0.5};
  EXPECT_EQ(xr_pose_matrix(tiny, m), 0) << "a squared norm below 0.5";
  const double p1[3] = {0.032, 0, 0}, p2[3] = {0, 0, 0};
  double r[9], o[3];
  ASSERT_EQ(xr_eye_view(identity, p1, identity, p2, 1000.0, r, o), 1);
  // The eyes are 0.032 apart and the scale is 1000, which gives 32. The far eye below gives 100 x
  // 1000 = 100000, past the limit.
  EXPECT_NEAR(o[0], 32.0, 1e-9);
  EXPECT_EQ(xr_eye_view(identity, p1, identity, p2, 0.5, r, o), 0) << "scale below 1";
  const double far[3] = {100.0, 0, 0};
  EXPECT_EQ(xr_eye_view(identity, far, identity, p2, 1000.0, r, o), 0) << "an offset beyond 65536";

  uint8_t rec[76];
  const double eye[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, off[3] = {32, 0, 0};
  EXPECT_EQ(xr_eye_projection(eye, off, -0.8, 0.8, 0.7, -0.7, 1100, 480, rec), 0) << "wider than 1024";
  ASSERT_EQ(xr_eye_projection(eye, off, -0.8, 0.8, 0.7, -0.7, 320, 240, rec), 1);
  // The 76-byte record is read as 19 words. The first holds its own size, and the matrix follows
  // from word 1 with 4096 standing for 1.0.
  int32_t w[19];
  std::memcpy(w, rec, sizeof w);
  EXPECT_EQ(w[0], 76);
  EXPECT_EQ(w[1], 4096);
  EXPECT_EQ(w[5], 4096) << "the guest's y axis points down: -1 x -1";
  EXPECT_EQ(w[13], 1);
  // Half the width divided by the tangent of the half angle: 320 / (2 x 1.0296) is about 155.4
  // pixels, stored with 16 fraction bits.
  const double fx = 320 / (2 * std::tan(0.8));
  EXPECT_EQ(w[15], static_cast<int32_t>(std::lround(fx * 65536.0)));
  EXPECT_EQ(xr_eye_projection(eye, off, -1.57, 0.8, 0.7, -0.7, 320, 240, rec), 0) << "an angle of 1.56 or more";
  // The tangents of 0.1 and 0.11 differ by only about 0.01.
  EXPECT_EQ(xr_eye_projection(eye, off, 0.1, 0.11, 0.7, -0.7, 320, 240, rec), 0) << "too narrow";
}

}  // namespace
