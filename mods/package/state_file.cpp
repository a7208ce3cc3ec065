// state.toml: the player's package selection, read into the manager and
// published back whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <toml.hpp>

#include "config/cfg_readers.h"
#include "mods/package/mod_package.h"
#include "platform/user_file.h"

namespace QuillruneV4 {

namespace {

namespace fs = std::filesystem;

// Not derived from std::exception, so modpkg_load_state catches it in a handler of its own, beside
// the one for errors thrown by the TOML library.
struct StateFailure {
  std::string message;
};
[[noreturn]] void fail(std::string message) {
  throw StateFailure{std::move(message)};
}

// Returns null for an absent key, so optional keys can be tested without an exception. The pointer
// aims into the table and is valid as long as the parsed document lives. A value that is not a
// table makes as_table() throw.
const toml::value* find(const toml::value& table, const char* key) {
  const toml::table& t = table.as_table();
  const auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

// Option values as the text form every selection keeps.
std::map<std::string, std::string> read_values(const toml::value& v, const char* message) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.as_table()) {
    if (value.is_boolean()) {
      out[key] = value.as_boolean() ? "true" : "false";
    } else if (value.is_integer()) {
      out[key] = std::to_string(value.as_integer());
    } else if (value.is_string()) {
      out[key] = value.as_string().str;
    } else {
      fail(message);
    }
  }
  return out;
}

}  // namespace

// Both maps are emptied first, so nothing from an earlier load mixes with the new file. A missing
// state.toml counts as an empty selection and returns true. Each failure inside the try block is
// thrown, then turned at the bottom into one message led by the file path.
bool ModPackageManager::modpkg_load_state(std::string* error) {
  selections.clear();
  sources.clear();
  const fs::path path = root / "state.toml";
  // Left by a run killed while it saved the selection.
  user_file_remove_stale_temp(root / "state.toml.tmp");
  std::string message;
  try {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    // symlink_status may report a missing file through ec as well, so that one code is let through
    // to the exists test below. Other errors, such as a denied folder, must not pass for an empty
    // selection.
    if (ec && ec != std::errc::no_such_file_or_directory) fail(ec.message());
    if (!fs::exists(st)) return true;
    const UserFile file = user_file_read(path, kUserTextFileMaxBytes);
    if (file.status != UserFileStatus::ok) fail(file.message);
    const toml::value doc = cfg_parse_toml_text(file.data, path.string());
    // toml::find throws when the key is absent or has another type, so a file without
    // format_version is refused by the std::exception handler.
    const int64_t format = toml::find<int64_t>(doc, "format_version");
    if (format != 1 && format != 2) fail("unsupported state format_version");
    if (const toml::value* s = find(doc, "sources")) {
      for (const auto& [key, value] : s->as_table()) {
        if (!modpkg_valid_id(key) || !value.is_string()) fail("invalid shared source binding");
        sources[key] = fs::path(value.as_string().str);
      }
    }
    if (const toml::value* list = find(doc, "package")) {
      for (const toml::value& e : list->as_array()) {
        const std::string id = toml::find<std::string>(e, "id");
        if (!modpkg_valid_id(id)) fail("invalid state package id");
        ModSelection sel;
        const toml::value* enabled = find(e, "enabled");
        // A missing or non-boolean "enabled" reads as false here, while a feature entry below must
        // carry a boolean or the load fails. modpkg_state_text relies on this leniency, since it
        // leaves the key out for some packages.
        sel.enabled = enabled && enabled->is_boolean() && enabled->as_boolean();
        const toml::value* version = find(e, "version");
        if (version && version->is_string()) sel.version = version->as_string().str;
        if (const toml::value* values = find(e, "values"))
          sel.values = read_values(*values, "state option values must be scalar");
        // This assigns the whole selection, so the package list has to be read before the feature
        // list: run later, it would wipe the features already stored under the id. If an id is
        // listed twice, the later entry wins.
        selections[id] = std::move(sel);
      }
    }
    // Feature entries are read from format 2 alone; in a format 1 file a "feature" list is
    // ignored.
    if (format == 2) {
      if (const toml::value* list = find(doc, "feature")) {
        for (const toml::value& e : list->as_array()) {
          const std::string package_id = toml::find<std::string>(e, "package_id");
          const std::string id = toml::find<std::string>(e, "id");
          if (!modpkg_valid_id(package_id) || !modpkg_valid_id(id)) fail("invalid state feature identity");
          ModFeatureSelection fsel;
          fsel.enabled = toml::find<bool>(e, "enabled");
          fsel.enabled_set = true;
          if (const toml::value* values = find(e, "values"))
            fsel.values = read_values(*values, "state feature option values must be scalar");
          if (const toml::value* resources = find(e, "resources")) {
            for (const auto& [key, value] : resources->as_table()) {
              if (!modpkg_valid_id(key)) fail("invalid state feature resource id");
              if (!value.is_string()) fail("state feature resource paths must be strings");
              fsel.resources[key] = value.as_string().str;
            }
          }
          // operator[] creates the package selection if no [[package]] entry named it, so a
          // feature may refer to a package the list lacks.
          selections[package_id].features[id] = std::move(fsel);
        }
      }
    }
    return true;
  } catch (const StateFailure& f) {
    message = f.message;
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (error) *error = path.string() + ": " + message;
  return false;
}

// Builds the complete format 2 text, whatever format was loaded. Order matters in TOML: a
// [package.values] or [feature.values] header belongs to the latest [[package]] or [[feature]]
// above it, so each must directly follow its entry.
std::string ModPackageManager::modpkg_state_text() const {
  std::string out = "format_version = 2\n";
  auto pair = [&](const std::string& key, const std::string& value) {
    out += modpkg_toml_quote(key) + " = " + modpkg_toml_quote(value) + "\n";
  };
  if (!sources.empty()) {
    out += "\n[sources]\n";
    for (const auto& [id, path] : sources) pair(id, path.string());
  }
  for (const auto& [id, sel] : selections) {
    out += "\n[[package]]\nid = " + modpkg_toml_quote(id) + "\n";
    if (!sel.version.empty()) out += "version = " + modpkg_toml_quote(sel.version) + "\n";
    const ModPackage* version = modpkg_find_version(id, sel.version);
    // Package-level "enabled" and values are written just for a version that is found and
    // implicit. For other packages the entry holds the id and perhaps the version, and their
    // choices go out through the feature entries below.
    if (version && modpkg_is_implicit_package(*version)) {
      out += std::string("enabled = ") + (sel.enabled ? "true" : "false") + "\n";
      if (!sel.values.empty()) {
        out += "[package.values]\n";
        for (const auto& [k, v] : sel.values) pair(k, v);
      }
    }
  }
  for (const auto& [id, sel] : selections) {
    const ModPackage* version = modpkg_find_version(id, sel.version);
    for (const auto& [feature, fsel] : sel.features) {
      bool enabled = fsel.enabled;
      // Without an explicit choice the manifest default is written. Because loading sets
      // enabled_set, that default becomes a fixed choice after one save and load. If the version
      // or the feature is not found, the stored flag is used.
      if (!fsel.enabled_set && version)
        if (const ModFeature* f = modpkg_find_feature(*version, feature)) enabled = f->default_enabled;
      out += "\n[[feature]]\npackage_id = " + modpkg_toml_quote(id) + "\nid = " + modpkg_toml_quote(feature) +
             "\nenabled = " + (enabled ? "true" : "false") + "\n";
      if (!fsel.values.empty()) {
        out += "[feature.values]\n";
        for (const auto& [k, v] : fsel.values) pair(k, v);
      }
      if (!fsel.resources.empty()) {
        out += "[feature.resources]\n";
        for (const auto& [k, v] : fsel.resources) pair(k, v);
      }
    }
  }
  return out;
}

bool ModPackageManager::modpkg_save_state(std::string* error) const {
  auto failed = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return failed("cannot create mods directory: " + ec.message());
  const fs::path temp = root / "state.toml.tmp";
  const fs::path path = root / "state.toml";
  const std::string text = modpkg_state_text();
  // Never through a link someone left at the temporary name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return failed("cannot write " + temp.string());
  bool ok = true;
  // write may take fewer bytes than asked, so the loop continues from what is done: after 4096 of
  // 6000 bytes the next call offers 1904. An interrupted call is repeated, and a result of zero
  // counts as failure, which keeps the loop from spinning.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The call stands before "&& ok" so that it runs even after a failed write; the same holds for
  // close, which would otherwise leak the descriptor. Syncing before the rename keeps a crash from
  // publishing a name whose data had not reached the disk.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return failed("cannot finish " + temp.string());
  // One rename replaces the old file atomically. Deleting the old file to
  // retry would lose the selection if the retry failed too.
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return failed(std::string("cannot publish state: ") + std::strerror(errno));
  return true;
}

}  // namespace QuillruneV4
