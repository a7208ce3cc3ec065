#pragma once
// The checksum fields of a generated module's descriptor, computed again from
// the image file the module was generated from.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/checksum.h"
#include "include/psx_runtime.h"

namespace biosmodtest {

inline void expect_descriptor_checksums(const BiosImageDescriptor* d, const std::vector<uint8_t>& img) {
  EXPECT_EQ(d->size, img.size());
  EXPECT_EQ(d->crc32, static_cast<uint32_t>(::crc32(0L, img.data(), static_cast<uInt>(img.size()))));
  uint32_t sum = 0;
  for (size_t i = 0; i + 4 <= img.size(); i += 4) {
    uint32_t w;
    std::memcpy(&w, img.data() + i, 4);
    sum += w;
  }
  EXPECT_EQ(d->image_wordsum, sum);
  uint8_t digest[32];
  sha256(img.data(), img.size(), digest);
  char hexd[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hexd + 2 * i, 3, "%02x", digest[i]);
  EXPECT_STREQ(d->sha256, hexd);
}

}  // namespace biosmodtest
