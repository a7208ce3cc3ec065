// The per-frame host work of a headless run: counted, pads released, never presented.
#include <gtest/gtest.h>

#include "app/cli.h"
#include "app/frame_hook.h"
#include "core/hooks/diagnostics.h"

namespace {

TEST(FrameWork, HeadlessFramesAreCountedAndSkipped) {
  host_frame_state_reset();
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
  g_headless = 0;
}

}  // namespace
