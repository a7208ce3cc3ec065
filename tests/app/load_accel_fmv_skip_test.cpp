// Load acceleration and automatic FMV skipping: when each engages and for how
// long, and what the FMV skip does to the game.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/host_services.h"
#include "app/startup_settings.h"
#include "core/bus.h"
#include "devices/sio.h"

namespace {

// '1' for a frame that runs turbo, '0' for one that does not.
std::string turbo_pattern(bool on, const std::string& loading) {
  std::string out;
  for (char c : loading) out += load_accel_decide(on, c == 'L' ? 1 : 0, nullptr) ? '1' : '0';
  return out;
}

class LoadAccel : public ::testing::Test {
 protected:
  void SetUp() override { fast_forward_reset(); }
  void TearDown() override { fast_forward_reset(); }
};

TEST_F(LoadAccel, EngagesOnTheFourthLoadingFrameAndRunsOnForTheReleaseFrames) {
  struct Case {
    const char* name;
    const char* loading;  // 'L' loading, '.' not
    const char* turbo;
  };
  const Case cases[] = {
      {"a long load, then six release frames", "LLLLLL.........", "000111111111000"},
      {"three loading frames are not a load", "LLL.LLL.", "00000000"},
      {"loading again during the release keeps turbo on", "LLLL..L.", "00011111"},
      {"a fresh load after the release counts from one again", "LLLL.......LLLL", "000111111100001"},
  };
  for (const Case& c : cases) {
    fast_forward_reset();
    EXPECT_EQ(turbo_pattern(true, c.loading), c.turbo) << c.name;
  }
}

TEST_F(LoadAccel, TheReleaseIsAsLongAsTheModAsked) {
  const int32_t saved = g_load_accel_release_frames;
  const std::pair<int32_t, const char*> cases[] = {{0, "00011100"}, {2, "0001111100"}, {6, "00011111111100"}};
  for (const auto& [frames, turbo] : cases) {
    fast_forward_reset();
    g_load_accel_release_frames = frames;
    const std::string loading = std::string("LLLLLL") + std::string(std::strlen(turbo) - 6, '.');
    EXPECT_EQ(turbo_pattern(true, loading), turbo) << frames;
  }
  g_load_accel_release_frames = saved;
}

TEST_F(LoadAccel, OffOrInASessionNothingRunsAndTheCountersReset) {
  EXPECT_EQ(turbo_pattern(true, "LLLL"), "0001");
  EXPECT_EQ(turbo_pattern(false, "LL"), "00");  // switched off mid-load: the release is dropped too
  EXPECT_EQ(turbo_pattern(true, "LLL..."), "000000");
  uint16_t run = 0;
  for (int i = 0; i < 5; ++i) load_accel_decide(true, 1, &run);
  EXPECT_EQ(run, 5);
}

class FmvSkip : public ::testing::Test {
 protected:
  void SetUp() override {
    fast_forward_reset();
    saved_ = {g_fmv_skip_no_xa, g_fmv_skip_no_xa_hold, g_fmv_skip_total_table, g_fmv_skip_movie_id,
              g_fmv_skip_end_total};
    g_fmv_skip_no_xa = 0;
    g_fmv_skip_no_xa_hold = 4;
    g_fmv_skip_total_table = 0;
  }
  void TearDown() override {
    g_fmv_skip_no_xa = saved_[0];
    g_fmv_skip_no_xa_hold = saved_[1];
    g_fmv_skip_total_table = saved_[2];
    g_fmv_skip_movie_id = saved_[3];
    g_fmv_skip_end_total = saved_[4];
    fast_forward_reset();
  }
  // One frame per entry: 'd' a new MDEC decode, '.' none; xa for all of them.
  static std::string acts(const std::string& frames, bool xa, uint32_t* decodes) {
    std::string out;
    for (char c : frames) {
      if (c == 'd') ++*decodes;
      out += fmv_skip_decide(*decodes, xa) ? '1' : '0';
    }
    return out;
  }

 private:
  std::vector<int32_t> saved_;
};

TEST_F(FmvSkip, AnXaMovieIsHeldFourFramesPastItsLastDecode) {
  uint32_t decodes = 0;
  // Every frame of the movie, and the hold of four after its last picture.
  EXPECT_EQ(acts("dddd......", true, &decodes), "1111111000");
  // Without XA audio (and no fmv_skip_no_xa) decoding is no movie.
  EXPECT_EQ(acts("dddd", false, &decodes), "0000");
}

TEST_F(FmvSkip, WithoutXaOnlyWhenAskedAndForItsOwnHold) {
  g_fmv_skip_no_xa = 1;
  g_fmv_skip_no_xa_hold = 2;
  uint32_t decodes = 0;
  EXPECT_EQ(acts("d...", false, &decodes), "1100");
  // With XA playing the hold is the movie's four frames.
  EXPECT_EQ(acts("d.....", true, &decodes), "111100");
}

TEST_F(FmvSkip, TheActHoldsStartOrWritesTheMoviesEnd) {
  sio_init();
  pad_set_buttons(0, 0xFFFF);
  fmv_skip_act();
  EXPECT_EQ(pad_get_buttons(0), 0xFFF7);  // Start held on port 0

  // With a table: the u16 of the current movie gets the end total.
  sio_init();
  uint8_t* ram = bus_ram_base();
  uint8_t saved[0x40];
  std::memcpy(saved, ram + 0x1000, sizeof saved);
  std::memset(ram + 0x1000, 0, sizeof saved);
  g_fmv_skip_movie_id = static_cast<int32_t>(0x80001000u);
  g_fmv_skip_total_table = static_cast<int32_t>(0x80001010u);
  g_fmv_skip_end_total = 3;
  ram[0x1000] = 5;  // movie 5
  const uint16_t before = pad_get_buttons(0);
  fmv_skip_act();
  uint16_t word = 0;
  std::memcpy(&word, ram + 0x1010 + 2 * 5, 2);
  EXPECT_EQ(word, 3);
  EXPECT_EQ(ram[0x1010 + 2 * 4], 0);
  EXPECT_EQ(pad_get_buttons(0), before);  // no Start when the table does the skip
  std::memcpy(ram + 0x1000, saved, sizeof saved);
}

}  // namespace
