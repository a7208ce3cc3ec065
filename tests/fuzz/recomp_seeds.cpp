// fuzz-sources: tools/recomp/seeds.cpp config/cfg_readers.cpp platform/user_file.cpp
// A seeds file comes with a game's folder: any byte string must read as seeds
// or be refused with a message.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <toml.hpp>
#include <vector>

#include "tools/recomp/seeds.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_seeds(const recomp::Seeds& s) {
  for (const auto& [lo, hi] : s.data) check(lo < hi && (lo & 3) == 0 && (hi & 3) == 0);
  for (const auto& [lo, hi] : s.kernel_patch_ranges) check(lo < hi && (lo & 3) == 0 && (hi & 3) == 0);
  for (const recomp::SeedJumpTable& t : s.jump_tables) check(!t.targets.empty() || (t.count >= 1 && t.count <= 4096));
  check(s.image_id.size() <= 64);
  for (char c : s.image_id) check(c >= 0x20 && c <= 0x7E);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  recomp::Seeds seeds;
  try {
    seeds = recomp::parse_seeds(text, "seeds.toml");
  } catch (const std::runtime_error&) {
    return 0;
  } catch (const toml::exception&) {
    return 0;
  }
  check_seeds(seeds);
  return 0;
}
