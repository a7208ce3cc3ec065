#pragma once
// Texture-pack tracking of VRAM writes and textured draws.
#include <cstdint>

struct TexelBox;

int texpack_tracking_active();
int texpack_dump_enabled();
void texpack_vram_reset(uint16_t* vram);
void texpack_track_drawn(int x, int y, int w, int h);
void texpack_track_upload_begin(int x, int y, int w, int h);
void texpack_track_upload(int x, int y, int w, int h, const uint16_t* pixels);
void texpack_track_copy_begin(int sx, int sy, int dx, int dy, int w, int h);
void texpack_track_copy_end();
void texpack_note_textured_draw(uint16_t page, uint16_t clut_x, uint16_t clut_y, const TexelBox* box,
                                uint32_t texture_window, uint32_t semi_transparency);
