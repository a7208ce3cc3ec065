/*
 * Declares two families of tables keyed by id: media preparers and built-in resolvers, where the
 * first registration of an id stands, and plug-ins, whose entry gathers handlers and hooks over
 * several calls. Registration returns false when an id or argument is refused, so a caller can
 * notice a rejected claim. Preparer and resolver lookups hand out pointers into the tables, which
 * a clear leaves dangling, while the hook lists come back as copies.
 */
#pragma once
// Process-wide registries of native code that mods may use: media preparers,
// built-in resolvers and plug-ins with their handlers and hooks. Filled by
// static initialisers before main, read afterwards; all on the main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "include/psx_runtime.h"
#include "mods/package/mod_package.h"

namespace QuillruneV4 {

// Made for one preparer call; package is a reference into the catalogue, so a request kept beyond
// the call may dangle.
struct ModMediaRequest {
  const ModPackage& package;
  std::string feature_id;
  std::filesystem::path image;
  std::filesystem::path imports_dir;
  std::filesystem::path base_dir;
  // Keyed by resource id. An optional input the player left unselected is still listed, with an
  // empty path, so a preparer tests the path and not the key.
  std::map<std::string, std::filesystem::path> inputs;
};

using ModPreparerFn = std::function<bool(const ModMediaRequest& request,
                                         std::map<std::string, std::filesystem::path>& outputs, std::string& error)>;
struct ModMediaPreparer {
  ModPreparerFn primary;
  // May be empty; a preparation that asks for the alternate then fails and does not fall back to
  // primary.
  ModPreparerFn alternate;
};

using ModBuiltinResolver =
    std::function<bool(const ModPackage& package, const ModSelection& selection, const ModResolverContext& context,
                       std::vector<ModPlanWrite>& writes, std::vector<std::string>& errors)>;

bool mod_register_media_preparer(const std::string& id, ModPreparerFn primary, ModPreparerFn alternate);
const ModMediaPreparer* mod_media_preparer(const std::string& id);
void mod_clear_media_preparers();
bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver);
const ModBuiltinResolver* mod_builtin_resolver(const std::string& id);
void mod_clear_builtin_resolvers();

}  // namespace QuillruneV4

using ModHandler = void (*)();
using EntryPreHook = void (*)(CpuContext* ctx, uint32_t pc);
using EntryReplacement = int (*)(CpuContext* ctx, uint32_t pc);
using DispatchHook = void (*)(CpuContext* ctx, uint32_t pc);
using SiteHook = void (*)(CpuContext* ctx, uint32_t pc);

struct ModEntryHook {
  // Kept as given, with its upper address bits, unlike the addresses of the other two hook kinds;
  // duplicates are compared on the low 29 bits.
  uint32_t guest_pc = 0;
  // The public functions set exactly one of pre_hook and replacement.
  EntryPreHook pre_hook = nullptr;
  EntryReplacement replacement = nullptr;
};
struct ModDispatchHook {
  uint32_t guest_pc = 0;  // physical
  DispatchHook callback = nullptr;
};
struct ModSiteHook {
  uint32_t guest_pc = 0;  // physical, word-aligned
  uint32_t instruction = 0;
  SiteHook callback = nullptr;
};
struct ModPluginEntry {
  ModHandler restore_handler = nullptr;
  ModHandler feature_handler = nullptr;
  ModHandler vblank_handler = nullptr;
  std::vector<ModEntryHook> entry_hooks;
  std::vector<ModDispatchHook> dispatch_hooks;
  std::vector<ModSiteHook> site_hooks;
};

bool mod_plugin_set_feature_handler(const std::string& id, ModHandler fn);
bool mod_plugin_set_restore_handler(const std::string& id, ModHandler fn);
bool mod_plugin_set_vblank_handler(const std::string& id, ModHandler fn);
bool mod_plugin_add_entry_hook(const std::string& id, uint32_t pc, EntryPreHook fn);
bool mod_plugin_add_entry_replacement(const std::string& id, uint32_t pc, EntryReplacement fn);
bool mod_plugin_add_dispatch_hook(const std::string& id, uint32_t pc, DispatchHook fn);
bool mod_plugin_add_keyed_hook(const std::string& id, uint32_t address, uint32_t instruction, SiteHook fn);

// These forms take a C string and answer false for a null id, which must not reach a std::string.
bool mod_register_feature_handler(const char* id, ModHandler fn);
bool mod_register_restore_handler(const char* id, ModHandler fn);
bool mod_register_vblank_handler(const char* id, ModHandler fn);
bool mod_register_entry_hook(const char* id, uint32_t pc, EntryPreHook fn);
bool mod_register_entry_replacement(const char* id, uint32_t pc, EntryReplacement fn);
bool mod_register_dispatch_hook(const char* id, uint32_t pc, DispatchHook fn);
bool mod_register_keyed_hook(const char* id, uint32_t address, uint32_t instruction, SiteHook fn);

bool mod_plugin_has(const std::string& id);
std::vector<ModEntryHook> mod_plugin_entry_hooks(const std::string& id);
std::vector<ModDispatchHook> mod_plugin_dispatch_hooks(const std::string& id);
std::vector<ModSiteHook> mod_plugin_site_hooks(const std::string& id);
void mod_plugin_call_feature_handler(const std::string& id);
void mod_plugin_call_restore_handler(const std::string& id);
void mod_plugin_call_vblank_handler(const std::string& id);
void mod_plugin_registry_clear();
