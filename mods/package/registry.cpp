// The plug-in, preparer and resolver registries. Each map is a function-local
// static so that static initialisers in any translation unit may register
// before main, whatever the order the linker gave them.
#include "mods/package/mod_registry.h"

#include "mods/mod_audit.h"

namespace QuillruneV4 {
namespace {

std::map<std::string, ModMediaPreparer>& preparers() {
  static std::map<std::string, ModMediaPreparer> map;
  return map;
}
std::map<std::string, ModBuiltinResolver>& resolvers() {
  static std::map<std::string, ModBuiltinResolver> map;
  return map;
}

}  // namespace

bool mod_register_media_preparer(const std::string& id, ModPreparerFn primary, ModPreparerFn alternate) {
  if (!modpkg_valid_id(id) || !primary) return false;
  // emplace leaves an existing entry alone, so a second registration of the same id returns false
  // and the first stays in force. alternate is stored unchecked and may be empty.
  return preparers().emplace(id, ModMediaPreparer{std::move(primary), std::move(alternate)}).second;
}
// Map nodes do not move when others are inserted, so the pointer stays good across later
// registrations, until the preparers are cleared.
const ModMediaPreparer* mod_media_preparer(const std::string& id) {
  const auto it = preparers().find(id);
  return it == preparers().end() ? nullptr : &it->second;
}
void mod_clear_media_preparers() { preparers().clear(); }

bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver) {
  if (!modpkg_valid_id(id) || !resolver) return false;
  return resolvers().emplace(id, std::move(resolver)).second;
}
const ModBuiltinResolver* mod_builtin_resolver(const std::string& id) {
  const auto it = resolvers().find(id);
  return it == resolvers().end() ? nullptr : &it->second;
}
void mod_clear_builtin_resolvers() { resolvers().clear(); }

}  // namespace QuillruneV4

namespace {

std::map<std::string, ModPluginEntry>& plugins() {
  static std::map<std::string, ModPluginEntry> map;
  return map;
}

// Nullptr when the id may not name a plug-in; the entry otherwise, made on first use.
ModPluginEntry* entry_for(const std::string& id) {
  if (!QuillruneV4::modpkg_valid_id(id)) return nullptr;
  return &plugins()[id];
}

// The member pointer selects which of the three handlers to set, so they share one rule: a slot is
// filled once, and a second call returns false even with the same function. The id is checked
// before entry_for, so e is not null.
bool set_slot(const std::string& id, ModHandler fn, ModHandler ModPluginEntry::*slot) {
  if (!fn || !QuillruneV4::modpkg_valid_id(id)) return false;
  ModPluginEntry* e = entry_for(id);
  if (e->*slot) return false;
  e->*slot = fn;
  return true;
}

bool add_entry(const std::string& id, uint32_t pc, EntryPreHook pre, EntryReplacement repl) {
  // Refusals come before entry_for, because that would create an empty entry for the id.
  if ((!pre && !repl) || pc == 0 || !QuillruneV4::modpkg_valid_id(id)) return false;
  ModPluginEntry* e = entry_for(id);
  // The mask drops the top three address bits, so 0x80010000 and 0xA0010000 both compare as
  // 0x00010000 and the second is refused. Hooks and replacements share this list, so a plug-in
  // cannot have both at one address; other plug-ins are not looked at.
  for (const ModEntryHook& h : e->entry_hooks)
    if ((h.guest_pc & 0x1FFFFFFFu) == (pc & 0x1FFFFFFFu)) return false;
  e->entry_hooks.push_back(ModEntryHook{pc, pre, repl});
  return true;
}

// An unknown id or an unset handler is passed over silently, so callers need not test first.
void call(const std::string& id, ModHandler ModPluginEntry::*slot) {
  const auto it = plugins().find(id);
  if (it != plugins().end() && it->second.*slot) (it->second.*slot)();
}

// Returns a copy, empty for an unknown id, so later registration or clearing does not touch what
// the caller holds.
template <typename T>
std::vector<T> list_of(const std::string& id, std::vector<T> ModPluginEntry::*member) {
  const auto it = plugins().find(id);
  return it == plugins().end() ? std::vector<T>{} : it->second.*member;
}

}  // namespace

bool mod_plugin_set_feature_handler(const std::string& id, ModHandler fn) {
  return set_slot(id, fn, &ModPluginEntry::feature_handler);
}
bool mod_plugin_set_restore_handler(const std::string& id, ModHandler fn) {
  return set_slot(id, fn, &ModPluginEntry::restore_handler);
}
bool mod_plugin_set_vblank_handler(const std::string& id, ModHandler fn) {
  return set_slot(id, fn, &ModPluginEntry::vblank_handler);
}
bool mod_plugin_add_entry_hook(const std::string& id, uint32_t pc, EntryPreHook fn) {
  return add_entry(id, pc, fn, nullptr);
}
bool mod_plugin_add_entry_replacement(const std::string& id, uint32_t pc, EntryReplacement fn) {
  return add_entry(id, pc, nullptr, fn);
}

bool mod_plugin_add_dispatch_hook(const std::string& id, uint32_t pc, DispatchHook fn) {
  if (!fn || !QuillruneV4::modpkg_valid_id(id)) return false;
  const uint32_t physical = pc & 0x1FFFFFFFu;
  // The upper limit on pc is needed because masking alone would fold high addresses into the
  // range: 0xCF000000 also becomes 0x0F000000. So 0x8F000010 is stored as 0x0F000010, while
  // 0x80010000 gives 0x00010000 and is refused.
  if (pc > 0xBFFFFFFFu || pc % 4 != 0 || physical < 0x0F000000u || physical > 0x0FFFFFFFu) return false;
  // Unlike entry and keyed hooks, the search covers all plug-ins, so one dispatch address has one
  // owner in the whole process.
  for (const auto& [other, e] : plugins())
    for (const ModDispatchHook& h : e.dispatch_hooks)
      if (h.guest_pc == physical) return false;
  entry_for(id)->dispatch_hooks.push_back(ModDispatchHook{physical, fn});
  return true;
}

bool mod_plugin_add_keyed_hook(const std::string& id, uint32_t address, uint32_t instruction, SiteHook fn) {
  if (!fn || !QuillruneV4::modpkg_valid_id(id)) return false;
  // The mask also clears the low two bits, but the alignment test below reads the unmasked
  // address, so 0x80010002 is refused and not rounded down to 0x00010000.
  const uint32_t physical = address & 0x1FFFFFFCu;
  if (address % 4 != 0 || address > 0xBFFFFFFFu || physical >= 0x800000u) return false;
  ModPluginEntry* e = entry_for(id);
  // Within one plug-in a second hook at the same address is refused even when its instruction word
  // differs.
  for (const ModSiteHook& h : e->site_hooks)
    if (h.guest_pc == physical) return false;
  e->site_hooks.push_back(ModSiteHook{physical, instruction, fn});
  return true;
}

// The test of id runs first, since building a std::string from a null pointer is undefined.
bool mod_register_feature_handler(const char* id, ModHandler fn) { return id && mod_plugin_set_feature_handler(id, fn); }
bool mod_register_restore_handler(const char* id, ModHandler fn) { return id && mod_plugin_set_restore_handler(id, fn); }
bool mod_register_vblank_handler(const char* id, ModHandler fn) { return id && mod_plugin_set_vblank_handler(id, fn); }
bool mod_register_entry_hook(const char* id, uint32_t pc, EntryPreHook fn) {
  return id && fn && pc != 0 && mod_plugin_add_entry_hook(id, pc, fn);
}
bool mod_register_entry_replacement(const char* id, uint32_t pc, EntryReplacement fn) {
  return id && fn && pc != 0 && mod_plugin_add_entry_replacement(id, pc, fn);
}
bool mod_register_dispatch_hook(const char* id, uint32_t pc, DispatchHook fn) {
  return id && mod_plugin_add_dispatch_hook(id, pc, fn);
}
bool mod_register_keyed_hook(const char* id, uint32_t address, uint32_t instruction, SiteHook fn) {
  return id && mod_plugin_add_keyed_hook(id, address, instruction, fn);
}

// resolve asks this before it binds a plug-in; one handler or hook of whatever kind is enough.
bool mod_plugin_has(const std::string& id) {
  const auto it = plugins().find(id);
  if (it == plugins().end()) return false;
  const ModPluginEntry& e = it->second;
  return e.restore_handler || e.feature_handler || e.vblank_handler || !e.entry_hooks.empty() ||
         !e.dispatch_hooks.empty() || !e.site_hooks.empty();
}

// Ids come out in ascending order, as the map keeps its keys sorted.
std::vector<std::string> mod_plugin_registered_ids() {
  std::vector<std::string> ids;
  for (const auto& [id, e] : plugins())
    if (e.feature_handler || e.vblank_handler || !e.entry_hooks.empty() || !e.dispatch_hooks.empty())
      ids.push_back(id);
  return ids;
}

std::vector<ModEntryHook> mod_plugin_entry_hooks(const std::string& id) {
  return list_of(id, &ModPluginEntry::entry_hooks);
}
std::vector<ModDispatchHook> mod_plugin_dispatch_hooks(const std::string& id) {
  return list_of(id, &ModPluginEntry::dispatch_hooks);
}
std::vector<ModSiteHook> mod_plugin_site_hooks(const std::string& id) { return list_of(id, &ModPluginEntry::site_hooks); }
void mod_plugin_call_feature_handler(const std::string& id) { call(id, &ModPluginEntry::feature_handler); }
void mod_plugin_call_restore_handler(const std::string& id) { call(id, &ModPluginEntry::restore_handler); }
void mod_plugin_call_vblank_handler(const std::string& id) { call(id, &ModPluginEntry::vblank_handler); }
void mod_plugin_registry_clear() { plugins().clear(); }
