#pragma once
// Mod runtime services called by the devices.

#include <cstdint>
#include "gpu/hooks/vblank_hooks.h"


// Mod texture banks: the bank's R16 texels and size, or null.
const uint16_t* mod_texture_bank_select(uint64_t index, int32_t* width, int32_t* height);
// True when semi-transparent primitives from a bank may batch.
bool mod_texture_bank_applies(bool bank_selected, int32_t check_mask, int32_t semi);
// A netplay session runs under a title's profile.
bool title_profile_session();
// The registered title profile needs the OpenGL retained texture banks.
bool title_profile_needs_gl_textures();
