// fuzz-sources: mods/package/manifest.cpp mods/package/manifest_services.cpp mods/package/catalog.cpp
// fuzz-sources: mods/package/state_file.cpp mods/package/selection.cpp config/cfg_readers.cpp
// fuzz-sources: platform/user_file.cpp core/checksum.cpp
// fuzz-sources: platform/thread_start.cpp
// state.toml is the player's and may be edited by hand: any byte string must
// load or be refused with a message that begins with its path, and whatever
// loads must save as a text that loads again to the same selection.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "mods/package/mod_package.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

using namespace QuillruneV4;

const std::filesystem::path& scratch_dir() {
  return fuzzing::scratch_dir("mod-state");
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool write(const std::filesystem::path& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path root = scratch_dir();
  if (!write(root / "state.toml", data, size)) return 0;
  ModPackageManager m(root);
  std::string error;
  if (!m.modpkg_load_state(&error)) {
    check(error.rfind((root / "state.toml").string() + ": ", 0) == 0);
    return 0;
  }
  // With an empty catalog nothing is dropped between the first and the
  // second save, so the second load must give back the same maps.
  const std::string text = m.modpkg_state_text();
  if (!write(root / "state.toml", text.data(), text.size())) return 0;
  ModPackageManager back(root);
  check(back.modpkg_load_state(&error));
  check(back.sources == m.sources);
  for (auto& [id, sel] : m.selections) {
    sel.enabled = false;  // package-level choices are kept only for catalogued implicit packages
    sel.values.clear();
    for (auto& [fid, f] : sel.features) f.enabled_set = true;
  }
  check(back.selections == m.selections);
  check(back.modpkg_state_text() == text);
  return 0;
}
