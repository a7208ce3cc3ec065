// What feature handlers and other mod code read of their feature: option
// values and resource paths of the current selection, the texture pack a
// feature names, and the internal resolution the mods ask for.
#pragma once

#include <cstdint>
#include <string>

#include "mods/package/mod_package.h"

// The option value text the plan was resolved with (empty when unknown).
std::string modpkg_option_value(const QuillruneV4::ModPackageManager& manager, const QuillruneV4::ModPlan& plan,
                                const std::string& id, const std::string& feature, const std::string& option);

// Copies the effective value text, with its terminator, into the buffer; false
// with the buffer emptied when the runtime is not active, the value is empty
// or it does not fit (never truncated).
bool mod_feature_option(const char* package_id, const char* feature_id, const char* option_id, char* buffer,
                        uint32_t capacity);
// The same for the package and feature of the binding whose handler runs.
bool mod_current_feature_option(const char* option_id, char* buffer, uint32_t capacity);
// The path, as UTF-8, of a resource selected for the current binding's feature.
bool mod_feature_resource(const char* resource_id, char* buffer, uint32_t capacity);
// Opens the texture pack a resource of the current feature names.
bool mod_hd_textures_activate(const char* resource_id, bool replacements, bool dumping);

// The internal resolution the mods ask for: 0, or 120..8192 lines.
bool mod_resolution_lines_set(uint32_t lines);
void mod_resolution_lines_clear();
