// Frame generation's depth-aware reprojection: the reference frame's triangles
// are drawn into a depth-and-class buffer, a grid over it carries every pixel
// of camera-static geometry along the interpolated camera motion of its view,
// and a fill pass puts back what must not move. Render thread only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/framegen_internal.h"
#include "gl/framegen_reproject.h"
#include "gl/gl_internal.h"
#include "gl/gl_proxy.h"
#include "gl/present.h"

namespace {

// Turns the five floats that push_vertex writes into one texel: inverse depth, class, view.
// Positions are in buffer pixels and w stays 1, so v_inv is interpolated linearly across the
// screen, which is the correct behaviour for 1/z but not for z. Class and view are flat because
// blending two class numbers would yield a third one.
const char* kDepthVs = R"(#version 330 core
layout(location = 0) in vec4 a;
layout(location = 1) in float a_view;
uniform vec2 u_size;
out float v_inv;
flat out float v_class;
flat out float v_view;
void main() {
  gl_Position = vec4(a.x / u_size.x * 2.0 - 1.0, a.y / u_size.y * 2.0 - 1.0, 0.0, 1.0);
  v_inv = a.z;
  v_class = a.w;
  v_view = a_view;
}
)";
const char* kDepthFs = R"(#version 330 core
in float v_inv;
flat in float v_class;
flat in float v_view;
out vec4 o;
void main() { o = vec4(v_inv, v_class, v_view, 1.0); }
)";
// Needs no vertex buffer: six vertex ids make one grid cell one display pixel wide, with its
// corner taken from the remainder. A cell is bad when one of its four corners is not class 1, lies
// in another view, or when depths spread too far: with zmin 1000 a zmax above 1064 is taken as an
// edge between surfaces. A good corner is unprojected with its view camera, moved by that view's
// matrix and projected again. The lower bound on Q.z keeps the division finite when the camera
// passes a point.
const char* kWarpVs = R"(#version 330 core
uniform sampler2D u_z;
uniform vec2 u_zsize;
uniform float u_zs;
uniform vec2 u_grid;
uniform vec2 u_size;
uniform vec2 u_ox;
uniform vec4 u_view[4];
uniform vec4 u_M[12];
out vec2 v_src;
out float v_bad;
vec4 depth_at(vec2 p) {
  vec2 q = clamp(p * u_zs, vec2(0.0), u_zsize - 1.0);
  return texelFetch(u_z, ivec2(q), 0);
}
void main() {
  int cell = gl_VertexID / 6;
  int c = gl_VertexID - 6 * cell;
  int cw = int(u_grid.x) - 1;
  vec2 base = vec2(float(cell % cw), float(cell / cw));
  vec2 off = c == 0 ? vec2(0.0) : (c == 1 || c == 3) ? vec2(1.0, 0.0) : (c == 2 || c == 5) ? vec2(0.0, 1.0) : vec2(1.0);
  vec2 p = base + off;
  float bad = 0.0;
  float first_view = depth_at(base).z;
  float zmin = 1e30, zmax = 0.0;
  for (int k = 0; k < 4; ++k) {
    vec4 s = depth_at(base + vec2(float(k & 1), float(k >> 1)));
    if (s.y < 0.5 || s.y > 1.5 || s.x <= 0.0 || abs(s.z - first_view) > 0.25) {
      bad = 1.0;
    } else {
      float z = 1.0 / s.x;
      zmin = min(zmin, z);
      zmax = max(zmax, z);
    }
  }
  if (bad == 0.0 && zmax > 1.06 * zmin + 4.0) bad = 1.0;
  vec2 np = p;
  float depth = 0.0;
  if (bad == 0.0) {
    vec4 s = depth_at(p);
    int v = int(s.z + 0.5);
    vec4 V = u_view[v];
    float Z = 1.0 / s.x;
    vec2 r = p - u_ox;
    vec3 P = vec3((r.x - V.x) * Z / V.z, (r.y - V.y) * Z / V.z, Z);
    vec3 Q = vec3(dot(u_M[3 * v].xyz, P) + u_M[3 * v].w, dot(u_M[3 * v + 1].xyz, P) + u_M[3 * v + 1].w,
                  dot(u_M[3 * v + 2].xyz, P) + u_M[3 * v + 2].w);
    Q.z = max(Q.z, max(16.0, 0.25 * Z));
    np = vec2(V.z * Q.x / Q.z + V.x, V.z * Q.y / Q.z + V.y) + u_ox;
    depth = clamp(Q.z / 262144.0, 0.0, 1.0);
  }
  v_src = p;
  v_bad = bad;
  gl_Position = vec4(np / u_size * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
}
)";
// Drops bad cells, so the target keeps what was blitted there before. The others fetch a single
// source texel without filtering, which keeps the picture's hard pixel edges. Debug value 1 shows
// source coordinates in place of colour.
const char* kWarpFs = R"(#version 330 core
uniform sampler2D u_src;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_dbg;
in vec2 v_src;
in float v_bad;
out vec4 o;
void main() {
  if (v_bad > 0.0) discard;
  if (u_dbg == 1) {
    o = vec4(fract(v_src / 32.0), 0.5, 1.0);
    return;
  }
  ivec2 size = textureSize(u_src, 0);
  o = texelFetch(u_src, clamp(ivec2((u_srcorg + v_src) * u_S), ivec2(0), size - 1), 0);
}
)";
// Makes one triangle with corners (-1,-1), (3,-1) and (-1,3), which covers the viewport without a
// vertex buffer.
const char* kFillVs = R"(#version 330 core
void main() {
  vec2 p = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));
  gl_Position = vec4(p, 0.0, 1.0);
}
)";
// Decides per pixel by the class in the depth buffer. Class 3 takes the other frame's copy when
// there is one, else the reference; class 0 takes the reference again over whatever the warp
// pushed there; classes 1 and 2 are discarded and so keep the warp's result or the first blit. The
// thresholds lie halfway between class numbers because the class is stored as a float.
const char* kFillFs = R"(#version 330 core
uniform sampler2D u_src;
uniform sampler2D u_z;
uniform sampler2D u_prev;
uniform vec2 u_zsize;
uniform vec2 u_org;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_has_prev;
uniform int u_dbg;
out vec4 o;
void main() {
  vec2 p = (gl_FragCoord.xy - u_org) / u_S;
  vec4 s = texelFetch(u_z, ivec2(clamp(2.0 * p, vec2(0.0), u_zsize - 1.0)), 0);
  ivec2 t = ivec2(gl_FragCoord.xy - u_org + u_srcorg * u_S);
  ivec2 size = textureSize(u_src, 0);
  t = clamp(t, ivec2(0), size - 1);
  if (u_dbg == 2) {
    o = vec4(s.y > 0.5 && s.y < 1.5 ? 0.0 : 1.0, s.y > 1.5 && s.y < 2.5 ? 1.0 : 0.0,
             s.y > 2.5 ? 1.0 : (s.y < 0.5 ? 0.5 : 0.0), 1.0);
    return;
  }
  if (s.y > 2.5) {
    o = u_has_prev == 1 ? texelFetch(u_prev, t, 0) : texelFetch(u_src, t, 0);
    return;
  }
  if (s.y > 0.5) discard;
  o = texelFetch(u_src, t, 0);
}
)";

// One saved display picture. Its size is in scaled pixels, and slot tells which recorded frame it
// shows, with -1 for none.
struct Copy {
  GLuint tex = 0, fbo = 0;
  int32_t w = 0, h = 0, scale = 0, slot = -1;
};

// State kept between calls on the render thread; it owns the GL objects and both heap buffers.
// last_written starts at 1 so that the first copy goes to entry 0, and zkey starts at -1, which no
// computed key equals.
struct Reproject {
  int32_t tried = 0;  // programs: 0 not tried, 1 ready, -1 failed
  GLuint depth = 0, warp = 0, fill = 0;
  GLuint vao_empty = 0, vao = 0, vbo = 0;
  float* verts = nullptr;
  size_t vert_count = 0, vert_cap = 0;
  uint8_t* moving = nullptr;
  int32_t moving_cap = 0;
  Copy copies[2];
  int32_t last_written = 1;
  GLuint ztex = 0, zfbo = 0;
  int32_t zw = 0, zh = 0;
  int64_t zkey = -1;
  int32_t dbg = 0, noprev = 0;
};
Reproject R;

// Resetting the entry also sets slot back to -1, so a deleted copy cannot match a later lookup.
void delete_copy(Copy& c) {
  if (c.fbo) glDeleteFramebuffers(1, &c.fbo);
  if (c.tex) glDeleteTextures(1, &c.tex);
  c = Copy{};
}

// Appends five floats, the layout that the vertex array in framegen_reproject_programs describes
// with a stride of 20 bytes. The first allocation of 0x50000 floats holds 65536 vertices and later
// ones double it. When realloc fails the old buffer stays valid and owned by R, and false makes
// the caller give up the frame.
bool push_vertex(float x, float y, float inv, float cls, float view) {
  if (R.vert_count + 5 > R.vert_cap) {
    const size_t cap = R.vert_cap ? 2 * R.vert_cap : 0x50000;
    void* p = std::realloc(R.verts, cap * sizeof(float));
    if (!p) return false;
    R.verts = static_cast<float*>(p);
    R.vert_cap = cap;
  }
  float* v = R.verts + R.vert_count;
  v[0] = x, v[1] = y, v[2] = inv, v[3] = cls, v[4] = view;
  R.vert_count += 5;
  return true;
}

// Two triangles with inverse depth 0, which the warp shader treats as bad, so a quad's pixels are
// not warped. A failure may leave part of the quad in the list; the caller then abandons the list
// as a whole.
bool push_quad(float x0, float y0, float x1, float y1, float cls) {
  return push_vertex(x0, y0, 0, cls, 0) && push_vertex(x1, y0, 0, cls, 0) && push_vertex(x0, y1, 0, cls, 0) &&
         push_vertex(x1, y0, 0, cls, 0) && push_vertex(x1, y1, 0, cls, 0) && push_vertex(x0, y1, 0, cls, 0);
}

// Copies the bytes because a payload inside the log need not be aligned for a 32-bit read.
inline int32_t word(const uint8_t* p, int i) {
  int32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

// Position (x, y, w, h) of a rectangle record (13, 14, 15), relative to the display.
bool rect_of(int16_t op, const uint8_t* p, int32_t* r) {
  // The four words come out as recorded; callers subtract the slot's display origin themselves.
  if (op != OP_FLAT_RECT && op != OP_TEXTURED_RECT && op != OP_TEXTURED_RECT_STRETCHED) return false;
  for (int i = 0; i < 4; ++i) r[i] = word(p, i);
  return true;
}

// One nonzero id among the three is enough; a primitive with three zero ids is handled as 2D or
// unknown by the classification below.
bool identified(const FrameGenPrim& p) {
  return p.vertex_id[0] || p.vertex_id[1] || p.vertex_id[2];
}

// Expects left, top, right, bottom, so {0, 0, 320, 240} gives 76800.
double area_of(const float* a) {
  return static_cast<double>(a[2] - a[0]) * (a[3] - a[1]);
}

}  // namespace

int framegen_reproject_programs() {
  if (R.tried) return R.tried > 0;
  // Marked as failed before anything is tried, so each early return below is remembered and later
  // calls do not compile again.
  R.tried = -1;
  if (!g_glep.Uniform4fv) {
    g_fg.method = FRAMEGEN_REDRAW;
    return 0;
  }
  R.depth = gl_build_program(kDepthVs, kDepthFs, 0);
  R.warp = gl_build_program(kWarpVs, kWarpFs, 0);
  R.fill = gl_build_program(kFillVs, kFillFs, 0);
  if (!R.depth || !R.warp || !R.fill) {
    framegen_release_reproject();
    // The release just above resets the whole state, including this flag, so the failure has to be
    // recorded again.
    R.tried = -1;
    g_fg.method = FRAMEGEN_REDRAW;
    return 0;
  }
  glGenVertexArrays(1, &R.vao_empty);
  glGenVertexArrays(1, &R.vao);
  glGenBuffers(1, &R.vbo);
  glBindVertexArray(R.vao);
  glBindBuffer(GL_ARRAY_BUFFER, R.vbo);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 20, nullptr);
  glEnableVertexAttribArray(1);
  // The view number follows the first four floats, hence offset 16.
  glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(16));
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  const char* d = std::getenv("PSX_RP_DEBUG");
  R.dbg = d ? std::atoi(d) : 0;
  const char* np = std::getenv("PSX_RP_NOPREV");
  R.noprev = np && np[0] && np[0] != '0';
  framegen_cost_skip(&framegen_cost(), 4);
  R.tried = 1;
  return 1;
}

void framegen_release_reproject() {
  // Without a context the GL names can no longer be deleted, so they are just forgotten by the
  // reset below, while the heap buffers are freed in both cases.
  if (g_glr.context) {
    for (GLuint* p : {&R.depth, &R.warp, &R.fill})
      if (*p) glDeleteProgram(*p);
    if (R.vao_empty) glDeleteVertexArrays(1, &R.vao_empty);
    if (R.vao) glDeleteVertexArrays(1, &R.vao);
    if (R.vbo) glDeleteBuffers(1, &R.vbo);
    for (Copy& c : R.copies) delete_copy(c);
    if (R.zfbo) glDeleteFramebuffers(1, &R.zfbo);
    if (R.ztex) glDeleteTextures(1, &R.ztex);
  }
  std::free(R.verts);
  std::free(R.moving);
  // Puts tried back to 0, so the next call of framegen_reproject_programs builds the programs
  // anew.
  R = Reproject{};
}

// Saves the displayed picture of a slot into the older of the two copies, so that the newest two
// real frames are at hand as source and previous picture for framegen_reproject. Must run while
// the picture is still in VRAM or in its wide target.
void framegen_reproject_copy(int32_t slot) {
  if (slot < 0 || slot > 3 || !g_glr.ready || !g_glr.context || !framegen_enabled()) return;
  if (g_glr.hires_window) return;  // the copy would hold no slot
  const FrameGenSlot& s = g_fg_slots[slot];
  const int32_t dx = s.x.load();
  // A display with a native-wide target is copied from it, whole width.
  const GlWideSlot* wide = nullptr;
  if (g_glr.wide_width > 0)
    for (const GlWideSlot& t : g_glr.wide)
      if (t.fbo && t.display_x == dx) wide = &t;
  const int vram_scale = std::max(1, g_glr.allocated_scale > 0 ? g_glr.allocated_scale : g_glr.vram_scale);
  // The copy takes the scale of the surface it is read from. framegen_reproject later accepts a
  // source copy only if this scale and the size match what it is asked to draw.
  const int scale = wide ? (wide->alloc_scale > 0 ? wide->alloc_scale : std::max(1, g_glr.internal_scale)) : vram_scale;
  // Rows are cut to the 512 lines of VRAM: y 400 with height 240 copies 112 lines.
  const int y0 = std::max(s.y.load(), 0), y1 = std::min(s.y.load() + s.height.load(), 512);
  const int w = (wide ? g_glr.wide_width : s.width.load()) * scale, h = (y1 - y0) * scale;
  if (w < 1 || h < 1) return;
  // Alternates between the entries. last_written changes only after a completed copy, so a failed
  // attempt leaves the other entry untouched and the next one uses the same entry again.
  const int i = 1 - R.last_written;
  Copy& c = R.copies[i];
  if (!c.tex || c.w != w || c.h != h) {
    delete_copy(c);
    gl_drain_errors();
    c.tex = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    if (!gl_create_fbo(&c.fbo, c.tex, 0)) {
      std::printf("quillrune: GL FBO incomplete (0x%X)\n", g_glr.last_fbo_status);
      std::fflush(stdout);
      delete_copy(c);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      return;
    }
    c.w = w;
    c.h = h;
    framegen_cost_skip(&framegen_cost(), 3);
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, c.fbo);
  // The scissor test clips blits as well, so an active scissor would cut the copy.
  glDisable(GL_SCISSOR_TEST);
  if (wide) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, wide->fbo);
    // Source x starts at 0, not at dx, because the wide target holds just this display; rows keep
    // their VRAM position.
    glBlitFramebuffer(0, y0 * scale, w, y0 * scale + h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // Where the shown picture takes its 4:3 centre from the VRAM surface, so
    // does the copy.
    const int32_t margin = g_glr.wide_margin, inner = g_glr.wide_width - 2 * margin;
    if (gl_wide_center_from_vram() && margin >= 0 && inner > 0) {
      glBindFramebuffer(GL_READ_FRAMEBUFFER, g_glr.vram_fbo);
      // The two surfaces may have different scales, so this blit can resize. With wide_width 424
      // and margin 52 the inner 320 columns starting at dx land on columns 52 to 372 of the copy,
      // each times its scale.
      glBlitFramebuffer(dx * vram_scale, y0 * vram_scale, (dx + inner) * vram_scale, y1 * vram_scale, margin * scale,
                        0, (margin + inner) * scale, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
  } else {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, g_glr.vram_fbo);
    glBlitFramebuffer(dx * scale, y0 * scale, dx * scale + w, y0 * scale + h, 0, 0, w, h, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  c.slot = slot;
  c.scale = scale;
  R.last_written = i;
}

int framegen_reproject_has_copy(int32_t slot) {
  for (const Copy& c : R.copies)
    if (c.tex && c.slot == slot) return 1;
  return 0;
}

// One byte per primitive of the last reference frame, owned by this file's state. The pointer is
// null before the first flagging and may change when a later call grows the buffer.
const uint8_t* framegen_moving_flags() {
  return R.moving;
}

// Draws one generated frame into target_fb in four steps: blit the reference copy, draw the
// depth-and-class buffer if it is out of date, warp the grid, fill. Needs a successful
// framegen_reproject_programs and a copy of ref_slot made by framegen_reproject_copy. Sizes and
// offsets are unscaled display pixels. Returns 1 when drawn; the refusal just below returns 0
// without counting a fallback.
int framegen_reproject(int32_t ref_slot, int32_t other_slot, double fraction, GLuint target_fb, int dst_x, int dst_y,
                       int width, int height, int x_offset, int scale) {
  if (R.tried != 1 || width < 1 || height < 1 || !g_fg.classes) return 0;
  FramegenState& f = g_fg;
  FramegenCounters& counters = framegen_counters();
  const FrameGenSlot& ref = g_fg_slots[ref_slot];
  const FrameGenSlot* other = other_slot >= 0 ? &g_fg_slots[other_slot] : nullptr;
  const FrameGenCameraEstimate& e = f.estimate;
  const FrameGenVertexClass* cls = f.classes;
  const auto t0 = std::chrono::steady_clock::now();

  // The moving-flat flags of the reference primitives.
  if (ref.prims.count > R.moving_cap) {
    void* p = std::realloc(R.moving, static_cast<size_t>(ref.prims.count));
    if (p) {
      R.moving = static_cast<uint8_t*>(p);
      R.moving_cap = ref.prims.count;
    }
  }
  if (R.moving && R.moving_cap >= ref.prims.count)
    framegen_flag_moving_flat(&ref.prims, other ? &other->prims : nullptr, 24.0f, R.moving);

  // View cameras.
  double cx[4] = {}, cy[4] = {}, ch[4] = {};
  // Each view's projection centre is recovered from vertices that moved with the camera: sx = cx +
  // x * h / z, solved for cx and averaged. With sx 190, x 100, h 300 and z 1000 the centre is 190
  // - 30 = 160.
  int32_t cn[4] = {};
  for (int32_t i = 0; cls && i < ref.prims.count; ++i) {
    const FrameGenPrim& p = ref.prims.items[i];
    for (int k = 0; k < 3; ++k) {
      const FrameGenVertexClass& c = cls[3 * i + k];
      const float x = p.view_pos[3 * k], y = p.view_pos[3 * k + 1], z = p.view_pos[3 * k + 2], h = p.proj_dist[k];
      // The negated comparisons also reject NaN, which would otherwise spoil the average of the
      // whole view.
      if (c.kind != FGV_CAMERA || c.view < 0 || c.view > 3 || !(z >= 1.0f) || !(h > 0.0f)) continue;
      cx[c.view] += p.sx[k] - x * h / z;
      cy[c.view] += p.sy[k] - y * h / z;
      ch[c.view] += h;
      ++cn[c.view];
    }
  }
  float u_view[16];
  for (int v = 0; v < 4; ++v) {
    if (cn[v]) {
      u_view[4 * v] = static_cast<float>(cx[v] / cn[v]);
      u_view[4 * v + 1] = static_cast<float>(cy[v] / cn[v]);
      u_view[4 * v + 2] = static_cast<float>(ch[v] / cn[v]);
      u_view[4 * v + 3] = 1.0f;
    } else {
      // A view without samples gets a projection distance of 1 so that the shader's division stays
      // finite. Its cn of 0 also keeps primitives of that view out of class 1.
      u_view[4 * v] = u_view[4 * v + 1] = 0.0f;
      u_view[4 * v + 2] = 1.0f;
      u_view[4 * v + 3] = 0.0f;
    }
  }
  double largest = 0.0;
  for (uint32_t v = 0; v < e.view_count && v < 4; ++v) largest = std::max(largest, area_of(e.views[v].area));
  // Views under 15 percent of the largest one's area count as small and are not warped. With a
  // largest view of 320 by 240 the limit is 11520 pixels.
  const double N = 0.15 * largest;

  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST), blend = glIsEnabled(GL_BLEND),
                  stencil = glIsEnabled(GL_STENCIL_TEST), depth_test = glIsEnabled(GL_DEPTH_TEST);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  // Used by both exits once the state has been changed. Texture bindings, program and vertex array
  // go to 0, and the depth function to GL_LESS with writes on, whatever they were at entry.
  auto restore = [&] {
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glUseProgram(0);
    glBindVertexArray(0);
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    if (scissor) glEnable(GL_SCISSOR_TEST);
    if (blend) glEnable(GL_BLEND);
    if (stencil) glEnable(GL_STENCIL_TEST);
    if (depth_test)
      glEnable(GL_DEPTH_TEST);
    else
      glDisable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  };
  auto fallback = [&] {
    restore();
    counters.reproject_fallback.fetch_add(1, std::memory_order_relaxed);
    return 0;
  };

  const Copy* src = nullptr;
  const Copy* prev = nullptr;
  for (const Copy& c : R.copies)
    if (c.tex && c.slot == ref_slot && c.scale == scale && c.w == width * scale && c.h == height * scale) src = &c;
  if (!src) return fallback();
  // The other frame's copy is optional, but must have the same size since the fill pass reads both
  // at the same texel.
  for (const Copy& c : R.copies)
    if (&c != src && c.tex && other_slot >= 0 && c.slot == other_slot && c.w == src->w && c.h == src->h) prev = &c;

  glBindFramebuffer(GL_READ_FRAMEBUFFER, src->fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target_fb);
  // Lays the unmoved reference under everything, so gaps that the warp opens show real pixels and
  // class 2 areas keep theirs.
  glBlitFramebuffer(0, 0, src->w, src->h, dst_x * scale, dst_y * scale, dst_x * scale + src->w,
                    dst_y * scale + src->h, GL_COLOR_BUFFER_BIT, GL_NEAREST);

  // Two texels per display pixel in each direction. The factor returns as * 2 in the vertex
  // positions, as u_zs and as 2.0 * p in the fill shader, and these must change together.
  const int zw = 2 * width, zh = 2 * height;
  bool remade = false;
  if (!R.ztex || R.zw != zw || R.zh != zh) {
    if (R.zfbo) glDeleteFramebuffers(1, &R.zfbo);
    if (R.ztex) glDeleteTextures(1, &R.ztex);
    R.zfbo = R.ztex = 0;
    R.ztex = gl_create_texture(GL_RGBA32F, zw, zh, GL_RGBA, GL_FLOAT);
    if (!gl_create_fbo(&R.zfbo, R.ztex, 0)) {
      if (R.zfbo) glDeleteFramebuffers(1, &R.zfbo);
      glDeleteTextures(1, &R.ztex);
      R.zfbo = R.ztex = 0;
      R.zw = R.zh = 0;
      return fallback();
    }
    R.zw = zw;
    R.zh = zh;
    remade = true;
    framegen_cost_skip(&framegen_cost(), 3);
  }
  // Generated frames between the same two real ones share one depth buffer, since only the
  // fraction differs. With 5 flips, width 320 and slot 2 the key is 20480 + 320 + 2048 = 22848.
  // Width must stay below 1024, or it would run into the slot's part.
  const int64_t key = static_cast<int64_t>(counters.flips.load()) * 4096 + width + ref_slot * 1024;
  if (remade || key != R.zkey) {
    const auto d0 = std::chrono::steady_clock::now();
    R.vert_count = 0;
    bool ok = true;
    const float xo = static_cast<float>(x_offset);
    // Records are walked in their logged order and drawn without a depth test, so later ones cover
    // earlier ones just as they did in the frame itself.
    for (int32_t c = 0; c < ref.count && ok; ++c) {
      const uint8_t* e8 = ref.log + ref.index[c];
      FrameGenLogEntry head;
      std::memcpy(&head, e8, sizeof head);
      const uint8_t* p = e8 + sizeof head;
      const int16_t op = head.opcode;
      int32_t r[4];
      if (rect_of(op, p, r)) {
        const float x0 = (r[0] - ref.x.load() + xo) * 2, y0 = (r[1] - ref.y.load()) * 2.0f;
        ok = push_quad(x0, y0, x0 + r[2] * 2.0f, y0 + r[3] * 2.0f, 0.0f);
        continue;
      }
      if (!((op >= 9 && op <= 12) || op == OP_PROJECTED_OVERSIZE)) continue;
      const int32_t pi = ref.map ? ref.map[c] : -1;
      if (pi < 0) continue;
      const FrameGenPrim& q = ref.prims.items[pi];
      const bool moved = framegen_object_moved(&ref.prims, pi);
      // -2 means that no vertex has been looked at yet; it is distinct from the -1 that an
      // unassigned vertex may carry.
      int view = -2;
      bool all = true;
      for (int k = 0; k < 3; ++k) {
        const FrameGenVertexClass& vc = cls[3 * pi + k];
        // Object vertices qualify too, as long as the object stood still; then the camera motion
        // alone explains where it went. Depth below 1 is refused because 1/z is stored.
        const bool qualifies = (vc.kind == FGV_CAMERA || (vc.kind == FGV_OBJECT && !moved)) && q.view_pos[3 * k + 2] >= 1.0f;
        if (!qualifies || (view != -2 && vc.view != view)) all = false;
        view = vc.view;
      }
      const bool small_view = view >= 0 && view <= 3 && static_cast<uint32_t>(view) < e.view_count &&
                              area_of(e.views[view].area) < N;
      // Class 1 needs three qualifying vertices in one view, a measured centre for that view, a
      // usable camera estimate and a view that is not small.
      const bool class1 = all && view >= 0 && view <= 3 && cn[view] > 0 && static_cast<uint32_t>(view) < e.view_count &&
                          e.views[view].ok && !small_view;
      // What remains is class 2 when it is identified and in no small view, such as a moved
      // object. Otherwise it is class 3 if flagged as moving flat, else class 0.
      float cls_value = 2.0f;
      if (!class1 && (!identified(q) || small_view)) cls_value = R.moving && R.moving[pi] ? 3.0f : 0.0f;
      for (int k = 0; k < 3 && ok; ++k)
        ok = push_vertex((q.sx[k] + xo) * 2, q.sy[k] * 2, class1 ? 1.0f / q.view_pos[3 * k + 2] : 0.0f,
                         class1 ? 1.0f : cls_value, class1 ? static_cast<float>(view) : 0.0f);
    }
    // Small 2D pieces of both frames keep the real frame's pixels.
    for (int pass = 0; pass < 2 && ok; ++pass) {
      // Pass 0 marks the pieces of the reference, pass 1 those of the other frame. They are
      // appended last and so override the classes of geometry drawn over them in the log.
      const FrameGenSlot* s = pass == 0 ? &ref : other;
      if (!s || !s->valid.load()) continue;
      // Lines up the frames when their wide margins differ: with 52 in the reference and 0 in the
      // other, its pieces move 52 pixels to the right.
      const float shift = pass == 0 ? 0.0f : static_cast<float>(ref.wide_margin - s->wide_margin);
      for (int32_t c = 0; c < s->count && ok; ++c) {
        const uint8_t* e8 = s->log + s->index[c];
        FrameGenLogEntry head;
        std::memcpy(&head, e8, sizeof head);
        const uint8_t* p = e8 + sizeof head;
        int32_t r[4];
        if (rect_of(head.opcode, p, r)) {
          // Larger rectangles, such as backgrounds, would cover the scene with class 0 and stop
          // the warp there.
          if (r[2] > 160 || r[3] > 120) continue;
          const float x0 = (r[0] - s->x.load() + xo + shift) * 2, y0 = (r[1] - s->y.load()) * 2.0f;
          ok = push_quad(x0, y0, x0 + r[2] * 2.0f, y0 + r[3] * 2.0f, 0.0f);
          continue;
        }
        const int32_t pi = s->map && ((head.opcode >= 9 && head.opcode <= 12) || head.opcode == OP_PROJECTED_OVERSIZE)
                               ? s->map[c]
                               : -1;
        if (pi < 0) continue;
        const FrameGenPrim& q = s->prims.items[pi];
        const float w = std::max({q.sx[0], q.sx[1], q.sx[2]}) - std::min({q.sx[0], q.sx[1], q.sx[2]});
        const float h = std::max({q.sy[0], q.sy[1], q.sy[2]}) - std::min({q.sy[0], q.sy[1], q.sy[2]});
        const bool small2d = !identified(q) && w <= 160 && h <= 120;
        // Keeps small unidentified pieces and whatever belongs to a small view, and skips the
        // rest.
        if (!small2d && !(area_of(q.area) < N)) continue;
        // These keep class 3 from the first loop. The flags are indexed by the reference's
        // primitives, so pass 1 must not consult them.
        if (pass == 0 && !identified(q) && R.moving && R.moving[pi]) continue;
        for (int k = 0; k < 3 && ok; ++k) ok = push_vertex((q.sx[k] + xo + shift) * 2, q.sy[k] * 2, 0, 0, 0);
      }
    }
    if (!ok) return fallback();
    glBindFramebuffer(GL_FRAMEBUFFER, R.zfbo);
    glViewport(0, 0, zw, zh);
    // Zero is class 0, so pixels that no primitive covers end up with the reference picture.
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_DEPTH_TEST);
    glUseProgram(R.depth);
    glUniform2f(glGetUniformLocation(R.depth, "u_size"), static_cast<float>(zw), static_cast<float>(zh));
    glBindVertexArray(R.vao);
    glBindBuffer(GL_ARRAY_BUFFER, R.vbo);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(R.vert_count * sizeof(float)), R.verts, GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(R.vert_count / 5));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    f.rp_zn = static_cast<uint32_t>(R.vert_count / 5);
    f.rp_ms[1] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - d0).count();
    // Stored only after the buffer has been drawn, so the key describes its actual contents.
    R.zkey = key;
  }

  const auto w0 = std::chrono::steady_clock::now();
  // Three rows of four floats per view, rotation then offset, matching u_M[3 * v + row]. If
  // framegen_slerp gives nothing the rows stay 0; the shader then sends that view's corners to one
  // point, its triangles have no area and the blitted reference remains.
  float M[48] = {};
  for (uint32_t v = 0; v < e.view_count && v < 4; ++v) {
    float m[9], o[3];
    if (!framegen_slerp(&e, static_cast<int32_t>(v), fraction, m, o)) continue;
    for (int r = 0; r < 3; ++r) {
      M[12 * v + 4 * r] = m[3 * r];
      M[12 * v + 4 * r + 1] = m[3 * r + 1];
      M[12 * v + 4 * r + 2] = m[3 * r + 2];
      M[12 * v + 4 * r + 3] = o[r];
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, target_fb);
  glViewport(dst_x * scale, dst_y * scale, width * scale, height * scale);
  glEnable(GL_SCISSOR_TEST);
  // glClear ignores the viewport, so the scissor is what confines the depth clear to the
  // destination rectangle.
  glScissor(dst_x * scale, dst_y * scale, width * scale, height * scale);
  glClearDepth(1.0);
  glClear(GL_DEPTH_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glDepthMask(GL_TRUE);
  glUseProgram(R.warp);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, R.ztex);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, src->tex);
  auto loc = [](GLuint prog, const char* name) { return glGetUniformLocation(prog, name); };
  glUniform1i(loc(R.warp, "u_src"), 0);
  glUniform1i(loc(R.warp, "u_z"), 1);
  glUniform2f(loc(R.warp, "u_zsize"), static_cast<float>(zw), static_cast<float>(zh));
  glUniform1f(loc(R.warp, "u_zs"), 2.0f);
  glUniform2f(loc(R.warp, "u_grid"), static_cast<float>(width + 1), static_cast<float>(height + 1));
  glUniform2f(loc(R.warp, "u_size"), static_cast<float>(width), static_cast<float>(height));
  glUniform2f(loc(R.warp, "u_ox"), static_cast<float>(x_offset), 0.0f);
  glUniform4fv(loc(R.warp, "u_view"), 4, u_view);
  glUniform4fv(loc(R.warp, "u_M"), 12, M);
  glUniform2f(loc(R.warp, "u_srcorg"), 0.0f, 0.0f);
  glUniform1f(loc(R.warp, "u_S"), static_cast<float>(scale));
  glUniform1i(loc(R.warp, "u_dbg"), R.dbg);
  // A core profile context refuses to draw without a bound vertex array, even when the shader
  // reads no attributes.
  glBindVertexArray(R.vao_empty);
  // Six vertices for each display pixel: 320 by 240 takes 460800. Where warped cells overlap, the
  // depth test keeps the nearest.
  glDrawArrays(GL_TRIANGLES, 0, width * height * 6);

  // The fill must win over warped pixels whatever their depth, so testing is off. It has to come
  // after the warp, which would otherwise draw over the pixels put back.
  glDisable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glClear(GL_DEPTH_BUFFER_BIT);
  glUseProgram(R.fill);
  glActiveTexture(GL_TEXTURE2);
  // Without the other frame's copy the source is bound, and u_has_prev tells the shader not to
  // read it as a previous picture.
  glBindTexture(GL_TEXTURE_2D, prev ? prev->tex : src->tex);
  glActiveTexture(GL_TEXTURE0);
  glUniform1i(loc(R.fill, "u_src"), 0);
  glUniform1i(loc(R.fill, "u_z"), 1);
  glUniform1i(loc(R.fill, "u_prev"), 2);
  glUniform2f(loc(R.fill, "u_zsize"), static_cast<float>(zw), static_cast<float>(zh));
  glUniform2f(loc(R.fill, "u_org"), static_cast<float>(dst_x * scale), static_cast<float>(dst_y * scale));
  glUniform2f(loc(R.fill, "u_srcorg"), 0.0f, 0.0f);
  glUniform1f(loc(R.fill, "u_S"), static_cast<float>(scale));
  glUniform1i(loc(R.fill, "u_has_prev"), prev && !R.noprev ? 1 : 0);
  glUniform1i(loc(R.fill, "u_dbg"), R.dbg);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // Measures the time spent issuing the calls on the CPU; the GPU may finish the drawing later.
  f.rp_ms[2] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
  (void)t0;
  restore();
  counters.reprojected.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

// Moves each vertex by the estimated camera motion at fraction 0 and compares it with the position
// found in the other frame. A remaining distance above 4 percent of depth, about 40 units at z
// 1000, means that the object moved by itself. The list must be the one g_fg.classes was built
// for, as both are indexed alike.
int framegen_object_moved(const FrameGenPrimList* prims, int32_t index) {
  const FrameGenVertexClass* cls = g_fg.classes;
  if (!cls || index < 0 || index >= prims->count) return 0;
  const FrameGenPrim& p = prims->items[index];
  bool moved = false;
  for (int k = 0; k < 3; ++k) {
    const FrameGenVertexClass& c = cls[3 * index + k];
    // Returns 0 even if an earlier vertex exceeded the limit, so 0 can also mean that the question
    // could not be decided.
    if (c.kind != FGV_OBJECT || c.view < 0) return 0;
    float m[9], o[3];
    if (!framegen_slerp(&g_fg.estimate, c.view, 0.0, m, o)) return 0;
    const float* v = p.view_pos + 3 * k;
    double d2 = 0.0;
    for (int r = 0; r < 3; ++r) {
      const double q = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2] + o[r];
      d2 += (q - c.other[r]) * (q - c.other[r]);
    }
    if (std::sqrt(d2) > 0.04 * (std::fabs(v[2]) + 1.0)) moved = true;
  }
  return moved ? 1 : 0;
}
