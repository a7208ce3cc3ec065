// Which layout-B replacements apply to a textured draw, and where: a
// "texupload" entry where the draw samples VRAM that still holds an upload of
// the entry's hash, a "texpage" entry where a rectangle of the draw's page
// hashes to it; both with the palette's hash. Results are cached per draw
// until VRAM under it changes.
#include "content/texpack/candidates.h"

#include <algorithm>

#include "content/texpack/dump_state.h"
#include "content/texpack/hashes_pack.h"

namespace {

// Crossing the visit, group or collected limit makes the whole search answer -1. The last limit
// applies to the list left after duplicates are dropped.
constexpr int kMaxVisits = 4096, kMaxGroups = 4096, kMaxCollected = 256, kMaxReturned = 64;
// Bytes of VRAM hashed in one search, with cached page hashes costing nothing: a rectangle of 64
// by 256 halfwords costs 32768, so 128 of them just fit.
constexpr uint64_t kMaxHashedBytes = 0x400000;
constexpr size_t kCandidateCacheEntries = 256;

// The state of one search. Once over is set the loops stop and the result is -1, so a partly
// filled list never gets out.
struct Search {
  ReplacementPack* pack;
  const TexturedDraw* draw;
  int t;  // texels per halfword
  std::vector<ReplacementCandidate> found;
  int visits = 0, groups = 0;
  uint64_t hashed = 0;
  bool over = false;
};

// Spans are half-open, so rectangles that merely touch do not overlap: x 0 with width 16 against x
// 16 tests 16 < 16.
bool overlaps(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// The origin is in texels of the draw's page, while rx, ry, rw and rh are a VRAM rectangle with x
// in halfwords. An entry that does not fit the palette, or has nothing left after clipping, is
// dropped silently.
void candidate_add(Search& s, size_t index, int origin_x, int origin_y, int rx, int ry, int rw, int rh) {
  if (s.found.size() >= kMaxCollected) {
    s.over = true;
    return;
  }
  const TexturedDraw& d = *s.draw;
  const ReplacementKey& k = s.pack->entries[index].key;
  if (d.mode == 2) {
    if (k.palette_hash != 0) return;
  } else {
    const uint32_t full = d.mode == 0 ? 16 : 256;
    if (k.palette_first > k.palette_last || k.palette_last >= full || d.clut_x % 16 != 0 || d.clut_x > 1023 ||
        d.clut_y > 511)
      return;
    uint32_t count;
    // A full-palette entry is hashed only up to the right edge of VRAM: 256 colours at clut_x 960
    // come to 64.
    if (k.palette_first == 0 && k.palette_last == full - 1) {
      count = std::min<uint32_t>(full, 1024 - d.clut_x);
    } else {
      count = uint32_t(k.palette_last - k.palette_first + 1);
      if (d.clut_x + k.palette_last > 1023) return;
    }
    if (texpack_hash_vram(d.vram + size_t(d.clut_y) * 1024 + d.clut_x, count) != k.palette_hash) return;
  }
  // The clip is where the VRAM rectangle, the entry's extent and the draw's texels meet; u_max and
  // v_max are inclusive, hence the + 1. In mode 0 with page_x 320, a rectangle at 336 of width 8
  // spans texels 64 to 96, and a draw of u 70..80 cuts that to 70 with width 11.
  const int x0 = std::max({(rx - d.page_x) * s.t, origin_x, int(d.u_min)});
  const int x1 = std::min({(rx + rw - d.page_x) * s.t, origin_x + int(k.sub_width), int(d.u_max) + 1});
  const int y0 = std::max({ry - d.page_y, origin_y, int(d.v_min)});
  const int y1 = std::min({ry + rh - d.page_y, origin_y + int(k.sub_height), int(d.v_max) + 1});
  if (x1 <= x0 || y1 <= y0) return;
  // The entry number is stored plus one, so readers subtract 1 before indexing the pack's entries.
  s.found.push_back(ReplacementCandidate{index + 1, k.semi_transparent, origin_x, origin_y, k.sub_width, k.sub_height,
                                         x0, y0, uint16_t(x1 - x0), uint16_t(y1 - y0)});
}

// A cached hash is matched by rectangle and VRAM pointer alone; changed contents are not noticed
// here. Only a miss adds to the hashing budget.
uint64_t page_hash(TexDumpState* dump, Search& s, int x, int y, int w, int h) {
  for (const PageHashCacheEntry& e : dump->page_hash_cache)
    if (e.x == x && e.y == y && e.w == w && e.h == h && e.vram == s.draw->vram) return e.hash;
  s.hashed += uint64_t(w) * h * 2;
  const uint64_t hash = texpack_hash_page(s.draw->vram, s.draw->vram_halfwords, uint16_t(x), uint16_t(y),
                                          uint16_t(w), uint16_t(h));
  const size_t capacity = s.pack->page_hash_capacity;
  // Capacity 0 means no caching, and without this test the loop below would pop from an empty
  // list.
  if (capacity > 0) {
    while (dump->page_hash_cache.size() >= capacity) dump->page_hash_cache.pop_front();
    dump->page_hash_cache.push_back({x, y, w, h, hash, s.draw->vram});
  }
  return hash;
}

// Compares everything but semi_transparent, so two entries that differ only in that flag count as
// rivals for one place.
bool same_place(const ReplacementCandidate& a, const ReplacementCandidate& b, const ReplacementPack* pack) {
  const ReplacementKey& ka = pack->entries[a.entry - 1].key;
  const ReplacementKey& kb = pack->entries[b.entry - 1].key;
  return ka.is_page == kb.is_page && ka.mode == kb.mode && ka.texture_hash == kb.texture_hash &&
         ka.palette_hash == kb.palette_hash && ka.palette_first == kb.palette_first &&
         ka.palette_last == kb.palette_last && a.origin_u == b.origin_u && a.origin_v == b.origin_v &&
         a.extent_u == b.extent_u && a.extent_v == b.extent_v && a.clip_u == b.clip_u && a.clip_v == b.clip_v &&
         a.clip_w == b.clip_w && a.clip_h == b.clip_h;
}

// Tries the tracked upload regions first, then the page groups. Returns 1 with out filled, 0 for
// no match, 2 if a kept entry is ambiguous, or -1 when a limit was crossed; out stays untouched
// unless the result is 1.
int32_t search(ReplacementPack* pack, const TexturedDraw& d, int semi, uint32_t bx, uint32_t by, uint32_t bw,
               uint32_t bh, std::vector<ReplacementCandidate>* out) {
  TexDumpState* dump = texdump_state(pack);
  Search s{pack, &d, d.mode == 0 ? 4 : d.mode == 1 ? 2 : 1, {}};
  const int box_x = int(bx), box_y = int(by), box_w = int(bw), box_h = int(bh);
  for (const SourceRegion& r : dump->regions) {
    if (s.over) break;
    if (!overlaps(int(r.x), int(r.y), int(r.w), int(r.h), box_x, box_y, box_w, box_h)) continue;
    const Source& src = *r.source;
    // Set for every region the draw samples, before it is known whether the pack has an entry for
    // it.
    r.source->drawn = 1;
    auto it = pack->upload_index[d.mode].find(src.hash);
    if (it == pack->upload_index[d.mode].end()) continue;
    for (size_t index : it->second) {
      if (++s.visits > kMaxVisits) {
        s.over = true;
        break;
      }
      const ReplacementKey& k = pack->entries[index].key;
      if (k.width != src.w || k.height != src.h) continue;
      if (!overlaps(int(src.x) + k.x / s.t, int(src.y) + k.y, k.sub_width / s.t, k.sub_height, box_x, box_y, box_w,
                    box_h))
        continue;
      // The origin counts from the source's corner but the clip uses the region, so an upload that
      // survives only in part keeps its image aligned. In mode 0, source x 336, page_x 320 and k.x
      // 8 give 8 + 4 * 16 = 72; an upload starting left of the page can give a negative origin.
      candidate_add(s, index, k.x + s.t * (int(src.x) - d.page_x), k.y + int(src.y) - d.page_y, int(r.x), int(r.y),
                    int(r.w), int(r.h));
    }
  }
  for (const auto& [rect, group] : pack->page_index[d.mode]) {
    if (s.over) break;
    const int gx = d.page_x + int(group.x) / s.t, gy = d.page_y + int(group.y);
    const int gw = int(group.sub_width) / s.t, gh = int(group.sub_height);
    if (!overlaps(gx, gy, gw, gh, box_x, box_y, box_w, box_h)) continue;
    if (++s.groups > kMaxGroups) {
      s.over = true;
      break;
    }
    if (gx + gw > 1024 || gy + gh > 512 || gw <= 0) continue;
    const uint64_t hash = page_hash(dump, s, gx, gy, gw, gh);
    // Checked after hashing, so the hash that crosses the limit may still be cached for a later
    // search.
    if (s.hashed > kMaxHashedBytes) {
      s.over = true;
      break;
    }
    auto it = group.by_hash.find(hash);
    if (it == group.by_hash.end()) continue;
    for (size_t index : it->second) {
      if (++s.visits > kMaxVisits) {
        s.over = true;
        break;
      }
      candidate_add(s, index, int(group.x), int(group.y), gx, gy, gw, gh);
    }
  }
  if (s.over) {
    if (!dump->budget_warned) {
      dump->budget_warned = true;
      replacement_pack_warn(pack, "page candidate geometry/hash budget exceeded");
    }
    return -1;
  }
  std::vector<ReplacementCandidate> kept;
  // The first of several rivals stays unless a later one has the draw's semi flag and the held one
  // does not.
  for (const ReplacementCandidate& c : s.found) {
    auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return same_place(k, c, pack); });
    if (same == kept.end()) {
      kept.push_back(c);
    } else if (c.semi_transparent == uint8_t(semi) && same->semi_transparent != uint8_t(semi)) {
      *same = c;
    }
  }
  if (kept.size() > kMaxReturned) return -1;
  for (const ReplacementCandidate& c : kept)
    if (pack->entries[c.entry - 1].ambiguous) return 2;
  if (kept.empty()) return 0;
  // Pages come before uploads and large before small, because texpack_compose lets later
  // candidates overwrite earlier ones. The remaining tests fix the order of equals, so it does not
  // depend on how the indexes were walked.
  std::sort(kept.begin(), kept.end(), [&](const ReplacementCandidate& a, const ReplacementCandidate& b) {
    const uint8_t pa = pack->entries[a.entry - 1].key.is_page, pb = pack->entries[b.entry - 1].key.is_page;
    if (pa != pb) return pa > pb;
    const uint32_t area_a = uint32_t(a.extent_u) * a.extent_v, area_b = uint32_t(b.extent_u) * b.extent_v;
    if (area_a != area_b) return area_a > area_b;
    if (a.entry != b.entry) return a.entry < b.entry;
    if (a.clip_v != b.clip_v) return a.clip_v < b.clip_v;
    return a.clip_u < b.clip_u;
  });
  *out = std::move(kept);
  return 1;
}

}  // namespace

int texpack_find_candidates(ReplacementPack* pack, const TexturedDraw* draw, int semi, ReplacementCandidate* out,
                            int capacity, int* count) {
  if (!count) return -1;
  *count = 0;
  if (!pack || !draw || (capacity > 0 && !out)) return -1;
  uint32_t bx, by, bw, bh;
  if (!texdraw_box(*draw, &bx, &by, &bw, &bh)) return 0;
  TexDumpState* dump = texdump_state(pack);
  // semi is part of the key because it decides between rivals in search.
  const CandidateKey key{draw->page_x, draw->page_y, draw->mode,    draw->u_min, draw->u_max, draw->v_min,
                         draw->v_max,  draw->clut_x, draw->clut_y, draw->vram,  uint32_t(semi ? 1 : 0)};
  const CandidateCacheEntry* hit = nullptr;
  for (const CandidateCacheEntry& e : dump->candidate_cache)
    if (e.key == key) {
      hit = &e;
      break;
    }
  if (!hit) {
    try {
      // Results 0, 2 and -1 are cached as well, so a draw without a usable match is not searched
      // again; an exception caches nothing.
      CandidateCacheEntry entry{key, 0, {}};
      entry.status = search(pack, *draw, semi ? 1 : 0, bx, by, bw, bh, &entry.candidates);
      if (dump->candidate_cache.size() >= kCandidateCacheEntries) dump->candidate_cache.pop_front();
      dump->candidate_cache.push_back(std::move(entry));
      hit = &dump->candidate_cache.back();
    } catch (...) {
      return -1;
    }
  }
  // A list that does not fit is refused whole, with the count left at 0.
  if (int(hit->candidates.size()) > capacity) return -1;
  std::copy(hit->candidates.begin(), hit->candidates.end(), out);
  *count = int(hit->candidates.size());
  return hit->status;
}
