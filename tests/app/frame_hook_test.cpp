// The per-frame host work of a headless run: counted, pads released, never presented.
#include "app/frame_hook.h"

#include <gtest/gtest.h>

#include "app/cli.h"
#include "core/hooks/diagnostics.h"
#include "switch_readings.h"

namespace {

// The frame work reads PSX_HOLD_PADS and PSX_RUMBLE_TRACE once and keeps the
// answers for the process; a later test's demo child, a copy of this process,
// would keep them too instead of reading its own environment.
class FrameWork : public ::testing::Test {
 protected:
  void SetUp() override { host_frame_state_reset(); }
  void TearDown() override {
    g_headless = 0;
    qrtest::forget_switch_readings();
    host_frame_state_reset();
  }
};

TEST_F(FrameWork, HeadlessFramesAreCountedAndSkipped) {
  g_headless = 1;
  const uint64_t before = g_frame_counter;
  for (int i = 0; i < 3; ++i) {
    HostFrameResult r{7, 7, 7};
    host_frame_work(&r);
    EXPECT_EQ(r.lockstep, 0);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(r.forced_buttons, -1);
  }
  EXPECT_EQ(g_frame_counter, before + 3);
  // Nothing was presented, so the present ring is empty.
  EXPECT_EQ(present_ring_count(), 0u);
}

}  // namespace
