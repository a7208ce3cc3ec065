// fuzz-sources: content/texpack/replacement_pack.cpp platform/user_file.cpp
// config.yaml ships with a texture pack: any text must be read into options
// and warnings without crashing, and aliases must stay inside the pack.
#include <cstdint>
#include <string>

#include "content/texpack/replacement_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  ReplacementPack pack;
  pack.replacements_dir = "/nonexistent-qr-fuzz/replacements";
  replacement_pack_read_config(&pack, std::string(reinterpret_cast<const char*>(data), size));
  if (!pack.entries.empty()) __builtin_trap();  // no alias target exists
  if (pack.page_hash_capacity > 4096 || pack.snapshot_budget > 0x4000000 || pack.image_cache_limit > 0x4000000)
    __builtin_trap();
  if (pack.warnings.size() > 2047 + 2 + 4096 + 64) __builtin_trap();
  return 0;
}
