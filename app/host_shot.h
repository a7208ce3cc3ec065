#pragma once
// The screenshot request slot: one pending path handed from a requester (a
// debug command, a test probe) to whichever present path takes screenshots, and
// the result and sequence of the last capture. Shared with the present thread:
// path and pending flag under one mutex, result and sequence atomic.
#include <cstdint>
#include "diag/hooks/host.h"
#include "gl/hooks/host_shot.h"

// Queues a screenshot of the next present into `path`; a request that is still
// pending is replaced. 0 for a null, empty or over-long path, and while
// screenshots are blocked (headless run, Vulkan renderer).
int present_shot_request(const char* path);


uint32_t present_shot_seq_get();
int present_shot_result_get();

// Start-up tells the slot whether a present path can take screenshots at all.
void present_shot_block_set(int headless, int vulkan_selected);
