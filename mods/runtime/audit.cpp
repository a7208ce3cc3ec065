// The plug-in audit: which plug-in ids the manifests under some folders
// declare, so that code registered under an id nobody declares shows up.
#include <set>
#include <system_error>

#include "mods/mod_audit.h"
#include "mods/package/mod_package.h"

namespace fs = std::filesystem;

// Searches each folder and its subfolders for manifest.toml. Failures are gathered in errors and
// the audit goes on, so one bad manifest or folder does not hide the others.
ModAuditResult mod_audit_plugins(const std::vector<std::string>& folders) {
  ModAuditResult result;
  // The set drops an id declared twice and gives declared_ids its sorted order.
  std::set<std::string> declared;
  const QuillruneV4::ModPackageManager reader;
  for (const std::string& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      result.errors.push_back(folder + ": not a directory");
      continue;
    }
    fs::recursive_directory_iterator it(folder, ec), end;
    // Errors arrive in ec instead of as exceptions. One ends the walk of this folder only, and is
    // reported after the loop.
    for (; !ec && it != end; it.increment(ec)) {
      const bool regular = it->is_regular_file(ec);
      if (ec) break;
      if (!regular || it->path().filename() != "manifest.toml") continue;
      QuillruneV4::ModPackage package;
      std::string error;
      if (!reader.read_manifest(it->path(), package, &error)) {
        result.errors.push_back(it->path().string() + ": " + error);
        continue;
      }
      // Counts only manifests that were read, not those listed in errors.
      ++result.manifests;
      for (const QuillruneV4::ModPluginDecl& p : package.plugins) declared.insert(p.id);
    }
    if (ec) result.errors.push_back(folder + ": " + ec.message());
  }
  result.declared_ids.assign(declared.begin(), declared.end());
  return result;
}
