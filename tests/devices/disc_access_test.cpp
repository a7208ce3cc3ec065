/*
 * Checks which file is mounted when a cue sheet or a disc image is selected, and how sector reads
 * and track queries behave with and without a mod layer. The selection tests fill a temporary
 * folder and compare the chosen path, the flags and the exact message. The access tests share a
 * fixture that opens a 100-sector disc with one data and one audio track. Tests with mods set
 * fields of one global, then install the fake layer whose callbacks read them; the fixture resets
 * the global before a test and removes the layer after it.
 */
#include "devices/disc_access.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const char* kTwoTrackCue =
    "FILE \"game (Track 1).bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
    "FILE \"game (Track 2).bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 00 00:00:00\n  INDEX 01 00:02:00\n";

// Four sectors of zeros are enough, since selection is expected to succeed without comparing cue
// positions with file lengths: INDEX 01 of track 2 is sector 150, far past the end of this file.
void touch(const fs::path& p) {
  qrtest::write_text(p, std::string(2352 * 4, '\0'));
}

TEST(DiscSelect, CueSheetOutcomes) {
  struct Case {
    const char* what;
    std::vector<const char*> files;  // created next to the cue
    std::string cue;
    bool via_cue, fell_back;
    const char* mount;  // file name, or nullptr for the cue itself
    const char* message;
  };
  // A fallback row mounts either a file that the sheet names and that is present, or an image with
  // the cue's stem, such as game.img for game.cue. Without such a file the cue itself stays the
  // mount path and the message gives the reason.
  const Case cases[] = {
      {"whole", {"game (Track 1).bin", "game (Track 2).bin"}, kTwoTrackCue, true, false, nullptr, ""},
      {"track 2 missing",
       {"game (Track 1).bin"},
       kTwoTrackCue,
       false,
       true,
       "game (Track 1).bin",
       "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game (Track "
       "1).bin\". CD audio tracks described by the cue will not be available."},
      {"both missing",
       {},
       kTwoTrackCue,
       false,
       false,
       nullptr,
       "The cue sheet \"game.cue\" references files that are not next to it: \"game (Track 1).bin\", \"game (Track "
       "2).bin\"."},
      {"both missing, stem image beside",
       {"game.img"},
       kTwoTrackCue,
       false,
       true,
       "game.img",
       "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game.img\". CD "
       "audio tracks described by the cue will not be available."},
      {"stem image found by the directory scan",
       {"game.BIN"},
       kTwoTrackCue,
       false,
       true,
       "game.BIN",
       "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game.BIN\". CD "
       "audio tracks described by the cue will not be available."},
      {"wave",
       {"music.wav"},
       "FILE \"music.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n",
       false,
       false,
       nullptr,
       "The cue sheet \"game.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
       "geometry and cannot be mounted."},
      {"no FILE", {}, "REM nothing\n", false, false, nullptr, "The cue sheet \"game.cue\" names no FILE."},
      {"FILE name with control bytes",
       {},
       "FILE \"\x1b]0;owned\x07\x1b[2J.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n",
       false,
       false,
       nullptr,
       "The cue sheet \"game.cue\" references files that are not next to it: \"\\x1B]0;owned\\x07\\x1B[2J.bin\"."},
  };
  for (const auto& c : cases) {
    qrtest::TempDir dir;
    for (const char* f : c.files) touch(dir / f);
    qrtest::write_text(dir / "game.cue", c.cue);
    DiscSelection s = disc_select_image(dir / "game.cue");
    EXPECT_EQ(s.via_cue, c.via_cue) << c.what;
    EXPECT_EQ(s.fell_back, c.fell_back) << c.what;
    EXPECT_EQ(s.mount_path, c.mount ? dir / c.mount : dir / "game.cue") << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
    if (c.via_cue) {
      EXPECT_EQ(s.data_path, dir / "game (Track 1).bin") << c.what;
    }
  }
  qrtest::TempDir dir;
  DiscSelection s = disc_select_image(dir / "missing.cue");
  EXPECT_EQ(s.message, "The cue sheet \"missing.cue\" could not be read.");
}

TEST(DiscSelect, ImageWithCueBeside) {
  qrtest::TempDir dir;
  touch(dir / "game.bin");
  touch(dir / "track2.bin");
  // Single-track cue beside: mounted silently.
  qrtest::write_text(dir / "game.cue", "FILE \"game.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
  DiscSelection s = disc_select_image(dir / "game.bin");
  EXPECT_TRUE(s.cue_for_image);
  EXPECT_TRUE(s.via_cue);
  EXPECT_EQ(s.mount_path, dir / "game.cue");
  EXPECT_EQ(s.data_path, dir / "game.bin");
  EXPECT_EQ(s.message, "");
  // Two tracks: the message names the count.
  qrtest::write_text(dir / "game.cue",
                     "FILE \"game.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                     "FILE \"track2.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
  s = disc_select_image(dir / "game.bin");
  EXPECT_EQ(s.message,
            "Mounting \"game.cue\" instead of \"game.bin\" so the disc's 2 tracks (including CD audio) are "
            "available.");
  // A differently named cue is found by the directory scan.
  fs::rename(dir / "game.cue", dir / "other.cue");
  s = disc_select_image(dir / "game.bin");
  EXPECT_EQ(s.mount_path, dir / "other.cue");
  // A cue that does not reference the image is not taken.
  qrtest::write_text(dir / "other.cue", "FILE \"track2.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n");
  s = disc_select_image(dir / "game.bin");
  EXPECT_FALSE(s.cue_for_image);
  EXPECT_EQ(s.mount_path, dir / "game.bin");
}

TEST(DiscSelect, ExtensionsThatAreNotExamined) {
  qrtest::TempDir dir;
  touch(dir / "game.ISO");
  qrtest::write_text(dir / "game.cue", "FILE \"game.ISO\" BINARY\n TRACK 01 MODE1/2048\n  INDEX 01 00:00:00\n");
  EXPECT_TRUE(disc_select_image(dir / "game.ISO").cue_for_image) << "upper-case .ISO counts as .iso";
  touch(dir / "game.chd");
  qrtest::write_text(dir / "game.cue", "FILE \"game.chd\" BINARY\n TRACK 01 MODE1/2048\n  INDEX 01 00:00:00\n");
  // The sheet names game.chd and shares its stem, yet the image is mounted directly, so the
  // extension alone rules the cue out.
  DiscSelection s = disc_select_image(dir / "game.chd");
  EXPECT_FALSE(s.cue_for_image);
  EXPECT_EQ(s.mount_path, dir / "game.chd");
  EXPECT_TRUE(disc_select_image("").mount_path.empty());
}

// ---- access layer with a recording mod layer

struct FakeMod {
  uint32_t appended = 0;
  // Takes effect only while appended is non-zero, and cannot lower the stock lead-out: with a
  // stock value of 100 and 160 here, the larger 160 is reported.
  uint32_t mod_leadout = 0;
  int32_t derived = 0;
  int plan_calls = 0;
};
// The layer's lambdas capture nothing, so the test's settings and the call counter reach them
// through this global.
FakeMod g_mod;

// Entries are matched to the members of DiscModLayer by position, so their order must follow that
// type. The index callback has two uses: index 0 returns the lead-out 9000, and an index of 2 or
// more returns a track start, such as 5003 for track 3. Index 1 gives start 0.
const DiscModLayer kFakeLayer = {
    [] { return g_mod.appended; },
    [](uint32_t stock) { return g_mod.appended ? std::max(stock, g_mod.mod_leadout) : stock; },
    [](uint32_t, bool, uint8_t*, uint32_t) { return false; },
    [](int32_t, bool, uint8_t*, uint32_t) { ++g_mod.plan_calls; },
    [] { return g_mod.derived; },
    [](int32_t index) -> uint32_t { return index == 0   ? 9000u
                                           : index >= 2 ? 5000u + uint32_t(index)
                                                        : 0u; },
    [](uint32_t, uint8_t*, uint32_t, int32_t*) { return 0; },
};

class DiscAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mod = FakeMod{};
    std::vector<uint8_t> bin(2352 * 100, 0);
    for (int s = 0; s < 100; ++s) {
      static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
      std::memcpy(&bin[size_t(s) * 2352], sync, 12);
    }
    qrtest::write_file(dir_ / "a.bin", bin.data(), bin.size());
    // Both tracks share one file. 00:00:50 is frame 50, so track 1 covers sectors 0 to 49, track 2
    // covers 50 to 99 and the lead-out is 100.
    qrtest::write_text(dir_ / "a.cue",
                       "FILE a.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                       " TRACK 02 AUDIO\n  INDEX 01 00:00:50\n");
    image_ = disc_open((dir_ / "a.cue").c_str());
    ASSERT_NE(image_, nullptr);
  }
  void TearDown() override {
    // The layer is set without naming an image, so it must be removed here or it would stay active
    // for the next test. TearDown also runs when the assertion in SetUp fails; image_ is null
    // then, and disc_close has to accept that.
    disc_set_mod_layer(nullptr);
    disc_close(image_);
  }
  qrtest::TempDir dir_;
  DiscImage* image_ = nullptr;
};

TEST_F(DiscAccess, WithoutModsEveryCallPassesThrough) {
  uint8_t buf[2352];
  EXPECT_FALSE(disc_read_user_sector(image_, 3, buf, 2047));
  EXPECT_TRUE(disc_read_user_sector(image_, 3, buf, 2048));
  EXPECT_FALSE(disc_read_raw(image_, 3, buf, 2351));
  EXPECT_TRUE(disc_read_raw_ex(image_, 3, buf, 2352));
  EXPECT_EQ(disc_leadout_ex(image_), 100u);
  EXPECT_EQ(disc_track_count_ex(image_), 2u);
  EXPECT_EQ(disc_track_start_ex(image_, 2), 50u);
  EXPECT_TRUE(disc_track_is_audio_ex(image_, 2));
  // A null image reports one track, lead-out 0 and no audio, so these queries give defined answers
  // without a mounted disc.
  EXPECT_EQ(disc_track_count_mod(nullptr), 1u);
  EXPECT_EQ(disc_leadout_mod(nullptr), 0u);
  EXPECT_FALSE(disc_track_is_audio_raw(nullptr, 2));
  EXPECT_EQ(disc_open((dir_ / "missing.cue").c_str()), nullptr);
  disc_close(nullptr);
}

TEST_F(DiscAccess, AppendedTrackAndPlanWrites) {
  g_mod.appended = 100;
  g_mod.mod_leadout = 160;
  disc_set_mod_layer(&kFakeLayer);
  EXPECT_EQ(disc_track_count_mod(image_), 3u);
  EXPECT_EQ(disc_track_start_mod(image_, 3), 100u);
  EXPECT_EQ(disc_track_first_lba_ex(image_, 3), 100u);
  EXPECT_EQ(disc_leadout_mod(image_), 160u);
  DiscSubQ q;
  int flag = 0;
  ASSERT_TRUE(disc_read_subq(image_, 100, &q, 12, &flag));
  EXPECT_EQ(flag, 1);
  // 0x41 marks a data track with position information, followed by track 3 and index 1. The
  // relative time is zero because LBA 100 is the first sector of the appended track. The absolute
  // time is 250 = 3 * 75 + 25 frames, stored in BCD as 00:03:25.
  const uint8_t want[9] = {0x41, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x25};  // A + 150 = 250
  EXPECT_EQ(std::memcmp(q.bytes, want, 9), 0);
  EXPECT_FALSE(disc_read_subq(image_, 100, &q, 11, &flag));
  uint8_t buf[2352];
  ASSERT_TRUE(disc_read_user_sector(image_, 5, buf, 2048));
  EXPECT_EQ(g_mod.plan_calls, 1);
}

TEST_F(DiscAccess, DerivedDiscReplacesTheTrackList) {
  g_mod.derived = 4;
  disc_set_mod_layer(&kFakeLayer);
  // The mounted disc has two tracks. The layer's count of 4 replaces that number and is not added
  // to it.
  EXPECT_EQ(disc_track_count_ex(image_), 4u);
  EXPECT_FALSE(disc_track_is_audio_ex(image_, 1));
  for (int t = 2; t <= 4; ++t) EXPECT_TRUE(disc_track_is_audio_ex(image_, t)) << t;
  EXPECT_EQ(disc_leadout_ex(image_), 9000u);
  EXPECT_EQ(disc_track_start_ex(image_, 3), 5003u);
  uint8_t buf[2352];
  // The same read succeeds in the pass-through test. With a derived disc the stock sector must not
  // be served when the layer supplies nothing.
  EXPECT_FALSE(disc_read_raw_ex(image_, 3, buf, 2352)) << "no derived track covers the LBA";
}

}  // namespace
