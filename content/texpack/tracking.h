#pragma once
// Which rectangles of VRAM still hold untouched texels of which CPU upload, and
// where inside that upload they came from. A write costs two comparisons when it
// is far from every upload; otherwise only the uploads listed in the 32 x 32
// cells it touches are looked at.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

struct UploadPiece {
  uint32_t x, y, w, h;  // never crosses the VRAM edge
  uint32_t src_x, src_y;
  bool operator==(const UploadPiece&) const = default;
};

struct VramRect {
  uint32_t x, y, w, h;
};

struct TrackedUpload {
  uint64_t id = 0;
  uint32_t crc = 0;
  uint16_t width = 0, height = 0;
  VramRect box{};
  std::vector<UploadPiece> pieces;
  std::vector<uint16_t> cells;
};

struct TextureUploadTracking {
  uint64_t next_id = 1;
  std::vector<TrackedUpload> uploads;
  std::vector<uint64_t> cells[512];
  std::unordered_map<uint64_t, size_t> id_map;  // id -> index into uploads
  VramRect union_box{};
};

// Up to four pieces of a rectangle split at the right and bottom VRAM edges.
int texpack_split_vram_rect(int64_t x, int64_t y, int64_t w, int64_t h, UploadPiece out[4]);
// q with s cut out: up to four pieces (top, bottom, left, right).
int texpack_piece_subtract(const UploadPiece& q, const VramRect& s, UploadPiece out[4]);
void texpack_tracking_candidates(const TextureUploadTracking& t, const VramRect* rects, int count,
                                 std::vector<uint64_t>* ids);
void texpack_tracking_index_upload(TextureUploadTracking& t, size_t index);
void texpack_tracking_unindex_upload(TextureUploadTracking& t, size_t index);
void texpack_tracking_reindex(TextureUploadTracking& t);
void texpack_tracking_clear(TextureUploadTracking& t);
void texpack_tracking_mark(TextureUploadTracking* t, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
int texpack_tracking_add_upload(TextureUploadTracking* t, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                const uint16_t* pixels, size_t pixel_count, uint32_t* out_crc);
const TrackedUpload* texpack_tracking_find(const TextureUploadTracking& t, uint64_t id);

uint32_t vram_crc32(const uint16_t* halfwords, size_t count);

// The HDT1 blob of a tracking: carried across a pack reload and into a save
// state's sidecar. The blob is malloc'ed; the caller frees it.
int hdt1_write(const TextureUploadTracking* t, uint8_t** out_blob, size_t* out_size);
int hdt1_read(const uint8_t* blob, size_t size, uint64_t* out_next_id, std::vector<TrackedUpload>* out_uploads);
int hdt1_validate(const uint8_t* blob, size_t size);
int texpack_tracking_restore(TextureUploadTracking* t, const uint8_t* blob, size_t size);
