// In-between frame sets and the shared phase, age and average helpers.
#include "gl/pass_helpers.h"

#include <cmath>

PassFrameSet g_pass_frame_sets[PASS_SET_COUNT];

namespace {

// Gives two table indices and the weight of the upper one: for the table {0, 32768} and phase
// 0.25, p is 16384, so lower is 0, upper is 1 and the weight is 0.5. At or past either end both
// indices name that end entry, with weight 0.
int32_t bracket(const uint32_t* table, int32_t count, double phase, bool capped, bool hold, int32_t* lower,
                int32_t* upper, double* weight) {
  // NaN has to be refused here: it fails both end tests below and, with a one-entry table, would
  // leave upper at index 1. A refusal leaves the outputs untouched.
  if (!table || count <= 0 || std::isnan(phase) || (capped && phase > 4.0)) return 0;
  const double p = phase * 65536.0;
  int32_t lo = 0, hi = 0;
  double w = 0.0;
  if (p <= static_cast<double>(table[0])) {
    lo = hi = 0;
  } else if (p >= static_cast<double>(table[count - 1])) {
    lo = hi = count - 1;
  } else {
    int32_t i = 1;
    while (i < count && static_cast<double>(table[i]) <= p) ++i;
    lo = i - 1;
    hi = i;
    const double span = static_cast<double>(table[hi]) - static_cast<double>(table[lo]);
    w = span > 0.0 ? (p - static_cast<double>(table[lo])) / span : 0.0;
    // Within 1/256 of an entry both indices collapse onto it, so a negligible blend becomes a
    // single image.
    if (w <= 1.0 / 256.0) {
      hi = lo;
      w = 0.0;
    } else if (w >= 255.0 / 256.0) {
      lo = hi;
      w = 0.0;
    }
  }
  // Runs after the snapping, so a phase within 1/256 of the upper entry holds that entry, not the
  // lower one.
  if (hold) {
    hi = lo;
    w = 0.0;
  }
  if (lower) *lower = lo;
  if (upper) *upper = hi;
  if (weight) *weight = w;
  return 1;
}

}  // namespace

int32_t phase_bracket(const uint32_t* table, int32_t count, double phase, int32_t hold, int32_t* lower, int32_t* upper,
                      double* weight) {
  return bracket(table, count, phase, true, hold != 0, lower, upper, weight);
}

int32_t phase_bracket_capped(const uint32_t* table, int32_t count, double phase, int32_t* lower, int32_t* upper,
                             double* weight) {
  return bracket(table, count, phase, true, false, lower, upper, weight);
}

int32_t phase_bracket_plain(const uint32_t* table, int32_t count, double phase, int32_t* lower, int32_t* upper,
                            double* weight) {
  return bracket(table, count, phase, false, false, lower, upper, weight);
}

int32_t mask_pick_oldest(uint32_t mask, const uint64_t* ages, int32_t count) {
  if (!ages) return -1;
  const int32_t n = count < 32 ? count : 32;
  int32_t best = -1;
  for (int32_t i = 0; i < n; ++i)
    if ((mask >> i) & 1u)
      if (best < 0 || ages[i] < ages[best]) best = i;
  return best;
}

int32_t slot_pick_free_or_oldest(int32_t excluded, uint32_t in_use, const uint64_t* ages, int32_t count) {
  const int32_t n = count < 32 ? count : 32;
  if (n <= 0 || !ages) return -1;
  for (int32_t i = 0; i < n; ++i)
    if (i != excluded && !((in_use >> i) & 1u)) return i;
  // Reached when no index is free, so in_use no longer matters; -1 results if the sole index is
  // the excluded one.
  int32_t best = -1;
  for (int32_t i = 0; i < n; ++i)
    if (i != excluded && (best < 0 || ages[i] < ages[best])) best = i;
  return best;
}

bool view_key_equal(int32_t flag, int64_t a1, int64_t b1, int64_t c1, int64_t d1, int64_t e1, int64_t a2, int64_t b2,
                    int64_t c2, int64_t d2, int64_t e2) {
  if (c1 != c2 || d1 != d2 || e1 != e2) return false;
  const bool same = a1 == a2 && b1 == b2;
  // A nonzero flag inverts the a and b test: those pairs must then differ, while c, d and e must
  // still match.
  return flag ? !same : same;
}

double ema_quarter(double average, double sample) {
  if (!std::isfinite(sample) || sample < 0.0) return average;
  // A zero, negative or NaN average counts as not started and is replaced by the sample. After
  // that, average 8 and sample 4 give 7.
  if (!(average > 0.0)) return sample;
  return 0.75 * average + 0.25 * sample;
}

bool frame_within_window(uint64_t start, uint64_t now, uint64_t period) {
  if (now < start) return false;
  return now - start <= 24ull * period;
}
