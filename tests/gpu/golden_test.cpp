// Golden VRAM images: small GP0 command streams rendered by the software
// rasterizer, compared by hash with reviewed PNG files in tests/gpu/golden/.
// A mismatch writes the actual image beside the golden one as
// <name>.actual.png. QR_UPDATE_GOLDEN=1 rewrites the golden files instead (review
// them before committing).
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu_test_util.h"
#include "support/golden_streams.h"

using namespace gputest;
namespace fs = std::filesystem;

namespace {

// The golden area: the top-left 256 x 256 pixels of VRAM (textures and CLUTs
// live outside it).
constexpr int kW = 256, kH = 256;

// Reads the pixels back row by row; the index y * kW + x matches the row order that the PNG
// functions use.
std::vector<uint16_t> capture() {
  std::vector<uint16_t> out(kW * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) out[y * kW + x] = px(x, y);
  return out;
}

// RGBA with each 5-bit channel widened to 8 bits; the mask bit is alpha 128.
std::vector<uint8_t> to_rgba(const std::vector<uint16_t>& pixels) {
  std::vector<uint8_t> out(pixels.size() * 4);
  for (size_t i = 0; i < pixels.size(); ++i) {
    uint16_t p = pixels[i];
    int c[3] = {p & 31, (p >> 5) & 31, (p >> 10) & 31};
    // Repeating the top three bits at the bottom maps 0 to 0 and 31 to 255; 16 becomes 128 + 4 =
    // 132. Shifting right by 3 gives the original value back, so the trip through a PNG loses
    // nothing.
    for (int k = 0; k < 3; ++k) out[i * 4 + k] = static_cast<uint8_t>((c[k] << 3) | (c[k] >> 2));
    out[i * 4 + 3] = (p & 0x8000) ? 128 : 255;
  }
  return out;
}

// The inverse of to_rgba. The caller must supply 4 * n bytes. Any alpha below 255 sets the mask
// bit, not just the 128 that to_rgba writes.
std::vector<uint16_t> from_rgba(const uint8_t* rgba, size_t n) {
  std::vector<uint16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = rgba + i * 4;
    out[i] = static_cast<uint16_t>((p[0] >> 3) | (p[1] >> 3) << 5 | (p[2] >> 3) << 10 | (p[3] < 255 ? 0x8000 : 0));
  }
  return out;
}

bool write_png(const fs::path& path, const std::vector<uint16_t>& pixels) {
  std::vector<uint8_t> rgba = to_rgba(pixels);
  // Written under a temporary name in the same directory and then renamed, so a failed write
  // leaves an existing image as it was.
  fs::path tmp = path;
  tmp += ".tmp";
  if (!stbi_write_png(tmp.c_str(), kW, kH, 4, rgba.data(), kW * 4)) return false;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

uint64_t hash_of(const std::vector<uint16_t>& pixels) {
  // The length is in bytes, two for each pixel.
  return XXH3_64bits(pixels.data(), pixels.size() * 2);
}

void check_golden(const std::string& name) {
  const fs::path dir = fs::path(QR_SOURCE_DIR) / "tests" / "gpu" / "golden";
  const fs::path golden = dir / (name + ".png");
  const fs::path actual_path = dir / (name + ".actual.png");
  std::vector<uint16_t> actual = capture();
  const char* update = std::getenv("QR_UPDATE_GOLDEN");
  // Only a value starting with 1 rewrites; unset, empty or "0" compares as usual. An update
  // returns before any comparison, so the test passes once the file is written.
  if (update && update[0] == '1') {
    ASSERT_TRUE(write_png(golden, actual)) << golden;
    return;
  }
  int w = 0, h = 0, n = 0;
  // The final 4 asks for RGBA whatever channels the file has, which from_rgba relies on.
  uint8_t* data = stbi_load(golden.c_str(), &w, &h, &n, 4);
  ASSERT_NE(data, nullptr) << "missing golden image " << golden;
  // The size must match before the pixels are compared, since the difference loop indexes both
  // images by the length of the captured one.
  ASSERT_EQ(w, kW);
  ASSERT_EQ(h, kH);
  std::vector<uint16_t> expected = from_rgba(data, static_cast<size_t>(w) * h);
  stbi_image_free(data);
  if (hash_of(expected) != hash_of(actual)) {
    write_png(actual_path, actual);
    // The hash only says that something differs; the count is worked out for the message.
    size_t diff = 0;
    for (size_t i = 0; i < actual.size(); ++i) diff += actual[i] != expected[i];
    FAIL() << name << ": " << diff << " pixels differ; actual image written to " << actual_path;
  }
  std::error_code ec;
  // A match removes the image left by an earlier failure. With an error code passed in, a file
  // that is not there raises no exception.
  fs::remove(actual_path, ec);
}

class Golden : public ::testing::Test {
 protected:
  // Each stream starts from a fresh GPU, so no image depends on which tests ran before it.
  void SetUp() override { reset_gpu(); }
};

TEST_F(Golden, FlatPrimitives) {
  // The name selects the command stream and, in the next line, the PNG file. An unsuccessful run
  // stops the test before the image is compared or rewritten.
  ASSERT_TRUE(golden::run("flat", ::gp0_write));
  check_golden("flat");
}

TEST_F(Golden, ShadedPrimitives) {
  ASSERT_TRUE(golden::run("shaded", ::gp0_write));
  check_golden("shaded");
}

TEST_F(Golden, TexturedPrimitives) {
  ASSERT_TRUE(golden::run("textured", ::gp0_write));
  check_golden("textured");
}

TEST_F(Golden, SemiTransparency) {
  ASSERT_TRUE(golden::run("semi", ::gp0_write));
  check_golden("semi");
}

TEST_F(Golden, Lines) {
  ASSERT_TRUE(golden::run("lines", ::gp0_write));
  check_golden("lines");
}

TEST_F(Golden, Rectangles) {
  ASSERT_TRUE(golden::run("rects", ::gp0_write));
  check_golden("rects");
}

TEST_F(Golden, UploadCopyAndFill) {
  ASSERT_TRUE(golden::run("upload_copy", ::gp0_write));
  check_golden("upload_copy");
}

}  // namespace
