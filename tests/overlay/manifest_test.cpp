// Shard file names, directory segments and ".ranges" manifests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "overlay/overlay.h"
#include "support/test_support.h"

namespace {

// A name is taken when its region and tag are eight hex digits each, in either letter case, joined
// by an underscore and followed by a lower-case ".dll". A third eight-digit field may follow, but
// the parser hands back just the first two. Each refused name breaks one of these rules, such as a
// seven-digit tag or a hyphen as separator.
TEST(ShardNames, OnlyTheTwoAndThreeFieldFormsParse) {
  struct Case {
    const char* name;
    bool ok;
    uint32_t region, tag;
  } cases[] = {
      {"0001A000_00000003.dll", true, 0x0001A000, 3},
      {"0001a000_00000003_DEADBEEF.dll", true, 0x0001A000, 3},
      {"0001A000-00000003.dll", false, 0, 0},
      {"0001A000_00000003.DLL", false, 0, 0},
      {"0001A000_0000003.dll", false, 0, 0},
      {"0001A00G_00000003.dll", false, 0, 0},
      {"0001A000_00000003_DEADBEE.dll", false, 0, 0},
      {"0001A000_00000003-DEADBEEF.dll", false, 0, 0},
      {"0001A000_00000003.ranges", false, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t region = 0, tag = 0;
    EXPECT_EQ(overlay_shard_name_parse(c.name, &region, &tag), c.ok) << c.name;
    // The outputs are compared for accepted names alone, so what a refusal leaves in them is not
    // pinned here.
    if (c.ok) {
      EXPECT_EQ(region, c.region) << c.name;
      EXPECT_EQ(tag, c.tag) << c.name;
    }
  }
}

// The "seg-" names are matched without regard to case, and a trailing slash does not hide the last
// component. A folder that names no segment counts as KSEG0, 0x80000000.
TEST(ShardNames, DirectorySegmentComesFromItsLastComponent) {
  EXPECT_EQ(overlay_dir_segment("/c/x/cg18_0bea7895_gc00000000_f2"), 0x80000000u);
  EXPECT_EQ(overlay_dir_segment("/c/x/seg-kuseg"), 0x00000000u);
  EXPECT_EQ(overlay_dir_segment("/c/x/SEG-KSEG1/"), 0xA0000000u);
  EXPECT_EQ(overlay_dir_segment("/c/x/seg-kseg0"), 0x80000000u);
}

class ManifestRead : public ::testing::Test {
 protected:
  qrtest::TempDir dir;
  // Every call overwrites the same file, so one fixture can read many texts in turn. The caller
  // releases what the reader put into m with overlay_manifest_free.
  bool read(const std::string& text, Manifest* m) {
    const auto path = dir / "m.ranges";
    qrtest::write_text(path, text);
    return overlay_manifest_read(path.c_str(), m);
  }
};

TEST_F(ManifestRead, TableOfManifests) {
  const std::string one = "F 80100000 0\nR 80100000 40\n";
  // The "# " counts towards the length and the newline does not: 2 + 126 makes exactly 128
  // characters, and one more x tips the line over the limit.
  const std::string line128 = "# " + std::string(126, 'x') + "\n";
  const std::string line129 = "# " + std::string(127, 'x') + "\n";
  std::string seventeen = "F 80100000 0\n";
  // The decimal sum is read back as hex digits: i = 1 gives "80100010" and i = 16 gives
  // "80100160". The starts thus lie 0x10 apart with 8 bytes each, so no two ranges overlap and
  // their number is what gets the text refused.
  for (int i = 0; i < 17; ++i) seventeen += "R " + std::to_string(80100000 + i * 10) + " 8\n";
  // Entry addresses carry the bits of the manifest's segment, while range starts keep the KSEG0
  // bits whatever the segment. So under "S 0" the entry 00012340 goes with the range 80012340, and
  // the same entry is refused when no S line changes the default.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"one entry", one, true},
      {"CRLF and leading blanks", " \tF 80100000 0\r\n  R 80100000 40\r\n", true},
      {"S after F", one + "S 80000000\n", false},
      {"S of another segment", "S 1F000000\n" + one, false},
      {"KUSEG address with the default segment", "F 00012340 0\nR 80012340 4\n", false},
      {"KUSEG address under S 0", "S 0\nF 00012340 0\nR 80012340 4\n", true},
      {"range start without the KSEG0 bits", "F 80100000 0\nR 00100000 40\n", false},
      {"128-character line", line128 + one, true},
      {"129-character line", line129 + one, false},
      {"R before the first F is ignored", "R 80100000 40\n" + one, true},
      {"17 ranges", seventeen, false},
      {"zero length", "F 80100000 0\nR 80100000 0\n", false},
      {"trailing text", "F 80100000 0 x\nR 80100000 40\n", false},
      {"a second P", one + "P 1\nP 2\n", false},
      {"no entry", "S 80000000\n", false},
      {"a byte above 0x7F", one + "# \xC3\xA9\n", false},
      {"two entries at one address", one + one, false},
      {"entry outside its ranges", "F 80100040 0\nR 80100000 40\n", false},
      {"overlapping ranges", "F 80100000 0\nR 80100000 40\nR 80100020 40\n", false},
      {"unknown letters and comments", "X 1\n# hello\n" + one, true},
  };
  for (const Case& c : cases) {
    Manifest m{};
    EXPECT_EQ(read(c.text, &m), c.ok) << c.what;
    // This runs after refused reads too, so overlay_manifest_free has to accept a manifest whose
    // read failed.
    overlay_manifest_free(&m);
  }
}

// A FIFO, a folder or a device under a shard's manifest name is refused at
// once: opening a FIFO nobody writes blocked start-up for good, and a device
// never ends. Read in a child, so a reader that blocks fails the test rather
// than hanging it.
TEST_F(ManifestRead, SpecialFilesAreRefusedWithoutWaiting) {
  const std::filesystem::path fifo = dir / "fifo.ranges", folder = dir / "folder.ranges",
                              device = dir / "zero.ranges";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(folder);
  // A link reaches the device without creating a device node, which needs privileges.
  std::filesystem::create_symlink("/dev/zero", device);
  for (const auto& path : {fifo, folder, device}) {
    SCOPED_TRACE(path.filename().string());
    const qrtest::ChildAnswer r = qrtest::child_answer(
        [&] {
          Manifest m{};
          return std::string(overlay_manifest_read(path.c_str(), &m) ? "taken" : "refused");
        },
        30);
    EXPECT_TRUE(r.ended) << "the reader waited on it";
    EXPECT_EQ(r.answer, "refused") << "taken as a manifest";
  }
}

TEST_F(ManifestRead, FieldsPairIdAndProvenance) {
  Manifest m{};
  // A0100000 and 80100000 name the same physical address 0x00100000 through KSEG1 and KSEG0, so
  // the entry does lie inside the first range.
  ASSERT_TRUE(read("# quillrune overlay provenance hosted-v1\nS A0000000\nF A0100000 DEADBEEF\nR 80100000 40\n"
                   "R 80100100 8\nP 0123456789ABCDEF\n",
                   &m));
  EXPECT_EQ(m.count, 1);
  EXPECT_EQ(m.segment, 0xA0000000u);
  EXPECT_TRUE(m.has_pair);
  EXPECT_EQ(m.pair_id, 0x0123456789ABCDEFull);
  EXPECT_EQ(m.provenance, 1);
  EXPECT_EQ(m.entries[0].guard_crc, 0xDEADBEEFu);
  EXPECT_EQ(m.entries[0].range_count, 2);
  EXPECT_EQ(m.entries[0].range_len[1], 8u);
  overlay_manifest_free(&m);
  // Provenance is 0 without such a line, 1 for hosted-v1 and 2 for orphan-v1. An unknown word or a
  // repeated line gives -1, yet the manifest itself is still accepted, as the ASSERT_TRUE on the
  // read requires.
  struct Case {
    const char* lines;
    int32_t provenance;
  } cases[] = {{"", 0},
               {"# quillrune overlay provenance orphan-v1\n", 2},
               {"# quillrune overlay provenance other\n", -1},
               {"# quillrune overlay provenance hosted-v1\n# quillrune overlay provenance hosted-v1\n", -1}};
  for (const Case& c : cases) {
    ASSERT_TRUE(read(std::string(c.lines) + "F 80100000 0\nR 80100000 4\n", &m)) << c.lines;
    EXPECT_EQ(m.provenance, c.provenance) << c.lines;
    overlay_manifest_free(&m);
  }
}

}  // namespace
