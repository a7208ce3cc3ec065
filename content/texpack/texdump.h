#pragma once
// The dump side of a layout-B pack (texture dumping): the session tells it
// about every VRAM write and textured draw.
#include <cstddef>
#include <cstdint>

struct ReplacementPack;
struct TexturedDraw;

int texdump_finalize(ReplacementPack* pack, char* buffer, size_t size);
bool texdump_carry_over(ReplacementPack* new_pack, ReplacementPack* old_pack);
void texdump_note_write(ReplacementPack* pack, int x, int y, int w, int h);
void texdump_note_upload(ReplacementPack* pack, int x, int y, int w, int h, const uint16_t* vram, size_t halfwords);
int texdump_note_copy(ReplacementPack* pack, int sx, int sy, int x, int y, int w, int h, const uint16_t* vram,
                      size_t halfwords);
void texdump_finish_copy(ReplacementPack* pack, const uint16_t* vram, size_t halfwords);
void texdump_reset(ReplacementPack* pack);
void texdump_clear_history(ReplacementPack* pack);
int texdump_note_draw(ReplacementPack* pack, const TexturedDraw* draw, int semi, char* message, size_t size);
