#pragma once
// Mod runtime services called by the devices.

#include <cstdint>
#include "gpu/hooks/vblank_hooks.h"


// Mod texture banks: the bank's R16 texels and size, or null.
const uint16_t* mod_texture_bank_select(uint32_t index, int32_t* width, int32_t* height);
// True when semi-transparent primitives from a bank may batch.
bool mod_texture_bank_applies(bool bank_selected, int32_t check_mask, int32_t semi);
bool title_profile_session();
bool title_profile_flag48();
