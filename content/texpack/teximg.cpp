#include "content/texpack/teximg.h"

#include <webp/decode.h>

#include <cstring>
#include <new>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace {

bool fail(std::string* error, const char* text) {
  if (error) *error = text;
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
    if (!stbi_info_from_memory(data, int(size), &w, &h, &n)) return fail(error, "malformed JPEG texture image header");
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
    } else {
      int w = 0, h = 0, n = 0;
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
