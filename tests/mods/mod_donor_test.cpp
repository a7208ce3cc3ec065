// Donor media: files, N64 ROMs in their three byte orders and disc images are
// proven against their declared size and digest before a plan may use them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/checksum.h"
#include "mods/package/mod_package.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace QuillruneV4;

namespace {

// The digest helper takes a std::string, so the bytes are copied by iterator range: the length
// comes from the range, and zero bytes inside do not cut the input short.
std::string sha_of(const std::vector<uint8_t>& bytes) { return modpkg_file_sha256(std::string(bytes.begin(), bytes.end())); }

// Returns "ok" or the error text, so a table can compare both outcomes as one string. It also
// holds the call to its contract: success means an empty error and a non-null donor, failure a
// text and a null donor.
std::string check(const fs::path& path, const std::string& format, uint64_t size, const std::string& sha,
                  ModDonorMedia* out = nullptr) {
  // Both outputs start dirty: a failure must reset this non-null donor, and a success must clear
  // "stale".
  ModDonorMedia donor = std::make_shared<const std::vector<uint8_t>>();
  std::string error = "stale";
  const bool ok = modpkg_check_donor(path, format, size, sha, donor, &error);
  EXPECT_EQ(ok, error.empty()) << error;
  EXPECT_EQ(ok, donor != nullptr) << "the donor is set only on success";
  if (out) *out = donor;
  return ok ? "ok" : error;
}

}  // namespace

TEST(ModDonor, FilesAndDeclarationsAreCheckedInOrder) {
  qrtest::TempDir dir;
  const std::vector<uint8_t> bytes = {'d', 'o', 'n', 'o', 'r'};
  qrtest::write_file(dir / "d.bin", bytes.data(), bytes.size());
  const std::string sha = sha_of(bytes);
  std::string upper = sha;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    fs::path path;
    std::string format;
    uint64_t size;
    std::string sha;
    std::string want;
  };
  // Rows that pair missing.bin with a bad declaration expect the declaration's message, which
  // proves that size and digest are judged before the file is opened. 0x20000001 is 512 MiB plus
  // one byte.
  const std::vector<Case> cases = {
      {dir / "d.bin", "file", 5, sha, "ok"},
      {dir / "missing.bin", "file", 5, upper, "invalid donor size or SHA-256"},
      {dir / "missing.bin", "file", 0, sha, "invalid donor size or SHA-256"},
      {dir / "missing.bin", "file", 0x20000001, sha, "invalid donor size or SHA-256"},
      {dir / "d.bin", "file", 6, sha, "donor file size does not match"},
      {dir / "d.bin", "file", 5, std::string(64, 'a'), "donor SHA-256 does not match"},
      {dir / "d.bin", "zip", 5, sha, "unsupported donor media format"},
      {dir / "missing.cue", "psx-disc", 5, sha, "cannot open donor disc"},
      {dir / "d.bin", "psx-disc", 5, sha, "donor disc is not a 2048-byte ISO9660 volume"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.path, c.format, c.size, c.sha), c.want) << c.path << " " << c.format;
}

TEST(ModDonor, N64ByteOrdersGiveOneDigest) {
  qrtest::TempDir dir;
  std::vector<uint8_t> big(64);
  // 7 is odd, so from index 4 on no two bytes are equal, and a byte moved to a wrong place changes
  // the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + 1);
  big[0] = 0x80, big[1] = 0x37, big[2] = 0x12, big[3] = 0x40;
  std::vector<uint8_t> pairs = big, little = big;
  // The header 80 37 12 40 becomes 37 80 40 12 with pairs swapped and 40 12 37 80 with whole words
  // reversed.
  for (size_t i = 0; i < big.size(); i += 2) std::swap(pairs[i], pairs[i + 1]);
  for (size_t i = 0; i < big.size(); i += 4) {
    std::swap(little[i], little[i + 3]);
    std::swap(little[i + 1], little[i + 2]);
  }
  // Only the big-endian image is hashed; the other two files pass only if the check reorders them
  // before it computes the digest.
  const std::string sha = sha_of(big);
  for (const auto& [name, rom] : {std::pair{"big", big}, {"pairs", pairs}, {"little", little}}) {
    const fs::path path = dir / (std::string(name) + ".z64");
    qrtest::write_file(path, rom.data(), rom.size());
    ModDonorMedia donor;
    EXPECT_EQ(check(path, "n64-rom", 64, sha, &donor), "ok") << name;
    if (donor) {
      EXPECT_EQ(*donor, big) << name;
    }
  }
  std::vector<uint8_t> odd = big;
  // 12 37 12 40 matches none of the three headers. The digest no longer fits either, yet the byte
  // order is what gets reported, so it is judged first.
  odd[0] = 0x12;
  qrtest::write_file(dir / "odd.z64", odd.data(), odd.size());
  EXPECT_EQ(check(dir / "odd.z64", "n64-rom", 64, sha), "unrecognized N64 ROM byte order");
  qrtest::write_file(dir / "short.z64", big.data(), 60);
  EXPECT_EQ(check(dir / "short.z64", "n64-rom", 60, sha), "invalid N64 ROM size");
}

TEST(ModDonor, ADiscWithAnAudioTrackYieldsItsDataTrack) {
  qrtest::TempDir dir;
  const fs::path data = dir / "data.bin", audio = dir / "audio.bin";
  const std::string cmd = "'" + qrtest::build_path("tools/discbuild/disc-build").string() + "' --exe '" +
                          qrtest::guest_program("checksum.exe").string() + "' --out '" + data.string() +
                          "' --sectors 300 --audio '" + audio.string() +
                          "' --audio-sectors 400 --audio-pregap 150 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // INDEX 01 at 00:02:00 is 2 * 75 = 150 frames in, the pregap given to the disc builder.
  qrtest::write_text(dir / "disc.cue",
                     "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                     "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n");
  const std::vector<uint8_t> raw = qrtest::read_file(data);
  ASSERT_EQ(raw.size(), 300u * 2352);
  std::vector<uint8_t> user;
  // The 2048 user bytes of a 2352-byte sector start after 12 sync, 4 header and 8 subheader bytes,
  // at 24. The size asserted above keeps the last sector's range inside raw.
  for (size_t s = 0; s < 300; ++s) user.insert(user.end(), raw.begin() + s * 2352 + 24, raw.begin() + s * 2352 + 24 + 2048);
  ModDonorMedia donor;
  EXPECT_EQ(check(dir / "disc.cue", "psx-disc", 300 * 2048, sha_of(user), &donor), "ok");
  if (donor) {
    EXPECT_EQ(donor->size(), user.size());
  }
  EXPECT_EQ(check(dir / "disc.cue", "psx-disc", 301 * 2048, sha_of(user)), "donor data-track size does not match");
}
