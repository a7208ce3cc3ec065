// The checked image decoder: every refusal with its message, the size and
// budget limits at their edges, and real images of each format.
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <string>
#include <vector>

#include "content/texpack/teximg.h"
#include "texpack_fixture.h"

namespace {

std::string check(const std::vector<uint8_t>& b, uint64_t budget = kTexImageDefaultBudget) {
  TexImageInfo info{};
  std::string error;
  return teximg_check_header(b.data(), b.size(), budget, &info, &error) ? "ok" : error;
}

// Every channel is 0x80 and the encoding is lossless, so a decode must give exactly that back. The
// library's buffer is copied out before WebPFree releases it.
std::vector<uint8_t> webp_still(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4, 0x80);
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out);
  std::vector<uint8_t> v(out, out + n);
  WebPFree(out);
  return v;
}

// Two frames of different colour, since equal neighbours can be merged by the encoder and leave a
// still image.
std::vector<uint8_t> webp_animated() {
  WebPAnimEncoderOptions opt;
  WebPAnimEncoderOptionsInit(&opt);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(4, 4, &opt);
  WebPConfig config;
  WebPConfigInit(&config);
  for (int f = 0; f < 2; ++f) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = 4;
    pic.height = 4;
    // Set before the allocation, which uses it to choose the ARGB plane that the loop fills.
    pic.use_argb = 1;
    WebPPictureAlloc(&pic);
    for (int i = 0; i < 16; ++i) pic.argb[i] = f ? 0xFF00FF00u : 0xFFFF0000u;
    WebPAnimEncoderAdd(enc, &pic, f * 100, &config);
    WebPPictureFree(&pic);
  }
  // A null picture ends the input; its time, 200, fixes how long the second frame lasts.
  WebPAnimEncoderAdd(enc, nullptr, 200, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  std::vector<uint8_t> v(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return v;
}

TEST(TexImageChecks, EachBadInputGetsItsMessage) {
  using texpacktest::png_header;
  // Signature and chunk name fit, so this is taken for WebP, but the bytes stop before the chunk's
  // size and contents.
  const std::vector<uint8_t> riff_junk = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t budget;
    const char* want;
  };
  // Decoded size is width * height * 4. 8192 x 2048 comes to 67108864, exactly 64 MiB, and passes;
  // a budget one byte lower refuses it. One more row fails even under the largest budget, so a
  // caller can lower the limit but not raise it. The message names 64 MiB even when the budget was
  // 1023 bytes.
  const Case cases[] = {
      {{}, kTexImageDefaultBudget, "texture image is empty"},
      {{0x42}, kTexImageDefaultBudget, "texture image must be PNG, JPEG, or WebP"},
      {{'G', 'I', 'F', '8', '9', 'a'}, kTexImageDefaultBudget, "texture image must be PNG, JPEG, or WebP"},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}, kTexImageDefaultBudget,
       "malformed PNG texture image header"},
      {{0xFF, 0xD8, 0xFF, 0x00}, kTexImageDefaultBudget, "malformed JPEG texture image header"},
      {riff_junk, kTexImageDefaultBudget, "malformed WebP texture image header"},
      {webp_animated(), kTexImageDefaultBudget, "animated WebP texture images are unsupported"},
      {png_header(8193, 1), kTexImageDefaultBudget, "texture image dimensions exceed 8192 pixels per side"},
      {png_header(8192, 2048), kTexImageDefaultBudget, "ok"},
      {png_header(8192, 2048), kTexImageDefaultBudget - 1, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
      {png_header(8192, 2049), ~0ull, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
      {png_header(16, 16), 16 * 16 * 4, "ok"},
      {png_header(16, 16), 16 * 16 * 4 - 1, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
      {webp_still(3, 5), kTexImageDefaultBudget, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.bytes, c.budget), c.want) << c.want;
}

TEST(TexImageChecks, SixtyFourMebibytesEncodedPassOneByteMoreDoesNot) {
  std::vector<uint8_t> big = texpacktest::png_header(4, 4);
  // The rest is zero padding, which the header check accepts, and the 4 x 4 size stays far below
  // the decoded budget. Only the file length decides.
  big.resize(kTexImageMaxEncoded);
  EXPECT_EQ(check(big), "ok");
  big.push_back(0);
  EXPECT_EQ(check(big), "texture image exceeds 64 MiB encoded limit");
}

TEST(TexImageDecode, PngAndWebpDecodeToTheirPixels) {
  TexImageBuffer img;
  std::string error;
  const std::vector<uint8_t> png = texpacktest::png_bytes(3, 2, 0x11223344);
  ASSERT_TRUE(teximg_decode(png.data(), png.size(), kTexImageDefaultBudget, &img, &error)) << error;
  EXPECT_EQ(img.width, 3u);
  EXPECT_EQ(img.height, 2u);
  ASSERT_EQ(img.pixels.size(), 24u);
  // Bytes 4 to 7 are the second pixel, red first and alpha last.
  EXPECT_EQ(img.pixels[4], 0x11);
  EXPECT_EQ(img.pixels[7], 0x44);
  const std::vector<uint8_t> webp = webp_still(3, 5);
  ASSERT_TRUE(teximg_decode(webp.data(), webp.size(), kTexImageDefaultBudget, &img, &error)) << error;
  EXPECT_EQ(img.width, 3u);
  EXPECT_EQ(img.height, 5u);
  EXPECT_EQ(img.pixels[0], 0x80);
}

// Mends around the system's stb_image, which is not safe on crafted files.
TEST(TexImageDecode, FilesThatWouldOverrunTheDecoderAreRefusedFirst) {
  TexImageBuffer img;
  std::string error;
  // A Huffman table whose code counts add up to 257.
  std::vector<uint8_t> dht = {0xFF, 0xD8, 0xFF, 0xC4, 0x01, 0x14, 0x00};
  // Fifteen lengths of 16 codes and one of 17 make 257, one above the 256 values a byte can index.
  // The segment length 0x0114 is 276 = 2 + 1 + 16 + 257, so the segment is complete as far as its
  // length field goes.
  for (int i = 0; i < 16; ++i) dht.push_back(i == 15 ? 17 : 16);
  dht.resize(dht.size() + 257, 0);
  EXPECT_EQ(check(dht), "malformed JPEG texture image header");
  // A data chunk that claims two gigabytes the file does not hold.
  std::vector<uint8_t> png = texpacktest::png_header(4, 4);
  png.insert(png.end(), {0x7F, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T', 0, 0, 0, 0});
  EXPECT_FALSE(teximg_decode(png.data(), png.size(), kTexImageDefaultBudget, &img, &error));
  EXPECT_EQ(error, "malformed PNG/JPEG texture image payload");
  // A well-formed JPEG passes the checks; its payload is not decoded.
  const std::vector<uint8_t> jpg = texpacktest::jpg_bytes(8, 8);
  EXPECT_EQ(check(jpg), "ok");
  EXPECT_FALSE(teximg_decode(jpg.data(), jpg.size(), kTexImageDefaultBudget, &img, &error));
  EXPECT_EQ(error, "JPEG texture images are not decoded; convert the image to PNG or WebP");
}

TEST(TexImageDecode, AHeaderWithoutItsPayloadIsRefusedAndLeavesNothing) {
  TexImageBuffer img;
  // A value left from before, so the zero below shows that a failed decode clears the result.
  img.width = 9;
  std::string error;
  const std::vector<uint8_t> header = texpacktest::png_header(16, 16);
  EXPECT_FALSE(teximg_decode(header.data(), header.size(), kTexImageDefaultBudget, &img, &error));
  EXPECT_EQ(error, "malformed PNG/JPEG texture image payload");
  EXPECT_EQ(img.width, 0u);
  EXPECT_TRUE(img.pixels.empty());
  std::vector<uint8_t> webp = webp_still(8, 8);
  // The header at the front stays whole; the cut takes the end of the payload.
  webp.resize(webp.size() - 6);
  EXPECT_FALSE(teximg_decode(webp.data(), webp.size(), kTexImageDefaultBudget, &img, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
