#pragma once
// Mod runtime services that start-up reaches: the mod disc layer and the
// title's netplay profile.
#include <cstdint>
#include <string>

// The private disc cache that mods built for this run; empty when there is none.
std::string mod_disc_cache_path();
// Makes the mod disc layer live (after the drive holds the disc).
void mod_disc_enable();

// A title's netplay profile, registered by a mod.
struct TitleNetplayProfile {
  uint32_t aspect_modes;    // allowed aspect modes, bits 0..2
  uint32_t flags2;          // second flag word
  const void* negotiation;  // non-null: the title negotiates content
};
// The registered profile, or null.
const TitleNetplayProfile* title_profile();
// The content-negotiation switch of the mods' netplay side.
void mod_netplay_negotiation_set(int32_t on);
