#pragma once
// HD texture packs: the one open pack (a session), fed by the GPU's reports of
// every VRAM write, and asked by the renderer for replacement images.
#include <cstddef>
#include <cstdint>
#include "gpu/hooks/texture_tracking.h"

struct TexelBox;

// ---- tracking hooks (GPU backend wrappers; render thread when threaded) ----
int texpack_replace_enabled();
// Points tracking, hashing and dumping at the copy of VRAM that is current for
// the thread that runs the hooks.
void texpack_set_vram(uint16_t* vram);
void texpack_set_dump_suppressed(int flag);
// The VRAM image was replaced wholesale (a save state was loaded).
void texpack_vram_restored();
void texpack_tracking_reset();

// ---- session control (emulation thread) ----
// Opens the one texture-pack session under root; 0 with the reason in error.
// An empty root with both switches 0 closes the session.
int texpack_session_open(const char* root, int replacements, int dump, char* error, size_t error_size);
int texpack_session_reload(char* error, size_t error_size);
void texpack_session_close();
void hd_set_dump(int on);
// Goes up whenever a session is installed or closed: renderer caches key on it.
uint64_t texpack_generation();

// The texture-pack status (the renderer's report line, the debug command).
struct HdDiag {
  const char* root;
  int32_t active, replacements, dump, format;
  uint64_t draw_queries, matched_draws, ready_draws, applied_draws, dumped_textures;
  size_t replacement_count;
  const char* diagnostic;
  uint64_t pending_dump_sources, composition_hits, composition_builds, composition_pixels, gl_uploads, gl_evictions,
      decoded_images, decode_evictions, decoded_bytes;
};
using HdDiagStatus = HdDiag;
void hd_diag(HdDiag* out);

// A replacement image found for a textured draw (OpenGL renderer).
struct TexpackLookup {
  const uint8_t* pixels;  // RGBA8
  int32_t width, height, row_bytes;
  uint64_t id0, id1;  // the image's key and the session generation
  int32_t origin_x, origin_y, extent_w, extent_h;
  int32_t alpha_mode;  // 1 layout A, 2 layout B, 3 layout B semi-transparent, 4 composition
  void* hold;          // keeps the pixels alive until texpack_lookup_release
};
// 1 on a hit (the record filled); the renderer releases every lookup, hit or not.
int32_t texpack_lookup_gl(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const TexelBox* box, uint32_t window,
                          bool semi, TexpackLookup* out);
int32_t texpack_lookup_plain(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const TexelBox* box, uint32_t window,
                             bool semi, TexpackLookup* out);
void texpack_lookup_release(TexpackLookup* lookup);
// Cache hit; upload (which 0) or eviction (which 1).
void texpack_stat_bump();
void texpack_stat_bump2(int32_t which);
