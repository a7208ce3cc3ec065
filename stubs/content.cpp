// Stand-ins for the parts of texture packs and translation not built yet:
// texture dumping and layout-B candidates.
#include <cstdio>

#include "content/texpack/candidates.h"
#include "content/texpack/replacement_pack.h"
#include "content/texpack/texdump.h"

#define QR_STUB __attribute__((weak))

// No dumping yet: nothing to finish, nothing to carry over.
QR_STUB int texdump_finalize(ReplacementPack*, char* buffer, size_t size) {
  if (buffer && size > 0) buffer[0] = 0;
  return 0;
}
QR_STUB bool texdump_carry_over(ReplacementPack*, ReplacementPack*) {
  return true;
}
QR_STUB void texdump_note_write(ReplacementPack*, int, int, int, int) {}
QR_STUB void texdump_note_upload(ReplacementPack*, int, int, int, int, const uint16_t*, size_t) {}
QR_STUB int texdump_note_copy(ReplacementPack*, int, int, int, int, int, int, const uint16_t*, size_t) {
  return 0;
}
QR_STUB void texdump_finish_copy(ReplacementPack*, const uint16_t*, size_t) {}
QR_STUB void texdump_reset(ReplacementPack*) {}
QR_STUB void texdump_clear_history(ReplacementPack*) {}
QR_STUB int texdump_note_draw(ReplacementPack*, const TexturedDraw*, int, char* message, size_t size) {
  if (message && size > 0) message[0] = 0;
  return 0;
}

// No layout-B candidates yet: layout-B draws keep the game's texels.
QR_STUB int texpack_find_candidates(ReplacementPack*, const TexturedDraw*, int, ReplacementCandidate*, int,
                                    int* count) {
  if (count) *count = 0;
  return 0;
}
