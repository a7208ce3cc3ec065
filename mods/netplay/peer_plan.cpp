// What the netplay operations share: the host's record read safely, the
// feature list texts, the peer plan id and the clearing for a vanilla session.
#include <cstdio>
#include <cstring>

#include "mods/netplay/mod_netplay.h"
#include "mods/runtime/mod_state.h"

using QuillruneV4::ModPackageManager;
using QuillruneV4::ModPlan;

namespace {

// N is taken from the array itself, and strnlen stops there, so a field filled to its last byte
// without a terminator yields N characters instead of running on into the next field.
template <size_t N>
std::string bounded_text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

void set_error(std::string* error, const std::string& message) {
  if (error) *error = message;
}

}  // namespace

// The result holds at least one part: empty text gives one empty string, "a,,b" gives three parts,
// and "a+" split at '+' ends in an empty part that callers must expect.
std::vector<std::string> mod_split_list(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// A null record gives a default NetplayPlanText. The texts are copied into strings, so the result
// does not point back into the record.
NetplayPlanText mod_netplay_plan_read(const NetplayModPlan* record) {
  NetplayPlanText out;
  if (!record) return out;
  out.present = record->present != 0;
  out.aspect_width = record->aspect_width;
  out.aspect_height = record->aspect_height;
  out.fingerprint = bounded_text(record->fingerprint);
  // The count comes from the record and bounds the loop below, so it is clamped first: -3 is read
  // as 0, and anything above NETPLAY_MOD_PLAN_ENTRIES as that limit.
  out.entry_count = record->entry_count < 0                        ? 0
                    : record->entry_count > NETPLAY_MOD_PLAN_ENTRIES ? NETPLAY_MOD_PLAN_ENTRIES
                                                                     : record->entry_count;
  for (int32_t i = 0; i < out.entry_count; ++i) {
    const NetplayModPlanEntry& e = record->entries[i];
    out.entries.push_back({bounded_text(e.package_id), bounded_text(e.version), bounded_text(e.features)});
  }
  return out;
}

// Splits at the first '=', so "fx=a~1=2" gives "fx" and "a~1=2". Without '=', the npos length
// makes the whole item the name and the value is empty.
void mod_split_assignment(const std::string& item, std::string& name, std::string& value) {
  const size_t at = item.find('=');
  name = item.substr(0, at);
  value = at == std::string::npos ? std::string() : item.substr(at + 1);
}

// Empty text counts as listing any feature. Otherwise the name must match in full and values are
// ignored: "hud=a~1,fx" lists hud and fx, but not hu.
bool mod_parse_list(const std::string& text, const std::string& feature) {
  if (text.empty()) return true;
  std::string name, value;
  for (const std::string& item : mod_split_list(text, ',')) {
    mod_split_assignment(item, name, value);
    if (name == feature) return true;
  }
  return false;
}

// For feature fx, the text "fx=a~1+b~2" sets a to 1 and b to 2 in the manager. Options are applied
// one at a time, so a failure leaves the earlier ones set; mod_title_settings_apply passes a copy
// of the manager for this.
bool mod_parse_netplay_options(ModPackageManager& manager, const std::string& package_id, const std::string& feature,
                               const std::string& text, std::string* error) {
  if (text.empty()) return true;
  std::string options;
  bool found = false;
  for (const std::string& item : mod_split_list(text, ',')) {
    std::string name, value;
    mod_split_assignment(item, name, value);
    if (name != feature || value.empty()) continue;
    options = value;
    found = true;
    break;
  }
  if (!found) return true;
  std::vector<std::string> parts = mod_split_list(options, '+');
  // One trailing '+' is tolerated. An empty part elsewhere has no '~' and is refused below.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  const std::string owner = package_id + "/" + feature;
  for (const std::string& option : parts) {
    const size_t tilde = option.find('~');
    if (tilde == std::string::npos || tilde == 0) {
      set_error(error, owner + ": malformed option in netplay mod plan");
      return false;
    }
    const std::string id = option.substr(0, tilde);
    std::string message;
    if (!manager.modpkg_set_feature_option(package_id, feature, id, option.substr(tilde + 1), &message)) {
      set_error(error, message.empty() ? owner + ": unsupported netplay option " + id : message);
      return false;
    }
  }
  return true;
}

// The session flag and digest are reset before the activated check, so they are cleared even when
// the mod runtime never started.
bool mod_clear_for_netplay(std::string* error) {
  title_profile_session_set(false);
  title_profile_set_digest("");
  ModRuntimeState& s = mod_state();
  if (error) error->clear();
  if (!s.activated) return true;
  mod_state_drop_plan(s);
  s.ram_applied = s.ram_rejected = s.disc_layer_enabled = s.disc_plan_rejected = s.mods_inactive = false;
  mod_ram_arm_update();
  s.last_error.clear();
  std::printf("quillrune: mods cleared for netplay (vanilla session)\n");
  std::fflush(stdout);
  return true;
}

// An empty result means there is no id to compare: the runtime is not activated, the plan failed,
// or a resource lacks a donor or a 64-character hash.
std::string mod_resolve_for_peer() {
  const ModRuntimeState& s = mod_state();
  if (!s.activated) return {};
  const ModPlan plan = s.manager.resolve(s.game_id, s.exe_sha256, "", false);
  if (!plan.ok) return {};
  for (const QuillruneV4::ModPlanResource& r : plan.resources)
    if (!r.donor || r.sha256.size() != 64) return {};
  return plan.plan_id;
}

// An empty host id leaves nothing to compare and passes, while an empty local id against a host id
// fails.
bool mod_compare_peer_plan(std::string* error) {
  const std::string host = mod_plan_id();
  if (host.empty()) return true;
  const std::string local = mod_resolve_for_peer();
  if (!local.empty() && local == host) return true;
  std::string message = "this machine resolves the session's mods differently from the host";
  if (!local.empty()) message += " (host " + host.substr(0, 16) + ", here " + local.substr(0, 16) + ")";
  set_error(error, message);
  return false;
}
