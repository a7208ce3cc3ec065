/*
 * Keeps a record of which VRAM texels still belong to which upload and corrects it as VRAM is
 * written. Adding an upload first cuts its rectangle out of the older ones through the mark path,
 * then appends it as pieces split at the VRAM edges. A mark finds candidates through a coarse
 * grid, subtracts the written area and drops uploads that have nothing left. The upload list is
 * the source; grid cells, id map and union box are derived from it and must be rebuilt whenever
 * indices shift. A stored blob holds just the list and the next id.
 */
#include "content/texpack/tracking.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/checksum.h"

namespace {

// Stored low byte first, so a blob begins with the four characters HDT1.
constexpr uint32_t kHdt1Magic = 0x31544448;
// Writer and reader apply the same limits, so a blob that could be written is not refused for its
// counts when read back.
constexpr uint32_t kMaxUploads = 8192;
constexpr uint32_t kMaxPieces = 0x40000;
constexpr size_t kMaxBlob = 0x800000;

// Grows box to cover n as well. A box without area counts as empty and is replaced; n itself must
// have an area, or its corner would still stretch the box.
void unite(VramRect& box, const VramRect& n) {
  if (box.w == 0 || box.h == 0) {
    box = n;
    return;
  }
  const uint32_t x = std::min(box.x, n.x), y = std::min(box.y, n.y);
  box.w = std::max(box.x + box.w, n.x + n.w) - x;
  box.h = std::max(box.y + box.h, n.y + n.h) - y;
  box.x = x;
  box.y = y;
}

VramRect bounds_of(const std::vector<UploadPiece>& pieces) {
  VramRect box{};
  for (const UploadPiece& p : pieces) unite(box, VramRect{p.x, p.y, p.w, p.h});
  return box;
}

// Edges are half-open: a rectangle ending at x 64 does not overlap one starting at x 64.
bool overlaps(const VramRect& a, const VramRect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The put functions move the caller's pointer past what they wrote, low byte first; the get
// functions leave it alone.
void put16(uint8_t*& p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p += 2;
}
void put32(uint8_t*& p, uint32_t v) {
  put16(p, uint16_t(v));
  put16(p, uint16_t(v >> 16));
}
void put64(uint8_t*& p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p, uint32_t(v >> 32));
}
uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t* p) {
  // The high half is widened before the shift, so a set top bit does not land in a signed int.
  return get16(p) | uint32_t(get16(p + 2)) << 16;
}
uint64_t get64(const uint8_t* p) {
  return get32(p) | uint64_t(get32(p + 4)) << 32;
}

// The piece checks shared by the writer and the reader.
bool piece_ok(const UploadPiece& p, uint32_t width, uint32_t height) {
  // Position is tested before size, so 1024 - p.x and width - p.src_x cannot wrap below zero, and
  // no sum is formed that could overflow.
  return p.w != 0 && p.h != 0 && p.x <= 1023 && p.y <= 511 && p.w <= 1024 - p.x && p.h <= 512 - p.y &&
         p.src_x < width && p.src_y < height && p.w <= width - p.src_x && p.h <= height - p.src_y;
}

}  // namespace

uint32_t vram_crc32(const uint16_t* halfwords, size_t count) {
  if (!halfwords) return 0;
  // Halfwords as little-endian bytes: the host is little-endian.
  return crc32(halfwords, uint64_t(count) * 2);
}

int texpack_split_vram_rect(int64_t x, int64_t y, int64_t w, int64_t h, UploadPiece out[4]) {
  if (h < 1 || h > 512 || w < 1 || w > 1024) return 0;
  // Masking wraps the start into the 1024 x 512 area, so x = -1 becomes 1023 and x = 1030 becomes
  // 6.
  const uint32_t x0 = uint32_t(x) & 0x3ff, y0 = uint32_t(y) & 0x1ff;
  const uint32_t uw = uint32_t(w), uh = uint32_t(h);
  // What fits before the edges; the rest continues at column or row 0. With x = 1000 and w = 100,
  // w1 is 24 and the right piece is 76 wide at x 0 with src_x 24.
  const uint32_t h1 = std::min(512 - y0, uh), w1 = std::min(1024 - x0, uw);
  int n = 0;
  out[n++] = {x0, y0, w1, h1, 0, 0};
  const bool right = uw > 1024 - x0, below = uh > h1;
  if (right) out[n++] = {0, y0, uw - w1, h1, w1, 0};
  if (below) out[n++] = {x0, 0, w1, uh - h1, 0, h1};
  if (right && below) out[n++] = {0, 0, uw - w1, uh - h1, w1, h1};
  return n;
}

int texpack_piece_subtract(const UploadPiece& q, const VramRect& s, UploadPiece out[4]) {
  // Untouched pieces come back whole, so the caller can replace its list with the output without a
  // special case.
  if (!(q.x < s.x + s.w && s.x < q.x + q.w && q.y < s.y + s.h && s.y < q.y + q.h)) {
    out[0] = q;
    return 1;
  }
  const uint32_t ix0 = std::max(q.x, s.x), ix1 = std::min(q.x + q.w, s.x + s.w);
  const uint32_t iy0 = std::max(q.y, s.y), iy1 = std::min(q.y + q.h, s.y + s.h);
  int n = 0;
  // Top and bottom strips take the full width of q, left and right just the rows between them, so
  // the results never overlap. Cutting {2,3,4,5} from a 10 x 10 piece at 0,0 leaves 30 + 20 + 10 +
  // 20 = 80 texels. A fully covered piece yields 0 results.
  if (q.y < s.y) out[n++] = {q.x, q.y, q.w, iy0 - q.y, q.src_x, q.src_y};
  if (iy1 < q.y + q.h) out[n++] = {q.x, iy1, q.w, q.y + q.h - iy1, q.src_x, q.src_y + (iy1 - q.y)};
  if (ix0 > q.x) out[n++] = {q.x, iy0, ix0 - q.x, iy1 - iy0, q.src_x, q.src_y + (iy0 - q.y)};
  if (ix1 < q.x + q.w)
    out[n++] = {ix1, iy0, q.x + q.w - ix1, iy1 - iy0, q.src_x + (ix1 - q.x), q.src_y + (iy0 - q.y)};
  return n;
}

void texpack_tracking_candidates(const TextureUploadTracking& t, const VramRect* rects, int count,
                                 std::vector<uint64_t>* ids) {
  ids->clear();
  for (int i = 0; i < count; ++i) {
    const VramRect& r = rects[i];
    if (r.w == 0 || r.h == 0) continue;
    // Cells are 32 texels square, 32 columns by 16 rows. The last texel picks the last cell, so x
    // = 30 with w = 4 touches columns 0 and 1; the clamp keeps the index inside the grid.
    const uint32_t row1 = std::min((r.y + r.h - 1) >> 5, 15u), col1 = std::min((r.x + r.w - 1) >> 5, 31u);
    for (uint32_t row = r.y >> 5; row <= row1; ++row)
      for (uint32_t col = r.x >> 5; col <= col1; ++col)
        ids->insert(ids->end(), t.cells[col + row * 32].begin(), t.cells[col + row * 32].end());
  }
  // An upload spanning several cells is collected once per cell. The result is still a superset:
  // sharing a cell does not prove an overlap, so the caller tests that itself.
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
}

void texpack_tracking_index_upload(TextureUploadTracking& t, size_t index) {
  TrackedUpload& u = t.uploads[index];
  // An upload with nothing left stays out of both the grid and the id map, so a lookup by its id
  // finds nothing.
  if (u.pieces.empty() || u.box.w == 0 || u.box.h == 0) return;
  t.id_map.emplace(u.id, index);
  const uint32_t row1 = std::min((u.box.y + u.box.h - 1) >> 5, 15u);
  const uint32_t col1 = std::min((u.box.x + u.box.w - 1) >> 5, 31u);
  for (uint32_t row = u.box.y >> 5; row <= row1; ++row)
    for (uint32_t col = u.box.x >> 5; col <= col1; ++col) {
      t.cells[col + row * 32].push_back(u.id);
      // The upload remembers its own cells, so it can be removed later even after its box has
      // changed.
      u.cells.push_back(uint16_t(col + row * 32));
    }
}

void texpack_tracking_unindex_upload(TextureUploadTracking& t, size_t index) {
  TrackedUpload& u = t.uploads[index];
  for (uint16_t c : u.cells) std::erase(t.cells[c], u.id);
  u.cells.clear();
  t.id_map.erase(u.id);
}

// Needed after any change that moves uploads within the vector, since id_map holds indices. The
// cell lists hold ids instead.
void texpack_tracking_reindex(TextureUploadTracking& t) {
  for (auto& c : t.cells) c.clear();
  t.id_map.clear();
  t.union_box = {};
  for (size_t i = 0; i < t.uploads.size(); ++i) {
    t.uploads[i].cells.clear();
    texpack_tracking_index_upload(t, i);
    unite(t.union_box, t.uploads[i].box);
  }
}

void texpack_tracking_clear(TextureUploadTracking& t) {
  t.uploads.clear();
  for (auto& c : t.cells) c.clear();
  t.id_map.clear();
  t.union_box = {};
}

// The pointer leads into the uploads vector, so it is good just until the list next changes.
const TrackedUpload* texpack_tracking_find(const TextureUploadTracking& t, uint64_t id) {
  auto it = t.id_map.find(id);
  return it == t.id_map.end() ? nullptr : &t.uploads[it->second];
}

void texpack_tracking_mark(TextureUploadTracking* t, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  if (!t || uint16_t(w) > 1024 || uint16_t(h) > 512 || w == 0 || h == 0) return;
  const VramRect& b = t->union_box;
  if (b.w == 0 || b.h == 0) return;
  // The early exit is taken only for a write that does not cross a VRAM edge; a wrapping one must
  // be split before it can be compared. The union box may be larger than the live uploads, which
  // costs time but misses nothing.
  if (x + w <= 1024 && y + h <= 512 && (b.x >= x + w || b.x + b.w <= x || b.y >= y + h || b.y + b.h <= y)) return;
  UploadPiece split[4];
  const int n = texpack_split_vram_rect(x, y, w, h, split);
  VramRect written[4];
  for (int i = 0; i < n; ++i) written[i] = {split[i].x, split[i].y, split[i].w, split[i].h};
  std::vector<uint64_t> ids;
  texpack_tracking_candidates(*t, written, n, &ids);
  bool emptied = false;
  std::vector<UploadPiece> next;
  for (uint64_t id : ids) {
    auto it = t->id_map.find(id);
    if (it == t->id_map.end()) continue;
    const size_t index = it->second;
    TrackedUpload& u = t->uploads[index];
    for (int i = 0; i < n; ++i) {
      const VramRect& s = written[i];
      if (u.pieces.empty() || !overlaps(u.box, s)) continue;
      next.clear();
      // Each written rectangle works on what the previous one left, since next becomes the piece
      // list before the following pass.
      for (const UploadPiece& q : u.pieces) {
        UploadPiece cut[4];
        const int k = texpack_piece_subtract(q, s, cut);
        next.insert(next.end(), cut, cut + k);
      }
      u.pieces.swap(next);
      // Taken out of the grid before the box is recomputed and put back after, so the cells match
      // the shrunken box and hold the id once.
      texpack_tracking_unindex_upload(*t, index);
      if (u.pieces.empty()) {
        u.box = {};
        emptied = true;
      } else {
        u.box = bounds_of(u.pieces);
        texpack_tracking_index_upload(*t, index);
      }
    }
  }
  // Erasing waits until the loop is done: removing an upload earlier would shift the indices that
  // id_map still hands out.
  if (emptied) {
    std::erase_if(t->uploads, [](const TrackedUpload& u) { return u.pieces.empty(); });
    texpack_tracking_reindex(*t);
  }
}

int texpack_tracking_add_upload(TextureUploadTracking* t, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                const uint16_t* pixels, size_t pixel_count, uint32_t* out_crc) {
  if (out_crc) *out_crc = 0;
  const uint16_t w16 = uint16_t(w), h16 = uint16_t(h);
  // Sizes are judged by their low 16 bits. A refusal here happens before the mark, so the record
  // stays as it was.
  if (!t || !pixels || w16 == 0 || w16 > 1024 || h16 == 0 || h16 > 512 || pixel_count < size_t(w16) * h16) return 0;
  const uint32_t crc = vram_crc32(pixels, size_t(w16) * h16);
  // Runs before the new upload is listed; afterwards it would cut the new upload's own texels
  // away.
  texpack_tracking_mark(t, x, y, w16, h16);
  TrackedUpload u;
  u.id = t->next_id++;
  u.crc = crc;
  u.width = w16;
  u.height = h16;
  UploadPiece split[4];
  const int n = texpack_split_vram_rect(x, y, w16, h16, split);
  u.pieces.assign(split, split + n);
  u.box = bounds_of(u.pieces);
  unite(t->union_box, u.box);
  t->uploads.push_back(std::move(u));
  texpack_tracking_reindex(*t);
  if (out_crc) *out_crc = crc;
  return 1;
}

int hdt1_write(const TextureUploadTracking* t, uint8_t** out_blob, size_t* out_size) {
  if (!out_blob || !out_size) return 0;
  *out_blob = nullptr;
  *out_size = 0;
  // A null tracking is written as a valid blob with no uploads and next id 1.
  const uint64_t next = t ? t->next_id : 1;
  if (next == 0) return 0;
  // 24 header bytes, then 20 per upload and 12 per piece: one upload in two pieces makes 24 + 20 +
  // 24 = 68.
  size_t size = 24, pieces = 0;
  if (t) {
    if (t->uploads.size() > kMaxUploads) return 0;
    for (const TrackedUpload& u : t->uploads) {
      if (u.id == 0 || u.id >= next || u.width == 0 || u.width > 1024 || u.height == 0 || u.height > 512 ||
          u.pieces.empty())
        return 0;
      pieces += u.pieces.size();
      if (pieces > kMaxPieces) return 0;
      for (const UploadPiece& p : u.pieces)
        if (!piece_ok(p, u.width, u.height)) return 0;
      size += 20 + 12 * u.pieces.size();
    }
  }
  if (size > kMaxBlob) return 0;
  uint8_t* blob = static_cast<uint8_t*>(std::malloc(size));
  if (!blob) return 0;
  uint8_t* p = blob;
  put32(p, kHdt1Magic);
  put32(p, 1);
  put64(p, next);
  put32(p, t ? uint32_t(t->uploads.size()) : 0);
  put32(p, 0);
  if (t)
    for (const TrackedUpload& u : t->uploads) {
      put64(p, u.id);
      put32(p, u.crc);
      put16(p, u.width);
      put16(p, u.height);
      put32(p, uint32_t(u.pieces.size()));
      for (const UploadPiece& q : u.pieces) {
        put16(p, uint16_t(q.x));
        put16(p, uint16_t(q.y));
        put16(p, uint16_t(q.w));
        put16(p, uint16_t(q.h));
        put16(p, uint16_t(q.src_x));
        put16(p, uint16_t(q.src_y));
      }
    }
  if (size_t(p - blob) != size) {
    std::free(blob);
    return 0;
  }
  *out_blob = blob;
  *out_size = size;
  return 1;
}

int hdt1_read(const uint8_t* blob, size_t size, uint64_t* out_next_id, std::vector<TrackedUpload>* out_uploads) {
  if (!blob || size < 24 || size > kMaxBlob) return 0;
  if (get32(blob) != kHdt1Magic || get32(blob + 4) != 1 || get32(blob + 20) != 0) return 0;
  const uint64_t next = get64(blob + 8);
  const uint32_t count = get32(blob + 16);
  if (next == 0 || count > kMaxUploads) return 0;
  std::vector<TrackedUpload> uploads;
  std::vector<uint64_t> seen;
  size_t at = 24, pieces = 0;
  uint64_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // at never passes size, so this difference cannot wrap.
    if (size - at < 20) return 0;
    TrackedUpload u;
    u.id = get64(blob + at);
    u.crc = get32(blob + at + 8);
    u.width = get16(blob + at + 12);
    u.height = get16(blob + at + 14);
    const uint32_t n = get32(blob + at + 16);
    at += 20;
    if (u.id == 0 || u.width == 0 || u.width > 1024 || u.height == 0 || u.height > 512 || n == 0) return 0;
    pieces += n;
    if (pieces > kMaxPieces) return 0;
    // Dividing the remaining bytes avoids multiplying a count taken from the blob.
    if ((size - at) / 12 < n) return 0;
    for (uint32_t k = 0; k < n; ++k, at += 12) {
      const uint8_t* q = blob + at;
      UploadPiece p{get16(q), get16(q + 2), get16(q + 4), get16(q + 6), get16(q + 8), get16(q + 10)};
      if (!piece_ok(p, u.width, u.height)) return 0;
      // Pieces of one upload must be disjoint, as splitting and subtracting leave them.
      for (const UploadPiece& e : u.pieces)
        if (overlaps(VramRect{e.x, e.y, e.w, e.h}, VramRect{p.x, p.y, p.w, p.h})) return 0;
      u.pieces.push_back(p);
    }
    seen.push_back(u.id);
    largest = std::max(largest, u.id);
    u.box = bounds_of(u.pieces);
    uploads.push_back(std::move(u));
  }
  // Trailing bytes make the blob invalid.
  if (at != size) return 0;
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return 0;
  // Every stored id must lie below the next one, or a later upload could receive an id already in
  // use.
  if (largest >= next) return 0;
  // Outputs are touched only after all checks have passed; either may be null, which is how
  // validation runs.
  if (out_next_id) *out_next_id = next;
  if (out_uploads) *out_uploads = std::move(uploads);
  return 1;
}

int hdt1_validate(const uint8_t* blob, size_t size) {
  return hdt1_read(blob, size, nullptr, nullptr);
}

int texpack_tracking_restore(TextureUploadTracking* t, const uint8_t* blob, size_t size) {
  if (!t) return 0;
  uint64_t next = 0;
  std::vector<TrackedUpload> uploads;
  // Reading goes into locals, so a refused blob leaves the tracking unchanged.
  if (!hdt1_read(blob, size, &next, &uploads)) return 0;
  t->uploads = std::move(uploads);
  t->next_id = next;
  texpack_tracking_reindex(*t);
  return 1;
}
