// State shared by the native-overlay units (runtime, cache, loader, dispatch).
// Everything here belongs to the guest thread, apart from `active`, which the
// boot publishes last.
#pragma once

#include <atomic>
#include <cstdint>

#include "overlay/overlay.h"

struct OverlayRuntimeState {
  std::atomic<uint8_t> active{0};
  char cache_root[512];
  char game_id[64];
  uint32_t config_hash;
  bool perf_diag;
  int32_t native_exec = 1;
  uint32_t native_block[64];
  int32_t native_block_count;
  uint64_t native_block_hits;
  uint32_t in_progress;
  int32_t native_depth;
  int32_t native_stack[OVERLAY_NATIVE_STACK];
  bool irq_gate;
  uint32_t irq_period;
  uint32_t irq_gate_counter;
  uint64_t irq_skipped;
  uint32_t irq_budget;
  uint64_t irq_last_check = ~0ull;
  bool irq_no_cdrom, irq_defer_cdrom, irq_post_pump;
  uint64_t deferred_in_unit, suppressed, none_pending, masked, not_taken, delivered;
  int32_t unit_defer = -1;
  bool load_freeze;
  char last_message[256];
  uint32_t last_crc;
  int32_t validation_gen = 1, load_gen = 1, candidate_gen = 1;
  int32_t diff_mode;
  uint32_t diff_addr;
  // The bail of the running native call (overlay_bail_notice).
  int32_t bail_flag;
  uint32_t bail_value, bail_arg;
  uint64_t bail_count;
};
extern OverlayRuntimeState g_ovl;

// Dispatch statistics (shared by the loader's and the dispatcher's counts).
struct OverlayDispatchStats {
  uint64_t dispatch_native, dispatch_interp_fallback, would_run, calls_total, stale_blocked, gen_fastpath;
  int32_t reval_attempts, reval_crc_miss, revalidations, invalidations, self_mod_blacklists;
  uint32_t last_write_pc, last_write_addr, last_write_size;
  uint64_t segment_native, segment_alias_interp;
  int32_t registered;
};
extern OverlayDispatchStats g_ovl_stats;

// A directory's segment from its last path component.
uint32_t overlay_dir_segment(const char* dir);
// Path of the file beside a shard with another suffix (".ranges", ".resident").
bool overlay_sidecar_path(const char* dll_path, const char* suffix, char* out, size_t size);
// Opens a shard: canonical path under the canonical cache root, owned by us,
// not writable by others, then dlopen through the open descriptor so the
// inode that was checked is the one loaded. Null with a reason in `why`.
// Any thread.
void* overlay_shard_open(const char* path, char* why, size_t why_size);
void overlay_shard_close(void* module);
// The descriptor an open shard was mapped through, or -1.
int overlay_shard_fd(void* module);
const char* overlay_cache_root_canonical();

// Loader internals the cache and dispatch units reach.
void overlay_loader_reset();
void overlay_cache_reset();
void overlay_dispatch_reset();
void overlay_range_index_reset();
void overlay_negative_cache_clear();
void overlay_regions_checked_clear();
void overlay_entry_mark(uint32_t addr);
void overlay_entry_mark_candidates();
// Pages the dispatcher must offer to the overlay runtime.
void overlay_native_pages_mark(uint32_t phys, uint32_t len);
// The page-write sum of an entry's ranges inside RAM.
int32_t overlay_ranges_gen(const uint32_t* starts, const uint32_t* lens, int32_t count);
// CRC-32 of the ranges' live bytes; false when a range lies outside RAM.
bool overlay_ranges_crc(const uint32_t* starts, const uint32_t* lens, int32_t count, uint32_t* out);
// Shard index lookups for the lazy loader.
struct OverlayFunction {
  int32_t shard;
  ManifestEntry entry;
  int32_t gen_sum;
  uint8_t validation;
  int32_t next_in_bucket;
  int32_t next_in_shard;
};
int32_t overlay_function_bucket_head(uint32_t phys);
OverlayFunction* overlay_function_at(int32_t index);
ShardIndexEntry* overlay_shard_mut(int32_t index);
int32_t overlay_shard_index_of(const char* path);
bool overlay_function_validate(OverlayFunction* f);
void overlay_count_interior_gated();
// Watches the pages of every indexed function again and makes each validate
// afresh (after a page-tracking reset).
void overlay_function_pages_mark();
