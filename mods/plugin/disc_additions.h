// What plug-in code may add to the disc while its feature handler runs (the
// hook tables being built): a data track of Mode 2 sectors behind the last
// sector of the disc, and an audio track layout of resource or stock tracks.
// Outside that window every addition is refused.
#pragma once

#include <cstdint>

struct ModDiscTrackSpec {
  const char* resource;  // null for a stock track
  uint64_t byte_offset;  // 0 for a stock track
  uint32_t sector_count; // 0 for a stock track
  uint32_t stock_track;  // 0 for a resource track
};

// The loaded bytes of a resource of the running binding.
int mod_binding_resource_bytes(const char* name, const uint8_t** out_data, uint64_t* out_size);
int mod_disc_append_range(const char* name, uint64_t byte_offset, uint32_t count, uint32_t* out_lba);
int mod_disc_append_track(uint32_t count, int32_t source_lba, const uint8_t* data, uint32_t* out_start);
int mod_disc_add_tracks(const ModDiscTrackSpec* specs, uint32_t count, uint32_t* out_lbas, uint32_t* out_counts);
