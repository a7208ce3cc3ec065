// fuzz-sources: mods/package/zip_install.cpp mods/package/manifest.cpp mods/package/manifest_services.cpp
// fuzz-sources: mods/package/catalog.cpp mods/package/state_file.cpp mods/package/selection.cpp
// fuzz-sources: config/cfg_readers.cpp platform/user_file.cpp core/checksum.cpp
// fuzz-sources: platform/thread_start.cpp
// A package archive comes from whoever made it: any byte string must install
// inside the scratch mods root or be refused, and a refused one must leave no
// staging folder behind.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "mods/package/mod_package.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace QuillruneV4;

const fs::path& scratch_dir() {
  return fuzzing::scratch_dir("mod-zip", [](const fs::path& d) { fs::create_directories(d / "mods"); });
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = scratch_dir() / "package.zip";
  if (FILE* f = std::fopen(archive.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  const fs::path root = scratch_dir() / "mods";
  ModPackageManager manager(root);
  manager.modpkg_set_root(root);
  std::string id, version, error;
  std::error_code ec;
  if (manager.modpkg_install_zip(archive, &id, &version, &error)) {
    const ModPackage* p = manager.modpkg_find_version(id, version);
    check(p && p->folder == manager.modpkg_store_installed() / id / version && fs::is_directory(p->folder));
  } else {
    check(!error.empty());
  }
  check(!fs::exists(root / ".staging", ec) || fs::is_empty(root / ".staging", ec));
  // Everything an install wrote lies under the mods root; start each run afresh.
  for (const auto& e : fs::directory_iterator(scratch_dir(), ec)) check(e.path() == archive || e.path() == root);
  fs::remove_all(root / "installed", ec);
  return 0;
}
