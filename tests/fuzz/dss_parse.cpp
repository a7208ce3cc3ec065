// fuzz-sources: core/data_shards.cpp core/checksum.cpp platform/user_file.cpp
// Data-shard files come from the cache folder: any byte string must be
// refused, or accepted as a shard whose ranges lie inside the index space and
// add up to its byte counts, and which writes back to the same bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/data_shards.h"
#include "core/pages.h"
#include "psx_runtime.h"

// The neighbours of the shard store, reduced to plain memory and no-ops.
static uint8_t ram[0x800000];
uint8_t* g_ram_base = ram;
uint32_t g_ram_mask = 0x1FFFFF;
uint8_t g_scratchpad[BUS_SCRATCHPAD_SIZE];
uint32_t g_exec_gate = 0;
void bus_write8(uint32_t, uint8_t) {}
void ram_pages_mark_written(uint32_t, uint32_t) {}
void cycle_charge_pending(uint32_t) {}
void safepoint(CpuContext*, uint32_t) {}
uint64_t cycle_now(void) {
  return 0;
}

namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void check_ranges(const ShardRange* r, uint32_t n, uint32_t bytes) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (static_cast<uint64_t>(r[i].index) + r[i].length > SHARD_INDEX_SPACE) __builtin_trap();
    sum += r[i].length;
  }
  if (sum != bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t key = size >= 8 ? le32(data + 4) : 0;
  DataShard* s = shard_parse(data, size, key);
  if (!s) return 0;
  check_ranges(s->in_ranges, s->n_in, s->in_count);
  check_ranges(s->out_ranges, s->n_out, s->out_count);
  // Written back, the file holds the accepted part of the input.
  static const std::string path = "/tmp/qr_fuzz_dss_" + std::to_string(getpid()) + ".dss";
  if (shard_file_write(path.c_str(), s)) {
    DataShard* back = shard_file_read(path.c_str(), key);
    if (!back || back->input_crc != s->input_crc || back->out_count != s->out_count ||
        (s->out_count && std::memcmp(back->out_bytes, s->out_bytes, s->out_count) != 0))
      __builtin_trap();
    shard_free(back);
    std::remove(path.c_str());
  }
  shard_free(s);
  return 0;
}
