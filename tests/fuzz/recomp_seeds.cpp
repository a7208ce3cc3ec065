// fuzz-sources: tools/recomp/seeds.cpp config/cfg_readers.cpp platform/user_file.cpp
// A seeds file comes with a game's folder: any byte string must read as seeds
// or be refused with a message, and --write-seeds on a file that reads must
// keep every byte of it, in order, and add only entries that read back.
#include <cstdint>
#include <set>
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

// Whether `inner` is `outer` with bytes only added.
bool kept_in_order(const std::string& inner, const std::string& outer) {
  size_t k = 0;
  for (char c : outer)
    if (k < inner.size() && inner[k] == c) ++k;
  return k == inner.size();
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
  // Entries to add: one the file lists (when it lists any) and two of its own.
  std::vector<uint32_t> added{0x80010040u, 0x8001ABC0u};
  if (!seeds.functions.empty()) added.push_back(seeds.functions.front());
  const bool seedless = size % 2 == 1;
  std::string written;
  try {
    written = recomp::seeds_text_with_functions(text, "seeds.toml", added, seedless);
  } catch (const std::runtime_error&) {
    return 0;  // refused: nothing is written
  }
  check(kept_in_order(text, written));
  const recomp::Seeds again = recomp::parse_seeds(written, "seeds.toml");
  std::set<uint32_t> want(seeds.functions.begin(), seeds.functions.end());
  want.insert(added.begin(), added.end());
  check(std::set<uint32_t>(again.functions.begin(), again.functions.end()) == want);
  // Written again, the file is left as it is.
  check(recomp::seeds_text_with_functions(written, "seeds.toml", added, seedless) == written);
  return 0;
}
