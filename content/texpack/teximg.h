#pragma once
// Checked decoding of texture-pack images (PNG, JPEG, WebP). Pack files come
// from anyone: the header checks and the size budgets run before stb_image or
// libwebp see the payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TexImageInfo {
  uint32_t width, height;
  uint32_t format;  // 0 PNG, 1 JPEG, 2 WebP
};

struct TexImageBuffer {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // RGBA8, rows top first
};

constexpr uint64_t kTexImageMaxEncoded = 0x4000000;
constexpr uint64_t kTexImageDefaultBudget = 0x4000000;

bool teximg_check_header(const uint8_t* data, size_t size, uint64_t budget, TexImageInfo* info, std::string* error);
bool teximg_probe(const uint8_t* data, size_t size, uint64_t budget, TexImageInfo* info, std::string* error);
bool teximg_decode(const uint8_t* data, size_t size, uint64_t budget, TexImageBuffer* image, std::string* error);
