// fuzz-sources: devices/resident_pack.cpp core/checksum.cpp platform/user_file.cpp
// Pack files sit in a folder others may write: any bytes must be refused or
// give a pack whose every lookup stays inside its data.
#include "devices/resident_pack.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Scratch {
    fs::path path = fs::temp_directory_path() / ("qr-fuzz-pack-" + std::to_string(::getpid()) + ".pack");
    ~Scratch() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  };
  static const Scratch scratch;
  FILE* f = std::fopen(scratch.path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // The seeds are packs of this digest and up to four files; take the count
  // from the header so mutations reach the tables.
  uint8_t digest[32] = {1, 2, 3, 4};
  const uint32_t files = size >= 16 ? uint32_t(data[12]) : 0;
  auto pack = resident_pack_read(scratch.path, digest, files);
  if (!pack) return 0;
  const uint8_t* begin = pack->data.data();
  const uint8_t* end = begin + pack->data.size();
  for (uint32_t i = 0; i < resident_file_count(pack.get()); ++i) {
    uint32_t length = 0, stored = 0;
    const uint8_t* p = resident_file_data(pack.get(), i, &length, &stored);
    if (p && (p < begin || p + stored > end)) __builtin_trap();
    const uint32_t lba = resident_extent_lba(pack.get(), i);
    for (uint32_t k = 0; k < 3; ++k) {
      const uint8_t* s = resident_lookup_lba(pack.get(), lba + k, 2048, nullptr);
      if (s && (s < begin || s + 2048 > end)) __builtin_trap();
    }
  }
  for (uint32_t i = 0; i < resident_file_entry_count(pack.get()); ++i) {
    uint32_t n = 0;
    const uint8_t* p = resident_file_entry(pack.get(), i, nullptr, nullptr, nullptr, &n);
    if (p && (p < begin || p + n > end)) __builtin_trap();
  }
  return 0;
}
