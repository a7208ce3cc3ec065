// The package stores under the mods root and the catalog read from them.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "mods/package/mod_package.h"
#include "platform/thread_start.h"

namespace QuillruneV4 {

namespace {

namespace fs = std::filesystem;

// The sub-folders of folder in name order (links followed), or false with the
// system's error when the listing cannot be opened.
bool list_folders(const fs::path& folder, std::vector<fs::path>& out, std::error_code& ec) {
  out.clear();
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) out.push_back(it->path());
  }
  if (ec) return false;
  std::sort(out.begin(), out.end());
  return true;
}

bool exists_now(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

ModPackageManager::ModPackageManager(fs::path root_path) : root(std::move(root_path)) {}

void ModPackageManager::modpkg_set_root(const fs::path& path) {
  root = path;
  catalog.clear();
  selections.clear();
  sources.clear();
}

fs::path ModPackageManager::modpkg_store_bundled() const {
  return root / "bundled";
}

fs::path ModPackageManager::modpkg_store_installed() const {
  return root / "installed";
}

bool ModPackageManager::modpkg_scan(std::string* error) {
  catalog.clear();
  messages.clear();
  modpkg_migrate_catalog();
  if (!modpkg_scan_store(modpkg_store_bundled(), ModStore::bundled, error)) return false;
  return modpkg_scan_store(modpkg_store_installed(), ModStore::installed, error);
}

void ModPackageManager::modpkg_migrate_catalog() {
  const fs::path legacy = root / "packages";
  std::error_code ec;
  if (!fs::exists(legacy, ec) || ec) return;
  const fs::path installed = modpkg_store_installed();
  int failures = 0;
  bool listing_failed = false;
  std::vector<fs::path> ids;
  if (!list_folders(legacy, ids, ec)) listing_failed = true;
  for (const fs::path& id_dir : ids) {
    std::vector<fs::path> versions;
    if (!list_folders(id_dir, versions, ec)) {
      listing_failed = true;
      break;
    }
    const std::string id = id_dir.filename().string();
    for (const fs::path& from : versions) {
      const std::string version = from.filename().string();
      if (exists_now(modpkg_store_bundled() / id / version) || exists_now(installed / id / version)) {
        remove_tree(from);
        continue;
      }
      std::error_code step;
      fs::create_directories(installed / id, step);
      if (step) {
        ++failures;
        continue;
      }
      const fs::path to = installed / id / version;
      fs::rename(from, to, step);
      if (!step) continue;
      // Across file systems a rename cannot move the folder. The copy goes to
      // a hidden name first: a half-made copy under the real name would look
      // installed to the next migration, which would then delete the original.
      const fs::path partial = installed / id / ("." + version + ".partial");
      remove_tree(partial);
      fs::copy(from, partial, fs::copy_options::recursive, step);
      if (!step) fs::rename(partial, to, step);
      if (step) {
        remove_tree(partial);
        ++failures;
        continue;
      }
      remove_tree(from);
    }
  }
  if (failures != 0 || listing_failed) {
    messages.push_back(legacy.string() + ": could not migrate " + std::to_string(failures) + " package version(s) to " +
                       installed.string() + "; the old catalog was left in place");
    return;
  }
  remove_tree(legacy);
}

bool ModPackageManager::modpkg_scan_store(const fs::path& folder, ModStore store, std::string* error) {
  std::error_code ec;
  if (!fs::exists(folder, ec) || ec) return true;
  // Every manifest of the store in listing order, up to a listing that fails.
  struct Found {
    fs::path id_dir, version_dir, manifest;
    ModPackage package;
    std::string message;
    bool read = false;
  };
  std::vector<Found> found;
  bool listing_failed = false;
  std::vector<fs::path> ids;
  if (!list_folders(folder, ids, ec)) listing_failed = true;
  for (const fs::path& id_dir : ids) {
    std::vector<fs::path> versions;
    if (!list_folders(id_dir, versions, ec)) {
      listing_failed = true;
      break;
    }
    for (const fs::path& version_dir : versions) {
      fs::path manifest = version_dir / "manifest.toml";
      std::error_code st;
      if (!fs::exists(fs::symlink_status(manifest, st)) || st) continue;
      found.push_back(Found{id_dir, version_dir, std::move(manifest), {}, {}, false});
    }
  }
  // Reading and validating a manifest is most of a scan's cost and each one
  // stands alone, so they are read side by side; the results are taken in
  // listing order below, so messages and the catalog come out as read one
  // after another.
  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (size_t i; (i = next.fetch_add(1)) < found.size();)
      found[i].read = read_manifest(found[i].manifest, found[i].package, &found[i].message);
  };
  const size_t helpers = std::min<size_t>({found.size() / 4, std::max(1u, std::thread::hardware_concurrency()) - 1, 7});
  std::vector<std::thread> threads;
  for (size_t t = 0; t < helpers; ++t) {
    try {
      threads.push_back(thread_start(reader));
    } catch (const std::system_error&) {
      break;  // the calling thread reads what is left
    }
  }
  reader();
  for (std::thread& t : threads) t.join();
  for (Found& f : found) {
    if (!f.read) {
      messages.push_back(f.manifest.string() + ": " + f.message);
      continue;
    }
    ModPackage& package = f.package;
    if (f.id_dir.filename().string() != package.id || f.version_dir.filename().string() != package.version) {
      messages.push_back(f.manifest.string() + ": package path does not match manifest id/version");
      continue;
    }
    if (!include_developer_channel && !modpkg_strip_developer_features(package)) continue;
    package.store = store;
    catalog[package.id][package.version] = std::move(package);
  }
  if (listing_failed) {
    if (error) *error = "cannot scan packages: " + ec.message();
    return false;
  }
  return true;
}

const ModPackage* ModPackageManager::modpkg_find_version(const std::string& id, const std::string& version) const {
  const auto it = catalog.find(id);
  if (it == catalog.end() || it->second.empty()) return nullptr;
  if (!version.empty()) {
    const auto v = it->second.find(version);
    return v == it->second.end() ? nullptr : &v->second;
  }
  const ModPackage* best = nullptr;
  for (const auto& [text, package] : it->second)
    if (!best || modpkg_compare_versions(text, best->version) > 0) best = &package;
  return best;
}

}  // namespace QuillruneV4
