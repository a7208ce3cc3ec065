// The screenshot step of the present paths on a scripted window read-back:
// single shots, bursts and the generated-frame rule.
#include "gl/present_shot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/host_shot.h"
#include "core/env.h"
#include "support/png_check.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A window whose every read gives a new picture: pixel bytes depend on the
// read's number and the row as the window counts it (bottom row first).
struct FakeWindow {
  // Three pixels make rows of 9 bytes, not a multiple of four, so row padding slipped into the
  // picture would shift the bytes after it.
  int width = 3;
  int height = 2;
  // Number of the next picture. Only a successful read raises it, so it also tells how many
  // read-backs took place.
  int reads = 0;
  bool fail_read = false;
};

// Read 1, row 1, byte 8 gives 40 + 7 + 8 = 55. Long bursts wrap at 256 through the cast, which
// does no harm because expected_image uses the same formula.
uint8_t pixel_byte(int read, int window_row, int i) {
  return static_cast<uint8_t>(read * 40 + window_row * 7 + i);
}

// The PNG (top row first) that read number `read` must produce.
std::vector<uint8_t> expected_image(int read, int w, int h) {
  std::vector<uint8_t> rgb;
  // Turns the row order over: with h = 2 the picture starts with window row 1 and ends with window
  // row 0.
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * 3; ++i) rgb.push_back(pixel_byte(read, h - 1 - y, i));
  return rgb;
}

bool fake_size(void* ctx, int* w, int* h) {
  auto* win = static_cast<FakeWindow*>(ctx);
  *w = win->width;
  *h = win->height;
  return true;
}

// Writes w * h * 3 bytes without gaps, bottom row first. A failed read leaves the buffer and the
// read number untouched.
bool fake_read(void* ctx, int w, int h, uint8_t* out) {
  auto* win = static_cast<FakeWindow*>(ctx);
  if (win->fail_read) return false;
  for (int row = 0; row < h; ++row)
    for (int i = 0; i < w * 3; ++i) *out++ = pixel_byte(win->reads, row, i);
  ++win->reads;
  return true;
}

// The screenshot state is global, so the fixture puts switches, pending requests and the read-back
// into a known state before each test and detaches them afterwards.
class PresentShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_env("PSX_PRESENT_SHOT_BURST", nullptr);
    set_env("PSX_PRESENT_SHOT_GENERATED", nullptr);
    present_shot_block_set(0, 0);
    char drain[512];
    // Takes requests until none is left; one left over from an earlier test would otherwise be
    // answered by this test's first capture.
    while (present_shot_take(drain, sizeof drain)) {
    }
    const PresentShotReadback rb{fake_size, fake_read, &window_};
    present_shot_readback_set(&rb);
  }
  void TearDown() override {
    present_shot_capture_reset();
    // The read-back carries a pointer to window_, which dies with the fixture, so it must be
    // removed here.
    present_shot_readback_set(nullptr);
    set_env("PSX_PRESENT_SHOT_BURST", nullptr);
    set_env("PSX_PRESENT_SHOT_GENERATED", nullptr);
  }
  static void set_env(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
    // Environment values are cached, so each change has to drop the cache before the code under
    // test reads the switch again.
    env_cache_reset();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Takes the size from window_ as it is now, so a test that resized the window must put the old
  // size back before checking earlier pictures.
  void expect_image(const std::string& name, int read) {
    SCOPED_TRACE(name);
    pngcheck::expect_decodes_to(qrtest::read_file(dir_ / name), expected_image(read, window_.width, window_.height),
                           window_.width, window_.height);
  }
  FakeWindow window_;
  qrtest::TempDir dir_;
};

TEST_F(PresentShotTest, SingleShotIsWrittenTopRowFirst) {
  const uint32_t seq = present_shot_seq_get();
  present_shot_capture(0, 10);  // nothing requested
  EXPECT_EQ(window_.reads, 0);
  ASSERT_EQ(present_shot_request((dir_ / "shot.png").c_str()), 1);
  present_shot_capture(0, 11);
  // The sequence number rises by one for each answered request, successful or not; the result
  // tells the two apart.
  EXPECT_EQ(present_shot_seq_get(), seq + 1);
  EXPECT_EQ(present_shot_result_get(), 1);
  EXPECT_EQ(entries(), std::vector<std::string>{"shot.png"});
  expect_image("shot.png", 0);
}

TEST_F(PresentShotTest, GeneratedOnlyHoldsSingleShotsForAGeneratedFrame) {
  set_env("PSX_PRESENT_SHOT_GENERATED", "1");
  const uint32_t seq = present_shot_seq_get();
  ASSERT_EQ(present_shot_request((dir_ / "gen.png").c_str()), 1);
  // The first argument marks a generated frame. Two real frames pass without answering the
  // request, which stays pending until the generated one arrives.
  present_shot_capture(0, 1);
  present_shot_capture(0, 2);
  EXPECT_EQ(present_shot_seq_get(), seq);
  EXPECT_TRUE(entries().empty());
  present_shot_capture(1, 3);
  EXPECT_EQ(present_shot_seq_get(), seq + 1);
  EXPECT_EQ(entries(), std::vector<std::string>{"gen.png"});

  for (const char* off : {"0", ""}) {
    set_env("PSX_PRESENT_SHOT_GENERATED", off);
    ASSERT_EQ(present_shot_request((dir_ / "real.png").c_str()), 1);
    present_shot_capture(0, 4);
    EXPECT_EQ(present_shot_result_get(), 1) << '"' << off << '"';
    ASSERT_TRUE(fs::exists(dir_ / "real.png"));
    // Removed so that the next round's existence check can only be met by a newly written file.
    fs::remove(dir_ / "real.png");
  }
  EXPECT_EQ(present_shot_seq_get(), seq + 3);
}

TEST_F(PresentShotTest, BurstNamesEachFrameAndReportsOnce) {
  // With a burst of 3 the requested path is just a prefix. Index, r for real or g for generated,
  // and the frame number are added, so two presents of frame 1234 get different names.
  set_env("PSX_PRESENT_SHOT_BURST", "3");
  const uint32_t seq = present_shot_seq_get();
  ASSERT_EQ(present_shot_request((dir_ / "base").c_str()), 1);
  present_shot_capture(0, 1234);
  present_shot_capture(1, 1234);
  EXPECT_EQ(present_shot_seq_get(), seq);
  EXPECT_TRUE(entries().empty());  // written only when the burst ends
  present_shot_capture(0, 1236);
  EXPECT_EQ(present_shot_seq_get(), seq + 1);
  EXPECT_EQ(present_shot_result_get(), 1);
  EXPECT_EQ(entries(), (std::vector<std::string>{"base_00_r_f1234.png", "base_01_g_f1234.png", "base_02_r_f1236.png"}));
  expect_image("base_00_r_f1234.png", 0);
  expect_image("base_01_g_f1234.png", 1);
  expect_image("base_02_r_f1236.png", 2);
  // Idle again: the next present reads nothing.
  present_shot_capture(0, 1237);
  EXPECT_EQ(window_.reads, 3);
}

TEST_F(PresentShotTest, BurstCapacityIsClamped) {
  struct Case {
    const char* value;
    int frames;  // 0: a single shot at the requested path itself
  } cases[] = {{"300", 240}, {"1", 1}, {"0", 0}, {"-4", 0}, {"abc", 0}};
  // One pixel per picture keeps the 240-frame burst cheap.
  window_.width = 1;
  window_.height = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    set_env("PSX_PRESENT_SHOT_BURST", c.value);
    const fs::path base = dir_ / (std::string("b") + c.value);
    ASSERT_EQ(present_shot_request(base.c_str()), 1);
    // Read after the request and before the first capture: a burst must leave the number alone
    // until its last frame.
    const uint32_t seq = present_shot_seq_get();
    const int presents = c.frames > 0 ? c.frames : 1;
    for (int i = 0; i < presents; ++i) {
      EXPECT_EQ(present_shot_seq_get(), seq);
      present_shot_capture(0, 7);
    }
    EXPECT_EQ(present_shot_seq_get(), seq + 1);
    EXPECT_EQ(present_shot_result_get(), 1);
    if (c.frames == 0) {
      EXPECT_TRUE(fs::exists(base));
    } else {
      EXPECT_FALSE(fs::exists(base));
      char last[64];
      // The index has at least two digits: a burst of 1 ends with _00, and the request for 300,
      // cut to 240, ends with _239.
      std::snprintf(last, sizeof last, "_%02d_r_f7.png", c.frames - 1);
      EXPECT_TRUE(fs::exists(base.string() + last));
    }
  }
}

TEST_F(PresentShotTest, BurstEndsEarlyOnSizeChangeOrFailedAllocation) {
  set_env("PSX_PRESENT_SHOT_BURST", "4");
  const uint32_t seq = present_shot_seq_get();
  ASSERT_EQ(present_shot_request((dir_ / "size").c_str()), 1);
  present_shot_capture(0, 1);
  present_shot_capture(0, 2);
  // Frames of one burst share a size. The third present differs, so the burst ends with result 0,
  // but the two frames already held are still written.
  window_.width = 5;  // the window was resized
  present_shot_capture(0, 3);
  EXPECT_EQ(present_shot_seq_get(), seq + 1);
  EXPECT_EQ(present_shot_result_get(), 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"size_00_r_f1.png", "size_01_r_f2.png"}));
  // Back to the size the kept frames were read with, which expect_image uses.
  window_.width = 3;
  expect_image("size_01_r_f2.png", 1);

  ASSERT_EQ(present_shot_request((dir_ / "oom").c_str()), 1);
  {
    // First frame allocates, the second allocation fails.
    pngcheck::FailingAlloc fail(2);
    present_shot_capture(0, 8);
    present_shot_capture(0, 9);
  }
  // The request is answered during the second present, although four frames were asked for, and
  // the frame held by then reaches the disk.
  EXPECT_EQ(present_shot_seq_get(), seq + 2);
  EXPECT_EQ(present_shot_result_get(), 0);
  EXPECT_TRUE(fs::exists(dir_ / "oom_00_r_f8.png"));
  EXPECT_FALSE(fs::exists(dir_ / "oom_01_r_f9.png"));
}

TEST_F(PresentShotTest, FailuresReportZeroAndLeaveNoFile) {
  const uint32_t seq = present_shot_seq_get();
  struct Case {
    const char* name;
    void (*arrange)(FakeWindow&);
    // Counts allocations within one capture: the first holds the frame, the second the flipped
    // copy, the third belongs to the PNG writer.
    int fail_alloc;  // 0: none
    const char* file;
  } cases[] = {
      {"unwritable path", [](FakeWindow&) {}, 0, "missing/shot.png"},
      {"empty drawable", [](FakeWindow& w) { w.height = 0; }, 0, "empty.png"},
      {"read-back failed", [](FakeWindow& w) { w.fail_read = true; }, 0, "noread.png"},
      {"frame allocation", [](FakeWindow&) {}, 1, "oom1.png"},
      {"flip allocation", [](FakeWindow&) {}, 2, "oom2.png"},
      {"writer allocation", [](FakeWindow&) {}, 3, "oom3.png"},
  };
  int done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh window for each row, so a zero height or a failing read does not carry over into the
    // next.
    window_ = FakeWindow{};
    c.arrange(window_);
    ASSERT_EQ(present_shot_request((dir_ / c.file).c_str()), 1);
    if (c.fail_alloc) {
      // The failure is confined to this block; the checks below allocate memory themselves.
      pngcheck::FailingAlloc fail(c.fail_alloc);
      present_shot_capture(0, 1);
    } else {
      present_shot_capture(0, 1);
    }
    // A failed request is answered too, otherwise whoever waits for the sequence number would wait
    // forever.
    EXPECT_EQ(present_shot_seq_get(), seq + ++done);
    EXPECT_EQ(present_shot_result_get(), 0);
    EXPECT_TRUE(entries().empty());
  }
  // Without a read-back every request fails but is still answered.
  present_shot_readback_set(nullptr);
  ASSERT_EQ(present_shot_request((dir_ / "none.png").c_str()), 1);
  present_shot_capture(0, 1);
  EXPECT_EQ(present_shot_seq_get(), seq + done + 1);
  EXPECT_TRUE(entries().empty());
}

}  // namespace
