// Mod memory regions: 1 MiB at guest 0x9f000000 and 8 MiB at 0x80800000 that
// the console does not have, bump-allocated by mod code; the bus maps exactly
// their used parts. Their bytes travel in save states as one blob, take part
// in the render-pass state hash, and are journaled page by page while a
// render pass runs so that the pass can be rolled back. Guest thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exec_links.h"

enum : uint32_t {
  MOD_REGION_1M_BASE = 0x9f000000u,
  MOD_REGION_8M_BASE = 0x80800000u,
  MOD_REGION_PAGE = 4096,
  MOD_REGION_JOURNAL_PAGES = 2304,  // 256 pages of the 1 MiB region, then 2048 of the 8 MiB one
  MOD_REGION_BLOB_VERSION = 1,
  MOD_REGION_LAYOUT_TAG = 0x4d4f4402u
};

constexpr uint64_t MOD_REGION_HASH_START = 0x14650fb0739d0383ull;

uint32_t mod_region_alloc_1m(uint32_t length, uint32_t alignment);
uint32_t mod_region_alloc_8m(uint32_t length, uint32_t alignment);
bool mod_region_contains(uint32_t address, uint32_t length);
uint32_t mod_region_savestate_size();
uint32_t mod_region_layout_id();
void mod_region_save(uint8_t* dest);
// 1 when the blob fits the running layout (and, for the load, was copied in).
int mod_region_check(const uint8_t* blob, size_t size);
int mod_region_load(const uint8_t* blob, size_t size);
void mod_region_undo_restore();
uint64_t mod_region_hash();

// Journal records held now, and pages journaled since start.
uint32_t mod_region_journal_records();
uint64_t mod_region_pages_journaled();
