#pragma once
// In-between frame sets that render passes fill for temporal blending, and the
// small numeric helpers that the present, interpolation and render-pass paths
// share (phases, ages, averages).
#include <cstdint>

enum : int32_t { PASS_SET_COUNT = 3, PASS_SET_IMAGES = 17 };

// One guest frame's in-between images. Image 0 (alpha 0) is the guest's own
// frame as it was before the passes; alphas stay ascending.
struct PassFrameSet {
  int32_t valid;     // open and armed
  int32_t promoted;  // taken into use by the present side; no more images
  uint64_t generation;
  uint64_t guest_cycle;
  int32_t x, y, w, h;  // x, y after the crop offsets
  int32_t crop_x, crop_y;
  int32_t capture_w, capture_h;
  int32_t wide;
  int32_t vblanks;  // VBlanks per guest frame, at least 1
  int32_t flip_shown;
  double present_start, present_period;
  int32_t image_count;
  uint32_t alpha_q16[PASS_SET_IMAGES];
  uint32_t texture[PASS_SET_IMAGES];
};

extern PassFrameSet g_pass_frame_sets[PASS_SET_COUNT];

// Bracket of a phase (in guest frames) inside an ascending table of alpha_q16
// values. 0 when refused (phase above 4, or an empty table).
int32_t phase_bracket(const uint32_t* table, int32_t count, double phase, int32_t hold, int32_t* lower, int32_t* upper,
                      double* weight);
int32_t phase_bracket_capped(const uint32_t* table, int32_t count, double phase, int32_t* lower, int32_t* upper,
                             double* weight);
// No upper bound on the phase.
int32_t phase_bracket_plain(const uint32_t* table, int32_t count, double phase, int32_t* lower, int32_t* upper,
                            double* weight);
// The set bit with the smallest age (first on ties) among the first 32, or -1.
int32_t mask_pick_oldest(uint32_t mask, const uint64_t* ages, int32_t count);
// The first free index that is not excluded, else the oldest one that is not
// excluded; -1 for an empty table.
int32_t slot_pick_free_or_oldest(int32_t excluded, uint32_t in_use, const uint64_t* ages, int32_t count);
bool view_key_equal(int32_t flag, int64_t a1, int64_t b1, int64_t c1, int64_t d1, int64_t e1, int64_t a2, int64_t b2,
                    int64_t c2, int64_t d2, int64_t e2);
double ema_quarter(double average, double sample);
// now - start within 24 periods, and not before start.
bool frame_within_window(uint64_t start, uint64_t now, uint64_t period);
