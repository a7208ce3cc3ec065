// Geometry coprocessor: the register file lives in the CPU context; a command
// unpacks it into a working record, runs the console's fixed-point arithmetic
// bit for bit (44-bit accumulators, per-step saturation, FLAG), and packs it
// back.
#include "gpu/gte.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <numeric>

#include "core/cycles.h"
#include "core/dispatch_services.h"
#include "core/hooks/diagnostics.h"
#include "gpu/gte_geometry.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_lookup.h"
#include "gpu/pgxp_shadow.h"
#include "gpu/pgxp_switches.h"
#include "gpu/widescreen.h"
#include "gpu/ws_config.h"
#include "gpu/ws_engine.h"
#include "core/hooks/netplay_session.h"

// Sinking computations toward their last use would carry every clamp's
// before-and-after pair of the wide ways to their FLAG tests at the end, past
// the sixteen vector registers: the spills cost more than the sinking saves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-sink")
#endif

uint8_t gte_in_overlay = 0;
GteRtpHook gte_rtp_hook = nullptr;

namespace {

// Control words kept as sign-extended 16-bit values.
constexpr uint32_t kCtrlHalfMask = 0x6C101010u;
// FLAG bits that feed the error summary in bit 31.
constexpr uint32_t kFlagSummaryMask = 0x7F87E000u;
constexpr int64_t kMax44 = (int64_t(1) << 43) - 1;
constexpr int64_t kMin44 = -(int64_t(1) << 43);

int32_t g_fov_num = 1, g_fov_den = 1;
int32_t g_squash_num = 1, g_squash_den = 1;
bool g_fov_netplay_warned = false;
int g_projection_correction = 0;

// Projection call sites from the widescreen configuration. The GTE is not told
// which function issued a projection, so only the reserved entry 0x1FFFFFF8
// has an effect: it sends every projection down the dome path.
constexpr int kMaxDomeSites = 32;
uint32_t g_dome_sites[kMaxDomeSites];
int g_dome_site_count = 0;
bool g_dome_all = false;

// Dome ratio and far threshold: distant vertices may keep a different squash.
bool g_dome_on = false;
int32_t g_dome_num = 1, g_dome_den = 1;
int32_t g_far_threshold = 900;
bool g_far_mode = false;
GteFarStats g_far_stats = {0x7FFFFFFF, 0, 0, 0};

// The dome probe: vertices at or beyond a depth, per caller (the command gets
// no caller address, so every vertex lands on caller 0).
constexpr int kDomeProbeEntries = 48;
bool g_dome_probe_on = false;
int32_t g_dome_probe_min = 4000;
GteDomeProbeEntry g_dome_probe[kDomeProbeEntries];

// The render passes' eye transform; all zero (inactive) at start.
GteEyeTransform g_eye = {};
bool g_eye_rotation = false;  // size nonzero and the matrix not the identity
bool g_eye_any = false;       // anything that changes a projection

// Exact projections kept and rejected against the native coordinates.
uint32_t g_exact_kept = 0, g_exact_rejected = 0;

struct GteWork {
  int16_t v[3][3];  // V0..V2, components x, y, z
  uint32_t rgbc;
  uint16_t otz;
  int16_t ir[4];   // IR0..IR3
  int32_t mac[4];  // MAC0..MAC3
  uint32_t sxy[3];
  uint16_t sz[4];
  uint32_t rgb[3];
  uint32_t res1;
  uint32_t lzcs;
  int16_t rt[3][3], llm[3][3], lcm[3][3];
  int32_t tr[3], bk[3], fc[3];
  int32_t ofx, ofy;
  uint16_t h;
  int16_t dqa;
  int32_t dqb;
  int16_t zsf3, zsf4;
  uint32_t flag;
  int sh;      // 12 with sf, else 0
  int32_t lo;  // IR lower bound: 0 with lm, else -0x8000
};

inline int32_t sext16(uint32_t v) {
  return static_cast<int16_t>(v & 0xFFFFu);
}

inline int64_t wrap44(int64_t x) {
  return static_cast<int64_t>(static_cast<uint64_t>(x) << 20) >> 20;
}

uint32_t leading_bit_count(uint32_t w) {
  uint32_t x = (w & 0x80000000u) ? ~w : w;
  return x == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(x));
}

inline uint32_t irgb_field(int32_t ir) {
  // ir >> 7 is -1 for -127..-1 and 31 from 0xF80 on, so one clamp covers both ends.
  return static_cast<uint32_t>(std::min(std::max(ir >> 7, 0), 31));
}

inline uint32_t pack_irgb(int32_t ir1, int32_t ir2, int32_t ir3) {
  return irgb_field(ir1) | irgb_field(ir2) << 5 | irgb_field(ir3) << 10;
}

// --- shared arithmetic steps --------------------------------------------

// One addition into the row-i accumulator: the 44-bit overflow test runs after
// every single term and the sum continues from the wrapped value.
inline int64_t acc_add(GteWork& w, int i, int64_t acc, int64_t term) {
  acc += term;
  if (acc > kMax44)
    w.flag |= 1u << (31 - i);
  else if (acc < kMin44)
    w.flag |= 1u << (28 - i);
  return wrap44(acc);
}

inline void store_mac(GteWork& w, int i, int64_t acc) {
  w.mac[i] = static_cast<int32_t>(acc >> w.sh);
}

inline void sat_ir(GteWork& w, int i, int32_t lower) {
  int32_t x = w.mac[i];
  if (x < lower) {
    x = lower;
    w.flag |= 1u << (25 - i);
  } else if (x > 0x7FFF) {
    x = 0x7FFF;
    w.flag |= 1u << (25 - i);
  }
  w.ir[i] = static_cast<int16_t>(x);
}

inline void sat_all(GteWork& w) {
  sat_ir(w, 1, w.lo);
  sat_ir(w, 2, w.lo);
  sat_ir(w, 3, w.lo);
}

// MAC0 step on an exact value: overflow bits 16/15, the register keeps 32 bits.
inline void mac0_flags(GteWork& w, int64_t v) {
  if (v > INT32_MAX)
    w.flag |= 1u << 16;
  else if (v < INT32_MIN)
    w.flag |= 1u << 15;
}

inline void set_mac0(GteWork& w, int64_t v) {
  mac0_flags(w, v);
  w.mac[0] = static_cast<int32_t>(v);
}

void push_rgb(GteWork& w) {
  uint32_t c[3];
  for (int k = 1; k <= 3; ++k) {
    int32_t x = w.mac[k] >> 4;
    if (x < 0) {
      x = 0;
      w.flag |= 1u << (22 - k);
    } else if (x > 0xFF) {
      x = 0xFF;
      w.flag |= 1u << (22 - k);
    }
    c[k - 1] = static_cast<uint32_t>(x);
  }
  w.rgb[0] = w.rgb[1];
  w.rgb[1] = w.rgb[2];
  w.rgb[2] = c[0] | c[1] << 8 | c[2] << 16 | (w.rgbc & 0xFF000000u);
}

void push_sz(GteWork& w, int64_t z) {
  w.sz[0] = w.sz[1];
  w.sz[1] = w.sz[2];
  w.sz[2] = w.sz[3];
  if (z < 0) {
    z = 0;
    w.flag |= 1u << 18;
  } else if (z > 0xFFFF) {
    z = 0xFFFF;
    w.flag |= 1u << 18;
  }
  w.sz[3] = static_cast<uint16_t>(z);
}

// Matrix times vector plus translation (already scaled by 0x1000).
void mvm(GteWork& w, const int16_t m[3][3], const int32_t v[3], const int32_t t[3]) {
  for (int i = 0; i < 3; ++i) {
    int64_t acc = int64_t(t[i]) * 0x1000;
    acc = acc_add(w, i + 1, acc, int64_t(m[i][0]) * v[0]);
    acc = acc_add(w, i + 1, acc, int64_t(m[i][1]) * v[1]);
    acc = acc_add(w, i + 1, acc, int64_t(m[i][2]) * v[2]);
    store_mac(w, i + 1, acc);
  }
  sat_all(w);
}

const int32_t kZero3[3] = {0, 0, 0};

// Moves a colour toward the far colour by IR0.
void blend(GteWork& w, const int64_t base[3]) {
  for (int i = 1; i <= 3; ++i) {
    int64_t acc = acc_add(w, i, int64_t(w.fc[i - 1]) * 0x1000, -base[i - 1]);
    store_mac(w, i, acc);
    sat_ir(w, i, -0x8000);
  }
  for (int i = 1; i <= 3; ++i) {
    int64_t acc = acc_add(w, i, base[i - 1], int64_t(w.ir[i]) * w.ir[0]);
    store_mac(w, i, acc);
  }
  sat_all(w);
}

inline uint32_t colour_byte(uint32_t rgbc, int i) {
  return (rgbc >> (8 * i)) & 0xFFu;
}

void colour_times_ir_bases(const GteWork& w, int64_t base[3]) {
  for (int i = 0; i < 3; ++i) base[i] = (int64_t(colour_byte(w.rgbc, i)) * w.ir[i + 1]) << 4;
}

// --- division -------------------------------------------------------------

struct UnrTable {
  uint8_t v[257];
  constexpr UnrTable() : v() {
    for (int i = 0; i <= 256; ++i) {
      int x = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
      v[i] = static_cast<uint8_t>(x < 0 ? 0 : x);
    }
  }
};
// Built at compile time: the division needs no first-use check.
constexpr UnrTable kUnr;

// The twice-refined reciprocal of a normalised divisor d (0x8000..0xFFFF).
constexpr int64_t unr_reciprocal(int64_t d) {
  const int64_t u = int64_t(kUnr.v[(d - 0x7FC0) >> 7]) + 0x101;
  d = (0x2000080 - d * u) >> 8;
  return (0x0000080 + d * u) >> 8;
}

inline uint32_t unr_divide(uint32_t h, uint32_t z) {
  uint32_t k = static_cast<uint32_t>(__builtin_clz(z & 0xFFFFu)) - 16;
  uint64_t n = uint64_t(h) << k;
  uint64_t q = (n * static_cast<uint64_t>(unr_reciprocal(int64_t(z) << k)) + 0x8000) >> 16;
  return q > 0x1FFFF ? 0x1FFFFu : static_cast<uint32_t>(q);
}

// The same division for every depth z of 1..0x7FFF as one number: with k the
// normalising shift and r the refined reciprocal, T[z] = r x 2^(k - 16) and
// the quotient is min(0x1FFFF, floor(h x T[z] + 1/2)), exactly in doubles
// (h x r stays below 2^34). RTPT's depth table for the current H is built
// from it, so the short way runs no refinements. T[0] is 0.
struct DepthReciprocals {
  double v[0x8000];
  constexpr DepthReciprocals() : v() {
    for (uint32_t z = 1; z < 0x8000; ++z) {
      const uint32_t k = static_cast<uint32_t>(__builtin_clz(z)) - 16;
      v[z] = static_cast<double>(unr_reciprocal(int64_t(z) << k)) / static_cast<double>(1u << (16 - k));
    }
  }
};

// --- commands ---------------------------------------------------------------

uint32_t effective_h(uint32_t h) {
  if (g_fov_num == g_fov_den || h == 0) return h;
  if (netplay_active()) {
    if (!g_fov_netplay_warned) {
      g_fov_netplay_warned = true;
      std::fputs("quillrune: fov_scale ignored while netplay is active\n", stderr);
    }
    return h;
  }
  int64_t scaled = int64_t(h) * g_fov_num / g_fov_den;
  if (scaled < 1) scaled = 1;
  if (scaled > 0xFFFF) scaled = 0xFFFF;
  return static_cast<uint32_t>(scaled);
}

bool squash_active() {
  return g_squash_num != g_squash_den && g_squash_den > 0 && !ws_is_suspended();
}

void record_far(int32_t z) {
  if (gte_in_overlay) return;
  GteFarStats& f = g_far_stats;
  if (z < f.min_sz) f.min_sz = z;
  if (z > f.max_sz) f.max_sz = z;
  ++f.count;
  if (z >= g_far_threshold) ++f.far_count;
}

void record_dome_probe(int32_t z) {
  if (!g_dome_probe_on || gte_in_overlay || z < g_dome_probe_min) return;
  GteDomeProbeEntry& e = g_dome_probe[0];
  e.caller = 0;
  ++e.count;
  if (static_cast<uint32_t>(z) > e.max_sz) e.max_sz = static_cast<uint32_t>(z);
}

// The squash a vertex of depth z gets (numerator and denominator; 1/1 none).
void choose_squash(int32_t z, int64_t* num, int64_t* den) {
  *num = *den = 1;
  const bool squash = squash_active();
  if (squash && !g_dome_all) {
    bool far = false;
    if (g_far_mode) {
      record_far(z);
      far = z >= g_far_threshold;
    }
    if (!far) {
      *num = g_squash_num;
      *den = g_squash_den;
      return;
    }
  }
  // The dome path.
  if (g_dome_on && g_dome_num != g_dome_den && !ws_is_suspended()) {
    record_far(z);
    if (z >= g_far_threshold) {
      *num = g_dome_num;
      *den = g_dome_den;
    }
  }
}

inline int32_t saturate_screen(int64_t v, int bit, GteWork& w) {
  int64_t c = v >> 16;
  if (c < -0x400) {
    c = -0x400;
    w.flag |= 1u << bit;
  } else if (c > 0x3FF) {
    c = 0x3FF;
    w.flag |= 1u << bit;
  }
  return static_cast<int32_t>(c);
}

inline int32_t clamp_precise(int64_t v) {
  return static_cast<int32_t>(v < -0x10000000 ? -0x10000000 : (v > 0x0FFFFFFF ? 0x0FFFFFFF : v));
}

// Whether an exact 16.16 coordinate may stand for a native one: its integer
// part where the native one is saturated, else within the window around it.
bool exact_agrees(int64_t exact, int32_t native, bool saturated) {
  if (saturated) return (exact >> 16) == native;
  const int64_t d = exact - int64_t(native) * 65536;
  return d >= -0x3FFFF && d <= 0x4FFFF;
}

// The projection without the per-step rounding of the console's division.
bool exact_projection(const GteWork& w, const int64_t s[3], uint32_t h, int64_t k, int64_t j, int32_t sx, int32_t sy,
                      bool sat_x, bool sat_y, int64_t* px, int64_t* py) {
  const int64_t z12 = s[2] >> 12;
  if (w.sh != 12 || (s[0] >> 12) != w.ir[1] || (s[1] >> 12) != w.ir[2] || !(int64_t(h) < z12 * 2) || w.sz[3] != z12 ||
      s[2] < 4096 || s[2] > 0x0FFFFFFF || g_squash_den <= 0)
    return false;
  const double scale = double(h) * 65536.0 / double(s[2]);
  auto coordinate = [](double v) {
    const double f = std::floor(std::max(-268435456.0, v));
    return static_cast<int64_t>(std::min(f, double(0x0FFFFFFF)));
  };
  const int64_t x = coordinate(double(s[0]) * scale * double(k) / double(j) + w.ofx);
  const int64_t y = coordinate(double(s[1]) * scale + w.ofy);
  if (!exact_agrees(x, sx, sat_x) || !exact_agrees(y, sy, sat_y)) {
    ++g_exact_rejected;
    return false;
  }
  ++g_exact_kept;
  *px = x;
  *py = y;
  return true;
}

// The eye transform of the render passes on the three sums (console
// arithmetic before it, the MAC overflow test after it).
void eye_rotate(GteWork& w, int64_t s[3]) {
  int64_t r[3];
  for (int i = 0; i < 3; ++i) {
    const int32_t* row = &g_eye.rotation[3 * i];
    r[i] = ((row[0] * s[0] + row[1] * s[1] + row[2] * s[2]) >> 12) + int64_t(g_eye.translation[i]) * 0x1000;
    if (r[i] > kMax44)
      w.flag |= 1u << (30 - i);
    else if (r[i] < kMin44)
      w.flag |= 1u << (27 - i);
  }
  s[0] = r[0];
  s[1] = r[1];
  s[2] = r[2];
}

void rtp(GteWork& w, int n, bool last) {
  const int16_t* v = w.v[n];
  int64_t s[3];
  for (int i = 0; i < 3; ++i) {
    int64_t t = w.tr[i];
    if (g_eye_any && !g_eye_rotation) t += g_eye.translation[i];
    int64_t acc = t * 0x1000;
    acc = acc_add(w, i + 1, acc, int64_t(w.rt[i][0]) * v[0]);
    acc = acc_add(w, i + 1, acc, int64_t(w.rt[i][1]) * v[1]);
    acc = acc_add(w, i + 1, acc, int64_t(w.rt[i][2]) * v[2]);
    s[i] = acc;
  }
  if (g_eye_rotation) eye_rotate(w, s);
  for (int i = 0; i < 3; ++i) store_mac(w, i + 1, s[i]);
  sat_ir(w, 1, w.lo);
  sat_ir(w, 2, w.lo);
  // IR3 keeps the value from MAC3 with the lm bound, but its flag looks at the
  // depth in screen units whatever sf and lm say.
  int32_t m3 = w.mac[3];
  w.ir[3] = static_cast<int16_t>(m3 < w.lo ? w.lo : (m3 > 0x7FFF ? 0x7FFF : m3));
  int64_t z12 = s[2] >> 12;
  if (z12 < -0x8000 || z12 > 0x7FFF) w.flag |= 1u << 22;
  push_sz(w, z12);

  uint32_t h = effective_h(w.h);
  uint32_t z = w.sz[3];
  int64_t q;
  if (h < z * 2) {
    q = unr_divide(h, z);
  } else {
    q = 0x1FFFF;
    w.flag |= 1u << 17;
  }
  int64_t k = 1, j = 1;
  choose_squash(static_cast<int32_t>(z), &k, &j);
  record_dome_probe(static_cast<int32_t>(z));
  int64_t x, y;
  const bool override_on = g_eye.override_on && z != 0;
  if (override_on) {
    x = int64_t(w.ir[1]) * g_eye.scale_x / int64_t(z);
    y = int64_t(w.ir[2]) * g_eye.scale_y / int64_t(z);
    if (g_eye.reference_h) {
      x = x * h / g_eye.reference_h;
      y = y * h / g_eye.reference_h;
    }
    x += int64_t(w.ofx) + g_eye.offset_x;
    y += int64_t(w.ofy) + g_eye.offset_y;
  } else {
    int64_t xnum = q * w.ir[1];
    if (k != j) xnum = xnum * k / j;
    x = xnum + w.ofx;
    y = q * w.ir[2] + w.ofy;
  }
  mac0_flags(w, x);
  mac0_flags(w, y);
  const uint32_t flag_before = w.flag;
  const int32_t sx = saturate_screen(x, 14, w), sy = saturate_screen(y, 13, w);
  w.sxy[0] = w.sxy[1];
  w.sxy[1] = w.sxy[2];
  w.sxy[2] = (static_cast<uint32_t>(sx) & 0xFFFFu) | (static_cast<uint32_t>(sy) << 16);
  if (pgxp_tracking_active && !gte_in_overlay) {
    int64_t px = clamp_precise(x), py = clamp_precise(y);
    if (!override_on && pgxp_preserve_projection()) {
      const bool sat_x = (w.flag & ~flag_before) & (1u << 14), sat_y = (w.flag & ~flag_before) & (1u << 13);
      exact_projection(w, s, h, k, j, sx, sy, sat_x, sat_y, &px, &py);
    }
    pgxp_sxy_push(static_cast<int32_t>(px), static_cast<int32_t>(py), w.sz[3], w.sxy[2]);
    if (!override_on && g_projection_correction && w.sh == 12 && w.lo != 0) {
      const double dz = double(s[2] >> 12);
      const double hx = double(w.mac[1]) * h * double(k) / double(j);
      pgxp_sxy_set_perspective(static_cast<float>(dz * w.ofx / 65536.0 + hx),
                               static_cast<float>(dz * w.ofy / 65536.0 + double(w.mac[2]) * h), static_cast<float>(dz),
                               static_cast<float>(h * 0.5));
    }
  }
  gte_geometry_record(sx, sy, clamp_precise(x), clamp_precise(y));

  if (last) {
    int64_t dv = q * w.dqa + w.dqb;
    set_mac0(w, dv);
    int64_t i0 = dv >> 12;
    if (i0 < 0) {
      i0 = 0;
      w.flag |= 1u << 12;
    } else if (i0 > 0x1000) {
      i0 = 0x1000;
      w.flag |= 1u << 12;
    }
    w.ir[0] = static_cast<int16_t>(i0);
  }
}

// The winding of the three precise screen-XY shadows (16.16, so in 32.32
// units), when all three describe the native words and pass validation.
bool precise_winding(const GteWork& w, int64_t* out) {
  int64_t x[3], y[3];
  for (int i = 0; i < 3; ++i) {
    const PgxpValue* s = pgxp_gte_data_shadow(12 + i);
    if (!pgxp_live(s) || s->value != w.sxy[i] || (s->flags & 3) != 3) return false;
    const int32_t nx = sext16(w.sxy[i]), ny = sext16(w.sxy[i] >> 16);
    if (pgxp_validate_half(s->x, nx, w.sxy[i] & 0xFFFF, s->flags & 16) ||
        pgxp_validate_half(s->y, ny, w.sxy[i] >> 16, s->flags & 32))
      return false;
    x[i] = s->x;
    y[i] = s->y;
  }
  *out = (y[2] - y[0]) * (x[1] - x[0]) + (x[0] - x[2]) * (y[1] - y[0]);
  return true;
}

// The latest and previous NCLIP with the sign its precise vertices give.
struct NclipRecord {
  int32_t mac0 = 0, sign = 0;
  bool valid = false, trusted = false;
  uint32_t epoch = 0;
};
NclipRecord g_nclip_latest, g_nclip_prev;
bool g_nclip_exact_mode = true;

// Open-addressed statistics by guest address (256 slots).
NclipStat g_nclip_funcs[256], g_nclip_sites[256];
uint32_t g_nclip_drops = 0;
// The precise NCLIP: evaluations that gave a precise sign, those that fell
// back to the native values, and precise signs that disagreed with the native one.
uint64_t g_nclip_hits = 0, g_nclip_fallbacks = 0, g_nclip_disagreements = 0;

NclipStat* nclip_stat(NclipStat* table, uint32_t key) {
  if (key == 0) key = 1;
  const uint32_t first = (key * 0x9E3779B1u) >> 24;
  for (uint32_t i = 0; i < 256; ++i) {
    NclipStat& e = table[(first + i) & 255];
    if (e.key == key) return &e;
    if (e.key == 0) {
      e.key = key;
      return &e;
    }
  }
  ++g_nclip_drops;
  return nullptr;
}

inline uint32_t frame_now() {
  return static_cast<uint32_t>(g_frame_counter);
}

inline int32_t sign_of(int64_t v) {
  return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

// The precise winding of the current shadows for the widescreen engine's
// culling, with whether it can be trusted over the native one.
void nclip_precise_record(const GteWork& w, NclipRecord& r) {
  int64_t x[3], y[3];
  for (int i = 0; i < 3; ++i) {
    const PgxpValue* s = pgxp_gte_data_shadow(12 + i);
    if (!pgxp_live(s) || s->value != w.sxy[i] || (s->flags & 3) != 3) return;
    x[i] = s->x;
    y[i] = s->y;
  }
  r.sign = sign_of((y[2] - y[0]) * (x[1] - x[0]) + (x[0] - x[2]) * (y[1] - y[0]));
  r.epoch = gte_geometry_epoch();
  r.valid = true;
  const uint32_t h = effective_h(w.h);
  bool trusted = true, beyond = false;
  for (int i = 0; i < 3; ++i) {
    const int32_t nx = sext16(w.sxy[i]), ny = sext16(w.sxy[i] >> 16);
    const int64_t px = x[i] >> 16, py = y[i] >> 16;
    if (px < -4095 || px > 4095 || py != ny) trusted = false;
    const bool past = (nx == -0x400 && px < -0x400) || (nx == 0x3FF && px > 0x3FF);
    if (past) beyond = true;
    if (px != nx && !past) trusted = false;
    if (w.sz[i + 1] == 0 || w.sz[i + 1] < h / 2) trusted = false;
  }
  r.trusted = trusted && beyond;
}

void nclip(GteWork& w) {
  int64_t sx[3], sy[3];
  for (int i = 0; i < 3; ++i) {
    sx[i] = sext16(w.sxy[i]);
    sy[i] = sext16(w.sxy[i] >> 16);
  }
  int64_t v = sx[0] * sy[1] + sx[1] * sy[2] + sx[2] * sy[0] - sx[0] * sy[2] - sx[1] * sy[0] - sx[2] * sy[1];
  set_mac0(w, v);
  const bool aside = gte_in_overlay || gte_geometry_suspended();
  int64_t p;
  if (gte_geometry_correction_enabled() && !aside && pgxp_tracking_active && precise_winding(w, &p)) {
    pgxp_count(kPgxpNclipPrecise);
    if (p != 0 && (p > 0) != (w.mac[0] > 0)) {
      const bool correct = pgxp_culling() != 0;
      if (correct) {
        const uint64_t mag = ((p < 0 ? 0 - static_cast<uint64_t>(p) : static_cast<uint64_t>(p)) + 0x80000000u) >> 32;
        const int32_t m = static_cast<int32_t>(mag < 1 ? 1 : (mag > 0x7FFFFFFF ? 0x7FFFFFFF : mag));
        w.mac[0] = p < 0 ? -m : m;
      }
      pgxp_count_nclip(1, correct);
    }
  }
  g_nclip_prev = g_nclip_latest;
  g_nclip_latest = NclipRecord{};
  g_nclip_latest.mac0 = w.mac[0];
  if (ws_precise_nclip() && !aside && pgxp_tracking_active) {
    nclip_precise_record(w, g_nclip_latest);
    if (!g_nclip_latest.valid) {
      ++g_nclip_fallbacks;
    } else {
      ++g_nclip_hits;
      if (g_nclip_latest.sign != sign_of(w.mac[0])) ++g_nclip_disagreements;
    }
  }
  if (NclipStat* e = nclip_stat(g_nclip_funcs, g_last_store_pc)) {
    ++e->count;
    if (g_nclip_latest.valid && g_nclip_latest.sign != sign_of(w.mac[0])) ++e->changed;
    for (int i = 0; i < 3; ++i)
      if (sx[i] == -1024 || sx[i] == 1023 || sy[i] == -1024 || sy[i] == 1023) {
        ++e->other;
        break;
      }
    e->frame = frame_now();
  }
}

void avsz(GteWork& w, int64_t zsf, int64_t sum) {
  int64_t v = zsf * sum;
  set_mac0(w, v);
  int64_t o = v >> 12;
  if (o < 0) {
    o = 0;
    w.flag |= 1u << 18;
  } else if (o > 0xFFFF) {
    o = 0xFFFF;
    w.flag |= 1u << 18;
  }
  w.otz = static_cast<uint16_t>(o);
}

void mvmva(GteWork& w, uint32_t cmd) {
  uint32_t mx = (cmd >> 17) & 3, vsel = (cmd >> 15) & 3, cv = (cmd >> 13) & 3;
  int16_t m[3][3];
  if (mx == 0) {
    std::copy(&w.rt[0][0], &w.rt[0][0] + 9, &m[0][0]);
  } else if (mx == 1) {
    std::copy(&w.llm[0][0], &w.llm[0][0] + 9, &m[0][0]);
  } else if (mx == 2) {
    std::copy(&w.lcm[0][0], &w.lcm[0][0] + 9, &m[0][0]);
  } else {
    // The undefined fourth matrix reads these values on the console.
    int16_t r16 = static_cast<int16_t>((w.rgbc & 0xFF) << 4);
    m[0][0] = static_cast<int16_t>(-r16);
    m[0][1] = r16;
    m[0][2] = w.ir[0];
    m[1][0] = m[1][1] = m[1][2] = w.rt[0][2];
    m[2][0] = m[2][1] = m[2][2] = w.rt[1][1];
  }
  int32_t v[3];
  if (vsel == 3) {
    v[0] = w.ir[1];
    v[1] = w.ir[2];
    v[2] = w.ir[3];
  } else {
    v[0] = w.v[vsel][0];
    v[1] = w.v[vsel][1];
    v[2] = w.v[vsel][2];
  }
  if (cv == 2) {
    // The far-colour translation is faulty: the first column's partial sum
    // only raises flags, and the row restarts from zero without it.
    for (int i = 1; i <= 3; ++i) {
      int64_t p = acc_add(w, i, int64_t(w.fc[i - 1]) * 0x1000, int64_t(m[i - 1][0]) * v[0]);
      int64_t ps = p >> w.sh;
      if (ps < -0x8000 || ps > 0x7FFF) w.flag |= 1u << (25 - i);
      int64_t acc = acc_add(w, i, 0, int64_t(m[i - 1][1]) * v[1]);
      acc = acc_add(w, i, acc, int64_t(m[i - 1][2]) * v[2]);
      store_mac(w, i, acc);
    }
    sat_all(w);
    return;
  }
  const int32_t* t = cv == 0 ? w.tr : (cv == 1 ? w.bk : kZero3);
  mvm(w, m, v, t);
}

void sqr(GteWork& w) {
  for (int i = 1; i <= 3; ++i) store_mac(w, i, acc_add(w, i, 0, int64_t(w.ir[i]) * w.ir[i]));
  sat_all(w);
}

void op(GteWork& w) {
  int64_t d1 = w.rt[0][0], d2 = w.rt[1][1], d3 = w.rt[2][2];
  int64_t i1 = w.ir[1], i2 = w.ir[2], i3 = w.ir[3];
  store_mac(w, 1, acc_add(w, 1, acc_add(w, 1, 0, i3 * d2), -(i2 * d3)));
  store_mac(w, 2, acc_add(w, 2, acc_add(w, 2, 0, i1 * d3), -(i3 * d1)));
  store_mac(w, 3, acc_add(w, 3, acc_add(w, 3, 0, i2 * d1), -(i1 * d2)));
  sat_all(w);
}

// Light colour step shared by the normal-colour and colour commands.
void light_colour(GteWork& w) {
  int32_t irv[3] = {w.ir[1], w.ir[2], w.ir[3]};
  mvm(w, w.lcm, irv, w.bk);
}

void colour_times_ir(GteWork& w) {
  int64_t base[3];
  colour_times_ir_bases(w, base);
  for (int i = 1; i <= 3; ++i) store_mac(w, i, acc_add(w, i, 0, base[i - 1]));
  sat_all(w);
}

enum class NcKind { Plain, Colour, Depth };

void nc(GteWork& w, int n, NcKind kind) {
  int32_t vec[3] = {w.v[n][0], w.v[n][1], w.v[n][2]};
  mvm(w, w.llm, vec, kZero3);
  light_colour(w);
  if (kind == NcKind::Colour) {
    colour_times_ir(w);
  } else if (kind == NcKind::Depth) {
    int64_t base[3];
    colour_times_ir_bases(w, base);
    blend(w, base);
  }
  push_rgb(w);
}

void dpcs_from(GteWork& w, uint32_t colour) {
  int64_t base[3];
  for (int i = 0; i < 3; ++i) base[i] = int64_t(colour_byte(colour, i)) << 16;
  blend(w, base);
  push_rgb(w);
}

void intpl(GteWork& w) {
  int64_t base[3];
  for (int i = 0; i < 3; ++i) base[i] = int64_t(w.ir[i + 1]) << 12;
  blend(w, base);
  push_rgb(w);
}

void gpf(GteWork& w, bool add_old) {
  for (int i = 1; i <= 3; ++i) {
    int64_t start = add_old ? int64_t(w.mac[i]) * (int64_t(1) << w.sh) : 0;
    store_mac(w, i, acc_add(w, i, start, int64_t(w.ir[i]) * w.ir[0]));
  }
  sat_all(w);
  push_rgb(w);
}

// --- pack and unpack --------------------------------------------------------

void unpack_matrix(const uint32_t* c, int16_t m[3][3]) {
  int16_t* e = &m[0][0];
  for (int k = 0; k < 4; ++k) {
    e[2 * k] = static_cast<int16_t>(c[k] & 0xFFFF);
    e[2 * k + 1] = static_cast<int16_t>(c[k] >> 16);
  }
  e[8] = static_cast<int16_t>(c[4] & 0xFFFF);
}

void unpack(const CpuContext* ctx, GteWork& w) {
  const uint32_t* d = ctx->gte_data;
  const uint32_t* c = ctx->gte_ctrl;
  for (int n = 0; n < 3; ++n) {
    w.v[n][0] = static_cast<int16_t>(d[2 * n] & 0xFFFF);
    w.v[n][1] = static_cast<int16_t>(d[2 * n] >> 16);
    w.v[n][2] = static_cast<int16_t>(d[2 * n + 1] & 0xFFFF);
  }
  w.rgbc = d[6];
  w.otz = static_cast<uint16_t>(d[7]);
  for (int i = 0; i < 4; ++i) w.ir[i] = static_cast<int16_t>(d[8 + i] & 0xFFFF);
  for (int i = 0; i < 3; ++i) w.sxy[i] = d[12 + i];
  for (int i = 0; i < 4; ++i) w.sz[i] = static_cast<uint16_t>(d[16 + i]);
  for (int i = 0; i < 3; ++i) w.rgb[i] = d[20 + i];
  w.res1 = d[23];
  for (int i = 0; i < 4; ++i) w.mac[i] = static_cast<int32_t>(d[24 + i]);
  w.lzcs = d[30];
  unpack_matrix(c + 0, w.rt);
  unpack_matrix(c + 8, w.llm);
  unpack_matrix(c + 16, w.lcm);
  for (int i = 0; i < 3; ++i) {
    w.tr[i] = static_cast<int32_t>(c[5 + i]);
    w.bk[i] = static_cast<int32_t>(c[13 + i]);
    w.fc[i] = static_cast<int32_t>(c[21 + i]);
  }
  w.ofx = static_cast<int32_t>(c[24]);
  w.ofy = static_cast<int32_t>(c[25]);
  w.h = static_cast<uint16_t>(c[26]);
  w.dqa = static_cast<int16_t>(c[27] & 0xFFFF);
  w.dqb = static_cast<int32_t>(c[28]);
  w.zsf3 = static_cast<int16_t>(c[29] & 0xFFFF);
  w.zsf4 = static_cast<int16_t>(c[30] & 0xFFFF);
  w.flag = c[31] & 0x7FFFF000u;
}

void pack(CpuContext* ctx, const GteWork& w) {
  uint32_t* d = ctx->gte_data;
  uint32_t* c = ctx->gte_ctrl;
  for (int n = 0; n < 3; ++n) {
    d[2 * n] = (static_cast<uint32_t>(w.v[n][0]) & 0xFFFFu) | (static_cast<uint32_t>(w.v[n][1]) << 16);
    d[2 * n + 1] = static_cast<uint32_t>(static_cast<int32_t>(w.v[n][2]));
  }
  d[6] = w.rgbc;
  d[7] = w.otz;
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<uint32_t>(static_cast<int32_t>(w.ir[i]));
  for (int i = 0; i < 3; ++i) d[12 + i] = w.sxy[i];
  d[15] = w.sxy[2];
  for (int i = 0; i < 4; ++i) d[16 + i] = w.sz[i];
  for (int i = 0; i < 3; ++i) d[20 + i] = w.rgb[i];
  d[23] = w.res1;
  for (int i = 0; i < 4; ++i) d[24 + i] = static_cast<uint32_t>(w.mac[i]);
  d[28] = d[29] = pack_irgb(w.ir[1], w.ir[2], w.ir[3]);
  d[30] = w.lzcs;
  d[31] = leading_bit_count(w.lzcs);
  // Commands never change the control words other than FLAG.
  uint32_t flag = w.flag & 0x7FFFF000u;
  if (flag & kFlagSummaryMask) flag |= 0x80000000u;
  c[31] = flag;
}

// Each projected vertex of the command with its view-space position and the
// caller (the guest return address) for the vertex grid.
void record_vertices(const CpuContext* ctx, const GteWork& w, int count) {
  const uint32_t caller = ctx->gpr[31] & 0x1FFFFFFFu;
  const uint32_t h = effective_h(w.h);
  for (int n = 0; n < count; ++n) {
    const int16_t* v = w.v[count == 3 ? n : 0];
    int32_t view[3];
    for (int i = 0; i < 3; ++i)
      view[i] = static_cast<int32_t>((int64_t(w.tr[i]) * 0x1000 + int64_t(w.rt[i][0]) * v[0] +
                                      int64_t(w.rt[i][1]) * v[1] + int64_t(w.rt[i][2]) * v[2]) >>
                                     12);
    gte_record_projection(w.sxy[3 - count + n], caller, v, view, h);
  }
}

// --- the plain projection -----------------------------------------------------
// RTPS and RTPT while no extension is in play: the console arithmetic straight
// on the register words. With every translation inside +-2^30 no partial sum
// can leave 44 bits, so the per-term overflow tests run only otherwise.

bool g_rtp_plain = true;  // no fov, squash, dome, probe or eye transform
bool g_fast_paths = true;

// Whether the processor has AVX2 and FMA for the wide ways (checked once).
bool detect_wide() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
const bool g_have_wide = detect_wide();

// Everything of this unit that keeps RTPT or NCDT off its wide way, in one
// word, so the command entry reads one word for them (PGXP tracking and the
// projection hook belong to others and are read too). RTPT's word also holds
// the geometry watch.
enum : uint32_t { kGateStepwise = 1u, kGateNoWide = 2u, kGateExtended = 4u, kGateOverlay = 8u, kGateGeometry = 16u };
uint32_t g_gate = g_have_wide ? 0u : kGateNoWide;
uint32_t g_gate_rtpt = g_gate;

void set_gate(uint32_t bit, bool on) {
  g_gate = on ? g_gate | bit : g_gate & ~bit;
  g_gate_rtpt = (g_gate_rtpt & kGateGeometry) | g_gate;
}

void refresh_plain() {
  g_rtp_plain = g_fov_num == g_fov_den && (g_squash_num == g_squash_den || g_squash_den <= 0) && !g_dome_on &&
                !g_dome_probe_on && !g_eye_any;
  set_gate(kGateExtended, !g_rtp_plain);
}

inline int32_t lo16(uint32_t w) {
  return static_cast<int16_t>(w & 0xFFFFu);
}
inline int32_t hi16(uint32_t w) {
  return static_cast<int16_t>(w >> 16);
}

inline int32_t clamp_flag(int64_t v, int64_t lo, int64_t hi, uint32_t bit, uint32_t& flag) {
  const int64_t c = v < lo ? lo : (v > hi ? hi : v);
  flag |= c != v ? bit : 0;
  return static_cast<int32_t>(c);
}

// Whether three translation words lie inside +-2^30.
inline bool narrow3(const uint32_t* t) {
  return ((t[0] + 0x40000000u) | (t[1] + 0x40000000u) | (t[2] + 0x40000000u)) < 0x80000000u;
}

template <int count, bool track>
bool rtp_plain(CpuContext* ctx, uint32_t cmd) {
  uint32_t* d = ctx->gte_data;
  const uint32_t* c = ctx->gte_ctrl;
  if (!narrow3(c + 5)) return false;
  const int sh = (cmd & (1u << 19)) ? 12 : 0;
  const int64_t lo = (cmd & (1u << 10)) ? 0 : -0x8000;
  const int64_t m[9] = {lo16(c[0]), hi16(c[0]), lo16(c[1]), hi16(c[1]), lo16(c[2]),
                        hi16(c[2]), lo16(c[3]), hi16(c[3]), lo16(c[4])};
  const int64_t t[3] = {int64_t(static_cast<int32_t>(c[5])) * 0x1000, int64_t(static_cast<int32_t>(c[6])) * 0x1000,
                        int64_t(static_cast<int32_t>(c[7])) * 0x1000};
  const uint32_t h = c[26] & 0xFFFFu;
  const int64_t ofx = static_cast<int32_t>(c[24]), ofy = static_cast<int32_t>(c[25]);
  uint32_t flag = 0;
  uint32_t sxy0 = d[12], sxy1 = d[13], sxy2 = d[14];
  uint32_t sz0 = d[16], sz1 = d[17], sz2 = d[18], sz3 = d[19];
  int32_t mac1 = 0, mac2 = 0, mac3 = 0, ir1 = 0, ir2 = 0, ir3 = 0;
  int64_t q = 0;
#pragma GCC unroll 3
  for (int n = 0; n < count; ++n) {
    const int64_t vx = lo16(d[2 * n]), vy = hi16(d[2 * n]), vz = lo16(d[2 * n + 1]);
    const int64_t s0 = t[0] + m[0] * vx + m[1] * vy + m[2] * vz;
    const int64_t s1 = t[1] + m[3] * vx + m[4] * vy + m[5] * vz;
    const int64_t s2 = t[2] + m[6] * vx + m[7] * vy + m[8] * vz;
    mac1 = static_cast<int32_t>(s0 >> sh);
    mac2 = static_cast<int32_t>(s1 >> sh);
    mac3 = static_cast<int32_t>(s2 >> sh);
    ir1 = clamp_flag(mac1, lo, 0x7FFF, 1u << 24, flag);
    ir2 = clamp_flag(mac2, lo, 0x7FFF, 1u << 23, flag);
    ir3 = mac3 < lo ? static_cast<int32_t>(lo) : (mac3 > 0x7FFF ? 0x7FFF : mac3);
    const int64_t z12 = s2 >> 12;
    flag |= (z12 < -0x8000 || z12 > 0x7FFF) ? 1u << 22 : 0;
    const uint32_t z = static_cast<uint32_t>(clamp_flag(z12, 0, 0xFFFF, 1u << 18, flag));
    sz0 = sz1;
    sz1 = sz2;
    sz2 = sz3;
    sz3 = z;
    if (__builtin_expect(h < z * 2, 1)) {
      q = unr_divide(h, z);
    } else {
      q = 0x1FFFF;
      flag |= 1u << 17;
    }
    const int64_t x = q * ir1 + ofx, y = q * ir2 + ofy;
    flag |= (x > INT32_MAX || y > INT32_MAX) ? 1u << 16 : 0;
    flag |= (x < INT32_MIN || y < INT32_MIN) ? 1u << 15 : 0;
    const int32_t sx = clamp_flag(x >> 16, -0x400, 0x3FF, 1u << 14, flag);
    const int32_t sy = clamp_flag(y >> 16, -0x400, 0x3FF, 1u << 13, flag);
    sxy0 = sxy1;
    sxy1 = sxy2;
    sxy2 = (static_cast<uint32_t>(sx) & 0xFFFFu) | static_cast<uint32_t>(sy) << 16;
    if constexpr (track) pgxp_sxy_push(clamp_precise(x), clamp_precise(y), static_cast<int32_t>(z), sxy2);
  }
  const int64_t dv = q * lo16(c[27]) + static_cast<int32_t>(c[28]);
  flag |= dv > INT32_MAX ? 1u << 16 : (dv < INT32_MIN ? 1u << 15 : 0);
  d[8] = static_cast<uint32_t>(clamp_flag(dv >> 12, 0, 0x1000, 1u << 12, flag));
  d[24] = static_cast<uint32_t>(dv);
  d[9] = static_cast<uint32_t>(ir1);
  d[10] = static_cast<uint32_t>(ir2);
  d[11] = static_cast<uint32_t>(ir3);
  d[12] = sxy0;
  d[13] = sxy1;
  d[14] = d[15] = sxy2;
  d[16] = sz0;
  d[17] = sz1;
  d[18] = sz2;
  d[19] = sz3;
  d[25] = static_cast<uint32_t>(mac1);
  d[26] = static_cast<uint32_t>(mac2);
  d[27] = static_cast<uint32_t>(mac3);
  d[28] = d[29] = pack_irgb(ir1, ir2, ir3);
  ctx->gte_ctrl[31] = flag | ((flag & kFlagSummaryMask) ? 0x80000000u : 0);
  return true;
}

// RTPS and RTPT when no vertex saturates, overflows or leaves the division's
// range, which is how a game's visible geometry projects. The sums run in 64
// bits with no test per step; one range test per quantity, OR-ed over the
// vertices, says whether they leave FLAG clear. When a bound is crossed the
// command runs again through rtp_plain, which works out every bit, so nothing
// is written before the verdict.
template <int count, bool track>
bool rtp_quick(CpuContext* ctx, uint32_t cmd) {
  uint32_t* d = ctx->gte_data;
  const uint32_t* c = ctx->gte_ctrl;
  if (!narrow3(c + 5)) return false;
  const int sh = (cmd & (1u << 19)) ? 12 : 0;
  const int64_t lo = (cmd & (1u << 10)) ? 0 : -0x8000;
  // MAC1/MAC2 stay inside lo..0x7FFF after the shift exactly when the sum lies
  // in lo << sh .. (0x8000 << sh) - 1; inside that window the 32-bit MAC
  // equals the shifted sum, so the IR clamp is a no-op.
  const int64_t base = lo * (int64_t(1) << sh);
  const uint64_t span = (uint64_t(0x8000 - lo) << sh) - 1;
  const int64_t m0 = lo16(c[0]), m1 = hi16(c[0]), m2 = lo16(c[1]), m3 = hi16(c[1]), m4 = lo16(c[2]), m5 = hi16(c[2]),
                m6 = lo16(c[3]), m7 = hi16(c[3]), m8 = lo16(c[4]);
  const int64_t t0 = int64_t(static_cast<int32_t>(c[5])) * 0x1000, t1 = int64_t(static_cast<int32_t>(c[6])) * 0x1000,
                t2 = int64_t(static_cast<int32_t>(c[7])) * 0x1000;
  const int64_t h = c[26] & 0xFFFFu;
  const int64_t ofx = static_cast<int32_t>(c[24]), ofy = static_cast<int32_t>(c[25]);
  bool bad = false;
  uint32_t sxy[count], z[count];
  int64_t px[count], py[count];
  int64_t s0 = 0, s1 = 0, s2 = 0, q = 0;
#pragma GCC unroll 3
  for (int n = 0; n < count; ++n) {
    const int64_t vx = lo16(d[2 * n]), vy = hi16(d[2 * n]), vz = lo16(d[2 * n + 1]);
    s0 = t0 + m0 * vx + m1 * vy + m2 * vz;
    s1 = t1 + m3 * vx + m4 * vy + m5 * vz;
    s2 = t2 + m6 * vx + m7 * vy + m8 * vz;
    // Depth 0..0x7FFF in screen units: no IR3 flag, no SZ3 clamp; and H below
    // twice the depth: the division is in range (and the depth is not 0).
    const int64_t zs = s2 >> 12;
    bad |= (uint64_t(s0 - base) > span) | (uint64_t(s1 - base) > span) | (uint64_t(zs) > 0x7FFF) | (h >= 2 * zs);
    // Kept inside 1..0x7FFF so the table index stays in bounds whatever the verdict.
    uint32_t zz = static_cast<uint32_t>(zs) & 0x7FFFu;
    zz += zz == 0;
    z[n] = zz;
    q = unr_divide(static_cast<uint32_t>(h), zz);
    const int64_t x = q * (s0 >> sh) + ofx, y = q * (s1 >> sh) + ofy;
    // SX, SY inside -0x400..0x3FF: also inside 32 bits, so no MAC0 overflow.
    bad |= (uint64_t(x + 0x4000000) > 0x7FFFFFF) | (uint64_t(y + 0x4000000) > 0x7FFFFFF);
    sxy[n] = (static_cast<uint32_t>(x >> 16) & 0xFFFFu) | static_cast<uint32_t>(y >> 16) << 16;
    px[n] = x;
    py[n] = y;
  }
  if (bad) return false;
  // The depth cue runs once, from the last vertex; IR0 sits at 0 for every
  // near vertex in many games, so its clamp is worked out here, not avoided.
  const int64_t dv = q * lo16(c[27]) + static_cast<int32_t>(c[28]);
  uint32_t flag = dv > INT32_MAX ? 1u << 16 : (dv < INT32_MIN ? 1u << 15 : 0);
  flag |= flag ? 0x80000000u : 0;
  const int32_t ir0 = clamp_flag(dv >> 12, 0, 0x1000, 1u << 12, flag);
  const int32_t mac1 = static_cast<int32_t>(s0 >> sh), mac2 = static_cast<int32_t>(s1 >> sh),
                mac3 = static_cast<int32_t>(s2 >> sh);
  const int32_t ir3 = mac3 < lo ? static_cast<int32_t>(lo) : (mac3 > 0x7FFF ? 0x7FFF : mac3);
  if constexpr (count == 3) {
    d[12] = sxy[0];
    d[13] = sxy[1];
    d[14] = d[15] = sxy[2];
    d[16] = d[19];
    d[17] = z[0];
    d[18] = z[1];
    d[19] = z[2];
  } else {
    d[12] = d[13];
    d[13] = d[14];
    d[14] = d[15] = sxy[0];
    d[16] = d[17];
    d[17] = d[18];
    d[18] = d[19];
    d[19] = z[0];
  }
  d[8] = static_cast<uint32_t>(ir0);
  d[24] = static_cast<uint32_t>(dv);
  d[9] = static_cast<uint32_t>(mac1);
  d[10] = static_cast<uint32_t>(mac2);
  d[11] = static_cast<uint32_t>(ir3);
  d[25] = static_cast<uint32_t>(mac1);
  d[26] = static_cast<uint32_t>(mac2);
  d[27] = static_cast<uint32_t>(mac3);
  d[28] = d[29] = pack_irgb(mac1, mac2, ir3);
  ctx->gte_ctrl[31] = flag;
  if constexpr (track)
    for (int n = 0; n < count; ++n)
      pgxp_sxy_push(static_cast<int32_t>(px[n]), static_cast<int32_t>(py[n]), static_cast<int32_t>(z[n]), sxy[n]);
  return true;
}

// The normal-colour commands (NCS, NCT, NCCS, NCCT, NCDS, NCDT) the same way;
// the light vector's sums never leave 44 bits, the others cannot while BK and
// FC lie inside +-2^30. Every clamp keeps its value (games clamp dark lights
// to 0 all the time, so there is no clamp-free short way here); its FLAG bit
// is gathered per row as a 0/1 and placed once at the end.
inline int32_t clamp_hit(int32_t v, int32_t lo, int32_t hi, uint32_t& hit) {
  const int32_t c = std::min(std::max(v, lo), hi);
  hit |= static_cast<uint32_t>(c != v);
  return c;
}

template <int count, NcKind kind>
bool nc_plain(CpuContext* ctx, uint32_t cmd) {
  uint32_t* d = ctx->gte_data;
  const uint32_t* c = ctx->gte_ctrl;
  if (!narrow3(c + 13) || (kind == NcKind::Depth && !narrow3(c + 21))) return false;
  const int sh = (cmd & (1u << 19)) ? 12 : 0;
  const int32_t lo = (cmd & (1u << 10)) ? 0 : -0x8000;
  const int64_t l[9] = {lo16(c[8]),  hi16(c[8]),  lo16(c[9]),  hi16(c[9]), lo16(c[10]),
                        hi16(c[10]), lo16(c[11]), hi16(c[11]), lo16(c[12])};
  const int64_t k[9] = {lo16(c[16]), hi16(c[16]), lo16(c[17]), hi16(c[17]), lo16(c[18]),
                        hi16(c[18]), lo16(c[19]), hi16(c[19]), lo16(c[20])};
  const int64_t bk[3] = {int64_t(static_cast<int32_t>(c[13])) * 0x1000, int64_t(static_cast<int32_t>(c[14])) * 0x1000,
                         int64_t(static_cast<int32_t>(c[15])) * 0x1000};
  int64_t fc[3] = {};
  if constexpr (kind == NcKind::Depth)
    for (int i = 0; i < 3; ++i) fc[i] = int64_t(static_cast<int32_t>(c[21 + i])) * 0x1000;
  const uint32_t rgbc = d[6];
  const int64_t col[3] = {rgbc & 0xFF, (rgbc >> 8) & 0xFF, (rgbc >> 16) & 0xFF};
  const int64_t ir0 = lo16(d[8]);
  uint32_t hit_ir[3] = {}, hit_rgb[3] = {};
  uint32_t rgb[count];
  int32_t mac[3] = {}, ir[3] = {};
#pragma GCC unroll 3
  for (int n = 0; n < count; ++n) {
    const int64_t vx = lo16(d[2 * n]), vy = hi16(d[2 * n]), vz = lo16(d[2 * n + 1]);
    int64_t a[3];
    for (int i = 0; i < 3; ++i)
      a[i] = clamp_hit(static_cast<int32_t>((l[3 * i] * vx + l[3 * i + 1] * vy + l[3 * i + 2] * vz) >> sh), lo, 0x7FFF,
                       hit_ir[i]);
    for (int i = 0; i < 3; ++i) {
      mac[i] = static_cast<int32_t>((bk[i] + k[3 * i] * a[0] + k[3 * i + 1] * a[1] + k[3 * i + 2] * a[2]) >> sh);
      ir[i] = clamp_hit(mac[i], lo, 0x7FFF, hit_ir[i]);
    }
    if constexpr (kind != NcKind::Plain) {
      for (int i = 0; i < 3; ++i) {
        int64_t sum = (col[i] * ir[i]) << 4;
        if constexpr (kind == NcKind::Depth) {
          // The far-colour step keeps the 32-bit MAC and clamps at -0x8000 whatever lm says.
          const int32_t mid = clamp_hit(static_cast<int32_t>((fc[i] - sum) >> sh), -0x8000, 0x7FFF, hit_ir[i]);
          sum += mid * ir0;
        }
        mac[i] = static_cast<int32_t>(sum >> sh);
        ir[i] = clamp_hit(mac[i], lo, 0x7FFF, hit_ir[i]);
      }
    }
    uint32_t word = rgbc & 0xFF000000u;
    for (int i = 0; i < 3; ++i) word |= static_cast<uint32_t>(clamp_hit(mac[i] >> 4, 0, 0xFF, hit_rgb[i])) << (8 * i);
    rgb[n] = word;
  }
  for (int i = 0; i < 3; ++i) {
    d[9 + i] = static_cast<uint32_t>(ir[i]);
    d[25 + i] = static_cast<uint32_t>(mac[i]);
  }
  if constexpr (count == 3) {
    d[20] = rgb[0];
    d[21] = rgb[1];
    d[22] = rgb[2];
  } else {
    d[20] = d[21];
    d[21] = d[22];
    d[22] = rgb[0];
  }
  d[28] = d[29] = pack_irgb(ir[0], ir[1], ir[2]);
  const uint32_t flag =
      hit_ir[0] << 24 | hit_ir[1] << 23 | hit_ir[2] << 22 | hit_rgb[0] << 21 | hit_rgb[1] << 20 | hit_rgb[2] << 19;
  // Bits 24 and 23 feed the summary; bit 22 and the colour bits do not.
  ctx->gte_ctrl[31] = flag | (hit_ir[0] | hit_ir[1]) << 31;
  return true;
}

// RTPT and the normal-colour triples four lanes wide (the three vertices and a
// copy of the last) where the processor has AVX2 and FMA (the build's baseline
// stays SSE2, only these functions carry the wider target).
// Every sum of these commands is an integer below 2^44 and every product below
// 2^50, so doubles hold them exactly, a fused multiply-add rounds nothing, and
// floor() of a power-of-two scaling is the arithmetic shift.
#define GTE_WIDE __attribute__((target("avx2,fma")))

// The rotation rows in integers on the packed vertex words and the rest of
// the projection's control words in double form, four copies each. Games
// issue command after command with the same matrices, so the conversion is
// kept with the words it came from and redone only when one of them changes.
struct alignas(32) RtpWide {
  uint32_t key[16];  // control 0-7 and 21-28 (FC, OFX, OFY, H, DQA, DQB)
  double e[2][4];
  // Per row: (RTi1, RTi2) and (RTi3, 0) as word pairs, TRi and TRi x 0x1000
  // (the low 32 bits); and the lowest depth of the short way.
  int32_t pair[3][4], third[3][4], tr[3][4], tr_sum[3][4], z_low[4];
};
enum : int { kRtOfx = 0, kRtOfy = 1 };

// The depths a vertex may have for the short way, H / 2 < depth <= 0x7FFF
// (no IR3 flag, no SZ3 clamp, the division in range): the lowest one. The
// rows run on 32-bit lanes, where a row's three products cannot overflow
// while the row's |RTi1| + |RTi2| + |RTi3| < 0x10000, and a row's sum over
// 0x1000 cannot wrap while TR lies inside +-2^30; outside that, and with H
// from 0xFFFE up (no depth left), no depth passes and every command takes the
// step-by-step path.
constexpr int32_t lowest_depth(uint32_t h, bool narrow, const int32_t m[9]) {
  const int32_t lo = static_cast<int32_t>(h / 2 + 1);
  bool wide = false;
  for (int i = 0; i < 9; i += 3)
    wide |= (m[i] < 0 ? -m[i] : m[i]) + (m[i + 1] < 0 ? -m[i + 1] : m[i + 1]) + (m[i + 2] < 0 ? -m[i + 2] : m[i + 2]) >=
            0x10000;
  return !narrow || wide || lo > 0x7FFF ? INT32_MAX : lo;
}

// The all-zero key matches the all-zero start of a context, so the start
// values are those of all-zero words.
constexpr RtpWide initial_rtp_wide() {
  RtpWide w{};
  const int32_t m[9] = {};
  for (int l = 0; l < 4; ++l) w.z_low[l] = lowest_depth(0, true, m);
  return w;
}
RtpWide g_rtp_wide = initial_rtp_wide();

// For every depth under one H, DQA and DQB: the division's quotient
// min(0x1FFFF, floor(H x T[z] + 1/2)) with T of DepthReciprocals, and the
// depth cue from it (MAC0, IR0 and FLAG bit 12; 0x8000 in `flag` marks a depth
// cue outside 32 bits, left to rtp_plain). RTPT's short way reads them in
// place of the multiply-adds, roundings and clamps that made its longest
// chains of dependent steps. Two tables of 8-byte entries, so that a depth
// indexes either with no shift before the load. Two sets of them, for the
// latest two H, DQA, DQB: a game that switches between two projections swaps
// sets instead of rebuilding one. All zero is the set of all-zero words; the
// other starts with an H no register holds.
struct RtpCue {
  int32_t mac0;
  uint16_t ir0, flag;
};
static_assert(sizeof(RtpCue) == 8);
struct RtpDepthTables {
  double quotient[0x8000];
  RtpCue cue[0x8000];
};
RtpDepthTables g_rtp_depth_sets[2];
uint32_t g_rtp_depth_keys[2][3] = {{0, 0, 0}, {0x10000, 0, 0}};  // H, DQA, DQB of each set
int g_rtp_depth_now = 0;
const RtpDepthTables* g_rtp_depth = &g_rtp_depth_sets[0];

// Constants of the wide ways, four lanes each, so that an instruction can take
// them straight from memory.
#define GTE_K4(v) \
  { v, v, v, v }
struct alignas(32) WideK {
  double ir_hi[4], far_lo[4], mac_lo[4], mac_hi[4], sixteen[4], sixteenth_k[4];
  int64_t flag_bit[3][4];  // flag_bit: FLAG bits 24..22
  uint32_t high16[4];
  int32_t ir_cap[4], field_max[4] /* 31 in each word */, byte_max[4], rgb_flag[3][4];  // rgb_flag: 21..19
  int8_t rgb_gather[16];  // the FIFO words' bytes from the packed channels
  int16_t irgb_place[8];  // the IRGB fields' weights, as word pairs
  double ir_low[2];       // the IR lower bound, by lm
  int32_t ir_low_lanes[2][4];
  // RTPT's rows over 0x1000 whose MAC1/MAC2 stay inside the IR range: by sf
  // and lm the lowest, by sf the highest.
  int32_t row_low[2][2][4], row_high[2][4];
  double screen_lo[4], screen_hi[4];  // the screen sums whose SX, SY lie inside -0x400..0x3FF
  int32_t ir_flag[3][4];              // FLAG bits 24..22
  DepthReciprocals recip;
};
constexpr WideK kW = {GTE_K4(32767.0),
                      GTE_K4(-32768.0),
                      GTE_K4(-2147483648.0),
                      GTE_K4(2147483647.0),
                      GTE_K4(16.0),
                      GTE_K4(16.0 / 4096.0),
                      {GTE_K4(1 << 24), GTE_K4(1 << 23), GTE_K4(1 << 22)},
                      GTE_K4(0xFFFF0000u),
                      GTE_K4(0x7FFF),
                      GTE_K4(0x001F001F),
                      GTE_K4(0xFF),
                      {GTE_K4(1 << 21), GTE_K4(1 << 20), GTE_K4(1 << 19)},
                      {0, 4, 8, -128, 1, 5, 9, -128, 2, 6, 10, -128, 3, 7, 11, -128},
                      {1, 32, 1024, 0, 1, 32, 1024, 0},
                      {-32768.0, 0.0},
                      {{-32768, -32768, -32768, -32768}, {0, 0, 0, 0}},
                      {{GTE_K4(-8), GTE_K4(0)}, {GTE_K4(-32768), GTE_K4(0)}},
                      {GTE_K4(7), GTE_K4(32767)},
                      GTE_K4(-67108864.0),
                      GTE_K4(67108863.0),
                      {GTE_K4(1 << 24), GTE_K4(1 << 23), GTE_K4(1 << 22)},
                      DepthReciprocals()};
#undef GTE_K4

// The table behind a pointer the compiler cannot see through: it would fold the
// known values back into instructions that build each constant in registers.
inline const WideK& wide_k() {
  const WideK* k = &kW;
  asm("" : "+r"(k));
  return *k;
}

GTE_WIDE inline __m256d k4(const double (&v)[4]) {
  return _mm256_load_pd(v);
}
GTE_WIDE inline __m256i k4(const int64_t (&v)[4]) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
}
GTE_WIDE inline __m128i k4(const int32_t (&v)[4]) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(v));
}
GTE_WIDE inline __m128i k4(const uint32_t (&v)[4]) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(v));
}
GTE_WIDE inline __m128i k4(const int16_t (&v)[8]) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(v));
}
GTE_WIDE inline __m128i k4(const int8_t (&v)[16]) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(v));
}

GTE_WIDE inline void wide_fill(double* e, double value) {
  _mm256_store_pd(e, _mm256_set1_pd(value));
}

// Four depths at a time, from the first one the short way can pass (the
// entries below it are never used: such a depth is refused whatever they
// hold). Everything is exact in doubles: the depth cue is below 2^35.
GTE_WIDE void rtp_depth_fill(RtpDepthTables& t, uint32_t h, int32_t dqa, int32_t dqb) {
  const __m256d hv = _mm256_set1_pd(h), a = _mm256_set1_pd(dqa), b = _mm256_set1_pd(dqb);
  const __m256d half = _mm256_set1_pd(0.5), cap = _mm256_set1_pd(0x1FFFF), zero = _mm256_setzero_pd();
  const __m256d ir0_cap = _mm256_set1_pd(0x1000), low = _mm256_set1_pd(-2147483648.0),
                high = _mm256_set1_pd(2147483647.0);
  for (uint32_t z = (h / 2 + 1) & ~3u; z < 0x8000; z += 4) {
    const __m256d q = _mm256_min_pd(_mm256_floor_pd(_mm256_fmadd_pd(hv, _mm256_loadu_pd(kW.recip.v + z), half)), cap);
    _mm256_storeu_pd(t.quotient + z, q);
    const __m256d dv = _mm256_fmadd_pd(q, a, b);
    const __m256d i0 = _mm256_floor_pd(_mm256_mul_pd(dv, _mm256_set1_pd(1.0 / 4096.0)));
    const __m256d ir0 = _mm256_min_pd(_mm256_max_pd(i0, zero), ir0_cap);
    const __m256d outside = _mm256_or_pd(_mm256_cmp_pd(dv, low, _CMP_LT_OQ), _mm256_cmp_pd(dv, high, _CMP_GT_OQ));
    const __m256d flag = _mm256_add_pd(_mm256_and_pd(_mm256_cmp_pd(ir0, i0, _CMP_NEQ_OQ), ir0_cap),
                                       _mm256_and_pd(outside, _mm256_set1_pd(0x8000)));
    // A sum outside 32 bits converts to INT32_MIN; its entry is refused anyway.
    const __m128i mac0 = _mm256_cvttpd_epi32(dv);
    const __m128i word = _mm_or_si128(_mm256_cvttpd_epi32(ir0), _mm_slli_epi32(_mm256_cvttpd_epi32(flag), 16));
    __m128i* out = reinterpret_cast<__m128i*>(t.cue + z);
    _mm_storeu_si128(out, _mm_unpacklo_epi32(mac0, word));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi32(mac0, word));
  }
}

GTE_WIDE __attribute__((noinline)) void rtp_wide_refill(const uint32_t* c) {
  RtpWide& w = g_rtp_wide;
  std::copy(c, c + 8, w.key);
  std::copy(c + 21, c + 29, w.key + 8);
  wide_fill(w.e[kRtOfx], static_cast<int32_t>(c[24]));
  wide_fill(w.e[kRtOfy], static_cast<int32_t>(c[25]));
  const uint32_t h = c[26] & 0xFFFFu;
  const uint32_t key[3] = {h, static_cast<uint32_t>(lo16(c[27])), c[28]};
  if (!std::equal(key, key + 3, g_rtp_depth_keys[g_rtp_depth_now])) {
    g_rtp_depth_now ^= 1;
    if (!std::equal(key, key + 3, g_rtp_depth_keys[g_rtp_depth_now])) {
      rtp_depth_fill(g_rtp_depth_sets[g_rtp_depth_now], h, lo16(c[27]), static_cast<int32_t>(c[28]));
      std::copy(key, key + 3, g_rtp_depth_keys[g_rtp_depth_now]);
    }
    g_rtp_depth = &g_rtp_depth_sets[g_rtp_depth_now];
  }
  // RT11..RT33 are the halves of words 0-4 in order.
  int32_t m[9];
  for (int k = 0; k < 9; ++k) m[k] = k & 1 ? hi16(c[k / 2]) : lo16(c[k / 2]);
  const int32_t low = lowest_depth(h, narrow3(c + 5), m);
  for (int i = 0; i < 3; ++i)
    for (int l = 0; l < 4; ++l) {
      w.pair[i][l] =
          static_cast<int32_t>((static_cast<uint32_t>(m[3 * i]) & 0xFFFFu) | static_cast<uint32_t>(m[3 * i + 1]) << 16);
      w.third[i][l] = m[3 * i + 2] & 0xFFFF;
      w.tr[i][l] = static_cast<int32_t>(c[5 + i]);
      w.tr_sum[i][l] = static_cast<int32_t>(c[5 + i] << 12);
    }
  for (int l = 0; l < 4; ++l) w.z_low[l] = low;
}

// Eight words at once (`key` aligned to 32 bytes).
GTE_WIDE inline __m256i key_diff8(const uint32_t* c, const uint32_t* key) {
  return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)),
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(key)));
}
GTE_WIDE inline bool rtp_constants_stale(const uint32_t* c) {
  const RtpWide& w = g_rtp_wide;
  const __m256i diff = _mm256_or_si256(key_diff8(c, w.key), key_diff8(c + 21, w.key + 8));
  return !_mm256_testz_si256(diff, diff);
}

GTE_WIDE inline __m256d wide_load(const double* e) {
  return _mm256_load_pd(e);
}

// One row of a 3x3 matrix times the lane vectors, plus the row's start value,
// added as two halves so that two products run side by side (every partial
// sum is exact, so the order does not change the result).
GTE_WIDE inline __m256d wide_row(const double (*m)[4], __m256d start, __m256d vx, __m256d vy, __m256d vz) {
  const __m256d s = _mm256_fmadd_pd(wide_load(m[0]), vx, start);
  const __m256d p = _mm256_fmadd_pd(wide_load(m[2]), vz, _mm256_mul_pd(wide_load(m[1]), vy));
  return _mm256_add_pd(s, p);
}

// A pointer the compiler cannot relate to others. Games write the vertex
// registers one by one just before the command, and a wider load over such
// fresh narrow stores (which the compiler would otherwise make of neighbouring
// words) has to wait until they reach the cache; words read through unrelated
// pointers stay single reads.
inline const uint32_t* apart(const uint32_t* p) {
  asm("" : "+r"(p));
  return p;
}

// V0, V1, V2 (and V2 again) as their packed words (VXY and VZ) and as lane
// vectors of x, y and z.
// A word in every lane, loaded as such (a load and nothing else).
GTE_WIDE inline __m128i broadcast_word(const uint32_t* p) {
  return _mm_castps_si128(_mm_broadcast_ss(reinterpret_cast<const float*>(p)));
}
GTE_WIDE inline void wide_vertex_words(const uint32_t* d, __m128i& xy, __m128i& zw) {
  const uint32_t *v1 = apart(d + 2), *v2 = apart(d + 4);
  // V1 and V2 broadcast fill their lanes straight from memory.
  // V0 comes in last: it is the vertex most likely written just before.
  xy = _mm_blend_epi32(_mm_blend_epi32(broadcast_word(v1), broadcast_word(v2), 0b1100),
                       _mm_cvtsi32_si128(static_cast<int32_t>(d[0])), 0b0001);
  zw = _mm_blend_epi32(_mm_blend_epi32(broadcast_word(v1 + 1), broadcast_word(v2 + 1), 0b1100),
                       _mm_cvtsi32_si128(static_cast<int32_t>(d[1])), 0b0001);
}
GTE_WIDE inline void wide_vertex_lanes(__m128i xy, __m128i zw, __m256d& vx, __m256d& vy, __m256d& vz) {
  vx = _mm256_cvtepi32_pd(_mm_srai_epi32(_mm_slli_epi32(xy, 16), 16));
  vy = _mm256_cvtepi32_pd(_mm_srai_epi32(xy, 16));
  vz = _mm256_cvtepi32_pd(_mm_srai_epi32(_mm_slli_epi32(zw, 16), 16));
}
GTE_WIDE inline void wide_vertices(const uint32_t* d, __m256d& vx, __m256d& vy, __m256d& vz) {
  __m128i xy, zw;
  wide_vertex_words(d, xy, zw);
  wide_vertex_lanes(xy, zw, vx, vy, vz);
}

// The 5:5:5 colour of IR1-IR3 (lanes 0-2) in every lane: IR >> 7 packed to
// words with negatives saturating to 0, capped at 31, and the three fields
// placed and summed by one multiply-add (lane 3 meets 0).
GTE_WIDE inline __m128i wide_irgb(__m128i ir) {
  const __m128i w = _mm_packus_epi32(_mm_srai_epi32(ir, 7), _mm_srai_epi32(ir, 7));
  const __m128i f = _mm_madd_epi16(_mm_min_epu16(w, k4(wide_k().field_max)), k4(wide_k().irgb_place));
  return _mm_add_epi32(f, _mm_shuffle_epi32(f, _MM_SHUFFLE(2, 3, 0, 1)));
}

// Lane 2 of three 32-bit lane vectors: (a2, b2, c2, c2).
GTE_WIDE inline __m128i wide_lane2(__m128i a, __m128i b, __m128i c) {
  return _mm_unpacklo_epi64(_mm_unpackhi_epi32(a, b), _mm_unpackhi_epi32(c, c));
}

// The word at `first` in lane 0 and lanes 0-2 of v above it.
GTE_WIDE inline void wide_store_after(uint32_t* out, const uint32_t* first, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_blend_epi32(_mm_slli_si128(v, 4), broadcast_word(first), 1));
}

// A value the compiler must keep in a register: a constant used more than
// once is then loaded once, not taken from memory by each instruction.
template <class T>
GTE_WIDE inline T held(T v) {
  asm("" : "+x"(v));
  return v;
}

// The verdict (one range test per quantity; any vertex outside sends the
// command to rtp_plain, which works out every flag) and the values are those
// of rtp_quick; nothing is written before the verdict. The rows run in 32-bit
// lanes on the packed vertex words: with TRi x 0x1000 a multiple of 0x1000, a
// row's sum over 0x1000 is TRi plus the products' sum >> 12, and the sum's
// low 32 bits are TRi x 0x1000 plus the products' sum. The quotients and the
// depth cue come from the depth tables; only the screen sums, which pass 32
// bits, go through doubles.
template <bool track, bool sf>
GTE_WIDE inline __attribute__((always_inline)) bool rtpt_wide(CpuContext* ctx, uint32_t cmd) {
  uint32_t* d = ctx->gte_data;
  const WideK& K = wide_k();
  const RtpWide& k = g_rtp_wide;  // brought up to date by the caller
  __m128i xy, zw;
  wide_vertex_words(d, xy, zw);
  __m128i p[3], hi[3];
  for (int i = 0; i < 3; ++i) {
    p[i] = _mm_add_epi32(_mm_madd_epi16(xy, k4(k.pair[i])), _mm_madd_epi16(zw, k4(k.third[i])));
    hi[i] = _mm_add_epi32(_mm_srai_epi32(p[i], 12), k4(k.tr[i]));
  }
  const __m128i z = hi[2];
  const __m128i cap = held(k4(K.ir_cap));
  // Kept inside the table whatever the verdict.
  const __m128i slot = _mm_and_si128(z, cap);
  // MAC1-MAC3 of each vertex (its sum's low 32 bits without sf).
  __m128i mac[3];
  for (int i = 0; i < 3; ++i) mac[i] = sf ? hi[i] : _mm_add_epi32(p[i], k4(k.tr_sum[i]));
  const uint32_t lm = (cmd >> 10) & 1u;
  // MAC1/MAC2 inside lo..0x7FFF, read off the sums over 0x1000; the depth
  // inside the short way's window.
  const __m128i row_out = _mm_or_si128(_mm_cmpgt_epi32(k4(K.row_low[sf][lm]), _mm_min_epi32(hi[0], hi[1])),
                                       _mm_cmpgt_epi32(_mm_max_epi32(hi[0], hi[1]), k4(K.row_high[sf])));
  const __m128i depth_out = _mm_or_si128(_mm_cmpgt_epi32(k4(k.z_low), z), _mm_cmpgt_epi32(z, cap));
  // The first two slots as one register, the third beside it.
  const uint64_t slots = static_cast<uint64_t>(_mm_cvtsi128_si64(slot));
  // The tables are those of these words: the caller brought them up to date.
  const double* quot = g_rtp_depth->quotient;
  const uint32_t last_slot = static_cast<uint32_t>(_mm_extract_epi32(slot, 2));
  const RtpCue& last_depth = g_rtp_depth->cue[last_slot];
  const __m256d q = _mm256_blend_pd(
      _mm256_castpd128_pd256(_mm_loadh_pd(_mm_load_sd(quot + static_cast<uint32_t>(slots)), quot + (slots >> 32))),
      _mm256_broadcast_sd(quot + last_slot), 0b1100);
  const __m256d x = _mm256_fmadd_pd(q, _mm256_cvtepi32_pd(mac[0]), wide_load(k.e[kRtOfx]));
  const __m256d y = _mm256_fmadd_pd(q, _mm256_cvtepi32_pd(mac[1]), wide_load(k.e[kRtOfy]));
  // SX/SY inside -0x400..0x3FF (so also no MAC0 overflow), tested on the
  // doubles, which is sooner than on their conversion. A vertex outside the
  // depth window may carry any value into x and y; it is refused by the depth
  // test whatever they hold.
  const __m256d xy_out = _mm256_or_pd(_mm256_cmp_pd(_mm256_min_pd(x, y), k4(K.screen_lo), _CMP_LT_OQ),
                                      _mm256_cmp_pd(_mm256_max_pd(x, y), k4(K.screen_hi), _CMP_GT_OQ));
  const __m128i out = _mm_or_si128(row_out, depth_out);
  // The depth cue runs once, from the last vertex: the table has it.
  const uint32_t cue_flag = last_depth.flag;
  if (_mm_movemask_ps(_mm_castsi128_ps(out)) | _mm256_movemask_pd(xy_out) | (cue_flag & 0x8000u)) return false;
  // x and y fit 32 bits here: SX and SY are their upper halves.
  const __m128i xi = _mm256_cvttpd_epi32(x), yi = _mm256_cvttpd_epi32(y);
  const __m128i sxy = _mm_or_si128(_mm_srli_epi32(xi, 16), _mm_and_si128(yi, k4(K.high16)));
  // The last vertex's MAC1-MAC3; MAC3 lies inside 1..2^27 here (without sf it
  // is the whole depth sum), so IR3 is MAC3 capped at 0x7FFF and IR1, IR2 are
  // MAC1, MAC2.
  const __m128i last = wide_lane2(mac[0], mac[1], mac[2]);
  const __m128i ir = _mm_min_epi32(last, cap);
  // Each wide store below reaches one word past its registers; the store
  // after it puts that word right (IR1-IR3 run into SXY0, MAC1-MAC3 into IRGB).
  wide_store_after(d + 16, d + 19, z);  // SZ0 takes the old SZ3
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 9), ir);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 12), sxy);  // SXY0-2 and SXYP
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 25), last);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 28), wide_irgb(ir));  // IRGB and ORGB
  d[8] = last_depth.ir0;
  d[24] = static_cast<uint32_t>(last_depth.mac0);
  ctx->gte_ctrl[31] = cue_flag;  // bit 12 alone, which is not in the summary
  if constexpr (track) {
    pgxp_sxy_push(_mm_cvtsi128_si32(xi), _mm_cvtsi128_si32(yi), _mm_cvtsi128_si32(z), d[12]);
    pgxp_sxy_push(_mm_extract_epi32(xi, 1), _mm_extract_epi32(yi, 1), _mm_extract_epi32(z, 1), d[13]);
    pgxp_sxy_push(_mm_extract_epi32(xi, 2), _mm_extract_epi32(yi, 2), _mm_extract_epi32(z, 2), d[14]);
  }
  return true;
}

template <bool track>
GTE_WIDE inline __attribute__((always_inline)) bool rtpt_wide_way(CpuContext* ctx, uint32_t cmd) {
  return (cmd & (1u << 19)) ? rtpt_wide<track, true>(ctx, cmd) : rtpt_wide<track, false>(ctx, cmd);
}

// NCT, NCCT and NCDT four lanes wide, as rtpt_wide. With sf set no MAC can
// leave 32 bits while BK and FC lie inside +-2^30 (the largest, BK x 0x1000 plus
// three light products, stays below 2^43 before the shift); with sf clear a
// light or colour sum can, and the console would wrap it, so the lowest and
// highest MAC are followed and such a command goes to nc_plain.
struct alignas(32) LightWide {
  uint32_t key[16];  // control 8-23
  double e[24][4];   // L11..L33, LR1..LB3, BK x 0x1000, FC x 0x1000
  double s[24][4];   // the same over 0x1000 (for sf, whose shift they fold in)
  uint8_t broad[2];  // BK, FC beyond +-2^30 (then a sum can pass 44 bits)
  // With sf the whole command in 32-bit lanes on the packed words, as RTPT's
  // rows: per row (Mi1, Mi2) and (Mi3, 0) as word pairs of the light and the
  // colour matrix, BK and FC x 0x1000. A row with |Mi1| + |Mi2| + |Mi3| >=
  // 0x10000 (whose sums can pass 32 bits), and for NCDT an FC beyond +-2^18
  // (whose multiple can), leave the command to the doubles.
  uint8_t rows_wide, fc_wide;
  // Read with aligned 16-byte loads: the bytes above would leave them 4 bytes off.
  alignas(16) int32_t lpair[3][4], lthird[3][4], cpair[3][4], cthird[3][4], bk[3][4], fc[3][4];
};
enum : int { kLcm = 9, kBk = 18, kFc = 21 };
LightWide g_light_wide;  // the all-zero key matches its all-zero values

GTE_WIDE __attribute__((noinline)) void light_wide_refill(const uint32_t* c) {
  LightWide& w = g_light_wide;
  std::copy(c, c + 16, w.key);
  for (int k = 0; k < 9; ++k) {
    wide_fill(w.e[k], k & 1 ? hi16(c[k / 2]) : lo16(c[k / 2]));
    wide_fill(w.e[kLcm + k], k & 1 ? hi16(c[8 + k / 2]) : lo16(c[8 + k / 2]));
  }
  for (int i = 0; i < 3; ++i) {
    wide_fill(w.e[kBk + i], double(static_cast<int32_t>(c[5 + i])) * 4096.0);
    wide_fill(w.e[kFc + i], double(static_cast<int32_t>(c[13 + i])) * 4096.0);
  }
  for (int k = 0; k < 24; ++k) wide_fill(w.s[k], w.e[k][0] / 4096.0);
  w.broad[0] = !narrow3(c + 5);
  w.broad[1] = !narrow3(c + 13);
  int32_t l[9], m[9];
  for (int k = 0; k < 9; ++k) {
    l[k] = k & 1 ? hi16(c[k / 2]) : lo16(c[k / 2]);
    m[k] = k & 1 ? hi16(c[8 + k / 2]) : lo16(c[8 + k / 2]);
  }
  auto l1 = [](const int32_t* r) { return std::abs(r[0]) + std::abs(r[1]) + std::abs(r[2]); };
  bool rows_wide = false, fc_wide = false;
  for (int i = 0; i < 3; ++i) {
    rows_wide |= l1(l + 3 * i) >= 0x10000 || l1(m + 3 * i) >= 0x10000;
    fc_wide |= c[13 + i] + 0x40000u >= 0x80000u;
    for (int n = 0; n < 4; ++n) {
      w.lpair[i][n] =
          static_cast<int32_t>((static_cast<uint32_t>(l[3 * i]) & 0xFFFFu) | static_cast<uint32_t>(l[3 * i + 1]) << 16);
      w.lthird[i][n] = l[3 * i + 2] & 0xFFFF;
      w.cpair[i][n] =
          static_cast<int32_t>((static_cast<uint32_t>(m[3 * i]) & 0xFFFFu) | static_cast<uint32_t>(m[3 * i + 1]) << 16);
      w.cthird[i][n] = m[3 * i + 2] & 0xFFFF;
      w.bk[i][n] = static_cast<int32_t>(c[5 + i]);
      w.fc[i][n] = static_cast<int32_t>(c[13 + i] << 12);
    }
  }
  w.rows_wide = rows_wide;
  w.fc_wide = fc_wide;
}

// `c` points at control word 8.
GTE_WIDE inline bool light_constants_stale(const uint32_t* c) {
  const LightWide& w = g_light_wide;
  const __m256i diff = _mm256_or_si256(key_diff8(c, w.key), key_diff8(c + 8, w.key + 8));
  return !_mm256_testz_si256(diff, diff);
}

GTE_WIDE inline __m256d wide_clamp(__m256d v, __m256d lo, __m256d hi, __m256d& hit) {
  const __m256d c = _mm256_min_pd(_mm256_max_pd(v, lo), hi);
  hit = _mm256_or_pd(hit, _mm256_cmp_pd(c, v, _CMP_NEQ_OQ));
  return c;
}

// The normal-colour commands' results from the MACs of each vertex (lanes
// V0, V1, V2, V2) and the IR FLAG bits of all their clamps (any lane).
GTE_WIDE inline __attribute__((always_inline)) void nc_finish(CpuContext* ctx, uint32_t cmd, const __m128i (&m)[3],
                                                              __m128i ir_flags) {
  uint32_t* d = ctx->gte_data;
  const WideK& K = wide_k();
  const uint32_t rgbc = d[6];
  // The colour FIFO in integers: MAC >> 4 per channel, clamped to a byte by
  // the two saturating packs; a channel was clamped where it lay outside
  // 0..0xFF.
  const __m128i ch[3] = {_mm_srai_epi32(m[0], 4), _mm_srai_epi32(m[1], 4), _mm_srai_epi32(m[2], 4)};
  const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(ch[0], ch[1]), _mm_packs_epi32(ch[2], ch[2]));
  const __m128i word =
      _mm_or_si128(_mm_shuffle_epi8(bytes, k4(K.rgb_gather)), _mm_set1_epi32(static_cast<int32_t>(rgbc & 0xFF000000u)));
  __m128i rgb_flags = _mm_setzero_si128();
  for (int i = 0; i < 3; ++i) {
    const __m128i inside = _mm_cmpeq_epi32(_mm_min_epu32(ch[i], k4(K.byte_max)), ch[i]);
    rgb_flags = _mm_or_si128(rgb_flags, _mm_andnot_si128(inside, k4(K.rgb_flag[i])));
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 20), word);
  d[22] = static_cast<uint32_t>(_mm_extract_epi32(word, 2));
  // The last vertex's IR1-IR3 clamped again from its MACs.
  const __m128i out_mac = wide_lane2(m[0], m[1], m[2]);
  const __m128i out_ir = _mm_min_epi32(_mm_max_epi32(out_mac, k4(K.ir_low_lanes[(cmd >> 10) & 1u])), k4(K.ir_cap));
  // IR0 is left alone: the next command reads it first thing, and a store over
  // it that waits for this command's results would chain the commands.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 9), out_ir);
  d[11] = static_cast<uint32_t>(_mm_extract_epi32(out_ir, 2));
  // MAC1-MAC3 run one word into IRGB, which the store after them puts right.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 25), out_mac);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 28), wide_irgb(out_ir));
  __m128i f = _mm_or_si128(ir_flags, rgb_flags);
  f = _mm_or_si128(f, _mm_unpackhi_epi64(f, f));
  f = _mm_or_si128(f, _mm_shuffle_epi32(f, _MM_SHUFFLE(1, 1, 1, 1)));
  const uint32_t flag = static_cast<uint32_t>(_mm_cvtsi128_si32(f));
  // Bits 24 and 23 feed the summary; bit 22 and the colour bits do not.
  ctx->gte_ctrl[31] = flag | ((flag & (3u << 23)) ? 0x80000000u : 0);
}

// A clamp whose clamped lanes leave nonzero bits in `hit`.
GTE_WIDE inline __m128i int_clamp(__m128i v, __m128i lo, __m128i hi, __m128i& hit) {
  const __m128i c = _mm_min_epi32(_mm_max_epi32(v, lo), hi);
  hit = _mm_or_si128(hit, _mm_xor_si128(c, v));
  return c;
}

// The normal-colour triples with sf in 32-bit lanes (the caller checks
// rows_wide, fc_wide and broad). Every sum is then exact in 32 bits: a light
// sum is below 0x10000 x 0x8000; a colour sum over 0x1000 is BK plus the
// products' sum >> 12; the colour step (R, G, B times IR) << 4 stays below
// 2^27, FC x 0x1000 less it below 2^31, and the far colour step times IR0
// below 2^30. Products of a 16-bit value in a lane with one
// in the low half of a word pair (the upper half 0) come from pmaddwd.
template <NcKind kind>
GTE_WIDE inline __attribute__((always_inline)) void nc_lanes(CpuContext* ctx, uint32_t cmd) {
  uint32_t* d = ctx->gte_data;
  const WideK& K = wide_k();
  const LightWide& k = g_light_wide;
  const __m128i lo = held(k4(K.ir_low_lanes[(cmd >> 10) & 1u])), hi = held(k4(K.ir_cap));
  __m128i xy, zw;
  wide_vertex_words(d, xy, zw);
  const __m128i zero = _mm_setzero_si128();
  __m128i hit[3] = {zero, zero, zero};
  __m128i a[3], mac[3], ir[3];
  for (int i = 0; i < 3; ++i) {  // light directions
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(xy, k4(k.lpair[i])), _mm_madd_epi16(zw, k4(k.lthird[i])));
    a[i] = int_clamp(_mm_srai_epi32(sum, 12), lo, hi, hit[i]);
  }
  // IR1, IR2 as word pairs (IR3 alone in its lane meets the (M13, 0) pair).
  const __m128i a01 = _mm_blend_epi16(a[0], _mm_slli_epi32(a[1], 16), 0xAA);
  for (int i = 0; i < 3; ++i) {  // light colours plus background
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(a01, k4(k.cpair[i])), _mm_madd_epi16(a[2], k4(k.cthird[i])));
    mac[i] = _mm_add_epi32(_mm_srai_epi32(sum, 12), k4(k.bk[i]));
    ir[i] = int_clamp(mac[i], lo, hi, hit[i]);
  }
  if constexpr (kind != NcKind::Plain) {
    // R, G, B times 16 (each as the pair (C x 16, 0)) and IR0 as the pair (IR0, 0).
    const __m128i col = _mm_slli_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int32_t>(d[6]))), 4);
    const __m128i ir0 = _mm_set1_epi32(static_cast<int32_t>(d[8] & 0xFFFFu));
    for (int i = 0; i < 3; ++i) {
      const __m128i ch = i == 0 ? _mm_shuffle_epi32(col, 0x00)
                                : (i == 1 ? _mm_shuffle_epi32(col, 0x55) : _mm_shuffle_epi32(col, 0xAA));
      __m128i sum = _mm_madd_epi16(ir[i], ch);
      if constexpr (kind == NcKind::Depth) {
        // The far-colour step keeps the 32-bit MAC and clamps at -0x8000 whatever lm says.
        const __m128i mid =
            int_clamp(_mm_srai_epi32(_mm_sub_epi32(k4(k.fc[i]), sum), 12), k4(K.ir_low_lanes[0]), hi, hit[i]);
        sum = _mm_add_epi32(sum, _mm_madd_epi16(mid, ir0));
      }
      mac[i] = _mm_srai_epi32(sum, 12);
      ir[i] = int_clamp(mac[i], lo, hi, hit[i]);
    }
  }
  __m128i ir_flags = zero;
  for (int i = 0; i < 3; ++i)
    ir_flags = _mm_or_si128(ir_flags, _mm_andnot_si128(_mm_cmpeq_epi32(hit[i], zero), k4(K.ir_flag[i])));
  nc_finish(ctx, cmd, mac, ir_flags);
}

// The MAC of a sum: with sf the sum comes already over 0x1000 (the constants
// carry the shift, the products stay exact) and the floor completes the shift;
// without it the sum itself, whose range is followed in `low` and `high`.
template <bool sf>
GTE_WIDE inline __m256d wide_mac(__m256d sum, __m256d& low, __m256d& high) {
  if constexpr (sf) return _mm256_floor_pd(sum);
  low = _mm256_min_pd(low, sum);
  high = _mm256_max_pd(high, sum);
  return sum;
}

// FLAG bit 24 - n (IR1..IR3) in every lane where a lane of `hit` is set.
GTE_WIDE inline __m256i wide_flag_bit(__m256d hit, int n) {
  return _mm256_and_si256(_mm256_castpd_si256(hit), k4(wide_k().flag_bit[n]));
}

template <NcKind kind, bool sf>
GTE_WIDE inline __attribute__((always_inline)) bool nc_wide(CpuContext* ctx, uint32_t cmd) {
  uint32_t* d = ctx->gte_data;
  const WideK& K = wide_k();
  const LightWide& k = g_light_wide;  // brought up to date by the caller
  if (k.broad[0] | (kind == NcKind::Depth ? k.broad[1] : 0)) return false;
  const double(*e)[4] = sf ? k.s : k.e;
  const __m256d lo = _mm256_broadcast_sd(&K.ir_low[(cmd >> 10) & 1u]);
  const __m256d hi = k4(K.ir_hi);
  __m256d vx, vy, vz;
  wide_vertices(d, vx, vy, vz);
  const __m256d zero = _mm256_setzero_pd();
  __m256d low = zero, high = zero;
  __m256d hit[3] = {zero, zero, zero};
  __m256d a[3], mac[3], ir[3];
  for (int i = 0; i < 3; ++i)  // light directions
    a[i] = wide_clamp(wide_mac<sf>(wide_row(e + 3 * i, zero, vx, vy, vz), low, high), lo, hi, hit[i]);
  for (int i = 0; i < 3; ++i) {  // light colours plus background
    mac[i] = wide_mac<sf>(wide_row(e + kLcm + 3 * i, wide_load(e[kBk + i]), a[0], a[1], a[2]), low, high);
    ir[i] = wide_clamp(mac[i], lo, hi, hit[i]);
  }
  const uint32_t rgbc = d[6];
  if constexpr (kind != NcKind::Plain) {
    // R, G, B times 16 (over 0x1000 with sf), each in every lane.
    const __m256d col =
        _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int32_t>(rgbc)))),
                      k4(sf ? K.sixteenth_k : K.sixteen));
    const __m256d ir0 = _mm256_set1_pd(sf ? lo16(d[8]) / 4096.0 : lo16(d[8]));
    for (int i = 0; i < 3; ++i) {
      const __m256d ch = i == 0 ? _mm256_permute4x64_pd(col, 0x00)
                                : (i == 1 ? _mm256_permute4x64_pd(col, 0x55) : _mm256_permute4x64_pd(col, 0xAA));
      __m256d sum = _mm256_mul_pd(ch, ir[i]);
      if constexpr (kind == NcKind::Depth) {
        // The far-colour step keeps the 32-bit MAC and clamps at -0x8000 whatever lm says.
        // FC less the step in one fused step (the difference is exact), so it need not wait for the product.
        const __m256d mid = wide_clamp(wide_mac<sf>(_mm256_fnmadd_pd(ch, ir[i], wide_load(e[kFc + i])), low, high),
                                       k4(K.far_lo), hi, hit[i]);
        sum = _mm256_fmadd_pd(mid, ir0, sum);
      }
      // Below 2^31: no wrap, nothing to follow.
      mac[i] = sf ? _mm256_floor_pd(sum) : sum;
      ir[i] = wide_clamp(mac[i], lo, hi, hit[i]);
    }
  }
  if constexpr (!sf)
    if (_mm256_movemask_pd(
            _mm256_or_pd(_mm256_cmp_pd(low, k4(K.mac_lo), _CMP_LT_OQ), _mm256_cmp_pd(high, k4(K.mac_hi), _CMP_GT_OQ))))
      return false;
  const __m256i flags =
      _mm256_or_si256(_mm256_or_si256(wide_flag_bit(hit[0], 0), wide_flag_bit(hit[1], 1)), wide_flag_bit(hit[2], 2));
  const __m128i m[3] = {_mm256_cvttpd_epi32(mac[0]), _mm256_cvttpd_epi32(mac[1]), _mm256_cvttpd_epi32(mac[2])};
  nc_finish(ctx, cmd, m, _mm_or_si128(_mm256_castsi256_si128(flags), _mm256_extracti128_si256(flags, 1)));
  return true;
}

template <NcKind kind>
GTE_WIDE inline __attribute__((always_inline)) bool nc_wide_way(CpuContext* ctx, uint32_t cmd) {
  if (!(cmd & (1u << 19))) return nc_wide<kind, false>(ctx, cmd);
  const LightWide& k = g_light_wide;
  if (k.rows_wide | k.broad[0] | (kind == NcKind::Depth ? k.fc_wide : 0)) return nc_wide<kind, true>(ctx, cmd);
  nc_lanes<kind>(ctx, cmd);
  return true;
}

// The wide ways as calls, for the general entry.
template <bool track>
GTE_WIDE __attribute__((noinline)) bool rtpt_wide_entry(CpuContext* ctx, uint32_t cmd) {
  if (rtp_constants_stale(ctx->gte_ctrl)) rtp_wide_refill(ctx->gte_ctrl);
  return rtpt_wide_way<track>(ctx, cmd);
}
template <NcKind kind>
GTE_WIDE __attribute__((noinline)) bool nc_wide_entry(CpuContext* ctx, uint32_t cmd) {
  if (light_constants_stale(ctx->gte_ctrl + 8)) light_wide_refill(ctx->gte_ctrl + 8);
  return nc_wide_way<kind>(ctx, cmd);
}

void execute_short(CpuContext* ctx, uint32_t cmd, uint32_t flags);

// A command's ready delay in the usual case (nothing batched, no clock
// scaling, no step-by-step charging, no event reached by the wait), as
// gte_command_wait's first branch does it, without the call; false, with
// nothing changed, for anything else, which is left to gte_command_wait.
inline bool charge_usual(CpuContext* ctx, uint32_t cycles) {
  const uint64_t now = g_guest_cycles, ready = ctx->gte_ready_cycle;
  const uint64_t start = ready > now ? now + static_cast<uint32_t>(ready - now) : now;
  if (__builtin_expect((g_cycle_batch | (g_cycle_scale ^ 0x10000u) |
                        static_cast<uint32_t>(g_event_step_conservative | g_ovl_verify_replaying)) != 0 ||
                           start >= g_next_event_cycle,
                       0))
    return false;
  g_guest_cycles = start;
  ctx->gte_ready_cycle = start + cycles;
  return true;
}

[[gnu::noinline, gnu::cold]] void count_and_charge(CpuContext* ctx, uint32_t vertices, uint32_t cycles) {
  if (vertices) ws_count_gte_vertices(vertices);
  gte_command_wait(ctx, cycles);
}

// RTPT and NCDT whole (the vertex count and the charge included) on their wide
// ways, or else through the general entry. Their ready delays (22 and 43
// cycles) are those of gte_command_cycles, which the other ways charge. The
// usual charge runs before RTPT's vertex count, which does not look at the
// clock, so the count can end the command by a tail call; a charge that may
// reach an event keeps the count first.
template <bool sf>
GTE_WIDE __attribute__((noinline)) void rtpt_command(CpuContext* ctx, uint32_t cmd, uint32_t flags);
void ncdt_command(CpuContext* ctx, uint32_t cmd, uint32_t flags);

// Constant refills, left to by tail calls so that the commands' common paths
// need no frame.
template <bool sf>
GTE_WIDE __attribute__((noinline)) void rtpt_command_refill(CpuContext* ctx, uint32_t cmd, uint32_t flags) {
  rtp_wide_refill(ctx->gte_ctrl);
  rtpt_command<sf>(ctx, cmd, flags);
}
GTE_WIDE __attribute__((noinline)) void ncdt_command_refill(CpuContext* ctx, uint32_t cmd, uint32_t flags) {
  light_wide_refill(ctx->gte_ctrl + 8);
  ncdt_command(ctx, cmd, flags);
}

// One for each sf, so each runs only the steps of its own shift.
template <bool sf>
GTE_WIDE __attribute__((noinline)) void rtpt_command(CpuContext* ctx, uint32_t cmd, uint32_t flags) {
  if (__builtin_expect(rtp_constants_stale(ctx->gte_ctrl), 0)) return rtpt_command_refill<sf>(ctx, cmd, flags);
  if (!rtpt_wide<false, sf>(ctx, cmd)) return execute_short(ctx, cmd, flags);
  if ((flags & 0xFFu) && !charge_usual(ctx, 22)) return count_and_charge(ctx, 3, 22);
  ws_count_gte_vertices(3);
}

GTE_WIDE __attribute__((noinline)) void ncdt_command(CpuContext* ctx, uint32_t cmd, uint32_t flags) {
  if (__builtin_expect(light_constants_stale(ctx->gte_ctrl + 8), 0)) return ncdt_command_refill(ctx, cmd, flags);
  if (!nc_wide_way<NcKind::Depth>(ctx, cmd)) return execute_short(ctx, cmd, flags);
  if ((flags & 0xFFu) && !charge_usual(ctx, 43)) count_and_charge(ctx, 0, 43);
}

#undef GTE_WIDE

}  // namespace

void gte_fast_paths_for_tests(int on) {
  g_fast_paths = on != 0;
  set_gate(kGateStepwise, on == 0);
  set_gate(kGateNoWide, on == 2 || !g_have_wide);
}

void gte_geometry_watch_changed() {
  g_gate_rtpt = g_gate | (g_gte_geometry_watch ? kGateGeometry : 0u);
}

uint32_t gte_unr_divide(uint32_t h, uint32_t z) {
  return unr_divide(h, z);
}

uint32_t gte_effective_h(uint32_t h) {
  return effective_h(h & 0xFFFFu);
}

void gte_set_fov_scale(int32_t num, int32_t den) {
  if (num <= 0 || den <= 0) num = den = 1;
  g_fov_num = num;
  g_fov_den = den;
  refresh_plain();
}

void gte_set_x_squash(int32_t aspect_w, int32_t aspect_h) {
  if (aspect_w <= 0 || aspect_h <= 0) {
    g_squash_num = g_squash_den = 1;
  } else {
    int64_t num = int64_t(aspect_h) * 4, den = int64_t(aspect_w) * 3;
    int64_t g = std::gcd(num, den);
    g_squash_num = static_cast<int32_t>(num / g);
    g_squash_den = static_cast<int32_t>(den / g);
  }
  refresh_plain();
}

void gte_load_rtp_site_list(const uint32_t* sites, int count) {
  if (count < 0 || !sites) count = 0;
  if (count > kMaxDomeSites) count = kMaxDomeSites;
  g_dome_site_count = count;
  g_dome_all = false;
  for (int i = 0; i < count; ++i) {
    g_dome_sites[i] = sites[i] & 0x1FFFFFFFu;
    if (g_dome_sites[i] == 0x1FFFFFF8u) g_dome_all = true;
  }
}

void gte_set_projection_correction(int flag) {
  int on = flag ? 1 : 0;
  if (on == g_projection_correction) return;
  g_projection_correction = on;
  pgxp_invalidate_all();
}

int gte_projection_correction() {
  return g_projection_correction;
}

void gte_fov_ratio(int32_t* num, int32_t* den) {
  *num = g_fov_num;
  *den = g_fov_den;
}

void gte_x_squash_ratio(int32_t* num, int32_t* den) {
  *num = g_squash_num;
  *den = g_squash_den;
}

namespace {
void eye_changed() {
  static const int32_t kIdentity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
  g_eye_rotation = g_eye.size != 0 && !std::equal(g_eye.rotation, g_eye.rotation + 9, kIdentity);
  g_eye_any =
      g_eye_rotation || g_eye.override_on || g_eye.translation[0] || g_eye.translation[1] || g_eye.translation[2];
  refresh_plain();
}
}  // namespace

void gte_ws_state_save(GteEyeTransform* out) {
  *out = g_eye;
}

void gte_ws_state_restore(const GteEyeTransform* in) {
  g_eye = *in;
  eye_changed();
}

void gte_ws_state_save2(int32_t out[3]) {
  std::copy(g_eye.translation, g_eye.translation + 3, out);
}

void gte_ws_state_restore2(const int32_t in[3]) {
  std::copy(in, in + 3, g_eye.translation);
  eye_changed();
}

void ws_set_far_threshold(int32_t sz) {
  g_far_threshold = sz;
}

int32_t ws_far_threshold() {
  return g_far_threshold;
}

void ws_set_far_threshold_mode(int32_t on) {
  g_far_mode = on != 0;
}

void ws_far_threshold_stats(GteFarStats* out) {
  *out = g_far_stats;
  if (out->count == 0) out->min_sz = 0;
  g_far_stats = {0x7FFFFFFF, 0, 0, 0};
}

void ws_set_dome(int32_t on, int32_t a, int32_t b) {
  g_dome_on = on != 0;
  if (a > 0 && b > 0 && int64_t(b) * 4 < int64_t(a) * 3) {
    g_dome_num = 3 * a;
    g_dome_den = 4 * b;
  } else {
    g_dome_num = g_dome_den = 1;
  }
  refresh_plain();
}

void gte_dome_ratio(int32_t* num, int32_t* den) {
  *num = g_dome_num;
  *den = g_dome_den;
}

void ws_dome_probe_arm(int32_t on, int32_t min_sz) {
  g_dome_probe_on = on != 0;
  if (min_sz > 0) g_dome_probe_min = min_sz;
  if (g_dome_probe_on) std::fill(g_dome_probe, g_dome_probe + kDomeProbeEntries, GteDomeProbeEntry{});
  refresh_plain();
}

int ws_dome_probe_read(GteDomeProbeEntry* out, int max) {
  int n = 0;
  for (const GteDomeProbeEntry& e : g_dome_probe)
    if (e.count && n < max) out[n++] = e;
  return n;
}

void gte_exact_projection_counts(uint32_t* kept, uint32_t* rejected) {
  *kept = g_exact_kept;
  *rejected = g_exact_rejected;
}

void gte_sync_registers(CpuContext* ctx) {
  uint32_t* d = ctx->gte_data;
  uint32_t* c = ctx->gte_ctrl;
  d[7] &= 0xFFFFu;
  for (int i = 16; i <= 19; ++i) d[i] &= 0xFFFFu;
  for (int i : {1, 3, 5, 8, 9, 10, 11}) d[i] = static_cast<uint32_t>(sext16(d[i]));
  for (int i = 0; i < 31; ++i)
    if (kCtrlHalfMask & (1u << i)) c[i] = static_cast<uint32_t>(sext16(c[i]));
  d[15] = d[14];
  d[28] = d[29] = pack_irgb(sext16(d[9]), sext16(d[10]), sext16(d[11]));
  d[31] = leading_bit_count(d[30]);
}

uint32_t gte_read_data(CpuContext* ctx, uint8_t reg) {
  const uint32_t* d = ctx->gte_data;
  switch (reg) {
    case 1:
    case 3:
    case 5:
    case 8:
    case 9:
    case 10:
    case 11:
      return static_cast<uint32_t>(sext16(d[reg]));
    case 7:
    case 16:
    case 17:
    case 18:
    case 19:
      return d[reg] & 0xFFFFu;
    case 15:
      return d[14];
    case 28:
    case 29:
      return pack_irgb(sext16(d[9]), sext16(d[10]), sext16(d[11]));
    case 31:
      return leading_bit_count(d[30]);
    default:
      return reg < 32 ? d[reg] : 0;
  }
}

uint32_t gte_read_control(CpuContext* ctx, uint8_t reg) {
  if (reg > 31) return 0;
  if (reg < 31 && (kCtrlHalfMask & (1u << reg))) return static_cast<uint32_t>(sext16(ctx->gte_ctrl[reg]));
  return ctx->gte_ctrl[reg];
}

void gte_write_data(CpuContext* ctx, uint8_t reg, uint32_t value) {
  if (reg > 31) return;
  gte_sync_registers(ctx);
  uint32_t* d = ctx->gte_data;
  switch (reg) {
    case 1:
    case 3:
    case 5:
    case 8:
      d[reg] = static_cast<uint32_t>(sext16(value));
      break;
    case 9:
    case 10:
    case 11:
      d[reg] = static_cast<uint32_t>(sext16(value));
      d[28] = d[29] = pack_irgb(sext16(d[9]), sext16(d[10]), sext16(d[11]));
      break;
    case 7:
    case 16:
    case 17:
    case 18:
    case 19:
      d[reg] = value & 0xFFFFu;
      break;
    case 12:
    case 13:
      d[reg] = value;
      break;
    case 14:
      d[14] = d[15] = value;
      break;
    case 15:
      d[12] = d[13];
      d[13] = d[14];
      d[14] = d[15] = value;
      break;
    case 28:
      d[9] = (value & 0x1F) << 7;
      d[10] = ((value >> 5) & 0x1F) << 7;
      d[11] = ((value >> 10) & 0x1F) << 7;
      d[28] = d[29] = value & 0x7FFFu;
      break;
    case 29:
      d[28] = d[29] = pack_irgb(sext16(d[9]), sext16(d[10]), sext16(d[11]));
      break;
    case 30:
      d[30] = value;
      d[31] = leading_bit_count(value);
      break;
    case 31:
      d[31] = leading_bit_count(d[30]);
      break;
    default:
      d[reg] = value;
      break;
  }
  if (reg >= 12 && reg <= 15 && !gte_in_overlay) pgxp_sxy_write(reg, value);
}

void gte_write_control(CpuContext* ctx, uint8_t reg, uint32_t value) {
  if (reg > 31) return;
  gte_sync_registers(ctx);
  uint32_t* c = ctx->gte_ctrl;
  if (reg == 31) {
    uint32_t flag = value & 0x7FFFF000u;
    if (value & kFlagSummaryMask) flag |= 0x80000000u;
    c[31] = flag;
  } else if (kCtrlHalfMask & (1u << reg)) {
    c[reg] = static_cast<uint32_t>(sext16(value));
  } else {
    c[reg] = value;
  }
}

namespace {
// Every command through the unpacked working record, step by step; kept out
// of line so the short ways above pay for none of its set-up.
[[gnu::noinline]] void execute_stepwise(CpuContext* ctx, uint32_t cmd, uint32_t flags) {
  const uint32_t fn = cmd & 0x3Fu;
  uint32_t saved_rt[8];
  int restore = 0;
  if (gte_rtp_hook && (fn == 0x01 || fn == 0x30)) {
    std::copy(ctx->gte_ctrl, ctx->gte_ctrl + 8, saved_rt);
    restore = gte_rtp_hook(ctx, cmd, flags);
  }
  GteWork w;
  unpack(ctx, w);
  w.flag = 0;  // every command starts from a clear FLAG
  w.sh = (cmd & (1u << 19)) ? 12 : 0;
  w.lo = (cmd & (1u << 10)) ? 0 : -0x8000;
  switch (fn) {
    case 0x01:
      rtp(w, 0, true);
      if (!gte_in_overlay) ws_count_gte_vertices(1);
      break;
    case 0x06:
      nclip(w);
      break;
    case 0x0C:
      op(w);
      break;
    case 0x10:
      dpcs_from(w, w.rgbc);
      break;
    case 0x11:
      intpl(w);
      break;
    case 0x12:
      mvmva(w, cmd);
      break;
    case 0x13:
      nc(w, 0, NcKind::Depth);
      break;
    case 0x14: {
      light_colour(w);
      int64_t base[3];
      colour_times_ir_bases(w, base);
      blend(w, base);
      push_rgb(w);
      break;
    }
    case 0x16:
      for (int n = 0; n < 3; ++n) nc(w, n, NcKind::Depth);
      break;
    case 0x1B:
      nc(w, 0, NcKind::Colour);
      break;
    case 0x1C:
      light_colour(w);
      colour_times_ir(w);
      push_rgb(w);
      break;
    case 0x1E:
      nc(w, 0, NcKind::Plain);
      break;
    case 0x20:
      for (int n = 0; n < 3; ++n) nc(w, n, NcKind::Plain);
      break;
    case 0x28:
      sqr(w);
      break;
    case 0x29: {
      int64_t base[3];
      colour_times_ir_bases(w, base);
      blend(w, base);
      push_rgb(w);
      break;
    }
    case 0x2A:
      for (int n = 0; n < 3; ++n) dpcs_from(w, w.rgb[0]);
      break;
    case 0x2D:
      avsz(w, w.zsf3, int64_t(w.sz[1]) + w.sz[2] + w.sz[3]);
      break;
    case 0x2E:
      avsz(w, w.zsf4, int64_t(w.sz[0]) + w.sz[1] + w.sz[2] + w.sz[3]);
      break;
    case 0x30:
      rtp(w, 0, false);
      rtp(w, 1, false);
      rtp(w, 2, true);
      if (!gte_in_overlay) ws_count_gte_vertices(3);
      break;
    case 0x3D:
      gpf(w, false);
      break;
    case 0x3E:
      gpf(w, true);
      break;
    case 0x3F:
      for (int n = 0; n < 3; ++n) nc(w, n, NcKind::Colour);
      break;
    default:
      // A function code with no command: the console runs it without an
      // exception and the program goes on. Nothing changes, FLAG included.
      return;
  }
  if ((fn == 0x01 || fn == 0x30) && !gte_in_overlay && vertex_grid_ready()) record_vertices(ctx, w, fn == 0x30 ? 3 : 1);
  pack(ctx, w);
  if (pgxp_tracking_active) pgxp_gte_doubles_stale(fn);
  if (fn == 0x12 && !gte_in_overlay) pgxp_mvmva_propagate(ctx->gte_data, ctx->gte_ctrl, cmd, w.flag);
  if (restore) std::copy(saved_rt, saved_rt + 8, ctx->gte_ctrl);
  if (flags & 0xFFu) gte_command_wait(ctx, gte_command_cycles(cmd));
}

}  // namespace

namespace {
// The commands' short ways, or else the step-by-step path.
[[gnu::noinline]] void execute_short(CpuContext* ctx, uint32_t cmd, uint32_t flags) {
  const uint32_t fn = cmd & 0x3Fu;
  // The common commands take a short way while nothing beyond the console's
  // arithmetic is asked of them.
  bool done = false;
  const bool wide = !(g_gate & kGateNoWide);
  switch (g_fast_paths ? fn : 0x40u) {
    case 0x01:
    case 0x30:
      if (!g_rtp_plain || g_gte_geometry_watch || gte_rtp_hook) break;
      if (!pgxp_tracking_active) {
        done = fn == 0x30 ? (wide ? rtpt_wide_entry<false>(ctx, cmd) : rtp_quick<3, false>(ctx, cmd)) ||
                                rtp_plain<3, false>(ctx, cmd)
                          : rtp_quick<1, false>(ctx, cmd) || rtp_plain<1, false>(ctx, cmd);
      } else if (!gte_in_overlay && !pgxp_preserve_projection() && !g_projection_correction) {
        // Tracking wants only the plain precise positions.
        done = fn == 0x30 ? (wide ? rtpt_wide_entry<true>(ctx, cmd) : rtp_quick<3, true>(ctx, cmd)) ||
                                rtp_plain<3, true>(ctx, cmd)
                          : rtp_quick<1, true>(ctx, cmd) || rtp_plain<1, true>(ctx, cmd);
      }
      if (done && !gte_in_overlay) ws_count_gte_vertices(fn == 0x30 ? 3 : 1);
      break;
    case 0x13:
      done = nc_plain<1, NcKind::Depth>(ctx, cmd);
      break;
    case 0x16:
      done = (wide && nc_wide_entry<NcKind::Depth>(ctx, cmd)) || nc_plain<3, NcKind::Depth>(ctx, cmd);
      break;
    case 0x1B:
      done = nc_plain<1, NcKind::Colour>(ctx, cmd);
      break;
    case 0x1E:
      done = nc_plain<1, NcKind::Plain>(ctx, cmd);
      break;
    case 0x20:
      done = (wide && nc_wide_entry<NcKind::Plain>(ctx, cmd)) || nc_plain<3, NcKind::Plain>(ctx, cmd);
      break;
    case 0x3F:
      done = (wide && nc_wide_entry<NcKind::Colour>(ctx, cmd)) || nc_plain<3, NcKind::Colour>(ctx, cmd);
      break;
    default:
      break;
  }
  if (done) {
    if (pgxp_tracking_active) pgxp_gte_doubles_stale(fn);
    if (flags & 0xFFu) gte_command_wait(ctx, gte_command_cycles(cmd));
    return;
  }
  execute_stepwise(ctx, cmd, flags);
}
}  // namespace

// RTPT and NCDT, the commands games issue most, go straight to their wide ways
// while nothing else is asked of them.
void gte_execute(CpuContext* ctx, uint32_t cmd, uint32_t flags) {
  const uint32_t fn = cmd & 0x3Fu;
  if (fn == 0x30) {
    if (__builtin_expect((g_gate_rtpt | static_cast<uint32_t>(pgxp_tracking_active)) == 0 && !gte_rtp_hook, 1))
      return cmd & (1u << 19) ? rtpt_command<true>(ctx, cmd, flags) : rtpt_command<false>(ctx, cmd, flags);
  } else if (fn == 0x16) {
    if (__builtin_expect((g_gate | static_cast<uint32_t>(pgxp_tracking_active)) == 0, 1))
      return ncdt_command(ctx, cmd, flags);
  }
  execute_short(ctx, cmd, flags);
}

void gte_command(CpuContext* ctx, uint32_t command) {
  gte_execute(ctx, command, 1);
}

void gte_state_loaded(CpuContext* ctx) {
  gte_sync_registers(ctx);
  pgxp_invalidate_all();
  gte_geometry_invalidate();
}

int pgxp_overlay_enter() {
  if (gte_in_overlay) return 0;
  gte_in_overlay = 1;
  set_gate(kGateOverlay, true);
  pgxp_suspend();
  return 1;
}

void pgxp_overlay_leave() {
  if (gte_in_overlay != 1) return;
  pgxp_resume();
  gte_in_overlay = 0;
  set_gate(kGateOverlay, false);
}

int nclip_sign_for_site(int32_t mac0, uint32_t site) {
  const NclipRecord& r = g_nclip_latest;
  const bool matched = r.valid && r.mac0 == mac0;
  const int sign = g_nclip_exact_mode && matched ? r.sign : sign_of(mac0);
  if (!gte_in_overlay && !gte_geometry_suspended()) {
    if (NclipStat* e = nclip_stat(g_nclip_sites, site)) {
      ++e->count;
      if (sign != sign_of(mac0)) ++e->changed;
      if (!matched) ++e->other;
      e->frame = frame_now();
    }
  }
  return sign;
}

namespace {
int precise_sign_of(const NclipRecord& r, int32_t mac0, int32_t* sign) {
  if (!r.valid || !r.trusted || r.mac0 != mac0 || r.epoch != gte_geometry_epoch() || gte_in_overlay ||
      gte_geometry_suspended())
    return 0;
  *sign = r.sign;
  return 1;
}
}  // namespace

int nclip_precise_sign(int32_t mac0, int32_t* sign) {
  return precise_sign_of(g_nclip_latest, mac0, sign);
}

int nclip_precise_sign_prev(int32_t mac0, int32_t* sign) {
  return precise_sign_of(g_nclip_prev, mac0, sign);
}

void nclip_invalidate_records() {
  g_nclip_latest.valid = g_nclip_prev.valid = false;
}

namespace {
int used_stats(const NclipStat* table, NclipStat* out, int max) {
  int n = 0;
  for (int i = 0; i < 256; ++i)
    if (table[i].key && n < max) out[n++] = table[i];
  return n;
}
}  // namespace

int nclip_stats_funcs(NclipStat* out, int max) {
  return used_stats(g_nclip_funcs, out, max);
}

int nclip_stats_sites(NclipStat* out, int max) {
  return used_stats(g_nclip_sites, out, max);
}

void nclip_stats_counts(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements) {
  if (hits) *hits = g_nclip_hits;
  if (fallbacks) *fallbacks = g_nclip_fallbacks;
  if (disagreements) *disagreements = g_nclip_disagreements;
}

void nclip_stats_reset() {
  std::fill(g_nclip_funcs, g_nclip_funcs + 256, NclipStat{});
  std::fill(g_nclip_sites, g_nclip_sites + 256, NclipStat{});
  g_nclip_drops = 0;
  g_nclip_hits = g_nclip_fallbacks = g_nclip_disagreements = 0;
}

void nclip_set_exact(int on) {
  g_nclip_exact_mode = on != 0;
}

int nclip_exact() {
  return g_nclip_exact_mode ? 1 : 0;
}
