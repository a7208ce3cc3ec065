// fuzz-sources: content/texpack/hashes_pack.cpp content/texpack/teximg.cpp content/texpack/tracking.cpp
// fuzz-sources: content/texpack/replacement_pack.cpp core/checksum.cpp platform/user_file.cpp
// fuzz-sources: content/texpack/texture_io.cpp core/png_writer.cpp
// fuzz-sources: platform/thread_start.cpp
// Hashes.ini ships with a layout-A pack: any text gives a table of keys with
// non-empty trimmed values.
#include <cctype>
#include <cstdint>
#include <string>

#include "content/texpack/hashes_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto table = hashes_parse_ini(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& [key, value] : table) {
    if (value.empty() || std::isspace(static_cast<unsigned char>(value.front())) ||
        std::isspace(static_cast<unsigned char>(value.back())))
      __builtin_trap();
  }
  return 0;
}
