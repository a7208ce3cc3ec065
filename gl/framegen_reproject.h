#pragma once
// Frame generation's depth-aware reprojection (render thread, GL context held).
#include <cstdint>

#include "gl/framegen_types.h"

// Builds the three programs once; 0 (and the method back to redraw) when they
// cannot be built.
int framegen_reproject_programs();
void framegen_release_reproject();
// Copies a stored slot's displayed area (the newer frame of a plan).
void framegen_reproject_copy(int32_t slot);
int framegen_reproject_has_copy(int32_t slot);
// 1 done, 0 fell back (counted unless the programs were not ready).
int framegen_reproject(int32_t ref_slot, int32_t other_slot, double fraction, uint32_t target_fb, int dst_x,
                       int dst_y, int width, int height, int x_offset, int scale);
// The moving-flat flags of the last reprojection's reference primitives.
const uint8_t* framegen_moving_flags();
// All three vertices are objects and one moved by itself, not with the camera.
int framegen_object_moved(const FrameGenPrimList* prims, int32_t index);
// The generation target's framebuffer (0 before the first generated frame).
uint32_t framegen_target_fbo();
// The wide generation target's framebuffer (0 before the first native-wide one).
uint32_t framegen_wide_target_fbo();
// Makes the generation targets ready (1) for a plain or native-wide frame.
int framegen_targets_create(int need_wide);
// Deletes the generation targets and the timer queries of generated frames.
void framegen_targets_release();
