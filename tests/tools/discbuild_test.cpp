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

qrtest::CommandRun build(const fs::path& dir, const std::string& flags) {
  const std::string exe = qrtest::guest_program("checksum.exe").string();
  return qrtest::run_command(qrtest::build_path("tools/discbuild/disc-build").string() + " --exe '" + exe +
                             "' --out '" + (dir / "disc.bin").string() + "' " + flags + " 2>&1");
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131u + seed) ^ (i >> 8));
  return v;
}

TEST(DiscBuild, ExtraFilesLandInTheRootDirectoryAndReadBack) {
  qrtest::TempDir dir;
  // One file shorter than a sector, one over two sectors.
  const std::vector<uint8_t> small = pattern(88, 7), big = pattern(2 * 2048 + 300, 11);
  qrtest::write_file(dir / "b.bin", small.data(), small.size());
  qrtest::write_file(dir / "a.bin", big.data(), big.size());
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
  EXPECT_TRUE(z.lba >= a.lba + 3 || a.lba >= z.lba + 1) << "files do not share sectors";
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
  const uint32_t root_lba = pvd[156 + 2] | pvd[156 + 3] << 8 | pvd[156 + 4] << 16 | uint32_t(pvd[156 + 5]) << 24;
  for (const IsoEntry& e : iso_read_directory(image, root_lba, 2048))
    if (!e.name.empty() && e.name[0] > 1) names.push_back(e.name);
  ASSERT_GE(names.size(), 5u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << ::testing::PrintToString(names);
  disc_close(image);
}

TEST(DiscBuild, RefusesFileNamesADirectoryCannotHold) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "x.bin", "x");
  const std::string x = (dir / "x.bin").string();
  for (const std::string& flag : std::vector<std::string>{"--file ovl.bin=" + x, "--file OVL=" + x, "--file A/B.BIN=" + x,
                                  "--file OVL.BIN=", "--file SYSTEM.CNF=" + x, "--file X.BIN=" + x + " --file X.BIN=" + x}) {
    SCOPED_TRACE(flag);
    const qrtest::CommandRun r = build(dir.path(), flag);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("disc-build: "), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir / "disc.bin")) << "nothing is written";
  }
}

}  // namespace
