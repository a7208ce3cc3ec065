// fuzz-sources: content/texpack/teximg.cpp
// Texture-pack images come from anyone: any byte string must decode within the
// budget or be refused with a message, never read or allocate past the limits.
#include <cstdint>
#include <string>

#include "content/texpack/teximg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kBudget = 4u << 20;  // small, so the sanitizer's memory limit is never the finding
  TexImageInfo info{};
  std::string error;
  const bool probed = teximg_probe(data, size, kBudget, &info, &error);
  if (probed != error.empty()) __builtin_trap();
  TexImageBuffer image;
  if (teximg_decode(data, size, kBudget, &image, &error)) {
    if (!probed || image.width != info.width || image.height != info.height) __builtin_trap();
    if (image.pixels.size() != uint64_t(image.width) * image.height * 4 || image.pixels.size() > kBudget)
      __builtin_trap();
  } else if (error.empty() || !image.pixels.empty()) {
    __builtin_trap();
  }
  return 0;
}
