// The float shadow mixer: the same voices resampled with a Catmull-Rom cubic
// in floating point, compared with the console mix over long windows, and
// heard instead of it while the two agree in shape and level.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/spu_internal.h"

namespace {

// Rendering code asks spu_shadow_frame for a slot per output frame and fills in voice snapshots;
// spu_shadow then mixes them in float and hands both mixes, frame by frame, to spu_shadow_compare.
// That smooths the levels, keeps one point every 64 frames and calls evaluate when the window is
// full. The verdict lives in g_cmp.active, which decides whether spu_shadow overwrites the batch.
// Call spu_shadow_init before all else, and spu_shadow_batch_begin before each batch's snapshots.
constexpr uint32_t kWindow = 1024;
constexpr uint32_t kPointEvery = 64;
// Counted in points, so the longest delay tried is 56 * 64 = 3584 frames.
constexpr uint32_t kMaxLag = 56;

// Read as an array of four floats starting at cl: 0 and 1 are canon left and right, 2 and 3
// shadow. Reordering the fields breaks mean_of and pearson.
struct Point {
  float cl, cr, sl, sr;
};

// Must stay plain data, because spu_shadow_init clears it with memset.
struct Compare {
  float lvl[4];
  uint32_t frame;
  Point window[kWindow];
  uint32_t points;
  float gain;
  int calibrated;
  float estimates[3];
  uint32_t estimate_count;
  int active;
  // Good windows in a row required before the shadow is heard; doubled by each fallback, up to 16.
  uint32_t needed;
  uint32_t good_run;
  uint32_t bad;
  uint32_t degradations;
  float last_w, last_v;
  char text[160];
};

Compare g_cmp;
SpuShadowFrame* g_frames = nullptr;  // 2048 frames, allocated when the shadow first runs
// One past the highest slot handed out in this batch; it bounds both the mixing and the next
// clearing.
uint32_t g_frame_count = 0;
float g_mix_l[2048], g_mix_r[2048];

float mean_of(const Point* p, uint32_t n, int which) {
  double s = 0;
  for (uint32_t i = 0; i < n; ++i) s += (&p[i].cl)[which];
  return float(s / n);
}

// Pearson correlation of canon side `c` (points kMaxLag..end) with shadow side `s` `lag` points earlier.
bool pearson(const Point* p, int c, int s, uint32_t lag, double* out) {
  // The same 968 pairs are used for every lag, and index kMaxLag + i - lag never drops below 0.
  const uint32_t n = kWindow - kMaxLag;
  double mx = 0, my = 0;
  for (uint32_t i = 0; i < n; ++i) {
    mx += (&p[kMaxLag + i].cl)[c];
    my += (&p[kMaxLag + i - lag].cl)[s];
  }
  mx /= n;
  my /= n;
  double sxx = 0, syy = 0, sxy = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const double x = (&p[kMaxLag + i].cl)[c] - mx, y = (&p[kMaxLag + i - lag].cl)[s] - my;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  // A nearly flat side has no usable correlation; out is then left unwritten.
  if (sxx / n <= 1e-12 || syy / n <= 1e-12) return false;
  *out = sxy / std::sqrt(sxx * syy);
  return true;
}

// Returns 0 for no verdict, 1 for a good window and 2 for a bad one.
int evaluate() {
  const Point* p = g_cmp.window;
  const float u = (mean_of(p, kWindow, 0) + mean_of(p, kWindow, 1)) / 2;
  // Near silence proves nothing and would make the division by u meaningless, so the running
  // counts stay as they are.
  if (u < 0.002f) return 0;
  const float v = ((mean_of(p, kWindow, 2) + mean_of(p, kWindow, 3)) / 2) / u;
  double var = 0;
  for (int side = 0; side < 2; ++side) {
    const float m = mean_of(p, kWindow, side);
    for (uint32_t i = 0; i < kWindow; ++i) {
      const double d = (&p[i].cl)[side] - m;
      var += d * d;
    }
  }
  double w = 0;
  // With a steady canon level there is no shape to match, so the level ratio alone decides.
  if (var / (2.0 * kWindow) <= 1e-10) {
    w = 1;
  } else {
    bool any = false;
    for (uint32_t lag = 0; lag <= kMaxLag; lag += 2) {
      double sum = 0;
      int sides = 0;
      for (int side = 0; side < 2; ++side) {
        double r;
        if (pearson(p, side, side + 2, lag, &r)) {
          sum += r;
          ++sides;
        }
      }
      if (sides) {
        const double r = sum / sides;
        if (!any || r > w) w = r;
        any = true;
      }
    }
    if (!any) w = 0;
  }
  g_cmp.last_w = float(w);
  g_cmp.last_v = v;

  // Calibration runs once, and only on windows that match in shape but are more than 15% off in
  // level.
  if (!g_cmp.calibrated && w >= 0.7 && v >= 0.2f && v <= 5.0f && (v < 0.85f || v > 1.15f)) {
    g_cmp.estimates[g_cmp.estimate_count % 3] = v;
    g_cmp.estimate_count += 1;
    if (g_cmp.estimate_count >= 3) {
      const float m = (g_cmp.estimates[0] + g_cmp.estimates[1] + g_cmp.estimates[2]) / 3;
      bool close = true;
      for (float e : g_cmp.estimates) close = close && std::fabs(e - m) <= 0.1f * m;
      if (close) {
        // Ratios 0.48, 0.50 and 0.52 have mean 0.50 and lie within 0.05 of it, so a gain of 1
        // becomes 1 / 0.50 = 2.
        float g = g_cmp.gain / m;
        g_cmp.gain = g < 0.25f ? 0.25f : g > 4.0f ? 4.0f : g;
        g_cmp.calibrated = 1;
      }
    }
    // Up to the sixth estimate no verdict is given, since v was measured with the uncorrected
    // gain; from the seventh on, windows are judged even if uncalibrated.
    if (g_cmp.estimate_count <= 6) return 0;
  }

  const bool good = w >= 0.5 && v >= 0.55f && v <= 1.6f;
  if (g_cmp.active) {
    if (!good) {
      // Good windows pay back bad ones: bad, bad, good, bad, bad counts 1, 2, 1, 2, 3 and falls
      // back to canon.
      g_cmp.bad += 1;
      if (g_cmp.bad >= 3) {
        g_cmp.active = 0;
        g_cmp.good_run = 0;
        g_cmp.bad = 0;
        g_cmp.needed = g_cmp.needed * 2 > 16 ? 16 : g_cmp.needed * 2;
        g_cmp.degradations += 1;
        std::snprintf(g_cmp.text, sizeof g_cmp.text,
                      "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)", w,
                      double(v));
      }
    } else if (g_cmp.bad > 0) {
      g_cmp.bad -= 1;
    }
  } else {
    g_cmp.good_run = good ? g_cmp.good_run + 1 : 0;
    if (g_cmp.good_run >= g_cmp.needed) {
      g_cmp.active = 1;
      g_cmp.bad = 0;
      g_cmp.good_run = 0;
    }
  }
  return good ? 1 : 2;
}

// d = 0 gives p[1] and d = 1 gives p[2]. The curve can overshoot: 0, 1, 1, 0 at d = 0.5 gives
// 1.125, hence the clamp16 in spu_shadow.
float catmull(const int16_t* p, float d) {
  const float p0 = p[0] / 32768.0f, p1 = p[1] / 32768.0f, p2 = p[2] / 32768.0f, p3 = p[3] / 32768.0f;
  return p1 + d * (0.5f * (p2 - p0) +
                   d * ((p0 - 2.5f * p1 + 2 * p2 - 0.5f * p3) + d * (1.5f * (p1 - p2) + 0.5f * (p3 - p0))));
}

}  // namespace

SpuShadowFrame* spu_shadow_frame(uint32_t i) {
  if (!spu_shadow_enabled() || i >= 2048) return nullptr;
  if (!g_frames) {
    g_frames = static_cast<SpuShadowFrame*>(std::calloc(2048, sizeof(SpuShadowFrame)));
    if (!g_frames) return nullptr;
  }
  if (i + 1 > g_frame_count) g_frame_count = i + 1;
  return &g_frames[i];
}

// Clears only the slots used, before the count is reset; otherwise old snapshots still marked
// valid would be mixed again.
void spu_shadow_batch_begin() {
  if (g_frames) std::memset(g_frames, 0, sizeof(SpuShadowFrame) * g_frame_count);
  g_frame_count = 0;
}

void spu_shadow_init() {
  std::memset(&g_cmp, 0, sizeof g_cmp);
  g_cmp.gain = 1.0f;
  g_cmp.needed = 1;
  g_frame_count = 0;
}

int spu_shadow_compare(float cl, float cr, float sl, float sr) {
  const float in[4] = {std::fabs(cl), std::fabs(cr), std::fabs(sl), std::fabs(sr)};
  // One-pole smoothing: a jump in level is about 63% followed after 133 frames.
  for (int k = 0; k < 4; ++k) g_cmp.lvl[k] += (in[k] - g_cmp.lvl[k]) * 0.0075f;
  g_cmp.frame = (g_cmp.frame + 1) % kPointEvery;
  if (g_cmp.frame != 0) return 0;
  g_cmp.window[g_cmp.points++] = Point{g_cmp.lvl[0], g_cmp.lvl[1], g_cmp.lvl[2], g_cmp.lvl[3]};
  if (g_cmp.points < kWindow) return 0;
  g_cmp.points = 0;
  return evaluate();
}

void spu_shadow(uint32_t* batch, uint32_t count) {
  if (!spu_shadow_enabled() || count < 1 || !batch || g_frame_count == 0 || !g_frames) return;
  const uint32_t n = count < g_frame_count ? count : g_frame_count;
  for (uint32_t i = 0; i < n; ++i) {
    const SpuShadowFrame& f = g_frames[i];
    float l = 0, r = 0;
    if (f.enabled) {
      for (const SpuShadowVoice& v : f.voices) {
        if (!v.valid) continue;
        const float y = catmull(v.p, v.d) * (v.env / 32768.0f);
        l += y * (v.vol_l / 16384.0f);
        r += y * (v.vol_r / 16384.0f);
      }
      l *= f.main_l / 16384.0f;
      r *= f.main_r / 16384.0f;
    }
    // The gain goes in before the comparison, so the measured ratio is that of the sound that
    // would be heard.
    g_mix_l[i] = l * g_cmp.gain;
    g_mix_r[i] = r * g_cmp.gain;
  }
  const int was_active = g_cmp.active;
  for (uint32_t i = 0; i < n; ++i) {
    // This pass must finish before the batch is overwritten below, or the shadow would be compared
    // with itself.
    spu_shadow_compare(int16_t(batch[i] & 0xFFFF) / 32768.0f, int16_t(batch[i] >> 16) / 32768.0f, g_mix_l[i],
                       g_mix_r[i]);
  }
  if (was_active && !g_cmp.active && g_cmp.text[0]) {
    std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix — %s\n", g_cmp.text);
    g_cmp.text[0] = 0;
  }
  if (g_cmp.active) {
    for (uint32_t i = 0; i < n; ++i) {
      const int32_t l = int32_t(std::lrint(g_mix_l[i] * 32768)), r = int32_t(std::lrint(g_mix_r[i] * 32768));
      batch[i] = uint32_t(uint16_t(clamp16(l))) | (uint32_t(uint16_t(clamp16(r))) << 16);
    }
  }
}

SpuShadowStats spu_shadow_stats() {
  SpuShadowStats s;
  s.enabled = spu_shadow_enabled();
  s.active = g_cmp.active;
  s.calibrated = g_cmp.calibrated;
  s.gain = g_cmp.gain;
  s.needed = g_cmp.needed;
  s.degradations = g_cmp.degradations;
  s.last_w = g_cmp.last_w;
  s.last_v = g_cmp.last_v;
  std::memcpy(s.text, g_cmp.text, sizeof s.text);
  return s;
}
