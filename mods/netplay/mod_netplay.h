// The mod runtime's side of netplay: agreeing on mods with the host, a
// vanilla session with the player's own-view mods, and a title's netplay
// profile. Everything runs on the main thread at start-up, before the guest.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mods/hooks/netplay_plan.h"
#include "mods/netplay/title_profile.h"
#include "mods/package/mod_package.h"

// ---- the session record, read as outside input ----
// A host's record is not trusted: the entry count is clamped to 0..12 and
// every text is read only up to the end of its array, terminated or not.
struct NetplayPlanEntryText {
  std::string package_id;
  std::string version;
  std::string features;
};
struct NetplayPlanText {
  bool present = false;
  int32_t aspect_width = 0;
  int32_t aspect_height = 0;
  std::string fingerprint;
  int32_t entry_count = 0;  // clamped
  std::vector<NetplayPlanEntryText> entries;  // entry_count of them
};
NetplayPlanText mod_netplay_plan_read(const NetplayModPlan* record);

// ---- feature list texts ----
// "hud,camera=mode~wide+speed~2": items split at ',', an item's options after
// its first '=', options split at '+', an option's value after its first '~'.
void mod_split_assignment(const std::string& item, std::string& name, std::string& value);
// The parts of a text between separators (an empty text is one empty part).
std::vector<std::string> mod_split_list(const std::string& text, char separator);
// True when the text is empty (every feature) or an item names the feature.
bool mod_parse_list(const std::string& text, const std::string& feature);
// Sets the options of the first item for the feature that carries any.
bool mod_parse_netplay_options(QuillruneV4::ModPackageManager& manager, const std::string& package_id,
                               const std::string& feature, const std::string& text, std::string* error);

// ---- peer plan id and clearing ----
// Every mod cleared for a vanilla session; always true.
bool mod_clear_for_netplay(std::string* error);
// The plan id this machine resolves without the disc hash, or empty when
// the plan fails or holds a resource without verified donor media.
std::string mod_resolve_for_peer();
// True when no session plan id is set or this machine resolves the same.
bool mod_compare_peer_plan(std::string* error);

// ---- negotiation ----
bool mod_netplay_apply_plan(const std::filesystem::path& image, std::string* error);
bool mod_netplay_lan_fingerprint(const std::filesystem::path& image, std::string* error);
bool mod_netplay_own_view(const std::filesystem::path& image, std::string* error);
void mod_netplay_leave();
// The features of a plan that may stay for the player's own view, as
// "<package>/<feature>" in byte order.
std::vector<std::string> mod_parse_view_list(const QuillruneV4::ModPlan& plan);
bool mod_bindings_active();
bool mod_bindings_present();
// Start-up's netplay entry: the title profile, the host's plan or the own
// fingerprint when negotiating, else a vanilla session.
// aspect_width:aspect_height is the configured display aspect, which the
// host's gives way to when its record is present.
bool mod_netplay_enter(const std::filesystem::path& image, int32_t aspect_width, int32_t aspect_height,
                       std::string* error);

// ---- title profile check ----
bool mod_title_profile_check(const std::filesystem::path& image, std::string* error);
bool mod_title_settings_apply(const TitleNetplayProfile& profile, const NetplayModPlan* offer,
                              QuillruneV4::ModPlan& plan, std::string& identity, std::string* error);
bool mod_title_settings_offer(const NetplayModPlan* offer, std::string& identity, std::string* error);
// The display-aspect mode of a w:h aspect: 2 for 21:9, 1 for 16:9, else 0.
int32_t mod_title_mode_for_aspect(int32_t width, int32_t height);

// The saved manager: the player's own selection while a session's is in force.
bool mod_netplay_saved_manager_held();
