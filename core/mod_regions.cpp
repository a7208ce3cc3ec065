// Mod memory regions and their render-pass undo journal.
#include "core/mod_regions.h"

#include <cstdlib>
#include <cstring>

#include "core/bus.h"

namespace {

// The bytes of one page as they were before its first change. page points into the live region
// buffer, and index is the page's bit number in s_journaled.
struct JournalRecord {
  uint8_t* page;
  uint32_t index;
  uint8_t bytes[MOD_REGION_PAGE];
};

// A growing array that is kept for reuse: a rollback sets the count to zero but frees nothing.
JournalRecord* s_records = nullptr;
uint32_t s_record_count = 0;
uint32_t s_record_capacity = 0;
uint64_t s_pages_journaled = 0;
// One bit per page of both regions, set exactly while a record for that page is held.
uint8_t s_journaled[MOD_REGION_JOURNAL_PAGES / 8] = {};

// The region buffers exist from the first allocation on.
bool ensure_buffer(uint8_t*& buffer, uint32_t size) {
  // calloc gives zeroed memory, and the null test keeps an existing buffer, and so its address,
  // for later allocations.
  if (!buffer) buffer = static_cast<uint8_t*>(std::calloc(size, 1));
  return buffer != nullptr;
}

// Bump allocation: rounds used up to the alignment and returns that offset, or UINT32_MAX with
// used unchanged. With used 10, alignment 8 and length 4 the block starts at 16 and used becomes
// 20. Blocks are not freed one by one.
uint32_t alloc_in(uint8_t*& buffer, uint32_t& used, uint32_t size, uint32_t length, uint32_t alignment) {
  if (alignment == 0) alignment = 1;
  // The rounding below works by masking, which needs a power of two.
  if (length == 0 || alignment > MOD_REGION_PAGE || (alignment & (alignment - 1))) return UINT32_MAX;
  const uint64_t off = (static_cast<uint64_t>(used) + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
  // Subtracting from size, rather than adding length to off, keeps a huge length from wrapping
  // past the test.
  if (off > size || size - off < length) return UINT32_MAX;
  if (!ensure_buffer(buffer, size)) return UINT32_MAX;
  std::memset(buffer + off, 0, length);
  used = static_cast<uint32_t>(off + length);
  return static_cast<uint32_t>(off);
}

uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put_le32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// Stops at the first page that cannot be journaled; pages recorded before it stay recorded.
bool journal_all(uint8_t* buffer, uint32_t used, bool region_8m) {
  for (uint32_t off = 0; off < used; off += MOD_REGION_PAGE)
    if (!mod_region_journal_page(region_8m, off)) return false;
  (void)buffer;
  return true;
}

}  // namespace

// Returns a guest address, or 0 on failure. The OR equals an addition because the low 20 bits of
// the base are zero.
uint32_t mod_region_alloc_1m(uint32_t length, uint32_t alignment) {
  const uint32_t off = alloc_in(g_mod_region_1m, g_mod_region_1m_used, BUS_MOD_REGION_1M_SIZE, length, alignment);
  return off == UINT32_MAX ? 0 : (MOD_REGION_1M_BASE | off);
}

uint32_t mod_region_alloc_8m(uint32_t length, uint32_t alignment) {
  const uint32_t off = alloc_in(g_mod_region_8m, g_mod_region_8m_used, BUS_MOD_REGION_8M_SIZE, length, alignment);
  return off == UINT32_MAX ? 0 : MOD_REGION_8M_BASE + off;
}

// Answers for the 8 MiB region alone, and only for its allocated part. The top three address bits
// are ignored, so 0x00800000 and 0xA0800000 match like 0x80800000. With 0x100 bytes used, offset
// 0xF0 holds a length of 0x10 but not 0x11.
bool mod_region_contains(uint32_t a, uint32_t len) {
  if (len == 0 || (a & 0x1f800000u) != 0x800000u) return false;
  const uint32_t l8 = g_mod_region_8m_used;
  if (l8 > BUS_MOD_REGION_8M_SIZE) return false;
  const uint32_t off = (a & 0xffffffu) - 0x800000u;
  return off <= l8 && len <= l8 - off;
}

// The 16 bytes are the four header words that mod_region_save writes. With nothing allocated there
// is no blob at all.
uint32_t mod_region_savestate_size() {
  if (g_mod_region_1m_used == 0 && g_mod_region_8m_used == 0) return 0;
  return g_mod_region_1m_used + g_mod_region_8m_used + 16;
}

// Without the multiplication two equal lengths would cancel out in the XOR.
uint32_t mod_region_layout_id() {
  const uint32_t l1 = g_mod_region_1m_used, l8 = g_mod_region_8m_used;
  if (l1 == 0 && l8 == 0) return 0;
  return (l1 * 16777619u) ^ l8 ^ MOD_REGION_LAYOUT_TAG;
}

// dest must have room for mod_region_savestate_size() bytes. The 1 MiB region's bytes come first,
// then those of the 8 MiB region.
void mod_region_save(uint8_t* dest) {
  const uint32_t l1 = g_mod_region_1m_used, l8 = g_mod_region_8m_used;
  if (!dest || (l1 == 0 && l8 == 0)) return;
  put_le32(dest, MOD_REGION_BLOB_VERSION);
  put_le32(dest + 4, BUS_MOD_REGION_8M_SIZE);
  put_le32(dest + 8, l1);
  put_le32(dest + 12, l8);
  if (l1) std::memcpy(dest + 16, g_mod_region_1m, l1);
  if (l8) std::memcpy(dest + 16 + l1, g_mod_region_8m, l8);
}

// Both used lengths must match exactly, so a blob saved before a further allocation is refused.
int mod_region_check(const uint8_t* blob, size_t size) {
  if (!blob || size < 16) return 0;
  return size == mod_region_savestate_size() && le32(blob) == MOD_REGION_BLOB_VERSION &&
         le32(blob + 4) == BUS_MOD_REGION_8M_SIZE && le32(blob + 8) == g_mod_region_1m_used &&
         le32(blob + 12) == g_mod_region_8m_used;
}

int mod_region_load(const uint8_t* blob, size_t size) {
  if (!mod_region_check(blob, size)) return 0;
  const uint32_t l1 = g_mod_region_1m_used, l8 = g_mod_region_8m_used;
  // Pages are journaled before they are overwritten so that mod_region_undo_restore can bring them
  // back. Failing here leaves the region bytes untouched.
  if (g_timing_sandbox_active && (!journal_all(g_mod_region_1m, l1, false) || !journal_all(g_mod_region_8m, l8, true)))
    return false;
  if (l1) std::memcpy(g_mod_region_1m, blob + 16, l1);
  if (l8) std::memcpy(g_mod_region_8m, blob + 16 + l1, l8);
  return true;
}

// Has to run before the page is written, as it copies the current bytes. Later calls for the same
// page return 1 without a new copy, so the oldest contents win.
int mod_region_journal_page(int region_8m, uint32_t offset) {
  uint8_t* const buffer = region_8m ? g_mod_region_8m : g_mod_region_1m;
  const uint32_t size = region_8m ? BUS_MOD_REGION_8M_SIZE : BUS_MOD_REGION_1M_SIZE;
  if (!buffer || offset >= size) return 0;
  const uint32_t page = offset / MOD_REGION_PAGE;
  // Offset 0x3000 of the 8 MiB region is page 3, index 259, which is bit 3 of byte 32.
  const uint32_t index = region_8m ? 256 + page : page;
  uint8_t& bits = s_journaled[index >> 3];
  const uint8_t bit = static_cast<uint8_t>(1u << (index & 7));
  if (bits & bit) return 1;
  if (s_record_count == s_record_capacity) {
    const uint32_t cap = s_record_capacity ? s_record_capacity * 2 : 64;
    void* grown = std::realloc(s_records, static_cast<size_t>(cap) * sizeof(JournalRecord));
    if (!grown) return 0;
    s_records = static_cast<JournalRecord*>(grown);
    s_record_capacity = cap;
  }
  // Set only once there is room for the record; set earlier, a failed realloc would leave the page
  // marked but not saved.
  bits |= bit;
  JournalRecord& r = s_records[s_record_count++];
  r.page = buffer + page * MOD_REGION_PAGE;
  r.index = index;
  std::memcpy(r.bytes, r.page, MOD_REGION_PAGE);
  ++s_pages_journaled;
  return 1;
}

// Clearing each bit lets the next pass journal the page afresh. Only page contents go back; the
// used lengths stay as they are.
void mod_region_undo_restore() {
  for (uint32_t i = s_record_count; i-- > 0;) {
    JournalRecord& r = s_records[i];
    std::memcpy(r.page, r.bytes, MOD_REGION_PAGE);
    s_journaled[r.index >> 3] &= static_cast<uint8_t>(~(1u << (r.index & 7)));
  }
  s_record_count = 0;
}

// XOR then multiply per byte, as in FNV-1a, so byte order matters. With nothing allocated the
// result is MOD_REGION_HASH_START.
uint64_t mod_region_hash() {
  uint64_t h = MOD_REGION_HASH_START;
  const uint64_t prime = 0x100000001b3ull;
  for (uint32_t i = 0; i < g_mod_region_1m_used; ++i) h = (h ^ g_mod_region_1m[i]) * prime;
  for (uint32_t i = 0; i < g_mod_region_8m_used; ++i) h = (h ^ g_mod_region_8m[i]) * prime;
  return h;
}

uint32_t mod_region_journal_records() {
  return s_record_count;
}

uint64_t mod_region_pages_journaled() {
  return s_pages_journaled;
}
