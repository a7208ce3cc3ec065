/*
 * Checks the text and hash that identify a disc's table of contents, the search for serials and
 * volume names, and the rules a disc must meet for netplay. Inspection reports on mounting the
 * tracks and on scanning the data file separately, so one can succeed while the other fails, and
 * the tests cover such mixed results. Small images are written by hand; tests that need a complete
 * disc use a fixture built on first use and shared afterwards. The netplay rules are also run
 * directly on a hand-made result.
 */
#include "devices/disc_fingerprint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/checksum.h"
#include "devices/disc_image.h"
#include "disc_fixture.h"

namespace {

namespace fs = std::filesystem;
using disctest::fixture;

std::string sha_hex(const std::string& s) {
  uint8_t d[32];
  sha256(s.data(), s.size(), d);
  // 32 bytes give 64 hex digits plus the terminating NUL. Each step writes two digits and a NUL
  // that the next step overwrites, and the last NUL lands at index 64. The 02 in the format keeps
  // leading zeros, without which gaps would cut the text short.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(DiscToc, OneTrackThousandSectorText) {
  qrtest::TempDir dir;
  std::vector<uint8_t> iso(1000 * 2048, 0);
  qrtest::write_file(dir / "plain.iso", iso.data(), iso.size());
  DiscImage img;
  ASSERT_TRUE(disc_image_open(&img, (dir / "plain.iso").string()));
  // The lead-out follows from the file size: 1000 * 2048 bytes are 1000 sectors. The fingerprint
  // is the hash of exactly this text, so changing even a separator or line ending changes the
  // fingerprint of a disc.
  const std::string text = disc_toc_text(&img, 1, disc_leadout_lba(&img));
  EXPECT_EQ(text, "quillrune-toc-v1\ntracks=1\nleadout=1000\nt=1,a=0,start=0,pregap=0\n");
  EXPECT_EQ(disc_toc_fingerprint(text), sha_hex(text));
  // A track number missing from the table lists as zeros.
  EXPECT_EQ(disc_toc_text(&img, 2, 1000),
            "quillrune-toc-v1\ntracks=2\nleadout=1000\nt=1,a=0,start=0,pregap=0\nt=2,a=0,start=0,pregap=0\n");
  disc_image_destroy(&img);

  auto info = disc_inspect_toc((dir / "plain.iso").string(), "", 0, false, false, nullptr);
  EXPECT_TRUE(info.toc_opened);
  EXPECT_EQ(info.fingerprint, sha_hex(text));
  EXPECT_EQ(info.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
}

TEST(DiscSerial, ScanAndRegion) {
  struct Case {
    const char* text;
    const char* serial;
  };
  // The serial is taken from the path after cdrom:, past any folders. Letters become upper case,
  // the underscore becomes a hyphen and the dot is dropped, so slpm_861.23 gives SLPM-86123. A
  // boot name without a serial, such as PSX.EXE, does not end the scan, and a later cdrom: path is
  // still tried.
  const Case cases[] = {
      {"BOOT = cdrom:\\SCES_123.45;1\r\n", "SCES-12345"},
      {"BOOT=cdrom:\\EXE\\SLUS_000.07;1", "SLUS-00007"},
      {"BOOT = cdrom:PSX.EXE;1\n", ""},
      {"BOOT = CDROM:\\\\slpm_861.23;1", "SLPM-86123"},
      {"x cdrom:PSX.EXE;1 y cdrom:\\SCUS_944.55;1", "SCUS-94455"},
      {"cdrom:", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disc_normalize_serial(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)), c.serial) << c.text;
  }
  struct Region {
    const char* serial;
    const char* region;
  };
  const Region regions[] = {
      {"SCUS-00001", "NTSC-U"}, {"LSP9-12345", "NTSC-U"}, {"SLES-09917", "PAL"}, {"sled-00001", "PAL"},
      {"slpm-00001", "NTSC-J"}, {"ESPM-1", "NTSC-J"},     {"ABC", ""},           {"XXXX-00001", ""}};
  for (const auto& r : regions) EXPECT_EQ(disc_region_from_serial(r.serial), r.region) << r.serial;
  const uint8_t hi[] = {'S', 0xC5, 'S'};
  // The pattern equals the data byte for byte, yet with 0xC5 in it no match is expected, while the
  // plain ASCII pattern below is found in the same data.
  EXPECT_FALSE(disc_stream_find(hi, 3, "S\xC5S"));
  EXPECT_TRUE(disc_stream_find(hi, 3, "S"));
}

TEST(DiscInspect, BuiltDiscThroughCueBareBinAndChd) {
  REQUIRE_FIXTURE();
  auto whole = disc_inspect_toc(fixture().cue.string(), "SLES-09917", 0, false, false, nullptr);
  EXPECT_TRUE(whole.via_cue);
  EXPECT_TRUE(whole.toc_opened);
  EXPECT_TRUE(whole.opened);
  EXPECT_TRUE(whole.iso_found);
  EXPECT_EQ(whole.volume_id, "GRAYWATCH");
  EXPECT_EQ(whole.serial, "SLES-09917");
  EXPECT_EQ(whole.region, "PAL");
  EXPECT_TRUE(whole.serial_found);
  EXPECT_EQ(whole.tracks, 2);
  // 300 data sectors plus 451 audio sectors give 751. The audio count already includes its stored
  // 150-sector pregap, which must not be added again.
  EXPECT_EQ(whole.leadout, disctest::kDataSectors + disctest::kAudioSectors);
  EXPECT_EQ(whole.error, "");
  EXPECT_TRUE(whole.netplay_ok);

  // The bare .bin with the cue beside it mounts the cue: same TOC.
  auto bare = disc_inspect_toc(fixture().data.string(), "", 0, false, true, nullptr);
  EXPECT_TRUE(bare.cue_for_image);
  EXPECT_EQ(bare.fingerprint, whole.fingerprint);
  EXPECT_TRUE(bare.crc_computed);
  const auto bytes = qrtest::read_file(fixture().data);
  EXPECT_EQ(bare.image_crc32, crc32(bytes.data(), bytes.size()));

  // The same bin alone: one track, and the full-cue requirement fails.
  qrtest::TempDir dir;
  // The copy goes into a folder without a cue. In the fixture folder the neighbouring game.cue
  // would be mounted, and the result would show two tracks.
  fs::copy_file(fixture().data, dir / "alone.bin");
  DiscTocRequirement req;
  req.require_full_cue = true;
  auto alone = disc_inspect_toc((dir / "alone.bin").string(), "", 0, false, false, &req);
  EXPECT_EQ(alone.tracks, 1);
  EXPECT_FALSE(alone.netplay_ok);
  EXPECT_EQ(alone.netplay_error,
            "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");

  // A CHD of the same disc: found and scanned; the gate is not applied.
  DiscTocRequirement strict;
  strict.fingerprint = std::string(64, '0');
  auto chd = disc_inspect_toc((fixture().dir / "cdlz.chd").string(), "SLES-09917", 0, false, true, &strict);
  EXPECT_TRUE(chd.opened);
  EXPECT_TRUE(chd.iso_found);
  EXPECT_EQ(chd.serial, "SLES-09917");
  EXPECT_TRUE(chd.serial_found);
  EXPECT_EQ(chd.fingerprint, whole.fingerprint);
  EXPECT_TRUE(chd.netplay_ok);
  EXPECT_TRUE(chd.crc_computed);
  EXPECT_EQ(chd.error, "");
}

// The volume descriptor is found in every sector layout a data file has,
// raw Mode 1 included (its user data starts 8 bytes earlier than Mode 2's).
TEST(DiscInspect, TheVolumeDescriptorIsFoundInEachSectorLayout) {
  const struct {
    const char* mode;
    size_t sector, user;
  } layouts[] = {{"MODE2/2352", 2352, 24}, {"MODE1/2352", 2352, 16}, {"MODE1/2048", 2048, 0}};
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.mode);
    qrtest::TempDir dir;
    std::vector<uint8_t> image(l.sector * 24, 0);
    // The descriptor belongs in sector 16, after any bytes that precede the user data: 16 * 2352 +
    // 24 = 37656 for Mode 2, 37648 for raw Mode 1 and 16 * 2048 = 32768 for plain sectors. The
    // sync and mode bytes stay zero, so finding it must not depend on them.
    uint8_t* pvd = image.data() + 16 * l.sector + l.user;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    // The volume name is a 32-byte field padded with spaces, and the reported name is expected
    // without that padding.
    std::memset(pvd + 40, ' ', 32);
    std::memcpy(pvd + 40, "LAYOUTTEST", 10);
    qrtest::write_file(dir / "d.bin", image.data(), image.size());
    qrtest::write_text(dir / "d.cue", std::string("FILE \"d.bin\" BINARY\n  TRACK 01 ") + l.mode +
                                          "\n    INDEX 01 00:00:00\n");
    const auto info = disc_inspect_toc((dir / "d.cue").string(), "", 0, false, false, nullptr);
    EXPECT_TRUE(info.opened);
    EXPECT_TRUE(info.iso_found) << info.error;
    EXPECT_EQ(info.volume_id, "LAYOUTTEST");
    EXPECT_EQ(info.error.find("No ISO9660 CD001 header"), std::string::npos) << info.error;
  }
}

TEST(DiscInspect, ExpectedSerialInFileNameForm) {
  qrtest::TempDir dir;
  // An image whose data holds only the file-name form of the serial.
  std::vector<uint8_t> iso(40 * 2048, 0);
  uint8_t* pvd = &iso[16 * 2048];
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  std::memset(pvd + 40, ' ', 32);
  std::memcpy(pvd + 40, "VOL \t", 5);
  // No cdrom: path leads to this text, so the serial scan has nothing to extract. The search for
  // the expected serial has to treat sces-12345 and SCES_123.45 as the same serial to find it.
  std::memcpy(&iso[30 * 2048], "SCES_123.45", 11);
  qrtest::write_file(dir / "game.iso", iso.data(), iso.size());
  auto info = disc_inspect_toc((dir / "game.iso").string(), "sces-12345", 0, false, false, nullptr);
  EXPECT_TRUE(info.iso_found);
  EXPECT_EQ(info.volume_id, "VOL");
  EXPECT_TRUE(info.serial_found);
  EXPECT_EQ(info.serial, "");
  EXPECT_EQ(info.region, "PAL") << "region of the expected serial";

  // A 34,815-byte image is too short to be tested for a descriptor at all.
  iso.resize(34815);
  // 17 * 2048 is 34816, so sector 16 is now one byte short. The CD001 bytes at offset 32769 are
  // still in the file, yet they must not be accepted.
  qrtest::write_file(dir / "short.iso", iso.data(), iso.size());
  info = disc_inspect_toc((dir / "short.iso").string(), "", 0, false, false, nullptr);
  EXPECT_FALSE(info.iso_found);
  EXPECT_EQ(info.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
}

TEST(DiscInspect, OpenFailuresAndGateMessages) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "game.cue", "FILE \"gone.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
  // Without a fallback the selection stays at the cue, which is then scanned as the data file.
  auto info = disc_inspect_toc((dir / "game.cue").string(), "", 0, false, false, nullptr);
  EXPECT_FALSE(info.toc_opened);
  EXPECT_TRUE(info.opened);
  EXPECT_EQ(info.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");

  info = disc_inspect_toc((dir / "none.img").string(), "", 0, false, false, nullptr);
  EXPECT_EQ(info.error, "Could not open the disc image or its CUE-referenced BIN file.");

  DiscTocRequirement req;
  info = disc_inspect_toc((dir / "none.img").string(), "", 0, false, false, &req);
  EXPECT_EQ(info.netplay_error, "Disc TOC could not be opened for netplay.");

  DiscTocInfo base;
  base.toc_opened = true;
  base.via_cue = true;
  base.tracks = 1;
  base.leadout = 1000;
  base.fingerprint = std::string(64, 'a');
  struct Case {
    DiscTocRequirement req;
    const char* error;
  };
  DiscTocRequirement tracks;
  tracks.tracks = 2;
  DiscTocRequirement leadout;
  leadout.check_leadout = true;
  leadout.leadout = 999;
  DiscTocRequirement fp;
  // Upper-case A against the lower-case a in base counts as a mismatch, so the comparison is
  // case-sensitive.
  fp.fingerprint = std::string(64, 'A');
  const Case cases[] = {
      {tracks, "Disc has 1 track(s); netplay requires 2 (use the supported multi-track .cue dump)."},
      {leadout, "Disc lead-out LBA 1000 != required 999."},
      {fp, "Disc TOC fingerprint does not match this build's required dump."},
      {DiscTocRequirement{}, ""},
  };
  for (const auto& c : cases) {
    // base passes a default requirement, so each failing row breaks a single rule. Working on a
    // copy keeps one row's result from reaching the next.
    DiscTocInfo i = base;
    netplay_check_disc_toc(&i, c.req);
    EXPECT_EQ(i.netplay_error, c.error);
    EXPECT_EQ(i.netplay_ok, std::string(c.error).empty());
  }
}

TEST(DiscInspect, MountFailureMessage) {
  qrtest::TempDir dir;
  // A .car file that exists but is empty: selected as is, the mount fails.
  qrtest::write_text(dir / "game.car", "");
  auto info = disc_inspect_toc((dir / "game.car").string(), "", 0, false, false, nullptr);
  EXPECT_FALSE(info.toc_opened);
  EXPECT_TRUE(info.opened);
  EXPECT_EQ(info.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
  // A sheet whose files are all usable but whose track cannot be mounted: the
  // data scan succeeds, so the mount message is what remains.
  REQUIRE_FIXTURE();
  fs::copy_file(fixture().data, dir / "d.bin");
  // The MODE2/2336 track keeps the mount from succeeding, but the scan reads d.bin separately and
  // still finds the descriptor and the serial.
  qrtest::write_text(dir / "d.cue", "FILE \"d.bin\" BINARY\n TRACK 01 MODE2/2336\n  INDEX 01 00:00:00\n");
  info = disc_inspect_toc((dir / "d.cue").string(), "", 0, false, false, nullptr);
  EXPECT_TRUE(info.via_cue);
  EXPECT_FALSE(info.toc_opened);
  EXPECT_TRUE(info.iso_found);
  EXPECT_EQ(info.serial, "SLES-09917");
  EXPECT_EQ(info.error, "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).");

  info = disc_inspect_toc((dir / "missing.chd").string(), "", 0, false, false, nullptr);
  EXPECT_EQ(info.error, "Could not open or decode the CHD disc image.");
  // The file holds only the eight-byte CHD tag and no rest of a header, so recognising the tag
  // must not be enough to count as mounted.
  qrtest::write_text(dir / "x.chd", "MComprHD");
  info = disc_inspect_toc((dir / "x.chd").string(), "", 0, false, false, nullptr);
  EXPECT_FALSE(info.toc_opened);
}

}  // namespace
