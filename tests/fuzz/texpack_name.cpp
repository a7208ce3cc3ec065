// fuzz-sources: content/texpack/replacement_pack.cpp platform/user_file.cpp
// Replacement file names are written by pack authors: every name either fails
// to parse or names a valid key whose printed name parses back to the same key.
#include <cstdint>
#include <string>

#include "content/texpack/replacement_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (name.find('\0') != std::string::npos) return 0;
  ReplacementKey key;
  if (!texpack_parse_replacement_name(name.c_str(), &key)) return 0;
  if (!replacement_key_valid(key)) __builtin_trap();
  char printed[256];
  if (!texpack_dump_name(&key, printed, sizeof printed)) __builtin_trap();
  ReplacementKey back;
  if (!texpack_parse_replacement_name(printed, &back) || !(back == key)) __builtin_trap();
  return 0;
}
