// Image warming: the shards of the image's own region opened ahead of time on
// a low-priority thread (boot plus 5 s), one warm slot per indexed shard.
#pragma once

#include <cstdint>

enum : int32_t { WARM_FAILED = -1, WARM_IDLE = 0, WARM_QUEUED = 1, WARM_LOADED = 2, WARM_CLAIMED = 3 };

// Boot: lists the shards of region 0x00010000 with 1-8 manifest entries and
// starts the warm thread over them (unless PSX_OVERLAY_IMAGE_WARM is off).
void overlay_image_warm_start();
// The guest thread takes a shard over (queued -> claimed) before it loads it,
// and afterwards a module the warm thread holds goes back (loaded -> idle).
void overlay_image_warm_claim(int32_t shard);
void overlay_image_warm_release(int32_t shard);
// A candidate shortfall drops the shard's warm reference, or every one (and
// no warm list is built again) the first time the table is full.
void overlay_image_warm_drop(int32_t shard, bool table_full);
int32_t overlay_image_warm_state(int32_t shard);
void overlay_image_warm_stats(int32_t* out_pending, int32_t* out_loaded, bool* out_purged);
// Stops the thread and releases every warm reference (runtime reset).
void overlay_image_warm_reset();
// Test seam: the wait before warming (5,000 ms).
void overlay_image_warm_delay_set(int32_t ms);
