#include "content/texpack/teximg.h"

#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <new>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG  // the header probe only
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace {

bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

// The system's stb_image overruns its Huffman tables on a DHT segment whose
// code counts add up to more than 256, so every DHT segment of a JPEG (also
// those between the scans of a progressive file) is checked before stb sees it.
bool jpeg_tables_sane(const uint8_t* data, size_t size) {
  // stb reads zeros past the end of the data, and so does this check.
  auto byte = [&](size_t i) -> size_t { return i < size ? data[i] : 0; };
  size_t at = 2;
  while (at + 1 < size) {
    if (data[at] != 0xFF) {
      ++at;  // entropy-coded data of a scan, or junk stb skips
      continue;
    }
    const uint8_t marker = data[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
      at += 2;
      continue;
    }
    const size_t length = byte(at + 2) << 8 | byte(at + 3);
    if (marker == 0xC4) {
      if (length < 2) return false;
      size_t p = at + 4;
      const size_t end = at + 2 + length;
      while (p < end) {
        if ((byte(p) >> 4) > 1 || (byte(p) & 15) > 3) return false;
        size_t n = 0;
        for (size_t i = 1; i <= 16; ++i) n += byte(p + i);
        if (n > 256) return false;
        p += 17 + n;
      }
    }
    at += 2 + std::max<size_t>(length, 2);
  }
  return true;
}

// stb_image sizes its buffer for a PNG data chunk from the chunk's stated
// length before it reads it, so a few bytes can claim gigabytes: every chunk
// up to IEND must lie inside the file.
bool png_chunks_fit(const uint8_t* data, size_t size) {
  size_t at = 8;
  while (size - at >= 12) {
    const size_t length = size_t(data[at]) << 24 | size_t(data[at + 1]) << 16 | size_t(data[at + 2]) << 8 | data[at + 3];
    if (length > size - at - 12) return false;
    if (std::memcmp(data + at + 4, "IEND", 4) == 0) return true;
    at += 12 + length;
  }
  return false;
}

}  // namespace

bool teximg_check_header(const uint8_t* data, size_t size, uint64_t budget, TexImageInfo* info, std::string* error) {
  if (!data || size == 0) return fail(error, "texture image is empty");
  if (size > kTexImageMaxEncoded) return fail(error, "texture image exceeds 64 MiB encoded limit");
  static const uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  TexImageInfo got{};
  if (size >= 8 && std::memcmp(data, kPng, 8) == 0) {
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(data, int(size), &w, &h, &n)) return fail(error, "malformed PNG texture image header");
    got = {uint32_t(w), uint32_t(h), 0};
  } else if (size < 2) {
    return fail(error, "texture image must be PNG, JPEG, or WebP");
  } else if (data[0] == 0xFF && data[1] == 0xD8) {
    int w = 0, h = 0, n = 0;
    if (!jpeg_tables_sane(data, size) || !stbi_info_from_memory(data, int(size), &w, &h, &n)) return fail(error, "malformed JPEG texture image header");
    got = {uint32_t(w), uint32_t(h), 1};
  } else if (size > 11 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
    WebPBitstreamFeatures f{};
    if (WebPGetFeatures(data, size, &f) != VP8_STATUS_OK) return fail(error, "malformed WebP texture image header");
    if (f.has_animation) return fail(error, "animated WebP texture images are unsupported");
    got = {uint32_t(f.width), uint32_t(f.height), 2};
  } else {
    return fail(error, "texture image must be PNG, JPEG, or WebP");
  }
  if (got.width < 1 || got.width > 8192 || got.height < 1 || got.height > 8192)
    return fail(error, "texture image dimensions exceed 8192 pixels per side");
  const uint64_t pixels = uint64_t(got.width) * got.height;
  if (pixels > 0x1000000 || pixels * 4 > budget)
    return fail(error, "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
  if (info) *info = got;
  return true;
}

bool teximg_probe(const uint8_t* data, size_t size, uint64_t budget, TexImageInfo* info, std::string* error) {
  if (error) error->clear();
  if (info) *info = TexImageInfo{};
  TexImageInfo got{};
  if (!teximg_check_header(data, size, budget, &got, error)) return false;
  if (info) *info = got;
  return true;
}

bool teximg_decode(const uint8_t* data, size_t size, uint64_t budget, TexImageBuffer* image, std::string* error) {
  if (error) error->clear();
  if (!image) return fail(error, "texture image allocation failed");
  *image = TexImageBuffer{};
  TexImageInfo info{};
  if (!teximg_check_header(data, size, budget, &info, error)) return false;
  const size_t bytes = size_t(info.width) * info.height * 4;
  try {
    if (info.format == 2) {
      image->pixels.assign(bytes, 0);
      if (!WebPDecodeRGBAInto(data, size, image->pixels.data(), bytes, int(info.width * 4))) {
        image->pixels.clear();
        return fail(error, "malformed WebP texture image payload");
      }
    } else if (info.format == 1) {
      // stb_image's JPEG decoder reads outside its Huffman tables on crafted
      // scans; pack files come from anyone, so JPEG payloads are not decoded.
      return fail(error, "JPEG texture images are not decoded; convert the image to PNG or WebP");
    } else {
      int w = 0, h = 0, n = 0;
      if (info.format == 0 && !png_chunks_fit(data, size)) return fail(error, "malformed PNG/JPEG texture image payload");
      stbi_uc* px = stbi_load_from_memory(data, int(size), &w, &h, &n, 4);
      if (!px) return fail(error, "malformed PNG/JPEG texture image payload");
      if (uint32_t(w) != info.width || uint32_t(h) != info.height) {
        stbi_image_free(px);
        return fail(error, "texture dimensions changed during decode");
      }
      try {
        image->pixels.assign(px, px + bytes);
      } catch (...) {
        stbi_image_free(px);
        throw;
      }
      stbi_image_free(px);
    }
  } catch (const std::bad_alloc&) {
    *image = TexImageBuffer{};
    return fail(error, "texture image allocation failed");
  }
  image->width = info.width;
  image->height = info.height;
  return true;
}
