// The software rasterizer. Every primitive is drawn once per target: the native
// VRAM image, the high-resolution copy (internal scale 2..4) and the bound wide
// target. Inner loops are specialised per primitive kind: edges step in 32.32
// fixed point, attributes are set up once per row, and spans are worked four
// or eight pixels at a time with SSE2 (SSSE3 byte shuffles where present),
// only the texel loads staying scalar.
#include "gpu/soft_raster.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gpu/vram_display.h"
#include "gpu/widescreen.h"

namespace {

struct SoftState {
  uint16_t* vram = nullptr;
  int area_l = 0, area_t = 0, area_r = 1023, area_b = 511;
  int semi_enabled = 0, semi_mode = 0;
  int set_mask = 0, check_mask = 0;
  uint8_t win_mask_x = 0, win_mask_y = 0, win_off_x = 0, win_off_y = 0;
  uint8_t mod_r = 16, mod_g = 16, mod_b = 16;
  int mod_raw = 0;
  int filter_requested = 0, filter_effective = 0;
  int shadow = 0;
  int precise = 0;
  int32_t px[3] = {}, py[3] = {};
  int perspective = 0;
  float pw[3] = {};
  uint32_t perspective_count = 0;
  TexelBox limits{0, 0, 255, 255};
  int scale = 1;
  uint16_t* hires = nullptr;
  int hires_w = 1024, hires_h = 512;
  int wide_w = 0, wide_m = 0;
  uint16_t* wide_buf[4] = {};
  int wide_tag[4] = {-1, -1, -1, -1};
  uint16_t* bound = nullptr;
  int bound_x = 0;
  int view_enabled = 0, view_offset = 0, view_l = 0, view_r = 0;
};

SoftState S;

struct RasterTarget {
  uint16_t* px;
  int width, height, scale;
  int clip_l, clip_t, clip_r, clip_b;
  bool native;
  // The columns [row_first, row_end) a triangle row may draw.
  int row_first() const { return std::max(clip_l, 0); }
  int row_end() const { return std::min(clip_r + 1, width); }
};

// Blend equations per 5-bit channel; the result has bit 15 clear. The three
// channels are spread over a 32-bit word (red at bit 0, blue at bit 10, green
// at bit 21) so that each has guard bits above it: one add or subtract works
// on all three, and the guard bits give each channel's overflow or sign for
// the clamps.
inline uint32_t spread_channels(uint32_t c) {
  return (c & 0x7C1F) | ((c & 0x03E0) << 16);
}
inline uint16_t gather_channels(uint32_t x) {
  return static_cast<uint16_t>((x & 0x7C1F) | ((x >> 16) & 0x03E0));
}
constexpr uint32_t kChannelCarry = (1u << 5) | (1u << 15) | (1u << 26);

inline uint16_t blend_pixel(uint16_t back, uint16_t front, int mode) {
  const uint32_t b = spread_channels(back);
  switch (mode & 3) {
    case 0:
      return gather_channels((b + spread_channels(front)) >> 1);
    case 1: {
      const uint32_t sum = b + spread_channels(front), over = sum & kChannelCarry;
      return gather_channels(sum | (over - (over >> 5)));
    }
    case 2: {
      const uint32_t diff = (b | kChannelCarry) - spread_channels(front), keep = diff & kChannelCarry;
      return gather_channels(diff & (keep - (keep >> 5)));
    }
    default: {
      const uint32_t sum = b + spread_channels((front & 0x739Cu) >> 2), over = sum & kChannelCarry;
      return gather_channels(sum | (over - (over >> 5)));
    }
  }
}

// Pixel write rules shared by every primitive that draws with state.
struct PixelWriter {
  uint16_t set_bits;
  bool check;
  int mode;

  static PixelWriter current() {
    return PixelWriter{static_cast<uint16_t>(S.set_mask ? 0x8000 : 0), S.check_mask != 0, S.semi_mode};
  }
  inline void put(uint16_t* p, uint16_t c, bool blend) const {
    uint16_t back = *p;
    if (check && (back & 0x8000)) return;
    if (blend) c = blend_pixel(back, c, mode);
    *p = static_cast<uint16_t>((c & 0x7FFF) | set_bits);
  }
  // A textured pixel keeps its texel's bit 15 (c carries it) beside the
  // set-mask bit, blended or not.
  inline void put_texel(uint16_t* p, uint16_t c, bool blend) const {
    uint16_t back = *p;
    if (check && (back & 0x8000)) return;
    const uint16_t out = blend ? blend_pixel(back, c, mode) : c;
    *p = static_cast<uint16_t>((out & 0x7FFF) | (c & 0x8000) | set_bits);
  }
};

// Stores one colour over n pixels: eight at a time, the last eight
// overlapping the ones before (the same value), so short runs need no loop
// tail.
inline void fill_span(uint16_t* p, int n, uint16_t c) {
  if (n >= 8) {
    const __m128i v = _mm_set1_epi16(static_cast<short>(c));
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
    if (i < n) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 8), v);
  } else if (n >= 4) {
    const __m128i v = _mm_set1_epi16(static_cast<short>(c));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + n - 4), v);
  } else {
    for (int i = 0; i < n; ++i) p[i] = c;
  }
}

inline int64_t rnd16(int64_t p) {
  return p >= 0 ? (p + 0x8000) >> 16 : -((0x8000 - p) >> 16);
}

// ---------------------------------------------------------------------------
// Texturing

struct TexSource {
  const uint16_t* vram;
  int base_x, base_y;
  const uint16_t* clut_row;
  int clut_x;
  int depth;  // 0 4-bit, 1 8-bit, 2 direct
  int and_u, or_u, and_v, or_v;
  bool window;  // a texture window is set
  // The palette: straight from VRAM, or a copy when it wraps at column 1023.
  const uint16_t* clut;
  uint16_t clut_copy[256];

  TexSource(uint16_t page, uint16_t cx, uint16_t cy) {
    vram = S.vram;
    base_x = (page & 15) * 64;
    base_y = (page & 16) * 16;
    clut_row = S.vram + (cy & 511) * 1024;
    clut_x = cx;
    depth = (page & 0x100) ? 2 : ((page >> 7) & 1);
    const int entries = depth == 2 ? 0 : (depth == 1 ? 256 : 16);
    if (cx + entries <= 1024) {
      clut = clut_row + cx;
    } else {
      for (int i = 0; i < entries; ++i) clut_copy[i] = clut_row[(cx + i) & 1023];
      clut = clut_copy;
    }
    window = S.win_mask_x || S.win_mask_y;
    if (window) {
      and_u = ~(S.win_mask_x * 8);
      or_u = (S.win_off_x & S.win_mask_x) * 8;
      and_v = ~(S.win_mask_y * 8);
      or_v = (S.win_off_y & S.win_mask_y) * 8;
    } else {
      and_u = and_v = ~0;
      or_u = or_v = 0;
    }
  }

  inline int wu(int u) const { return (u & and_u) | or_u; }
  inline const uint16_t* row_of(int v) const { return vram + ((base_y + ((v & and_v) | or_v)) & 511) * 1024; }
  // Specialised forms: D & 3 is the depth, D & 4 set when a window applies.
  template <int D>
  inline int wu_t(int u) const {
    if constexpr ((D & 4) != 0) return wu(u);
    return u;
  }
  template <int D>
  inline const uint16_t* row_t(int v) const {
    if constexpr ((D & 4) != 0) return row_of(v);
    return vram + ((base_y + v) & 511) * 1024;
  }
  // Texel at windowed u of a texture row.
  template <int D>
  inline uint16_t sample(const uint16_t* row, int u) const {
    if constexpr ((D & 3) == 2) {
      return row[(base_x + u) & 1023];
    } else if constexpr ((D & 3) == 1) {
      return clut[(row[(base_x + (u >> 1)) & 1023] >> ((u & 1) << 3)) & 0xFF];
    } else {
      return clut[(row[(base_x + (u >> 2)) & 1023] >> ((u & 3) << 2)) & 15];
    }
  }
  template <int D>
  inline uint16_t fetch_t(int u, int v) const {
    return sample<D>(row_t<D>(v), wu_t<D>(u));
  }

  // One texel read straight from VRAM, palette included (never the copy), so
  // that a primitive drawing over its own palette sees the entries it wrote.
  inline uint16_t fetch(int u, int v) const {
    u = (u & and_u) | or_u;
    v = (v & and_v) | or_v;
    const uint16_t* row = vram + ((base_y + v) & 511) * 1024;
    switch (depth) {
      case 2:
        return row[(base_x + u) & 1023];
      case 1: {
        return clut_row[(clut_x + ((row[(base_x + u / 2) & 1023] >> ((u & 1) * 8)) & 0xFF)) & 1023];
      }
      default: {
        return clut_row[(clut_x + ((row[(base_x + u / 4) & 1023] >> ((u & 3) * 4)) & 15)) & 1023];
      }
    }
  }

  // Whether any texel or palette entry this source can read lies in VRAM
  // columns x0..x1 and rows y0..y1. A primitive drawing there may sample
  // pixels it has just drawn itself; only the pixel-by-pixel order, which
  // reads each texel after every earlier pixel is written, gets that right.
  bool reads_inside(int x0, int x1, int y0, int y1) const {
    // Whether a .. a + n - 1 meets lo .. hi, both taken modulo m (a power of
    // two): one of the two starts lies inside the other range.
    auto meets = [](int a, int n, int lo, int hi, int m) {
      return static_cast<unsigned>((lo - a) & (m - 1)) < static_cast<unsigned>(n) ||
             static_cast<unsigned>((a - lo) & (m - 1)) <= static_cast<unsigned>(hi - lo);
    };
    if (y0 > y1) return false;
    if (meets(base_y, 256, y0, y1, 512) && meets(base_x, 64 << depth, x0, x1, 1024)) return true;
    const int cy = static_cast<int>((clut_row - vram) / 1024);
    return depth != 2 && cy >= y0 && cy <= y1 && meets(clut_x & 1023, depth == 1 ? 256 : 16, x0, x1, 1024);
  }

  uint16_t bilinear(float u, float v) const {
    float fu0 = std::floor(u), fv0 = std::floor(v);
    int iu = static_cast<int>(fu0), iv = static_cast<int>(fv0);
    int fu = static_cast<int>((u - fu0) * 256.0f), fv = static_cast<int>((v - fv0) * 256.0f);
    bool window_off = !(S.win_mask_x || S.win_mask_y);
    auto clamp_u = [&](int a) {
      return window_off ? std::clamp(a, S.limits.umin, std::max(S.limits.umin, S.limits.umax)) : a;
    };
    auto clamp_v = [&](int a) {
      return window_off ? std::clamp(a, S.limits.vmin, std::max(S.limits.vmin, S.limits.vmax)) : a;
    };
    int bu = clamp_u(iu & 0xFF), bv = clamp_v(iv & 0xFF);
    uint16_t base = fetch(bu, bv);
    if (base == 0) return 0;
    int nu = fu < 128 ? (((iu & 0xFF) - 1) & 0xFF) : (((iu & 0xFF) + 1) & 0xFF);
    int nv = fv < 128 ? (((iv & 0xFF) - 1) & 0xFF) : (((iv & 0xFF) + 1) & 0xFF);
    nu = clamp_u(nu);
    nv = clamp_v(nv);
    uint16_t taps[4] = {base, fetch(nu, bv), fetch(bu, nv), fetch(nu, nv)};
    int gu = std::min(std::abs(fu - 128), 128), gv = std::min(std::abs(fv - 128), 128);
    int weights[4] = {(256 - gu) * (256 - gv), gu * (256 - gv), (256 - gu) * gv, gu * gv};
    int total = 0, masked = 0, r = 0, g = 0, b = 0;
    for (int k = 0; k < 4; ++k) {
      if (taps[k] == 0) weights[k] = 0;
      total += weights[k];
      if (taps[k] & 0x8000) masked += weights[k];
      r += weights[k] * (taps[k] & 31);
      g += weights[k] * ((taps[k] >> 5) & 31);
      b += weights[k] * ((taps[k] >> 10) & 31);
    }
    if (total == 0) return 0;
    uint16_t out = static_cast<uint16_t>((r / total) | (g / total) << 5 | (b / total) << 10);
    if (2 * masked >= total) out |= 0x8000;
    return out;
  }
};

// min((factor * channel) >> 4, 31) for 5-bit factors and channels.
struct ModLut {
  uint8_t v[32][32];
  constexpr ModLut() : v() {
    for (int f = 0; f < 32; ++f)
      for (int c = 0; c < 32; ++c) v[f][c] = static_cast<uint8_t>((f * c) >> 4 > 31 ? 31 : (f * c) >> 4);
  }
};
constexpr ModLut kModLut;

inline uint16_t modulate_lut(uint16_t texel, int fr, int fg, int fb) {
  return static_cast<uint16_t>(kModLut.v[fr][texel & 31] | kModLut.v[fg][(texel >> 5) & 31] << 5 |
                               kModLut.v[fb][(texel >> 10) & 31] << 10 | (texel & 0x8000));
}

inline uint16_t modulate(uint16_t texel, int fr, int fg, int fb) {
  int r = std::min((fr * (texel & 31)) >> 4, 31);
  int g = std::min((fg * ((texel >> 5) & 31)) >> 4, 31);
  int b = std::min((fb * ((texel >> 10) & 31)) >> 4, 31);
  return static_cast<uint16_t>(r | g << 5 | b << 10 | (texel & 0x8000));
}

inline uint16_t modulate_shaded(uint16_t texel, int cr, int cg, int cb) {
  int pr = cr * (texel & 31), pg = cg * ((texel >> 5) & 31), pb = cb * ((texel >> 10) & 31);
  int r = pr < 496 ? pr >> 4 : 31, g = pg < 496 ? pg >> 4 : 31, b = pb < 496 ? pb >> 4 : 31;
  return static_cast<uint16_t>(r | g << 5 | b << 10 | (texel & 0x8000));
}

// ---------------------------------------------------------------------------
// Targets

int backdrop_stretch(int x, bool& applies) {
  applies = false;
  int N = S.wide_w - 2 * S.wide_m;
  if (!g_ws_backdrop_stretch_on || S.wide_w <= 0 || N <= 0 || !ws_primitive_ring_flags()) return x;
  applies = true;
  float factor = g_ws_backdrop_stretch_pct > 0 ? static_cast<float>(g_ws_backdrop_stretch_pct) / 100.0f
                                               : static_cast<float>(S.wide_w) / static_cast<float>(N);
  float centre = static_cast<float>(S.bound_x) + static_cast<float>(N) * 0.5f;
  float xp = (static_cast<float>(x) - centre) * factor + centre;
  return xp >= 0 ? static_cast<int>(xp + 0.5f) : static_cast<int>(xp - 0.5f);
}

inline int wide_base() {
  return S.view_offset + S.wide_m - S.bound_x;
}

RasterTarget native_target() {
  return RasterTarget{S.vram, 1024, 512, 1, S.area_l, S.area_t, S.area_r, S.area_b, true};
}

RasterTarget hires_target() {
  int s = S.scale;
  return RasterTarget{
      S.hires, S.hires_w, S.hires_h, s, s * S.area_l, s * S.area_t, s * S.area_r + s - 1, s * S.area_b + s - 1, false};
}

RasterTarget wide_target() {
  int s = S.scale;
  int L = S.view_enabled ? S.view_l : 0, R = S.view_enabled ? S.view_r : 0;
  return RasterTarget{
      S.bound, S.wide_w * s, 512 * s, s, s * L, s * S.area_t, s * (S.wide_w - R) - 1, s * S.area_b + s - 1, false};
}

// ---------------------------------------------------------------------------
// Triangles

enum TriKind { TRI_FLAT, TRI_SHADED, TRI_TEXTURED, TRI_SHADED_TEXTURED };

struct TriVertex {
  int x, y;
  float u, v;
  int c[3];  // 5-bit channels (shaded) or 5-bit channels of the 24-bit colour (shaded textured)
};

struct TriParams {
  uint16_t flat_colour;
  const TexSource* tex;
  bool raw;
  int fr, fg, fb;  // modulation factors
  bool perspective;
  float q[3];
  bool filter;
  // Samples texels it may itself draw over: pixel by pixel, in order.
  bool exact_order;
};

struct Edge {
  int64_t pos;  // 32.32 column at the current row
  int64_t step;
};

// 1.0 / n for span widths.
struct Reciprocals {
  double v[8192];
  Reciprocals() {
    v[0] = 0.0;
    for (int i = 1; i < 8192; ++i) v[i] = 1.0 / static_cast<double>(i);
  }
};
const Reciprocals kReciprocals;

inline double reciprocal(int n) {
  return n < 8192 ? kReciprocals.v[n] : 1.0 / static_cast<double>(n);
}

// n / d truncated toward zero, exactly, for |n| < 2^52 and 0 < d < 2^20: a
// double product with the reciprocal (or a division for large d) lands
// within one of the quotient, and one correction step makes it exact;
// cheaper than a 64-bit divide.
inline int64_t div_trunc(int64_t n, int64_t d) {
  int64_t q = static_cast<int64_t>(static_cast<double>(n) * reciprocal(static_cast<int>(d)));
  int64_t r = n - q * d;
  if (n >= 0) {
    if (r < 0)
      --q;
    else if (r >= d)
      ++q;
  } else {
    if (r > 0)
      ++q;
    else if (r <= -d)
      --q;
  }
  return q;
}

[[gnu::always_inline]] inline Edge make_edge(int xa, int ya, int xb, int yb, int y_first) {
  int64_t dx = xb - xa, dy = yb - ya;
  Edge e{};
  if (dy <= 0) return e;
  int64_t bias = dx > 0 ? dy - 1 : (dx < 0 ? -(dy - 1) : 0);
  e.step = div_trunc(dx * (int64_t(1) << 32) + bias, dy);
  e.pos = (int64_t(xa) << 32) + 0xFFFFF800LL + e.step * (y_first - ya);
  return e;
}

// The rows of a triangle whose vertices are sorted by y: the long edge A-C
// against A-B above B's row and B-C from there, each row's span clipped to
// [clip_l, clip_r). The reciprocals give a row's fraction along each edge:
// fractions a / b of small integers are taken as float(a * (1.0 / b)) in
// double precision, the same float as the division (a quotient of integers
// below 2^13 never lies close enough to a float rounding boundary for the
// double error to matter), without a division per row or pixel.
struct TriRows {
  const TriVertex& B;
  const TriVertex& C;
  Edge long_edge, short_edge;
  bool upper;
  double r_long, r_top, r_bottom;

  [[gnu::always_inline]] TriRows(const TriVertex& A, const TriVertex& b, const TriVertex& c, int y_start)
      : B(b),
        C(c),
        long_edge(make_edge(A.x, A.y, c.x, c.y, y_start)),
        short_edge(y_start < b.y ? make_edge(A.x, A.y, b.x, b.y, y_start) : make_edge(b.x, b.y, c.x, c.y, y_start)),
        upper(y_start < b.y),
        r_long(reciprocal(c.y - A.y)),
        r_top(reciprocal(std::max(b.y - A.y, 1))),
        r_bottom(reciprocal(std::max(c.y - b.y, 1))) {}

  // Steps to row y (rows are visited in order); false when its clipped span
  // [xs, xe) is empty. left and right are the unclipped ends; long_left says
  // the long edge is the left one.
  [[gnu::always_inline]] bool span(int y, int clip_l, int clip_r, int& xs, int& xe, int& left, int& right,
                                   bool& long_left) {
    if (upper && y >= B.y) {
      upper = false;
      short_edge = make_edge(B.x, B.y, C.x, C.y, y);
    }
    const int a = static_cast<int>(long_edge.pos >> 32);
    const int b = static_cast<int>(short_edge.pos >> 32);
    long_edge.pos += long_edge.step;
    short_edge.pos += short_edge.step;
    long_left = a <= b;
    left = std::min(a, b);
    right = std::max(a, b);
    xs = std::max(left, clip_l);
    xe = std::min(right, clip_r);
    return xs < xe;
  }
};

// Per-row attribute values at one side of the span.
struct SideAttr {
  float u, v, q, qu, qv;
  float c[3];
};

// The pixel write for four pixels in the low 16-bit lanes: colours c, a lane
// mask of pixels to draw (0xFFFF) and a lane mask of those that blend. Check
// mask, blending and set mask as in PixelWriter::put, for a full group only.
inline __m128i blend4(__m128i back, __m128i front, int mode) {
  if ((mode & 3) == 0) {
    // (B + F) >> 1 per channel as (B & F) + ((B ^ F) >> 1), with each
    // channel's low bit dropped before the shift so that nothing moves into
    // the channel below; bit 15 is cleared.
    const __m128i both = _mm_and_si128(_mm_and_si128(back, front), _mm_set1_epi16(0x7FFF));
    const __m128i half = _mm_srli_epi16(_mm_and_si128(_mm_xor_si128(back, front), _mm_set1_epi16(0x7BDE)), 1);
    return _mm_add_epi16(both, half);
  }
  const __m128i m = _mm_set1_epi16(31);
  const __m128i br = _mm_and_si128(back, m), bg = _mm_and_si128(_mm_srli_epi16(back, 5), m),
                bb = _mm_and_si128(_mm_srli_epi16(back, 10), m);
  __m128i fr = _mm_and_si128(front, m), fg = _mm_and_si128(_mm_srli_epi16(front, 5), m),
          fb = _mm_and_si128(_mm_srli_epi16(front, 10), m);
  __m128i r, g, b;
  switch (mode & 3) {
    case 2:
      r = _mm_subs_epu16(br, fr);
      g = _mm_subs_epu16(bg, fg);
      b = _mm_subs_epu16(bb, fb);
      break;
    case 3:
      fr = _mm_srli_epi16(fr, 2);
      fg = _mm_srli_epi16(fg, 2);
      fb = _mm_srli_epi16(fb, 2);
      [[fallthrough]];
    default:
      r = _mm_min_epi16(_mm_add_epi16(br, fr), m);
      g = _mm_min_epi16(_mm_add_epi16(bg, fg), m);
      b = _mm_min_epi16(_mm_add_epi16(bb, fb), m);
      break;
  }
  return _mm_or_si128(_mm_or_si128(r, _mm_slli_epi16(g, 5)), _mm_slli_epi16(b, 10));
}

// The pixels that result from writing colours c over old, lane by lane;
// keep15 holds the bit 15 each lane keeps from its texel (zero untextured).
inline __m128i write_rule(__m128i old, __m128i c, __m128i draw, __m128i blend, const PixelWriter& W,
                          __m128i keep15 = _mm_setzero_si128()) {
  const __m128i bit15 = _mm_set1_epi16(static_cast<short>(0x8000));
  if (W.check) draw = _mm_andnot_si128(_mm_cmpeq_epi16(_mm_and_si128(old, bit15), bit15), draw);
  c = _mm_or_si128(_mm_and_si128(blend, blend4(old, c, W.mode)), _mm_andnot_si128(blend, c));
  c = _mm_or_si128(_mm_or_si128(_mm_andnot_si128(bit15, c), _mm_and_si128(keep15, bit15)),
                   _mm_set1_epi16(static_cast<short>(W.set_bits)));
  return _mm_or_si128(_mm_and_si128(draw, c), _mm_andnot_si128(draw, old));
}

inline void put4(uint16_t* out, __m128i c, __m128i draw, __m128i blend, const PixelWriter& W,
                 __m128i keep15 = _mm_setzero_si128()) {
  const __m128i old = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), write_rule(old, c, draw, blend, W, keep15));
}

// One colour over n pixels under the mask test and blending: four pixels per
// step with the rules of PixelWriter::put, the last few one by one.
inline void put_span(uint16_t* p, int n, uint16_t c, const PixelWriter& W, bool blend) {
  const __m128i colour = _mm_set1_epi16(static_cast<short>(c)), all = _mm_set1_epi16(-1);
  const __m128i blended = blend ? all : _mm_setzero_si128();
  int i = 0;
  for (; i + 4 <= n; i += 4) put4(p + i, colour, all, blended, W);
  for (; i < n; ++i) W.put(p + i, c, blend);
}

// The vector forms of a primitive's texture source, modulation factors and
// set-mask bit, made once per triangle rather than once per row.
struct SpanConsts {
  __m128i base_x, base_y, set_bits, frg, fb, and_u, or_u, and_v, or_v;
  SpanConsts(const TexSource* tex, const TriParams& P, const PixelWriter& W) {
    base_x = _mm_set1_epi32(tex ? tex->base_x : 0);
    base_y = _mm_set1_epi32(tex ? tex->base_y : 0);
    and_u = _mm_set1_epi32(tex ? tex->and_u : ~0);
    or_u = _mm_set1_epi32(tex ? tex->or_u : 0);
    and_v = _mm_set1_epi32(tex ? tex->and_v : ~0);
    or_v = _mm_set1_epi32(tex ? tex->or_v : 0);
    set_bits = _mm_set1_epi16(static_cast<short>(W.set_bits));
    frg = _mm_setr_epi16(static_cast<short>(P.fr), static_cast<short>(P.fr), static_cast<short>(P.fr),
                         static_cast<short>(P.fr), static_cast<short>(P.fg), static_cast<short>(P.fg),
                         static_cast<short>(P.fg), static_cast<short>(P.fg));
    fb = _mm_set1_epi16(static_cast<short>(P.fb));
  }
};

// The fractions of the first four pixels of a span, x - left = k .. k + 3, as
// doubles.
inline void span_steps(int k, __m128d& k01, __m128d& k23) {
  k01 = _mm_add_pd(_mm_set1_pd(static_cast<double>(k)), _mm_setr_pd(0.0, 1.0));
  k23 = _mm_add_pd(_mm_set1_pd(static_cast<double>(k)), _mm_setr_pd(2.0, 3.0));
}

// Plain texturing of one span (no filter, no perspective), four pixels per
// step with SSE2: the fractions, coordinates and colours of four pixels come
// from one set of vector operations with exactly the scalar rounding (f is
// float(double(x - left) * (1 / width)), then one float multiply and one add
// per attribute, truncated toward zero), the texel addresses are formed in
// vector lanes, only the four texel loads are scalar, and modulation, the
// transparent-texel test and the store are vector operations again.
// The attributes of one side of a row in two vectors: u, v, red, green and
// blue, zero.
template <TriKind K, int D, bool kMod, bool kSimple>
inline void plain_textured_span(uint16_t* row, int xs, int xe, int left, double inv_w, __m128 l1, __m128 d1, __m128 l2,
                                __m128 d2, const TexSource& tex, const SpanConsts& vc, const PixelWriter& W,
                                bool blend_all) {
  constexpr bool kShadeMod = kMod && K == TRI_SHADED_TEXTURED;
  const __m128 lu = _mm_shuffle_ps(l1, l1, 0x00), lv = _mm_shuffle_ps(l1, l1, 0x55);
  const __m128 du = _mm_shuffle_ps(d1, d1, 0x00), dv = _mm_shuffle_ps(d1, d1, 0x55);
  const __m128d iw = _mm_set1_pd(inv_w);
  const __m128i byte_mask = _mm_set1_epi32(0xFF);
  const __m128i col_mask = _mm_set1_epi32(1023), row_mask = _mm_set1_epi32(511);
  const __m128i ch_mask = _mm_set1_epi16(31), zero = _mm_setzero_si128();
  const __m128i low15 = _mm_set1_epi16(0x7FFF);
  __m128 lc0, lc1, lc2, dc0, dc1, dc2;
  if constexpr (kShadeMod) {
    lc0 = _mm_shuffle_ps(l1, l1, 0xAA);
    lc1 = _mm_shuffle_ps(l1, l1, 0xFF);
    lc2 = _mm_shuffle_ps(l2, l2, 0x00);
    dc0 = _mm_shuffle_ps(d1, d1, 0xAA);
    dc1 = _mm_shuffle_ps(d1, d1, 0xFF);
    dc2 = _mm_shuffle_ps(d2, d2, 0x00);
  }
  __m128d k01, k23;
  span_steps(xs - left, k01, k23);
  const __m128d four = _mm_set1_pd(4.0);
  alignas(16) int32_t addr[4], shift[4];
  alignas(16) uint16_t colour[8], texels[8];
  // The pixel stores below could alias the source's fields as far as the
  // compiler knows: the two pointers are read once.
  const uint16_t* const vram = tex.vram;
  const uint16_t* const clut = tex.clut;
  for (int x0 = xs; x0 < xe; x0 += 4) {
    const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(k01, iw)), _mm_cvtpd_ps(_mm_mul_pd(k23, iw)));
    k01 = _mm_add_pd(k01, four);
    k23 = _mm_add_pd(k23, four);
    __m128i iu = _mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(lu, _mm_mul_ps(f, du))), byte_mask);
    __m128i iv = _mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(lv, _mm_mul_ps(f, dv))), byte_mask);
    if constexpr ((D & 4) != 0) {
      iu = _mm_or_si128(_mm_and_si128(iu, vc.and_u), vc.or_u);
      iv = _mm_or_si128(_mm_and_si128(iv, vc.and_v), vc.or_v);
    }
    const __m128i rowoff = _mm_slli_epi32(_mm_and_si128(_mm_add_epi32(iv, vc.base_y), row_mask), 10);
    __m128i col;
    if constexpr ((D & 3) == 2) {
      col = iu;
    } else if constexpr ((D & 3) == 1) {
      col = _mm_srli_epi32(iu, 1);
      _mm_store_si128(reinterpret_cast<__m128i*>(shift), _mm_slli_epi32(_mm_and_si128(iu, _mm_set1_epi32(1)), 3));
    } else {
      col = _mm_srli_epi32(iu, 2);
      _mm_store_si128(reinterpret_cast<__m128i*>(shift), _mm_slli_epi32(_mm_and_si128(iu, _mm_set1_epi32(3)), 2));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(addr),
                    _mm_or_si128(rowoff, _mm_and_si128(_mm_add_epi32(col, vc.base_x), col_mask)));
    const int n = std::min(4, xe - x0);
    // Each texel goes straight into its lane.
    // Addresses and shifts are never negative: unsigned, they index without
    // a sign extension.
    auto texel = [&](int k) -> int {
      const uint32_t a = static_cast<uint32_t>(addr[k]), sh = static_cast<uint32_t>(shift[k]);
      if constexpr ((D & 3) == 2)
        return vram[a];
      else if constexpr ((D & 3) == 1)
        return clut[(vram[a] >> sh) & 0xFF];
      else
        return clut[(vram[a] >> sh) & 15];
    };
    __m128i t = _mm_cvtsi32_si128(texel(0));
    t = _mm_insert_epi16(t, texel(1), 1);
    t = _mm_insert_epi16(t, texel(2), 2);
    t = _mm_insert_epi16(t, texel(3), 3);
    __m128i c = t;
    if constexpr (kMod) {
      __m128i crg = vc.frg, cb = vc.fb;
      if constexpr (kShadeMod) {
        const __m128i r = _mm_cvttps_epi32(_mm_add_ps(lc0, _mm_mul_ps(f, dc0)));
        const __m128i g = _mm_cvttps_epi32(_mm_add_ps(lc1, _mm_mul_ps(f, dc1)));
        const __m128i b = _mm_cvttps_epi32(_mm_add_ps(lc2, _mm_mul_ps(f, dc2)));
        crg = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(r, g), zero), ch_mask);
        cb = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(b, b), zero), ch_mask);
      }
      // Channel products stay below 32 * 32, so 16-bit lanes hold them.
      const __m128i trg = _mm_unpacklo_epi64(_mm_and_si128(t, ch_mask), _mm_and_si128(_mm_srli_epi16(t, 5), ch_mask));
      const __m128i tb = _mm_and_si128(_mm_srli_epi16(t, 10), ch_mask);
      const __m128i mrg = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(trg, crg), 4), ch_mask);
      const __m128i mb = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(tb, cb), 4), ch_mask);
      c = _mm_or_si128(_mm_or_si128(mrg, _mm_slli_epi16(_mm_srli_si128(mrg, 8), 5)), _mm_slli_epi16(mb, 10));
    }
    uint16_t* out = row + x0;
    if constexpr (kSimple) {
      // The stored pixel takes bit 15 from its texel (a modulated colour is
      // made of its three channels only).
      c = _mm_or_si128(_mm_or_si128(_mm_and_si128(c, low15), _mm_andnot_si128(low15, t)), vc.set_bits);
      if (n == 4) {
        const __m128i keep = _mm_cmpeq_epi16(t, zero);
        const __m128i old = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_and_si128(keep, old), _mm_andnot_si128(keep, c)));
        continue;
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(colour), c);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(texels), t);
      for (int k = 0; k < n; ++k)
        if (texels[k] != 0) out[k] = colour[k];
    } else {
      if (n == 4) {
        const __m128i draw = _mm_xor_si128(_mm_cmpeq_epi16(t, zero), _mm_set1_epi16(-1));
        const __m128i blend = blend_all ? _mm_srai_epi16(t, 15) : zero;
        put4(out, c, draw, blend, W, t);
        continue;
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(colour), c);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(texels), t);
      for (int k = 0; k < n; ++k)
        if (texels[k] != 0)
          W.put_texel(out + k, static_cast<uint16_t>((colour[k] & 0x7FFF) | (texels[k] & 0x8000)),
                      blend_all && (texels[k] & 0x8000));
    }
  }
}

// Gouraud span, four pixels per step: per channel the truncated left value
// plus the truncated float step, clamped to 0..31, as the scalar rule gives.
template <bool kSimple>
inline void shaded_span(uint16_t* row, int xs, int xe, int left, double inv_w, __m128 l1, __m128 dv1, __m128 l2,
                        __m128 dv2, const SpanConsts& vc, const PixelWriter& W, bool blend_all) {
  const __m128d iw = _mm_set1_pd(inv_w), four = _mm_set1_pd(4.0);
  const __m128 d0 = _mm_shuffle_ps(dv1, dv1, 0xAA), d1 = _mm_shuffle_ps(dv1, dv1, 0xFF),
               d2 = _mm_shuffle_ps(dv2, dv2, 0x00);
  const __m128i li1 = _mm_cvttps_epi32(l1), li2 = _mm_cvttps_epi32(l2);
  const __m128i i0 = _mm_shuffle_epi32(li1, 0xAA), i1 = _mm_shuffle_epi32(li1, 0xFF), i2 = _mm_shuffle_epi32(li2, 0x00);
  const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(31);
  __m128d k01, k23;
  span_steps(xs - left, k01, k23);
  alignas(16) uint16_t colour[8];
  for (int x0 = xs; x0 < xe; x0 += 4) {
    const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(k01, iw)), _mm_cvtpd_ps(_mm_mul_pd(k23, iw)));
    k01 = _mm_add_pd(k01, four);
    k23 = _mm_add_pd(k23, four);
    const __m128i r = _mm_add_epi32(i0, _mm_cvttps_epi32(_mm_mul_ps(f, d0)));
    const __m128i g = _mm_add_epi32(i1, _mm_cvttps_epi32(_mm_mul_ps(f, d1)));
    const __m128i b = _mm_add_epi32(i2, _mm_cvttps_epi32(_mm_mul_ps(f, d2)));
    const __m128i rg = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(r, g), zero), top);
    const __m128i bb = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(b, b), zero), top);
    __m128i c = _mm_or_si128(_mm_or_si128(rg, _mm_slli_epi16(_mm_srli_si128(rg, 8), 5)), _mm_slli_epi16(bb, 10));
    uint16_t* out = row + x0;
    const int n = std::min(4, xe - x0);
    if constexpr (kSimple) {
      c = _mm_or_si128(c, vc.set_bits);
      if (n == 4) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), c);
        continue;
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(colour), c);
      out[0] = colour[0];
      if (n > 1) out[1] = colour[1];
      if (n > 2) out[2] = colour[2];
    } else {
      if (n == 4) {
        put4(out, c, _mm_set1_epi16(-1), blend_all ? _mm_set1_epi16(-1) : zero, W);
        continue;
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(colour), c);
      for (int k = 0; k < n; ++k) W.put(out + k, colour[k], blend_all);
    }
  }
}

// Rows of a Gouraud or plainly textured triangle: the edge attributes of a
// row are worked out for all channels at once in two vectors, with the same
// float operations per channel as the scalar rule (untextured shading
// truncates the edge step).
template <TriKind K, int D, bool kMod, bool kSimple>
void raster_plain_rows(const RasterTarget& t, const TriVertex& A, const TriVertex& B, const TriVertex& C, int y_start,
                       int y_end, const TriParams& P) {
  const int ymin = A.y, ymid = B.y;
  const PixelWriter W = PixelWriter::current();
  const bool blend_all = S.semi_enabled != 0;
  const int clip_l = t.row_first(), clip_r = t.row_end();
  if (clip_l >= clip_r) return;
  auto v1 = [](const TriVertex& v) {
    return _mm_setr_ps(v.u, v.v, static_cast<float>(v.c[0]), static_cast<float>(v.c[1]));
  };
  auto v2 = [](const TriVertex& v) { return _mm_setr_ps(static_cast<float>(v.c[2]), 0.0f, 0.0f, 0.0f); };
  const __m128 a1 = v1(A), b1 = v1(B), a2 = v2(A), b2 = v2(B);
  const __m128 ac1 = _mm_sub_ps(v1(C), a1), ac2 = _mm_sub_ps(v2(C), a2);
  const __m128 ab1 = _mm_sub_ps(b1, a1), ab2 = _mm_sub_ps(b2, a2);
  const __m128 bc1 = _mm_sub_ps(v1(C), b1), bc2 = _mm_sub_ps(v2(C), b2);
  auto step = [](__m128 f, __m128 d) {
    const __m128 p = _mm_mul_ps(f, d);
    if constexpr (K == TRI_SHADED) return _mm_cvtepi32_ps(_mm_cvttps_epi32(p));
    return p;
  };

  TriRows rows(A, B, C, y_start);
  const double r_long = rows.r_long, r_top = rows.r_top, r_bottom = rows.r_bottom;
  const bool mark_rows = t.native && vram_dirty_enabled();
  const SpanConsts consts(P.tex, P, W);

  for (int y = y_start; y <= y_end; ++y) {
    int xs, xe, left, right;
    bool long_left;
    if (!rows.span(y, clip_l, clip_r, xs, xe, left, right, long_left)) continue;
    uint16_t* row = t.px + static_cast<size_t>(y) * t.width;
    if (mark_rows) vram_dirty_mark_row(y);

    const __m128 tl = _mm_set1_ps(static_cast<float>(static_cast<double>(y - ymin) * r_long));
    const __m128 sl1 = _mm_add_ps(a1, step(tl, ac1)), sl2 = _mm_add_ps(a2, step(tl, ac2));
    __m128 ss1, ss2;
    if (y < ymid) {
      const __m128 ts = _mm_set1_ps(static_cast<float>(static_cast<double>(y - ymin) * r_top));
      ss1 = _mm_add_ps(a1, step(ts, ab1));
      ss2 = _mm_add_ps(a2, step(ts, ab2));
    } else {
      const __m128 ts = _mm_set1_ps(static_cast<float>(static_cast<double>(y - ymid) * r_bottom));
      ss1 = _mm_add_ps(b1, step(ts, bc1));
      ss2 = _mm_add_ps(b2, step(ts, bc2));
    }
    const __m128 l1 = long_left ? sl1 : ss1, l2 = long_left ? sl2 : ss2;
    const __m128 d1 = _mm_sub_ps(long_left ? ss1 : sl1, l1), d2 = _mm_sub_ps(long_left ? ss2 : sl2, l2);
    const double inv_w = reciprocal(right - left);
    if constexpr (K == TRI_SHADED)
      shaded_span<kSimple>(row, xs, xe, left, inv_w, l1, d1, l2, d2, consts, W, blend_all);
    else
      plain_textured_span<K, D, kMod, kSimple>(row, xs, xe, left, inv_w, l1, d1, l2, d2, *P.tex, consts, W, blend_all);
  }
}

template <TriKind K>
void raster_pixel_rows(const RasterTarget& t, const TriVertex& A, const TriVertex& B, const TriVertex& C,
                       const float qa[3], int y_start, int y_end, const TriParams& P);

// D: texture depth (0 4-bit, 1 8-bit, 2 direct); kMod: textures are modulated;
// kSimple: no mask test and no blending, so pixels are stored directly.
template <TriKind K, int D, bool kMod, bool kSimple>
void raster_triangle(const RasterTarget& t, const TriVertex* vin, const TriParams& P) {
  constexpr bool kTex = K == TRI_TEXTURED || K == TRI_SHADED_TEXTURED;
  // Sort by y (stable).
  int i0 = 0, i1 = 1, i2 = 2;
  if (vin[i1].y < vin[i0].y) std::swap(i0, i1);
  if (vin[i2].y < vin[i1].y) std::swap(i1, i2);
  if (vin[i1].y < vin[i0].y) std::swap(i0, i1);
  const TriVertex& A = vin[i0];
  const TriVertex& B = vin[i1];
  const TriVertex& C = vin[i2];
  const int ymin = A.y, ymax = C.y;
  if (ymin == ymax) return;

  int y_start = std::max({ymin, t.clip_t, 0});
  int y_end = std::min({ymax - 1, t.clip_b, t.height - 1});
  if (y_start > y_end) return;
  if constexpr (K != TRI_FLAT) {
    if (K == TRI_SHADED || (!P.filter && !P.perspective && !P.exact_order)) {
      raster_plain_rows<K, D, kMod, kSimple>(t, A, B, C, y_start, y_end, P);
      return;
    }
  }
  // Attribute values per vertex (perspective: q, q*u, q*v).
  float qa[3] = {1, 1, 1};
  if (kTex && P.perspective) {
    qa[0] = P.q[i0];
    qa[1] = P.q[i1];
    qa[2] = P.q[i2];
  }
  raster_pixel_rows<K>(t, A, B, C, qa, y_start, y_end, P);
}

// Flat rows, and the rows of the pixel-by-pixel forms (filter, perspective,
// sampling what the triangle draws), which are kept out of the plain forms'
// functions so that those stay small.
template <TriKind K>
[[gnu::noinline]] void raster_pixel_rows(const RasterTarget& t, const TriVertex& A, const TriVertex& B,
                                         const TriVertex& C, const float qa[3], int y_start, int y_end,
                                         const TriParams& P) {
  constexpr bool kTex = K == TRI_TEXTURED || K == TRI_SHADED_TEXTURED;
  constexpr bool kShade = K == TRI_SHADED || K == TRI_SHADED_TEXTURED;
  const int ymin = A.y, ymid = B.y;
  const PixelWriter W = PixelWriter::current();
  const bool blend_all = S.semi_enabled != 0;
  const int clip_l = t.row_first(), clip_r = t.row_end();
  if (clip_l >= clip_r) return;

  auto attr_of = [&](const TriVertex& v, float q) {
    SideAttr s{};
    if constexpr (kTex) {
      s.u = v.u;
      s.v = v.v;
      s.q = q;
      s.qu = q * v.u;
      s.qv = q * v.v;
    }
    if constexpr (kShade) {
      for (int k = 0; k < 3; ++k) s.c[k] = static_cast<float>(v.c[k]);
    }
    return s;
  };
  const SideAttr aA = attr_of(A, qa[0]), aB = attr_of(B, qa[1]), aC = attr_of(C, qa[2]);

  // Attribute at fraction f along an edge; untextured shading truncates on the edges.
  auto lerp_side = [&](const SideAttr& s0, const SideAttr& s1, float f) {
    SideAttr r{};
    if constexpr (kTex) {
      r.u = s0.u + f * (s1.u - s0.u);
      r.v = s0.v + f * (s1.v - s0.v);
      if (P.perspective) {
        r.q = s0.q + f * (s1.q - s0.q);
        r.qu = s0.qu + f * (s1.qu - s0.qu);
        r.qv = s0.qv + f * (s1.qv - s0.qv);
      }
    }
    if constexpr (K == TRI_SHADED) {
      for (int k = 0; k < 3; ++k) r.c[k] = s0.c[k] + static_cast<float>(static_cast<int>(f * (s1.c[k] - s0.c[k])));
    } else if constexpr (K == TRI_SHADED_TEXTURED) {
      for (int k = 0; k < 3; ++k) r.c[k] = s0.c[k] + f * (s1.c[k] - s0.c[k]);
    }
    return r;
  };

  TriRows rows(A, B, C, y_start);
  const double r_long = rows.r_long, r_top = rows.r_top, r_bottom = rows.r_bottom;
  const bool mark_rows = t.native && vram_dirty_enabled();

  for (int y = y_start; y <= y_end; ++y) {
    int xs, xe, left, right;
    bool long_left;
    if (!rows.span(y, clip_l, clip_r, xs, xe, left, right, long_left)) continue;

    uint16_t* row = t.px + static_cast<size_t>(y) * t.width;
    if (mark_rows) vram_dirty_mark_row(y);

    if constexpr (K == TRI_FLAT) {
      const uint16_t c = P.flat_colour;
      if (!W.check && !blend_all) {
        fill_span(row + xs, xe - xs, static_cast<uint16_t>(c | W.set_bits));
      } else {
        put_span(row + xs, xe - xs, c, W, blend_all);
      }
      continue;
    } else {
      // Attributes at both ends of the row.
      const float tl = static_cast<float>(static_cast<double>(y - ymin) * r_long);
      SideAttr sl = lerp_side(aA, aC, tl), ss;
      if (y < ymid) {
        ss = lerp_side(aA, aB, static_cast<float>(static_cast<double>(y - ymin) * r_top));
      } else {
        ss = lerp_side(aB, aC, static_cast<float>(static_cast<double>(y - ymid) * r_bottom));
      }
      const SideAttr& L = long_left ? sl : ss;
      const SideAttr& R = long_left ? ss : sl;
      const double inv_w = reciprocal(right - left);

      if constexpr (K == TRI_SHADED) {
        // Drawn by raster_plain_rows.
      } else {
        const TexSource& tex = *P.tex;
        const float du = R.u - L.u, dv = R.v - L.v;
        const float dq = R.q - L.q, dqu = R.qu - L.qu, dqv = R.qv - L.qv;
        const float dc0 = R.c[0] - L.c[0], dc1 = R.c[1] - L.c[1], dc2 = R.c[2] - L.c[2];
        const float o = P.filter ? 0.5f / static_cast<float>(t.scale) - 0.015625f : 0.0f;
        for (int x = xs; x < xe; ++x) {
          const float f = static_cast<float>(static_cast<double>(x - left) * inv_w);
          float u = L.u + f * du, v = L.v + f * dv;
          if (P.perspective) {
            float q = L.q + f * dq;
            if (q > 1e-12f) {
              u = (L.qu + f * dqu) / q;
              v = (L.qv + f * dqv) / q;
            }
          }
          uint16_t texel =
              P.filter ? tex.bilinear(u + o, v + o) : tex.fetch(static_cast<int>(u) & 0xFF, static_cast<int>(v) & 0xFF);
          if (texel == 0) continue;
          uint16_t c;
          if (P.raw) {
            c = texel;
          } else if constexpr (K == TRI_SHADED_TEXTURED) {
            int r = std::clamp(static_cast<int>(L.c[0] + f * dc0), 0, 31);
            int g = std::clamp(static_cast<int>(L.c[1] + f * dc1), 0, 31);
            int bb = std::clamp(static_cast<int>(L.c[2] + f * dc2), 0, 31);
            c = modulate_shaded(texel, r, g, bb);
          } else {
            c = modulate(texel, P.fr, P.fg, P.fb);
          }
          W.put_texel(row + x, c, blend_all && (texel & 0x8000));
        }
      }
    }
  }
}

// Draws one triangle on every target, then drops the one-triangle values.
using RasterFn = void (*)(const RasterTarget&, const TriVertex*, const TriParams&);

template <TriKind K, int D>
RasterFn pick_depth(bool mod, bool simple) {
  if (mod) return simple ? raster_triangle<K, D, true, true> : raster_triangle<K, D, true, false>;
  return simple ? raster_triangle<K, D, false, true> : raster_triangle<K, D, false, false>;
}

// The specialised rasterizer for this primitive under the current state.
template <TriKind K>
RasterFn pick_raster(const TriParams& P, int depth) {
  const bool simple = !S.check_mask && !S.semi_enabled;
  if constexpr (K == TRI_FLAT || K == TRI_SHADED) {
    return simple ? raster_triangle<K, 0, false, true> : raster_triangle<K, 0, false, false>;
  } else {
    bool mod = !P.raw;
    if (K == TRI_TEXTURED && P.fr == 16 && P.fg == 16 && P.fb == 16) mod = false;  // neutral factors
    switch (depth) {
      case 6:
        return pick_depth<K, 6>(mod, simple);
      case 5:
        return pick_depth<K, 5>(mod, simple);
      case 4:
        return pick_depth<K, 4>(mod, simple);
      case 2:
        return pick_depth<K, 2>(mod, simple);
      case 1:
        return pick_depth<K, 1>(mod, simple);
      default:
        return pick_depth<K, 0>(mod, simple);
    }
  }
}

// Whether a triangle on the native target may draw over texels or palette
// entries it samples: its box, one column wider on each side, inside the
// drawing area.
bool native_reads_own_pixels(const TriVertex* v, const TexSource& tex) {
  const int x_lo = std::max(std::min({v[0].x, v[1].x, v[2].x}) - 1, std::max(S.area_l, 0));
  const int x_hi = std::min(std::max({v[0].x, v[1].x, v[2].x}) + 1, std::min(S.area_r, 1023));
  const int y_lo = std::max(std::min({v[0].y, v[1].y, v[2].y}), std::max(S.area_t, 0));
  const int y_hi = std::min(std::max({v[0].y, v[1].y, v[2].y}), std::min(S.area_b, 511));
  return x_lo <= x_hi && tex.reads_inside(x_lo, x_hi, y_lo, y_hi);
}

// The high-resolution copy and the wide target, out of the native path: one
// copy of this code serves every primitive kind.
[[gnu::noinline]] void draw_triangle_extra(RasterFn raster_triangle, const TriVertex v[3], const TriParams& P) {
  const int s = S.scale;
  if (S.hires) {
    TriVertex h[3] = {v[0], v[1], v[2]};
    for (int k = 0; k < 3; ++k) {
      if (S.precise) {
        h[k].x = static_cast<int>(rnd16(int64_t(s) * S.px[k]));
        h[k].y = static_cast<int>(rnd16(int64_t(s) * S.py[k]));
      } else {
        h[k].x = v[k].x * s;
        h[k].y = v[k].y * s;
      }
    }
    raster_triangle(hires_target(), h, P);
  }
  if (S.bound) {
    TriVertex wv[3] = {v[0], v[1], v[2]};
    const int B = wide_base();
    for (int k = 0; k < 3; ++k) {
      if (S.precise) {
        wv[k].x = static_cast<int>(s * B + rnd16(int64_t(s) * S.px[k]));
        wv[k].y = static_cast<int>(rnd16(int64_t(s) * S.py[k]));
      } else {
        bool stretched = false;
        int sx = backdrop_stretch(v[k].x, stretched);
        wv[k].x = s * ((stretched ? sx : v[k].x) + B);
        wv[k].y = s * v[k].y;
      }
    }
    raster_triangle(wide_target(), wv, P);
  }
}

template <TriKind K>
void draw_triangle_all(TriVertex v[3], const TriParams& P) {
  const RasterFn raster_triangle = pick_raster<K>(P, P.tex ? P.tex->depth | (P.tex->window ? 4 : 0) : 0);
  // Only the native target is the VRAM that texels come from.
  if (P.tex && native_reads_own_pixels(v, *P.tex)) {
    TriParams exact = P;
    exact.exact_order = true;
    raster_triangle(native_target(), v, exact);
  } else {
    raster_triangle(native_target(), v, P);
  }
  if (S.hires || S.bound) draw_triangle_extra(raster_triangle, v, P);
  S.precise = 0;
  S.perspective = 0;
}

void split15(uint16_t c, int out[3]) {
  out[0] = c & 31;
  out[1] = (c >> 5) & 31;
  out[2] = (c >> 10) & 31;
}

void split24(uint32_t c, int out[3]) {
  out[0] = (c >> 3) & 31;
  out[1] = (c >> 11) & 31;
  out[2] = (c >> 19) & 31;
}

// ---------------------------------------------------------------------------
// Rectangles

void flat_rect_on(const RasterTarget& t, int x, int y, int w, int h, uint16_t c) {
  const PixelWriter W = PixelWriter::current();
  const bool blend = S.semi_enabled != 0;
  int x0 = std::max({x, t.clip_l, 0}), x1 = std::min({x + w - 1, t.clip_r, t.width - 1});
  int y0 = std::max({y, t.clip_t, 0}), y1 = std::min({y + h - 1, t.clip_b, t.height - 1});
  if (x0 > x1) return;
  const bool mark = t.native && vram_dirty_enabled();
  for (int yy = y0; yy <= y1; ++yy) {
    uint16_t* row = t.px + static_cast<size_t>(yy) * t.width;
    if (mark) vram_dirty_mark_row(yy);
    if (!W.check && !blend) {
      fill_span(row + x0, x1 + 1 - x0, static_cast<uint16_t>(c | W.set_bits));
    } else {
      put_span(row + x0, x1 + 1 - x0, c, W, blend);
    }
  }
}

inline void plot_texel(const PixelWriter& W, uint16_t* p, uint16_t texel) {
  if (texel == 0) return;
  uint16_t c = S.mod_raw ? texel : modulate(texel, S.mod_r, S.mod_g, S.mod_b);
  W.put_texel(p, c, S.semi_enabled && (texel & 0x8000));
}

// Eight direct texels to eight pixels of a rectangle row: modulation by the
// state's factors, transparent texels skipped, then the pixel write.
template <bool kMod, bool kSimple>
inline void put8_texels(uint16_t* out, const uint16_t* src, const PixelWriter& W, bool semi) {
  const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i zero = _mm_setzero_si128(), m = _mm_set1_epi16(31), bit15 = _mm_set1_epi16(static_cast<short>(0x8000));
  __m128i c = t;
  if constexpr (kMod) {
    const auto channel = [&](__m128i ch, int factor) {
      return _mm_min_epi16(
          _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(ch, m), _mm_set1_epi16(static_cast<short>(factor))), 4), m);
    };
    c = _mm_or_si128(_mm_or_si128(channel(t, S.mod_r), _mm_slli_epi16(channel(_mm_srli_epi16(t, 5), S.mod_g), 5)),
                     _mm_slli_epi16(channel(_mm_srli_epi16(t, 10), S.mod_b), 10));
  }
  const __m128i skip = _mm_cmpeq_epi16(t, zero);
  const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
  __m128i draw = _mm_xor_si128(skip, _mm_set1_epi16(-1));
  if constexpr (!kSimple) {
    if (W.check) draw = _mm_andnot_si128(_mm_cmpeq_epi16(_mm_and_si128(old, bit15), bit15), draw);
    if (semi) {
      const __m128i blend = _mm_srai_epi16(t, 15);
      c = _mm_or_si128(_mm_and_si128(blend, blend4(old, c, W.mode)), _mm_andnot_si128(blend, c));
    }
  }
  c = _mm_or_si128(_mm_or_si128(_mm_andnot_si128(bit15, c), _mm_and_si128(t, bit15)),
                   _mm_set1_epi16(static_cast<short>(W.set_bits)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(_mm_and_si128(draw, c), _mm_andnot_si128(draw, old)));
}

// 4-bit rectangle rows with SSSE3, where the processor has it: eight texels
// (two VRAM words) per step, their nibbles looked up in the sixteen resolved
// palette entries with byte shuffles. Direct writes (no W) take three 16-byte
// tables: the stored pixel's low and high bytes and the transparent-entry
// mask. Under the mask test or blending (W given) four: the colour's low and
// high bytes, the drawn-entry mask and the blending-entry mask, and the eight
// pixels go through the vector pixel write.
struct Rect4Tables {
  __m128i lo, hi, mask, blend;
};

// One row: stops before u wraps at 256; returns the pixels done.
[[gnu::target("ssse3")]] inline int rect4_row8_ssse3(uint16_t* out, const uint16_t* trow, int base_x, int tu, int count,
                                                     const Rect4Tables& tab, const PixelWriter* W) {
  const __m128i nib = _mm_set1_epi8(0x0F);
  int done = 0;
  // Page columns stop at 960 + 63, so with u at most 248 both words lie
  // before column 1024.
  while (count - done >= 8 && tu + done <= 248) {
    const int col = base_x + ((tu + done) >> 2);
    uint32_t words;
    std::memcpy(&words, trow + col, 4);
    const __m128i b = _mm_cvtsi32_si128(static_cast<int>(words));
    const __m128i idx = _mm_unpacklo_epi8(_mm_and_si128(b, nib), _mm_and_si128(_mm_srli_epi16(b, 4), nib));
    const __m128i px = _mm_unpacklo_epi8(_mm_shuffle_epi8(tab.lo, idx), _mm_shuffle_epi8(tab.hi, idx));
    const __m128i k = _mm_shuffle_epi8(tab.mask, idx);
    uint16_t* p = out + done;
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (W) {
      const __m128i bl = _mm_shuffle_epi8(tab.blend, idx);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                       write_rule(old, px, _mm_unpacklo_epi8(k, k), _mm_unpacklo_epi8(bl, bl), *W, px));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(_mm_and_si128(_mm_unpacklo_epi8(k, k), old), px));
    }
    done += 8;
  }
  return done;
}

// The rows y0..y1 of a rectangle without a texture window: every row starts
// at the same u, so every row takes the same number of pixels (returned);
// texture row v0 + i feeds target row i. The tables are read once, before
// any pixel is stored.
[[gnu::target("ssse3")]] int rect4_block8_ssse3(uint16_t* out, int pitch, int rows, const uint16_t* vram, int base_y,
                                                int v0, int base_x, int tu, int count, const uint8_t* tables,
                                                const PixelWriter* W) {
  auto table = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16 * k)); };
  const Rect4Tables tab{table(0), table(1), table(2), W ? table(3) : table(0)};
  const PixelWriter* const w = W;
  int done = 0;
  for (int i = 0; i < rows; ++i) {
    const uint16_t* trow = vram + ((base_y + ((v0 + i) & 0xFF)) & 511) * 1024;
    done = rect4_row8_ssse3(out + static_cast<size_t>(i) * pitch, trow, base_x, tu, count, tab, w);
  }
  return done;
}

bool have_ssse3() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3") != 0);
  return yes;
}

// Plain form, specialised: no filter; depth D, modulation and direct writes fixed.
template <int D, bool kMod, bool kSimple>
void textured_rect_fast(const RasterTarget& t, int x, int y, int x0, int x1, int y0, int y1, int u, int v,
                        const TexSource& src) {
  const TexSource& tex = src;
  const PixelWriter W = PixelWriter::current();
  const int s = t.scale;
  const int fr = S.mod_r, fg = S.mod_g, fb = S.mod_b;
  const bool semi = S.semi_enabled != 0;
  const uint16_t set_bits = W.set_bits;
  const bool mark = t.native && vram_dirty_enabled();
  constexpr uint32_t kSkip = 0xFFFFFFFFu;
  if constexpr ((D & 3) == 0) {
    if (s == 1) {
      // Sixteen palette entries under one modulation: each is resolved once
      // here instead of at every pixel that shows it. 0xFFFFFFFF marks a
      // transparent entry; bit 16 keeps the entry's semi-transparency bit.
      //
      // The sixteen entries are resolved eight at a time in vector lanes, with
      // the same rule as modulate_lut; the tables below come from the same
      // vectors.
      alignas(16) uint32_t pal[16];
      alignas(16) uint16_t val[16], keep[16], colour16[16], blends[16];
      {
        const __m128i m = _mm_set1_epi16(31), bit15 = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i set = _mm_set1_epi16(static_cast<short>(set_bits)), zero = _mm_setzero_si128();
        const __m128i semi_mask = semi ? _mm_set1_epi16(-1) : zero;
        const auto channel = [&](__m128i ch, int factor) {
          return _mm_min_epi16(
              _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(ch, m), _mm_set1_epi16(static_cast<short>(factor))), 4), m);
        };
        for (int h = 0; h < 2; ++h) {
          const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tex.clut + 8 * h));
          __m128i c = t;
          if constexpr (kMod)
            c = _mm_or_si128(
                _mm_or_si128(_mm_or_si128(channel(t, fr), _mm_slli_epi16(channel(_mm_srli_epi16(t, 5), fg), 5)),
                             _mm_slli_epi16(channel(_mm_srli_epi16(t, 10), fb), 10)),
                _mm_and_si128(t, bit15));
          const __m128i clear = _mm_cmpeq_epi16(t, zero);
          const __m128i semi_bit = _mm_and_si128(t, bit15);
          _mm_store_si128(reinterpret_cast<__m128i*>(keep + 8 * h), clear);
          _mm_store_si128(reinterpret_cast<__m128i*>(val + 8 * h), _mm_andnot_si128(clear, _mm_or_si128(c, set)));
          _mm_store_si128(reinterpret_cast<__m128i*>(colour16 + 8 * h), _mm_or_si128(c, clear));
          _mm_store_si128(reinterpret_cast<__m128i*>(blends + 8 * h),
                          _mm_and_si128(semi_mask, _mm_or_si128(_mm_srai_epi16(t, 15), clear)));
          // 32-bit entries: the colour, bit 16 for the texel's bit 15, all
          // ones for a transparent entry.
          const __m128i hi = _mm_or_si128(_mm_srli_epi16(semi_bit, 15), clear);
          _mm_store_si128(reinterpret_cast<__m128i*>(pal + 8 * h), _mm_unpacklo_epi16(_mm_or_si128(c, clear), hi));
          _mm_store_si128(reinterpret_cast<__m128i*>(pal + 8 * h + 4), _mm_unpackhi_epi16(_mm_or_si128(c, clear), hi));
        }
      }
      auto put = [&](uint16_t* p, uint32_t e) {
        if (e == kSkip) return;
        if constexpr (kSimple)
          *p = static_cast<uint16_t>(e | set_bits);
        else
          W.put_texel(p, static_cast<uint16_t>(e), semi && (e & 0x10000u));
      };
      // Direct writes of four texels of one word without branches (val,
      // keep): each entry gives its stored pixel and a mask of the bits to
      // keep (all of them for a transparent entry). Under the mask test or
      // blending, four pixels of one word go through the vector pixel write:
      // each entry's colour, whether it is drawn (keep inverted) and whether
      // it blends (colour16, blends).
      auto lanes4 = [](const uint16_t* table, uint32_t word) {
        __m128i v = _mm_cvtsi32_si128(table[word & 15]);
        v = _mm_insert_epi16(v, table[(word >> 4) & 15], 1);
        v = _mm_insert_epi16(v, table[(word >> 8) & 15], 2);
        return _mm_insert_epi16(v, table[(word >> 12) & 15], 3);
      };
      auto store4 = [&](uint16_t* p, uint32_t word) {
        for (int k = 0; k < 4; ++k, word >>= 4) p[k] = static_cast<uint16_t>((p[k] & keep[word & 15]) | val[word & 15]);
      };
      uint8_t tables[64];
      const bool wide = x1 - x0 >= 7 && have_ssse3();
      if (wide) {
        for (int i = 0; i < 16; ++i) {
          if constexpr (kSimple) {
            tables[i] = static_cast<uint8_t>(val[i]);
            tables[16 + i] = static_cast<uint8_t>(val[i] >> 8);
            tables[32 + i] = static_cast<uint8_t>(keep[i]);
          } else {
            tables[i] = static_cast<uint8_t>(colour16[i]);
            tables[16 + i] = static_cast<uint8_t>(colour16[i] >> 8);
            tables[32 + i] = static_cast<uint8_t>(~keep[i]);
            tables[48 + i] = static_cast<uint8_t>(blends[i]);
          }
        }
      }
      // Without a window the middle of every row, from the first u that is a
      // multiple of four, is done for all rows at once; the rows then add
      // their ends. The rectangle reads no pixel it draws (else it takes the
      // pixel-order path), so the order of the pixels does not matter.
      const int tu_row = (u + (x0 - x)) & 0xFF;
      const int head = std::min(x1 - x0 + 1, (4 - (tu_row & 3)) & 3);
      int mid = 0;
      if constexpr ((D & 4) == 0) {
        if (wide && x0 + head + 7 <= x1)
          mid = rect4_block8_ssse3(t.px + static_cast<size_t>(y0) * t.width + x0 + head, t.width, y1 - y0 + 1, tex.vram,
                                   tex.base_y, v + y0 - y, tex.base_x, (tu_row + head) & 0xFF, x1 - (x0 + head) + 1,
                                   tables, kSimple ? nullptr : &W);
      }
      for (int yy = y0; yy <= y1; ++yy) {
        uint16_t* row = t.px + static_cast<size_t>(yy) * t.width;
        if (mark) vram_dirty_mark_row(yy);
        const uint16_t* trow = tex.template row_t<D>((v + yy - y) & 0xFF);
        if constexpr ((D & 4) != 0) {
          int tu = u + (x0 - x);
          for (int xx = x0; xx <= x1; ++xx, ++tu) {
            const int wu = tex.wu(tu & 0xFF);
            put(row + xx, pal[(trow[(tex.base_x + (wu >> 2)) & 1023] >> ((wu & 3) << 2)) & 15]);
          }
        } else {
          // Without a window, neighbouring pixels read neighbouring nibbles:
          // one VRAM word serves four pixels once u is a multiple of four.
          int tu = tu_row;
          int xx = x0;
          for (; xx <= x1 && (tu & 3) != 0; ++xx, tu = (tu + 1) & 0xFF)
            put(row + xx, pal[(trow[(tex.base_x + (tu >> 2)) & 1023] >> ((tu & 3) << 2)) & 15]);
          xx += mid;
          tu = (tu + mid) & 0xFF;
          for (; xx + 3 <= x1; xx += 4, tu = (tu + 4) & 0xFF) {
            const uint32_t word = trow[(tex.base_x + (tu >> 2)) & 1023];
            if constexpr (kSimple) {
              store4(row + xx, word);
            } else {
              const __m128i colours4 = lanes4(colour16, word);
              put4(row + xx, colours4, _mm_xor_si128(lanes4(keep, word), _mm_set1_epi16(-1)), lanes4(blends, word), W,
                   colours4);
            }
          }
          for (; xx <= x1; ++xx, tu = (tu + 1) & 0xFF)
            put(row + xx, pal[(trow[(tex.base_x + (tu >> 2)) & 1023] >> ((tu & 3) << 2)) & 15]);
        }
      }
      return;
    }
  }
  // One texel covers s x s target pixels: the colours of a texel row are worked
  // out once and repeated. 0xFFFFFFFF marks a transparent texel.
  if (s == 1) {
    for (int yy = y0; yy <= y1; ++yy) {
      uint16_t* row = t.px + static_cast<size_t>(yy) * t.width;
      if (mark) vram_dirty_mark_row(yy);
      const uint16_t* trow = tex.template row_t<D>((v + yy - y) & 0xFF);
      int tu = u + (x0 - x);
      int xx = x0;
      if constexpr (D == 2) {
        // Direct texels without a window lie side by side in VRAM until u
        // wraps at 256 or the column at 1024: eight pixels per step there.
        while (x1 - xx + 1 >= 8) {
          const int cu = tu & 0xFF, col = (tex.base_x + cu) & 1023;
          const int run = std::min({x1 - xx + 1, 256 - cu, 1024 - col}) & ~7;
          if (run == 0) break;
          for (int k = 0; k < run; k += 8) put8_texels<kMod, kSimple>(row + xx + k, trow + col + k, W, semi);
          xx += run;
          tu += run;
        }
      }
      for (; xx <= x1; ++xx, ++tu) {
        const uint16_t texel = tex.template sample<D>(trow, tex.template wu_t<D>(tu & 0xFF));
        if (texel == 0) continue;
        const uint16_t c = kMod ? modulate_lut(texel, fr, fg, fb) : texel;
        if constexpr (kSimple)
          row[xx] = static_cast<uint16_t>(c | set_bits);
        else
          W.put_texel(row + xx, c, semi && (texel & 0x8000));
      }
    }
    return;
  }
  const int tq0 = (x0 - x) / s, tq1 = (x1 - x) / s;
  const int ncols = tq1 - tq0 + 1;
  uint32_t colours[1025];
  int cached = -1;
  for (int yy = y0; yy <= y1; ++yy) {
    const int ti = (yy - y) / s;
    uint16_t* row = t.px + static_cast<size_t>(yy) * t.width;
    if (mark) vram_dirty_mark_row(yy);
    if (ti != cached) {
      cached = ti;
      const uint16_t* trow = tex.template row_t<D>((v + ti) & 0xFF);
      for (int k = 0; k < ncols; ++k) {
        const uint16_t texel = tex.template sample<D>(trow, tex.template wu_t<D>((u + tq0 + k) & 0xFF));
        if (texel == 0) {
          colours[k] = kSkip;
          continue;
        }
        const uint16_t c = kMod ? modulate_lut(texel, fr, fg, fb) : texel;
        colours[k] = c | ((texel & 0x8000) ? 0x10000u : 0u);
      }
    }
    int k = 0, tr = (x0 - x) % s;
    for (int xx = x0; xx <= x1; ++xx) {
      const uint32_t e = colours[k];
      if (++tr == s) {
        tr = 0;
        ++k;
      }
      if (e == kSkip) continue;
      if constexpr (kSimple)
        row[xx] = static_cast<uint16_t>(e | set_bits);
      else
        W.put_texel(row + xx, static_cast<uint16_t>(e), semi && (e & 0x10000u));
    }
  }
}

using RectFn = void (*)(const RasterTarget&, int, int, int, int, int, int, int, int, const TexSource&);

template <int D>
RectFn pick_rect_depth(bool mod, bool simple) {
  if (mod) return simple ? textured_rect_fast<D, true, true> : textured_rect_fast<D, true, false>;
  return simple ? textured_rect_fast<D, false, true> : textured_rect_fast<D, false, false>;
}

void stretched_rect_on(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                       const TexSource& tex);

// Plain form: one texel per native pixel, t target pixels per texel.
void textured_rect_on(const RasterTarget& t, int x, int y, int w, int h, int u, int v, const TexSource& tex) {
  const PixelWriter W = PixelWriter::current();
  const int s = t.scale;
  int x0 = std::max({x, t.clip_l, 0}), x1 = std::min({x + w - 1, t.clip_r, t.width - 1});
  int y0 = std::max({y, t.clip_t, 0}), y1 = std::min({y + h - 1, t.clip_b, t.height - 1});
  if (x0 > x1) return;
  if (!S.filter_effective && t.native && tex.reads_inside(x0, x1, y0, y1)) {
    // Drawing over its own texels: one texel per pixel in pixel order.
    stretched_rect_on(t, x, y, w, h, u, v, u + w, v + h, tex);
    return;
  }
  if (!S.filter_effective) {
    const bool mod = !S.mod_raw && !(S.mod_r == 16 && S.mod_g == 16 && S.mod_b == 16);
    const bool simple = !S.check_mask && !S.semi_enabled;
    RectFn fn;
    switch (tex.depth | (tex.window ? 4 : 0)) {
      case 6:
        fn = pick_rect_depth<6>(mod, simple);
        break;
      case 5:
        fn = pick_rect_depth<5>(mod, simple);
        break;
      case 4:
        fn = pick_rect_depth<4>(mod, simple);
        break;
      case 2:
        fn = pick_rect_depth<2>(mod, simple);
        break;
      case 1:
        fn = pick_rect_depth<1>(mod, simple);
        break;
      default:
        fn = pick_rect_depth<0>(mod, simple);
        break;
    }
    fn(t, x, y, x0, x1, y0, y1, u, v, tex);
    return;
  }
  const float o = 0.5f / static_cast<float>(s) - 0.015625f;
  for (int yy = y0; yy <= y1; ++yy) {
    const int i = yy - y;
    uint16_t* row = t.px + static_cast<size_t>(yy) * t.width;
    if (t.native && vram_dirty_enabled()) vram_dirty_mark_row(yy);
    for (int xx = x0; xx <= x1; ++xx) {
      const int j = xx - x;
      const uint16_t texel = tex.bilinear(static_cast<float>(j) / static_cast<float>(s) + static_cast<float>(u) + o,
                                          static_cast<float>(i) / static_cast<float>(s) + static_cast<float>(v) + o);
      plot_texel(W, row + xx, texel);
    }
  }
}

// Exact value of a0 + (d * k) / n (truncating toward zero) for k = k0, k0+1, ...
// without a division per step.
struct StepDiv {
  int q, r, qs, rs, n, sign, a0;
  StepDiv(int a, int d, int n_, int k0) : n(n_), sign(d < 0 ? -1 : 1), a0(a) {
    int ad = std::abs(d);
    int64_t num = int64_t(ad) * k0;
    q = static_cast<int>(num / n);
    r = static_cast<int>(num % n);
    qs = ad / n;
    rs = ad % n;
  }
  int value() const { return a0 + sign * q; }
  void next() {
    q += qs;
    r += rs;
    if (r >= n) {
      r -= n;
      q++;
    }
  }
};

void stretched_rect_on(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                       const TexSource& tex) {
  if (w <= 0 || h <= 0) return;
  const PixelWriter W = PixelWriter::current();
  int x0 = std::max({x, t.clip_l, 0}), x1 = std::min({x + w - 1, t.clip_r, t.width - 1});
  int y0 = std::max({y, t.clip_t, 0}), y1 = std::min({y + h - 1, t.clip_b, t.height - 1});
  if (x0 > x1 || y0 > y1) return;
  const bool filter = S.filter_effective != 0;
  const float o = 0.5f / static_cast<float>(t.scale) - 0.015625f;
  StepDiv vs(v0, v1 - v0, h, y0 - y);
  for (int yy = y0; yy <= y1; ++yy, vs.next()) {
    const int i = yy - y;
    uint16_t* row = t.px + static_cast<size_t>(yy) * t.width;
    if (t.native && vram_dirty_enabled()) vram_dirty_mark_row(yy);
    StepDiv us(u0, u1 - u0, w, x0 - x);
    for (int xx = x0; xx <= x1; ++xx, us.next()) {
      uint16_t texel;
      if (filter) {
        const int j = xx - x;
        texel = tex.bilinear(
            static_cast<float>(j) * static_cast<float>(u1 - u0) / static_cast<float>(w) + static_cast<float>(u0) + o,
            static_cast<float>(i) * static_cast<float>(v1 - v0) / static_cast<float>(h) + static_cast<float>(v0) + o);
      } else {
        texel = tex.fetch(us.value() & 0xFF, vs.value() & 0xFF);
      }
      plot_texel(W, row + xx, texel);
    }
  }
}

void set_rect_limits(int u0, int v0, int u1, int v1) {
  if (S.filter_effective) S.limits = texel_box_rect(u0, v0, u1, v1);
}

// ---------------------------------------------------------------------------
// Lines

template <bool kShaded>
void draw_line_impl(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  const PixelWriter W = PixelWriter::current();
  const bool blend = S.semi_enabled != 0;
  const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx - dy;
  int ca[3], cb[3];
  split15(c0, ca);
  split15(c1, cb);
  const int steps = std::max(std::max(dx, dy), 1);
  const int s = S.scale;
  const int B = wide_base();
  StepDiv red(ca[0], cb[0] - ca[0], steps, 0), green(ca[1], cb[1] - ca[1], steps, 0),
      blue(ca[2], cb[2] - ca[2], steps, 0);
  int x = x0, y = y0;
  for (;; red.next(), green.next(), blue.next()) {
    uint16_t c = c0;
    if constexpr (kShaded) c = static_cast<uint16_t>(red.value() | green.value() << 5 | blue.value() << 10);
    if (x >= 0 && x <= 1023 && y >= 0 && y <= 511 && x >= S.area_l && x <= S.area_r && y >= S.area_t && y <= S.area_b) {
      W.put(S.vram + y * 1024 + x, c, blend);
      if (vram_dirty_enabled()) vram_dirty_mark_row(y);
    }
    if (S.hires) {
      for (int by = 0; by < s; ++by) {
        int py = y * s + by;
        if (py < 0 || py >= S.hires_h || py < s * S.area_t || py > s * S.area_b + s - 1) continue;
        for (int bx = 0; bx < s; ++bx) {
          int px = x * s + bx;
          if (px < 0 || px >= S.hires_w || px < s * S.area_l || px > s * S.area_r + s - 1) continue;
          W.put(S.hires + static_cast<size_t>(py) * S.hires_w + px, c, blend);
        }
      }
    }
    if (S.bound) {
      const int ww = S.wide_w * s;
      const int L = S.view_enabled ? S.view_l : 0, R = S.view_enabled ? S.view_r : 0;
      for (int by = 0; by < s; ++by) {
        int py = y * s + by;
        if (py < 0 || py >= 512 * s || py < s * S.area_t || py > s * S.area_b + s - 1) continue;
        for (int bx = 0; bx < s; ++bx) {
          int px = s * (x + B) + bx;
          if (px < 0 || px >= ww || px < s * L || px > s * (S.wide_w - R) - 1) continue;
          W.put(S.bound + static_cast<size_t>(py) * ww + px, c, blend);
        }
      }
    }
    if (x == x1 && y == y1) break;
    int e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// ---------------------------------------------------------------------------
// Display pixels

inline uint32_t display_pixel(uint16_t p) {
  uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  r = (r << 3) | (r >> 2);
  g = (g << 3) | (g >> 2);
  b = (b << 3) | (b >> 2);
  return 0xFF000000u | r << 16 | g << 8 | b;
}

void free_wide_buffers() {
  for (int i = 0; i < 4; ++i) {
    S.wide_tag[i] = -1;
    delete[] S.wide_buf[i];
    S.wide_buf[i] = nullptr;
  }
  S.bound = nullptr;
}

uint16_t* find_wide_buffer(int display_x) {
  if (S.wide_w <= 0) return nullptr;
  for (int i = 0; i < 4; ++i)
    if (S.wide_buf[i] && S.wide_tag[i] == display_x) return S.wide_buf[i];
  return nullptr;
}

uint16_t* wide_buffer(int display_x) {
  if (S.wide_w <= 0) return nullptr;
  if (uint16_t* b = find_wide_buffer(display_x)) return b;
  for (int i = 0; i < 4; ++i) {
    if (!S.wide_buf[i]) {
      size_t n = static_cast<size_t>(S.wide_w) * S.scale * 512 * S.scale;
      uint16_t* b = new (std::nothrow) uint16_t[n]();
      if (!b) return nullptr;
      S.wide_buf[i] = b;
      S.wide_tag[i] = display_x;
      return b;
    }
  }
  return nullptr;  // all four in use: no eviction
}

void wide_fill_rows(uint16_t* buf, int y, int h, int c0, int c1, uint16_t colour) {
  const int s = S.scale, ww = S.wide_w * s;
  int r0 = std::max(y * s, 0), r1 = std::min((y + h) * s, 512 * s);
  for (int r = r0; r < r1; ++r)
    std::fill(buf + static_cast<size_t>(r) * ww + c0, buf + static_cast<size_t>(r) * ww + c1, colour);
}

const RendererBackendOps kSoftOps = {
    "software",
    soft_init,
    soft_set_scale,
    soft_get_scale,
    soft_texture_filter,
    soft_get_texture_filter,
    soft_set_semi_transparency,
    soft_set_mask_bits,
    soft_set_texture_window,
    soft_set_texture_modulation,
    soft_set_precise_vertices,
    soft_set_perspective_w,
    nullptr,  // set_dither
    soft_fill,
    soft_copy,
    soft_draw_flat_triangle,
    soft_draw_shaded_triangle,
    soft_draw_textured_triangle,
    soft_draw_shaded_textured_triangle,
    soft_draw_flat_rect,
    soft_draw_textured_rect,
    soft_draw_textured_rect_stretched,
    soft_draw_line,
    soft_draw_shaded_line,
    soft_render_display,
    soft_render_display_hires,
    soft_poke,
    soft_vram_read,
    soft_upload,
    soft_vram_transfer_out,
    soft_set_draw_area,
    soft_get_draw_area,
    soft_set_draw_offset,
    soft_set_native_wide,
    soft_set_wide_view,
    soft_bind_wide_target,
    soft_unbind_wide_target,
    soft_wide_fill,
    soft_wide_fill_margins,
    soft_render_wide_display,
    soft_wide_dump_full,
    nullptr,  // set_vertex_depth
    nullptr,  // texture_track
    nullptr,  // hd_upload
};

}  // namespace

const RendererBackendOps* soft_backend_ops() {
  return &kSoftOps;
}

// ---------------------------------------------------------------------------
// State operations

void soft_init(uint16_t* vram) {
  S.vram = vram;
  S.area_l = 0;
  S.area_t = 0;
  S.area_r = 1023;
  S.area_b = 511;
  S.semi_enabled = 0;
  S.semi_mode = 0;
  S.set_mask = S.check_mask = 0;
  S.win_mask_x = S.win_mask_y = S.win_off_x = S.win_off_y = 0;
  S.mod_r = S.mod_g = S.mod_b = 16;
  S.mod_raw = 0;
  S.filter_requested = S.filter_effective = 0;
}

void soft_set_vram(uint16_t* vram) {
  S.vram = vram;
}

int soft_set_shadow_mode(int on) {
  S.shadow = on != 0;
  S.filter_effective = on ? 0 : S.filter_requested;
  if (on) {
    S.precise = 0;
    S.perspective = 0;
  }
  return S.filter_effective;
}

int soft_shadow_mode() {
  return S.shadow;
}

int soft_get_scale() {
  return S.scale;
}

int soft_texture_filter(int mode) {
  S.filter_requested = mode != 0;
  S.filter_effective = S.filter_requested && !S.shadow;
  return S.filter_requested;
}

int soft_get_texture_filter() {
  return S.filter_effective;
}

void soft_set_semi_transparency(int enabled, int mode) {
  S.semi_enabled = enabled;
  S.semi_mode = mode & 3;
}

void soft_set_mask_bits(int set, int check) {
  S.set_mask = set;
  S.check_mask = check;
}

void soft_set_texture_window(uint32_t raw) {
  S.win_mask_x = raw & 31;
  S.win_mask_y = (raw >> 5) & 31;
  S.win_off_x = (raw >> 10) & 31;
  S.win_off_y = (raw >> 15) & 31;
}

void soft_set_texture_modulation(int r, int g, int b, int raw) {
  S.mod_r = static_cast<uint8_t>(r >> 3);
  S.mod_g = static_cast<uint8_t>(g >> 3);
  S.mod_b = static_cast<uint8_t>(b >> 3);
  S.mod_raw = raw;
}

void soft_set_precise_vertices(int enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  S.precise = enable && !S.shadow;
  S.px[0] = x0;
  S.py[0] = y0;
  S.px[1] = x1;
  S.py[1] = y1;
  S.px[2] = x2;
  S.py[2] = y2;
}

void soft_set_perspective_w(int enable, float w0, float w1, float w2) {
  bool ok = enable && w0 > 0.0f && w1 > 0.0f && w2 > 0.0f;
  S.perspective = ok && !S.shadow;
  S.pw[0] = w0;
  S.pw[1] = w1;
  S.pw[2] = w2;
  if (ok) S.perspective_count++;
}

uint32_t soft_perspective_count() {
  return S.perspective_count;
}
const uint16_t* soft_hires_pixels() {
  return S.hires;
}
TexelBox soft_texel_limits() {
  return S.limits;
}

void soft_set_draw_area(int left, int top, int right, int bottom) {
  S.area_l = std::clamp(left, 0, 1023);
  S.area_t = std::clamp(top, 0, 511);
  S.area_r = std::clamp(right, 0, 1023);
  S.area_b = std::clamp(bottom, 0, 511);
}

void soft_get_draw_area(int* left, int* top, int* right, int* bottom) {
  if (left) *left = S.area_l;
  if (top) *top = S.area_t;
  if (right) *right = S.area_r;
  if (bottom) *bottom = S.area_b;
}

void soft_set_draw_offset(int, int) {}

uint16_t soft_blend(uint16_t back, uint16_t front, int mode) {
  return blend_pixel(back, front, mode);
}

uint16_t soft_fetch_texel(int u, int v, uint16_t page, uint16_t clut_x, uint16_t clut_y) {
  return TexSource(page, clut_x, clut_y).fetch(u, v);
}

uint16_t soft_bilinear_texel(float u, float v, uint16_t page, uint16_t clut_x, uint16_t clut_y) {
  return TexSource(page, clut_x, clut_y).bilinear(u, v);
}

// ---------------------------------------------------------------------------
// Triangles

void soft_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
  TriVertex v[3] = {{x0, y0, 0, 0, {}}, {x1, y1, 0, 0, {}}, {x2, y2, 0, 0, {}}};
  TriParams P{};
  P.flat_colour = c;
  draw_triangle_all<TRI_FLAT>(v, P);
}

void soft_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
  TriVertex v[3] = {{x0, y0, 0, 0, {}}, {x1, y1, 0, 0, {}}, {x2, y2, 0, 0, {}}};
  split15(c0, v[0].c);
  split15(c1, v[1].c);
  split15(c2, v[2].c);
  TriParams P{};
  draw_triangle_all<TRI_SHADED>(v, P);
}

namespace {

bool collinear(int x0, int y0, int x1, int y1, int x2, int y2) {
  return int64_t(x1 - x0) * (y2 - y0) == int64_t(x2 - x0) * (y1 - y0);
}

void prepare_textured(TriParams& P, int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                      int u2, int v2) {
  P.perspective = S.perspective != 0;
  P.q[0] = S.pw[0];
  P.q[1] = S.pw[1];
  P.q[2] = S.pw[2];
  P.filter = S.filter_effective != 0;
  if (P.filter) S.limits = texel_box_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, P.perspective);
}

}  // namespace

void soft_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                                 int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page) {
  if (collinear(x0, y0, x1, y1, x2, y2)) {
    S.precise = 0;
    S.perspective = 0;
    return;
  }
  TexSource tex(page, clut_x, clut_y);
  TriParams P{};
  P.tex = &tex;
  P.raw = S.mod_raw != 0;
  P.fr = S.mod_r;
  P.fg = S.mod_g;
  P.fb = S.mod_b;
  prepare_textured(P, x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2);
  TriVertex v[3] = {
      {x0, y0, float(u0), float(v0), {}}, {x1, y1, float(u1), float(v1), {}}, {x2, y2, float(u2), float(v2), {}}};
  draw_triangle_all<TRI_TEXTURED>(v, P);
}

void soft_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                        uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                        uint16_t clut_y, uint16_t page, int raw) {
  if (collinear(x0, y0, x1, y1, x2, y2)) {
    S.precise = 0;
    S.perspective = 0;
    return;
  }
  TexSource tex(page, clut_x, clut_y);
  TriParams P{};
  P.tex = &tex;
  P.raw = raw != 0;
  prepare_textured(P, x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2);
  TriVertex v[3] = {
      {x0, y0, float(u0), float(v0), {}}, {x1, y1, float(u1), float(v1), {}}, {x2, y2, float(u2), float(v2), {}}};
  split24(c0, v[0].c);
  split24(c1, v[1].c);
  split24(c2, v[2].c);
  draw_triangle_all<TRI_SHADED_TEXTURED>(v, P);
}

// ---------------------------------------------------------------------------
// Rectangles and lines

void soft_draw_flat_rect(int x, int y, int w, int h, uint16_t c) {
  if (w <= 0 || h <= 0) return;
  flat_rect_on(native_target(), x, y, w, h, c);
  const int s = S.scale;
  if (S.hires) flat_rect_on(hires_target(), x * s, y * s, w * s, h * s, c);
  if (S.bound) {
    const RasterTarget t = wide_target();
    const int B = wide_base(), N = S.wide_w - 2 * S.wide_m;
    if (N > 0 && x <= S.bound_x && x + w - S.bound_x >= N) {
      // Covers the whole native display width: the whole wide row.
      RasterTarget full = t;
      full.clip_l = 0;
      full.clip_r = S.wide_w * s - 1;
      flat_rect_on(full, 0, y * s, S.wide_w * s, h * s, c);
    } else {
      bool stretched = false;
      int x0 = backdrop_stretch(x, stretched);
      if (stretched) {
        bool dummy = false;
        int x1 = backdrop_stretch(x + w, dummy);
        flat_rect_on(t, s * (B + x0), y * s, s * (x1 - x0), h * s, c);
      } else {
        flat_rect_on(t, s * (B + x), y * s, s * w, h * s, c);
      }
    }
  }
}

void soft_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                             uint16_t page) {
  if (w <= 0 || h <= 0) return;
  set_rect_limits(u, v, u + w, v + h);
  TexSource tex(page, clut_x, clut_y);
  textured_rect_on(native_target(), x, y, w, h, u, v, tex);
  const int s = S.scale;
  if (S.hires) textured_rect_on(hires_target(), x * s, y * s, w * s, h * s, u, v, tex);
  if (S.bound) {
    const RasterTarget t = wide_target();
    const int B = wide_base();
    bool stretched = false;
    int x0 = backdrop_stretch(x, stretched);
    if (stretched) {
      bool dummy = false;
      int x1 = backdrop_stretch(x + w, dummy);
      stretched_rect_on(t, s * (B + x0), y * s, s * (x1 - x0), h * s, u, v, u + w, v + h, tex);
    } else {
      textured_rect_on(t, s * (x + B), y * s, w * s, h * s, u, v, tex);
    }
  }
}

void soft_draw_textured_rect_stretched(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t page) {
  if (w <= 0 || h <= 0) return;
  set_rect_limits(u0, v0, u1, v1);
  TexSource tex(page, clut_x, clut_y);
  stretched_rect_on(native_target(), x, y, w, h, u0, v0, u1, v1, tex);
  const int s = S.scale;
  if (S.hires) stretched_rect_on(hires_target(), x * s, y * s, w * s, h * s, u0, v0, u1, v1, tex);
  if (S.bound) {
    const int B = wide_base();
    bool stretched = false;
    int x0 = backdrop_stretch(x, stretched), x1 = x + w;
    if (stretched) {
      bool dummy = false;
      x1 = backdrop_stretch(x + w, dummy);
    } else {
      x0 = x;
    }
    stretched_rect_on(wide_target(), s * (B + x0), y * s, s * (x1 - x0), h * s, u0, v0, u1, v1, tex);
  }
}

void soft_draw_line(int x0, int y0, int x1, int y1, uint16_t c) {
  draw_line_impl<false>(x0, y0, c, x1, y1, c);
}

void soft_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  draw_line_impl<true>(x0, y0, c0, x1, y1, c1);
}

// ---------------------------------------------------------------------------
// Raw VRAM operations

void soft_fill(int x, int y, int w, int h, uint16_t colour) {
  if (w <= 0 || h <= 0 || !S.vram) return;
  const int x0 = x & 1023, y0 = y & 511;
  for (int i = 0; i < h; ++i) {
    uint16_t* row = S.vram + ((y0 + i) & 511) * 1024;
    if (x0 + w <= 1024) {
      std::fill(row + x0, row + x0 + w, colour);
    } else {
      for (int j = 0; j < w; ++j) row[(x0 + j) & 1023] = colour;
    }
  }
  vram_dirty_mark_rect(x0, y0, w, h);
  if (S.hires) {
    const int s = S.scale, hw = S.hires_w, hh = S.hires_h;
    for (int i = 0; i < h * s; ++i) {
      uint16_t* row = S.hires + static_cast<size_t>((y0 * s + i) % hh) * hw;
      for (int j = 0; j < w * s; ++j) row[(x0 * s + j) % hw] = colour;
    }
  }
}

void soft_copy(int sx, int sy, int dx, int dy, int w, int h) {
  if (w <= 0 || h <= 0 || !S.vram) return;
  uint16_t line[1024];
  const int s = S.scale;
  uint16_t* block = nullptr;
  if (S.hires) block = new (std::nothrow) uint16_t[static_cast<size_t>(s) * s * w];
  const uint16_t set_bits = S.set_mask ? 0x8000 : 0;
  const int hw = S.hires_w, hh = S.hires_h;
  for (int r = 0; r < h; ++r) {
    const int srow = (sy + r) & 511, drow = (dy + r) & 511;
    const uint16_t* src = S.vram + srow * 1024;
    for (int j = 0; j < w; ++j) line[j] = src[(sx + j) & 1023];
    if (block) {
      for (int k = 0; k < s; ++k) {
        const uint16_t* hs = S.hires + static_cast<size_t>((srow * s + k) % hh) * hw;
        for (int j = 0; j < w; ++j)
          for (int m = 0; m < s; ++m)
            block[(static_cast<size_t>(k) * w + j) * s + m] = hs[(((sx + j) & 1023) * s + m) % hw];
      }
    }
    uint16_t* dst = S.vram + drow * 1024;
    for (int j = 0; j < w; ++j) {
      const int dcol = (dx + j) & 1023;
      if (S.check_mask && (dst[dcol] & 0x8000)) continue;
      dst[dcol] = line[j] | set_bits;
      if (block) {
        for (int k = 0; k < s; ++k) {
          uint16_t* hd = S.hires + static_cast<size_t>((drow * s + k) % hh) * hw;
          for (int m = 0; m < s; ++m)
            hd[(dcol * s + m) % hw] = block[(static_cast<size_t>(k) * w + j) * s + m] | set_bits;
        }
      }
    }
    vram_dirty_mark_row(drow);
  }
  delete[] block;
}

void soft_poke(int x, int y, uint16_t value) {
  if (!S.vram) return;
  const int xx = x & 1023, yy = y & 511;
  S.vram[yy * 1024 + xx] = value;
  vram_dirty_mark_row(yy);
  if (S.hires) {
    const int s = S.scale;
    for (int k = 0; k < s; ++k)
      for (int m = 0; m < s; ++m) S.hires[static_cast<size_t>(yy * s + k) * S.hires_w + xx * s + m] = value;
  }
}

uint16_t soft_vram_read(int x, int y) {
  return S.vram ? S.vram[(y & 511) * 1024 + (x & 1023)] : 0;
}

void soft_upload(int x, int y, int w, int h, const uint16_t* pixels) {
  if (w <= 0 || h <= 0 || !pixels || !S.vram) return;
  const int s = S.scale;
  if (x == 0 && y == 0 && w == 1024 && h == 512) {
    if (S.vram != pixels) std::memmove(S.vram, pixels, 1024 * 512 * sizeof(uint16_t));
    vram_dirty_mark_all();
    if (S.hires && s >= 2) {
      for (int yy = 0; yy < 512; ++yy)
        for (int k = 0; k < s; ++k) {
          uint16_t* hr = S.hires + static_cast<size_t>(yy * s + k) * S.hires_w;
          const uint16_t* vr = S.vram + yy * 1024;
          for (int xx = 0; xx < 1024; ++xx)
            for (int m = 0; m < s; ++m) hr[xx * s + m] = vr[xx];
        }
    }
    return;
  }
  const int x0 = x & 1023, y0 = y & 511;
  if (y0 + h <= 512 && x0 + w <= 1024 && !S.hires) {
    for (int r = 0; r < h; ++r) std::memmove(S.vram + (y0 + r) * 1024 + x0, pixels + static_cast<size_t>(r) * w, w * 2);
    vram_dirty_mark_rect(x0, y0, w, h);
    return;
  }
  for (int r = 0; r < h; ++r) {
    const int row = (y + r) & 511;
    for (int j = 0; j < w; ++j) {
      const int col = (x + j) & 1023;
      const uint16_t p = pixels[static_cast<size_t>(r) * w + j];
      S.vram[row * 1024 + col] = p;
      if (S.hires) {
        for (int k = 0; k < s; ++k)
          for (int m = 0; m < s; ++m)
            S.hires[static_cast<size_t>((row * s + k) % S.hires_h) * S.hires_w + (col * s + m) % S.hires_w] = p;
      }
    }
    vram_dirty_mark_row(row);
  }
}

void soft_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  if (w <= 0 || h <= 0 || !dst || !S.vram) return;
  if (x == 0 && y == 0 && w == 1024 && h == 512) {
    std::memcpy(dst, S.vram, 1024 * 512 * sizeof(uint16_t));
    return;
  }
  for (int r = 0; r < h; ++r) {
    const uint16_t* row = S.vram + ((y + r) & 511) * 1024;
    for (int j = 0; j < w; ++j) dst[static_cast<size_t>(r) * w + j] = row[(x + j) & 1023];
  }
}

// ---------------------------------------------------------------------------
// Display read-out

int soft_render_display(uint32_t* dst, int pitch, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0 || !S.vram) return 0;
  for (int r = 0; r < h; ++r) {
    uint32_t* out = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + static_cast<size_t>(r) * pitch);
    const uint16_t* row = S.vram + ((y + r) & 511) * 1024;
    for (int j = 0; j < w; ++j) out[j] = display_pixel(row[(x + j) & 1023]);
  }
  return w * h;
}

namespace {

// Converts n 15-bit pixels to 0xAARRGGBB. The image is megabytes at high
// scales and is read next by the texture upload, not by this core, so whole
// 16-byte groups bypass the cache instead of reading every line in first.
void convert_run(uint32_t* out, const uint16_t* in, int n) {
  int k = 0;
  while (k < n && (reinterpret_cast<uintptr_t>(out + k) & 15) != 0) {
    out[k] = display_pixel(in[k]);
    ++k;
  }
  // Eight pixels per step in 16-bit lanes: low half G:B, high half 0xFF:R,
  // interleaved into 0xAARRGGBB words.
  const __m128i five = _mm_set1_epi16(31), alpha = _mm_set1_epi16(static_cast<short>(0xFF00));
  auto expand = [](__m128i c) { return _mm_or_si128(_mm_slli_epi16(c, 3), _mm_srli_epi16(c, 2)); };
  for (; k + 8 <= n; k += 8) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
    const __m128i r = expand(_mm_and_si128(p, five));
    const __m128i g = expand(_mm_and_si128(_mm_srli_epi16(p, 5), five));
    const __m128i b = expand(_mm_and_si128(_mm_srli_epi16(p, 10), five));
    const __m128i lo = _mm_or_si128(_mm_slli_epi16(g, 8), b);
    const __m128i hi = _mm_or_si128(alpha, r);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + k), _mm_unpacklo_epi16(lo, hi));
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + k + 4), _mm_unpackhi_epi16(lo, hi));
  }
  for (; k < n; ++k) out[k] = display_pixel(in[k]);
}

}  // namespace

int soft_render_display_hires(uint32_t* dst, int pitch, int x, int y, int w, int h) {
  const int s = S.scale;
  if (!S.hires || s <= 1) return soft_render_display(dst, pitch, x, y, w, h);
  if (w <= 0 || h <= 0) return 0;
  // The row is read in runs up to the target's right edge, where it wraps,
  // so that no pixel pays for a division.
  const int first_col = (x * s) % S.hires_w;
  for (int r = 0; r < h * s; ++r) {
    uint32_t* out = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + static_cast<size_t>(r) * pitch);
    const uint16_t* row = S.hires + static_cast<size_t>((y * s + r) % S.hires_h) * S.hires_w;
    int col = first_col;
    for (int j = 0; j < w * s;) {
      const int run = std::min(w * s - j, S.hires_w - col);
      convert_run(out + j, row + col, run);
      j += run;
      col = 0;
    }
  }
  _mm_sfence();
  return w * h * s * s;
}

void soft_set_scale(int n) {
  delete[] S.hires;
  S.hires = nullptr;
  free_wide_buffers();
  S.scale = std::clamp(n, 1, 4);
  if (n >= 2) {
    S.hires = new (std::nothrow) uint16_t[static_cast<size_t>(1024 * S.scale) * 512 * S.scale]();
    if (!S.hires) S.scale = 1;
  }
  S.hires_w = S.hires ? 1024 * S.scale : 1024;
  S.hires_h = S.hires ? 512 * S.scale : 512;
}

// ---------------------------------------------------------------------------
// Wide targets

void soft_set_native_wide(int width, int margin) {
  if (width <= 0) {
    free_wide_buffers();
    S.wide_w = 0;
    S.wide_m = 0;
    return;
  }
  if (width == S.wide_w) {
    S.wide_m = margin;
    return;
  }
  free_wide_buffers();
  S.wide_w = width;
  S.wide_m = margin;
}

void soft_set_wide_view(int enabled, int x_offset, int left_clip, int right_margin) {
  S.view_enabled = enabled;
  S.view_offset = enabled ? x_offset : 0;
  S.view_l = enabled ? left_clip : 0;
  S.view_r = enabled ? right_margin : 0;
}

void* soft_bind_wide_target(int display_x) {
  S.bound = wide_buffer(display_x);
  S.bound_x = display_x;
  return S.bound;
}

void soft_unbind_wide_target() {
  S.bound = nullptr;
}

void soft_wide_fill(int display_x, int y, int h, uint16_t colour) {
  uint16_t* buf = wide_buffer(display_x);
  if (!buf) return;
  wide_fill_rows(buf, y, h, 0, S.wide_w * S.scale, colour);
}

void soft_wide_fill_margins(int display_x, int y, int h, uint16_t colour, int sides) {
  uint16_t* buf = wide_buffer(display_x);
  if (!buf) return;
  const int s = S.scale, ms = S.wide_m * s, ws = S.wide_w * s;
  if (ms <= 0 || 2 * ms >= ws) return;
  if (sides & 1) wide_fill_rows(buf, y, h, 0, ms, colour);
  if (sides & 2) wide_fill_rows(buf, y, h, ws - ms, ws, colour);
}

int soft_render_wide_display(uint32_t* dst, int pitch, int display_x, int y, int h) {
  uint16_t* buf = find_wide_buffer(display_x);
  if (!buf || S.wide_w <= 0) return 0;
  const int s = S.scale, ws = S.wide_w * s;
  for (int r = 0; r < h * s; ++r) {
    const int src = std::clamp(y * s + r, 0, 512 * s - 1);
    uint32_t* out = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + static_cast<size_t>(r) * pitch);
    const uint16_t* row = buf + static_cast<size_t>(src) * ws;
    for (int j = 0; j < ws; ++j) out[j] = display_pixel(row[j]);
  }
  return ws * s * h;
}

int soft_wide_dump_full(uint32_t* dst, int capacity, int* out_w, int* out_h, int display_x) {
  uint16_t* buf = find_wide_buffer(display_x);
  if (!buf || S.wide_w <= 0) return 0;
  const int s = S.scale, ws = S.wide_w * s, hs = 512 * s;
  if (capacity < ws * hs) return 0;
  for (int i = 0; i < ws * hs; ++i) dst[i] = display_pixel(buf[i]);
  if (out_w) *out_w = ws;
  if (out_h) *out_h = hs;
  return ws * hs;
}
