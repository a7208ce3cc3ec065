#pragma once
// The two cadence trackers that place presents between guest frames, and the
// test whether the blend parameters changed. Every time value is a tick of the
// host performance counter; each record belongs to the one present path that
// owns it.
#include <cstdint>

// Presents placed inside one source (guest) interval. Zeroed by cadence_reset;
// a present_interval of 0 or less means not configured.
struct PresentCadence {
  double source_anchor;
  double present_next;
  double interval_start;
  double interval_end;
  double present_interval;
  double weight_start;
  double weight_end;
};

void cadence_reset(PresentCadence* c);
bool cadence_configure(PresentCadence* c, uint64_t now, uint64_t ticks_per_second, double source_hz, double present_hz);
bool cadence_configure_weighted(PresentCadence* c, uint64_t now, uint64_t ticks_per_second, double source_hz,
                                double present_hz, double weight_start, double weight_end);
bool cadence_next_present(PresentCadence* c, uint64_t now, uint64_t* out_tick, float* out_weight);
bool cadence_service_presents(PresentCadence* c, uint64_t now, double limit, uint64_t* out_tick);
void cadence_skip(PresentCadence* c);
uint64_t cadence_end_time(const PresentCadence* c);

// Presents counted per guest frame flip.
struct FlipCadence {
  uint32_t presents_in_flip;  // saturates at 0xFFFF
  uint32_t divisor;           // presents per guest frame, 1..4; 0 counts as 1
  uint32_t flips_seen;        // saturates at 0xFFFFFFFF
};

void flip_cadence_reset(FlipCadence* fc);
// Index of this present within the guest frame; the fractions of the guest
// frame at this present and at the next one.
uint32_t flip_cadence_step(FlipCadence* fc, int new_frame, double* frac_now, double* frac_next);

// True when any flag is set or either value differs from its previous one.
bool blend_params_changed(int32_t flag_a, int32_t flag_b, int32_t flag_c, int32_t value_a, int32_t value_b,
                          int32_t previous_a, int32_t previous_b);
