#pragma once
// Texture-pack tracking of VRAM writes and textured draws.
#include <cstdint>

struct TexelBox;

int texpack_tracking_active();
int texpack_dump_enabled();
void texpack_vram_reset(uint16_t* vram);
// The VRAM image was replaced wholesale (a save state was loaded).
void texpack_vram_restored();
void texpack_track_drawn(int x, int y, int w, int h);
void texpack_track_upload_begin(int x, int y, int w, int h);
void texpack_track_upload(int x, int y, int w, int h, const uint16_t* pixels);
void texpack_track_copy_begin(int sx, int sy, int dx, int dy, int w, int h);
void texpack_track_copy_end();
void texpack_note_textured_draw(uint16_t page, uint16_t clut_x, uint16_t clut_y, const TexelBox* box,
                                uint32_t texture_window, uint32_t semi_transparency);

#include <cstddef>

// Opens the one texture-pack session under root; 0 with the reason in error.
int texpack_session_open(const char* root, int replacements, int dump, char* error, size_t error_size);
// The texture-pack status for the renderer's report line.
struct HdDiagStatus {
  int32_t active, replacements, dump;
  size_t replacement_count;
};
void hd_diag(HdDiagStatus* out);
