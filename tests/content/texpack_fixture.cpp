/*
 * Builds the image bytes and key file names that the texture-pack tests use. The stb_image_write
 * encoders hand their output to a callback that appends it to a vector, so nothing reaches the
 * disk until write_png stores the finished bytes. png_header assembles its one chunk by hand
 * instead, which lets it claim a size with no pixels behind it.
 */
#include "texpack_fixture.h"

#include <cstdio>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "core/checksum.h"

namespace texpacktest {

namespace {
void sink(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}
void be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}
}  // namespace

std::vector<uint8_t> png_bytes(int w, int h, uint32_t rgba) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  // The top byte of rgba comes first: 0x102030FF fills each pixel with 10 20 30 FF.
  for (size_t i = 0; i < px.size(); i += 4)
    for (int c = 0; c < 4; ++c) px[i + c] = uint8_t(rgba >> (24 - 8 * c));
  std::vector<uint8_t> out;
  stbi_write_png_to_func(sink, &out, w, h, 4, px.data(), w * 4);
  return out;
}

std::vector<uint8_t> jpg_bytes(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 3, 0x70), out;
  stbi_write_jpg_to_func(sink, &out, w, h, 3, px.data(), 90);
  return out;
}

void write_png(const std::filesystem::path& path, int w, int h, uint32_t rgba) {
  const std::vector<uint8_t> b = png_bytes(w, h, rgba);
  qrtest::write_file(path, b.data(), b.size());
}

std::vector<uint8_t> png_header(uint32_t w, uint32_t h) {
  std::vector<uint8_t> v = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  be32(v, 13);
  const size_t type_at = v.size();
  for (char c : std::string("IHDR")) v.push_back(uint8_t(c));
  be32(v, w);
  be32(v, h);
  v.insert(v.end(), {8, 6, 0, 0, 0});
  // A PNG chunk's CRC covers type and data but not the length word, hence the start at type_at.
  be32(v, crc32(v.data() + type_at, v.size() - type_at));
  return v;
}

std::string key_name(uint32_t texture_crc, uint32_t palette_crc) {
  char name[64];
  std::snprintf(name, sizeof name, "%08X-%08X.png", texture_crc, palette_crc);
  return name;
}

}  // namespace texpacktest
