/*
 * Writes images through the PNG writer into a temporary file to get their bytes, decodes such
 * bytes with stb_image for comparison, and swaps in an allocator whose counter is shared by the
 * whole program, so only one FailingAlloc should live at a time.
 */
#include "support/png_check.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdio>
#include <cstdlib>

#include "core/png_writer.h"

namespace pngcheck {

namespace {
int g_alloc_calls = 0;
int g_fail_at = 0;

void* counting_alloc(size_t size) {
  // Counts before comparing, so the first call is number 1 and a fail_at of 0 fails none.
  if (++g_alloc_calls == g_fail_at) return nullptr;
  return std::malloc(size);
}
}  // namespace

FailingAlloc::FailingAlloc(int fail_at) {
  g_alloc_calls = 0;
  g_fail_at = fail_at;
  png_alloc_set(counting_alloc);
}

FailingAlloc::~FailingAlloc() {
  png_alloc_set(nullptr);
}

std::vector<uint8_t> png_bytes(const uint8_t* rgb, int w, int h) {
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  if (!f) return {};
  EXPECT_EQ(png_write_stored(f, rgb, w, h), 1);
  // The write position after writing is the file's size.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  return bytes;
}

void expect_decodes_to(const std::vector<uint8_t>& png, const std::vector<uint8_t>& rgb, int w, int h) {
  int dw = 0, dh = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &dw, &dh, &comp, 3);
  ASSERT_NE(px, nullptr) << stbi_failure_reason();
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  EXPECT_EQ(comp, 3);
  if (dw == w && dh == h) {
    EXPECT_TRUE(std::vector<uint8_t>(px, px + rgb.size()) == rgb) << "decoded pixels differ";
  }
  stbi_image_free(px);
}

}  // namespace pngcheck
