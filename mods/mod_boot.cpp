// Boot activation: the package manager of the run, its stores and the
// player's selection, read once before the guest starts.
#include <cstdio>

#include "mods/mod_startup.h"
#include "mods/package/mod_package.h"

namespace {
bool g_activated = false;
}

// Built on the first call and shared by each later one, so it exists even for a caller that runs
// during static initialisation.
QuillruneV4::ModPackageManager& mod_package_manager() {
  static QuillruneV4::ModPackageManager manager;
  return manager;
}

bool mod_boot_activated() {
  return g_activated;
}

bool mod_boot_activate(const std::filesystem::path& mods_root, const std::string& game_id, uint32_t entry_pc,
                       const std::filesystem::path& exe, std::string* error) {
  (void)game_id;
  (void)entry_pc;
  (void)exe;
  QuillruneV4::ModPackageManager& manager = mod_package_manager();
  // Cleared first, so a repeated activation that fails does not keep reporting the earlier
  // success.
  g_activated = false;
  manager.modpkg_set_root({});
  manager.modpkg_set_root(mods_root);
  std::string message;
  // The saved state is loaded only after a successful scan; either failure hands its reason out
  // through message.
  if (!manager.modpkg_scan(&message) || !manager.modpkg_load_state(&message)) {
    if (error) *error = message;
    return false;
  }
  // Ignored manifests and uncatalogued selections are only reported; neither makes activation
  // fail.
  for (const std::string& m : manager.messages)
    std::fprintf(stderr, "quillrune: mod manifest ignored: %s\n", m.c_str());
  for (const std::string& id : manager.modpkg_uncatalogued_selections())
    std::printf("quillrune: mod selection kept but inactive: %s is not in this build's mod catalog\n", id.c_str());
  g_activated = true;
  return true;
}
