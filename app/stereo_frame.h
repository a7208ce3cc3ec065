#pragma once
// Stereo pairs on the player's switch PSX_STEREO: each guest frame the
// displayed area is rendered as a left and a right eye by the render passes
// and the published pair is shown side by side.
#include <cstdint>

// Once per host frame, before the frame is presented (guest thread).
void stereo_frame_step();
// The pairs published and the side-by-side presents since start.
void stereo_frame_counts(uint64_t* pairs, uint64_t* presents);
// Tests: forget the cached switches.
void stereo_frame_reset_for_tests();
