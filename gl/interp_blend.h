#pragma once
// Temporal frame blending: the present paths hand each guest frame to the
// capture; the service then makes several blended presents per guest frame at
// the present rate and waits out the guest frame's interval.
#include <cstdint>

#include "gl/present_cadence.h"

// The interval weights of the flip-aware cadence and the history state, for
// diagnostics and tests.
struct InterpHistoryView {
  int32_t fill;  // 0 empty, 1 one frame, 2 two frames
  int32_t capture_w, capture_h;
  int32_t source_w, source_h;
  int32_t current, previous;  // indices of the history textures
  int32_t aspect, linear;     // of the last capture
  double weight_start, weight_end;
  uint64_t captures, duplicates, swaps;
  int32_t services;
};

// The last-frame target the present composition repeats from.
struct LastFrameTarget {
  uint32_t tex, fbo;
  int32_t w, h;
  int32_t state;  // 0 none, 1 a copy of the window, 2 a capture of the displayed area
  int32_t aspect, linear;
};

// 1 when blend is 2 (hold).
int32_t set_interpolation_blend(int32_t blend);
void interpolation_source_diag(int32_t* flip_aware, int32_t* flip_period, uint64_t* captures, uint64_t* duplicates);
void interpolation_diag(int32_t* enabled, int32_t* paused, int32_t* fill, double* host_hz, double* present_hz,
                        uint64_t* presents);
int32_t interp_capture_frame(uint32_t read_fbo, int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear,
                             int32_t aspect, int32_t wide, int32_t display_x, int32_t display_y, int32_t dirty);
void interp_keep_last_frame(uint32_t read_fbo, int32_t x, int32_t y, int32_t w, int32_t h, int32_t aspect,
                            int32_t linear);
void interp_service();
int32_t interp_present_pass_frame(uint64_t now);
void interp_reset_history();
void last_frame_target_alloc(int32_t w, int32_t h);
LastFrameTarget& last_frame_target();
// Spare time of the service's waits and the services since the last take
// (both cleared).
void interp_take_spare(int32_t* services, uint64_t* spare_ticks);
InterpHistoryView interp_history_view();
// The clock the service waits on (ticks and ticks per second); null restores
// the host performance counter.
void interp_set_clock(uint64_t (*now)(), uint64_t frequency);
void interp_reset_for_tests();
// What the render-pass planner reads: the present cadence and the guest rate.
void interp_cadence_view(PresentCadence* out, double* guest_hz);
// Presents in-between frames whose refresh came due while a pass ran; the
// number presented.
int32_t interp_service_pass_presents();
// The counters of the in-between sets' present side.
struct InterpPassSetCounts {
  uint64_t promotions, pass_presents, mixed_presents, dropped, expired, late_presents, early_presents, dumps;
};
InterpPassSetCounts interp_pass_set_counts();

// Provided by the present composition.
// Path 4: blends two held frames into the window; 0 when refused.
int32_t present_blend(uint32_t previous_texture, uint32_t current_texture, float alpha, int32_t blend_mode);
// The fitted image size while high-resolution windows are active, else the
// size unchanged.
void present_fit_size(int32_t* width, int32_t* height, int32_t native_aspect);
