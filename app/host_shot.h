#pragma once
// The screenshot request slot: one pending path handed from a requester (a
// debug command, a test probe) to whichever present path takes screenshots, and
// the result and sequence of the last capture. Shared with the present thread:
// path and pending flag under one mutex, result and sequence atomic.
#include <cstdint>

// Longest path the slot holds, without the terminating NUL.
inline constexpr int kPresentShotPathMax = 511;

// Queues a screenshot of the next present into `path`; a request that is still
// pending is replaced. 0 for a null, empty or over-long path, and while
// screenshots are blocked (headless run, Vulkan renderer).
int present_shot_request(const char* path);

// Hands the pending path over once: 1 with the path copied into buffer
// (truncated to length - 1 characters), which clears the request; 0 when
// nothing is pending, for a null buffer or a length of 0 or less.
int present_shot_take(char* buffer, int32_t length);

// Records a finished capture (written or failed) and raises the sequence, so a
// requester waiting on the sequence never hangs.
void present_shot_done(int ok);
uint32_t present_shot_seq_get();
int present_shot_result_get();

// Start-up tells the slot whether a present path can take screenshots at all.
void present_shot_block_set(int headless, int vulkan_selected);
