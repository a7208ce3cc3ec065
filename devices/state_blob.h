#pragma once
// The two-pass writer with which devices serialise their state: a pass with a
// null cursor only counts bytes; the write pass checks before every field that
// a limit is set and that the room left holds the field, stops at the first
// field that does not fit, and packs fields little-endian without gaps.
#include <cstddef>
#include <cstdint>
#include <cstring>

struct StateBlobWriter {
  uint8_t* cursor = nullptr;
  const uint8_t* limit = nullptr;
  size_t count = 0;

  size_t room() const { return cursor && limit && limit > cursor ? size_t(limit - cursor) : 0; }
  // Writes `size` bytes of `value` (little-endian hosts only); false when they do not fit.
  bool put(const void* value, size_t size) {
    if (!cursor) {
      count += size;
      return true;
    }
    if (!limit || room() < size) return false;
    std::memcpy(cursor, value, size);
    cursor += size;
    count += size;
    return true;
  }
};
