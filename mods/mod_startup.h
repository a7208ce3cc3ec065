#pragma once
// Mod runtime services that start-up reaches: the mod disc layer and the
// title's netplay profile.
#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/netplay/title_profile.h"

// The private disc cache that mods built for this run; empty when there is none.
std::string mod_disc_cache_path();
// Makes the mod disc layer live (after the drive holds the disc).
void mod_disc_enable();

// The content-negotiation switch of the mods' netplay side.
void mod_netplay_negotiation_set(int32_t on);

// A netplay session starts: the mod's display aspect for netplay applies.
void mod_display_aspect_apply(bool netplay);
// A netplay session ends before the guest ran.
void mod_netplay_leave();

// Values a mod's features may set for the run.
// The internal resolution a mod asks for in lines, 0 for none.
int32_t mod_resolution_lines();
// A mod's texture filter, -1 for none.
int32_t mod_texture_filter_override();
// Nonzero when a mod fixed the native VBlank rate.
int mod_native_vblank_fixed();

namespace QuillruneV4 {
class ModPackageManager;
}
// Boot activation: reads the package stores under mods_root and the player's
// selection (state.toml), and reports manifests that were ignored and
// selections whose package this build lacks. False with the reason when the
// stores cannot be scanned or state.toml cannot be read; the game then runs
// without mods.
bool mod_boot_activate(const std::filesystem::path& mods_root, const std::string& game_id, uint32_t entry_pc,
                       const std::filesystem::path& exe, std::string* error);
// Start-up resolution of the player's selection for the chosen disc image:
// the plan is resolved, verified and committed (see mods/runtime/mod_state.h).
// False with the reason when the selected mods cannot be put into force.
bool mod_startup_resolve(const std::filesystem::path& image, std::string* error, bool persist);
