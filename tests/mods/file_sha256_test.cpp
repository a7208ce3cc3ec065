#include "mods/file_sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "core/checksum.h"
#include "support/test_support.h"

namespace {

TEST(FileSha256, DigestsMatchOneShotAcrossPieceBoundaries) {
  qrtest::TempDir dir;
  struct Case {
    size_t size;
  };
  // Empty, just under, exactly at and just over the 1 MiB piece size.
  for (size_t size : {size_t(0), size_t(1) << 20, (size_t(1) << 20) - 1, (size_t(2) << 20) + 17}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 31 + (i >> 9));
    auto p = dir / "f.bin";
    qrtest::write_file(p, data.data(), data.size());
    uint8_t got[32], want[32];
    ASSERT_EQ(file_sha256(p, got), 0) << size;
    sha256(data.data(), data.size(), want);
    EXPECT_EQ(std::memcmp(got, want, 32), 0) << size;
  }
}

TEST(FileSha256, FailuresLeaveDigestUnchanged) {
  qrtest::TempDir dir;
  uint8_t d[32];
  std::memset(d, 0xAB, sizeof d);
  EXPECT_EQ(file_sha256(dir / "missing.bin", d), 1);
  // A directory opens on Linux but cannot be read.
  EXPECT_EQ(file_sha256(dir.path(), d), 2);
  for (uint8_t b : d) ASSERT_EQ(b, 0xAB);
}

}  // namespace
