// CHDs as players make them: chdman converts small cue/bin (and .toc) discs
// built from the disc builder's sectors with each track kind, codec and hunk
// size it offers; every LBA must read as the source and as `chdman extractcd`
// gives it back, and the layout must match the cue/bin form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/chd_file.h"
#include "devices/cue.h"
#include "devices/disc_fingerprint.h"
#include "devices/disc_image.h"
#include "disc_fixture.h"

namespace {

using disctest::fixture;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Track kinds as a cue sheet names them; each has its own bytes per sector.
enum class Kind { Mode1Cooked, Mode1Raw, Mode2Form1, Mode2Form2, Mode2Cooked, Mode2Raw, Audio, Mode2Mix };

struct KindInfo {
  const char* cue;  // cue TRACK type, or the .toc one for Mode2Mix
  uint32_t bytes;   // per sector in the .bin
  int user;         // offset of the 2048 user bytes in a .bin sector
};

KindInfo kind_info(Kind k) {
  switch (k) {
    case Kind::Mode1Cooked:
      return {"MODE1/2048", 2048, 0};
    case Kind::Mode1Raw:
      return {"MODE1/2352", 2352, 16};
    case Kind::Mode2Form1:
      return {"MODE2/2048", 2048, 0};
    case Kind::Mode2Form2:
      return {"MODE2/2324", 2324, 0};
    case Kind::Mode2Cooked:
      return {"MODE2/2336", 2336, 8};
    case Kind::Mode2Raw:
      return {"MODE2/2352", 2352, 24};
    case Kind::Audio:
      return {"AUDIO", 2352, 24};
    case Kind::Mode2Mix:
      return {"MODE2_FORM_MIX", 2336, 8};
  }
  return {"", 0, 0};
}

uint8_t bcd(uint32_t v) {
  return uint8_t((v / 10) * 16 + v % 10);
}

// The builder's raw Mode 2 data track re-cut into the bytes a dump of the
// given kind holds; Mode 1 raw sectors are rebuilt around the same user data.
Bytes data_track(Kind k, uint32_t sectors) {
  const Bytes raw = qrtest::read_file(fixture().data);
  const KindInfo ki = kind_info(k);
  Bytes out;
  out.reserve(size_t(sectors) * ki.bytes);
  for (uint32_t i = 0; i < sectors; ++i) {
    const uint8_t* s = raw.data() + size_t(i) * 2352;
    switch (k) {
      case Kind::Mode1Cooked:
      case Kind::Mode2Form1:
        out.insert(out.end(), s + 24, s + 24 + 2048);
        break;
      case Kind::Mode2Form2:
        out.insert(out.end(), s + 24, s + 24 + 2324);
        break;
      case Kind::Mode2Cooked:
      case Kind::Mode2Mix:
        out.insert(out.end(), s + 16, s + 2352);
        break;
      case Kind::Mode1Raw: {
        uint8_t m[2352] = {};
        std::memcpy(m, kSync, 12);
        const uint32_t a = i + 150;
        m[12] = bcd(a / 4500);
        m[13] = bcd(a / 75 % 60);
        m[14] = bcd(a % 75);
        m[15] = 1;
        std::memcpy(m + 16, s + 24, 2048);
        const uint32_t edc = cd_edc(m, 2064);
        for (int b = 0; b < 4; ++b) m[2064 + b] = uint8_t(edc >> (8 * b));
        cd_sector_regenerate_ecc(m);
        out.insert(out.end(), m, m + 2352);
        break;
      }
      default:
        out.insert(out.end(), s, s + 2352);
        break;
    }
  }
  return out;
}

struct Track {
  Kind kind;
  Bytes bin;                 // the track's file bytes
  uint32_t stored_pregap;    // INDEX 00 .. INDEX 01 inside the file
  uint32_t unstored_pregap;  // cue PREGAP
  uint32_t postgap;          // cue POSTGAP
};

Track data(Kind k, uint32_t sectors = disctest::kDataSectors, uint32_t postgap = 0) {
  return {k, data_track(k, sectors), 0, 0, postgap};
}
Track audio(uint32_t unstored_pregap = 0) {
  Track t{Kind::Audio, qrtest::read_file(fixture().audio), disctest::kAudioPregap, 0, 0};
  if (unstored_pregap) {
    // The pregap is not in the file: the file holds only the track proper.
    t.bin.erase(t.bin.begin(), t.bin.begin() + long(disctest::kAudioPregap) * 2352);
    t.stored_pregap = 0;
    t.unstored_pregap = unstored_pregap;
  }
  return t;
}

std::string msf(uint32_t f) {
  char b[16];
  std::snprintf(b, sizeof b, "%02u:%02u:%02u", f / 4500, f / 75 % 60, f % 75);
  return b;
}

// One file per track (multi_file) or all tracks in one .bin.
std::string write_cue(const fs::path& dir, const std::vector<Track>& tracks, bool multi_file, bool bom = false) {
  std::string cue = bom ? "\xEF\xBB\xBF" : "";
  Bytes single;
  uint32_t offset = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    const uint32_t n = uint32_t(t.bin.size() / kind_info(t.kind).bytes);
    if (multi_file) {
      const std::string name = "track" + std::to_string(i + 1) + ".bin";
      qrtest::write_file(dir / name, t.bin.data(), t.bin.size());
      cue += "FILE \"" + name + "\" BINARY\n";
      offset = 0;
    } else if (i == 0) {
      cue += "FILE \"disc.bin\" BINARY\n";
    }
    if (!multi_file) single.insert(single.end(), t.bin.begin(), t.bin.end());
    char num[24];
    std::snprintf(num, sizeof num, "%02zu", i + 1);
    cue += "  TRACK " + std::string(num) + " " + kind_info(t.kind).cue + "\n";
    if (t.unstored_pregap) cue += "    PREGAP " + msf(t.unstored_pregap) + "\n";
    if (t.stored_pregap) cue += "    INDEX 00 " + msf(offset) + "\n";
    cue += "    INDEX 01 " + msf(offset + t.stored_pregap) + "\n";
    if (t.postgap) cue += "    POSTGAP " + msf(t.postgap) + "\n";
    offset += n;
  }
  if (!multi_file) qrtest::write_file(dir / "disc.bin", single.data(), single.size());
  qrtest::write_text(dir / "disc.cue", cue);
  return (dir / "disc.cue").string();
}

std::string write_toc(const fs::path& dir, const Track& t) {
  qrtest::write_file(dir / "disc.bin", t.bin.data(), t.bin.size());
  qrtest::write_text(dir / "disc.toc", "CD_ROM_XA\n\nTRACK MODE2_FORM_MIX\nDATAFILE \"disc.bin\" " +
                                           msf(uint32_t(t.bin.size() / 2336)) + "\n");
  return (dir / "disc.toc").string();
}

// What every disc LBA holds: the sector of a track file, or silence.
struct Expected {
  Kind kind;
  const uint8_t* sector;  // null for silence
};

std::vector<Expected> layout(const std::vector<Track>& tracks) {
  std::vector<Expected> out;
  for (const Track& t : tracks) {
    const uint32_t bytes = kind_info(t.kind).bytes;
    for (uint32_t i = 0; i < t.unstored_pregap; ++i) out.push_back({t.kind, nullptr});
    for (size_t at = 0; at < t.bin.size(); at += bytes) out.push_back({t.kind, t.bin.data() + at});
    for (uint32_t i = 0; i < t.postgap; ++i) out.push_back({t.kind, nullptr});
  }
  return out;
}

void expect_sectors(DiscImage* img, const std::vector<Expected>& want, const std::string& what) {
  ASSERT_EQ(disc_leadout_lba(img), want.size()) << what;
  uint8_t user[2048], raw[2352];
  for (uint32_t lba = 0; lba < want.size(); ++lba) {
    const Expected& e = want[lba];
    const KindInfo ki = kind_info(e.kind);
    ASSERT_TRUE(disc_read_sector(img, lba, user)) << what << " LBA " << lba;
    if (!e.sector) {
      ASSERT_EQ(std::memcmp(user, Bytes(2048, 0).data(), 2048), 0) << what << " LBA " << lba;
      ASSERT_TRUE(disc_read_raw_sector(img, lba, raw)) << what << " LBA " << lba;
      ASSERT_EQ(std::memcmp(raw, Bytes(2352, 0).data(), 2352), 0) << what << " LBA " << lba;
      continue;
    }
    ASSERT_EQ(std::memcmp(user, e.sector + ki.user, 2048), 0) << what << " user LBA " << lba;
    const bool has_raw = ki.bytes == 2352 || ki.bytes == 2336;
    ASSERT_EQ(disc_read_raw_sector(img, lba, raw), has_raw) << what << " raw LBA " << lba;
    if (ki.bytes == 2352) {
      ASSERT_EQ(std::memcmp(raw, e.sector, 2352), 0) << what << " raw LBA " << lba;
    } else if (ki.bytes == 2336) {
      // Rebuilt: sync, the address of the LBA, mode 2 and the stored bytes.
      const uint32_t a = lba + 150;
      const uint8_t head[4] = {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75), 2};
      ASSERT_EQ(std::memcmp(raw, kSync, 12), 0) << what << " LBA " << lba;
      ASSERT_EQ(std::memcmp(raw + 12, head, 4), 0) << what << " LBA " << lba;
      ASSERT_EQ(std::memcmp(raw + 16, e.sector, 2336), 0) << what << " LBA " << lba;
    }
  }
  ASSERT_FALSE(disc_read_sector(img, uint32_t(want.size()), user)) << what;
}

std::string toc_fingerprint(DiscImage* img) {
  return disc_toc_fingerprint(disc_toc_text(img, int32_t(disc_track_count(img)), disc_leadout_lba(img)));
}

struct Case {
  const char* name;
  std::vector<Track> tracks;
  bool multi_file;
  std::string codecs;  // "" = chdman's default
  uint32_t hunk;       // 0 = chdman's default
  bool cue_opens;      // our cue/bin reader opens the same sheet
};

int chdman(const std::string& args) {
  return disctest::run("timeout 120 chdman " + args);
}

// A conversion counts once chdman's own verify accepts the file it wrote.
// Its avhu encoder, fed CD frames, fails about one run in ten (0.251, more
// often under load): it exits with "File too large", or exits 0 having written
// a file it cannot open itself. Every file verify accepts is the same, so a
// failed conversion is simply made again, a few times at most.
int chdman_create(const std::string& args, const fs::path& chd) {
  int rc = -1;
  for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
    rc = chdman(args);
    if (rc == 0) rc = chdman("verify -i '" + chd.string() + "'");
  }
  return rc;
}

TEST(ChdVariants, EveryKindCodecAndHunkSizeReadsLikeItsSource) {
  REQUIRE_FIXTURE();
  using K = Kind;
  const uint32_t odd = disctest::kDataSectors - 1;
  std::vector<Case> cases;
  for (const char* codec : {"none", "zlib", "lzma", "huff", "flac", "cdlz", "cdzl", "cdfl", "avhu", "cdlz,cdzl,cdfl"}) {
    cases.push_back({codec, {data(K::Mode2Raw), audio()}, true, codec, 0, true});
  }
  cases.push_back({"hunk 2448", {data(K::Mode2Raw), audio()}, true, "", 2448, true});
  cases.push_back({"hunk 73440", {data(K::Mode2Raw), audio()}, true, "", 73440, true});
  cases.push_back({"hunk 73440 cdzl", {data(K::Mode2Raw), audio()}, true, "cdzl", 73440, true});
  cases.push_back({"MODE1/2048", {data(K::Mode1Cooked)}, false, "", 0, true});
  cases.push_back({"MODE1/2048 huff", {data(K::Mode1Cooked)}, false, "huff", 0, true});
  cases.push_back({"MODE1/2352 + unstored pregap", {data(K::Mode1Raw), audio(150)}, false, "", 0, true});
  cases.push_back({"MODE2/2048", {data(K::Mode2Form1)}, false, "", 0, true});
  cases.push_back({"MODE2/2324", {data(K::Mode2Form2)}, false, "", 0, false});
  cases.push_back({"MODE2/2336", {data(K::Mode2Cooked), audio()}, true, "", 0, false});
  cases.push_back({"MODE2/2336 lzma", {data(K::Mode2Cooked)}, false, "lzma", 0, false});
  cases.push_back({"odd track + postgap", {data(K::Mode2Raw, odd, 150), audio()}, true, "", 0, true});
  cases.push_back({"odd track single file", {data(K::Mode2Raw, odd), audio()}, false, "cdlz,cdfl", 0, true});
  cases.push_back({"MODE2_FORM_MIX", {data(K::Mode2Mix)}, false, "", 0, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qrtest::TempDir dir;
    const bool toc = c.tracks[0].kind == K::Mode2Mix;
    const std::string sheet = toc ? write_toc(dir.path(), c.tracks[0]) : write_cue(dir.path(), c.tracks, c.multi_file);
    const fs::path chd = dir / "disc.chd";
    std::string args = "createcd -f -i '" + sheet + "' -o '" + chd.string() + "'";
    if (!c.codecs.empty()) args += " -c " + c.codecs;
    if (c.hunk) args += " -hs " + std::to_string(c.hunk);
    ASSERT_EQ(chdman_create(args, chd), 0) << args;

    // The oracle: chdman gives back exactly the source files.
    const fs::path out = dir / "out.bin";
    ASSERT_EQ(chdman("extractcd -f -i '" + chd.string() + "' -o '" + (dir / (toc ? "out.toc" : "out.cue")).string() +
                     "' -ob '" + out.string() + "'"),
              0);
    Bytes all;
    for (const Track& t : c.tracks) all.insert(all.end(), t.bin.begin(), t.bin.end());
    ASSERT_TRUE(qrtest::read_file(out) == all) << "chdman extractcd differs from the source";

    DiscImage img;
    ASSERT_TRUE(disc_image_open(&img, chd.string()));
    ASSERT_EQ(disc_track_count(&img), c.tracks.size());
    const std::vector<Expected> want = layout(c.tracks);
    expect_sectors(&img, want, c.name);
    EXPECT_EQ(img.volume_id, "GRAYWATCH");

    if (c.cue_opens) {
      DiscImage cue;
      ASSERT_TRUE(disc_image_open(&cue, sheet));
      EXPECT_EQ(disc_leadout_lba(&cue), disc_leadout_lba(&img));
      ASSERT_EQ(disc_track_count(&cue), disc_track_count(&img));
      for (int32_t n = 1; n <= int32_t(disc_track_count(&img)); ++n) {
        EXPECT_EQ(disc_track_first_lba(&img, n), disc_track_first_lba(&cue, n)) << n;
        EXPECT_EQ(disc_track_start(&img, n), disc_track_start(&cue, n)) << n;
        EXPECT_EQ(disc_track_is_audio(&img, n), disc_track_is_audio(&cue, n)) << n;
      }
      EXPECT_EQ(toc_fingerprint(&img), toc_fingerprint(&cue));
      disc_image_destroy(&cue);
    }
    disc_image_destroy(&img);
  }
}

TEST(ChdVariants, CookedImageInspectionFindsVolumeAndSerial) {
  REQUIRE_FIXTURE();
  const DiscTocInfo ref = disc_inspect_toc(fixture().cue.string(), "", 0, false, false, nullptr);
  ASSERT_FALSE(ref.serial.empty());
  for (Kind k : {Kind::Mode1Cooked, Kind::Mode2Form1, Kind::Mode2Cooked}) {
    qrtest::TempDir dir;
    const std::string sheet = write_cue(dir.path(), {data(k)}, false);
    const fs::path chd = dir / "disc.chd";
    ASSERT_EQ(chdman_create("createcd -f -i '" + sheet + "' -o '" + chd.string() + "'", chd), 0);
    const DiscTocInfo info = disc_inspect_toc(chd.string(), "", 0, false, false, nullptr);
    EXPECT_TRUE(info.iso_found) << kind_info(k).cue << ": " << info.error;
    EXPECT_EQ(info.volume_id, "GRAYWATCH") << kind_info(k).cue;
    EXPECT_EQ(info.serial, ref.serial) << kind_info(k).cue;
  }
}

TEST(ChdVariants, SheetWithByteOrderMarkMountsAllTracks) {
  REQUIRE_FIXTURE();
  for (bool multi : {true, false}) {
    qrtest::TempDir dir;
    const std::vector<Track> tracks = {data(Kind::Mode2Raw), audio()};
    const std::string sheet = write_cue(dir.path(), tracks, multi, /*bom=*/true);
    const CueSheet parsed = cue_parse(sheet);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.files.size(), multi ? 2u : 1u);
    EXPECT_EQ(parsed.tracks.size(), 2u);
    DiscImage img;
    ASSERT_TRUE(disc_image_open(&img, sheet)) << "multi-file " << multi;
    EXPECT_EQ(disc_track_count(&img), 2u);
    expect_sectors(&img, layout(tracks), multi ? "bom multi-file" : "bom single file");
    disc_image_destroy(&img);
    // The sheet found beside a single .bin.
    if (!multi) {
      bool raw = false;
      EXPECT_TRUE(disc_cue_open((dir / "disc.cue").string(), &raw));
      EXPECT_TRUE(raw);
    }
  }
}

TEST(ChdVariants, HunkInAnUndecodableCodecRefusesTheFileAtOpen) {
  REQUIRE_FIXTURE();
  // Rename slot 0 of a cdlz-only file (every data hunk uses it) to a codec this
  // reader does not know, and slot 3 of another file (used by no hunk).
  auto patched = [](size_t slot) {
    Bytes f = qrtest::read_file(fixture().dir / "cdlz.chd");
    std::memcpy(f.data() + 16 + 4 * slot, "avhu", 4);
    return f;
  };
  qrtest::TempDir dir;
  const Bytes used = patched(0), unused = patched(3);
  qrtest::write_file(dir / "used.chd", used.data(), used.size());
  qrtest::write_file(dir / "unused.chd", unused.data(), unused.size());
  chd_file* f = nullptr;
  EXPECT_EQ(chd_open((dir / "used.chd").string().c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_UNSUPPORTED_FORMAT);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(chd_open((dir / "unused.chd").string().c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
  chd_close(f);
}

}  // namespace
