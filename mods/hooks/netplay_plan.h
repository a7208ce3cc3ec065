// The session mod plan record: what a netplay host sent about its mods, in
// the netplay library's fixed layout. The netplay front owns the one record
// and implements netplay_session_mod_plan; the mod runtime only reads it, and
// reads it as outside input (see mods/netplay/mod_netplay.h).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t NETPLAY_MOD_PLAN_ENTRIES = 12;

struct NetplayModPlanEntry {
  char package_id[96];  // empty: the entry holds no package
  char version[96];     // exact version text; may be empty
  char features[392];   // the feature list text
};

struct NetplayModPlan {
  int32_t present;  // a plan from the host is held
  int32_t aspect_width;
  int32_t aspect_height;
  uint8_t reserved_12[92];
  char fingerprint[72];  // the host's plan id
  int32_t entry_count;   // 0..12 from a well-behaved host
  NetplayModPlanEntry entries[NETPLAY_MOD_PLAN_ENTRIES];
};
static_assert(sizeof(NetplayModPlanEntry) == 584);
static_assert(sizeof(NetplayModPlan) == 7188);
static_assert(offsetof(NetplayModPlan, aspect_width) == 4 && offsetof(NetplayModPlan, aspect_height) == 8 &&
              offsetof(NetplayModPlan, fingerprint) == 104 && offsetof(NetplayModPlan, entry_count) == 176 &&
              offsetof(NetplayModPlan, entries) == 180);
static_assert(offsetof(NetplayModPlanEntry, version) == 96 && offsetof(NetplayModPlanEntry, features) == 192);

// The netplay front's record; never null. All zero while no library fills it.
NetplayModPlan* netplay_session_mod_plan();
