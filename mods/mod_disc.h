#pragma once
// The mod disc layer as start-up reaches it.
#include <string>

// The private disc cache that mods built for this run; empty when there is none.
std::string mod_disc_cache_path();
// Makes the mod disc layer live (after the drive holds the disc).
void mod_disc_enable();
