// Mod texture banks: 16-bit texture images that plug-in code supplies and the
// OpenGL renderer samples instead of VRAM for the polygons that name them.
// Definitions, the loader and the allocations belong to the main thread; the
// renderer may select from its own thread, so a slot is published only once
// it is complete and a select there never runs the loader.
#pragma once

#include <cstdint>

#include "gpu/hooks/texture_banks.h"

constexpr uint32_t MOD_TEXTURE_BANK_BUDGET = 0x10000000u;  // 256 MiB of texels
constexpr uint32_t MOD_ALLOCATION_CAP = 16;
constexpr uint32_t MOD_TAGGED_PACKET_TAG = 0x48545031u;

// Defines a bank from the loader or from the bank's plug-in.
using TextureBankLoader = void (*)(uint64_t index, int32_t* width, int32_t* height);

extern uint32_t g_mod_texture_bank_bytes;

void mod_texture_banks_enable(int flag);
bool mod_texture_banks_enabled();
void mod_texture_bank_loader_set(TextureBankLoader loader);
bool mod_texture_bank_define(uint32_t index, uint32_t width, uint32_t height, const uint16_t* texels);
const uint16_t* mod_texture_bank_select(uint64_t index, int32_t* width, int32_t* height);
bool mod_texture_bank_applies(bool bank_selected, int32_t check_mask, int32_t semi);
uint32_t mod_alloc_register(uint32_t length, uint32_t alignment);

// Drops every bank and allocation (tests; a run never frees them).
void mod_texture_banks_reset();
