#pragma once
// The replacement lookup of one textured draw.
#include <cstdint>

#include "content/texpack/hashes_pack.h"

struct TexelBox;

// The draw record after the texture window; false for a box outside 0..255
// (or reversed) or colour mode 3.
bool texpack_build_draw(uint32_t tpage, uint32_t clut_x, uint32_t clut_y, const TexelBox* box, uint32_t window,
                        const uint16_t* vram, TexturedDraw* out);
int32_t texpack_lookup(uint32_t tpage, uint32_t clut_x, uint32_t clut_y, const TexelBox* box, uint32_t window,
                       bool semi, struct TexpackLookup* out, int renderer_cache);
// The dumping half of the lookup alone (renderers that do no lookups).
void texpack_note_draw_for_dump(uint16_t page, uint16_t clut_x, uint16_t clut_y, const TexelBox* box, uint32_t window,
                                uint32_t semi);
