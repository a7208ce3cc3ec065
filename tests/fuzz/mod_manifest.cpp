// fuzz-sources: mods/package/manifest.cpp mods/package/manifest_services.cpp mods/package/catalog.cpp
// fuzz-sources: mods/package/state_file.cpp mods/package/selection.cpp config/cfg_readers.cpp
// fuzz-sources: platform/user_file.cpp core/checksum.cpp
// fuzz-sources: platform/thread_start.cpp
// A mod manifest comes from whoever made the package: any byte string must be
// read or refused with a message that begins with the manifest path, and a
// package that reads must hold the shape the rest of the manager relies on.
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
  return fuzzing::scratch_dir("mod-manifest", [](const std::filesystem::path& d) {
    // Payloads the seeds name: "abc" and an empty file.
    if (FILE* f = std::fopen((d / "payload.bin").c_str(), "wb")) {
      std::fputs("abc", f);
      std::fclose(f);
    }
    if (FILE* f = std::fopen((d / "empty.bin").c_str(), "wb")) std::fclose(f);
  });
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_package(const ModPackage& p) {
  check(p.format_version >= 1 && p.format_version <= 9);
  check(modpkg_valid_id(p.id) && modpkg_parse_semver(p.version).valid && !p.name.empty());
  check(!p.targets.empty() && !p.features.empty());
  for (const ModFeature& f : p.features) check(modpkg_valid_id(f.id) || f.implicit);
  for (const ModOption& o : p.options) {
    check(modpkg_find_feature(p.features, o.feature) != nullptr);
    check(modpkg_option_value_valid(o, o.default_value));
  }
  for (const ModPatch& x : p.patches) {
    check(!x.expected.empty() && x.address >= 0);
    check(x.replace.empty() || x.replace.size() == x.expected.size());
    for (const auto& [option, value] : x.conditions) {
      const ModOption* o = modpkg_find_option(p.options, x.feature, option);
      check(o && modpkg_option_value_valid(*o, value));
    }
  }
  for (const ModOverlay& o : p.overlays) check(o.length > 0 && modpkg_is_sha256_text(o.sha256));
  for (const ModResource& r : p.resources) check(modpkg_find_feature(p.features, r.feature) != nullptr);
  ModPackage stripped = p;
  (void)modpkg_strip_developer_features(stripped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path path = scratch_dir() / "manifest.toml";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  ModPackage p;
  std::string error;
  if (ModPackageManager().read_manifest(path, p, &error)) {
    check_package(p);
  } else {
    check(error.rfind(path.string() + ": ", 0) == 0);
  }
  return 0;
}
