// VRAM dirty rows, display sampling and the screen colour models.
#include "gpu/vram_display.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gpu/gpu_internal.h"

namespace {

// The rasterizer may mark rows from the render thread when the OpenGL renderer
// drives it as its CPU copy, so the bits are atomic.
std::atomic<uint64_t> g_dirty[8];
// While this is zero, the range, rect, mark-all and reset calls do nothing and the queries report
// every row as dirty.
std::atomic<int> g_dirty_armed{0};
// Set to 1 once the bitmap records all changes since a reset; while 0, the queries ignore the bits
// and report everything dirty.
std::atomic<uint8_t> g_dirty_baseline{0};
// -1 means the environment has not been read yet; otherwise the cached 0 or 1.
int g_dirty_verify = -1;

int g_screen_model = 0;
// True means g_lut matches the current settings, even when it is null because no table is needed.
bool g_lut_valid = false;
ColorLut* g_lut = nullptr;

void set_all_bits(uint64_t value) {
  for (auto& w : g_dirty) w.store(value, std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dirty rows

int vram_dirty_arm(int on) {
  // Arming sets every bit and clears the baseline, so a consumer sees a full change until its
  // first vram_dirty_reset().
  set_all_bits(on ? ~uint64_t(0) : 0);
  g_dirty_armed.store(on != 0, std::memory_order_relaxed);
  g_dirty_baseline.store(on == 0, std::memory_order_relaxed);
  return on != 0;
}

int vram_dirty_enabled() {
  return g_dirty_armed.load(std::memory_order_relaxed);
}

void vram_dirty_mark_row(int row) {
  // Rows wrap at 512. Row 70 lands in word 1 (70 >> 6), bit 6 (70 & 63). The armed flag is not
  // tested here; the range function does that once for its whole loop.
  row &= 511;
  g_dirty[(row >> 6) & 7].fetch_or(uint64_t(1) << (row & 63), std::memory_order_relaxed);
}

void vram_dirty_mark_rows(int y, int count) {
  if (count <= 0 || !vram_dirty_enabled()) return;
  if (count >= 512) {
    set_all_bits(~uint64_t(0));
    g_dirty_baseline.store(0, std::memory_order_relaxed);
    return;
  }
  // A range may run off the bottom: y = 510 with count = 4 marks rows 510, 511, 0 and 1.
  for (int i = 0; i < count; ++i) vram_dirty_mark_row((y + i) & 511);
}

// Tracking is by whole row, so x is ignored and the width only serves to reject empty rectangles.
void vram_dirty_mark_rect(int, int y, int w, int h) {
  if (h <= 0 || w <= 0 || !vram_dirty_enabled()) return;
  vram_dirty_mark_rows(y, h);
}

void vram_dirty_mark_all() {
  if (!vram_dirty_enabled()) return;
  set_all_bits(~uint64_t(0));
  g_dirty_baseline.store(0, std::memory_order_relaxed);
}

void vram_dirty_reset() {
  if (!vram_dirty_enabled()) return;
  set_all_bits(0);
  g_dirty_baseline.store(1, std::memory_order_relaxed);
}

int vram_dirty_any() {
  if (!vram_dirty_enabled() || !g_dirty_baseline.load(std::memory_order_relaxed)) return 1;
  for (auto& w : g_dirty)
    if (w.load(std::memory_order_relaxed)) return 1;
  return 0;
}

int vram_dirty_count() {
  if (!vram_dirty_enabled() || !g_dirty_baseline.load(std::memory_order_relaxed)) return 512;
  int n = 0;
  for (auto& w : g_dirty) n += std::popcount(w.load(std::memory_order_relaxed));
  return n;
}

// This is a live view of the eight words, not a snapshot, and it leaves out the armed and baseline
// state. After vram_dirty_arm(0) the words are cleared although vram_dirty_any() returns 1.
const uint64_t* vram_dirty_bits() {
  static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t), "plain view of the bitmap");
  return reinterpret_cast<const uint64_t*>(g_dirty);
}

int vram_dirty_verify_enabled() {
  if (g_dirty_verify < 0) {
    const char* v = std::getenv("PSX_NET_VRAM_DIRTY_VERIFY");
    // Unset, empty, or anything starting with '0' means off.
    g_dirty_verify = (v && v[0] && v[0] != '0') ? 1 : 0;
  }
  return g_dirty_verify;
}

void vram_dirty_verify_switch_reset() {
  g_dirty_verify = -1;
}

// ---------------------------------------------------------------------------
// Colour lookup tables

int color_lut_model_parse(const char* text, int* out_model) {
  if (!text || !out_model) return 0;
  // The position in this list is the model number that color_lut_build() takes, so "composite"
  // gives 2. Matching is exact and case-sensitive, and *out_model is untouched on failure.
  static const char* const kNames[4] = {"raw", "crt", "composite", "trinitron"};
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(text, kNames[i]) == 0) {
      *out_model = i;
      return 1;
    }
  }
  return 0;
}

namespace {

using Mat3 = double[3][3];

// out must not be the same matrix as a or b, since entries are written while the inputs are still
// being read.
void mat_mul(const Mat3 a, const Mat3 b, Mat3 out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

// Divides the adjugate by the determinant, so m must be invertible, and out must be a separate
// matrix.
void mat_inv(const Mat3 m, Mat3 out) {
  double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  double id = 1.0 / det;
  out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * id;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * id;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * id;
  out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) * id;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * id;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * id;
  out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * id;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * id;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * id;
}

// RGB to XYZ for the primaries (x, y pairs), scaled so that white maps to D65.
void rgb_to_xyz(const double prim[3][2], Mat3 out) {
  const double wx = 0.3127, wy = 0.329;
  // White as XYZ with Y = 1, about (0.9505, 1, 1.0891).
  const double W[3] = {wx / wy, 1.0, (1.0 - wx - wy) / wy};
  Mat3 m;
  for (int c = 0; c < 3; ++c) {
    m[0][c] = prim[c][0] / prim[c][1];
    m[1][c] = 1.0;
    m[2][c] = (1.0 - prim[c][0] - prim[c][1]) / prim[c][1];
  }
  Mat3 inv;
  mat_inv(m, inv);
  double s[3];
  // Solves m * s = W. Scaling each primary's column by its s makes RGB (1, 1, 1) land exactly on
  // white.
  for (int i = 0; i < 3; ++i) s[i] = inv[i][0] * W[0] + inv[i][1] * W[1] + inv[i][2] * W[2];
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) out[i][c] = m[i][c] * s[c];
}

}  // namespace

// The caller owns the result and releases it with color_lut_free(); null means the allocation
// failed. Null params or a model outside 1..3 yield the identity table.
ColorLut* color_lut_build(const ColorLutParams* params) {
  ColorLut* lut = new (std::nothrow) ColorLut();
  if (!lut) return nullptr;
  const int model = params ? params->model : 0;
  if (model < 1 || model > 3) {
    // Repeating the top bits in the low ones fills the whole 8-bit range: 31 gives 255 and 16
    // gives 132.
    auto e = [](int c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); };
    for (int i = 0; i < 32768; ++i) {
      lut->rgb[i][0] = e(i & 31);
      lut->rgb[i][1] = e((i >> 5) & 31);
      lut->rgb[i][2] = e((i >> 10) & 31);
    }
    lut->identity = 1;
    return lut;
  }
  const double strength = params->strength;
  double gamma, gain, black;
  double prim[3][2] = {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}};
  if (model == 1) {
    // A negative strength selects the model's default: 0 here, for gamma 2.4, and 0.25 for model
    // 2, for gamma 2.5.
    gamma = 2.4 + 0.4 * std::min(strength < 0 ? 0.0 : strength, 1.0);
    gain = 0.92;
    black = 0.004;
  } else if (model == 2) {
    gamma = 2.4 + 0.4 * std::min(strength < 0 ? 0.25 : strength, 1.0);
    gain = 0.90;
    black = 0.012;
  } else {
    gamma = 2.35;
    gain = 0.95;
    black = 0.002;
    prim[0][0] = 0.625;
    prim[1][0] = 0.28;
  }
  const double target709[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
  const double targetP3[3][2] = {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}};
  Mat3 src, dst, dst_inv, M;
  rgb_to_xyz(prim, src);
  rgb_to_xyz(params->target_gamut == 1 ? targetP3 : target709, dst);
  mat_inv(dst, dst_inv);
  // Applied right to left: linear source RGB to XYZ, then XYZ to linear RGB of the target gamut.
  mat_mul(dst_inv, src, M);
  double lin[32];
  for (int c = 0; c < 32; ++c) lin[c] = std::min(1.0, gain * std::pow(c / 31.0, gamma));
  for (int i = 0; i < 32768; ++i) {
    const double L[3] = {lin[i & 31], lin[(i >> 5) & 31], lin[(i >> 10) & 31]};
    for (int k = 0; k < 3; ++k) {
      double v = M[k][0] * L[0] + M[k][1] * L[1] + M[k][2] * L[2];
      // Colours outside the target gamut come out negative or above 1, and must be clipped before
      // the power function below.
      v = std::clamp(v, 0.0, 1.0);
      // Lifts black while keeping 1 at 1. With model 1, input 0 becomes 0.004, which the sRGB
      // curve below encodes as 13 of 255.
      v = v * (1.0 - black) + black;
      v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
      v = std::min(v, 1.0);
      lut->rgb[i][k] = static_cast<uint8_t>(v * 255.0 + 0.5);
    }
  }
  lut->identity = 0;
  return lut;
}

void color_lut_free(ColorLut* lut) {
  delete lut;
}

int color_lut_ready(const ColorLut* lut) {
  return lut ? lut->identity : 0;
}

void color_lut_lookup(const ColorLut* lut, uint16_t colour, uint8_t* r, uint8_t* g, uint8_t* b) {
  // Bit 15 is not part of the colour and is masked off, which also keeps the index inside the
  // 32768 entries. lut must not be null.
  const uint8_t* e = lut->rgb[colour & 0x7FFF];
  *r = e[0];
  *g = e[1];
  *b = e[2];
}

// ---------------------------------------------------------------------------
// Display sampling

int display_color_model() {
  return g_screen_model;
}

void display_color_model_store(int model) {
  g_screen_model = model;
  g_lut_valid = false;
}

// Also needed for a changed PSX_SCREEN to take effect, because the variable is read only during a
// rebuild.
void display_color_lut_invalidate() {
  g_lut_valid = false;
}

namespace {

// The colour table of the configured screen model, rebuilt after a change;
// null for the plain 5-to-8-bit expansion.
const ColorLut* current_lut() {
  if (!g_lut_valid) {
    // Set before building, so a failed allocation falls back to the plain expansion instead of
    // being retried for every pixel.
    g_lut_valid = true;
    // A rebuild frees the old table, so a pointer returned earlier must not be kept across a model
    // change or invalidation.
    color_lut_free(g_lut);
    g_lut = nullptr;
    int model = g_screen_model;
    int env_model = 0;
    // A recognised name in the environment beats the stored model; "raw" therefore forces the
    // plain path.
    if (color_lut_model_parse(std::getenv("PSX_SCREEN"), &env_model)) model = env_model;
    if (model != 0) {
      ColorLutParams p{model, -1.0, 0};
      g_lut = color_lut_build(&p);
      // An out-of-range model yields an identity table. Dropping it sends callers to their shift
      // path, where 31 becomes 248 rather than 255.
      if (g_lut && g_lut->identity) {
        color_lut_free(g_lut);
        g_lut = nullptr;
      }
    }
  }
  return g_lut;
}

}  // namespace

void display_sample_pixel(const uint16_t* vram, const GpuDisplayInfo* info, int x, int y, uint8_t* r, uint8_t* g,
                          uint8_t* b) {
  const int row = (y + static_cast<int>(info->display_y)) & 511;
  if (info->depth24) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(vram + row * 1024);
    // Byte offset in the row: three bytes per pixel, while display_x counts 16-bit words.
    const int o = 3 * x + 2 * static_cast<int>(info->display_x & 1023);
    // A row holds 2048 bytes, so 2045 is the last offset with a whole pixel. With display_x = 0, x
    // = 681 reads at 2043 and x = 682 is black; unlike the 16-bit path, nothing wraps.
    if (o >= 0 && o <= 2045) {
      *r = bytes[o];
      *g = bytes[o + 1];
      *b = bytes[o + 2];
    } else {
      *r = *g = *b = 0;
    }
    return;
  }
  const uint16_t colour = vram[row * 1024 + ((x + static_cast<int>(info->display_x)) & 1023)];
  const ColorLut* lut = current_lut();
  if (lut) {
    color_lut_lookup(lut, colour, r, g, b);
    return;
  }
  *r = static_cast<uint8_t>((colour & 31) << 3);
  *g = static_cast<uint8_t>(((colour >> 5) & 31) << 3);
  *b = static_cast<uint8_t>(((colour >> 10) & 31) << 3);
}

void display_sample_pixel_bytes(const GpuDisplayInfo* info, int x, int y, uint8_t* r, uint8_t* g, uint8_t* b) {
  display_sample_pixel(gpu_vram, info, x, y, r, g, b);
}

uint32_t display_sample_pixel_rgba(const GpuDisplayInfo* info, int x, int y) {
  uint8_t r, g, b;
  display_sample_pixel(gpu_vram, info, x, y, &r, &g, &b);
  // Packed as 0xAARRGGBB with opaque alpha.
  return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

void display_read_row_rgba(const GpuDisplayInfo* info, int y, uint32_t* dst, int count) {
  if (!dst || count <= 0) return;
  if (info->depth24) {
    for (int x = 0; x < count; ++x) dst[x] = display_sample_pixel_rgba(info, x, y);
    return;
  }
  const uint16_t* row = gpu_vram + ((y + static_cast<int>(info->display_y)) & 511) * 1024;
  const int x0 = static_cast<int>(info->display_x) & 1023;
  // Fetched once per row, so the validity check is not repeated for each pixel.
  const ColorLut* lut = current_lut();
  for (int x = 0; x < count; ++x) {
    const uint16_t colour = row[(x0 + x) & 1023];
    if (lut) {
      uint8_t r, g, b;
      color_lut_lookup(lut, colour, &r, &g, &b);
      dst[x] = 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    } else {
      // Each 5-bit channel goes to the top of its byte (19 = 16 + 3), matching
      // display_sample_pixel() without a table.
      dst[x] = 0xFF000000u | (colour & 31u) << 19 | ((colour >> 5) & 31u) << 11 | ((colour >> 10) & 31u) << 3;
    }
  }
}

void display_read_row24(const GpuDisplayInfo* info, int line, uint32_t* dst, int count) {
  if (!dst || count <= 0) return;
  const int s = static_cast<int>((2 * info->display_x) & 0x7FE);
  int n = 0;
  // At 2046 only two bytes remain, so no pixel fits. The formula below would still give 1 there,
  // because -1 / 3 truncates to 0.
  if (s != 2046) {
    // Number of whole pixels left in the row: s = 0 gives 2045 / 3 + 1 = 682.
    n = std::min(count, (2045 - s) / 3 + 1);
    const uint8_t* bytes =
        reinterpret_cast<const uint8_t*>(gpu_vram + ((line + static_cast<int>(info->display_y)) & 511) * 1024);
    for (int k = 0; k < n; ++k) {
      const uint8_t* p = bytes + s + 3 * k;
      dst[k] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
  }
  // The rest is opaque black, as display_sample_pixel() returns past the row end.
  for (int k = n; k < count; ++k) dst[k] = 0xFF000000u;
}
