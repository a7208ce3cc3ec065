/*
 * Checks that sectors read from a CHD container are the right ones or are not delivered at all.
 * The first tests open real containers, intact or damaged, and compare them with the fixture's raw
 * track files through source_sector(). The later ones install a table of fake functions with
 * chd_set_api, so that track metadata and hunks come from g_fake, which a test fills in before
 * calling open(). The fake writes each frame's container number into its first bytes, which shows
 * which stored frame the layout code chose for an LBA.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chd_writer.h"
#include "devices/chd_file.h"
#include "devices/disc_fingerprint.h"
#include "devices/disc_image.h"
#include "disc_fixture.h"

namespace {

using disctest::fixture;
namespace fs = std::filesystem;

// The audio file starts where the data track ends, so LBA kDataSectors is byte 0 of the audio.
// Both files are loaded once and kept. The LBA must lie before the lead-out, as nothing here
// checks the range.
std::vector<uint8_t> source_sector(uint32_t lba) {
  static const auto data = qrtest::read_file(fixture().data);
  static const auto audio = qrtest::read_file(fixture().audio);
  const auto& v = lba < disctest::kDataSectors ? data : audio;
  const size_t at = size_t(lba < disctest::kDataSectors ? lba : lba - disctest::kDataSectors) * 2352;
  return std::vector<uint8_t>(v.begin() + long(at), v.begin() + long(at + 2352));
}

// A fatal assertion in this helper ends only the helper, so the calling test goes on to its next
// container.
void expect_reads_source(const fs::path& chd) {
  DiscImage img;
  ASSERT_TRUE(disc_image_open(&img, chd.string())) << chd;
  ASSERT_EQ(disc_track_count(&img), 2u);
  EXPECT_FALSE(disc_track_is_audio(&img, 1));
  EXPECT_TRUE(disc_track_is_audio(&img, 2));
  EXPECT_EQ(disc_track_first_lba(&img, 2), disctest::kDataSectors);
  // The pregap belongs to track 2: its first LBA follows the data directly, while its start lies
  // kAudioPregap sectors later.
  EXPECT_EQ(disc_track_start(&img, 2), disctest::kDataSectors + disctest::kAudioPregap);
  const uint32_t leadout = disctest::kDataSectors + disctest::kAudioSectors;
  EXPECT_EQ(disc_leadout_lba(&img), leadout);
  EXPECT_EQ(img.volume_id, "GRAYWATCH");
  uint8_t raw[2352], user[2048];
  for (uint32_t lba = 0; lba < leadout; ++lba) {
    ASSERT_TRUE(disc_read_raw_sector(&img, lba, raw)) << lba;
    ASSERT_EQ(std::memcmp(raw, source_sector(lba).data(), 2352), 0) << chd << " LBA " << lba;
  }
  ASSERT_TRUE(disc_read_sector(&img, 16, user));
  // Sector 16 holds the volume descriptor, whose first byte is a type, so the identifier begins at
  // byte 1.
  EXPECT_EQ(std::memcmp(user + 1, "CD001", 5), 0);
  // The lead-out is the first address past the disc and must be refused.
  EXPECT_FALSE(disc_read_raw_sector(&img, leadout, raw));
  disc_image_destroy(&img);
}

TEST(ChdImage, EveryChdmanCodecReadsBackByteIdentical) {
  REQUIRE_FIXTURE();
  for (const char* name : {"cdlz.chd", "cdzl.chd", "cdfl.chd", "default.chd", "none.chd"}) {
    // The counter runs on across images, so only its growth during this one tells whether sectors
    // were rebuilt.
    const uint64_t ecc_before = chd_stat_ecc_regenerated();
    expect_reads_source(fixture().dir / name);
    // Form 1 sectors had their sync and ECC stripped by chdman (which checks
    // them first) and were regenerated; the audio-only codec strips nothing.
    if (std::string(name) != "cdfl.chd" && std::string(name) != "none.chd") {
      EXPECT_GT(chd_stat_ecc_regenerated(), ecc_before) << name;
    }
  }
}

TEST(ChdImage, ZstdCdCodecReadsBackByteIdentical) {
  REQUIRE_FIXTURE();
  chdtest::TrackSpec data, audio;
  data.sectors = qrtest::read_file(fixture().data);
  data.meta = "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:300 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
  audio.sectors = qrtest::read_file(fixture().audio);
  audio.audio = true;
  // The V in VAUDIO marks a pregap that is stored in the container, so the 451 frames already
  // include the 150.
  audio.meta = "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:451 PREGAP:150 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:0";
  auto w = chdtest::write_cdzs_chd({data, audio});
  qrtest::TempDir dir;
  qrtest::write_file(dir / "zs.chd", w.file.data(), w.file.size());
  const uint64_t ecc_before = chd_stat_ecc_regenerated();
  expect_reads_source(dir / "zs.chd");
  // Form 2 sectors carry no ECC, so at least all the other data sectors must have been rebuilt.
  // The count may be higher, because a hunk can be decoded more than once.
  EXPECT_GE(chd_stat_ecc_regenerated() - ecc_before, disctest::kDataSectors - disctest::kForm2Sectors);
}

TEST(ChdImage, DamagedFilesAreRefusedWithTheirMessages) {
  REQUIRE_FIXTURE();
  qrtest::TempDir dir;
  const auto good = qrtest::read_file(fixture().dir / "cdlz.chd");

  auto inspect = [&](const std::vector<uint8_t>& bytes, bool crc) {
    qrtest::write_file(dir / "x.chd", bytes.data(), bytes.size());
    return disc_inspect_toc((dir / "x.chd").string(), "", 0, false, crc, nullptr);
  };
  {
    auto bad = good;
    bad[0] = 'X';
    auto info = inspect(bad, false);
    EXPECT_FALSE(info.opened);
    EXPECT_EQ(info.error, "Could not open or decode the CHD disc image.");
  }
  {
    // The map sits at the end of a chdman file.
    auto bad = good;
    // Cutting 40 bytes off the end damages the map, without which hunks cannot be located, so the
    // open itself fails.
    bad.resize(bad.size() - 40);
    EXPECT_EQ(inspect(bad, false).error, "Could not open or decode the CHD disc image.");
  }
  {
    // A readable CHD whose data track holds no ISO9660 file system.
    chdtest::TrackSpec blank;
    // 40 zeroed sectors reach past sector 16, so the descriptor is readable but lacks CD001. The
    // track list still opens, and the region can only come from the serial passed in.
    blank.sectors.assign(size_t(40) * 2352, 0);
    blank.meta = "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:40 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
    const auto blank_chd = chdtest::write_cdzs_chd({blank});
    qrtest::write_file(dir / "blank.chd", blank_chd.file.data(), blank_chd.file.size());
    auto info = disc_inspect_toc((dir / "blank.chd").string(), "SLPS-00001", 0, false, false, nullptr);
    EXPECT_TRUE(info.toc_opened);
    EXPECT_TRUE(info.opened);
    EXPECT_FALSE(info.iso_found);
    EXPECT_EQ(info.error, "No ISO9660 CD001 header was found in the CHD data track.");
    EXPECT_EQ(info.region, "NTSC-J");
  }
  {
    // A hunk that fails its CRC: the volume descriptor still reads, the scan does not.
    chdtest::TrackSpec data;
    data.sectors = qrtest::read_file(fixture().data);
    data.meta = "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:300 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
    auto w = chdtest::write_cdzs_chd({data}, /*bad_crc_hunk=*/10);
    auto info = inspect(w.file, false);
    EXPECT_TRUE(info.opened);
    EXPECT_TRUE(info.iso_found);
    EXPECT_EQ(info.error, "The CHD header is present, but its data track could not be scanned.");
    // The same file with the CRC requested reads every raw sector, so the bad hunk is reported by
    // that pass, with its own message and no CRC.
    info = inspect(w.file, true);
    EXPECT_FALSE(info.crc_computed);
    EXPECT_EQ(info.error, "The CHD opened, but a raw sector could not be decoded.");
  }
}

TEST(ChdImage, CorruptHunkDataNeverYieldsWrongSectors) {
  REQUIRE_FIXTURE();
  qrtest::TempDir dir;
  const auto good = qrtest::read_file(fixture().dir / "default.chd");
  // Flip bytes at several places between the metadata and the map.
  for (size_t at : {good.size() / 5, good.size() / 3, good.size() / 2, good.size() * 2 / 3}) {
    auto bad = good;
    // XOR with a non-zero value is certain to change the byte.
    bad[at] ^= 0x5A;
    qrtest::write_file(dir / "x.chd", bad.data(), bad.size());
    DiscImage img;
    // Refusing the whole container is a valid outcome. Once it opens, each sector must either
    // match the source or fail to read, and at least one failure must show that the damage was
    // noticed.
    if (!disc_image_open(&img, (dir / "x.chd").string())) continue;
    int failures = 0;
    uint8_t raw[2352];
    for (uint32_t lba = 0; lba < disc_leadout_lba(&img); ++lba) {
      if (!disc_read_raw_sector(&img, lba, raw)) {
        ++failures;
        continue;
      }
      ASSERT_EQ(std::memcmp(raw, source_sector(lba).data(), 2352), 0) << "offset " << at << " LBA " << lba;
    }
    EXPECT_GT(failures, 0) << "offset " << at;
    disc_image_destroy(&img);
  }
}

TEST(ChdFormat, Crc16CheckValue) {
  // 0x29B1 is the published check value of the CRC-16 with polynomial 0x1021 and initial value
  // 0xFFFF, without reflection or final XOR. A variant differing in one of these would miss it.
  EXPECT_EQ(chd_crc16("123456789", 9), 0x29B1);
}

// ---- a scripted container for the metadata and cache rules

struct FakeChd {
  chd_header header{};
  std::vector<std::string> cht2;
  std::vector<std::string> chtr;
  int reads = 0;
  int fail_reads = 0;  // the next n reads fail
  std::vector<uint32_t> read_hunks;
};
FakeChd g_fake;

// The handle is only the address of g_fake in disguise. The fake functions ignore it and use the
// global, so it must not reach the real library.
chd_error fake_open(const char*, int, chd_file*, chd_file** out) {
  *out = reinterpret_cast<chd_file*>(&g_fake);
  return CHDERR_NONE;
}
const chd_header* fake_header(chd_file*) {
  return &g_fake.header;
}
chd_error fake_meta(chd_file*, uint32_t tag, uint32_t index, void* out, uint32_t outlen, uint32_t* len, uint32_t*,
                    uint8_t*) {
  const auto& list = tag == CDROM_TRACK_METADATA2_TAG ? g_fake.cht2 : g_fake.chtr;
  // Running past the end of the list is how the reader learns that there are no more tracks under
  // this tag.
  if (index >= list.size()) return CHDERR_METADATA_NOT_FOUND;
  std::strncpy(static_cast<char*>(out), list[index].c_str(), outlen);
  if (len) *len = uint32_t(list[index].size() + 1);
  return CHDERR_NONE;
}
// Every frame's first four bytes hold its container frame number.
chd_error fake_read(chd_file*, uint32_t hunk, void* buf) {
  // Failed reads are counted and logged as well, so a test can tell a retry from a cache hit.
  ++g_fake.reads;
  g_fake.read_hunks.push_back(hunk);
  if (g_fake.fail_reads > 0) {
    --g_fake.fail_reads;
    return CHDERR_DECOMPRESSION_ERROR;
  }
  // A container frame is 2,352 sector bytes plus 96 of subcode. A hunk of 19,584 bytes holds 8
  // frames, so hunk 1 begins with frame 8.
  const uint32_t fph = g_fake.header.hunkbytes / 2448;
  auto* b = static_cast<uint8_t*>(buf);
  std::memset(b, 0, g_fake.header.hunkbytes);
  for (uint32_t i = 0; i < fph; ++i) {
    const uint32_t frame = hunk * fph + i;
    std::memcpy(b + i * 2448, &frame, 4);
  }
  return CHDERR_NONE;
}
void fake_close(chd_file*) {}
const ChdApi kFakeApi = {fake_open, fake_header, fake_meta, fake_read, fake_close};

class ChdLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeChd{};
    g_fake.header.hunkbytes = 19584;
    chd_set_api(&kFakeApi);
    path_ = dir_ / "fake.chd";
    qrtest::write_text(path_, "x");
  }
  void TearDown() override {
    // The image goes while the fake table is still installed, because its handle is one that only
    // fake_close can take.
    disc_image_destroy(&img_);
    chd_set_api(nullptr);
  }
  static std::string cht2(int n, const char* type, int frames, int pregap = 0, const char* pgtype = "MODE1") {
    return "TRACK:" + std::to_string(n) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
           " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype + " PGSUB:NONE POSTGAP:0";
  }
  bool open() { return disc_image_open(&img_, path_.string()); }
  // Suits data tracks only: audio sectors come back with the bytes of each sample swapped, so the
  // number would be scrambled.
  uint32_t frame_of(uint32_t lba) {
    uint8_t raw[2352];
    EXPECT_TRUE(disc_read_raw_sector(&img_, lba, raw)) << lba;
    uint32_t f;
    std::memcpy(&f, raw, 4);
    return f;
  }
  qrtest::TempDir dir_;
  fs::path path_;
  DiscImage img_;
};

TEST_F(ChdLayout, MetadataThatIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> cht2;
    uint32_t hunkbytes;
  };
  // Each row breaks one rule. The missing-field text has no pregap fields, which the newer tag
  // requires; the older tag does without them, as OlderTrackTagIsAccepted shows.
  const Case cases[] = {
      {"tracks 1, 3", {cht2(1, "MODE2_RAW", 100), cht2(3, "AUDIO", 100)}, 19584},
      {"FRAMES:0", {cht2(1, "MODE2_RAW", 0)}, 19584},
      {"cue-style type word", {cht2(1, "MODE2/2352", 100)}, 19584},
      {"missing field", {"TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:100"}, 19584},
      {"hunk not whole frames", {cht2(1, "MODE2_RAW", 100)}, 19584 + 16},
      {"no tracks", {}, 19584},
  };
  for (const auto& c : cases) {
    g_fake.cht2 = c.cht2;
    g_fake.header.hunkbytes = c.hunkbytes;
    EXPECT_FALSE(open()) << c.what;
    // A refused container must leave an empty disc, not the tracks parsed before the bad one.
    EXPECT_EQ(disc_leadout_lba(&img_), 0u) << c.what;
  }
}

TEST_F(ChdLayout, TracksArePaddedToFourFrameGroups) {
  for (int data_frames : {1000, 1001}) {
    g_fake.cht2 = {cht2(1, "MODE2_RAW", data_frames), cht2(2, "AUDIO", 500)};
    ASSERT_TRUE(open());
    EXPECT_EQ(disc_track_start(&img_, 2), uint32_t(data_frames));
    // Audio frames come back byte-swapped; undo that to read the frame number.
    uint8_t raw[2352];
    ASSERT_TRUE(disc_read_raw_sector(&img_, uint32_t(data_frames), raw));
    for (int i = 0; i < 4; i += 2) std::swap(raw[i], raw[i + 1]);
    uint32_t f;
    std::memcpy(&f, raw, 4);
    // Padding exists only inside the container. 1,001 data frames are padded to 1,004, so disc LBA
    // 1001 is stored frame 1004, while the lead-out stays at 1,501. 1,000 is already a multiple of
    // 4.
    EXPECT_EQ(f, data_frames == 1000 ? 1000u : 1004u);
    EXPECT_EQ(disc_leadout_lba(&img_), uint32_t(data_frames + 500));
  }
}

TEST_F(ChdLayout, StoredAndUnstoredPregaps) {
  // A stored pregap is part of the 400 frames: the track starts at 100 + 150 = 250 and the disc
  // ends at 100 + 400 = 500.
  g_fake.cht2 = {cht2(1, "MODE2_RAW", 100), cht2(2, "AUDIO", 400, 150, "VAUDIO")};
  ASSERT_TRUE(open());
  EXPECT_EQ(disc_track_first_lba(&img_, 2), 100u);
  EXPECT_EQ(disc_track_start(&img_, 2), 250u);
  EXPECT_EQ(disc_leadout_lba(&img_), 500u);

  // Without the V the pregap is not stored and comes on top of the 400 frames, so the disc ends at
  // 100 + 150 + 400 = 650. LBA 120 falls in that gap and reads as zeros.
  g_fake.cht2 = {cht2(1, "MODE2_RAW", 100), cht2(2, "AUDIO", 400, 150, "AUDIO")};
  ASSERT_TRUE(open());
  EXPECT_EQ(disc_track_first_lba(&img_, 2), 100u);
  EXPECT_EQ(disc_track_start(&img_, 2), 250u);
  EXPECT_EQ(disc_leadout_lba(&img_), 650u);
  const int reads = g_fake.reads;
  uint8_t raw[2352];
  ASSERT_TRUE(disc_read_raw_sector(&img_, 120, raw));
  EXPECT_EQ(g_fake.reads, reads) << "silence is not read from the container";
  for (uint8_t b : raw) ASSERT_EQ(b, 0);
  // The first stored audio frame is container frame 100 (already a 4-frame boundary).
  ASSERT_TRUE(disc_read_raw_sector(&img_, 250, raw));
  std::swap(raw[0], raw[1]);
  std::swap(raw[2], raw[3]);
  uint32_t f;
  std::memcpy(&f, raw, 4);
  EXPECT_EQ(f, 100u);
}

TEST_F(ChdLayout, OlderTrackTagIsAccepted) {
  g_fake.chtr = {"TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:64"};
  ASSERT_TRUE(open());
  EXPECT_EQ(disc_leadout_lba(&img_), 64u);
  // MODE1 user data starts at 16 in the frame, every other type at 24.
  uint8_t user[2048];
  ASSERT_TRUE(disc_read_sector(&img_, 0, user));
}

TEST_F(ChdLayout, OneHunkServesEightFramesAndFailedReadsAreRetried) {
  g_fake.cht2 = {cht2(1, "MODE2_RAW", 100)};
  ASSERT_TRUE(open());
  // The count is taken after opening, so reads made by the open itself do not matter.
  const int base = g_fake.reads;
  for (uint32_t lba = 0; lba < 8; ++lba) EXPECT_EQ(frame_of(lba), lba);
  EXPECT_EQ(g_fake.reads - base, 1);

  g_fake.fail_reads = 1;
  uint8_t raw[2352];
  EXPECT_FALSE(disc_read_raw_sector(&img_, 9, raw));
  // A failed read may have overwritten the buffer, so no hunk may stay marked as cached. Otherwise
  // the next request could be answered from bad data.
  EXPECT_EQ(img_.chd->cached_hunk, -1);
  EXPECT_EQ(frame_of(9), 9u);
  EXPECT_EQ(g_fake.read_hunks.back(), 1u);
  // One read for hunk 0, one failed and one repeated for hunk 1, which holds LBA 9 because 9 / 8 =
  // 1.
  EXPECT_EQ(g_fake.reads - base, 3);
}

}  // namespace
