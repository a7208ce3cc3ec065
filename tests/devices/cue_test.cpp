/*
 * Writes small cue sheets into a temporary folder, parses them and compares the files and tracks
 * that come back with expected values. Payload files must exist before the parse, because the
 * usable flag and the resolved path reflect what is on disk at that moment. Positions are returned
 * as frame counts at 75 per second, so 00:02:00 becomes 150. The helper queries are then asked
 * about the parsed sheet, including one that ends up with no files.
 */
#include "devices/cue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Overwrites the same game.cue on each call, so one folder can serve several sheets in a test.
// Names inside the text are resolved against dir.
CueSheet parse(const qrtest::TempDir& dir, const std::string& text) {
  qrtest::write_text(dir / "game.cue", text);
  return cue_parse(dir / "game.cue");
}

TEST(CueParse, FileNamesTypesAndResolution) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "Game (Track 1).bin", "x");
  fs::create_directories(dir / "sub");
  // game.bin exists only below sub. The bare name game.bin must therefore stay unusable, which
  // shows that subfolders are not searched for it.
  qrtest::write_text(dir / "sub" / "game.bin", "x");
  qrtest::write_text(dir / "TRACK 02.BIN", "x");
  auto s = parse(dir,
                 "FILE \"Game (Track 1).bin\" BINARY\n"
                 "FILE game.bin BINARY\n"
                 "FILE \"music.wav\" WAVE\n"
                 "FILE sub\\game.bin binary\n"
                 "FILE \"Track 02.bin\" BINARY\n");
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.files.size(), 5u);
  EXPECT_EQ(s.files[0].name, "Game (Track 1).bin");
  EXPECT_TRUE(s.files[0].usable);
  EXPECT_EQ(s.files[1].name, "game.bin");
  EXPECT_FALSE(s.files[1].usable);
  EXPECT_FALSE(s.files[2].binary);
  EXPECT_TRUE(cue_has_non_binary_file(s));
  EXPECT_TRUE(s.files[3].binary);
  EXPECT_EQ(s.files[3].path, dir / "sub/game.bin");
  EXPECT_TRUE(s.files[3].usable);
  // Case-insensitive fallback finds the file stored in upper case.
  EXPECT_EQ(s.files[4].path.filename(), "TRACK 02.BIN");
  EXPECT_TRUE(s.files[4].usable);
  EXPECT_FALSE(cue_all_files_usable(s));
}

TEST(CueParse, TracksIndexesAndGaps) {
  qrtest::TempDir dir;
  auto s = parse(dir,
                 "FILE \"a.bin\" BINARY\r\n"
                 "  TRACK 01 MODE2/2352\r\n"
                 "    INDEX 01 00:02:00\r\n"
                 "    PREGAP 00:02:00\r\n"  // after INDEX 01: ignored
                 "  POSTGAP 00:01:00\r\n"
                 "  track 02 audio\r\n"
                 "    PREGAP 00:02:00\r\n"
                 "    INDEX 00 01:00:00\r\n"
                 "    INDEX 01 01:02:00\r\n"
                 "  TRACK 03 MODE1\r\n"
                 "    INDEX 01 02:00:00\r\n"
                 "  TRACK 00 MODE1/2048\r\n"
                 "    INDEX 01 03:00:00\r\n");
  // Four TRACK lines give three entries because track number 00 is refused. The lookups by
  // position below rely on this check, which ends the test when the count differs.
  ASSERT_EQ(s.tracks.size(), 3u);
  const CueTrack& t1 = s.tracks[0];
  EXPECT_EQ(t1.number, 1);
  EXPECT_EQ(t1.sector_size, 2352);
  EXPECT_EQ(t1.index01, 150);
  EXPECT_EQ(t1.pregap, 0);
  EXPECT_EQ(t1.postgap, 75);
  const CueTrack& t2 = s.tracks[1];
  EXPECT_TRUE(t2.audio);
  EXPECT_EQ(t2.sector_size, 2352);
  EXPECT_EQ(t2.pregap, 150);
  EXPECT_TRUE(t2.has_index00);
  EXPECT_EQ(t2.index00, 4500);
  // 01:02:00 is 62 seconds, and 62 * 75 = 4650. The 150 frames between index 00 and index 01 are
  // part of the file, while the 150 frames of PREGAP are not, so they are kept in different
  // fields.
  EXPECT_EQ(t2.index01, 4650);
  // AUDIO implies 2352 bytes per sector, but MODE1 without a size suffix leaves the size at 0 and
  // keeps the track.
  EXPECT_EQ(s.tracks[2].sector_size, 0);
  EXPECT_EQ(cue_first_data_file(s), 0u);
}

TEST(CueParse, CrLfParsesLikeLf) {
  qrtest::TempDir dir;
  const std::string lf = "FILE \"a.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = parse(dir, lf);
  auto b = parse(dir, crlf);
  ASSERT_EQ(a.files.size(), b.files.size());
  EXPECT_EQ(a.files[0].name, b.files[0].name);
  ASSERT_EQ(b.tracks.size(), 1u);
  EXPECT_EQ(b.tracks[0].sector_size, 2352);
}

TEST(CueParse, FirstDataFile) {
  qrtest::TempDir dir;
  auto s = parse(dir,
                 "FILE a.bin BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
                 "FILE b.bin BINARY\n TRACK 02 MODE2/2352\n  INDEX 01 00:00:00\n");
  EXPECT_EQ(cue_first_data_file(s), 1u);
  auto audio = parse(dir, "FILE a.bin BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n");
  // A sheet without a data track also yields 0, the same answer as when the first file holds data,
  // so the index alone cannot tell the two apart.
  EXPECT_EQ(cue_first_data_file(audio), 0u);
}

// Mended: only a line whose command word is FILE adds an entry. The text FILE
// inside REM or TITLE lines neither adds one nor drops the pending track.
TEST(CueParse, FileCountsOnlyAsCommandWord) {
  qrtest::TempDir dir;
  auto s = parse(dir,
                 "REM FILE NOTES\n"
                 "TITLE \"PROFILE\"\n"
                 "FILE \"a.bin\" BINARY\n"
                 "  TRACK 01 MODE2/2352\n"
                 "    PERFORMER \"FILENAME\"\n"
                 "    REM FILE comment\n"
                 "    INDEX 01 00:00:00\n");
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].name, "a.bin");
  EXPECT_TRUE(s.files[0].binary);
  ASSERT_EQ(s.tracks.size(), 1u);
  EXPECT_EQ(s.tracks[0].number, 1);
}

TEST(CueParse, UnreadableSheetAndMalformedFileLines) {
  qrtest::TempDir dir;
  EXPECT_FALSE(cue_parse(dir / "missing.cue").ok);
  auto s = parse(dir, "FILE \"\" BINARY\nFILE \"unclosed BINARY\nFILE\n");
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(s.files.empty());
  // An empty file list does not count as all usable, so a sheet without payloads is not mistaken
  // for a complete one.
  EXPECT_FALSE(cue_all_files_usable(s));
  EXPECT_FALSE(cue_has_non_binary_file(s));
}

// Safe form: a FILE that is a FIFO, device or directory is refused (never opened).
TEST(CueParse, NonRegularFilesAreNotUsable) {
  qrtest::TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, so a parser that opened
  // this one would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.bin");
  auto s = parse(dir, "FILE \"pipe.bin\" BINARY\nFILE \"folder.bin\" BINARY\nFILE \"/dev/zero\" BINARY\n");
  ASSERT_EQ(s.files.size(), 3u);
  for (const auto& f : s.files) EXPECT_FALSE(f.usable) << f.name;
}

// A FILE outside the sheet's folder is used and noted; the note quotes the
// sheet's text with its control bytes escaped, so a sheet cannot send escape
// sequences to the terminal.
TEST(CueParse, PathsOutsideTheFolderAreAllowed) {
  const struct {
    std::string file, quoted;
  } cases[] = {{"data.bin", "../data.bin"}, {"x\x1b[2J.bin", "../x\\x1B[2J.bin"}};
  for (const auto& c : cases) {
    qrtest::TempDir dir;
    fs::create_directories(dir / "cues");
    qrtest::write_text(dir / c.file, "x");
    qrtest::write_text(dir / "cues" / "game.cue", "FILE \"../" + c.file + "\" BINARY\n");
    // Capture has to start before the parse that writes the note, and it ends before the fatal
    // assertion below, which could otherwise return with stderr still redirected.
    testing::internal::CaptureStderr();
    auto s = cue_parse(dir / "cues" / "game.cue");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_TRUE(s.files[0].usable);
    EXPECT_NE(log.find("cdrom: cue sheet FILE \"" + c.quoted + "\" resolves outside the sheet's folder"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  }
}

}  // namespace
