// Hook tables and hook dispatch: the plan's plug-in bindings bring entry
// hooks, dispatch hooks at reserved guest addresses, instruction-site hooks and
// VBlank handlers; the tables are built once per start-up and read by the
// execution core behind its plain counts. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/dispatch_services.h"
#include "core/hooks/mod_services.h"
#include "gpu/hooks/vblank_hooks.h"
#include "mods/package/mod_registry.h"

struct ModHookRecord {
  uint32_t guest_pc = 0;  // physical
  EntryPreHook pre_hook = nullptr;  // the DispatchHook in the dispatch table
  EntryReplacement replacement = nullptr;
  const QuillruneV4::ModPluginBinding* owner = nullptr;
};

struct ModSiteHookRecord {
  uint32_t guest_pc = 0;  // physical word address
  uint32_t instruction = 0;
  SiteHook callback = nullptr;
  const QuillruneV4::ModPluginBinding* owner = nullptr;
};

// Entry pre-hooks and replacements running now, and observer pre-hooks of the
// netplay own view running now.
extern int32_t g_mod_hook_depth;
extern int32_t g_mod_observer_depth;
// Raised at every guest VBlank, whatever the mods' state.
extern uint64_t g_mod_vblank_count;

// Runs the feature handlers of the committed plan's bindings and gathers the
// bound plug-ins' hooks into the tables. Resets what features configure first.
void mod_build_hook_tables();
// Empties the three tables built from the plan and zeroes their counts (the
// game-filter table stays).
void mod_clear_hook_tables();
// Entry-hook plus game-filter records; stored into the core's entry count.
uint32_t mod_hook_count();

// A pre-hook declares its intercepted call handled; false inside an own-view
// observer, for a CPU context other than the current one or with no binding.
bool mod_hook_complete_call(CpuContext* ctx);
// The game-filter table (never filled by this program's own code).
int mod_offline_probe(CpuContext* ctx, uint32_t pc);
bool mod_filter_hook_add(uint32_t pc, EntryPreHook pre_hook, EntryReplacement replacement);
bool mod_register_filter_prehook(uint32_t pc, EntryPreHook pre_hook);
bool mod_register_filter_replacement(uint32_t pc, EntryReplacement replacement);

// True while the mods run only for this player's own view and no extra eye
// is being drawn; true inside an observer pre-hook of that view.
bool mod_own_view();
bool mod_in_observer();
// The runtime counts as active: activated, with a committed plan that is ok.
bool mod_runtime_active();

// The tables as built (tests).
const std::vector<ModHookRecord>& mod_entry_hook_table();
const std::vector<ModHookRecord>& mod_dispatch_hook_table();
const std::vector<ModSiteHookRecord>& mod_site_hook_table();
