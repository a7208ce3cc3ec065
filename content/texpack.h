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

// A replacement image found for a textured draw (OpenGL renderer).
struct TexpackLookup {
  const uint8_t* pixels;  // RGBA8
  int32_t width, height, row_bytes;
  uint64_t id0, id1;
  int32_t origin_x, origin_y, extent_w, extent_h;
  int32_t alpha_mode;
};
// 1 on a hit (the record filled); 15-bit pages are never looked up.
int32_t texpack_lookup_gl(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const TexelBox* box, uint32_t window,
                          bool semi, TexpackLookup* out);
void texpack_lookup_release(TexpackLookup* lookup);
// Cache hit; upload (which 0) or eviction (which 1).
void texpack_stat_bump();
void texpack_stat_bump2(int32_t which);
