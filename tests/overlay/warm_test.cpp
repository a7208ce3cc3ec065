// Image warming: a shard of the image's own region is opened by the warm
// thread after its wait, and the lazy load that then needs it takes it over;
// the switch turns warming off, other regions are never warmed, and a reset
// stops a thread that is still waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "overlay/overlay_warm.h"
#include "overlay_fixture.h"

namespace {

using ovltest::OverlayTest;

class WarmTest : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    overlay_image_warm_delay_set(50);
    unsetenv("PSX_OVERLAY_IMAGE_WARM");
  }
  void TearDown() override {
    overlay_runtime_reset();
    overlay_image_warm_delay_set(5000);
    unsetenv("PSX_OVERLAY_IMAGE_WARM");
    OverlayTest::TearDown();
  }
  static bool wait_loaded(int32_t want) {
    for (int i = 0; i < 2000; ++i) {  // up to 20 s on a loaded machine
      int32_t pending = 0, loaded = 0;
      overlay_image_warm_stats(&pending, &loaded, nullptr);
      if (pending == 0 && loaded >= want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(WarmTest, ImageRegionShardIsWarmedAndTakenOverByTheLazyLoad) {
  // The region field names the image's region; its function is overlay A's.
  place('a', "00010000_0000000A");
  boot();
  EXPECT_EQ(overlay_image_warm_state(0), WARM_QUEUED);
  ASSERT_TRUE(wait_loaded(1));
  EXPECT_EQ(overlay_image_warm_state(0), WARM_LOADED);
  load('a');
  uint32_t v0 = 0;
  ASSERT_EQ(dispatch(&v0), 1) << overlay_last_message();
  EXPECT_EQ(v0, interpreted());
  EXPECT_EQ(overlay_image_warm_state(0), WARM_IDLE) << "the warm reference went back";
  EXPECT_EQ(overlay_loaded_count(), 1);
}

TEST_F(WarmTest, OnlyTheImageRegionIsWarmedAndTheSwitchTurnsItOff) {
  struct Case {
    const char* what;
    const char* name;
    const char* env;
    int32_t state;
  } cases[] = {
      {"another region", "00100000_0000000A", nullptr, WARM_IDLE},
      {"warming off by 0", "00010000_0000000A", "0", WARM_IDLE},
      {"warming off by n", "00010000_0000000A", "no", WARM_IDLE},
      {"warming on by other words", "00010000_0000000A", "1", WARM_QUEUED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    overlay_runtime_reset();
    std::filesystem::remove_all(tier_dir());
    overlay_image_warm_delay_set(60000);  // still waiting when looked at
    if (k.env)
      setenv("PSX_OVERLAY_IMAGE_WARM", k.env, 1);
    else
      unsetenv("PSX_OVERLAY_IMAGE_WARM");
    place('a', k.name);
    boot();
    EXPECT_EQ(overlay_image_warm_state(0), k.state);
    int32_t pending = -1;
    overlay_image_warm_stats(&pending, nullptr, nullptr);
    EXPECT_EQ(pending, k.state == WARM_QUEUED ? 1 : 0);
  }
  // A reset stops the waiting thread at once and gives every slot back.
  const auto t0 = std::chrono::steady_clock::now();
  overlay_runtime_reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(overlay_image_warm_state(0), WARM_IDLE);
}

}  // namespace
