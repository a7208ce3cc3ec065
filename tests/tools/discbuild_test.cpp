// The disc builder's extra files: each lands in the root directory under its
// name, in identifier order, on sectors of its own, and reads back byte for
// byte through the disc reader; names a directory cannot hold are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/disc_access.h"
#include "devices/disc_image.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The flags go to the shell unquoted, so one string can hold several options. Errors are merged
// into the output because the refusal test looks for the tool's message there.
qrtest::CommandRun build(const fs::path& dir, const std::string& flags) {
  const std::string exe = qrtest::guest_program("checksum.exe").string();
  return qrtest::run_command(qrtest::build_path("tools/discbuild/disc-build").string() + " --exe '" + exe +
                             "' --out '" + (dir / "disc.bin").string() + "' " + flags + " 2>&1");
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // The product alone repeats every 256 bytes, which would make all full sectors of a file alike.
  // Mixing in i >> 8 makes neighbouring sectors differ, so a swapped or repeated sector shows.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131u + seed) ^ (i >> 8));
  return v;
}

TEST(DiscBuild, ExtraFilesLandInTheRootDirectoryAndReadBack) {
  qrtest::TempDir dir;
  // One file shorter than a sector, one over two sectors.
  const std::vector<uint8_t> small = pattern(88, 7), big = pattern(2 * 2048 + 300, 11);
  qrtest::write_file(dir / "b.bin", small.data(), small.size());
  qrtest::write_file(dir / "a.bin", big.data(), big.size());
  // ZZ_LAST.BIN is named first, so the sorted directory checked below cannot come from the order
  // of the options.
  const qrtest::CommandRun r = build(dir.path(), "--file ZZ_LAST.BIN=" + (dir / "b.bin").string() +
                                              " --file OVL_A.BIN=" + (dir / "a.bin").string());
  ASSERT_EQ(r.status, 0) << r.output;

  DiscImage* image = disc_open((dir / "disc.bin").c_str());
  ASSERT_NE(image, nullptr);
  IsoEntry a, z, cnf;
  ASSERT_TRUE(iso_lookup_path(image, "OVL_A.BIN", &a));
  ASSERT_TRUE(iso_lookup_path(image, "ZZ_LAST.BIN", &z));
  ASSERT_TRUE(iso_lookup_path(image, "SYSTEM.CNF", &cnf)) << "the files the disc always has are still found";
  EXPECT_EQ(a.size, big.size());
  EXPECT_EQ(z.size, small.size());
  // 4,396 bytes take three sectors and 88 bytes take one; either file may come first.
  EXPECT_TRUE(z.lba >= a.lba + 3 || a.lba >= z.lba + 1) << "files do not share sectors";
  // The 16 spare bytes let a read that runs past the file's end show in the returned count.
  std::vector<uint8_t> got(big.size() + 16);
  EXPECT_EQ(iso_read_file(image, "OVL_A.BIN", got.data(), got.size()), big.size());
  got.resize(big.size());
  EXPECT_EQ(got, big);
  got.assign(small.size() + 16, 0);
  EXPECT_EQ(iso_read_file(image, "ZZ_LAST.BIN", got.data(), got.size()), small.size());
  got.resize(small.size());
  EXPECT_EQ(got, small);

  // The root's entries after "." and ".." are in identifier order.
  std::vector<std::string> names;
  uint8_t pvd[2048];
  ASSERT_TRUE(disc_read_sector(image, 16, pvd));
  // Sector 16 holds the ISO 9660 primary volume descriptor, with the root's directory record at
  // byte 156 and its sector number, low byte first, 2 bytes into that. The top byte is widened
  // before the shift because a value of 0x80 or more would not fit an int.
  const uint32_t root_lba = pvd[156 + 2] | pvd[156 + 3] << 8 | pvd[156 + 4] << 16 | uint32_t(pvd[156 + 5]) << 24;
  // On the disc "." and ".." are named by the single bytes 0 and 1, hence the filter on the first
  // character.
  for (const IsoEntry& e : iso_read_directory(image, root_lba, 2048))
    if (!e.name.empty() && e.name[0] > 1) names.push_back(e.name);
  // An empty or cut-off list would also count as sorted, so the number of names is checked first.
  ASSERT_GE(names.size(), 5u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << ::testing::PrintToString(names);
  disc_close(image);
}

TEST(DiscBuild, RefusesFileNamesADirectoryCannotHold) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "x.bin", "x");
  const std::string x = (dir / "x.bin").string();
  // In turn: a lower-case name, no extension, a lower-case folder, a dot in a folder's name, an
  // empty folder name, a leading slash, a name in the disc's own EXE folder, no source path, a
  // name the disc already uses, and one name given twice.
  for (const std::string& flag : std::vector<std::string>{"--file ovl.bin=" + x, "--file OVL=" + x, "--file a/B.BIN=" + x,
                                  "--file A.B/C.BIN=" + x, "--file A//C.BIN=" + x, "--file /C.BIN=" + x,
                                  "--file EXE/MAIN.EXE=" + x,
                                  "--file OVL.BIN=", "--file SYSTEM.CNF=" + x, "--file X.BIN=" + x + " --file X.BIN=" + x}) {
    SCOPED_TRACE(flag);
    const qrtest::CommandRun r = build(dir.path(), flag);
    EXPECT_NE(r.status, 0) << r.output;
    // The prefix shows that the tool itself refused, not that it crashed or could not be started.
    EXPECT_NE(r.output.find("disc-build: "), std::string::npos) << r.output;
    // The cases share one folder, so a disc written by one of them would fail the later ones as
    // well.
    EXPECT_FALSE(fs::exists(dir / "disc.bin")) << "nothing is written";
  }
}

// Folders named in a file's path are made, each a directory sector with "."
// and ".." pointing where they should, and listed in the path table level by
// level, so a walk from the root reaches the file.
TEST(DiscBuild, FilesInNestedFoldersReadBackThroughEachFolder) {
  qrtest::TempDir dir;
  const std::vector<uint8_t> deep = pattern(3000, 5), side = pattern(40, 9);
  qrtest::write_file(dir / "deep.bin", deep.data(), deep.size());
  qrtest::write_file(dir / "side.bin", side.data(), side.size());
  const qrtest::CommandRun r = build(dir.path(), "--file A/B/C.BIN=" + (dir / "deep.bin").string() +
                                                     " --file A/SIDE.BIN=" + (dir / "side.bin").string());
  ASSERT_EQ(r.status, 0) << r.output;
  DiscImage* image = disc_open((dir / "disc.bin").c_str());
  ASSERT_NE(image, nullptr);
  // A missing name gives a default entry, so the checks after each call have to notice it.
  auto find = [&](const std::vector<IsoEntry>& list, const std::string& name) {
    for (const IsoEntry& e : list)
      if (e.name == name) return e;
    return IsoEntry{};
  };
  uint8_t pvd[2048];
  ASSERT_TRUE(disc_read_sector(image, 16, pvd));
  const uint32_t root_lba = pvd[158] | pvd[159] << 8 | pvd[160] << 16 | uint32_t(pvd[161]) << 24;
  const IsoEntry a = find(iso_read_directory(image, root_lba, 2048), "A");
  ASSERT_TRUE(a.is_dir);
  const std::vector<IsoEntry> in_a = iso_read_directory(image, a.lba, a.size);
  const IsoEntry b = find(in_a, "B");
  ASSERT_TRUE(b.is_dir);
  EXPECT_EQ(find(in_a, "SIDE.BIN").size, side.size());
  const IsoEntry c = find(iso_read_directory(image, b.lba, b.size), "C.BIN");
  ASSERT_EQ(c.size, deep.size());
  std::vector<uint8_t> got;
  // 3,000 bytes are 2,048 + 952, so two sectors are read and the padding is cut off below. Raw
  // sectors are used so that the data is reached through the folder walk alone.
  for (uint32_t i = 0; i < 2; ++i) {
    uint8_t s[2048];
    ASSERT_TRUE(disc_read_sector(image, c.lba + i, s));
    got.insert(got.end(), s, s + 2048);
  }
  got.resize(deep.size());
  EXPECT_EQ(got, deep);
  // ".." of B is A.
  uint8_t bsec[2048];
  ASSERT_TRUE(disc_read_sector(image, b.lba, bsec));
  // A directory record starts with its own length, so the first byte steps over ".": a length of
  // 34 puts ".." at byte 34.
  const uint8_t* dotdot = bsec + bsec[0];
  // Compares the low two bytes of the sector number, enough below 65,536.
  EXPECT_EQ(uint32_t(dotdot[2] | dotdot[3] << 8), a.lba);
  // The path table: root, A, EXE (level 1 by name), then B under A (number 2).
  uint8_t pt[2048];
  // The table's place is fixed here, not read from the volume descriptor, so a change of the
  // builder's layout has to be followed here.
  ASSERT_TRUE(disc_read_sector(image, 18, pt));
  std::vector<std::pair<std::string, int>> rows;
  // A row is the name's length, the parent's number at bytes 6 and 7, the name from byte 8 and a
  // pad byte after an odd length: "A" takes 10 bytes, "EXE" 12. A zero length ends the table.
  for (size_t at = 0; pt[at] != 0;) {
    rows.push_back({std::string(reinterpret_cast<const char*>(pt + at + 8), pt[at]), pt[at + 6] | pt[at + 7] << 8});
    at += 8 + pt[at] + (pt[at] & 1);
  }
  // Parents are row numbers counted from 1, and the root is its own parent.
  const std::vector<std::pair<std::string, int>> want = {
      {std::string(1, '\0'), 1}, {"A", 1}, {"EXE", 1}, {"B", 2}};
  EXPECT_EQ(rows, want);
  disc_close(image);
}

}  // namespace
