// Projected-oversize triangles: a textured triangle whose console coordinates
// overflowed is redrawn from its homogeneous vertices, clipped in homogeneous
// space and drawn perspective-correct into the widened view.
#include <algorithm>
#include <cmath>

#include "gl/gl_draw.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_oversize.h"
#include "gl/gl_proxy.h"
#include "gl/render_thread.h"

// Redraws a textured triangle from homogeneous vertices: projected_oversize clips it through
// gl_oversize_clip, divides each surviving corner by w and sends the polygon as a fan to
// gl_draw_textured_polygon. Positions, 1/w and fractional texture coordinates reach that core
// through the shared draw state, so their valid flags are raised just before each call and lowered
// just after it. When rendering is threaded, a call made off the render thread ends once the queue
// accepts it.
bool gl_on_render_thread();

namespace {

using Vert = std::array<double, 8>;  // x w, y w, w, u, v, r, g, b

// Keeps the part of the polygon where dist(v) >= 0.
int clip(const Vert* in, int n, Vert* out, double (*dist)(const Vert&, const double*), const double* k) {
  int m = 0;
  for (int i = 0; i < n; ++i) {
    const Vert& a = in[i];
    const Vert& b = in[(i + 1) % n];
    const double da = dist(a, k), db = dist(b, k);
    if (da >= 0) out[m++] = a;
    if ((da >= 0) != (db >= 0)) {
      // The signs differ here, so da - db cannot be zero. With da = 3 and db = -1, t is 0.75 and
      // all eight components move three quarters of the way from a to b.
      const double t = da / (da - db);
      Vert v;
      for (int j = 0; j < 8; ++j) v[j] = a[j] + (b[j] - a[j]) * t;
      out[m++] = v;
    }
  }
  return m;
}

}  // namespace

int32_t gl_oversize_clip(const double vertices[3][8], double left, double right, double top, double bottom,
                         double out[][8], int32_t capacity) {
  // Each plane adds at most one corner to a convex polygon, so five planes turn 3 corners into at
  // most 8 and 12 entries are enough.
  Vert a[12], b[12];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 8; ++j) a[i][j] = vertices[i][j];
  int n = 3;
  const double kl[1] = {left}, kr[1] = {right}, kt[1] = {top - 1}, kb[1] = {bottom + 1};
  // Keeping w at 1 or more lets the caller divide by it. The later planes compare x w or y w with
  // the limit times w, so clipping itself needs no perspective division.
  n = clip(
      a, n, b, [](const Vert& v, const double*) { return v[2] - 1.0; }, nullptr);
  n = clip(
      b, n, a, [](const Vert& v, const double* k) { return v[0] - k[0] * v[2]; }, kl);
  n = clip(
      a, n, b, [](const Vert& v, const double* k) { return k[0] * v[2] - v[0]; }, kr);
  n = clip(
      b, n, a, [](const Vert& v, const double* k) { return v[1] - k[0] * v[2]; }, kt);
  n = clip(
      a, n, b, [](const Vert& v, const double* k) { return k[0] * v[2] - v[1]; }, kb);
  if (n < 3) return 0;
  n = std::min(n, static_cast<int>(capacity));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 8; ++j) out[i][j] = b[i][j];
  return n;
}

int32_t projected_oversize(const double vertices[3][8], uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int32_t raw,
                           int32_t semi, int32_t perspective) {
  // While threaded, the emulation thread only queues the primitive; the
  // render thread comes back here to draw it.
  if (render_thread_active() && !gl_on_render_thread() &&
      proxy_projected_oversize(&vertices[0][0], texpage, clut_x, clut_y, raw, semi, perspective))
    return 1;
  if (!gl_draw_env_ready()) return 0;
  const GlWideBinding& wb = gl_env_wide();
  int32_t l, t, r, b;
  gl_env_draw_area(&l, &t, &r, &b);
  // c shifts a native x into the wide target. With width 426, margin 53, the view off and
  // display_x 0, c is 53, and a draw area of 0..319 gives a clip range of -54..374.
  const double c = (wb.view_on ? wb.view_x_offset : 0) + wb.margin - wb.display_x;
  const double left = std::min(static_cast<double>(l), -c) - 1;
  const double right = std::max(static_cast<double>(r + 1), wb.width - c) + 1;
  double poly[12][8];
  const int32_t n = gl_oversize_clip(vertices, left, right, t, b, poly, 12);
  if (n < 3) return 0;
  TexelBox box{};
  double lo[2] = {1e30, 1e30}, hi[2] = {-1e30, -1e30};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 2; ++k) {
      lo[k] = std::min(lo[k], vertices[i][3 + k]);
      hi[k] = std::max(hi[k], vertices[i][3 + k]);
    }
  // The limits come from the uncut triangle, so the fan pieces share one box instead of deriving
  // one each from their clipped corners.
  box = TexelBox{static_cast<int32_t>(lo[0]), static_cast<int32_t>(lo[1]), static_cast<int32_t>(hi[0]),
                 static_cast<int32_t>(hi[1])};
  GlDrawState& ds = gl_draw_state();
  int32_t drawn = 0;
  for (int32_t k = 1; k + 1 < n; ++k) {
    const int idx[3] = {0, k, k + 1};
    int32_t xs[3], ys[3], us[3], vs[3];
    float col[9];
    for (int i = 0; i < 3; ++i) {
      const double* v = poly[idx[i]];
      const double px = v[0] / v[2], py = v[1] / v[2];
      ds.precise_x[i] = static_cast<float>(px);
      ds.precise_y[i] = static_cast<float>(py);
      xs[i] = static_cast<int32_t>(std::floor(px));
      ys[i] = static_cast<int32_t>(std::floor(py));
      ds.persp_w[i] = static_cast<float>(1.0 / v[2]);
      gl_draw_uv().u[i] = static_cast<float>(v[3]);
      gl_draw_uv().v[i] = static_cast<float>(v[4]);
      us[i] = static_cast<int32_t>(v[3]);
      vs[i] = static_cast<int32_t>(v[4]);
      for (int j = 0; j < 3; ++j) col[i * 3 + j] = static_cast<float>(v[5 + j]);
    }
    ds.precise_valid = 1;
    ds.persp_valid = perspective != 0;
    ds.precise_uv_valid = true;
    const int32_t lim[4] = {box.umin, box.vmin, box.umax, box.vmax};
    gl_draw_textured_polygon(xs, ys, us, vs, col, texpage, clut_x, clut_y, raw, semi, lim);
    // Lowered again so that the next primitive does not take this triangle's vertices for its own.
    ds.precise_valid = 0;
    ds.persp_valid = 0;
    ds.precise_uv_valid = false;
    ds.depth_valid = false;
    ++drawn;
  }
  return drawn;
}

bool gl_oversize_target_ready() {
  return gl_draw_env_ready() && gl_env_wide().fbo != 0 && !gl_env_hd_mode() && !gl_env_cpu_auth_dual() &&
         !gl_env_display24();
}
