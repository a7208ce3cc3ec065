/*
 * Spaces presents between source frames, in performance-counter ticks held as doubles, and
 * measures how many presents a guest frame receives. Configuring opens the next source interval,
 * and cadence_next_present then hands out the due times and blend weights inside it.
 * cadence_service_presents reads the same present_next but does not step past the present it
 * reports; cadence_skip does that. The flip functions use no clock: they count presents and turn
 * the count into fractions of a guest frame.
 */
#include "gl/present_cadence.h"

#include <cmath>

namespace {

// Weights outside 0..1 (a NaN included) are pinned to the nearest end.
double clamp_unit(double v) {
  if (!(v > 0.0)) return 0.0;
  return v > 1.0 ? 1.0 : v;
}

}  // namespace

void cadence_reset(PresentCadence* c) {
  if (c) *c = PresentCadence{};
}

bool cadence_configure(PresentCadence* c, uint64_t now, uint64_t f, double source_hz, double present_hz) {
  return cadence_configure_weighted(c, now, f, source_hz, present_hz, 0.0, 1.0);
}

bool cadence_configure_weighted(PresentCadence* c, uint64_t now, uint64_t f, double source_hz, double present_hz,
                                double weight_start, double weight_end) {
  if (!c) return false;
  const double fd = static_cast<double>(f);
  // A refused setup also wipes the tracker, so the functions that read it report nothing due until
  // a later setup succeeds.
  if (f == 0 || !std::isfinite(source_hz) || !std::isfinite(present_hz) || source_hz < 1.0 || present_hz > 1000.0 ||
      source_hz > 1000.0 || source_hz > present_hz || fd / source_hz < 1.0 || fd / present_hz < 1.0) {
    *c = PresentCadence{};
    return false;
  }
  const double source = fd / source_hz;
  const double present = fd / present_hz;
  const double t = static_cast<double>(now);
  const double anchor = c->source_anchor;
  // Intervals are chained end to end from the anchor, so a late call adds no drift. The chain
  // restarts at now when there is no anchor, when it lies more than one interval ahead or when it
  // is over four behind. Inside a chain present_next is kept, so the present grid runs on across
  // source frames.
  if (anchor <= 0.0 || anchor > t + source || t > anchor + 4.0 * source) {
    c->interval_start = t;
    c->source_anchor = t + source;
    c->present_next = t + present;
  } else {
    c->interval_start = anchor;
    c->source_anchor = anchor + source;
  }
  c->interval_end = c->source_anchor;
  c->present_interval = present;
  const double w0 = clamp_unit(weight_start);
  const double w1 = clamp_unit(weight_end);
  c->weight_start = w0;
  c->weight_end = w1 > w0 ? w1 : w0;
  // Whole missed presents are dropped: due at 100 with a step of 10 and now 125, floor(2.5) = 2
  // moves the due time to 120.
  if (t >= c->present_next + present) c->present_next += std::floor((t - c->present_next) / present) * present;
  return true;
}

bool cadence_next_present(PresentCadence* c, uint64_t now, uint64_t* out_tick, float* out_weight) {
  // The half tick admits a last present that rounding pushed just past the end; at 60 to 120 Hz
  // the second present falls on the end itself.
  if (!c || !(c->present_interval > 0.0) || c->present_next > c->interval_end + 0.5) return false;
  double t = static_cast<double>(now);
  if (t < c->present_next) t = c->present_next;
  if (t > c->interval_end) t = c->interval_end;
  c->present_next += c->present_interval;
  const double span = c->interval_end - c->interval_start;
  // The weight follows the actual time, not the due one: in an interval of 0 to 100, a present due
  // at 50 but asked for at 60 gets u = 0.6.
  double u = span > 0.0 ? (t - c->interval_start) / span : 1.0;
  u = u < 0.0 ? 0.0 : (u > 1.0 ? 1.0 : u);
  if (out_tick) *out_tick = static_cast<uint64_t>(t + 0.5);
  if (out_weight) *out_weight = static_cast<float>(c->weight_start + (c->weight_end - c->weight_start) * u);
  return true;
}

bool cadence_service_presents(PresentCadence* c, uint64_t now, double limit, uint64_t* out_tick) {
  if (!c || !(c->present_interval > 0.0) || !(c->present_next > 0.0)) return false;
  const double t = static_cast<double>(now);
  const double step = c->present_interval;
  if (t >= c->present_next + step && limit >= c->present_next + step) {
    // Presents that came due meanwhile are dropped; the latest one remains.
    const double bound = t < limit ? t : limit;
    // With 100 due, a step of 10, now 137 and limit 125, the bound is 125 and the due time becomes
    // 120.
    c->present_next += std::floor((bound - c->present_next) / step) * step;
  }
  if (c->present_next > t || c->present_next > limit) return false;
  if (out_tick) *out_tick = static_cast<uint64_t>(c->present_next + 0.5);
  return true;
}

void cadence_skip(PresentCadence* c) {
  if (c && c->present_interval > 0.0) c->present_next += c->present_interval;
}

uint64_t cadence_end_time(const PresentCadence* c) {
  if (!c || !(c->interval_end > 0.0)) return 0;
  return static_cast<uint64_t>(c->interval_end + 0.5);
}

void flip_cadence_reset(FlipCadence* fc) {
  if (fc) *fc = FlipCadence{0, 1, 0};
}

uint32_t flip_cadence_step(FlipCadence* fc, int new_frame, double* frac_now, double* frac_next) {
  if (!fc) {
    if (frac_now) *frac_now = 0.0;
    if (frac_next) *frac_next = 1.0;
    return 0;
  }
  if (fc->divisor == 0) fc->divisor = 1;
  uint32_t k;
  if (new_frame) {
    // The first flip only starts the count. From the second on, the presents the finished frame
    // received become the divisor, on the assumption that the new frame lasts as long.
    if (fc->flips_seen != 0) {
      const uint32_t presents = fc->presents_in_flip < 1 ? 1 : fc->presents_in_flip;
      fc->divisor = presents > 4 ? 4 : presents;
      if (fc->flips_seen != 0xFFFFFFFFu) ++fc->flips_seen;
    } else {
      fc->flips_seen = 1;
    }
    fc->presents_in_flip = 0;
    k = 0;
  } else {
    k = fc->presents_in_flip;
  }
  const double d = static_cast<double>(fc->divisor);
  // With a divisor of 2, present 0 spans 0 to 0.5 and present 1 spans 0.5 to 1; a third one stays
  // pinned at 1.
  const double now_frac = static_cast<double>(k) / d;
  const double next_frac = static_cast<double>(k + 1) / d;
  if (frac_now) *frac_now = now_frac > 1.0 ? 1.0 : now_frac;
  if (frac_next) *frac_next = next_frac > 1.0 ? 1.0 : next_frac;
  if (k <= 0xFFFEu) fc->presents_in_flip = k + 1;
  return k;
}

bool blend_params_changed(int32_t flag_a, int32_t flag_b, int32_t flag_c, int32_t value_a, int32_t value_b,
                          int32_t previous_a, int32_t previous_b) {
  return flag_a != 0 || flag_b != 0 || flag_c != 0 || value_a != previous_a || value_b != previous_b;
}
