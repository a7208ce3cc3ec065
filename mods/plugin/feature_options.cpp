// Feature option and resource reads, the HD-texture activation and the
// mod-requested internal resolution.
#include "mods/plugin/feature_options.h"

#include <cstdio>
#include <cstring>

#include "mods/hooks/plugin_links.h"
#include "mods/mod_startup.h"
#include "mods/plugin/mod_hooks.h"
#include "mods/runtime/mod_state.h"

namespace {

// 0 means that no resolution is requested. The setter is the only place that stores another value,
// and a refused value leaves the earlier request standing.
uint32_t g_resolution_lines = 0;

bool clear_buffer(char* buffer, uint32_t capacity) {
  if (!buffer || capacity == 0) return false;
  buffer[0] = '\0';
  return true;
}

// Expects a buffer that clear_buffer has already emptied, so a refusal leaves an empty string. The
// terminator counts: "480" needs a capacity of 4. Empty text is also a failure, so callers cannot
// tell an empty value from an unknown one.
bool copy_out(const std::string& text, char* buffer, uint32_t capacity) {
  if (text.empty() || text.size() + 1 > capacity) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

std::string modpkg_option_value(const QuillruneV4::ModPackageManager& manager, const QuillruneV4::ModPlan& plan,
                                const std::string& id, const std::string& feature, const std::string& option) {
  const QuillruneV4::ModPackage* version = manager.modpkg_selection_of(id);
  if (!version) return {};
  const auto it = plan.selections.find(id);
  const QuillruneV4::ModSelection none{};
  // A package without an entry in plan.selections is resolved against a default-constructed
  // selection instead of failing.
  return QuillruneV4::modpkg_effective_option(*version, it == plan.selections.end() ? none : it->second, feature,
                                              option);
}

bool mod_feature_option(const char* package_id, const char* feature_id, const char* option_id, char* buffer,
                        uint32_t capacity) {
  // clear_buffer comes first in the condition, so the buffer is emptied even when an id is null.
  if (!clear_buffer(buffer, capacity) || !package_id || !feature_id || !option_id) return false;
  if (!mod_runtime_active()) return false;
  const ModRuntimeState& s = mod_state();
  return copy_out(modpkg_option_value(s.manager, s.plan, package_id, feature_id, option_id), buffer, capacity);
}

bool mod_current_feature_option(const char* option_id, char* buffer, uint32_t capacity) {
  if (!clear_buffer(buffer, capacity)) return false;
  // The binding is set only while plug-in code runs under a context; at other times this returns
  // false with an empty buffer.
  const QuillruneV4::ModPluginBinding* b = mod_state().hook_binding;
  if (!b) return false;
  return mod_feature_option(b->package_id.c_str(), b->feature_id.c_str(), option_id, buffer, capacity);
}

bool mod_feature_resource(const char* resource_id, char* buffer, uint32_t capacity) {
  if (!clear_buffer(buffer, capacity) || !resource_id || !*resource_id) return false;
  const ModRuntimeState& s = mod_state();
  const QuillruneV4::ModPluginBinding* b = s.hook_binding;
  if (!b || !mod_runtime_active()) return false;
  for (const QuillruneV4::ModPlanResource& r : s.plan.resources) {
    // Unlike mod_binding_resource_bytes, this needs no donor, so a resource that has only a path
    // is found too. The first match decides, even if its path does not fit.
    if (r.package_id != b->package_id || r.feature_id != b->feature_id || r.resource_id != resource_id) continue;
    return copy_out(r.path.string(), buffer, capacity);
  }
  return false;
}

// Works only under a running binding, since the pack path comes from mod_feature_resource.
// mod_build_hook_tables closes the texture session before it runs the handlers, so a feature has
// to call this again at each activation.
bool mod_hd_textures_activate(const char* resource_id, bool replacements, bool dumping) {
  char path[4096];
  if (!mod_feature_resource(resource_id, path, sizeof path)) {
    std::fprintf(stderr, "quillrune: HD textures require a selected pack folder\n");
    return false;
  }
  // Starts out empty so that the error line prints a valid string even if no message is written.
  char message[512] = {};
  if (!texpack_session_open(path, replacements ? 1 : 0, dumping ? 1 : 0, message, sizeof message)) {
    std::fprintf(stderr, "quillrune: HD textures: %s\n", message);
    return false;
  }
  std::printf("quillrune: HD textures: %s (replacements %s, dumping %s)\n", path, replacements ? "on" : "off",
              dumping ? "on" : "off");
  // Output to a pipe or file is usually block-buffered; the flush makes the line appear at once.
  std::fflush(stdout);
  return true;
}

bool mod_resolution_lines_set(uint32_t lines) {
  // 0 withdraws the request and passes; 119 and 8193 are refused, 120 and 8192 accepted.
  if (lines != 0 && (lines < 120 || lines > 8192)) return false;
  g_resolution_lines = lines;
  return true;
}

int32_t mod_resolution_lines() {
  return static_cast<int32_t>(g_resolution_lines);
}

void mod_resolution_lines_clear() {
  g_resolution_lines = 0;
}

int32_t mod_texture_filter_override() {
  // No feature of this build chooses the texture filter: the configured one holds.
  return -1;
}
