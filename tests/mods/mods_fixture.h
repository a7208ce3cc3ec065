/*
 * Builds package manifests as TOML text and writes them into a scratch folder that a package
 * manager can scan. The table helpers return text that starts with a newline and its own table
 * header, so a test joins them with + into a body. manifest_text puts the package header in front
 * of that body, and ModsRoot stores the result under store, id and version. Packages have to be
 * added before scanned() is called, because the manager it returns knows what was on disk at that
 * moment.
 */
#pragma once
// A mods root in a scratch folder, with helpers that write package versions
// into its stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mods/package/mod_package.h"
#include "support/test_support.h"

namespace modstest {

// A feature-style manifest of one package version; `body` holds its
// [[feature]], [[option]] and other tables.
inline std::string manifest_text(const std::string& id, const std::string& version, const std::string& body,
                                 int format = 9) {
  // The body follows the [[target]] table, so it must open with a table header of its own; a bare
  // key would become part of the target.
  return "format_version = " + std::to_string(format) + "\nid = \"" + id + "\"\nversion = \"" + version +
         "\"\nname = \"" + id + "\"\n\n[[target]]\ngame_id = \"QRDM-00001\"\n" + body;
}

inline std::string feature(const std::string& id, bool default_enabled = false, const std::string& extra = "") {
  // extra is appended inside this feature's table, so plain keys in it belong to the feature.
  return "\n[[feature]]\nid = \"" + id + "\"\nname = \"" + id +
         " name\"\ndefault_enabled = " + (default_enabled ? "true" : "false") + "\n" + extra;
}

inline std::string requires_feature(const std::string& feature, const std::string& required,
                                    const std::string& option = "", const std::string& value = "") {
  std::string t = "\n[[constraint]]\nfeature = \"" + feature +
                  "\"\nkind = \"requires_feature\"\nrequires_feature = \"" + required + "\"\n";
  // The option and its value are written as a pair, and an empty option leaves both out.
  if (!option.empty()) t += "requires_option = \"" + option + "\"\nrequires_value = \"" + value + "\"\n";
  return t;
}

inline std::string choice_option(const std::string& feature, const std::string& id, const std::string& def) {
  // The choices are fixed to "fast" and "slow", and def is written without checking that it is one
  // of them.
  return "\n[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
         " label\"\ntype = \"choice\"\ndefault = \"" + def +
         "\"\nchoices = [{ value = \"fast\", label = \"Fast\" }, { value = \"slow\", label = \"Slow\" }]\n";
}

inline std::string requirement(const std::string& feature, const std::string& package, const std::string& required,
                               const std::string& extra = "") {
  // extra adds keys to this same table, such as a version range or a when_option and when_value
  // pair.
  return "\n[[requirement]]\nfeature = \"" + feature + "\"\npackage = \"" + package + "\"\nrequires_feature = \"" +
         required + "\"\n" + extra;
}

// Owns the scratch folder through dir_, so managers and paths made from it are of use only while
// this object lives.
class ModsRoot {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  // Writes <store>/<id>/<version>/manifest.toml and answers the manifest path.
  std::filesystem::path add(const std::string& store, const std::string& id, const std::string& version,
                            const std::string& text) const {
    const std::filesystem::path folder = dir_ / store / id / version;
    std::filesystem::create_directories(folder);
    qrtest::write_text(folder / "manifest.toml", text);
    return folder / "manifest.toml";
  }
  std::filesystem::path add(const std::string& id, const std::string& version, const std::string& body) const {
    // The three-argument form targets the "installed" store and wraps a body; the four-argument
    // form takes the finished manifest text.
    return add("installed", id, version, manifest_text(id, version, body));
  }

  // A manager over this root with its stores scanned.
  QuillruneV4::ModPackageManager scanned() const {
    // Each call starts a new manager without earlier selections, which also makes it a way to test
    // what survives on disk.
    QuillruneV4::ModPackageManager m;
    m.modpkg_set_root(root());
    std::string error;
    // A failed scan is recorded and the manager returned all the same, as gtest's fatal assertions
    // cannot be used in a function that returns a value.
    if (!m.modpkg_scan(&error)) ADD_FAILURE() << error;
    return m;
  }

 private:
  qrtest::TempDir dir_;
};

// A guarded write of a resolved plan, as package "p", feature "f" would ask.
inline QuillruneV4::ModPlanWrite write_of(uint32_t target, uint64_t address, std::vector<uint8_t> expected,
                                          std::vector<uint8_t> replace) {
  QuillruneV4::ModPlanWrite w;
  w.target = target;
  w.address = address;
  w.expected = std::move(expected);
  w.replacement = std::move(replace);
  w.package_id = "p";
  w.feature_id = "f";
  return w;
}

}  // namespace modstest
