// The netplay entry of a game with a title netplay profile: a title plan of
// the profile's plug-ins and shared settings, checked against the host's
// settings identity.
#include <cstdio>
#include <cstring>

#include "core/checksum.h"
#include "mods/netplay/mod_netplay.h"
#include "mods/package/mod_registry.h"
#include "mods/runtime/image_util.h"
#include "mods/runtime/mod_state.h"

using QuillruneV4::ModFeature;
using QuillruneV4::ModOption;
using QuillruneV4::ModPackage;
using QuillruneV4::ModPackageManager;
using QuillruneV4::ModPlan;

namespace {

// Opens the settings identity: 24 characters, the last a newline.
constexpr char kSettingsKind[] = "quillrune-title-set-v01\n";
// The size includes the terminator, hence 25. The assert notices a change of length only, yet any
// edit to the text changes every identity.
static_assert(sizeof kSettingsKind == 25);

// Returns false so that a check can report and leave in one statement; error may be null.
bool fail(std::string* error, const char* message) {
  if (error) *error = message;
  return false;
}

// Hashes the kind, package, version and feature as lines, then one id=value line per option in the
// iteration order of values. Peers must build the same bytes, so changing the order or a separator
// breaks the match.
std::string settings_identity(const std::string& package, const QuillruneV4::ModSelection& selection,
                              const std::string& feature) {
  std::string text = kSettingsKind;
  text += package + "\n" + selection.version + "\n" + feature + "\n";
  const auto it = selection.features.find(feature);
  if (it != selection.features.end())
    for (const auto& [id, value] : it->second.values) text += id + "=" + value + "\n";
  uint8_t digest[32];
  sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return mod_digest_hex(digest);
}

}  // namespace

// Works out the shared settings from the host's offer or, without one, from the local selection.
// The plan is written only after the last check, so a failure leaves it untouched.
bool mod_title_settings_apply(const TitleNetplayProfile& profile, const NetplayModPlan* offer, ModPlan& plan,
                              std::string& identity, std::string* error) {
  const ModRuntimeState& s = mod_state();
  if (!s.activated) return fail(error, "Title netplay settings catalog is not initialized");
  identity.clear();
  // An empty identity with a true result means the profile shares no settings;
  // mod_title_profile_check then keeps the profile's own id as the plan id.
  if (!profile.settings_package) return true;
  const std::string package_id = profile.settings_package, feature_id = profile.settings_feature;
  const ModPackage* v = s.manager.modpkg_selection_of(package_id);
  const ModFeature* f = nullptr;
  if (v)
    for (const ModFeature& candidate : v->features)
      if (candidate.id == feature_id) f = &candidate;
  if (!v || !f) return fail(error, "Title netplay settings feature is not installed");
  const std::string version = v->version;
  std::vector<ModOption> options;
  for (const ModOption& o : v->options)
    if (o.feature == feature_id) options.push_back(o);
  // The settings are worked out on a copy: the player's selection stays.
  ModPackageManager m = s.manager;
  std::string message;
  // Captures message by reference, so it reports whatever the manager wrote in the call that just
  // failed.
  auto refused = [&]() {
    if (error) *error = message;
    return false;
  };
  if (!m.modpkg_enable_feature(package_id, feature_id, true, &message)) return refused();
  const NetplayPlanText r = mod_netplay_plan_read(offer);
  // A record that is absent or has no entries counts as no offer, and the local values are used.
  const bool offered = offer && r.present && r.entry_count != 0;
  if (offered) {
    const NetplayPlanEntryText& e = r.entries.front();
    // The version has to match as well, since it is part of the hashed identity.
    if (r.entry_count != 1 || e.package_id != package_id || e.version != version)
      return fail(error, "Title netplay profile accepts only its declared settings package");
    std::string name, value;
    mod_split_assignment(e.features, name, value);
    // A comma would mean a second feature, which the name test alone would not notice.
    if (name != feature_id || e.features.find(',') != std::string::npos)
      return fail(error, "Title netplay profile accepts only its declared settings feature");
  }
  // With an offer, options start from their defaults so that local choices cannot leak in. If a
  // defaults to 0, the player chose 5 and the offer is "fx=b~2", the result is a=0, b=2.
  for (const ModOption& o : options) {
    const std::string value =
        offered ? o.default_value : s.manager.modpkg_selected_option(package_id, feature_id, o.id);
    if (!m.modpkg_set_feature_option(package_id, feature_id, o.id, value, &message)) return refused();
  }
  if (offered && !mod_parse_netplay_options(m, package_id, feature_id, r.entries.front().features, error))
    return false;
  QuillruneV4::ModSelection selection;
  selection.enabled = false;
  selection.version = version;
  QuillruneV4::ModFeatureSelection& fs = selection.features[feature_id];
  fs.enabled = true;
  fs.enabled_set = true;
  // Values are read back from the manager, so the identity covers what it holds after the offered
  // options were applied.
  for (const ModOption& o : options) fs.values[o.id] = m.modpkg_selected_option(package_id, feature_id, o.id);
  plan.selections[package_id] = selection;
  identity = settings_identity(package_id, selection, feature_id);
  return true;
}

// Computes the identity an offer leads to and throws the scratch plan away. The record must hold
// exactly one entry, because mod_title_settings_apply would answer an empty one with local
// settings.
bool mod_title_settings_offer(const NetplayModPlan* offer, std::string& identity, std::string* error) {
  identity.clear();
  const TitleNetplayProfile* p = title_profile();
  const NetplayPlanText r = mod_netplay_plan_read(offer);
  if (!p || !p->settings_package || !r.present || r.entry_count != 1)
    return fail(error, "Title netplay settings offer is missing");
  ModPlan scratch;
  return mod_title_settings_apply(*p, offer, scratch, identity, error);
}

// Clears the previous session first and turns the title session on last, so a failure on the way
// leaves the session flag off. Without a profile the cleared, vanilla state is the successful
// result.
bool mod_title_profile_check(const std::filesystem::path& image, std::string* error) {
  mod_clear_for_netplay(error);
  const TitleNetplayProfile* p = title_profile();
  if (!p) return true;
  ModRuntimeState& s = mod_state();
  if (!s.activated || !mod_plugin_has(p->sim_plugin))
    return fail(error, "Title netplay simulation plugin is not registered");
  ModPlan plan;
  std::string identity;
  const NetplayModPlan* record = netplay_session_mod_plan();
  if (!mod_title_settings_apply(*p, record, plan, identity, error)) return false;
  const NetplayPlanText r = mod_netplay_plan_read(record);
  const bool offered = r.present && r.entry_count != 0;
  // The identity was recomputed here from the offer. It differs from the host's when, for example,
  // an option left out of the offer has another default on this machine.
  if (p->settings_package && offered && r.fingerprint != identity)
    return fail(error, "Title netplay settings fingerprint does not match the host offer");
  // The renderer plug-in is needed in any mode but 0, or when the planned settings hold
  // renderer_option with exactly renderer_option_value.
  bool renderer_due = title_profile_mode() != 0;
  if (!renderer_due && p->renderer_option && p->settings_package) {
    const auto sel = plan.selections.find(p->settings_package);
    if (sel != plan.selections.end()) {
      const auto feature = sel->second.features.find(p->settings_feature);
      if (feature != sel->second.features.end()) {
        const auto value = feature->second.values.find(p->renderer_option);
        renderer_due = value != feature->second.values.end() && value->second == p->renderer_option_value;
      }
    }
  }
  if (renderer_due && p->renderer_plugin && !mod_plugin_has(p->renderer_plugin))
    return fail(error, "Title netplay renderer plugin is not registered");
  // mod_title_settings_apply returns early for a profile without a settings package and never
  // looks at the offer, so it is refused here.
  if (offered && !p->settings_package) return fail(error, "Title netplay profile does not accept package mod plans");
  // Must come before title_profile_fingerprint below, which hashes the stored digest. An empty
  // identity clears it.
  if (!title_profile_set_digest(identity.c_str())) return fail(error, "Title netplay settings identity is invalid");
  plan.ok = true;
  plan.plan_id = p->id;
  if (!identity.empty()) {
    char fingerprint[65];
    if (!title_profile_fingerprint("", fingerprint)) return false;
    plan.plan_id = fingerprint;
  }
  plan.plugins.push_back(QuillruneV4::ModPluginBinding{p->sim_plugin, p->settings_package ? p->settings_package : "",
                                                        p->settings_feature ? p->settings_feature : "", false, false,
                                                        false});
  if (renderer_due && p->renderer_plugin)
    plan.plugins.push_back(QuillruneV4::ModPluginBinding{p->renderer_plugin, "", "", false, false, false});
  // Runtime state takes the new plan only now, with the checks behind it.
  s.image_path = image;
  s.plan = std::move(plan);
  mod_set_plan_id("");
  title_profile_session_set(true);
  std::printf("quillrune: title netplay profile %s (%s)\n", p->id, p->sim_plugin);
  std::fflush(stdout);
  return true;
}
