// Mod texture banks as the GPU's command execution meets them: which bank a
// shaded textured triangle asks for, its precise extension record, and the
// renderer's bank selection.
#pragma once

#include <cstdint>

// The number of registered mod allocations. A command can name a bank only
// from inside one, so while it is 0 the lookup is never called.
extern uint32_t g_mod_allocation_count;

// The bank index a GP0 0x34-0x37 command taken from guest address `address`
// asks for (nine words), or 0 for live VRAM.
uint32_t mod_alloc_lookup(uint32_t address, const uint32_t* words, int32_t count);
// The extension record behind a command that selected a bank: three
// perspective weights and six precise coordinates. False when there is none
// or a value is out of range.
bool mod_packet_query(uint32_t address, float* w, float* xy);

// The renderer's bank selection (OpenGL): 1 when the bank is bound for the
// next draws, 0 when it cannot be used; index 0 is live VRAM again.
int32_t select_texture_bank(uint32_t index);
