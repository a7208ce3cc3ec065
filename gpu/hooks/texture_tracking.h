// The texture-pack session's view of the GPU's VRAM traffic: uploads, copies and
// textured draws, tracked while a pack or the dumper wants them.
#pragma once

#include <cstdint>

struct TexelBox;

int texpack_tracking_active();
void texpack_track_drawn(int x, int y, int w, int h);
void texpack_track_upload(int x, int y, int w, int h, const uint16_t* pixels);
void texpack_track_upload_begin(int x, int y, int w, int h);
void texpack_track_copy_begin(int sx, int sy, int dx, int dy, int w, int h);
void texpack_track_copy_end();
void texpack_vram_reset(uint16_t* vram);
int texpack_dump_enabled();
void texpack_note_textured_draw(uint16_t page, uint16_t clut_x, uint16_t clut_y, const TexelBox* box,
                                uint32_t texture_window, uint32_t semi_transparency);
