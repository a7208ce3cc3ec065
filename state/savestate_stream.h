#pragma once
// The whole machine as one little-endian stream: a 36-byte header and tagged
// sections. Written to a slot file, to a compressed memory blob or to a fast
// uncompressed memory blob whose VRAM comes from a row-dirty mirror; loaded
// back only after every section has been validated. Guest thread only, at a
// safe point.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "include/psx_runtime.h"

inline constexpr uint32_t STATE_MAGIC = 0x50535842u;  // "BXSP"
inline constexpr uint32_t STATE_VERSION = 9;
inline constexpr uint32_t STATE_VERSION_MIN = 7;
inline constexpr uint32_t STATE_CODEGEN_HASH = 0x0BEA7895u;
inline constexpr uint32_t STATE_ABI_TAG = 0x0002001Eu;
inline constexpr uint32_t STATE_CODEGEN_VERSION = 18;
inline constexpr uint32_t STATE_LAYOUT_SALT = 0xA4579985u;
inline constexpr uint32_t STATE_LAYOUT_8MIB = 0x384D4252u;
inline constexpr size_t STATE_HEADER_SIZE = 36;
inline constexpr size_t STATE_SECTION_HEADER_SIZE = 16;
inline constexpr uint64_t STATE_MAX_SIZE = 64ull * 1024 * 1024;
inline constexpr size_t STATE_CPU_SIZE = 524;
inline constexpr size_t STATE_PIPELINE_SIZE = 48;
inline constexpr size_t STATE_TIMERS_SIZE = 48;
inline constexpr size_t STATE_VRAM_SIZE = 1024 * 512 * 2;

struct StateHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t bios_id;
  uint32_t entry_pc;
  uint32_t codegen_hash;
  uint32_t abi_tag;
  uint32_t codegen_version;
  uint32_t section_count;
  uint32_t layout_word;
};
static_assert(sizeof(StateHeader) == STATE_HEADER_SIZE);

struct StateSection {
  uint32_t tag;
  uint32_t compressed;
  uint64_t length;
};
static_assert(sizeof(StateSection) == STATE_SECTION_HEADER_SIZE);

// The output cursor: a file, or a growing memory buffer owned by the writer
// until it is handed to the caller.
struct StateWriter {
  FILE* file;
  uint8_t* buffer;
  uint64_t used;
  uint64_t capacity;
  uint32_t fast_mode;  // no compression, VRAM from the mirror
};

// Writes the stream to a temporary name beside `path`, flushes it and renames
// it over `path` only when complete; a failed write leaves `path` as it was.
int savestate_write_file(CpuContext* ctx, uint32_t bios_id, uint32_t entry_pc, const char* path);
// Publishes bytes whole at `path` (temporary name beside it, flush, rename);
// 1 on success, `path` untouched on failure.
int savestate_publish_file(const char* path, const void* data, size_t size);
// Compressed stream in a new buffer (caller frees with free()).
int savestate_write_blob(CpuContext* ctx, uint32_t bios_id, uint32_t entry_pc, uint8_t** blob, size_t* size);
// Uncompressed stream, VRAM from the mirror (caller frees with free()).
int savestate_write_fast_blob(CpuContext* ctx, uint32_t bios_id, uint32_t entry_pc, uint8_t** blob, size_t* size);

int savestate_write_stream(StateWriter* writer, CpuContext* ctx, uint32_t bios_id, uint32_t entry_pc);
int savestate_put_section(StateWriter* writer, uint32_t tag, const void* data, uint64_t length);
int savestate_put_raw_section(StateWriter* writer, uint32_t tag, uint32_t compressed, const void* data,
                              uint64_t length);
int savestate_put_timers(StateWriter* writer);
int savestate_put_vram_full(StateWriter* writer);

// 1 when the header is acceptable; the reasons, joined by ",", go to `reason`
// (may be null).
int savestate_check_header(const uint8_t* blob, size_t size, uint32_t bios_id, uint32_t entry_pc, char* reason,
                           size_t reason_size);
// 1 when the whole stream was validated and applied. Every section is checked
// (and checked with its device) before the first is applied; a device that
// still refuses its section part-way puts the machine back as it was.
// The blob stays the caller's.
int savestate_load_blob(const uint8_t* blob, size_t size, uint32_t bios_id, uint32_t entry_pc, CpuContext* ctx);
// Reads a state file whole and loads it.
int boot_state(const char* path, uint32_t bios_id, uint32_t entry_pc, CpuContext* ctx);

double savestate_now_ms();

void savestate_vram_mirror_update();
uint32_t savestate_vram_dirty_rows();
int savestate_vram_incremental();
void savestate_vram_mirror_reset();

void savestate_arm_boot_capture(const char* path, uint32_t bios_id, uint32_t entry_pc);
void savestate_boot_capture(CpuContext* ctx);
