/*
 * Answers for one textured draw whether the current texture pack has a replacement image and, if
 * so, where its pixels sit and how draw texels map onto them. Raw page, box and window values
 * first become a TexturedDraw through texpack_build_draw; the lookup then asks the session's
 * hashes_pack when there is one and its replacement_pack otherwise. A result of 1 comes with a
 * heap-allocated holder that carries the image view or composition behind the pixels, so the
 * caller passes the result to texpack_lookup_release when done with them.
 */
#include "content/texpack/lookup.h"

#include <algorithm>
#include <new>

#include "content/texpack.h"
#include "content/texpack/candidates.h"
#include "content/texpack/composition.h"
#include "content/texpack/dump_state.h"
#include "content/texpack/session.h"
#include "content/texpack/texdump.h"
#include "content/texpack/texture_io.h"
#include "content/hooks/renderer.h"
#include "gpu/backend.h"
#include "gpu/backend.h"

namespace {

// At most one member is filled per lookup, depending on the branch taken. On a renderer cache hit
// all stay empty, yet the holder is still handed out.
struct TexpackLookupHold {
  CachedImageView layout_a, layout_b;
  std::shared_ptr<Composition> composition;
};

// The smallest and largest texel of lo..hi after the texture window.
void window_range(int lo, int hi, uint32_t mask, uint32_t offset, uint8_t* out_min, uint8_t* out_max) {
  if (mask == 0) {
    *out_min = uint8_t(lo);
    *out_max = uint8_t(hi);
    return;
  }
  // Mask and offset count in steps of 8 texels. Each coordinate is tried because the window can
  // wrap inside the range: lo 6, hi 9, mask 0x1F and offset 0 map to 6, 7, 0, 1, so the result is
  // 0..7 and not the mapped end points 6 and 1.
  int mn = 255, mx = 0;
  for (int u = lo; u <= hi; ++u) {
    const int m = int((uint32_t(u) & ~(mask * 8)) | ((offset & mask) * 8));
    mn = std::min(mn, m);
    mx = std::max(mx, m);
  }
  *out_min = uint8_t(mn);
  *out_max = uint8_t(mx);
}

// Steps shared by the lookup and the dump-only entry: the dump note.
void note_for_dump(TexturePackSession* s, const TexturedDraw& draw, bool semi) {
  // A negative result from texdump_note_draw suspends dumping for the session and keeps its
  // message, so later draws return here at once. The draw's own lookup carries on regardless.
  if (!s->dumping_enabled || s->dumping_suspended || texpack_dump_is_suppressed()) return;
  char message[256] = {0};
  if (texdump_note_draw(s->replacement_pack.get(), &draw, semi ? 1 : 0, message, sizeof message) < 0) {
    s->dumping_suspended = 1;
    s->last_error = message;
  }
}

}  // namespace

bool texpack_build_draw(uint32_t tpage, uint32_t clut_x, uint32_t clut_y, const TexelBox* box, uint32_t window,
                        const uint16_t* vram, TexturedDraw* out) {
  // Bits 0-3 of tpage give the page column, bit 4 the row and bits 7-8 the colour mode. For
  // example 0x95 is column 5 (x 320), lower row (y 256) and mode 1.
  const uint8_t mode = uint8_t((tpage >> 7) & 3);
  if (!box || mode == 3) return false;
  if (box->umin < 0 || box->umin > box->umax || box->umax > 255 || box->vmin < 0 || box->vmin > box->vmax ||
      box->vmax > 255)
    return false;
  TexturedDraw d{};
  d.page_x = uint16_t((tpage & 0xF) * 64);
  d.page_y = uint16_t(tpage & 0x10 ? 256 : 0);
  d.mode = mode;
  // The window word packs four 5-bit fields: u mask, v mask, u offset, v offset, from bit 0
  // upwards.
  window_range(box->umin, box->umax, window & 0x1F, (window >> 10) & 0x1F, &d.u_min, &d.u_max);
  window_range(box->vmin, box->vmax, (window >> 5) & 0x1F, (window >> 15) & 0x1F, &d.v_min, &d.v_max);
  d.clut_x = uint16_t(clut_x);
  d.clut_y = uint16_t(clut_y);
  d.vram = vram;
  // 1024 halfwords by 512 rows; the vram pointer has to cover that much.
  d.vram_halfwords = 0x80000;
  *out = d;
  return true;
}

int32_t texpack_lookup(uint32_t tpage, uint32_t clut_x, uint32_t clut_y, const TexelBox* box, uint32_t window,
                       bool semi, TexpackLookup* out, int renderer_cache) {
  // Every path that returns 0 after this point leaves the result cleared, with a null hold.
  if (!out) return 0;
  *out = TexpackLookup{};
  TexturePackSession* s = texpack_current_session();
  if (!s) return 0;
  ++s->stats.draw_queries;
  const uint16_t* vram = texpack_current_vram();
  TexturedDraw draw{};
  if (!vram || !texpack_build_draw(tpage, clut_x, clut_y, box, window, vram, &draw)) return 0;
  // Noted before the replacements_enabled test, so textures can be dumped while replacements are
  // off.
  note_for_dump(s, draw, semi);
  if (s->replacements_enabled != 1) return 0;
  auto* hold = new (std::nothrow) TexpackLookupHold;
  if (!hold) return 0;
  try {
    if (s->hashes_pack) {
      HashesMatch m{};
      if (hashes_pack_match(s->hashes_pack.get(), &draw, &m) != 1) {
        delete hold;
        return 0;
      }
      // Counted as soon as a match exists; ready_draws rises only when the lookup succeeds, so the
      // gap between the two shows matches that had no usable image.
      ++s->stats.matched_draws;
      texpack_decode_start(s->hashes_pack.get(), m.texture_crc, m.palette_crc);
      if (texpack_decode_fetch(s->hashes_pack.get(), m.texture_crc, m.palette_crc, &hold->layout_a) != 1) {
        delete hold;
        return 0;
      }
      // Upload sizes and positions are in halfwords while the draw counts texels, hence the factor
      // per halfword. In mode 0, u_min 18 rounds down to 16, and with m.x 2 the origin becomes 16
      // - 8 = 8.
      const int32_t per = draw.mode == 0 ? 4 : draw.mode == 1 ? 2 : 1;
      out->pixels = hold->layout_a.pixels;
      out->width = int32_t(hold->layout_a.width);
      out->height = int32_t(hold->layout_a.height);
      out->row_bytes = hold->layout_a.stride;
      out->extent_w = per * m.upload_width;
      out->extent_h = m.upload_height;
      out->origin_x = draw.u_min / per * per - per * m.x;
      out->origin_y = draw.v_min - m.y;
      out->id0 = uint64_t(m.texture_crc) << 32 | m.palette_crc;
      out->alpha_mode = 1;
    } else {
      ReplacementPack* pack = s->replacement_pack.get();
      ReplacementCandidate found[64];
      int count = 0;
      if (texpack_find_candidates(pack, &draw, semi ? 1 : 0, found, 64, &count) != 1 || count <= 0) {
        delete hold;
        return 0;
      }
      ++s->stats.matched_draws;
      const ReplacementCandidate& one = found[0];
      // One image is used directly only if its clip rectangle holds the whole draw. The draw's
      // maxima are inclusive: clip_u 0 with clip_w 64 takes u_max 63 but not 64. Anything else
      // goes through a composition.
      if (count == 1 && one.clip_u <= draw.u_min && one.clip_v <= draw.v_min &&
          draw.u_max < one.clip_u + one.clip_w && draw.v_max < one.clip_v + one.clip_h) {
        int32_t w = 0, h = 0;
        // A hit leaves pixels null and reports only the size; the caller is expected to find the
        // texture by id0 and id1. Callers that cannot do so pass renderer_cache 0.
        if (renderer_cache && hd_texture_cache_find(one.entry, texpack_generation(), &w, &h)) {
          out->width = w;
          out->height = h;
          out->row_bytes = w * 4;
        } else {
          texpack_request_image(pack, one.entry);
          if (texpack_fetch_image(pack, one.entry, &hold->layout_b) != 1) {
            delete hold;
            return 0;
          }
          out->pixels = hold->layout_b.pixels;
          out->width = int32_t(hold->layout_b.width);
          out->height = int32_t(hold->layout_b.height);
          out->row_bytes = hold->layout_b.stride;
        }
        out->extent_w = one.extent_u;
        out->extent_h = one.extent_v;
        out->origin_x = one.origin_u;
        out->origin_y = one.origin_v;
        out->id0 = one.entry;
        out->alpha_mode = one.semi_transparent ? 3 : 2;
      } else {
        const bool linear = texpack_linear_filter_enabled(pack);
        std::vector<uint64_t> words;
        uint16_t palette[256];
        texpack_hash_lookup_region(&words, draw, found, count, linear, palette);
        // One bit per candidate, so 3 candidates give 7. The full 64 are handled apart because
        // shifting a 64-bit value by 64 is undefined.
        const uint64_t all = count >= 64 ? ~0ull : (1ull << count) - 1;
        std::shared_ptr<Composition> comp = texpack_composition_find(s, words, all);
        if (!comp) {
          CachedImageView views[64];
          int loaded = 0;
          // All candidates are requested even if an earlier one is not ready. A single loaded
          // image is enough to compose; the views of the others stay as the fetch left them.
          for (int k = 0; k < count; ++k) {
            texpack_request_image(pack, found[k].entry);
            loaded += texpack_fetch_image(pack, found[k].entry, &views[k]) == 1;
          }
          if (loaded == 0) {
            delete hold;
            return 0;
          }
          // The words are moved away here, so the search for an existing composition has to come
          // first.
          comp = texpack_compose(s, draw, found, views, count, std::move(words), palette, linear);
          if (!comp) {
            delete hold;
            return 0;
          }
        }
        hold->composition = comp;
        out->pixels = comp->pixels.data();
        out->width = int32_t(comp->width);
        out->height = int32_t(comp->height);
        out->row_bytes = int32_t(comp->width) * 4;
        // Both ends are inclusive: 16..47 is 32 texels wide.
        out->extent_w = draw.u_max - draw.u_min + 1;
        out->extent_h = draw.v_max - draw.v_min + 1;
        out->origin_x = draw.u_min;
        out->origin_y = draw.v_min;
        out->id0 = comp->id;
        out->alpha_mode = 4;
      }
    }
  } catch (...) {
    // The holder has not reached the caller yet, so it is freed here, and fields that were already
    // filled are cleared again.
    delete hold;
    *out = TexpackLookup{};
    return 0;
  }
  out->id1 = texpack_generation();
  out->hold = hold;
  ++s->stats.ready_draws;
  return 1;
}

void texpack_note_draw_for_dump(uint16_t page, uint16_t clut_x, uint16_t clut_y, const TexelBox* box, uint32_t window,
                                uint32_t semi) {
  TexturePackSession* s = texpack_current_session();
  // Unlike the lookup, this counts a draw query only after dumping is known to be on and the draw
  // is valid.
  if (!s || !s->dumping_enabled || s->dumping_suspended) return;
  const uint16_t* vram = texpack_current_vram();
  TexturedDraw draw{};
  if (!vram || !texpack_build_draw(page, clut_x, clut_y, box, window, vram, &draw)) return;
  ++s->stats.draw_queries;
  note_for_dump(s, draw, semi != 0);
}

int32_t texpack_lookup_gl(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const TexelBox* box, uint32_t window,
                          bool semi, TexpackLookup* out) {
  return texpack_lookup(texpage, clut_x, clut_y, box, window, semi, out, 1);
}

int32_t texpack_lookup_plain(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const TexelBox* box, uint32_t window,
                             bool semi, TexpackLookup* out) {
  return texpack_lookup(texpage, clut_x, clut_y, box, window, semi, out, 0);
}

// Clearing the struct after the delete makes a second release of the same struct harmless, since
// deleting null does nothing. The pixels pointer must not be used afterwards.
void texpack_lookup_release(TexpackLookup* lookup) {
  if (!lookup) return;
  delete static_cast<TexpackLookupHold*>(lookup->hold);
  *lookup = TexpackLookup{};
}
