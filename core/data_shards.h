// Data shards: memoised guest routines. A routine's first run records the RAM
// and scratchpad bytes it reads before writing (inputs) and the bytes it
// writes (outputs); a later entry with the same argument registers and input
// bytes replays the outputs, exit registers and cycle cost instead of running.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/psx_runtime.h"

constexpr uint32_t SHARD_INDEX_SPACE = 0x800400u;
constexpr uint32_t SHARD_PAGES = (SHARD_INDEX_SPACE + 4095u) / 4096u;
constexpr uint32_t SHARD_MAGIC = 0x31534450u;
constexpr uint32_t SHARD_HEADER_BYTES = 124;
constexpr uint32_t SHARD_BUDGET = 0x400000u;

struct ShardRange {
  uint32_t index, length;
};

struct DataShard {
  DataShard* next;
  uint32_t key;
  uint32_t entry[4];
  uint32_t input_crc;
  uint32_t n_in;
  ShardRange* in_ranges;
  uint8_t* in_bytes;
  uint32_t in_count;
  uint32_t n_out;
  ShardRange* out_ranges;
  uint8_t* out_bytes;
  uint32_t out_count;
  uint32_t exit_regs[19];  // r1..r15, r24, r25, HI, LO
  uint64_t cycles;
  uint32_t hits;
};

struct DataShardCounters {
  uint64_t enters, replays, captures_armed, captures_ok, captures_poisoned, verify_fail;
  uint32_t shards;
  uint64_t bytes_replayed, cyc_credited;
  uint32_t last_key, last_poison_key;
  uint32_t poison_mmio, poison_dma, poison_thread, poison_budget, poison_stale;
};

extern int32_t g_data_shards_enabled;

void shard_dir_init(const char* cache_dir, const char* game);
const char* shard_dir();
int shard_enter(CpuContext* ctx, uint32_t key);
void shard_exit(CpuContext* ctx);
void shard_note_read(uint32_t address, uint32_t width);
void shard_note_write(uint32_t address, uint32_t width);
void shard_poison_dma();
void shard_poison_thread();
void shard_poison_mmio();
int data_shards_json(char* out, int size);
DataShardCounters data_shard_counters();
// The newest shard of a key (null when none).
const DataShard* data_shard_find(uint32_t key);
// Reads one .dss file; null when it is not a complete, consistent shard of key.
DataShard* shard_file_read(const char* path, uint32_t key);
// The same from bytes in memory (size bytes at data).
DataShard* shard_parse(const uint8_t* data, size_t size, uint32_t key);
// Writes one shard as a .dss file (temporary name, then renamed); 0 on failure.
int shard_file_write(const char* path, const DataShard* s);
void shard_free(DataShard* s);
// Drops every shard, key, capture and counter (tests).
void data_shards_reset();
