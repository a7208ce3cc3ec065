#pragma once
// The dump side's state in a layout-B pack: snapshots of uploaded (or paged)
// VRAM, the parts of VRAM that still hold them, the ways draws sampled them,
// and the names already dumped. The layout-B candidate search reads the same
// snapshots and keeps its caches here, since every VRAM change clears them.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "content/texpack/candidates.h"
#include "content/texpack/replacement_pack.h"

struct PaletteRecord {
  uint32_t x = 0, y = 0, w = 0, h = 0;  // sampled box, relative to the Source, in halfwords
  uint16_t palette[256] = {};
  uint64_t palette_hash = 0;
  uint16_t entries = 0, clut_x = 0, clut_y = 0;
  uint8_t mode = 0, semi = 0;
};

struct Source {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  uint64_t hash = 0;
  std::vector<uint16_t> pixels;
  std::vector<PaletteRecord> records;
  const ReplacementPack* owner = nullptr;
  uint8_t kind = 0;  // 0 upload, 1 texture page
  uint8_t drawn = 0, dirty = 0;
};

struct SourceRegion {
  std::shared_ptr<Source> source;
  uint32_t x = 0, y = 0, w = 0, h = 0, splits = 0;
};

struct PageSnapshot {
  std::shared_ptr<Source> source;
  uint8_t mode = 0;
  uint16_t clut_x = 0, clut_y = 0;
};

struct CopyFixup {
  uint32_t sx, sy, sw, sh;  // the Source's rectangle
  uint32_t rx, ry, rw, rh;  // the region's
  uint32_t splits;
};

struct DumpHistory {
  std::unordered_set<std::string> names;
  std::deque<std::string> order;
};

struct CandidateKey {
  uint16_t page_x, page_y;
  uint8_t mode, u_min, u_max, v_min, v_max;
  uint16_t clut_x, clut_y;
  const uint16_t* vram;
  uint32_t semi;
  bool operator==(const CandidateKey&) const = default;
};

struct CandidateCacheEntry {
  CandidateKey key;
  int32_t status;
  std::vector<ReplacementCandidate> candidates;
};

struct PageHashCacheEntry {
  int32_t x, y, w, h;
  uint64_t hash;
  const uint16_t* vram;
};

struct TexDumpState {
  std::vector<SourceRegion> regions;
  std::vector<PageSnapshot> pages;
  std::vector<CopyFixup> fixups;
  std::deque<std::shared_ptr<Source>> pending;
  uint64_t pending_bytes = 0, record_count = 0, dumps_queued = 0, generation = 0;
  uint32_t copy_x = 0, copy_y = 0, copy_w = 0, copy_h = 0;
  bool copy_pending = false;
  std::string error;
  uint32_t draw_notes = 0;
  int64_t next_checkpoint_ns = 0;
  std::shared_ptr<DumpHistory> history = std::make_shared<DumpHistory>();
  std::deque<CandidateCacheEntry> candidate_cache;
  std::deque<PageHashCacheEntry> page_hash_cache;
  bool budget_warned = false;
  bool retire_failed = false;  // a Source without holders could not be written
};

// The pack's dump state (made with the pack on first use).
TexDumpState* texdump_state(ReplacementPack* pack);

bool texdraw_box(const TexturedDraw& draw, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h);
// Hands every palette record of the Source to the I/O worker as a PNG (or
// skips it); false when one failed (the reason is the dump error text).
bool texdump_queue_write(ReplacementPack* pack, const std::shared_ptr<Source>& source, bool keep_records);
int texdump_checkpoint(ReplacementPack* pack, char* buffer, size_t size);
uint64_t texdump_generation(ReplacementPack* pack);
bool texpack_linear_filter_enabled(const ReplacementPack* pack);
// The pixel part of a Source as RGBA, as a dump shows it.
uint8_t texdump_widen5(uint32_t v);
