// Native overlays: the binary contract with shard shared objects, the shard
// cache with its manifests, the loader, guarded dispatch and the event ring.
//
// A shard is an ELF shared object compiled from guest code that the game loads
// into RAM. It runs only while the guest bytes it was compiled from are still
// in RAM; every doubt sends the call to the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/psx_runtime.h"

// ---- ABI -----------------------------------------------------------------------

enum : uint32_t { OVERLAY_ABI_VERSION = 0x0002001Eu };
enum : uint32_t { OVERLAY_CODEGEN_VERSION = 18, OVERLAY_CODEGEN_HASH = 0x0BEA7895u, OVERLAY_FLAVOR = 2 };
enum : uint32_t { OVERLAY_HASH_MUL = 31153u };
enum : int {
  CACHE_IDX_CAP = 4096,
  MAX_LOADED_DLLS = 4096,
  CAND_CAP = 32768,
  OVERLAY_FUNC_CAP = 65536,
  OVERLAY_MAX_RANGES = 16,
  OVERLAY_NATIVE_STACK = 64,
};

// Runtime services handed to every shard's overlay_init. Shards index it by
// byte offset, so the slot order is part of the ABI; a slot whose service this
// runtime does not have is null.
struct OverlayHostTable {
  void* slot[52];
};
static_assert(sizeof(OverlayHostTable) == 416, "the host table is 52 pointer slots");
enum OverlayHostSlot : int {
  OHT_BIOS_CALL = 0,
  OHT_IRQ_POLL = 1,
  OHT_IRQ_POLL_AT = 2,
  OHT_CHARGE_CYCLES = 3,
  OHT_GTE_COMMAND = 4,
  OHT_CPU_SYSCALL = 5,
  OHT_DISPATCH_MISS = 6,
  OHT_RESERVED = 7,
  OHT_EXC_HANDLER_EXIT = 8,
  OHT_EXEC_RESUME_FLAG = 9,
  OHT_BAIL_FIRST = 10,
  OHT_BAIL_RESOLVED = 11,
  OHT_BAIL_NOTICE = 16,
  OHT_GEN_READ32_SLOW = 17,
  OHT_GAME_COMPILED_UNCHANGED = 42,
  OHT_PGXP_HOOKS = 43,
  OHT_MOD_DISPATCH_HOOK = 45,
  OHT_LAST_STORE_PC = 46,
  OHT_MOD_SITE_HOOK = 51,
};
static_assert(offsetof(OverlayHostTable, slot[OHT_CHARGE_CYCLES]) == 0x018);
static_assert(offsetof(OverlayHostTable, slot[OHT_RESERVED]) == 0x038);
static_assert(offsetof(OverlayHostTable, slot[OHT_BAIL_NOTICE]) == 0x080);
static_assert(offsetof(OverlayHostTable, slot[OHT_GAME_COMPILED_UNCHANGED]) == 0x150);
static_assert(offsetof(OverlayHostTable, slot[OHT_PGXP_HOOKS]) == 0x158);
static_assert(offsetof(OverlayHostTable, slot[OHT_LAST_STORE_PC]) == 0x170);
static_assert(offsetof(OverlayHostTable, slot[OHT_MOD_SITE_HOOK]) == 0x198);

// The host callbacks of a BIOS module (BiosHostTable) are in include/psx_runtime.h.
static_assert(sizeof(BiosModule) == 56, "the generated module record");

// The exports of a shard, as the runtime calls them.
typedef uint32_t (*OverlayAbiFn)(uint32_t, uint32_t, uint32_t);
typedef uint64_t (*OverlayPairIdFn)(void);
typedef void (*OverlayInitFn)(OverlayHostTable*);
typedef void (*OverlayFuncFn)(CpuContext*);
typedef void (*OverlayFlushFn)(void);

OverlayHostTable* overlay_host_table();
// Host services in the table.
int32_t overlay_host_bios_call(CpuContext* ctx, uint32_t target, uint32_t return_pc);
void overlay_irq_poll(CpuContext* ctx);
void overlay_irq_poll_at(CpuContext* ctx, uint32_t next_pc);
void overlay_charge_cycles(uint32_t cycles);
// A shard asks to give the running call back to the interpreter (an entry its
// resume switch does not know): the dispatch undoes the call and answers 0.
void overlay_bail_notice(uint32_t value, uint32_t arg);

// ---- runtime state, boot, getters ------------------------------------------------

void overlay_runtime_boot(const char* cache_root, const char* game_id, uint32_t config_hash);
// Start-up's road in: boots the runtime over the cache beside the executable
// ("<exe_dir>/cache"), with the game id made safe as a path component, and
// prints the native call counts when the program ends.
void overlay_runtime_start(const char* exe_dir, const char* game_id, uint32_t config_hash);
// Back to the state before any boot: no shard, no candidate, switches unread
// (tests; loaded shared objects stay mapped).
void overlay_runtime_reset();
bool overlay_active();
void overlay_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* overlay_last_message();
const char* overlay_arch_abi();

int32_t overlay_native_block_add(uint32_t addr);
void overlay_native_block_clear();
int32_t overlay_native_block_list(uint32_t* dst, int32_t max);
uint64_t overlay_native_block_hits();
bool overlay_native_blocked(uint32_t addr);
uint32_t overlay_native_in_progress();
int32_t overlay_registered_count();
void overlay_set_native_exec(int32_t on);
int32_t overlay_native_exec();
void overlay_native_depth(int32_t* out_depth, uint32_t* out_in_progress);
void overlay_set_native_state(int32_t depth, uint32_t in_progress);
bool overlay_unit_defer_enabled();
int32_t overlay_irq_set_ratelimit(int32_t flag, uint32_t period);
void overlay_irq_ratelimit_get(int32_t* out_gate, uint32_t* out_period, uint64_t* out_skipped);
void overlay_irq_stats(uint64_t* deferred_in_unit, uint64_t* suppressed, uint64_t* none_pending, uint64_t* masked,
                       uint64_t* not_taken, uint64_t* delivered);
void overlay_irq_knobs(int32_t* out_budget, int32_t* out_no_cdrom, int32_t* out_defer_cdrom, int32_t* out_post_pump);
void overlay_bail_stats(uint32_t* out_value, uint32_t* out_arg, uint64_t* out_count);
int32_t overlay_validation_gen();
int32_t overlay_load_gen();
void overlay_load_gen_bump();
// Test seam: sets validation_gen (to reach its wrap).
void overlay_validation_gen_set(int32_t value);
int32_t overlay_diff_mode();
uint32_t overlay_diff_addr();

// ---- cache, names, manifests --------------------------------------------------------

struct ManifestEntry {
  uint32_t addr;
  uint32_t guard_crc;
  uint32_t active;
  uint32_t range_start[OVERLAY_MAX_RANGES];
  uint32_t range_len[OVERLAY_MAX_RANGES];
  int32_t range_count;
};

struct Manifest {
  ManifestEntry* entries;  // malloc'd; free with overlay_manifest_free
  int32_t count;
  uint32_t segment;
  uint64_t pair_id;
  bool has_pair;
  int32_t provenance;
};

bool hex8_parse(const char* text, uint32_t* out);
bool overlay_shard_name_parse(const char* name, uint32_t* out_region, uint32_t* out_tag);
uint32_t overlay_dir_segment(const char* dir);
bool manifest_entry_valid(const ManifestEntry* e);
// Reads a ".ranges" manifest; false (and an empty manifest) when it is
// missing or malformed.
bool overlay_manifest_read(const char* path, Manifest* out);
void overlay_manifest_free(Manifest* m);
// "<cache_root>/<game_id>/<compiler>/linux-x64/cg18_0bea7895_gc<hash>_f2".
void overlay_cache_dir_path(const char* compiler, char* out, size_t size);
void overlay_cache_scan();
void overlay_cache_rescan();
void overlay_resident_preload();
int32_t overlay_abi_preflight(const char* dir);
void overlay_candidates_recheck();

struct ShardIndexEntry {
  uint32_t region, tag, segment;
  uint64_t write_time;
  int32_t manifest_count, functions_indexed;
  uint8_t tier, manifest_ok, load_failed;
  int32_t resident, suppressed;
  int32_t loaded_list_size, loaded;
  char path[768];
};
int32_t overlay_shard_count();
const ShardIndexEntry* overlay_shard_at(int32_t index);
int32_t overlay_function_count();
bool overlay_entry_marked(uint32_t addr);

// ---- loader and candidates ------------------------------------------------------------

struct OverlayCandidate {
  uint32_t addr;
  uint32_t segment;
  OverlayFuncFn fn;
  uint32_t range_start[OVERLAY_MAX_RANGES];
  uint32_t range_len[OVERLAY_MAX_RANGES];
  int32_t range_count;
  uint32_t guard_crc;
  int32_t val_gen;
  int32_t state;  // 0 valid, 1 stale, 2 blacklisted
  int32_t owner;
  uint8_t tier;
  int32_t next_same_addr;
  uint32_t diff_passes;
  int32_t device_touch;
};

// Candidates registered, or -1 for a duplicate pair, or 0 when refused.
// A given module handle is adopted (closed on refusal).
int32_t overlay_dll_load(const char* path, void* module);
int32_t overlay_candidate_add(uint32_t addr, OverlayFuncFn fn, const ManifestEntry* entry, int32_t owner,
                              uint8_t tier);
int32_t overlay_load_region(uint32_t segment, uint32_t phys);

// Publication of a shard the live compiler wrote: the path must lead (after
// every link) to a shard name under the canonical cache root, compared
// byte-exactly. open runs on the publisher thread and maps the shard;
// load_published runs on the guest thread (it refuses while loading is
// frozen or the shard is loaded already) and always frees the handle.
struct OverlayPublication;
bool overlay_canonical_path(const char* path, char* out, size_t size);
bool overlay_publish_check(const char* path, char* out_canonical);
OverlayPublication* overlay_publish_open(const char* path);
int32_t overlay_load_published(OverlayPublication* pub);
void overlay_publish_discard(OverlayPublication* pub);
int32_t overlay_candidate_count();
const OverlayCandidate* overlay_candidate_at(int32_t index);
// First candidate of the exact table for phys, or -1.
int32_t overlay_exact_first(uint32_t phys);
int32_t overlay_loaded_count();
bool overlay_path_loaded(const char* path);
void overlay_loader_stats(uint32_t* loads, int32_t* invalidations, uint32_t* unregistered, uint64_t* native,
                          uint64_t* fallback, uint64_t* stale_blocked, uint32_t* last_write_pc,
                          uint32_t* last_write_addr, uint32_t* last_write_size, int32_t* revalidations);
void overlay_candidate_counts(int32_t* registered, int32_t* self_mod_blacklists, int32_t* candidate_count,
                              int32_t* reval_attempts, int32_t* reval_crc_miss, uint32_t* last_crc);
// The runtime's status: whether it is active, the registered functions, the
// regions whose load was tried (their bases, up to capacity, copied into
// checked), the cache root and game id (cut to the sizes), the last guard
// CRC and whether a shard file was ever found. Every pointer may be null.
void overlay_runtime_status(int32_t* active, int32_t* registered, int32_t* regions_checked, char* cache_dir,
                            size_t cache_dir_size, char* game_id, size_t game_id_size, uint32_t* checked,
                            int32_t capacity, int32_t* checked_count, uint32_t* last_crc, int32_t* file_found);
// The guard of the first registered candidate: whether it is valid, the page
// writes over its bytes since its guard was last checked, its first range
// [lo, hi), the CRC of its bytes now; then the revalidation counters of every
// candidate and the last CRC a revalidation took. Zeros without a candidate.
void overlay_r0_validation_stats(int32_t* valid, int32_t* writes_since_check, uint32_t* fn_lo, uint32_t* fn_hi,
                                 uint32_t* crc_live, int32_t* reval_attempts, int32_t* reval_crc_miss,
                                 uint32_t* last_reval_crc);
// Manifest entries indexed for the lazy load, and whether the index overflowed.
int32_t overlay_lazy_manifest_count();
bool overlay_lazy_manifest_overflow();
uint64_t overlay_would_run_count();
uint64_t overlay_segment_native_count();
uint64_t overlay_alias_interp_count();
uint64_t overlay_gen_fastpath_count();
uint64_t overlay_pair_alias_count();
uint64_t overlay_candidate_overflow_count();

// ---- dispatch -----------------------------------------------------------------------

int overlay_dispatch(CpuContext* ctx, uint32_t addr);
int overlay_native_call(CpuContext* ctx, uint32_t addr);
int overlay_page_has_native(uint32_t phys);
bool overlay_guard_code_check(const uint32_t* starts, const uint32_t* lens, int32_t count);
void overlay_validation_gen_bump();
// True while a miss of addr is remembered (the next dispatch falls back at once).
bool overlay_negative_cached(uint32_t addr);
void overlay_blacklist_selfmod(uint32_t addr, uint32_t size);
// Runs and clears the installed bus write hook (the running shard's cycle
// flush) when guest control leaves native code by an escape.
void overlay_escape_flush(uint64_t entry_count);
void overlay_shadow_finish();
int32_t overlay_shadow_escape();

// ---- shadow comparison ------------------------------------------------------------

// One divergence: the first field where the native run and the interpreted
// run of a call differ (kind 1 resume PC, 2 GPR, 3 HI, 4 LO, 5 COP0, 6/7 GTE
// data/control, 8 hilo_ready_cycle, 9 gte_ready_cycle, 10 a delay_slots byte,
// 11 delay_cursor, 12 last_load_reg, 13 pending_load_reg, 14
// pending_load_latency, 15 cycles taken, 16 the native half could not run or
// its memory replay failed, 18 no difference but the native half escaped).
struct DivergenceRecord {
  uint64_t seq;
  uint32_t addr;
  int32_t kind, index;
  uint64_t cycle_native, cycle_interp;
  uint32_t trace_ops, replay_ops;
  int32_t trace_kind;
  uint32_t trace_pc, trace_addr, trace_expected, trace_actual;
  int32_t reg;
  uint32_t reg_native, reg_interp;
  int32_t hi, lo;
  int64_t ram_off;
  uint32_t ram_native, ram_interp;
};
int32_t overlay_set_diff_mode(int32_t flag);
void overlay_set_diff_addr(uint32_t addr);
bool overlay_in_shadow();
// Runs the call interpreted for real and the candidate's native function on a
// copy against the recorded memory operations, and compares; the guest keeps
// the interpreted results.
void overlay_shadow_run(CpuContext* ctx, uint32_t addr, int32_t candidate);
void overlay_shadow_end();
void overlay_shadow_stats(uint64_t* out_calls, uint64_t* out_divergences, uint32_t* out_captured_addr);
void overlay_shadow_counts(uint64_t* skipped_device, uint64_t* interior_gated, uint32_t* escapes,
                           uint32_t* escapes_native);
int32_t overlay_divergence_count();
const DivergenceRecord* overlay_divergence_at(int32_t index);
void overlay_shadow_reset();

// ---- event ring -------------------------------------------------------------------

enum : uint16_t {
  EVENT_IRQ_DELIVER = 1,
  EVENT_IRQ_GATE = 2,
  EVENT_ISTAT_RAISE = 3,
  EVENT_ISTAT_CHANGE = 4,
  EVENT_DMA_KICK = 5,
  EVENT_DMA_DONE = 6,
  EVENT_MODE = 7,
  EVENT_DMA_SCHED = 8,
  EVENT_ENQ = 9,
  EVENT_DEQ = 10,
};
void event_ring_push(uint16_t kind, uint8_t detail);
void event_ring_push_value(uint16_t kind, uint8_t detail, uint32_t value);
void event_ring_clear_all();
