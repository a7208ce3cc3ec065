// Stand-in for texture packs and translation until they are built: no session.
#include <cstdio>

#include "content/texpack.h"
#include "content/xlate.h"
#include "gpu/backend.h"

#define QR_STUB __attribute__((weak))

QR_STUB int texpack_tracking_active() {
  return 0;
}
QR_STUB int texpack_dump_enabled() {
  return 0;
}
QR_STUB void texpack_vram_reset(uint16_t*) {}
QR_STUB void texpack_vram_restored() {}
QR_STUB void texpack_track_drawn(int, int, int, int) {}
QR_STUB void texpack_track_upload_begin(int, int, int, int) {}
QR_STUB void texpack_track_upload(int, int, int, int, const uint16_t*) {}
QR_STUB void texpack_track_copy_begin(int, int, int, int, int, int) {}
QR_STUB void texpack_track_copy_end() {}
QR_STUB void texpack_note_textured_draw(uint16_t, uint16_t, uint16_t, const TexelBox*, uint32_t, uint32_t) {}
QR_STUB void xlate_on_vram_upload(int, int, int, int) {}
QR_STUB void xlate_init(const char*, const char*) {}
QR_STUB int texpack_session_open(const char*, int, int, char* error, size_t error_size) {
  if (error && error_size > 0) std::snprintf(error, error_size, "texture packs are not available in this build");
  return 0;
}
QR_STUB void hd_diag(HdDiagStatus* out) { *out = HdDiagStatus{}; }

QR_STUB int32_t texpack_lookup_gl(uint32_t, uint32_t, uint32_t, const TexelBox*, uint32_t, bool, TexpackLookup* out) {
  if (out) *out = TexpackLookup{};
  return 0;
}
QR_STUB void texpack_lookup_release(TexpackLookup* lookup) {
  if (lookup) *lookup = TexpackLookup{};
}
QR_STUB void texpack_stat_bump() {}
QR_STUB void texpack_stat_bump2(int32_t) {}

// No texture pack: no residency record to carry with a save state.
#include "state/savestate_links.h"
QR_STUB int texpack_savestate_save(uint8_t**, size_t*) { return 0; }
QR_STUB int texpack_savestate_load(const uint8_t*, size_t) { return 0; }
QR_STUB void xlate_on_print(CpuContext*, uint32_t) {}
