// Diagnostics of the native-overlay runtime: the FP log of native and
// interpreted calls, the hot-entry table, the continuation probe, the region
// check and the JSON writers the debug commands hand out. Guest thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/overlay.h"

// ---- JSON writers: into a caller buffer, returning the length written. A
// list that does not fit is cut at a whole element and the JSON closed, so
// what is written always parses.
int32_t overlay_shadow_json(char* out, size_t size);
int32_t overlay_shadow_detail_json(char* out, size_t size);
int32_t overlay_native_ring_json(char* out, size_t size);
int32_t overlay_candidates_json(char* out, size_t size);
int32_t overlay_candidate_json_entry(uint32_t addr, char* out, size_t size);
int32_t overlay_recovered_region_json(uint32_t addr, char* out, size_t size);
// The FP log, oldest record first, into a new file (written under a temporary
// name and renamed over path): the records written, -1 when the file cannot
// be created.
int32_t overlay_fp_json(const char* path);
// The same text; the records it holds.
int32_t overlay_fp_json_text(std::string* out);

// head, as many items as fit with tail, tail; the length written.
int32_t overlay_json_emit(char* out, size_t size, const std::string& head, const std::vector<std::string>& items,
                          const std::string& tail);

// ---- FP log (PSX_OVERLAY_FP_LOG) ------------------------------------------------------
struct OverlayFpRecord {
  uint64_t seq, cycle;
  uint32_t addr, in_crc, out_crc;
  int32_t native;
  uint32_t in_regs[34], out_regs[34];
};
static_assert(sizeof(OverlayFpRecord) == 304, "an FP log record");
uint64_t overlay_fp_count();
const OverlayFpRecord* overlay_fp_at(uint64_t seq);
// Back to no records and the switch unread (tests).
void overlay_fp_reset();

// ---- hot entries (with PSX_RUNTIME_PERF_DIAG) ---------------------------------------
void overlay_hot_entry_count(uint32_t addr);
// The busiest slot's address and count, then every count back to 0; false
// (nothing written) unless the performance diagnostics are on.
bool overlay_hottest_entry_take(uint32_t* out_addr, uint64_t* out_count);
void overlay_hot_entries_reset();

// ---- region check, range index and the continuation probe ----------------------------
// True when an indexed shard named for (region, tag) has a readable manifest,
// is not marked failed, has every manifest entry indexed, and each of its
// functions' guarded bytes are in RAM as compiled and pass the code check.
bool overlay_region_valid(uint32_t region, uint32_t tag);
int32_t overlay_range_lookup(uint32_t segment, uint32_t phys);
bool overlay_candidate_contains(int32_t index, uint32_t segment, uint32_t phys);
int32_t overlay_range_link_count();
bool overlay_range_index_overflowed();
void overlay_cps_probe_arm(uint32_t addr);
void overlay_cps_probe_read(uint32_t* out_addr, uint64_t* out_hits, uint32_t* out_chosen_addr, int32_t* out_index,
                            int32_t* out_ranges, int32_t* out_containing, int32_t* out_crc_matched,
                            int32_t* out_outcome);
void overlay_load_time_stats(uint64_t* out_total_us, uint64_t* out_max_us, uint64_t* out_last_us);
// The base the lazy load takes for phys: down through the pages written since
// the last reset, never below the image floor's page (or page 16).
uint32_t overlay_region_base(uint32_t phys);

// Internals of the range index shared by the loader and the dispatcher.
int32_t overlay_range_page_first(uint32_t page);
int32_t overlay_range_link_at(int32_t link, int32_t* next);
void overlay_range_cache_clear();
