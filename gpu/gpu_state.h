#pragma once
// GpuState in its three travelling forms: the packed 288-byte save-state blob,
// the rendering checkpoint that extra render passes take and put back (with a
// hash to verify a pass left the GPU as it found it), and a one-line dump.
#include <cstddef>
#include <cstdint>

#include "devices/state_blob.h"

inline constexpr uint32_t GPU_STATE_SIZE = 288;
inline constexpr uint32_t GPU_CHECKPOINT_CAPACITY = 512;

uint32_t gpu_state_size();
// One pass of the writer: counting (null cursor) or writing; 0 at the first
// field for which fewer than 4 bytes of room remain.
int gpu_state_serialize(StateBlobWriter* writer);
void gpu_state_save(uint8_t* buffer);

struct StateBlobReader {
  const uint8_t* cursor;
  const uint8_t* end;
};
// Reads the fields in order straight into the GPU; 0 at the first field that
// does not fit (the fields before it stay applied).
int gpu_state_deserialize(StateBlobReader* reader);
// 1 loaded; 0 refused, with the GPU left exactly as it was (a blob of another
// size, or one whose transfer sizes, command counts or port state are out of
// range).
int gpu_state_load(const uint8_t* buffer, size_t size);

int gpu_checkpoint_save();
void gpu_checkpoint_restore();
uint64_t gpu_checkpoint_hash();

void gpu_state_dump(char* text, size_t size);
uint32_t gpu_vram_size();
int u32_compare(const void* a, const void* b);
