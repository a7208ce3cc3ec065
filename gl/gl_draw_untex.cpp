// The untextured draw core (triangles, and lines as one-pixel quads at raised
// scales) and the PGXP depth mode: precise triangles are depth-tested against
// each other to undo the console's ordering artefacts.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gl/gl_api.h"
#include "gl/gl_batch.h"
#include "gl/gl_draw.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_wide.h"
#include "gl/postfx.h"

namespace {

// Draws untextured triangles and lines, and runs the depth mode that the textured core shares.
// Before a triangle is depth-tested, gl_pgxp_depth_reset decides whether the stored depth still
// applies or must be cleared by a quad of its own; the batch is then drawn between
// gl_apply_depth_mode and gl_finish_depth_mode, which test first and store depth afterwards.
// g_depth holds the settings, validity and counters behind these steps. Optional seam expansion
// enlarges depth-tested triangles slightly and recomputes their attributes to match.
struct DepthState {
  bool enabled = false, color_persp = false;
  int32_t seam_mode = 0;
  // Smallest rise in mean depth from one tested triangle to the next that forces a clear; zero or
  // less turns this check off.
  float threshold = 4096.0f;
  // valid says the stored depth may be tested against; in_use says that a triangle has been
  // depth-tested at all, and until then non-zero invalidation reasons are ignored.
  bool valid = false, in_use = false;
  float last_mean = 0.0f;
  // Why valid was last dropped; the next clear counts it in stats.reasons.
  int32_t reason = 0;
  PgxpRenderStats stats{};
};
DepthState g_depth;

// Environment switches, read once.
struct DepthEnv {
  bool read = false;
  float near_z = 1024.0f, tol = 0.02f, seam_px = 1.0f;
  std::string log_path;
};
DepthEnv g_env;

const DepthEnv& depth_env() {
  if (g_env.read) return g_env;
  g_env.read = true;
  auto num = [](const char* name, float dflt) {
    const char* v = std::getenv(name);
    // Unset and empty variables give the default, but text that is not a number becomes 0 through
    // atof.
    if (!v || !*v) return dflt;
    return static_cast<float>(std::atof(v));
  };
  g_env.near_z = num("PSX_PGXP_DEPTH_NEAR", 1024.0f);
  g_env.tol = std::clamp(num("PSX_PGXP_DEPTH_TOL", 0.02f), 0.0f, 0.5f);
  g_env.seam_px = std::max(num("PSX_PGXP_SEAM_PX", 1.0f), 0.0f);
  // The path is cut to 399 characters.
  if (const char* p = std::getenv("PSX_PGXP_TRI_LOG")) g_env.log_path.assign(p, std::min<size_t>(std::strlen(p), 399));
  return g_env;
}

FILE* g_log;

// Expands a 5-bit channel by 8, so the brightest value is 31 * 8 = 248, or about 0.973 rather than
// 1.
float colour8(uint16_t c, int shift) {
  return static_cast<float>(((c >> shift) & 0x1F) * 8) / 255.0f;
}

void set_zbias(bool textured, float v) {
  const uint32_t prog = gl_env_program(textured ? GLP_TEXTURED : GLP_UNTEXTURED);
  const GlDrawUniforms& u = gl_draw_uniforms(textured ? GLP_TEXTURED : GLP_UNTEXTURED, prog);
  // glUniform1f acts on the program in use, so the matching program must already be bound. A
  // negative location means that the uniform does not exist.
  if (u.zbias >= 0) glUniform1f(u.zbias, v);
}

}  // namespace

// ---- settings ----

void set_pgxp_depth(int32_t on) {
  gl_env_sync_call("set_pgxp_depth");
  g_depth.enabled = on != 0;
  // Dropping valid makes the next depth-tested triangle start from a cleared buffer, counted under
  // reason 0.
  g_depth.valid = false;
  g_depth.reason = 0;
}
void set_pgxp_color_perspective(int32_t on) {
  gl_env_sync_call("set_pgxp_color_perspective");
  g_depth.color_persp = on != 0;
}
void set_pgxp_seam(int32_t value) {
  gl_env_sync_call("set_pgxp_seam");
  g_depth.seam_mode = std::clamp(value, 0, 2);
}
void set_pgxp_depth_threshold(float threshold) {
  gl_env_sync_call("set_pgxp_depth_threshold");
  g_depth.threshold = threshold;
}
// The GPU keeps precise vertices only while something draws with them or the
// bloom mask needs primitives tagged.
int32_t gl_vertex_depth_wanted() {
  return post_mask_needed() || g_depth.enabled || g_depth.color_persp || g_depth.seam_mode > 0 ? 1 : 0;
}
// Copies the per-reason clear counters out and leaves them running; out may be null.
void pgxp_depth_clear_reasons(uint64_t out[5]) {
  gl_env_sync_call("pgxp_depth_clear_reasons");
  if (out) std::memcpy(out, g_depth.stats.reasons, sizeof g_depth.stats.reasons);
}
float gl_pgxp_depth_near() {
  return depth_env().near_z;
}
bool gl_pgxp_depth_enabled() {
  return g_depth.enabled;
}
bool gl_pgxp_color_perspective() {
  return g_depth.color_persp;
}
int32_t gl_pgxp_seam_mode() {
  return g_depth.seam_mode;
}
float gl_pgxp_seam_px() {
  return depth_env().seam_px;
}
float gl_pgxp_depth_tol() {
  return depth_env().tol;
}

void pgxp_render_stats(PgxpRenderStats* out) {
  if (out) *out = g_depth.stats;
}

// Pairs with gl_pgxp_depth_flags_restore, so a caller can save these three flags and put them back
// later. Neither touches last_mean or the counters.
PgxpDepthFlags gl_pgxp_depth_flags() {
  return PgxpDepthFlags{g_depth.valid, g_depth.in_use, g_depth.reason};
}

void gl_pgxp_depth_flags_restore(const PgxpDepthFlags& f) {
  g_depth.valid = f.valid;
  g_depth.in_use = f.in_use;
  g_depth.reason = f.reason;
}

void gl_pgxp_reset_for_tests() {
  g_depth = DepthState{};
  // Makes the next depth_env call read the environment again.
  g_env = DepthEnv{};
  if (g_log) std::fclose(g_log);
  g_log = nullptr;
}

// Reason 0 applies unconditionally. Other reasons are ignored until a triangle has been
// depth-tested.
void gl_pgxp_depth_invalidate(int32_t reason) {
  if (reason != 0 && !g_depth.in_use) return;
  g_depth.valid = false;
  g_depth.reason = reason;
}

// ---- depth modes of a batch ----

void gl_apply_depth_mode(int32_t mode, bool textured) {
  if (mode == 1) {
    glEnable(GL_DEPTH_TEST);
    // This pass tests without writing, so triangles of one batch are compared with depth stored
    // earlier and not with each other. gl_finish_depth_mode stores their depth afterwards.
    glDepthMask(GL_FALSE);
    glDepthFunc(GL_LEQUAL);
    set_zbias(textured, gl_pgxp_depth_tol());
  } else if (mode == 2) {
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    // The test stays enabled with GL_ALWAYS because OpenGL does not write depth while the depth
    // test is disabled. Stencil and colour are switched off so that the quad changes nothing but
    // depth.
    glDepthFunc(GL_ALWAYS);
    glDisable(GL_STENCIL_TEST);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  }
}

// Expects the batch's program and vertex data to be still bound, since mode 1 draws the same
// vertices again.
void gl_finish_depth_mode(int32_t mode, bool textured, int32_t count) {
  if (mode == 1) {
    // Second pass stores the batch's own depth (unbiased) for later triangles.
    set_zbias(textured, 0.0f);
    // Stencil and blending are remembered because the depth pass turns them off and later code may
    // still rely on them.
    const GLboolean stencil = glIsEnabled(GL_STENCIL_TEST), blend = glIsEnabled(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_BLEND);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glDepthMask(GL_TRUE);
    if (textured) {
      const GlDrawUniforms& u = gl_draw_uniforms(GLP_TEXTURED, gl_env_program(GLP_TEXTURED));
      if (u.semipass >= 0) glUniform1i(u.semipass, 0);
    }
    glDrawArrays(GL_TRIANGLES, 0, count);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (stencil) glEnable(GL_STENCIL_TEST);
    if (blend) glEnable(GL_BLEND);
  }
  if (mode == 1 || mode == 2) {
    glDepthMask(GL_TRUE);
    glDisable(GL_DEPTH_TEST);
    if (mode == 2) glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
}

// Called for each triangle that will be depth-tested, before its vertices are reserved. It returns
// early while the stored depth still applies; otherwise it flushes both batches and clears depth
// over the draw area.
void gl_pgxp_depth_reset() {
  const GlDrawState& ds = gl_draw_state();
  const float m = (ds.depth_z[0] + ds.depth_z[1] + ds.depth_z[2]) * 0.33333334f;
  int32_t reason = -1;
  // With a threshold of 4096 and a last mean of 2000, a triangle at 6096 or beyond forces a clear,
  // while one at 6000 just becomes the new mean. A move towards the viewer does not trigger it.
  if (g_depth.in_use && g_depth.threshold > 0 && m - g_depth.last_mean >= g_depth.threshold) {
    reason = 3;
    g_depth.last_mean = m;
  } else {
    g_depth.last_mean = m;
    if (g_depth.valid) {
      g_depth.in_use = true;
      ++g_depth.stats.tested;
      return;
    }
    reason = g_depth.reason;
  }
  g_depth.valid = true;
  batch_site_count(0, 5);
  // Triangles already queued belong to the old depth contents and must be drawn before these are
  // cleared.
  gl_flush_untextured();
  gl_flush_textured();
  // A depth-clear quad over the draw area (widened for native-wide views).
  int32_t l, t, r, b;
  gl_env_draw_area(&l, &t, &r, &b);
  GlUntexBatchState st{};
  st.semi = -1;
  st.set_mask = static_cast<int32_t>(ds.set_mask);
  st.depth_mode = 2;
  // A draw area of 0..319 gives a quad from -1024 to 1344, which covers the side margins of a wide
  // view.
  const float x0 = static_cast<float>(l - 1024), x1 = static_cast<float>(r + 1 + 1024);
  const float y0 = static_cast<float>(t), y1 = static_cast<float>(b + 1);
  GlUntexVertex* v = gl_untex_reserve(st, 6, 8188);
  const float xs[6] = {x0, x1, x0, x1, x0, x1}, ys[6] = {y0, y0, y1, y0, y1, y1};
  for (int i = 0; i < 6; ++i) v[i] = GlUntexVertex{xs[i], ys[i], 0, 0, 0, -1.0f};
  // Flushed at once, so the clear lands before the triangle that asked for it.
  gl_flush_untextured();
  ++g_depth.stats.resets;
  if (reason >= 0 && reason < 5) ++g_depth.stats.reasons[reason];
  if (FILE* f = gl_pgxp_tri_log_file()) std::fputs("C\n", f);
  g_depth.in_use = true;
  ++g_depth.stats.tested;
}

// ---- seams ----

bool gl_pgxp_seam_expand(float xs[3], float ys[3], float width, float bary[9]) {
  // Moves each edge outwards by width and returns the new corners' weights in the old triangle. On
  // false, for a triangle with almost no area or a very short edge, the corners are unchanged.
  const float ax = xs[1] - xs[0], ay = ys[1] - ys[0], bx = xs[2] - xs[0], by = ys[2] - ys[0];
  const float area = ax * by - ay * bx;
  if (std::fabs(area) < 0.0001f) return false;
  float nx[3], ny[3];
  for (int e = 0; e < 3; ++e) {
    const int a = e, b = (e + 1) % 3;
    float dx = xs[b] - xs[a], dy = ys[b] - ys[a];
    float len = std::sqrt(dx * dx + dy * dy);
    if (len < 0.00001f) return false;
    // Outward normal: to the right of the edge for a counter-clockwise area.
    float sgn = area > 0 ? 1.0f : -1.0f;
    nx[e] = sgn * dy / len;
    ny[e] = -sgn * dx / len;
  }
  float nxs[3], nys[3];
  for (int v = 0; v < 3; ++v) {
    const int ea = (v + 2) % 3, eb = v;  // the two edges meeting at v
    float sx = nx[ea] + nx[eb], sy = ny[ea] + ny[eb];
    // Dividing the summed normals by c places the corner exactly width away from both edges. The
    // offset grows as the corner sharpens, to about 2.8 widths at c = 0.25; sharper corners get a
    // fixed 2 widths in the same direction.
    float c = 1.0f + nx[ea] * nx[eb] + ny[ea] * ny[eb];
    float ox, oy;
    if (c < 0.25f) {
      float l = std::sqrt(sx * sx + sy * sy);
      ox = l > 0.000001f ? sx * 2.0f / l : 0.0f;
      oy = l > 0.000001f ? sy * 2.0f / l : 0.0f;
    } else {
      ox = sx / c;
      oy = sy / c;
    }
    nxs[v] = xs[v] + width * ox;
    nys[v] = ys[v] + width * oy;
  }
  // Barycentric coordinates of the moved vertices in the original triangle.
  for (int v = 0; v < 3; ++v) {
    // For (0,0), (16,0), (0,16) and a width of 0.5, the first corner moves to (-0.5,-0.5) and its
    // weights are 1.0625, -0.03125 and -0.03125. They add up to 1 but leave the 0..1 range, so
    // attributes are extrapolated.
    const float px = nxs[v] - xs[0], py = nys[v] - ys[0];
    const float b1 = (px * by - py * bx) / area;
    const float b2 = (ax * py - ay * px) / area;
    bary[v * 3 + 0] = 1.0f - b1 - b2;
    bary[v * 3 + 1] = b1;
    bary[v * 3 + 2] = b2;
  }
  // Written back last, because the weights above are measured against the original corners.
  for (int v = 0; v < 3; ++v) {
    xs[v] = nxs[v];
    ys[v] = nys[v];
  }
  ++g_depth.stats.seams;
  return true;
}

// Recomputes attributes at the moved corners from the bary weights, with stride counted in floats
// and at most 4 components. With inv_w the result is perspective-correct; without it, or when the
// weighted sum is nearly zero, it is a plain linear blend.
void gl_pgxp_seam_attrs(const float bary[9], float* attrs, int32_t stride, int32_t comps, const float* inv_w) {
  // A copy is needed because attrs is overwritten while later corners still read the old values.
  float orig[3][4];
  for (int v = 0; v < 3; ++v)
    for (int k = 0; k < comps; ++k) orig[v][k] = attrs[v * stride + k];
  for (int v = 0; v < 3; ++v) {
    const float* b = &bary[v * 3];
    for (int k = 0; k < comps; ++k) {
      float num = 0, den = 0, aff = 0;
      for (int i = 0; i < 3; ++i) {
        aff += b[i] * orig[i][k];
        if (inv_w) {
          num += b[i] * inv_w[i] * orig[i][k];
          den += b[i] * inv_w[i];
        }
      }
      attrs[v * stride + k] = (inv_w && std::fabs(den) > 1e-12f) ? num / den : aff;
    }
  }
}

// ---- triangle log ----

FILE* gl_pgxp_tri_log_file() {
  const DepthEnv& e = depth_env();
  if (e.log_path.empty()) return nullptr;
  struct stat st;
  // Logging follows the presence of a marker file, the log path plus ".on", checked on each call.
  // It can be switched while the program runs, and removing the marker closes the log.
  const std::string on = e.log_path + ".on";
  if (stat(on.c_str(), &st) != 0) {
    if (g_log) {
      std::fclose(g_log);
      g_log = nullptr;
    }
    return nullptr;
  }
  if (!g_log) g_log = std::fopen(e.log_path.c_str(), "a");
  return g_log;
}

void gl_pgxp_tri_log(char tag, int32_t depth_mode, int32_t semi, const float* verts, int32_t stride) {
  FILE* f = gl_pgxp_tri_log_file();
  if (!f) return;
  const GlDrawState& ds = gl_draw_state();
  std::fprintf(f, "%c %d %d %d", tag, depth_mode, semi, ds.depth_valid ? 1 : 0);
  for (int i = 0; i < 3; ++i)
    std::fprintf(f, " %.3f %.3f %.1f", static_cast<double>(verts[i * stride]),
                 static_cast<double>(verts[i * stride + 1]), ds.depth_valid ? static_cast<double>(ds.depth_z[i]) : 0.0);
  int32_t l, t, r, b;
  gl_env_draw_area(&l, &t, &r, &b);
  std::fprintf(f, " area %d %d %d %d\n", l, t, r, b);
}

// ---- the untextured core ----

namespace {

// Endpoint quad of a line: one VRAM pixel thick along the minor axis, with the
// console's end pixels included along the major one.
void line_quad(const int32_t* xs, const int32_t* ys, float q[6][2]) {
  // Pixel centres, extended by half a pixel at both ends: a line from (2,5) to (6,5) becomes a
  // quad over x 2..7 and y 5..6, which is the five pixels 2 to 6.
  const float p0x = static_cast<float>(xs[0]) + 0.5f, p0y = static_cast<float>(ys[0]) + 0.5f;
  const float p1x = static_cast<float>(xs[1]) + 0.5f, p1y = static_cast<float>(ys[1]) + 0.5f;
  const float dx = p1x - p0x, dy = p1y - p0y;
  float ex, ey, hx, hy;
  if (std::fabs(dy) <= std::fabs(dx)) {
    // Here dy is zero too, so the line is a single point; it becomes a 1 x 1 square and the
    // division by dx is avoided.
    if (dx == 0) {
      ex = 0.5f;
      ey = 0;
    } else {
      const float s = dx < 0 ? -1.0f : 1.0f;
      ex = s / 2;
      ey = dy * (s / 2) / dx;
    }
    hx = 0;
    hy = 0.5f;
  } else {
    const float s = dy < 0 ? -1.0f : 1.0f;
    ex = dx * (s / 2) / dy;
    ey = s / 2;
    hx = 0.5f;
    hy = 0;
  }
  const float ax = p0x - ex, ay = p0y - ey, bx = p1x + ex, by = p1y + ey;
  const float pts[6][2] = {{ax - hx, ay - hy}, {bx - hx, by - hy}, {ax + hx, ay + hy},
                           {bx - hx, by - hy}, {ax + hx, ay + hy}, {bx + hx, by + hy}};
  std::memcpy(q, pts, sizeof pts);
}

// Which endpoint's colour each quad vertex takes.
constexpr int kQuadEnd[6] = {0, 1, 0, 1, 0, 1};

void draw_line_now(const GlUntexVertex* ends, int32_t semi, int32_t wide_class, bool quad_built,
                   const GlUntexVertex* quad) {
  // Lines queued earlier must reach the target before this one, which bypasses the batch.
  gl_flush_untextured();
  gl_wide_stencil_refresh();
  // The VRAM target takes the quad at scale 2 or more and a plain GL line otherwise, while the
  // record below takes the quad whenever one was built.
  const bool use_quad = quad_built && gl_env_vram_scale() >= 2;
  const GlHiresTile* tiles = nullptr;
  if (!use_quad && gl_env_hires_tiles(&tiles) == 0) gl_flush_hires_tiles();
  GlDrawState& ds = gl_draw_state();
  GlUntexBatchState st{};
  st.semi = semi;
  st.set_mask = static_cast<int32_t>(ds.set_mask);
  st.lines1x = !use_quad;
  st.wide_class = wide_class;
  gl_bind_vram_target(true);
  const uint32_t prog = gl_env_program(GLP_UNTEXTURED);
  glUseProgram(prog);
  const GlDrawUniforms& u = gl_draw_uniforms(GLP_UNTEXTURED, prog);
  if (u.shift >= 0) glUniform1f(u.shift, gl_shift_for_scale(gl_env_vram_scale()));
  const GlUntexVertex* v = use_quad ? quad : ends;
  const int32_t n = use_quad ? 6 : 2;
  gl_batch_upload(false, v, n * static_cast<int32_t>(sizeof(GlUntexVertex)));
  gl_draw_untextured_passes(use_quad ? GL_TRIANGLES : GL_LINES, n, st, static_cast<int32_t>(ds.check_mask));
  GlBatchRecord rec{};
  rec.kind = 2;
  // Points into the caller's local arrays, so the record must not be used after this call returns.
  rec.verts = quad_built ? quad : ends;
  rec.count = quad_built ? 6 : 2;
  rec.semi = semi;
  rec.set_mask = st.set_mask;
  rec.check_mask = static_cast<int32_t>(ds.check_mask);
  rec.lines = !quad_built;
  rec.wide_class = wide_class;
  gl_wide_after_flush(rec);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glUseProgram(0);
  glBindVertexArray(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace

// Takes two points for GL_LINES and three for a triangle, as cv holds no more. Returns the number
// of vertices waiting in the untextured batch, or 0 when a line was drawn at once.
int32_t gl_draw_untextured(uint32_t mode, const int32_t* xs, const int32_t* ys, const uint16_t* colours15, int n,
                           int32_t semi) {
  GlDrawState& ds = gl_draw_state();
  batch_site_count(1, 6);
  // Pending textured work goes first, so the two kinds of batch keep their submission order.
  gl_flush_textured();
  gl_upload_cpu_vram();
  gl_note_prim_bounds(xs, ys, n);
  const bool dither = ds.shaded_active && ds.dither && dithering_enabled() != 0;
  // Alpha packs several values: the mask bit as 0 or 1, twice the depth added further down, and
  // 262144 for dithering. The depth part reaches 2 * (65535 + 65536) = 262142 at most, so the
  // fields do not overlap.
  const float alpha = static_cast<float>(ds.set_mask ? 1 : 0) + (dither ? 262144.0f : 0.0f);
  GlUntexVertex cv[3];
  for (int i = 0; i < n; ++i)
    cv[i] = GlUntexVertex{static_cast<float>(xs[i]), static_cast<float>(ys[i]), colour8(colours15[i], 0),
                          colour8(colours15[i], 5),  colour8(colours15[i], 10), alpha};
  const GlWideBinding& wb = gl_env_wide();
  const bool hires = gl_env_hires_window_mode();

  if (mode == GL_LINES) {
    const float fx[2] = {cv[0].x, cv[1].x};
    const int32_t wclass = gl_prim_wide_class(fx, 2, false);
    GlUntexBatchState st{};
    st.semi = semi;
    st.set_mask = static_cast<int32_t>(ds.set_mask);
    st.wide_class = wclass;
    // At 1x, with a wide target bound and a line of class 0, the two endpoints can be batched as a
    // real GL line.
    if (gl_env_vram_scale() == 1 && !hires && wb.fbo && wclass == 0) {
      st.lines1x = true;
      GlUntexVertex* v = gl_untex_reserve(st, 2, 8189);
      v[0] = cv[0];
      v[1] = cv[1];
      return gl_untex_count();
    }
    float q[6][2];
    GlUntexVertex quad[6];
    const bool quad_built = gl_env_internal_scale() >= 2;
    if (quad_built) {
      line_quad(xs, ys, q);
      for (int i = 0; i < 6; ++i) {
        quad[i] = cv[kQuadEnd[i]];
        quad[i].x = q[i][0];
        quad[i].y = q[i][1];
      }
    }
    if (quad_built && wclass == 0) {
      GlUntexVertex* v = gl_untex_reserve(st, 6, 8185);
      std::memcpy(v, quad, sizeof quad);
      // Receives the original endpoints and the index of the quad's first vertex, which is 6 back
      // from the new count.
      if (hires) gl_untex_add_line_run(cv, gl_untex_count() - 6);
      return gl_untex_count();
    }
    draw_line_now(cv, semi, wclass, quad_built, quad);
    return 0;
  }

  // A triangle.
  float fx[3], fy[3];
  for (int i = 0; i < 3; ++i) {
    fx[i] = ds.precise_valid ? ds.precise_x[i] : cv[i].x;
    fy[i] = ds.precise_valid ? ds.precise_y[i] : cv[i].y;
  }
  GlUntexBatchState st{};
  st.semi = semi;
  st.set_mask = static_cast<int32_t>(ds.set_mask);
  st.wide_class = gl_prim_wide_class(fx, 3, false);
  const bool precise_depth = ds.precise_valid && ds.depth_valid;
  if (semi < 0 && g_depth.enabled && precise_depth &&
      std::min({ds.depth_z[0], ds.depth_z[1], ds.depth_z[2]}) >= gl_pgxp_depth_near()) {
    // Must come before gl_untex_reserve: the clear uses the same batch and flushes it.
    gl_pgxp_depth_reset();
    st.depth_mode = 1;
  }
  st.is3d = gl_env_bloom_tagging() && precise_depth;
  GlUntexVertex* v = gl_untex_reserve(st, 3, 8188);
  float z[3] = {ds.depth_z[0], ds.depth_z[1], ds.depth_z[2]};
  for (int i = 0; i < 3; ++i) {
    v[i] = cv[i];
    v[i].x = fx[i];
    v[i].y = fy[i];
  }
  if (st.depth_mode == 1 && g_depth.seam_mode != 0) {
    const int32_t is = gl_env_internal_scale();
    float width = 0;
    // The width is in native pixels, so one target pixel at scale 4 is 0.25.
    if (is >= 2) width = g_depth.seam_mode == 2 ? 0.5f : depth_env().seam_px / static_cast<float>(is);
    float bary[9];
    if (width > 0 && gl_pgxp_seam_expand(fx, fy, width, bary)) {
      float cols[9];
      for (int i = 0; i < 3; ++i) {
        cols[i * 3] = v[i].r;
        cols[i * 3 + 1] = v[i].g;
        cols[i * 3 + 2] = v[i].b;
      }
      float inv_z[3] = {1.0f / z[0], 1.0f / z[1], 1.0f / z[2]};
      gl_pgxp_seam_attrs(bary, cols, 3, 3, g_depth.color_persp ? inv_z : nullptr);
      float nz[3];
      for (int i = 0; i < 3; ++i) {
        float sum = 0;
        for (int k = 0; k < 3; ++k) sum += bary[i * 3 + k] / z[k];
        // Depth is blended as 1/z. If extrapolation brings the sum to zero or below, the corner
        // keeps its own depth.
        nz[i] = sum > 1e-9f ? std::clamp(1.0f / sum, 1.0f, 65535.0f) : z[i];
      }
      for (int i = 0; i < 3; ++i) {
        v[i].x = fx[i];
        v[i].y = fy[i];
        v[i].r = cols[i * 3];
        v[i].g = cols[i * 3 + 1];
        v[i].b = cols[i * 3 + 2];
        z[i] = nz[i];
      }
    }
  }
  if (precise_depth) {
    // The alpha code carries an integer depth so the mask bit stays separable.
    for (int i = 0; i < 3; ++i)
      if (z[i] > 0)
        v[i].a += 2.0f * (std::clamp(std::round(z[i]), 1.0f, 65535.0f) + (g_depth.color_persp ? 65536.0f : 0.0f));
  }
  // The stride of 6 is the number of floats in a GlUntexVertex: x, y, r, g, b and a.
  gl_pgxp_tri_log('G', st.depth_mode, semi, &v[0].x, 6);
  return gl_untex_count();
}
