// The GPU's reports of VRAM writes. This file holds only the hook entry points,
// so a test that records the GPU's reports can stand in for exactly these.
#include <new>
#include <vector>

#include "content/texpack.h"
#include "content/texpack/lookup.h"
#include "content/texpack/session.h"
#include "content/texpack/texdump.h"
#include "content/texpack/tracking.h"

int texpack_tracking_active() {
  const TexturePackSession* s = texpack_current_session();
  return s ? (s->replacements_enabled ? 1 : s->dumping_enabled) : 0;
}

int texpack_dump_enabled() {
  const TexturePackSession* s = texpack_current_session();
  return s ? s->dumping_enabled : 0;
}

void texpack_vram_reset(uint16_t* vram) {
  texpack_set_vram(vram);
  texpack_drop_tracking(texpack_current_session());
}

void texpack_track_drawn(int x, int y, int w, int h) {
  TexturePackSession* s = texpack_current_session();
  if (w <= 0 || h <= 0 || !s) return;
  if (w > 1024 || h > 512) {
    texpack_drop_tracking(s);
    return;
  }
  if (s->hashes_pack) texpack_tracking_mark(&s->hashes_pack->tracking, x & 0x3ff, y & 0x1ff, w, h);
  texdump_note_write(s->replacement_pack.get(), x & 0x3ff, y & 0x1ff, w, h);
}

void texpack_track_upload_begin(int x, int y, int w, int h) {
  texpack_track_drawn(x, y, w, h);
}

// The pixels are read back from the VRAM image itself (the threaded renderer
// reports without them), so an upload that wraps at the edge is seen whole.
void texpack_track_upload(int x, int y, int w, int h, const uint16_t*) {
  TexturePackSession* s = texpack_current_session();
  uint16_t* vram = texpack_current_vram();
  if (w < 1 || w > 1024 || h < 1 || h > 512 || !s || !vram) return;
  if (w == 1024 && h == 512) {
    texpack_drop_tracking(s);
    return;
  }
  std::vector<uint16_t> buffer;
  try {
    buffer.resize(size_t(w) * size_t(h));
  } catch (const std::bad_alloc&) {
    texpack_drop_tracking(s);
    return;
  }
  texpack_read_vram_rect(vram, x, y, w, h, buffer.data());
  uint32_t crc = 0;
  if (s->hashes_pack)
    texpack_tracking_add_upload(&s->hashes_pack->tracking, x & 0x3ff, y & 0x1ff, w, h, buffer.data(), buffer.size(),
                                &crc);
  texdump_note_upload(s->replacement_pack.get(), x & 0x3ff, y & 0x1ff, w, h, vram, 0x80000);
  if (s->hashes_pack && texpack_pack_knows_crc(s->hashes_pack.get(), crc))
    texpack_note_known_upload(s, VramRect16{uint16_t(x & 0x3ff), uint16_t(y & 0x1ff), uint16_t(w), uint16_t(h)});
}

void texpack_track_copy_begin(int sx, int sy, int dx, int dy, int w, int h) {
  TexturePackSession* s = texpack_current_session();
  uint16_t* vram = texpack_current_vram();
  if (!s || !vram) return;
  s->copy_pending = 0;
  if (w < 1 || w > 1024 || h < 1 || h > 512) {
    texpack_drop_tracking(s);
    return;
  }
  // Copied texels lose their upload: the destination only counts as written.
  if (s->hashes_pack) texpack_tracking_mark(&s->hashes_pack->tracking, dx & 0x3ff, dy & 0x1ff, w, h);
  const int r = texdump_note_copy(s->replacement_pack.get(), sx & 0x3ff, sy & 0x1ff, dx & 0x3ff, dy & 0x1ff, w, h,
                                  vram, 0x80000);
  s->copy_pending = r > 0;
  if (r <= 0) texdump_note_write(s->replacement_pack.get(), dx & 0x3ff, dy & 0x1ff, w, h);
}

void texpack_track_copy_end() {
  TexturePackSession* s = texpack_current_session();
  if (!s || !s->copy_pending) return;
  s->copy_pending = 0;
  texdump_finish_copy(s->replacement_pack.get(), texpack_current_vram(), 0x80000);
}

void texpack_note_textured_draw(uint16_t page, uint16_t clut_x, uint16_t clut_y, const TexelBox* box,
                                uint32_t texture_window, uint32_t semi_transparency) {
  texpack_note_draw_for_dump(page, clut_x, clut_y, box, texture_window, semi_transparency);
}
