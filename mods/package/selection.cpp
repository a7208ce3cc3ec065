// The player's selection: the one feature-enabled rule, option value text and
// constraint test, the operations that edit the selection all or nothing, and
// the validation that switches on what cross-package requirements need.
#include <tuple>

#include "mods/package/mod_package.h"

namespace QuillruneV4 {

namespace {

namespace fs = std::filesystem;

// Shared fallback for ids without a stored selection. selection_in hands it out by reference, so
// it has to outlive its callers, which a local object could not do.
const ModSelection kEmptySelection{};

// The result refers either into the map or to kEmptySelection, and a lookup adds no entry for an
// unknown id. A caller that wants to edit copies it first.
const ModSelection& selection_in(const ModSelectionMap& map, const std::string& id) {
  const auto it = map.find(id);
  return it == map.end() ? kEmptySelection : it->second;
}

// The wanted kind of a resource path: a folder for the folder formats.
bool path_is_kind(const fs::path& path, const std::string& format) {
  // The error_code overload keeps an unreadable path from throwing; such a path counts as the
  // wrong kind. fs::status follows symbolic links, so a link is judged by its target.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) return false;
  return format == "folder" || format == "directory" ? fs::is_directory(st) : fs::is_regular_file(st);
}

// True when every byte is part of a well-formed UTF-8 sequence.
bool valid_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0x41 is 1, 0xC3 >> 5 is 6 so 2, 0xE2 >> 4 is 14 so
    // 3, 0xF0 >> 3 is 30 so 4. A stray continuation byte such as 0x80 matches none of these and
    // gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Rejecting a sequence cut off by the end of the text here also keeps the loop below from
    // reading past the string.
    if (n == 0 || i + n > text.size()) return false;
    // Continuation bytes have the form 10xxxxxx, so their top two bits shifted down must equal 2.
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Null covers three cases: an unknown feature, an implicit one, whose state lives on the package
// selection itself, and one without a stored entry. The pointer refers into selection and is valid
// only as long as that entry exists.
const ModFeatureSelection* modpkg_feature_selection(const ModPackage& version, const ModSelection& selection,
                                                    const std::string& feature) {
  const ModFeature* f = modpkg_find_feature(version, feature);
  if (!f || f->implicit) return nullptr;
  const auto it = selection.features.find(feature);
  return it == selection.features.end() ? nullptr : &it->second;
}

// An implicit feature follows the package's own switch. Any other feature uses the player's
// explicit choice if there is one, and its default otherwise.
bool modpkg_feature_enabled(const ModPackage&, const ModSelection& selection, const ModFeature& feature) {
  if (feature.implicit) return selection.enabled;
  // The feature is in hand: only the selection is looked up, so a pass over
  // every feature of a package stays one pass.
  const auto it = selection.features.find(feature.id);
  const ModFeatureSelection* fs = it == selection.features.end() ? nullptr : &it->second;
  // An entry can exist without an on/off choice, for example when it was created to hold an option
  // value. The enabled field therefore counts only with enabled_set, and code that switches a
  // feature must write both.
  return fs && fs->enabled_set ? fs->enabled : feature.default_enabled;
}

// Looks for a stored value first, then the option's default, and returns an empty string for an
// unknown option. Stored values of an implicit feature sit directly on the selection, those of
// other features in their own entry. The stored text is returned without being validated again.
std::string modpkg_effective_option(const ModPackage& version, const ModSelection& selection,
                                    const std::string& feature, const std::string& option) {
  if (const ModFeature* f = modpkg_find_feature(version, feature)) {
    if (f->implicit) {
      const auto it = selection.values.find(option);
      if (it != selection.values.end()) return it->second;
    } else if (const auto fs = selection.features.find(feature); fs != selection.features.end()) {
      const auto it = fs->second.values.find(option);
      if (it != fs->second.values.end()) return it->second;
    }
  }
  const ModOption* o = modpkg_find_option(version.options, feature, option);
  return o ? o->default_value : std::string();
}

// A constraint binds only while the feature that owns it is enabled; with an unknown or disabled
// owner it counts as satisfied. error is written only on failure, so a caller's earlier text
// survives a success.
bool runtime_constraint_satisfied(const ModPackage& version, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* error) {
  const ModFeature* owner = modpkg_find_feature(version, constraint.feature);
  if (!owner || !modpkg_feature_enabled(version, selection, *owner)) return true;
  std::string message;
  bool ok = false;
  if (constraint.kind == ModConstraintKind::ordered_integer) {
    // The integer check reads option values through this callback, so it sees defaults for options
    // the player has not set.
    const auto reader = [&](const std::string& id) {
      return modpkg_effective_option(version, selection, constraint.feature, id);
    };
    ok = modpkg_check_integer_constraint(version, constraint, reader, &message);
  } else if (constraint.kind == ModConstraintKind::requires_feature) {
    const std::string& r = constraint.requires_feature;
    const ModFeature* required = modpkg_find_feature(version, r);
    const std::string name = required && !required->name.empty() ? required->name : r;
    if (required && modpkg_feature_enabled(version, selection, *required)) {
      // The required value is compared as exact text, so "1" and "01" differ. An option the player
      // has not touched can satisfy the requirement through its default.
      ok = constraint.requires_option.empty() ||
           modpkg_effective_option(version, selection, r, constraint.requires_option) == constraint.requires_value;
      if (!ok) {
        const ModOption* o = modpkg_find_option(version.options, r, constraint.requires_option);
        const std::string label = o && !o->label.empty() ? o->label : constraint.requires_option;
        message = "requires " + name + " " + label + " = " + constraint.requires_value;
      }
    } else {
      message = "requires " + name + " to be enabled";
    }
  } else {
    // An unknown kind leaves ok false, so an enabled feature with a constraint that cannot be
    // evaluated is refused and not silently accepted.
    message = "unsupported constraint kind";
  }
  if (!ok && error) *error = message;
  return ok;
}

// Walks the requires_feature constraints depth first and switches on what the feature needs,
// directly or through other features. The feature itself is left to the caller to enable. working
// is edited in place and may be half changed on failure, so pass a copy that can be dropped.
bool modpkg_feature_requirements(const ModPackage& version, ModSelection& working, const std::string& feature,
                                 std::set<std::string>& in_progress, std::string* error) {
  // in_progress holds the features on the current recursion path and ends cycles. If A requires B
  // and B requires A, the walk from A enables B, then A, and the second visit to A returns here.
  if (!in_progress.insert(feature).second) return true;
  for (const ModConstraint& c : version.constraints) {
    if (c.kind != ModConstraintKind::requires_feature || c.feature != feature) continue;
    const ModFeature* required = modpkg_find_feature(version, c.requires_feature);
    // An implicit feature has no entry of its own to switch on, so it cannot be the target of a
    // requirement.
    if (!required || required->implicit) {
      if (error) *error = feature + ": has an invalid feature requirement";
      in_progress.erase(feature);
      return false;
    }
    ModFeatureSelection& entry = working.features[c.requires_feature];
    entry.enabled = true;
    entry.enabled_set = true;
    // A required option value replaces the player's stored one. If two requirements want different
    // values for the same option, the last write stays and the constraint check in commit_working
    // then finds the mismatch.
    if (!c.requires_option.empty()) entry.values[c.requires_option] = c.requires_value;
    if (!modpkg_feature_requirements(version, working, c.requires_feature, in_progress, error)) {
      in_progress.erase(feature);
      return false;
    }
  }
  // Taking the feature off the path again lets another branch walk it anew; only a feature still
  // being walked is skipped.
  in_progress.erase(feature);
  return true;
}

// Switches off features whose requirements no longer hold, until a pass changes nothing. The loop
// ends because a change only ever turns a feature off. With C requiring B and B requiring A,
// listed in that order, disabling A turns off B in the first pass and C in the second; the third
// finds nothing to do.
void modpkg_disable_unsatisfied(const ModPackage& version, ModSelection& working) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (const ModConstraint& c : version.constraints) {
      // Other constraint kinds are not repaired by disabling anything. A broken integer order
      // stays in working, and modpkg_check_constraints refuses the edit.
      if (c.kind != ModConstraintKind::requires_feature) continue;
      const ModFeature* owner = modpkg_find_feature(version, c.feature);
      // An implicit owner is skipped because writing a feature entry would not change its state,
      // which comes from selection.enabled; the loop would then repeat forever.
      if (!owner || owner->implicit || !modpkg_feature_enabled(version, working, *owner)) continue;
      if (runtime_constraint_satisfied(version, working, c, nullptr)) continue;
      ModFeatureSelection& entry = working.features[c.feature];
      entry.enabled = false;
      entry.enabled_set = true;
      changed = true;
    }
  }
}

// Stops at the first constraint that fails, in the package's own order, and reports just that one.
// Both output pointers may be null and are left alone on success.
bool modpkg_check_constraints(const ModPackage& version, const ModSelection& selection, std::string* failing_feature,
                              std::string* message) {
  for (const ModConstraint& c : version.constraints) {
    std::string text;
    if (runtime_constraint_satisfied(version, selection, c, &text)) continue;
    if (failing_feature) *failing_feature = c.feature;
    if (message) *message = text;
    return false;
  }
  return true;
}

// Conditions are joined by "and", compared as text against effective values, so defaults take
// part. An empty map matches.
bool modpkg_options_match(const ModPackage& version, const ModSelection& selection, const std::string& feature,
                          const ModConditionMap& conditions) {
  for (const auto& [option, value] : conditions)
    if (modpkg_effective_option(version, selection, feature, option) != value) return false;
  return true;
}

// Prefers the path the player picked, then the package's default. An empty path means that neither
// is available. The picked path is returned without looking at the disk again, while the default
// must exist, be of the right kind and stay within the package folder.
fs::path modpkg_feature_resource_path(const ModPackage& version, const ModSelection& selection,
                                      const std::string& feature, const std::string& resource) {
  const ModFeature* f = modpkg_find_feature(version, feature);
  if (!f || f->implicit) return {};
  if (const auto fs_it = selection.features.find(feature); fs_it != selection.features.end()) {
    const auto it = fs_it->second.resources.find(resource);
    if (it != fs_it->second.resources.end() && !it->second.empty()) return fs::path(it->second);
  }
  const ModResource* r = modpkg_find_resource(version.resources, feature, resource);
  if (!r || r->default_path.empty() || version.folder.empty()) return {};
  const fs::path joined = modpkg_join_relative(version.folder, r->default_path);
  if (!path_is_kind(joined, r->format)) return {};
  std::error_code ec;
  // Both paths are made canonical before they are compared. Otherwise a link inside the package
  // that leads elsewhere would look as if it lay inside.
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec) return {};
  const fs::path folder = fs::canonical(version.folder, ec);
  if (ec) return {};
  // After links are resolved the default must still lie inside the package.
  const fs::path relative = canonical.lexically_relative(folder);
  if (relative.empty() || relative.has_root_name() || relative.has_root_directory()) return {};
  // With the package at /mods/a and a default that resolves to /mods/b/x, the relative path is
  // ../b/x and is rejected here.
  if (*relative.begin() == "..") return {};
  return joined;
}

// Builds one text for both lists, and either list may be null. The conflict also carries the ids
// separately, with a key made from the required package and feature, so different owners of the
// same requirement share that key.
void modpkg_requirement_message(std::vector<std::string>* messages, std::vector<ModPlanConflict>* conflicts,
                                const std::string& owner_id, const ModRequirement& requirement,
                                const std::string& reason) {
  const std::string message = owner_id + "/" + requirement.feature + " requires " + requirement.package + "/" +
                              requirement.requires_feature + ", but " + reason;
  if (messages) messages->push_back(message);
  if (conflicts)
    conflicts->push_back(
        ModPlanConflict{message, "requirement:" + requirement.package + "/" + requirement.requires_feature, owner_id,
                        requirement.feature, requirement.package, requirement.requires_feature});
}

// ---- Manager operations ----

const ModSelection& ModPackageManager::stored_selection(const std::string& id) const {
  // May return the shared empty selection, so a missing entry reads like an untouched package.
  return selection_in(selections, id);
}

// Null means the package or its selected version cannot be found. The pointer refers to package
// data held elsewhere; do not keep it across modpkg_remove_version.
const ModPackage* ModPackageManager::modpkg_selection_of(const std::string& id) const {
  return modpkg_find_version(id, stored_selection(id).version);
}

// Changes only the version. The enabled flag, option values and feature entries already stored for
// the package stay as they are.
bool ModPackageManager::modpkg_select_version(const std::string& id, const std::string& version, std::string* error) {
  const auto it = catalog.find(id);
  if (version.empty() || it == catalog.end() || !it->second.count(version)) {
    if (error) *error = "package version is not installed";
    return false;
  }
  selections[id].version = version;
  return true;
}

bool ModPackageManager::modpkg_enable_package(const std::string& id, bool enabled, std::string* error) {
  // The first check that fails sets the message, and a null message means the edit may go ahead.
  // The order matters: modpkg_is_implicit_package dereferences version, so the null test comes
  // before it.
  const char* message = nullptr;
  const ModPackage* version = modpkg_selection_of(id);
  if (!catalog.count(id)) {
    message = "package is not installed";
  } else if (!version) {
    message = "package/version is not installed";
  } else if (!modpkg_is_implicit_package(*version)) {
    message = "feature-style packages must be enabled per feature";
  }
  if (message) {
    if (error) *error = message;
    return false;
  }
  // operator[] creates the entry if this is the first edit of the package, which is why it comes
  // after the checks.
  selections[id].enabled = enabled;
  return true;
}

bool ModPackageManager::modpkg_set_package_option(const std::string& id, const std::string& option,
                                                  const std::string& value, std::string* error) {
  const char* message = nullptr;
  const ModPackage* version = modpkg_selection_of(id);
  // Options of an implicit package are looked up under the feature id "legacy", yet their values
  // are stored on the selection itself, where modpkg_effective_option reads them.
  const ModOption* o = version ? modpkg_find_option(version->options, "legacy", option) : nullptr;
  if (!version) {
    message = "package/version is not installed";
  } else if (!modpkg_is_implicit_package(*version)) {
    message = "feature-style package options must name a feature";
  } else if (!o) {
    message = "unknown package option";
  } else if (!modpkg_option_value_valid(*o, value)) {
    message = "invalid option value";
  }
  if (message) {
    if (error) *error = message;
    return false;
  }
  selections[id].values[option] = value;
  return true;
}

// Last step of a feature edit: stores working only if all constraints of the package hold. On
// success working is moved from and must not be used again; on refusal selections is untouched.
// The message names the feature whose constraint failed, which may differ from the one being
// edited.
bool ModPackageManager::commit_working(const std::string& id, const ModPackage& version, ModSelection& working,
                                       const std::string& feature, std::string* error) {
  std::string failing, message;
  if (!modpkg_check_constraints(version, working, &failing, &message)) {
    if (error) *error = id + "/" + (failing.empty() ? feature : failing) + ": " + message;
    return false;
  }
  selections[id] = std::move(working);
  return true;
}

// Enabling pulls in what the feature requires; disabling switches off the features that required
// it. Either way the result passes through commit_working before it is stored.
bool ModPackageManager::modpkg_enable_feature(const std::string& id, const std::string& feature, bool enabled,
                                              std::string* error) {
  const ModPackage* version = modpkg_selection_of(id);
  const ModFeature* f = version ? modpkg_find_feature(*version, feature) : nullptr;
  if (!f || f->implicit) {
    if (error) *error = "unknown package feature";
    return false;
  }
  // The working copy is committed whole or dropped: a refused edit leaves
  // the selection (and the state.toml saved from it) exactly as it was.
  ModSelection working = stored_selection(id);
  if (enabled) {
    std::set<std::string> in_progress;
    if (!modpkg_feature_requirements(*version, working, feature, in_progress, error)) return false;
  }
  ModFeatureSelection& entry = working.features[feature];
  entry.enabled = enabled;
  entry.enabled_set = true;
  // Must run after the entry above is written, since it looks for requirements broken by that
  // change.
  if (!enabled) modpkg_disable_unsatisfied(*version, working);
  return commit_working(id, *version, working, feature, error);
}

// Changing an option can switch other features off. If B requires A with mode = fast, setting mode
// to slow disables B and the edit succeeds; a broken integer constraint refuses the edit instead.
bool ModPackageManager::modpkg_set_feature_option(const std::string& id, const std::string& feature,
                                                  const std::string& option, const std::string& value,
                                                  std::string* error) {
  const ModPackage* version = modpkg_selection_of(id);
  const ModFeature* f = version ? modpkg_find_feature(*version, feature) : nullptr;
  const ModOption* o = f ? modpkg_find_option(version->options, feature, option) : nullptr;
  // A non-null o implies a non-null f, so reading f->implicit is valid here.
  if (!o || f->implicit) {
    if (error) *error = "unknown feature option";
    return false;
  }
  if (!modpkg_option_value_valid(*o, value)) {
    if (error) *error = "invalid feature option value";
    return false;
  }
  ModSelection working = stored_selection(id);
  working.features[feature].values[option] = value;
  modpkg_disable_unsatisfied(*version, working);
  return commit_working(id, *version, working, feature, error);
}

// Checks that the path exists and is of the declared kind, then stores it in one of two places,
// depending on whether the resource names a shared source. Nothing is stored when a check fails.
bool ModPackageManager::modpkg_set_feature_resource(const std::string& id, const std::string& feature,
                                                    const std::string& resource, const fs::path& path,
                                                    std::string* error) {
  auto failed = [&](const char* message) {
    if (error) *error = message;
    return false;
  };
  const ModPackage* version = modpkg_selection_of(id);
  const ModFeature* f = version ? modpkg_find_feature(*version, feature) : nullptr;
  const ModResource* r = f ? modpkg_find_resource(version->resources, feature, resource) : nullptr;
  if (!r || f->implicit) return failed("unknown feature resource");
  if (path.empty()) return failed("resource path is empty");
  const bool folder = r->format == "folder" || r->format == "directory";
  if (!path_is_kind(path, r->format))
    return failed(folder ? "selected resource path is not a directory" : "selected resource path is not a file");
  // state.toml is UTF-8; a path it cannot hold would make the file unreadable
  // at every later start, shared-source bindings included.
  if (!valid_utf8(path.string())) return failed("locale not supported");
  // A shared source is bound once by its name, so resources in any package that name the same
  // source resolve to this path. The package's own selection is not changed.
  if (!r->shared_source.empty()) {
    sources[r->shared_source] = path;
    return true;
  }
  selections[id].features[feature].resources[resource] = path.string();
  return true;
}

// Reports the stored selection only. A feature that is on merely because another package requires
// it counts as disabled here; modpkg_feature_required_only covers that case.
bool ModPackageManager::modpkg_is_feature_enabled(const std::string& id, const std::string& feature) const {
  const ModPackage* version = modpkg_selection_of(id);
  const ModFeature* f = version ? modpkg_find_feature(*version, feature) : nullptr;
  return f && modpkg_feature_enabled(*version, stored_selection(id), *f);
}

const ModFeature* ModPackageManager::modpkg_selected_feature(const std::string& id, const std::string& feature) const {
  const ModPackage* version = modpkg_selection_of(id);
  return version ? modpkg_find_feature(*version, feature) : nullptr;
}

std::string ModPackageManager::modpkg_selected_option(const std::string& id, const std::string& feature,
                                                      const std::string& option) const {
  const ModPackage* version = modpkg_selection_of(id);
  return version ? modpkg_effective_option(*version, stored_selection(id), feature, option) : std::string();
}

// Lists ids with a stored selection but no installed version. A catalog entry without versions
// counts as missing too.
std::vector<std::string> ModPackageManager::modpkg_uncatalogued_selections() const {
  std::vector<std::string> out;
  for (const auto& [id, _] : selections) {
    const auto it = catalog.find(id);
    if (it == catalog.end() || it->second.empty()) out.push_back(id);
  }
  return out;
}

// Works on a copy of the selections and returns it with the required features switched on; the
// stored selections do not change. Requirements that cannot be met are reported and leave the
// target package as it was. Each output pointer may be null.
ModSelectionMap ModPackageManager::modpkg_validate_selection(std::vector<ModPlanActivation>* activations,
                                                             std::vector<ModPlanConflict>* conflicts,
                                                             std::vector<std::string>* messages_out) const {
  ModSelectionMap result = selections;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> processed;
  bool changed = true;
  // Repeats because a feature switched on in one pass can bring requirements of its own, perhaps
  // in a package already visited. It ends because a change needs a new key in processed, and the
  // number of keys is finite.
  while (changed && !catalog.empty()) {
    changed = false;
    for (const auto& entry : catalog) {
      const std::string& id = entry.first;
      const ModPackage* version = modpkg_find_version(id, selection_in(result, id).version);
      if (!version || version->requirements.empty()) continue;
      for (const ModRequirement& req : version->requirements) {
        // Read again for each requirement, since an earlier one may have replaced entries in
        // result.
        const ModSelection& owner_sel = selection_in(result, id);
        const ModFeature* owner = modpkg_find_feature(*version, req.feature);
        if (!owner || !modpkg_feature_enabled(*version, owner_sel, *owner)) continue;
        if (!modpkg_options_match(*version, owner_sel, req.feature, req.conditions)) continue;
        // Marked as handled only after the owner is enabled and the conditions match. A
        // requirement that does not apply yet can thus still be taken up in a later pass, while a
        // reported one is not reported again.
        if (!processed.insert({id, req.feature, req.package, req.requires_feature}).second) continue;
        auto report = [&](const std::string& reason) {
          modpkg_requirement_message(messages_out, conflicts, id, req, reason);
        };
        const auto cat = catalog.find(req.package);
        if (cat == catalog.end() || cat->second.empty()) {
          report("package " + req.package + " is not in this build's mod catalog");
          continue;
        }
        const ModSelection& target_sel = selection_in(result, req.package);
        const ModPackage* target = modpkg_find_version(req.package, target_sel.version);
        if (!target) {
          report("the selected version of " + req.package + " is not installed");
          continue;
        }
        if (!modpkg_version_satisfies(target->version, req.version)) {
          report(req.package + " " + target->version + " does not satisfy " + req.version);
          continue;
        }
        const ModFeature* wanted = modpkg_find_feature(*target, req.requires_feature);
        if (!wanted || wanted->implicit) {
          report(req.package + " " + target->version + " has no feature " + req.requires_feature);
          continue;
        }
        // Already on by choice, by default or through an earlier requirement, so no activation is
        // recorded.
        if (modpkg_feature_enabled(*target, target_sel, *wanted)) continue;
        // Edited as a copy so that a failure in the target's own requirements drops the whole
        // change.
        ModSelection working = target_sel;
        ModFeatureSelection& entry = working.features[req.requires_feature];
        entry.enabled = true;
        entry.enabled_set = true;
        std::set<std::string> in_progress;
        std::string reason;
        if (!modpkg_feature_requirements(*target, working, req.requires_feature, in_progress, &reason)) {
          report(reason);
          continue;
        }
        // Later requirements and passes read result, so they see this activation and can follow it
        // further.
        result[req.package] = std::move(working);
        changed = true;
        if (activations) activations->push_back({req.package, req.requires_feature, id, req.feature});
      }
    }
  }
  return result;
}

// A resource with a shared source takes the bound path first, then the first usable path for that
// source among the selected packages, in catalog order. It does not fall back to a lookup under
// its own feature. Other resources go straight to modpkg_feature_resource_path.
fs::path ModPackageManager::modpkg_resource_path(const std::string& id, const std::string& feature,
                                                 const std::string& resource) const {
  const ModPackage* version = modpkg_selection_of(id);
  if (!version) return {};
  const ModResource* r = modpkg_find_resource(version->resources, feature, resource);
  if (r && !r->shared_source.empty()) {
    if (const auto bound = sources.find(r->shared_source); bound != sources.end()) return bound->second;
    for (const auto& [other_id, _] : catalog) {
      const ModPackage* other = modpkg_selection_of(other_id);
      const auto sel = selections.find(other_id);
      // Packages without a stored selection are passed over, so their default paths do not supply
      // a shared source.
      if (!other || sel == selections.end()) continue;
      for (const ModResource& o : other->resources) {
        if (o.shared_source != r->shared_source) continue;
        fs::path p = modpkg_feature_resource_path(*other, sel->second, o.feature, o.id);
        if (!p.empty()) return p;
      }
    }
    return {};
  }
  return modpkg_feature_resource_path(*version, stored_selection(id), feature, resource);
}

// True when the feature is off in the stored selection but validation switches it on for another
// feature's requirement. Each call runs the full validation, so avoid it in tight loops.
bool ModPackageManager::modpkg_feature_required_only(const std::string& id, const std::string& feature) const {
  if (modpkg_is_feature_enabled(id, feature)) return false;
  std::vector<ModPlanActivation> activations;
  modpkg_validate_selection(&activations, nullptr, nullptr);
  for (const ModPlanActivation& a : activations)
    if (a.package_id == id && a.feature_id == feature) return true;
  return false;
}

// Refuses while the version is in use, then deletes the folder and finally drops the catalog
// entry. Use is judged on the validated selection, so a package that is on only because another
// requires it is protected as well.
bool ModPackageManager::modpkg_remove_version(const std::string& id, const std::string& version, std::string* error) {
  auto failed = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  std::vector<ModPlanActivation> activations;
  const ModSelectionMap effective = modpkg_validate_selection(&activations, nullptr, nullptr);
  auto any_enabled = [](const ModPackage& p, const ModSelection& s) {
    for (const ModFeature& f : p.features)
      if (modpkg_feature_enabled(p, s, f)) return true;
    return false;
  };
  const ModSelection& own = selection_in(effective, id);
  const ModPackage* chosen = modpkg_find_version(id, own.version);
  if (chosen && chosen->version == version && any_enabled(*chosen, own)) {
    // An activation for this package gives the more helpful message, naming the feature that needs
    // it; without one the player's own selection keeps it active.
    for (const ModPlanActivation& a : activations)
      if (a.package_id == id)
        return failed("cannot remove a version required by " + a.required_by_package_id + "/" +
                      a.required_by_feature_id);
    return failed("cannot remove an active package version");
  }
  for (const auto& [other_id, _] : catalog) {
    if (other_id == id) continue;
    const ModSelection& sel = selection_in(effective, other_id);
    const ModPackage* other = modpkg_find_version(other_id, sel.version);
    if (!other || !any_enabled(*other, sel)) continue;
    // Compares the version being removed with the dependency's range. A dependency that this
    // version does not satisfy does not block the removal.
    for (const ModDependency& d : other->dependencies)
      if (d.id == id && modpkg_version_satisfies(version, d.version))
        return failed("cannot remove a version required by " + other_id);
  }
  const auto cat = catalog.find(id);
  if (cat == catalog.end() || !cat->second.count(version)) return failed("package version is not installed");
  const ModPackage& target = cat->second.at(version);
  if (target.store == ModStore::bundled) return failed("cannot remove a bundled package; it ships with the game");
  // Only a folder inside the installed store is ever deleted.
  std::error_code ec;
  const fs::path store = fs::weakly_canonical(modpkg_store_installed(), ec);
  const fs::path folder = fs::weakly_canonical(target.folder, ec);
  // For a store at /store, /store/a gives "a" and passes, /other gives "../other" and is refused,
  // and the store itself gives ".", which would otherwise delete every installed package.
  const fs::path rel = folder.lexically_relative(store);
  if (ec || rel.empty() || *rel.begin() == ".." || *rel.begin() == ".")
    return failed("cannot remove package version: the package folder is not inside the installed store");
  fs::remove_all(target.folder, ec);
  if (ec) return failed("cannot remove package version: " + ec.message());
  // Erased only after the folder is gone, so a failed deletion keeps the version in the catalog.
  // This ends the life of target, which must not be used below.
  cat->second.erase(version);
  // Removes the package id along with its last version. A selection stored for it stays and then
  // shows up in modpkg_uncatalogued_selections.
  if (cat->second.empty()) catalog.erase(cat);
  return true;
}

}  // namespace QuillruneV4
