// The host's screenshot request as the present path serves it.
#pragma once

#include <cstdint>

// Longest path the slot holds, without the terminating NUL.
inline constexpr int kPresentShotPathMax = 511;

// Hands the pending path over once: 1 with the path copied into buffer
// (truncated to length - 1 characters), which clears the request; 0 when
// nothing is pending, for a null buffer or a length of 0 or less.
int present_shot_take(char* buffer, int32_t length);
// Records a finished capture (written or failed) and raises the sequence, so a
// requester waiting on the sequence never hangs.
void present_shot_done(int ok);
