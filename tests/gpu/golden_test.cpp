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

using namespace gputest;
namespace fs = std::filesystem;

namespace {

uint32_t vtx(int x, int y) {
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

// The golden area: the top-left 256 x 256 pixels of VRAM (textures and CLUTs
// live outside it).
constexpr int kW = 256, kH = 256;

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
    for (int k = 0; k < 3; ++k) out[i * 4 + k] = static_cast<uint8_t>((c[k] << 3) | (c[k] >> 2));
    out[i * 4 + 3] = (p & 0x8000) ? 128 : 255;
  }
  return out;
}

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
  fs::path tmp = path;
  tmp += ".tmp";
  if (!stbi_write_png(tmp.c_str(), kW, kH, 4, rgba.data(), kW * 4)) return false;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

uint64_t hash_of(const std::vector<uint16_t>& pixels) {
  return XXH3_64bits(pixels.data(), pixels.size() * 2);
}

void check_golden(const std::string& name) {
  const fs::path dir = fs::path(QR_SOURCE_DIR) / "tests" / "gpu" / "golden";
  const fs::path golden = dir / (name + ".png");
  const fs::path actual_path = dir / (name + ".actual.png");
  std::vector<uint16_t> actual = capture();
  const char* update = std::getenv("QR_UPDATE_GOLDEN");
  if (update && update[0] == '1') {
    ASSERT_TRUE(write_png(golden, actual)) << golden;
    return;
  }
  int w = 0, h = 0, n = 0;
  uint8_t* data = stbi_load(golden.c_str(), &w, &h, &n, 4);
  ASSERT_NE(data, nullptr) << "missing golden image " << golden;
  ASSERT_EQ(w, kW);
  ASSERT_EQ(h, kH);
  std::vector<uint16_t> expected = from_rgba(data, static_cast<size_t>(w) * h);
  stbi_image_free(data);
  if (hash_of(expected) != hash_of(actual)) {
    write_png(actual_path, actual);
    size_t diff = 0;
    for (size_t i = 0; i < actual.size(); ++i) diff += actual[i] != expected[i];
    FAIL() << name << ": " << diff << " pixels differ; actual image written to " << actual_path;
  }
  std::error_code ec;
  fs::remove(actual_path, ec);
}

// A 16 x 16 4-bit texture at (640, 0) with its CLUT at (0, 480), an 8-bit one
// at (704, 0) with its CLUT at (0, 481), and a 15-bit one at (768, 0).
void upload_textures() {
  gp0({0xA0000000, vtx(0, 480), 0x00010010});
  for (int i = 0; i < 16; i += 2) {
    uint32_t a = i == 0 ? 0 : (static_cast<uint32_t>(i * 2) | static_cast<uint32_t>(31 - i * 2) << 10);
    uint32_t b = static_cast<uint32_t>(((i + 1) * 2) << 5 | 10);
    gp0_write(a | b << 16);
  }
  gp0({0xA0000000, vtx(640, 0), 0x00100004});  // 4 halfwords = 16 texels per row
  for (int y = 0; y < 16; ++y)
    for (int k = 0; k < 2; ++k) {
      uint32_t word = 0;
      for (int n = 0; n < 8; ++n) word |= static_cast<uint32_t>(((k * 8 + n) ^ y) & 15) << (4 * n);
      gp0_write(word);
    }
  gp0({0xA0000000, vtx(0, 481), 0x00010100});  // 256-entry CLUT
  for (int i = 0; i < 256; i += 2) {
    auto c = [](int k) { return static_cast<uint32_t>((k & 31) | ((k >> 3) & 31) << 5 | (31 - (k & 31)) << 10); };
    gp0_write(c(i) | c(i + 1) << 16);
  }
  gp0({0xA0000000, vtx(704, 0), 0x00200008});  // 16 texels per row, 32 rows
  for (int y = 0; y < 32; ++y)
    for (int k = 0; k < 4; ++k) {
      uint32_t word = 0;
      for (int n = 0; n < 4; ++n) word |= static_cast<uint32_t>((y * 8 + k * 4 + n) & 255) << (8 * n);
      gp0_write(word);
    }
  gp0({0xA0000000, vtx(768, 0), 0x00200020});
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; x += 2) {
      auto c = [y](int xx) { return static_cast<uint32_t>(xx | y << 5 | ((xx + y) & 31) << 10 | 0x8000 * (xx > 24)); };
      gp0_write(c(x) | c(x + 1) << 16);
    }
}

void background() {
  gp0({0x02101010, 0, (256u << 16) | 256u});
  for (int i = 0; i < 8; ++i) gp0({0x02302020, vtx(i * 32, i * 32), (16u << 16) | 256u});
}

class Golden : public ::testing::Test {
 protected:
  void SetUp() override { reset_gpu(); }
};

TEST_F(Golden, FlatPrimitives) {
  gp0({0x20FF0000, vtx(10, 10), vtx(120, 20), vtx(40, 110)});
  gp0({0x2000FF00, vtx(250, 5), vtx(130, 60), vtx(200, 120)});
  gp0({0x280000FF, vtx(20, 140), vtx(110, 130), vtx(10, 240), vtx(120, 250)});
  gp0({0x20FFFFFF, vtx(140, 140), vtx(141, 250), vtx(250, 200)});
  gp0({0xE3000000 | (150u << 10) | 150u, 0xE4000000 | (230u << 10) | 230u});
  gp0({0x2000FFFF, vtx(120, 120), vtx(300, 160), vtx(160, 300)});  // clipped to the area
  check_golden("flat");
}

TEST_F(Golden, ShadedPrimitives) {
  gp0({0x300000FF, vtx(10, 10), 0x0000FF00, vtx(240, 30), 0x00FF0000, vtx(60, 120)});
  gp0({0x38FFFFFF, vtx(10, 130), 0x00000000, vtx(120, 130), 0x000000FF, vtx(10, 250), 0x00FF00FF, vtx(120, 250)});
  gp0({0xE5000000 | (130u << 11) | 130u});
  gp0({0x3000FFFF, vtx(0, 0), 0x00FFFF00, vtx(120, 20), 0x00808080, vtx(20, 120)});
  check_golden("shaded");
}

TEST_F(Golden, TexturedPrimitives) {
  upload_textures();
  const uint32_t page4 = 10u << 16, page8 = (11u | 1u << 7) << 16, page15 = (12u | 2u << 7) << 16;
  const uint32_t clut4 = static_cast<uint32_t>(480 << 6) << 16, clut8 = static_cast<uint32_t>(481 << 6) << 16;
  // 4-bit quad, 2x magnified (drawn as a stretched rectangle).
  gp0({0x2C808080, vtx(8, 8), clut4, vtx(40, 8), page4 | 0x10, vtx(8, 40), 0x1000, vtx(40, 40), 0x1010});
  // 4-bit triangle, modulated.
  gp0({0x24FF8040, vtx(50, 8), clut4 | 0x0000, vtx(120, 20), page4 | 0x000F, vtx(60, 80), 0x0F00});
  // 8-bit rotated quad: two triangles.
  gp0({0x2D808080, vtx(160, 10), clut8, vtx(240, 30), page8 | 0x0F, vtx(140, 90), 0x1F00, vtx(220, 110), 0x1F0F});
  // 15-bit shaded textured triangle with the raw flag off.
  gp0({0x34FF0000, vtx(10, 130), 0x0000, 0x0000FF00, vtx(120, 140), page15 | 0x1F, 0x000000FF, vtx(40, 250), 0x1F00});
  // Sprites: 16x16 4-bit, 8x8 8-bit, variable 15-bit, with a texture window.
  gp0({0xE100000A});
  gp0({0x7D808080, vtx(140, 130), clut4});
  gp0({0xE100008B});
  gp0({0x75808080, vtx(160, 130), clut8 | 0x0404});
  gp0({0xE100010C});
  gp0({0x65808080, vtx(140, 160), 0, (32u << 16) | 32u});
  gp0({0xE2000000 | (1u << 10) | 3u});  // mask x 3 (24 texels), offset x 1
  gp0({0x65808080, vtx(180, 160), 0, (32u << 16) | 64u});
  check_golden("textured");
}

TEST_F(Golden, SemiTransparency) {
  background();
  for (uint32_t mode = 0; mode < 4; ++mode) {
    gp0({0xE1000000 | mode << 5});
    int x = 10 + static_cast<int>(mode) * 60;
    gp0({0x2200F080, vtx(x, 10), vtx(x + 50, 10), vtx(x, 120)});
    gp0({0x62F08040, vtx(x, 130), (40u << 16) | 50u});
    gp0({0x3A0000FF, vtx(x, 180), 0x0000FF00, vtx(x + 50, 180), 0x00FF0000, vtx(x, 250), 0x00FFFFFF, vtx(x + 50, 250)});
  }
  gp0({0xE6000001});  // set mask on the last primitive
  gp0({0x6200FFFF, vtx(200, 100), (20u << 16) | 20u});
  check_golden("semi");
}

TEST_F(Golden, Lines) {
  gp0({0x40FFFFFF, vtx(5, 5), vtx(250, 40)});
  gp0({0x40FF00FF, vtx(250, 50), vtx(5, 20)});
  gp0({0x500000FF, vtx(10, 250), 0x00FF0000, vtx(128, 60)});
  gp0({0x4800FF00, vtx(20, 100), vtx(60, 200), vtx(100, 100), vtx(140, 200), vtx(180, 100), 0x55555555});
  gp0({0x58FF0000, vtx(130, 250), 0x0000FF00, vtx(250, 130), 0x000000FF, vtx(250, 250), 0x50005000});
  gp0({0xE1000020});
  gp0({0x4200FFFF, vtx(0, 128), vtx(255, 128)});
  check_golden("lines");
}

TEST_F(Golden, Rectangles) {
  upload_textures();
  const uint32_t clut4 = static_cast<uint32_t>(480 << 6) << 16;
  gp0({0x600000FF, vtx(5, 5), (40u << 16) | 100u});
  gp0({0x6800FF00, vtx(110, 5)});
  gp0({0x70FF0000, vtx(120, 5)});
  gp0({0x78FFFFFF, vtx(130, 5)});
  gp0({0xE100000A});
  for (int i = 0; i < 6; ++i) gp0({0x7C808080, vtx(10 + i * 17, 60 + i * 3), clut4 | static_cast<uint32_t>(i)});
  gp0({0x64808080, vtx(10, 100), clut4, (64u << 16) | 100u});  // texels past the 16x16 upload are transparent
  gp0({0x6D808080, vtx(200, 200), clut4 | 0x0101});
  gp0({0xE3000000 | (20u << 10) | 150u, 0xE4000000 | (90u << 10) | 250u});
  gp0({0x6000FF00, vtx(100, 0), (200u << 16) | 200u});  // clipped by the area
  check_golden("rects");
}

TEST_F(Golden, UploadCopyAndFill) {
  gp0({0xA0000000, vtx(8, 8), (32u << 16) | 32u});
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; x += 2) {
      auto c = [y](int xx) { return static_cast<uint32_t>(xx | (y & 31) << 5 | ((xx ^ y) & 31) << 10); };
      gp0_write(c(x) | c(x + 1) << 16);
    }
  gp0({0x80000000, vtx(8, 8), vtx(48, 8), (32u << 16) | 32u});
  gp0({0x80000000, vtx(8, 8), vtx(20, 20), (32u << 16) | 32u});  // overlapping copy
  gp0({0x020000FF, vtx(100, 100), (20u << 16) | 50u});           // x 100 -> 96, w 50 -> 64
  gp0({0xE6000003});
  gp0({0x0200FF00, vtx(0, 200), (10u << 16) | 100u});  // fills ignore the mask bits
  gp0({0xA0000000, vtx(150, 150), (2u << 16) | 4u, 0x7FFF7FFF, 0x7FFF7FFF, 0x001F001F, 0x001F001F});
  gp0({0x80000000, vtx(150, 150), vtx(150, 160), (2u << 16) | 4u});
  check_golden("upload_copy");
}

}  // namespace
