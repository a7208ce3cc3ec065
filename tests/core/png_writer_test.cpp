// The stored-block PNG writer: exact bytes against zlib's checksums, decoded
// back by stb_image, and published files that never leave partial output.
#include "core/png_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "support/png_check.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Checks PNG output built from uncompressed deflate blocks, from single bytes up to saved files.
// Repeatable pixel patterns go through the writer; the helpers then rebuild the expected chunks or
// take the IDAT payload apart block by block. zlib supplies the CRC-32, the Adler-32 and an
// independent inflate, and a PNG decoder must give the same pixels back. The file tests list the
// whole folder after a save, so a leftover temporary file shows up as well as a missing result.
std::vector<uint8_t> pattern_rgb(int w, int h, uint32_t seed) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  uint32_t x = seed;
  for (auto& b : rgb) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    b = static_cast<uint8_t>(x >> 24);
  }
  return rgb;
}

void append_be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// The length field counts the data alone, while the CRC covers the four type bytes and the data,
// so both are joined in one body first.
void append_chunk(std::vector<uint8_t>& v, const char* type, const std::vector<uint8_t>& data) {
  append_be32(v, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  v.insert(v.end(), body.begin(), body.end());
  append_be32(v, static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The IDAT payload of a PNG made of signature, IHDR, one IDAT and IEND.
std::vector<uint8_t> idat_of(const std::vector<uint8_t>& png) {
  // 8 signature bytes, then IHDR with 4 length, 4 type, 13 data and 4 CRC bytes.
  const size_t at = 8 + 25;
  EXPECT_EQ(std::string(png.begin() + at + 4, png.begin() + at + 8), "IDAT");
  const uint32_t len = be32(&png[at]);
  return std::vector<uint8_t>(png.begin() + at + 8, png.begin() + at + 8 + len);
}

struct StoredBlock {
  int final;
  uint32_t len;
};

// Walks the stored blocks of a zlib stream, checking LEN against NLEN.
std::vector<StoredBlock> stored_blocks(const std::vector<uint8_t>& z) {
  std::vector<StoredBlock> blocks;
  size_t p = 2;
  for (;;) {
    const uint32_t len = z[p + 1] | uint32_t(z[p + 2]) << 8;
    const uint32_t nlen = z[p + 3] | uint32_t(z[p + 4]) << 8;
    EXPECT_EQ(len ^ 0xFFFFu, nlen);
    // The whole header byte is kept, not just its final bit. Comparing it with 0 or 1 later also
    // proves that the block type is stored and the padding bits are zero.
    blocks.push_back({z[p], len});
    p += 5 + len;
    // p has already moved to the next block, so the header of this one is found by stepping back
    // over its data and 5 header bytes.
    if (z[p - 5 - len] & 1) break;
  }
  // The four bytes left are the Adler-32.
  EXPECT_EQ(p + 4, z.size());
  return blocks;
}

std::vector<uint8_t> filtered_rows(const std::vector<uint8_t>& rgb, int w, int h) {
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y) {
    // Filter type 0 leaves the row unchanged, so a row takes 1 + 3 * w bytes.
    out.push_back(0);
    out.insert(out.end(), rgb.begin() + size_t(y) * w * 3, rgb.begin() + size_t(y + 1) * w * 3);
  }
  return out;
}

TEST(PngWriter, TwoByTwoIsByteExact) {
  const std::vector<uint8_t> rgb = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  const std::vector<uint8_t> png = pngcheck::png_bytes(rgb.data(), 2, 2);

  std::vector<uint8_t> expected = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Width 2, height 2, 8 bits per sample, colour type 2 for RGB, then compression, filter and
  // interlace methods of 0.
  append_chunk(expected, "IHDR", {0, 0, 0, 2, 0, 0, 0, 2, 8, 2, 0, 0, 0});
  const std::vector<uint8_t> rows = filtered_rows(rgb, 2, 2);
  ASSERT_EQ(rows.size(), 14u);
  // Two bytes of zlib header, a final stored block, LEN 14 and its complement 0xFFF1, low byte
  // first. With 14 bytes of rows and 4 of Adler-32 that makes 25.
  std::vector<uint8_t> z = {0x78, 0x01, 0x01, 14, 0, 0xF1, 0xFF};
  z.insert(z.end(), rows.begin(), rows.end());
  append_be32(z, static_cast<uint32_t>(::adler32(1, rows.data(), 14)));
  ASSERT_EQ(z.size(), 25u);
  append_chunk(expected, "IDAT", z);
  append_chunk(expected, "IEND", {});
  EXPECT_EQ(png, expected);
  pngcheck::expect_decodes_to(png, rgb, 2, 2);
}

TEST(PngWriter, StoredBlocksSplitAt65535Bytes) {
  // Sizes sit on the edges of the 16-bit LEN field. 1456x15 gives 15 * 4369 = 65535, one full
  // block and no empty one after it; 85x256 gives 256 * 256 = 65536, one byte too many; 300x230
  // gives 230 * 901 = 207230, three full blocks and 10625.
  struct Case {
    int w, h;
    size_t filtered;
    std::vector<uint32_t> lens;
  } cases[] = {
      {1, 1, 4, {4}},
      {1456, 15, 65535, {65535}},
      {85, 256, 65536, {65535, 1}},
      {300, 230, 207230, {65535, 65535, 65535, 10625}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const std::vector<uint8_t> rgb = pattern_rgb(c.w, c.h, c.w * 31u + c.h);
    const std::vector<uint8_t> png = pngcheck::png_bytes(rgb.data(), c.w, c.h);
    const std::vector<uint8_t> z = idat_of(png);
    EXPECT_EQ(z.size(), 2 + c.filtered + 5 * c.lens.size() + 4);
    const std::vector<StoredBlock> blocks = stored_blocks(z);
    ASSERT_EQ(blocks.size(), c.lens.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].len, c.lens[i]);
      EXPECT_EQ(blocks[i].final, i + 1 == blocks.size() ? 1 : 0);
    }
    // zlib agrees on the stream and on the Adler-32 summed in short runs.
    std::vector<uint8_t> inflated(c.filtered + 1);
    // The buffer has one spare byte, so a stream that is one byte too long still inflates and then
    // fails the compare on its length.
    uLongf out_len = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(::uncompress(inflated.data(), &out_len, z.data(), static_cast<uLong>(z.size())), Z_OK);
    inflated.resize(out_len);
    EXPECT_EQ(inflated, filtered_rows(rgb, c.w, c.h));
    pngcheck::expect_decodes_to(png, rgb, c.w, c.h);
  }
}

TEST(PngWriter, EmptyImageStillGetsAFinalBlock) {
  // Null pixels are accepted when there are none to read. The stream still needs a final block,
  // with LEN 0 and NLEN 0xFFFF, and the Adler-32 of no data is 1.
  const std::vector<uint8_t> png = pngcheck::png_bytes(nullptr, 0, 0);
  const std::vector<uint8_t> z = idat_of(png);
  EXPECT_EQ(z, (std::vector<uint8_t>{0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}));
}

TEST(PngWriter, RefusesBadArgumentsAndFailedAllocations) {
  // Three bytes are enough for 1x1 only. 30000x30000 would need 2,700,030,000 bytes of rows, above
  // the PNG chunk limit of 2^31 - 1, so the refusal has to come before any pixel is read.
  const uint8_t px[3] = {1, 2, 3};
  EXPECT_EQ(png_write_stored(nullptr, px, 1, 1), 0);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(png_write_stored(f, px, -1, 1), 0);
  EXPECT_EQ(png_write_stored(f, nullptr, 1, 1), 0);
  // Larger than one chunk can carry.
  EXPECT_EQ(png_write_stored(f, px, 30000, 30000), 0);
  {
    // The failure lasts for this block; leaving it lets later allocations work again.
    pngcheck::FailingAlloc fail(1);
    EXPECT_EQ(png_write_stored(f, px, 1, 1), 0);
  }
  // Nothing was written by any refusal.
  EXPECT_EQ(std::ftell(f), 0);
  std::fclose(f);
}

class PngSaveFile : public ::testing::Test {
 protected:
  // Every entry of the folder: a failed save must leave nothing, not even its
  // temporary file.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    return names;
  }
  qrtest::TempDir dir_;
};

TEST_F(PngSaveFile, PublishesTheFileAndReplacesAnOldOne) {
  const std::vector<uint8_t> rgb = pattern_rgb(3, 2, 9);
  const fs::path target = dir_ / "shot.png";
  // An existing target shows that publishing replaces a file. The folder listing then proves that
  // the temporary one is gone.
  qrtest::write_text(target, "old contents");
  ASSERT_EQ(png_save_file(target.c_str(), rgb.data(), 3, 2), 1);
  EXPECT_EQ(entries(), std::vector<std::string>{"shot.png"});
  pngcheck::expect_decodes_to(qrtest::read_file(target), rgb, 3, 2);
}

TEST_F(PngSaveFile, FailuresLeaveNoFileBehind) {
  const std::vector<uint8_t> rgb = pattern_rgb(4, 4, 3);
  // The folder does not exist.
  EXPECT_EQ(png_save_file((dir_ / "missing" / "shot.png").c_str(), rgb.data(), 4, 4), 0);
  // The target is a folder: the rename fails after the temporary file was written.
  fs::create_directory(dir_ / "taken.png");
  EXPECT_EQ(png_save_file((dir_ / "taken.png").c_str(), rgb.data(), 4, 4), 0);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.png"));
  // Out of memory while building the image.
  {
    pngcheck::FailingAlloc fail(1);
    EXPECT_EQ(png_save_file((dir_ / "oom.png").c_str(), rgb.data(), 4, 4), 0);
  }
  EXPECT_EQ(png_save_file("", rgb.data(), 4, 4), 0);
  // The folder made by this test is the sole entry left after all the failed saves.
  EXPECT_EQ(entries(), std::vector<std::string>{"taken.png"});
  EXPECT_TRUE(fs::is_empty(dir_ / "taken.png"));
}

}  // namespace
