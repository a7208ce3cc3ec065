// Netplay mod negotiation: a joining peer takes the host's plan, a host
// publishes its own plan id, and a vanilla session keeps only the mods that
// act on this player's own view.
#include <cstdio>
#include <map>

#include "mods/netplay/mod_netplay.h"
#include "mods/runtime/mod_state.h"
#include "mods/mod_startup.h"

using QuillruneV4::ModFeature;
using QuillruneV4::ModPackage;
using QuillruneV4::ModPackageManager;
using QuillruneV4::ModPlan;

namespace {

void set_error(std::string* error, const std::string& message) {
  if (error) *error = message;
}

// Copies the ids out, so callers can switch packages without iterating over the live catalog.
std::vector<std::string> catalog_ids(const ModPackageManager& m) {
  std::vector<std::string> ids;
  for (const auto& [id, versions] : m.catalog) ids.push_back(id);
  return ids;
}

// Phase A: the host's exact versions.
bool select_versions(ModPackageManager& m, const NetplayPlanText& r, std::string& message) {
  for (const NetplayPlanEntryText& e : r.entries) {
    // An entry without a version leaves the locally selected version in place.
    if (e.package_id.empty() || e.version.empty()) continue;
    std::string m_text;
    if (!m.modpkg_select_version(e.package_id, e.version, &m_text)) {
      message = m_text.empty() ? e.package_id + " " + e.version + " is not installed" : m_text;
      return false;
    }
  }
  return true;
}

// The first entry wins if the host names a package twice; null means the host does not have it.
const NetplayPlanEntryText* entry_for(const NetplayPlanText& r, const std::string& id) {
  for (const NetplayPlanEntryText& e : r.entries)
    if (e.package_id == id) return &e;
  return nullptr;
}

// Phase B: every package and feature on or off as the host has it, in passes
// until nothing changes, since one switch can move others.
bool switch_features(ModPackageManager& m, const NetplayPlanText& r, std::string& message) {
  // The limit ends the loop even if switches keep moving each other; apply_entries then goes over
  // the host's entries once more.
  for (int pass = 0; pass < 8; ++pass) {
    bool changed = false;
    for (const std::string& id : catalog_ids(m)) {
      const ModPackage* v = m.modpkg_selection_of(id);
      if (!v) continue;
      const NetplayPlanEntryText* e = entry_for(r, id);
      // Copied, so the loop does not depend on v staying valid while features are switched.
      const std::vector<ModFeature> features = v->features;
      // A package whose single feature is implicit is decided by its presence in the host's record
      // alone; the entry's feature text is not consulted.
      if (features.size() == 1 && features[0].implicit) {
        if (m.modpkg_is_feature_enabled(id, features[0].id) == (e != nullptr)) continue;
        std::string text;
        if (!m.modpkg_enable_package(id, e != nullptr, &text) && e) {
          message = text;
          return false;
        }
        changed = true;
        continue;
      }
      for (const ModFeature& f : features) {
        // No entry means every feature off, but an entry with an empty feature text means every
        // feature on.
        const bool want = e && mod_parse_list(e->features, f.id);
        if (want == m.modpkg_is_feature_enabled(id, f.id)) continue;
        std::string text;
        // Only a wanted feature that cannot be enabled is an error. A refused switch-off is passed
        // over and does not count as a change, so it cannot by itself cause another pass.
        if (m.modpkg_enable_feature(id, f.id, want, &text)) {
          changed = true;
        } else if (want) {
          message = text;
          return false;
        }
      }
    }
    if (!changed) break;
  }
  return true;
}

// Phase C: each entry's features and their option values.
bool apply_entries(ModPackageManager& m, const NetplayPlanText& r, std::string& message) {
  for (const NetplayPlanEntryText& e : r.entries) {
    if (e.package_id.empty()) continue;
    const ModPackage* v = m.modpkg_selection_of(e.package_id);
    if (!v) {
      message = e.package_id + " is not installed";
      return false;
    }
    // Copied because the calls below change m while the feature list is still in use.
    const ModPackage package = *v;
    if (QuillruneV4::modpkg_is_implicit_package(package)) {
      if (!m.modpkg_enable_package(e.package_id, true, &message)) return false;
      continue;
    }
    if (!e.features.empty()) {
      // Names are checked before any feature of this package is switched. With
      // "hud,camera=mode~wide", both hud and camera must exist in the selected version, or the
      // whole plan fails.
      for (const std::string& item : mod_split_list(e.features, ',')) {
        std::string name, value;
        mod_split_assignment(item, name, value);
        if (name.empty()) continue;  // an empty item names nothing
        bool known = false;
        for (const ModFeature& f : package.features) known = known || f.id == name;
        if (!known) {
          message = package.id + ": unknown netplay feature " + name;
          return false;
        }
      }
    }
    for (const ModFeature& f : package.features) {
      const bool want = mod_parse_list(e.features, f.id);
      std::string text;
      if (!m.modpkg_enable_feature(e.package_id, f.id, want, &text) && want) {
        message = text;
        return false;
      }
      // Options are set only for wanted features, after the enable was accepted; a refused option
      // fails the plan.
      if (want && !mod_parse_netplay_options(m, e.package_id, f.id, e.features, &message)) return false;
    }
  }
  return true;
}

}  // namespace

bool mod_netplay_apply_plan(const std::filesystem::path& image, std::string* error) {
  if (title_profile()) return mod_title_profile_check(image, error);
  ModRuntimeState& s = mod_state();
  const NetplayPlanText r = mod_netplay_plan_read(netplay_session_mod_plan());
  if (!r.present) return mod_netplay_lan_fingerprint(image, error);
  // A record without entries means a host without mods: the plan id is emptied and the local mods
  // are cleared, and no fingerprint is asked for.
  if (r.entry_count <= 0) {
    mod_set_plan_id("");
    return mod_clear_for_netplay(error);
  }
  if (r.fingerprint.empty()) {
    set_error(error, "Netplay mod plan is missing its fingerprint.");
    return false;
  }
  // The phases change the manager step by step, so a failure in any of them needs the whole of it
  // to go back to.
  ModPackageManager backup = s.manager;
  const std::string kept = mod_plan_id();
  // The host's id is in force before the resolve, since mod_compare_peer_plan accepts any plan
  // while no id is set.
  mod_set_plan_id(r.fingerprint);
  std::string message;
  bool ok = true;
  // The version comes first, because features and options are looked up in the version selected.
  // The chain stops at the first failure and keeps its message.
  if (s.activated)
    ok = select_versions(s.manager, r, message) && switch_features(s.manager, r, message) &&
         apply_entries(s.manager, r, message);
  if (ok) ok = mod_startup_resolve(image, &message, false);
  if (ok) {
    // Saved only into an empty slot: a second plan applied before leaving would otherwise store
    // the first session's selection as the player's own.
    if (!netplay_saved_manager()) netplay_saved_manager().emplace(std::move(backup));
    return true;
  }
  s.manager = std::move(backup);
  mod_set_plan_id(kept);
  set_error(error, message);
  return false;
}

bool mod_netplay_lan_fingerprint(const std::filesystem::path& image, std::string* error) {
  if (title_profile()) return mod_title_profile_check(image, error);
  ModRuntimeState& s = mod_state();
  if (!s.activated) {
    mod_set_plan_id("");
    return true;
  }
  ModPackageManager copy = s.manager;
  const std::string kept = mod_plan_id();
  // Emptied so that an id left from an earlier session cannot be what this machine's own plan is
  // compared with.
  mod_set_plan_id("");
  std::string message;
  if (mod_startup_resolve(image, &message, false)) {
    const std::string id = mod_resolve_for_peer();
    // Only a 64-character id is published; the empty text that stands for an uncheckable plan
    // falls through to the error.
    if (id.size() == 64) {
      mod_set_plan_id(id);
      if (!netplay_saved_manager()) netplay_saved_manager().emplace(std::move(copy));
      return true;
    }
    // The plan resolved and stays committed, but no peer could check it.
    message = "LAN mods did not produce a verified content fingerprint.";
  }
  s.manager = std::move(copy);
  mod_set_plan_id(kept);
  set_error(error, message);
  return false;
}

// A feature stays only if each of its plug-in bindings is marked as local view, input or host
// output, and it adds no writes or overlays. The sorted map yields the labels in byte order.
std::vector<std::string> mod_parse_view_list(const ModPlan& plan) {
  std::map<std::string, bool> flags;
  for (const QuillruneV4::ModPluginBinding& b : plan.plugins) {
    const std::string label = b.package_id + "/" + b.feature_id;
    bool v = (b.netplay_local_view || b.netplay_input) ? true : b.netplay_host_output;
    const auto it = flags.find(label);
    // One unfit binding settles it: flags of true, false, true for the same label end as false.
    if (it != flags.end()) v = v && it->second;
    flags[label] = v;
  }
  for (const QuillruneV4::ModPlanWrite& w : plan.writes) flags[w.package_id + "/" + w.feature_id] = false;
  for (const QuillruneV4::ModPlanOverlay& o : plan.overlays) flags[o.package_id + "/" + o.feature_id] = false;
  for (const QuillruneV4::ModPlanDerivedDisc& d : plan.derived_discs) flags[d.package_id + "/*"] = false;
  std::vector<std::string> out;
  for (const auto& [label, keep] : flags) {
    if (!keep) continue;
    if (flags.count(label.substr(0, label.find('/')) + "/*")) continue;
    out.push_back(label);
  }
  return out;
}

bool mod_netplay_own_view(const std::filesystem::path& image, std::string* error) {
  if (title_profile()) return mod_title_profile_check(image, error);
  ModRuntimeState& s = mod_state();
  std::string local;
  // Clearing comes first, so each early return below leaves a vanilla session. That counts as
  // success, because own-view mods are optional.
  mod_clear_for_netplay(&local);
  if (!s.activated) return true;
  // The digest is renewed only for a different image; if it cannot be computed, the resolve goes
  // on with an empty one.
  if (image != s.image_path) {
    std::string digest, message;
    if (!mod_image_fingerprint(image, digest, &message)) digest.clear();
    s.image_path = image;
    s.disc_sha256 = digest;
  }
  const ModPlan plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
  if (!plan.ok) return true;
  const std::vector<std::string> keep = mod_parse_view_list(plan);
  if (keep.empty()) return true;
  auto kept = [&](const std::string& label) {
    for (const std::string& k : keep)
      if (k == label) return true;
    return false;
  };
  QuillruneV4::ModSelectionMap view = s.manager.selections;
  for (const std::string& id : catalog_ids(s.manager)) {
    const ModPackage* v = s.manager.modpkg_selection_of(id);
    if (!v) continue;
    for (const ModFeature& f : v->features) {
      if (f.implicit) continue;
      // The lookup adds an entry where the player's selection has none, so the switch-off is
      // recorded for those features too.
      QuillruneV4::ModFeatureSelection& fs = view[id].features[f.id];
      if (kept(id + "/" + f.id)) continue;
      fs.enabled = false;
      fs.enabled_set = true;
    }
  }
  // The trimmed selection sits in the manager for this one resolve only. The player's own goes
  // back before the layers are built, so a failed build cannot lose it.
  QuillruneV4::ModSelectionMap player = std::move(s.manager.selections);
  s.manager.selections = std::move(view);
  ModPlan own = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
  s.manager.selections = std::move(player);
  if (mod_build_disc_layers(std::move(own), false, false, &local)) {
    // Together with an ok plan, this flag is what mod_bindings_active and mod_bindings_present
    // test for.
    s.mods_inactive = true;
    for (const std::string& label : keep)
      std::printf("quillrune: netplay keeps %s for this player's own view only\n", label.c_str());
    std::fflush(stdout);
    if (error) error->clear();
    return true;
  }
  std::fprintf(stderr, "quillrune: netplay own-view mods unavailable (%s)\n", local.c_str());
  std::fflush(stderr);
  // Clears again, in case the failed build left something in force.
  mod_clear_for_netplay(error);
  return true;
}

// Without a saved manager there is no selection to put back, so at most a title profile session is
// cleared. Otherwise the session's mods are cleared first, while its manager is still in place,
// and then the player's manager returns.
void mod_netplay_leave() {
  if (title_profile_session()) mod_clear_for_netplay(nullptr);
  std::optional<ModPackageManager>& saved = netplay_saved_manager();
  if (!saved) return;
  mod_clear_for_netplay(nullptr);
  ModRuntimeState& s = mod_state();
  s.manager = std::move(*saved);
  // The emptied slot lets the next session save the player's manager again.
  saved.reset();
  mod_set_plan_id("");
  // Resolved anew, so resolved_plan describes the restored selection and not the session's.
  s.resolved_plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, true);
}

bool mod_netplay_saved_manager_held() {
  return netplay_saved_manager().has_value();
}

// Needs at least one binding marked for input, where mod_bindings_present is content with any
// plug-in.
bool mod_bindings_active() {
  const ModRuntimeState& s = mod_state();
  if (!s.mods_inactive || !s.plan.ok) return false;
  for (const QuillruneV4::ModPluginBinding& b : s.plan.plugins)
    if (b.netplay_input) return true;
  return false;
}

bool mod_bindings_present() {
  const ModRuntimeState& s = mod_state();
  return s.plan.ok && s.mods_inactive && !s.plan.plugins.empty();
}

// Cross-multiplying in 64 bits avoids rounding and overflow, and only exact ratios match. 1920 by
// 1080 gives 17280 on both sides of the 16:9 test, so 1; 2560 by 1080 gives 23040 against 22680
// for 21:9 and ends as 0.
int32_t mod_title_mode_for_aspect(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const int64_t w = width, h = height;
  if (w * 9 == h * 21) return 2;
  if (w * 9 == h * 16) return 1;
  return 0;
}

bool mod_netplay_enter(const std::filesystem::path& image, int32_t aspect_width, int32_t aspect_height,
                       std::string* error) {
  const NetplayPlanText r = mod_netplay_plan_read(netplay_session_mod_plan());
  if (title_profile()) {
    const int32_t mode = r.present ? mod_title_mode_for_aspect(r.aspect_width, r.aspect_height)
                                   : mod_title_mode_for_aspect(aspect_width, aspect_height);
    // A mode the profile refuses falls back to 0 before the check runs.
    if (!title_profile_set_mode(mode)) title_profile_set_mode(0);
    return mod_title_profile_check(image, error);
  }
  // With negotiation off, the session takes the own-view path even when a host record is present.
  if (mod_netplay_negotiation())
    return r.present ? mod_netplay_apply_plan(image, error) : mod_netplay_lan_fingerprint(image, error);
  return mod_netplay_own_view(image, error);
}
