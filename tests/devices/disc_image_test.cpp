/*
 * Builds small disc images in a temporary folder, or takes the shared fixture disc, opens them
 * through disc_image_open and checks what the disc layer makes of them. Synthetic sectors carry
 * their own index at the start of their user data, so one read proves which file sector an LBA
 * maps to. The layout tests compare extents, track starts and the lead-out; the later ones go on
 * to subchannel records, ISO 9660 lookups and path helpers. Several tests open a new image in a
 * DiscImage that is still in use, so an open has to replace whatever the last one left there.
 */
#include "devices/disc_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "disc_fixture.h"

namespace {

namespace fs = std::filesystem;
using disctest::fixture;

// The 12 bytes that head a raw CD sector. In a bare bin they decide between 2352-byte and
// 2048-byte sectors, as SectorSizeDetection checks.
const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

// n raw sectors whose bytes name their sector; sync pattern when asked.
std::vector<uint8_t> raw_sectors(uint32_t n, bool sync = true) {
  std::vector<uint8_t> v(size_t(n) * 2352);
  for (uint32_t s = 0; s < n; ++s) {
    uint8_t* p = &v[size_t(s) * 2352];
    // The filler differs by sector and by offset, modulo 256. Sector 0 begins 1, 8, 15, which
    // cannot pass for the sync pattern when that is left out.
    for (int i = 0; i < 2352; ++i) p[i] = uint8_t(s + uint32_t(i) * 7 + 1);
    if (sync) std::memcpy(p, kSync, 12);
    // A Mode 2 sector has 12 sync, 4 header and 8 subheader bytes before its user data, so the tag
    // at 24 becomes the first thing a user read returns. It is copied in host byte order and read
    // back the same way.
    std::memcpy(p + 24, &s, 4);
  }
  return v;
}

// Returns the tag raw_sectors wrote, which is the sector's index in its file and not its LBA. The
// two differ once a pregap is inserted: LBA 350 of the second sheet below yields 200.
uint32_t user_tag(DiscImage* img, uint32_t lba) {
  uint8_t u[2048];
  EXPECT_TRUE(disc_read_sector(img, lba, u)) << lba;
  uint32_t v;
  std::memcpy(&v, u, 4);
  return v;
}

// One expected run of LBAs. The offset counts sectors within the file, and file -1 marks sectors
// that no file backs.
struct ExtentCase {
  uint32_t first, count;
  int32_t file;
  uint32_t offset;
};

void expect_extents(const DiscImage& img, const std::vector<ExtentCase>& want) {
  // A fatal assertion here keeps the loop from indexing past a shorter list. It leaves only this
  // helper, so the calling test still goes on.
  ASSERT_EQ(img.extents.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(img.extents[i].first_lba, want[i].first) << i;
    EXPECT_EQ(img.extents[i].count, want[i].count) << i;
    EXPECT_EQ(img.extents[i].file, want[i].file) << i;
    EXPECT_EQ(img.extents[i].offset, want[i].offset) << i;
  }
}

TEST(DiscLayout, IndexZeroAndPregapForms) {
  qrtest::TempDir dir;
  // The bin has 400 sectors and track 2 begins at 200. Cue times count 75 frames to the second:
  // 00:02:50 is 2 * 75 + 50 = 200, and 00:02:00 is 150.
  const uint32_t S = 400, X = 200;
  auto bin = raw_sectors(S);
  qrtest::write_file(dir / "one.bin", bin.data(), bin.size());

  qrtest::write_text(dir / "a.cue",
                     "FILE \"one.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                     " TRACK 02 AUDIO\n  INDEX 00 00:02:50\n  INDEX 01 00:04:50\n");  // X = 200, X + 150
  DiscImage img;
  ASSERT_TRUE(disc_image_open(&img, (dir / "a.cue").string()));
  // An INDEX 00 pregap is stored in the file, so LBA and file offset stay equal and the lead-out
  // is the file's own 400 sectors.
  expect_extents(img, {{0, X, 0, 0}, {X, S - X, 0, X}});
  EXPECT_EQ(disc_track_start(&img, 2), X + 150);
  EXPECT_EQ(disc_track_first_lba(&img, 2), X);
  EXPECT_TRUE(disc_track_is_audio(&img, 2));
  EXPECT_EQ(disc_leadout_lba(&img), S);

  // PREGAP names sectors the file does not hold. INDEX 01 is still a position in the file, 200,
  // but on the disc it lands at 200 + 150 = 350, and the lead-out moves to 550.
  qrtest::write_text(dir / "b.cue",
                     "FILE \"one.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                     " TRACK 02 AUDIO\n  PREGAP 00:02:00\n  INDEX 01 00:02:50\n");
  ASSERT_TRUE(disc_image_open(&img, (dir / "b.cue").string()));
  expect_extents(img, {{0, X, 0, 0}, {X, 150, -1, 0}, {X + 150, S - X, 0, X}});
  EXPECT_EQ(disc_track_start(&img, 2), X + 150);
  EXPECT_EQ(disc_track_first_lba(&img, 2), X);
  EXPECT_EQ(disc_leadout_lba(&img), S + 150);
  // The inserted pregap reads as zeros in both forms; later LBAs shift by 150.
  uint8_t raw[2352], user[2048];
  ASSERT_TRUE(disc_read_raw_sector(&img, X + 10, raw));
  ASSERT_TRUE(disc_read_sector(&img, X + 10, user));
  for (uint8_t b : raw) ASSERT_EQ(b, 0);
  for (uint8_t b : user) ASSERT_EQ(b, 0);
  // The shift of 150 undone at both ends of the track: LBA 350 is file sector 200 and LBA 549 is
  // file sector 399. LBA 550 is the lead-out, where reads must fail.
  EXPECT_EQ(user_tag(&img, X + 150), X);
  EXPECT_EQ(user_tag(&img, S + 149), S - 1);
  EXPECT_FALSE(disc_read_sector(&img, S + 150, user));
  disc_image_destroy(&img);
}

TEST(DiscLayout, MultiFileIndexZeroTrack) {
  REQUIRE_FIXTURE();
  DiscImage img;
  ASSERT_TRUE(disc_image_open(&img, fixture().cue.string()));
  EXPECT_EQ(disc_track_first_lba(&img, 2), disctest::kDataSectors);
  EXPECT_EQ(disc_track_start(&img, 2), disctest::kDataSectors + 150);
  // The 150 sectors before track 2's INDEX 01 come from the audio file, so no extent may be the
  // fileless kind.
  for (const auto& e : img.extents) EXPECT_NE(e.file, -1);
  EXPECT_EQ(disc_leadout_lba(&img), disctest::kDataSectors + disctest::kAudioSectors);
  // After opening a sheet, the path is that of the data file and not of the sheet.
  EXPECT_EQ(img.path, fixture().data.string());
  disc_image_destroy(&img);
}

// A two-FILE disc whose data file was cut inside a sector: that sector fails
// to read, as past the end of a one-file image, instead of the game reading on
// into the audio file. A whole data file reads on as before.
TEST(DiscLayout, ADataFileCutInsideASectorFailsThatSector) {
  constexpr uint32_t kData = 24, kAudio = 10;
  // The pass with 0 is the control. With 1000 bytes gone, 55448 remain: 23 whole sectors and 1352
  // bytes of the 24th.
  for (const size_t cut : {size_t(0), size_t(1000)}) {
    SCOPED_TRACE(cut);
    qrtest::TempDir dir;
    std::vector<uint8_t> data(size_t(kData) * 2352 - cut, 0x11);
    qrtest::write_file(dir / "data.bin", data.data(), data.size());
    const std::vector<uint8_t> audio(size_t(kAudio) * 2352, 0x5A);
    qrtest::write_file(dir / "audio.bin", audio.data(), audio.size());
    qrtest::write_text(dir / "d.cue",
                       "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                       "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
    DiscImage image;
    // Only the open is captured, so the warning has to come from there and not from the failing
    // read later.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(disc_image_open(&image, (dir / "d.cue").string()));
    const std::string err = testing::internal::GetCapturedStderr();
    // The partial sector keeps its place in the layout. If it were rounded away, track 2 would
    // start at 23 and every audio LBA would move.
    EXPECT_EQ(disc_track_start(&image, 2), kData);
    uint8_t sector[2048];
    // Sector 22 is whole in both passes, so a failure at 23 is down to the cut alone.
    EXPECT_TRUE(disc_read_sector(&image, kData - 2, sector));
    EXPECT_EQ(disc_read_sector(&image, kData - 1, sector), cut == 0) << "the cut sector read as whole";
    EXPECT_EQ(err.find("ends inside a sector") != std::string::npos, cut != 0) << err;
    disc_image_close(&image);
  }
}

// A two-FILE disc whose data file was cut on a sector boundary: the sheet
// gives the data track's end and the volume the size it was made with, and a
// data read between the two finds the audio file's bytes where no data sector
// stands, so it fails. The tracks stay where the sheet puts them, a whole data
// file has no such span, and a CHD of the same cut disc keeps its shorter
// data track as it is.
TEST(DiscLayout, ADataFileCutOnASectorBoundaryFailsWhereItsVolumeGoesOn) {
  REQUIRE_FIXTURE();
  const std::vector<uint8_t> whole_data = qrtest::read_file(fixture().data);
  const uint32_t whole = uint32_t(whole_data.size() / 2352);
  ASSERT_EQ(whole, disctest::kDataSectors);
  // The whole file is the control, for which the range from kept to whole is empty. The other pass
  // drops the last 40 sectors and leaves no partial one.
  for (const uint32_t kept : {whole, whole - 40}) {
    SCOPED_TRACE(kept);
    qrtest::TempDir dir;
    qrtest::write_file(dir / "data.bin", whole_data.data(), size_t(kept) * 2352);
    fs::copy_file(fixture().audio, dir / "audio.bin");  // chdman names the files from the sheet's folder
    qrtest::write_text(dir / "d.cue",
                       "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                       "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n");
    DiscImage image;
    ASSERT_TRUE(disc_image_open(&image, (dir / "d.cue").string()));
    // The sheet gives no track lengths, so the second file follows directly on the sectors the
    // first really has.
    EXPECT_EQ(disc_track_first_lba(&image, 2), kept) << "the audio track moved";
    // The checks pin both edges: the last kept sector is not cut, each LBA from kept up to whole
    // is, and the first LBA past the volume's size is not.
    EXPECT_FALSE(disc_data_cut_at(&image, kept - 1));
    for (uint32_t lba = kept; lba < whole; ++lba) ASSERT_TRUE(disc_data_cut_at(&image, lba)) << lba;
    EXPECT_FALSE(disc_data_cut_at(&image, whole)) << "past the volume the audio track is what it is";
    disc_image_close(&image);
    // The CHD comparison needs the cut disc only, so the control pass ends here.
    if (kept == whole) continue;
    const fs::path chd = dir / "d.chd";
    ASSERT_EQ(disctest::run("chdman createcd -f -i '" + (dir / "d.cue").string() + "' -o '" + chd.string() + "'"), 0);
    ASSERT_TRUE(disc_image_open(&image, chd.string()));
    EXPECT_EQ(disc_track_first_lba(&image, 2), kept);
    for (uint32_t lba = kept; lba < whole; ++lba) ASSERT_FALSE(disc_data_cut_at(&image, lba)) << lba;
    disc_image_close(&image);
  }
}

TEST(DiscOpen, SectorSizeDetection) {
  qrtest::TempDir dir;
  auto synced = raw_sectors(20);
  auto unsynced = raw_sectors(20, false);
  std::vector<uint8_t> iso(20 * 2048, 0);
  for (uint32_t s = 0; s < 20; ++s) std::memcpy(&iso[s * 2048], &s, 4);
  qrtest::write_file(dir / "raw.bin", synced.data(), synced.size());
  qrtest::write_file(dir / "plain.bin", unsynced.data(), unsynced.size());
  qrtest::write_file(dir / "game.iso", iso.data(), iso.size());
  auto r16 = raw_sectors(16);
  ASSERT_EQ(r16.size(), 37632u);
  qrtest::write_file(dir / "r16.bin", r16.data(), r16.size());

  DiscImage img;
  uint8_t raw[2352];
  ASSERT_TRUE(disc_image_open(&img, (dir / "raw.bin").string()));
  EXPECT_TRUE(img.bins[0].raw);
  EXPECT_EQ(user_tag(&img, 5), 5u);

  ASSERT_TRUE(disc_image_open(&img, (dir / "plain.bin").string()));
  // Without the sync pattern the file counts as 2048-byte sectors, although its length is a
  // multiple of 2352. 47040 / 2048 gives 22 whole sectors, and the 1984 bytes left over are not
  // counted.
  EXPECT_FALSE(img.bins[0].raw);
  EXPECT_EQ(img.bins[0].sectors, 20u * 2352 / 2048);

  ASSERT_TRUE(disc_image_open(&img, (dir / "game.iso").string()));
  // An image without a sheet becomes one data track starting at LBA 0.
  ASSERT_EQ(disc_track_count(&img), 1u);
  EXPECT_EQ(disc_track_start(&img, 1), 0u);
  EXPECT_FALSE(disc_track_is_audio(&img, 1));
  EXPECT_EQ(user_tag(&img, 7), 7u);
  // The same LBA has just given its user data, but a 2048-byte sector has no sync or header to
  // return, so the raw read is refused.
  EXPECT_FALSE(disc_read_raw_sector(&img, 7, raw));

  ASSERT_TRUE(disc_image_open(&img, (dir / "r16.bin").string()));
  EXPECT_EQ(img.bins[0].sectors, 16u);
  EXPECT_FALSE(disc_read_raw_sector(&img, 16, raw));
  EXPECT_TRUE(disc_read_raw_sector(&img, 15, raw)) << "a failed read leaves the file readable";
  disc_image_destroy(&img);
}

TEST(DiscOpen, RefusedSheetsAndFiles) {
  qrtest::TempDir dir;
  auto bin = raw_sectors(8);
  qrtest::write_file(dir / "a.bin", bin.data(), bin.size());
  qrtest::write_file(dir / "empty.bin", bin.data(), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. An open that
  // did not guard against this would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string cue;
  };
  // In the conflicting case both tracks lie inside the 8-sector file, since 00:00:05 is sector 5.
  // What is refused is one FILE with two sector sizes.
  const Case cases[] = {
      {"2336-byte sectors", "FILE a.bin BINARY\n TRACK 01 MODE2/2336\n  INDEX 01 00:00:00\n"},
      {"conflicting sizes",
       "FILE a.bin BINARY\n TRACK 01 MODE1/2048\n  INDEX 01 00:00:00\n TRACK 02 MODE2/2352\n  INDEX 01 00:00:05\n"},
      {"missing FILE", "FILE missing.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"},
      {"WAVE", "FILE a.bin WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"},
      {"no FILE", "TRACK 01 MODE2/2352\n"},
      {"empty file", "FILE empty.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"},
      {"FIFO", "FILE pipe.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"},
  };
  DiscImage img;
  for (const auto& c : cases) {
    qrtest::write_text(dir / "x.cue", c.cue);
    EXPECT_FALSE(disc_image_open(&img, (dir / "x.cue").string())) << c.what;
    // A refused open must leave an empty image, with a lead-out of 0. The same object goes into
    // the next case, so leftovers would show there.
    EXPECT_FALSE(img.open) << c.what;
    EXPECT_EQ(disc_leadout_lba(&img), 0u) << c.what;
  }
  EXPECT_FALSE(disc_image_open(&img, (dir / "nothing.bin").string()));
  EXPECT_FALSE(disc_image_open(&img, (dir / "pipe.bin").string())) << "a FIFO never blocks the open";
  disc_image_destroy(&img);
}

TEST(DiscSubchannel, RecordsForTracksAndPregaps) {
  REQUIRE_FIXTURE();
  DiscImage img;
  ASSERT_TRUE(disc_image_open(&img, fixture().cue.string()));
  struct Case {
    uint32_t lba;
    std::vector<uint8_t> bytes;
  };
  // Each record holds control and ADR, track, index, relative time, a zero, absolute time and a
  // CRC, with times in BCD. Absolute time is the LBA plus 150: 310 + 150 = 460 = 6 * 75 + 10,
  // hence 06:10. Relative time for LBA 525 is 525 - 450 = 75 frames, hence 01:00.
  const Case cases[] = {
      {0, {0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x30, 0x20}},
      // In track 2's pregap: still track 1 (data), relative time rising.
      {310, {0x41, 0x01, 0x01, 0x00, 0x04, 0x10, 0x00, 0x06, 0x10, 0x00}},
      // Track 2 proper: audio control, relative time from its INDEX 01.
      {450 + 75, {0x01, 0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x09, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    DiscSubQ q;
    // Starts false so that the true expected below can only come from the call.
    bool computed = false;
    ASSERT_TRUE(disc_image_subq(&img, c.lba, &q, &computed));
    EXPECT_TRUE(computed);
    // Only the listed bytes are compared. The first case lists all twelve with the CRC, the others
    // stop after the absolute time.
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(q.bytes[i], c.bytes[i]) << c.lba << " byte " << i;
  }
  DiscSubQ q;
  // LBA 0 has a valid record, as the first case shows, so it is the null flag pointer that makes
  // this call fail.
  EXPECT_FALSE(disc_image_subq(&img, 0, &q, nullptr));
  disc_image_destroy(&img);
}

TEST(DiscIso, LookupsOnTheBuiltDisc) {
  REQUIRE_FIXTURE();
  DiscImage img;
  ASSERT_TRUE(disc_image_open(&img, fixture().cue.string()));
  EXPECT_EQ(img.volume_id, "GRAYWATCH");
  EXPECT_NE(img.root_dir_lba, 0u);
  IsoEntry e;
  ASSERT_TRUE(iso_lookup_path(&img, "system.cnf", &e));
  // The lookup ignores letter case, but the entry keeps the spelling stored on the disc.
  EXPECT_EQ(e.name, "SYSTEM.CNF");
  EXPECT_FALSE(e.is_dir);
  const auto exe = qrtest::read_file(disctest::boot_exe());
  for (const char* path : {"EXE\\MAIN.EXE", "exe/main.exe", "SLES_099.17"}) {
    ASSERT_TRUE(iso_lookup_path(&img, path, &e)) << path;
    EXPECT_EQ(e.size, exe.size()) << path;
    // The 100 spare bytes make the returned length prove the file's size; with an exact buffer it
    // could be the capacity.
    std::vector<uint8_t> buf(exe.size() + 100);
    ASSERT_EQ(iso_read_file(&img, path, buf.data(), buf.size()), exe.size()) << path;
    EXPECT_EQ(std::memcmp(buf.data(), exe.data(), exe.size()), 0) << path;
  }
  EXPECT_EQ(iso_lookup_root_path(&img, "SLES_099.17"), exe.size());
  // A file in the middle of a path ends the lookup, just as a missing directory does in the next
  // line.
  EXPECT_FALSE(iso_lookup_path(&img, "EXE/MAIN.EXE/X", &e));
  EXPECT_FALSE(iso_lookup_path(&img, "A/B/C", &e));
  EXPECT_EQ(iso_find_in_directory(&img, "exe").size(), 1u);
  // A buffer shorter than the file is filled and its own size returned, so a caller cannot tell
  // from the result that the file goes on.
  uint8_t small[10];
  EXPECT_EQ(iso_read_file(&img, "SYSTEM.CNF", small, 10), 10u);
  EXPECT_EQ(std::memcmp(small, "BOOT = cdr", 10), 0);
  disc_image_destroy(&img);
}

// A MODE1/2352 track keeps its user data at byte 16 of each raw sector (no
// subheader): the files of such an image read whole, with its sheet or without
// it, and a Mode 2 track of the same content still reads from byte 24.
TEST(DiscIso, Mode1RawTrackReadsItsFilesFromByte16) {
  REQUIRE_FIXTURE();
  qrtest::TempDir dir;
  ASSERT_TRUE(disctest::write_mode1_copy(fixture().data, dir / "m1.bin", dir / "m1.cue"));
  const auto exe = qrtest::read_file(disctest::boot_exe());
  // The bin alone too (the drive names its data file so): each sector's own
  // header says where its user data begin.
  for (const fs::path& cue : {dir / "m1.cue", dir / "m1.bin", fixture().cue}) {
    SCOPED_TRACE(cue.filename().string());
    DiscImage img;
    ASSERT_TRUE(disc_image_open(&img, cue.string()));
    // The volume descriptor is the first thing read from sector 16, so user data taken from the
    // wrong byte would already show here.
    EXPECT_EQ(img.volume_id, "GRAYWATCH");
    std::vector<uint8_t> buf(exe.size() + 100);
    ASSERT_EQ(iso_read_file(&img, "EXE/MAIN.EXE", buf.data(), buf.size()), exe.size());
    EXPECT_EQ(std::memcmp(buf.data(), exe.data(), exe.size()), 0);
    disc_image_destroy(&img);
  }
}

TEST(DiscIso, VolumeIdLosesSpacesAndMissingDescriptorEmptiesLookups) {
  qrtest::TempDir dir;
  ASSERT_EQ(disctest::run("'" + disctest::disc_build_tool().string() + "' --exe '" + disctest::boot_exe().string() +
                          "' --out '" + (dir / "v.bin").string() + "' --sectors 60 --volume 'MY DISC'"),
            0);
  DiscImage img;
  ASSERT_TRUE(disc_image_open(&img, (dir / "v.bin").string()));
  EXPECT_EQ(img.volume_id, "MYDISC");

  // Forty sectors reach past sector 16, where ISO 9660 puts its volume descriptor. That sector can
  // be read but holds filler, so this tests a missing descriptor and not a short image.
  auto plain = raw_sectors(40);
  qrtest::write_file(dir / "plain.bin", plain.data(), plain.size());
  ASSERT_TRUE(disc_image_open(&img, (dir / "plain.bin").string()));
  // The object still held MYDISC from the image before, so the new open has to clear the name as
  // well as the root directory.
  EXPECT_TRUE(img.volume_id.empty());
  EXPECT_EQ(img.root_dir_lba, 0u);
  IsoEntry e;
  EXPECT_FALSE(iso_lookup_path(&img, "SYSTEM.CNF", &e));
  EXPECT_TRUE(iso_find_in_directory(&img, "").empty());
  disc_image_destroy(&img);
}

TEST(DiscPaths, ExtensionsAndDataFileProbe) {
  struct Case {
    const char* path;
    const char* ext;
    bool match;
  };
  // Case is ignored on both sides and only the end of the path counts. A name that is nothing but
  // the extension does not match.
  const Case cases[] = {
      {"game.CHD", ".chd", true}, {"a/b.cue", ".CUE", true}, {"game.chd.bak", ".chd", false},
      {".chd", ".chd", false},    {"game", ".chd", false},   {"game.ch", ".chd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(disc_path_has_ext(c.path, c.ext), c.match) << c.path;

  REQUIRE_FIXTURE();
  bool raw = false;
  EXPECT_TRUE(disc_cue_open(fixture().cue.string(), &raw));
  EXPECT_TRUE(raw);
  // The sheet is the one that has just opened, so the null result pointer alone causes the
  // refusal.
  EXPECT_FALSE(disc_cue_open(fixture().cue.string(), nullptr));
  EXPECT_FALSE(disc_cue_open((fixture().dir / "none.cue").string(), &raw));
}

}  // namespace
