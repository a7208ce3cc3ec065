// Texture dumping: every upload is snapshotted while its rectangle is intact,
// textured draws record which part was sampled through which palette, and a
// snapshot is written as PNGs (one a palette record) when VRAM over it is
// overwritten, a budget needs room, once a second, or dumping ends.
#include "content/texpack/texdump.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "content/texpack/dump_state.h"
#include "content/texpack/hashes_pack.h"
#include "content/texpack/texture_io.h"

namespace {

// Upper bounds for the tracking lists and the name history. Reaching one makes old snapshots get
// written out or old names forgotten, so a long session does not grow without end.
constexpr size_t kMaxRegions = 8192, kMaxPending = 8192, kMaxRecords = 8192, kHistoryNames = 8192;
constexpr uint64_t kVramHalfwords = 0x80000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void copy_text(char* buffer, size_t size, const std::string& text) {
  if (!buffer || size == 0) return;
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

// Edges are half open, so rectangles that merely touch do not overlap: columns 0 to 63 and a
// neighbour starting at 64 give false.
bool overlaps(uint32_t ax, uint32_t ay, uint32_t aw, uint32_t ah, uint32_t bx, uint32_t by, uint32_t bw, uint32_t bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

bool contains(const SourceRegion& r, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return x >= r.x && y >= r.y && x + w <= r.x + r.w && y + h <= r.y + r.h;
}

// Width of a 256-texel page in halfwords. Mode 0 packs four texels into a halfword, mode 1 two and
// mode 2 one, hence 64, 128 and 256.
uint32_t page_width(uint8_t mode) {
  return mode == 0 ? 64 : mode == 1 ? 128 : 256;
}

// Log2 of the texels in a halfword. Shifting a texel column right by it gives the halfword column,
// and shifting left goes back: in mode 0 texel 37 lies in halfword 9.
int shift_of(uint8_t mode) {
  return mode == 0 ? 2 : mode == 1 ? 1 : 0;
}

// Drops the page-hash and candidate cache entries that a written piece
// touches.
void invalidate_caches(TexDumpState* d, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  std::erase_if(d->page_hash_cache, [&](const PageHashCacheEntry& e) {
    return overlaps(uint32_t(e.x), uint32_t(e.y), uint32_t(e.w), uint32_t(e.h), x, y, w, h);
  });
  std::erase_if(d->candidate_cache, [&](const CandidateCacheEntry& e) {
    if (overlaps(e.key.page_x, e.key.page_y, page_width(e.key.mode), 256, x, y, w, h)) return true;
    // Palette modes also depend on their CLUT row, so a write there drops the entry too. The span
    // stops at the right edge of VRAM: a mode 1 palette at x = 1008 has 16 entries left, not 256.
    if (e.key.mode > 1) return false;
    const uint32_t span = std::min<uint32_t>(1024 - e.key.clut_x, e.key.mode == 0 ? 16 : 256);
    return overlaps(e.key.clut_x, e.key.clut_y, span, 1, x, y, w, h);
  });
}

// Writes out and releases the pending Sources that no region or page refers to any more. One that
// cannot be queued stays in pending, still counted in pending_bytes, and retire_failed makes later
// writes try it again.
void flush_unreferenced(ReplacementPack* pack, TexDumpState* d) {
  std::unordered_set<const Source*> held;
  for (const SourceRegion& r : d->regions) held.insert(r.source.get());
  for (const PageSnapshot& p : d->pages) held.insert(p.source.get());
  d->retire_failed = false;
  for (auto it = d->pending.begin(); it != d->pending.end();) {
    if (held.count(it->get())) {
      ++it;
      continue;
    }
    if (!texdump_queue_write(pack, *it, false)) {
      if (d->error.empty()) d->error = "texture dump could not be finalized";
      d->retire_failed = true;
      ++it;
      continue;
    }
    d->pending_bytes -= uint64_t((*it)->pixels.size()) * 2;
    it = d->pending.erase(it);
  }
}

// A copy of a VRAM rectangle as a new pending Source; null when it does not fit.
std::shared_ptr<Source> snapshot(ReplacementPack* pack, TexDumpState* d, uint32_t x, uint32_t y, uint32_t w,
                                 uint32_t h, const uint16_t* vram, uint8_t kind) {
  const uint64_t bytes = uint64_t(w) * h * 2;
  if (bytes > pack->snapshot_budget) {
    d->error = "upload snapshot exceeds bounded authoring budget";
    return nullptr;
  }
  while (d->pending_bytes + bytes > pack->snapshot_budget || d->regions.size() >= kMaxRegions ||
         d->pending.size() >= kMaxPending) {
    if (d->pending.empty()) return nullptr;
    // This copy keeps the Source alive while the regions, pages and pending entry that share it
    // are removed below.
    const std::shared_ptr<Source> oldest = d->pending.front();
    if (!texdump_queue_write(pack, oldest, false)) return nullptr;
    std::erase_if(d->regions, [&](const SourceRegion& r) { return r.source == oldest; });
    std::erase_if(d->pages, [&](const PageSnapshot& p) { return p.source == oldest; });
    d->pending_bytes -= uint64_t(oldest->pixels.size()) * 2;
    d->pending.pop_front();
    d->candidate_cache.clear();
  }
  auto s = std::make_shared<Source>();
  s->x = x;
  s->y = y;
  s->w = w;
  s->h = h;
  s->kind = kind;
  s->owner = pack;
  s->pixels.resize(size_t(w) * h);
  for (uint32_t i = 0; i < h; ++i)
    std::memcpy(&s->pixels[size_t(i) * w], vram + size_t(y + i) * 1024 + x, size_t(w) * 2);
  s->hash = s->pixels.size() > kVramHalfwords ? 0 : texpack_hash_vram(s->pixels.data(), s->pixels.size());
  d->pending_bytes += bytes;
  d->pending.push_back(s);
  return s;
}

// Cuts the piece out of the live regions and page snapshots; true when any
// of them lost something (so a Source may have no holder left).
bool write_piece(ReplacementPack* pack, TexDumpState* d, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  invalidate_caches(d, x, y, w, h);
  // Most writes (every drawn rectangle) touch no snapshot at all.
  bool touched = false;
  for (const SourceRegion& r : d->regions)
    if (overlaps(r.x, r.y, r.w, r.h, x, y, w, h)) {
      touched = true;
      break;
    }
  for (const PageSnapshot& p : d->pages) {
    if (touched) break;
    const Source& s = *p.source;
    touched = overlaps(s.x, s.y, s.w, s.h, x, y, w, h);
    for (const PaletteRecord& rec : s.records)
      touched = touched || (rec.mode < 2 && overlaps(rec.clut_x, rec.clut_y, rec.entries, 1, x, y, w, h));
  }
  if (!touched) return false;
  std::vector<SourceRegion> kept;
  kept.reserve(d->regions.size());
  for (SourceRegion& r : d->regions) {
    if (!overlaps(r.x, r.y, r.w, r.h, x, y, w, h)) {
      if (kept.size() < kMaxRegions) kept.push_back(std::move(r));
      continue;
    }
    const bool covered = x <= r.x && y <= r.y && x + w >= r.x + r.w && y + h >= r.y + r.h;
    // A region is dropped whole when it is fully covered, has been cut too often, or the list
    // lacks room for the four parts one cut can make.
    if (covered || r.splits >= pack->max_vram_write_splits || kept.size() > kMaxRegions - 4) continue;
    const uint32_t top = std::max(r.y, y), bottom = std::min(r.y + r.h, y + h);
    auto part = [&](uint32_t px, uint32_t py, uint32_t pw, uint32_t ph) {
      if (pw && ph) kept.push_back(SourceRegion{r.source, px, py, pw, ph, r.splits + 1});
    };
    // The cut leaves full-width strips above and below and short ones at the sides. A 64 by 64
    // region at (0, 0) hit by a 16 by 16 write at (16, 16) becomes 64x16 on top, 64x32 at the
    // bottom, 16x16 left and 32x16 right, all sharing one Source.
    part(r.x, r.y, r.w, top - r.y);
    part(r.x, bottom, r.w, r.y + r.h - bottom);
    if (x > r.x) part(r.x, top, x - r.x, bottom - top);
    if (x + w < r.x + r.w) part(x + w, top, r.x + r.w - (x + w), bottom - top);
  }
  d->regions = std::move(kept);
  // Pages are not split: a write to the page, or to a palette one of its records used, drops the
  // snapshot, and the next draw from that page takes a new one.
  std::erase_if(d->pages, [&](const PageSnapshot& p) {
    const Source& s = *p.source;
    if (overlaps(s.x, s.y, s.w, s.h, x, y, w, h)) return true;
    for (const PaletteRecord& rec : s.records)
      if (rec.mode < 2 && overlaps(rec.clut_x, rec.clut_y, rec.entries, 1, x, y, w, h)) return true;
    return false;
  });
  return true;
}

// Notes that a box of src was sampled through the draw's palette. Returns true if this added
// something new: a record, a larger box or a first semi-transparent use. The box arrives in VRAM
// halfwords and is stored relative to the Source.
bool palette_record(ReplacementPack* pack, TexDumpState* d, const std::shared_ptr<Source>& src, uint32_t bx,
                    uint32_t by, uint32_t bw, uint32_t bh, const TexturedDraw& draw, bool semi) {
  src->drawn = 1;
  PaletteRecord rec;
  rec.x = bx - src->x;
  rec.y = by - src->y;
  rec.w = bw;
  rec.h = bh;
  rec.mode = draw.mode;
  rec.semi = semi ? 1 : 0;
  rec.clut_x = draw.clut_x;
  rec.clut_y = draw.clut_y;
  if (draw.mode < 2) {
    // A palette that starts off the 16-column grid or outside VRAM yields no record, though the
    // Source already counts as drawn.
    if (draw.clut_x % 16 != 0 || draw.clut_x >= 1024 || draw.clut_y >= 512) return false;
    rec.entries = uint16_t(std::min<uint32_t>(draw.mode == 0 ? 16 : 256, 1024 - draw.clut_x));
    std::memcpy(rec.palette, draw.vram + size_t(draw.clut_y) * 1024 + draw.clut_x, size_t(rec.entries) * 2);
    rec.palette_hash = texpack_hash_vram(rec.palette, rec.entries);
  }
  for (PaletteRecord& r : src->records) {
    // The hash and position are compared first because they are cheap; the memcmp then makes sure
    // that two palettes with equal hashes are not merged.
    if (r.mode != rec.mode || r.palette_hash != rec.palette_hash || r.clut_x != rec.clut_x ||
        r.clut_y != rec.clut_y || std::memcmp(r.palette, rec.palette, sizeof rec.palette) != 0)
      continue;
    bool grew;
    if (r.w == 0 || r.h == 0) {
      grew = true;
      r.x = rec.x;
      r.y = rec.y;
      r.w = rec.w;
      r.h = rec.h;
    } else {
      // The record keeps one bounding box, so gaps are included: columns 0 to 15 joined with 32 to
      // 47 give 0 to 47.
      const uint32_t x0 = std::min(r.x, rec.x), y0 = std::min(r.y, rec.y);
      const uint32_t x1 = std::max(r.x + r.w, rec.x + rec.w), y1 = std::max(r.y + r.h, rec.y + rec.h);
      grew = x0 != r.x || y0 != r.y || x1 - x0 != r.w || y1 - y0 != r.h;
      r.x = x0;
      r.y = y0;
      r.w = x1 - x0;
      r.h = y1 - y0;
    }
    // Has to be worked out before the next line merges the semi flag, or the first
    // semi-transparent use would go unnoticed.
    const bool answer = grew || (semi && !r.semi);
    r.semi |= rec.semi;
    if (answer) src->dirty = 1;
    return answer;
  }
  if (d->record_count >= kMaxRecords) {
    // Writing a Source out clears its records and lowers record_count. The oldest go first, and
    // those without records are passed over because they would free nothing.
    for (auto it = d->pending.begin(); it != d->pending.end() && d->record_count >= kMaxRecords; ++it)
      if (!(*it)->records.empty() && !texdump_queue_write(pack, *it, false)) return false;
    if (d->record_count >= kMaxRecords) {
      d->error = "palette record budget exhausted";
      return false;
    }
  }
  src->records.push_back(rec);
  ++d->record_count;
  src->dirty = 1;
  return true;
}

}  // namespace

// Creates the state on first use, with the first checkpoint due one second later. A null pack
// gives null, so the null test on the result covers both in the callers.
TexDumpState* texdump_state(ReplacementPack* pack) {
  if (!pack) return nullptr;
  if (!pack->dump) {
    pack->dump = std::make_shared<TexDumpState>();
    pack->dump->next_checkpoint_ns = now_ns() + 1000000000;
  }
  return pack->dump.get();
}

// Scales 0..31 to 0..255, and the added 15 rounds to the nearest value: 16 gives 4095 / 31 = 132,
// and 31 gives 255.
uint8_t texdump_widen5(uint32_t v) {
  return uint8_t((v * 255 + 15) / 31);
}

bool texpack_linear_filter_enabled(const ReplacementPack* pack) {
  return pack && pack->linear_filter;
}

uint64_t texdump_generation(ReplacementPack* pack) {
  TexDumpState* d = texdump_state(pack);
  return d ? d->generation : 0;
}

// Turns a draw's texel range into a rectangle of VRAM halfwords. In mode 0 with page_x 64, u from
// 5 to 70 covers halfwords 1 to 17, so x is 65 and w is 17. The outputs may already be set when
// the last test fails, so use them only on true.
bool texdraw_box(const TexturedDraw& draw, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h) {
  if (!draw.vram || draw.vram_halfwords < kVramHalfwords || draw.mode > 2 || draw.u_max < draw.u_min ||
      draw.v_max < draw.v_min || draw.page_x % 64 != 0 || draw.page_x >= 1024 ||
      (draw.page_y != 0 && draw.page_y != 256) || draw.page_x + page_width(draw.mode) > 1024)
    return false;
  const int s = shift_of(draw.mode);
  *x = draw.page_x + (draw.u_min >> s);
  *y = draw.page_y + draw.v_min;
  *w = uint32_t((draw.u_max >> s) - (draw.u_min >> s) + 1);
  *h = uint32_t(draw.v_max - draw.v_min + 1);
  return draw.page_x + (draw.u_max >> s) < 1024 && *y + *h <= 512;
}

void texdump_note_write(ReplacementPack* pack, int x, int y, int w, int h) {
  TexDumpState* d = texdump_state(pack);
  if (!d || w <= 0 || h <= 0) return;
  // A write larger than VRAM overwrites everything, so all tracking is dropped instead of being
  // cut piece by piece.
  if (w > 1024 || h > 512) {
    texdump_reset(pack);
    return;
  }
  ++d->generation;
  const uint32_t ux = uint32_t(x) & 0x3FF, uy = uint32_t(y) & 0x1FF, uw = uint32_t(w), uh = uint32_t(h);
  const uint32_t w0 = std::min(uw, 1024 - ux), h0 = std::min(uh, 512 - uy);
  // A write across an edge continues at the opposite side, giving up to four pieces. With x = 1000
  // and w = 48, 24 columns start at 1000 and the other 24 at 0. Pieces of zero size are skipped
  // below.
  const uint32_t pieces[4][4] = {{ux, uy, w0, h0}, {0, uy, uw - w0, h0}, {ux, 0, w0, uh - h0}, {0, 0, uw - w0, uh - h0}};
  bool dropped = false;
  for (const auto& p : pieces)
    if (p[2] && p[3]) dropped = write_piece(pack, d, p[0], p[1], p[2], p[3]) || dropped;
  // Only a drop can leave a Source without holders; one that failed to be
  // written before is tried again on every write until it goes.
  if (dropped || d->retire_failed) flush_unreferenced(pack, d);
}

// VRAM must already hold the uploaded pixels, since the snapshot is read from it. Older snapshots
// are cut first; an upload that crosses the edge gets that step but no snapshot of its own.
void texdump_note_upload(ReplacementPack* pack, int x, int y, int w, int h, const uint16_t* vram, size_t halfwords) {
  TexDumpState* d = texdump_state(pack);
  if (!d) return;
  texdump_note_write(pack, x, y, w, h);
  if (!vram || halfwords < kVramHalfwords || w <= 0 || h <= 0 || x + w > 1024 || y + h > 512) return;
  uint32_t sx = uint32_t(x), sy = uint32_t(y), sw = uint32_t(w), sh = uint32_t(h);
  if (!d->regions.empty()) {
    const SourceRegion& r = d->regions.back();
    const Source& s = *r.source;
    // Joins strips of one image sent in turn: 64x16 at (320, 0) followed by 64x16 at (320, 16)
    // becomes a single 64x32 Source. The last region must be uncut and undrawn, so that its pixels
    // are still in VRAM and no palette record refers to the smaller Source.
    const bool below = s.x == sx && s.w == sw && sy == s.y + s.h && sh <= pack->max_vram_write_coalesce_height;
    const bool right = s.y == sy && s.h == sh && sx == s.x + s.w && sw <= pack->max_vram_write_coalesce_width;
    if (r.splits == 0 && !s.drawn && (below || right)) {
      sx = s.x;
      sy = s.y;
      sw = right ? s.w + sw : s.w;
      sh = below ? s.h + sh : s.h;
      d->regions.pop_back();
      flush_unreferenced(pack, d);
    }
  }
  const std::shared_ptr<Source> src = snapshot(pack, d, sx, sy, sw, sh, vram, 0);
  if (!src) return;
  d->regions.push_back(SourceRegion{src, sx, sy, sw, sh, 0});
  d->candidate_cache.clear();
}

// First half of a copy, called before VRAM changes; returns 1 when texdump_finish_copy should
// follow. A copy that crosses an edge is treated as a plain write and needs no second half.
int texdump_note_copy(ReplacementPack* pack, int sx, int sy, int x, int y, int w, int h, const uint16_t* vram,
                      size_t halfwords) {
  TexDumpState* d = texdump_state(pack);
  if (!d || !vram || halfwords < kVramHalfwords) return 0;
  d->fixups.clear();
  d->copy_pending = false;
  if (w <= 0 || h <= 0 || sx + w > 1024 || x + w > 1024 || sy + h > 512 || y + h > 512) {
    texdump_note_write(pack, x, y, w, h);
    return 0;
  }
  const uint32_t ux = uint32_t(x), uy = uint32_t(y), uw = uint32_t(w), uh = uint32_t(h);
  // With this option a region that wholly contains the target is not cut. Its old contents are
  // written out, its bounds are saved as a fixup, and it leaves the list before texdump_note_write
  // can split it.
  if (pack->convert_copies_to_writes) {
    for (const SourceRegion& r : d->regions) {
      if (!overlaps(r.x, r.y, r.w, r.h, ux, uy, uw, uh)) continue;
      if (!texdump_queue_write(pack, r.source, false)) return 0;
      if (contains(r, ux, uy, uw, uh))
        d->fixups.push_back({r.source->x, r.source->y, r.source->w, r.source->h, r.x, r.y, r.w, r.h, r.splits});
    }
    std::erase_if(d->regions, [&](const SourceRegion& r) { return contains(r, ux, uy, uw, uh); });
  }
  texdump_note_write(pack, x, y, w, h);
  d->copy_x = ux;
  d->copy_y = uy;
  d->copy_w = uw;
  d->copy_h = uh;
  d->copy_pending = true;
  return 1;
}

// Second half, called once VRAM holds the copied pixels. Each fixup gets a fresh snapshot of the
// full Source rectangle and its region back with the same bounds and split count. Without a
// pending copy it does nothing.
void texdump_finish_copy(ReplacementPack* pack, const uint16_t* vram, size_t halfwords) {
  TexDumpState* d = texdump_state(pack);
  if (!d || !vram || halfwords < kVramHalfwords || !d->copy_pending) return;
  d->copy_pending = false;
  const std::vector<CopyFixup> fixups = std::move(d->fixups);
  d->fixups.clear();
  for (const CopyFixup& f : fixups) {
    const std::shared_ptr<Source> src = snapshot(pack, d, f.sx, f.sy, f.sw, f.sh, vram, 0);
    if (!src) return;
    d->regions.push_back(SourceRegion{src, f.rx, f.ry, f.rw, f.rh, f.splits});
  }
  d->candidate_cache.clear();
  ++d->generation;
}

// Returns 1 if the draw added something to dump, 0 if not, and -1 with a text in message on an
// error. No exception derived from std::exception leaves it.
int texdump_note_draw(ReplacementPack* pack, const TexturedDraw* draw, int semi, char* message, size_t size) {
  TexDumpState* d = texdump_state(pack);
  if (!d || !draw) return 0;
  try {
    uint32_t bx, by, bw, bh;
    if (!texdraw_box(*draw, &bx, &by, &bw, &bh)) return 0;
    // Images are written after they are queued, so a failed write comes to light here, on a later
    // draw.
    const std::string io_error = texpack_io_error(pack);
    if (!io_error.empty()) {
      copy_text(message, size, io_error);
      return -1;
    }
    // Done before the mode 2 test, so a draw that is not dumped still stops later strips from
    // being joined to its upload.
    for (const SourceRegion& r : d->regions)
      if (overlaps(r.x, r.y, r.w, r.h, bx, by, bw, bh)) r.source->drawn = 1;
    if (draw->mode == 2 && !pack->dump_c16_textures) return 0;
    int result = 0;
    if (pack->dump_texture_pages) {
      std::shared_ptr<Source> page;
      // Each palette position has its own page snapshot, except in mode 2, which uses no palette.
      for (const PageSnapshot& p : d->pages)
        if (p.mode == draw->mode && p.source->x == draw->page_x && p.source->y == draw->page_y &&
            (draw->mode == 2 || (p.clut_x == draw->clut_x && p.clut_y == draw->clut_y))) {
          page = p.source;
          break;
        }
      if (!page) {
        page = snapshot(pack, d, draw->page_x, draw->page_y, page_width(draw->mode), 256, draw->vram, 1);
        if (!page) return 0;
        d->pages.push_back(PageSnapshot{page, draw->mode, draw->clut_x, draw->clut_y});
      }
      result = palette_record(pack, d, page, bx, by, bw, bh, *draw, semi != 0) ? 1 : 0;
    } else {
      // The records may write Sources out (a budget), which changes no region.
      const std::vector<SourceRegion> regions = d->regions;
      for (const SourceRegion& r : regions) {
        if (!overlaps(r.x, r.y, r.w, r.h, bx, by, bw, bh)) continue;
        const uint32_t x0 = std::max(r.x, bx), y0 = std::max(r.y, by);
        const uint32_t x1 = std::min(r.x + r.w, bx + bw), y1 = std::min(r.y + r.h, by + bh);
        if (palette_record(pack, d, r.source, x0, y0, x1 - x0, y1 - y0, *draw, semi != 0)) result = 1;
      }
    }
    // The error text stays until texdump_clear_history empties it, so later draws that get this
    // far report it again.
    if (!d->error.empty()) {
      copy_text(message, size, d->error);
      return -1;
    }
    // The clock is read once in 256 draws to keep the usual path cheap. A checkpoint therefore
    // comes at the first such draw after the second has passed.
    if ((++d->draw_notes & 255) == 0) {
      const int64_t now = now_ns();
      if (now >= d->next_checkpoint_ns) {
        d->next_checkpoint_ns = now + 1000000000;
        if (texdump_checkpoint(pack, message, size) < 0) return -1;
      }
    }
    return result;
  } catch (const std::bad_alloc&) {
    copy_text(message, size, "texture dump allocation failed");
    return -1;
  } catch (const std::exception& e) {
    copy_text(message, size, e.what());
    return -1;
  }
}

// Queues the Sources changed since their last write and keeps their records, so their boxes can
// still grow. It goes on after a failure to give the others a chance, and does not wait for the
// writer as texdump_finalize does.
int texdump_checkpoint(ReplacementPack* pack, char* buffer, size_t size) {
  TexDumpState* d = texdump_state(pack);
  if (!d) return 1;
  try {
    bool ok = true;
    for (const auto& s : d->pending)
      if (s->dirty && !texdump_queue_write(pack, s, true)) ok = false;
    if (!ok) {
      copy_text(buffer, size, d->error);
      return -1;
    }
    return 1;
  } catch (const std::bad_alloc&) {
    copy_text(buffer, size, "texture dump checkpoint allocation failed");
    return -1;
  }
}

// Queues everything pending, clears the records that were written and waits for the writer.
// Regions and pixels are kept, so later draws can record again. Returns 1 on success, also for a
// null pack, and -1 with the text on failure.
int texdump_finalize(ReplacementPack* pack, char* buffer, size_t size) {
  copy_text(buffer, size, "");
  TexDumpState* d = texdump_state(pack);
  if (!d) return 1;
  bool ok = true;
  try {
    for (const auto& s : d->pending)
      if (!texdump_queue_write(pack, s, false)) ok = false;
  } catch (const std::bad_alloc&) {
    copy_text(buffer, size, "texture dump finalization allocation failed");
    return -1;
  }
  texpack_io_drain(pack);
  const std::string io_error = texpack_io_error(pack);
  if (!io_error.empty()) {
    copy_text(buffer, size, io_error);
    return -1;
  }
  if (!ok) {
    copy_text(buffer, size, d->error);
    return -1;
  }
  return 1;
}

void texdump_reset(ReplacementPack* pack) {
  TexDumpState* d = texdump_state(pack);
  if (!d) return;
  const bool finalized = texdump_finalize(pack, nullptr, 0) == 1;
  d->regions.clear();
  d->pages.clear();
  d->fixups.clear();
  d->copy_pending = false;
  // After a failure the pending Sources are kept, so a later finalize can try them again.
  if (finalized) {
    d->pending.clear();
    d->pending_bytes = 0;
    d->record_count = 0;
  }
  d->page_hash_cache.clear();
  d->candidate_cache.clear();
  ++d->generation;
}

// Copies the old pack's live snapshots into the new one. All is built in fresh and moved over only
// after the budget and finalize checks, so a false return leaves the old state as it was.
bool texdump_carry_over(ReplacementPack* new_pack, ReplacementPack* old_pack) {
  if (!new_pack || !old_pack) return false;
  if (new_pack == old_pack) return true;
  try {
    TexDumpState* od = texdump_state(old_pack);
    TexDumpState fresh;
    std::unordered_map<const Source*, std::shared_ptr<Source>> clones;
    uint64_t bytes = 0, records = 0;
    const bool same_root = new_pack->root == old_pack->root;
    // Regions cut from one Source must share one clone, so the map is asked first and the bytes
    // and records are counted once. A real copy is needed because owner must name the new pack, or
    // texdump_queue_write would pass it over.
    auto clone = [&](const std::shared_ptr<Source>& s) {
      auto it = clones.find(s.get());
      if (it != clones.end()) return it->second;
      auto c = std::make_shared<Source>(*s);
      c->owner = new_pack;
      if (!same_root && !c->records.empty()) c->dirty = 1;
      clones.emplace(s.get(), c);
      fresh.pending.push_back(c);
      bytes += uint64_t(c->pixels.size()) * 2;
      records += c->records.size();
      return c;
    };
    for (const SourceRegion& r : od->regions) fresh.regions.push_back(SourceRegion{clone(r.source), r.x, r.y, r.w, r.h, r.splits});
    for (const PageSnapshot& p : od->pages) fresh.pages.push_back(PageSnapshot{clone(p.source), p.mode, p.clut_x, p.clut_y});
    if (bytes > new_pack->snapshot_budget) return false;
    if (texdump_finalize(new_pack, nullptr, 0) != 1) return false;
    TexDumpState* nd = texdump_state(new_pack);
    nd->regions = std::move(fresh.regions);
    nd->pages = std::move(fresh.pages);
    nd->pending = std::move(fresh.pending);
    nd->pending_bytes = bytes;
    nd->record_count = records;
    if (same_root) nd->history = od->history;
    nd->fixups.clear();
    nd->copy_pending = false;
    nd->candidate_cache.clear();
    nd->page_hash_cache.clear();
    ++nd->generation;
    return true;
  } catch (...) {
    return false;
  }
}

void texdump_clear_history(ReplacementPack* pack) {
  TexDumpState* d = texdump_state(pack);
  if (!d) return;
  texdump_finalize(pack, nullptr, 0);
  // A new object is made instead of emptying the old one, since texdump_carry_over can leave two
  // packs sharing a history.
  d->history = std::make_shared<DumpHistory>();
  d->error.clear();
  texpack_io_clear_error(pack);
}

// Makes one PNG for each palette record that passes the thresholds and is not yet in the history.
// On false the Source keeps its records and dirty flag for another try, and names already queued
// are skipped then.
bool texdump_queue_write(ReplacementPack* pack, const std::shared_ptr<Source>& src, bool keep_records) {
  TexDumpState* d = texdump_state(pack);
  if (!d || !src || src->owner != pack) return true;
  for (const PaletteRecord& rec : src->records) {
    const int s = shift_of(rec.mode), t = 1 << s;
    uint32_t ax = rec.x, ay = rec.y, aw = rec.w, ah = rec.h;
    if (src->kind == 1 && pack->dump_full_texture_pages) {
      ax = ay = 0;
      aw = src->w;
      ah = src->h;
    }
    if (rec.mode == 2 && !pack->dump_c16_textures) continue;
    // The width limit is in texels, hence the shift: 8 halfwords in mode 0 count as 32.
    if ((aw << s) < pack->dump_texture_width_threshold || ah < pack->dump_texture_height_threshold) continue;
    const uint8_t st = pack->dump_texture_force_alpha ? 0 : rec.semi;
    uint64_t texture_hash = src->hash;
    // A page's key depends on the sampled box alone, not on the rest of the page. Its rows are not
    // adjacent in memory, so they are fed to the hash one by one.
    if (src->kind == 1) {
      XXH3_state_t state;
      XXH3_64bits_reset(&state);
      for (uint32_t r = 0; r < ah; ++r)
        XXH3_64bits_update(&state, &src->pixels[size_t(ay + r) * src->w + ax], size_t(aw) * 2);
      texture_hash = XXH3_64bits_digest(&state);
    }
    uint32_t lo = 0, hi = rec.mode == 0 ? 15 : rec.mode == 1 ? 255 : 0;
    uint64_t palette_hash = rec.palette_hash;
    if (rec.mode < 2 && pack->reduce_palette_range) {
      uint32_t mn = 255, mx = 0;
      for (uint32_t r = 0; r < ah; ++r)
        for (uint32_t c = 0; c < aw; ++c) {
          const uint16_t h = src->pixels[size_t(ay + r) * src->w + ax + c];
          for (int k = 0; k < t; ++k) {
            const uint32_t index = rec.mode == 0 ? (h >> (k * 4)) & 15 : (h >> (k * 8)) & 255;
            mn = std::min(mn, index);
            mx = std::max(mx, index);
          }
        }
      // A palette cut short by the VRAM edge has fewer entries than the indices can reach, so both
      // ends are clamped: with 16 entries, index 200 becomes 15.
      const uint32_t last = rec.entries ? rec.entries - 1u : 0;
      lo = std::min(mn, last);
      hi = std::min(mx, last);
      palette_hash = texpack_hash_vram(rec.palette, hi - lo + 1);
    }
    ReplacementKey key;
    key.texture_hash = texture_hash;
    key.palette_hash = rec.mode < 2 ? palette_hash : 0;
    key.width = uint16_t(src->w);
    key.height = uint16_t(src->h);
    key.x = uint16_t(ax << s);
    key.y = uint16_t(ay);
    key.sub_width = uint16_t(aw << s);
    key.sub_height = uint16_t(ah);
    key.is_page = src->kind;
    key.mode = rec.mode;
    key.semi_transparent = st;
    key.palette_first = uint8_t(lo);
    key.palette_last = uint8_t(hi);
    char name[192];
    if (!texpack_dump_name(&key, name, sizeof name) || d->history->names.count(name)) continue;
    auto image = std::make_shared<DecodedImage>();
    image->width = int32_t(aw << s);
    image->height = int32_t(ah);
    image->pixels.resize(size_t(image->width) * image->height * 4);
    uint8_t* out = image->pixels.data();
    for (uint32_t r = 0; r < ah; ++r)
      for (uint32_t c = 0; c < (aw << s); ++c, out += 4) {
        // Lower bits hold the left texel. In mode 0, column 6 lies in halfword 1 and is shifted by
        // 8, which picks the third group of four bits.
        const uint16_t h = src->pixels[size_t(ay + r) * src->w + ax + (c >> s)];
        const uint16_t col = rec.mode == 0   ? rec.palette[(h >> ((c % 4) * 4)) & 15]
                             : rec.mode == 1 ? rec.palette[(h >> ((c % 2) * 8)) & 255]
                                             : h;
        out[0] = texdump_widen5(col & 31);
        out[1] = texdump_widen5((col >> 5) & 31);
        out[2] = texdump_widen5((col >> 10) & 31);
        // Colour 0 is fully transparent, a colour with bit 15 set gets 0x8F if the record was
        // drawn semi-transparent, and the rest are opaque. Forced alpha makes them all 255.
        out[3] = pack->dump_texture_force_alpha ? 255 : col == 0 ? 0 : ((col & 0x8000) && st) ? 0x8F : 255;
      }
    std::string error;
    const std::string path = pack->dumps_dir + "/" + name + ".png";
    if (!texpack_queue_dump(pack, path, image, &error)) {
      d->error = error;
      return false;
    }
    // The set answers lookups and the deque remembers the order, so both must change together. A
    // name dropped here as the oldest can be dumped again later.
    if (d->history->names.size() >= kHistoryNames) {
      d->history->names.erase(d->history->order.front());
      d->history->order.pop_front();
    }
    // Entered only after the image was queued, so a failed one is not mistaken for done.
    d->history->names.insert(name);
    d->history->order.push_back(name);
    ++d->dumps_queued;
  }
  src->dirty = 0;
  if (!keep_records) {
    d->record_count -= src->records.size();
    src->records.clear();
  }
  return true;
}
