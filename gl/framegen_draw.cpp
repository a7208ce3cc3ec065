// Frame generation's drawing side: the generation target, redrawing a stored
// frame with moved vertices into it, showing the result through the present
// composition, and showing the held real frame when a plan ends. Render thread
// only, with the renderer's GL context.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "content/texpack.h"
#include "gl/framegen_internal.h"
#include "gl/framegen_reproject.h"
#include "gl/gl_internal.h"
#include "gl/gl_proxy.h"
#include "gl/present.h"
#include "gl/present_internal.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gl/ring_exec.h"

namespace {

// One colour texture, one renderbuffer and the framebuffer that joins them, with the scale they
// were made at. A default value (all zero) means nothing has been created, and delete_target
// returns a target to that state.
struct GenTarget {
  GLuint tex = 0, rb = 0, fbo = 0;
  int32_t scale = 0;
};
GenTarget g_target;
// The native-wide generation target, with the wide width it was made for.
GenTarget g_wide;
int32_t g_wide_width = 0;
// Raised by render_generated while the renderer's surface handles point at the generation targets,
// and read through the present hook that framegen_targets_create installs.
int g_redrawing = 0;
// Moved vertex positions relative to the display's corner: vertex k of primitive i is at 3 * i + k
// in both arrays. They are kept between frames and grow in positions_ready.
float* g_xs = nullptr;
float* g_ys = nullptr;
// Counted in floats, not primitives, and valid for both arrays at once, so it is raised only after
// both have grown.
int32_t g_pos_capacity = 0;
// Generated frames whose time-elapsed query is in flight, oldest first; the
// present step collects the finished ones in order. Without timer queries no
// samples are taken.
struct GenSample {
  GLuint query;
  uint64_t cpu_ns;
};
constexpr int32_t kQueries = 4;
// A query and its sample share one index in the two rings: a begun query uses slot (first + count)
// % 4, and its sample is queued in that same slot. With first 3 and count 2, the next frame takes
// slot 1.
GLuint g_query_ids[kQueries] = {};
int32_t g_timer_queries = -1;  // -1 not checked yet, 0 none, 1 available
GenSample g_samples[kQueries];
int32_t g_sample_first = 0, g_sample_count = 0;
// The query of the frame being generated (0 none) and whether it began.
GLuint g_open_query = 0;

// Checks the GL entry points on first use and creates the query names then, so the first call
// needs the renderer's context to be current. Later calls return the stored answer until
// queries_release sets it back to -1.
bool timer_queries() {
  if (g_timer_queries < 0) {
    g_timer_queries = glGenQueries && glDeleteQueries && glBeginQuery && glEndQuery && glGetQueryObjectiv &&
                              glGetQueryObjectui64v
                          ? 1
                          : 0;
    if (g_timer_queries) glGenQueries(kQueries, g_query_ids);
  }
  return g_timer_queries == 1;
}

// Starts the generated frame's query when one of the four is free.
void query_begin() {
  g_open_query = 0;
  // With four samples still waiting the frame is generated without being measured, because
  // beginning a query again would discard the result that has not been read yet.
  if (!timer_queries() || g_sample_count >= kQueries) return;
  g_open_query = g_query_ids[(g_sample_first + g_sample_count) % kQueries];
  glBeginQuery(GL_TIME_ELAPSED, g_open_query);
}

// Ends the query; a produced frame queues its sample with the CPU time.
void query_end(bool produced, uint64_t cpu_ns) {
  if (!g_open_query) return;
  glEndQuery(GL_TIME_ELAPSED);
  // A frame that was not produced leaves the count alone, so its query is ended but its slot is
  // simply used again by the next query_begin.
  if (produced) g_samples[(g_sample_first + g_sample_count++) % kQueries] = GenSample{g_open_query, cpu_ns};
  g_open_query = 0;
}

void queries_release() {
  // Without a context the names are only forgotten. The reset to -1 makes the next query_begin
  // check the entry points again and create new names in whatever context exists then.
  if (g_timer_queries == 1 && g_glr.context) glDeleteQueries(kQueries, g_query_ids);
  std::memset(g_query_ids, 0, sizeof g_query_ids);
  g_timer_queries = -1;
  g_sample_first = g_sample_count = 0;
  g_open_query = 0;
}

int redraw_active() {
  return g_redrawing;
}

int surface_scale() {
  // The allocated scale wins over the drawing scale, because the generation target has to match
  // the real surface texel for texel when areas are copied between them without scaling.
  const int a = g_glr.allocated_scale > 0 ? g_glr.allocated_scale : g_glr.vram_scale;
  return std::max(1, a);
}

void delete_target(GenTarget* t) {
  if (t->fbo) glDeleteFramebuffers(1, &t->fbo);
  if (t->rb) glDeleteRenderbuffers(1, &t->rb);
  if (t->tex) glDeleteTextures(1, &t->tex);
  *t = GenTarget{};
}

// The scale of the native-wide targets now (they are made at the internal
// scale, or kept at a larger one by dynamic resolution).
int wide_scale() {
  for (const GlWideSlot& w : g_glr.wide)
    if (w.fbo && w.alloc_scale > 0) return w.alloc_scale;
  return std::max(1, g_glr.internal_scale);
}

// Gives a new target defined contents. The scissor test and the stencil write mask both limit
// glClear, so they are opened first. The framebuffer stays bound and the scissor test stays off on
// return.
void target_clear(GLuint fbo) {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 0);
  glStencilMask(255);
  glClearStencil(0);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glFlush();
  framegen_cost_skip(&framegen_cost(), 2);
}

// Copies colour only, at equal size, with both rectangles already in texels. The scissor test also
// cuts blits, which is why it is switched off. Afterwards framebuffer 0 is bound for both reading
// and drawing.
void blit(GLuint src, GLuint dst, int sx, int sy, int dx, int dy, int w, int h) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, src);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

inline int32_t word(const uint8_t* p, int i) {
  int32_t v;
  // Copied byte by byte because a payload in the log need not be aligned for an int32_t.
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}
inline void put(uint8_t* p, int i, int32_t v) {
  std::memcpy(p + 4 * i, &v, 4);
}

void replay(int16_t op, const uint8_t* payload, uint32_t bytes, int16_t flags = 0) {
  const RingRecordHeader h{0, op, flags, bytes, 0};
  ring_exec_replay(&h, payload);
}

void replay_words(int16_t op, std::initializer_list<int32_t> words) {
  // Room for eight words; the longest list passed here has seven. A longer list would write past
  // the array.
  int32_t w[8] = {};
  int n = 0;
  for (int32_t v : words) w[n++] = v;
  replay(op, reinterpret_cast<const uint8_t*>(w), static_cast<uint32_t>(4 * n));
}

// Clears the values that belong to a single triangle. The redraw loop calls this after a triangle
// whether it was drawn or skipped, since the records that set these values come first in the log
// and would otherwise apply to the next triangle.
void reset_vertex_state() {
  replay_words(OP_SET_PRECISE_VERTICES, {0, 0, 0, 0, 0, 0, 0});
  replay_words(OP_SET_PERSPECTIVE_W, {0, 0, 0, 0});
  replay_words(OP_SET_VERTEX_DEPTH, {0, 0, 0, 0});
}

// Re-issues a drawing state to the renderer.
void issue_state(const FrameGenDrawState& s) {
  const int32_t* v = s.v;
  replay_words(OP_SET_SEMI_TRANSPARENCY, {v[FGS_SEMI], v[FGS_SEMI + 1]});
  replay_words(OP_SET_MASK_BITS, {v[FGS_MASK], v[FGS_MASK + 1]});
  // The four window values are packed into one word at five bits apiece, so they must lie in 0 to
  // 31. For example 1, 2, 3, 4 gives 1 + 64 + 3072 + 131072 = 134209.
  const uint32_t twin = static_cast<uint32_t>(v[FGS_TWIN]) | static_cast<uint32_t>(v[FGS_TWIN + 1]) << 5 |
                        static_cast<uint32_t>(v[FGS_TWIN + 2]) << 10 | static_cast<uint32_t>(v[FGS_TWIN + 3]) << 15;
  replay_words(OP_SET_TEXTURE_WINDOW, {static_cast<int32_t>(twin)});
  replay_words(OP_SET_TEXTURE_MODULATION, {v[FGS_MOD], v[FGS_MOD + 1], v[FGS_MOD + 2], v[FGS_MOD + 3]});
  replay_words(OP_SET_DRAW_AREA, {v[FGS_AREA], v[FGS_AREA + 1], v[FGS_AREA + 2], v[FGS_AREA + 3]});
  replay_words(OP_SET_DRAW_OFFSET, {v[FGS_OFFSET], v[FGS_OFFSET + 1]});
}

// Makes room for three vertices per primitive by doubling from 3072 floats: 1100 primitives need
// 3300, so the arrays grow to 6144. On false the caller still can draw, from the recorded
// positions.
bool positions_ready(int32_t count) {
  const int64_t need = 3ll * count;
  if (need <= g_pos_capacity) return true;
  int64_t n = g_pos_capacity ? g_pos_capacity : 3072;
  while (n < need) n *= 2;
  float* xs = static_cast<float*>(std::realloc(g_xs, n * sizeof(float)));
  // Stored at once, because a successful realloc has already given up the old block. If the second
  // array then fails, this one is merely larger than the capacity says, and both remain usable at
  // the old capacity.
  if (xs) g_xs = xs;
  float* ys = static_cast<float*>(std::realloc(g_ys, n * sizeof(float)));
  if (ys) g_ys = ys;
  if (!xs || !ys) return false;
  g_pos_capacity = static_cast<int32_t>(n);
  return true;
}

// Word index of each vertex's x in a triangle payload.
bool vertex_words(int16_t op, int out[3]) {
  // The y of a vertex is the word after its x; the strides of 2, 3, 4 and 5 words follow from what
  // else the payload stores per vertex. Opcodes outside these four give false and leave out unset.
  switch (op) {
    case OP_FLAT_TRIANGLE:
      out[0] = 0, out[1] = 2, out[2] = 4;
      return true;
    case OP_SHADED_TRIANGLE:
      out[0] = 0, out[1] = 3, out[2] = 6;
      return true;
    case OP_TEXTURED_TRIANGLE:
      out[0] = 0, out[1] = 4, out[2] = 8;
      return true;
    case OP_SHADED_TEXTURED_TRIANGLE:
      out[0] = 0, out[1] = 5, out[2] = 10;
      return true;
    default:
      return false;
  }
}

// The first rectangle holds inclusive left, top, right and bottom edges, the second an origin and
// a size. For a display at x 0 and 320 wide, an area starting at 319 meets it and one starting at
// 320 does not.
bool area_meets(const int32_t a[4], const FramegenRect& d) {
  return a[2] >= d.x && a[0] < d.x + d.w && a[3] >= d.y && a[1] < d.y + d.h;
}

// Replays the reference frame's log with moved vertices.
void redraw(const FrameGenSlot* other, const FrameGenSlot& ref, double f, FrameGenViewGaps* gaps, bool reprojected,
            bool wide) {
  const int32_t np = ref.prims.count;
  const bool moved = positions_ready(np);
  if (moved) {
    // After a warp the camera motion is already in the picture, so the vertices start from where
    // the reference frame recorded them. A plain redraw has to apply the estimated camera motion
    // to them itself.
    if (reprojected) {
      for (int32_t i = 0; i < np; ++i)
        for (int k = 0; k < 3; ++k) {
          g_xs[3 * i + k] = ref.prims.items[i].sx[k];
          g_ys[3 * i + k] = ref.prims.items[i].sy[k];
        }
    } else {
      framegen_estimate_motion(&ref.prims, &g_fg.estimate, g_fg.classes, f, g_xs, g_ys, gaps);
    }
    // Runs second because it adjusts positions that are already in the arrays. It gets the
    // complement of f, the remaining distance to the reference frame, where f is measured from the
    // other one.
    if (other) framegen_track_flat_prims(&ref.prims, &other->prims, 1.0 - f, g_xs, g_ys, 24.0f);
  }
  const uint8_t* moving = reprojected ? framegen_moving_flags() : nullptr;
  // One flag per view, plus index 4 for triangles whose vertices name no view from 0 to 3.
  bool seen[5] = {};
  issue_state(ref.start);
  // The wide binding of the frame's start: the generation target (which now
  // stands in the wide slot of this display x) when the frame began bound to
  // it, else none.
  if (wide && ref.start.v[FGS_WIDE_BOUND] && ref.start.v[FGS_WIDE_BOUND + 1] == ref.x.load())
    gl_bind_wide_target(ref.x.load());
  else
    gl_unbind_wide_target();
  const FramegenRect disp{ref.x.load(), ref.y.load(), ref.width.load(), std::min(ref.height.load(), 512)};
  int32_t area[4];
  // Follows the draw area through the log, starting with the one in force when the frame began, so
  // that rectangles, lines and triangles can be tested against the display as they come up.
  std::memcpy(area, ref.start.v + FGS_AREA, sizeof area);
  // drew turns true once a replayed triangle had a draw area touching the display; depth_on
  // follows the last vertex depth record.
  bool drew = false, depth_on = false;
  // Triangles are changed in this copy and not in the log, so the stored frame can be redrawn
  // again for another fraction.
  alignas(8) uint8_t copy[256];
  for (int32_t c = 0; c < ref.count; ++c) {
    const uint8_t* e = ref.log + ref.index[c];
    FrameGenLogEntry head;
    std::memcpy(&head, e, sizeof head);
    const uint8_t* p = e + sizeof head;
    const int16_t op = head.opcode;
    // False for the whole log after a warp: rectangles and lines are already part of the warped
    // picture and are not drawn a second time.
    const bool hits = !reprojected && area_meets(area, disp);
    switch (op) {
      case OP_SET_DRAW_AREA:
        for (int i = 0; i < 4; ++i) area[i] = word(p, i);
        replay(op, p, head.length, head.flags);
        break;
      case OP_SET_VERTEX_DEPTH:
        depth_on = word(p, 0) != 0;
        replay(op, p, head.length, head.flags);
        break;
      case OP_SET_SEMI_TRANSPARENCY:
      case OP_SET_MASK_BITS:
      case OP_SET_TEXTURE_WINDOW:
      case OP_SET_TEXTURE_MODULATION:
      case OP_SET_PERSPECTIVE_W:
      case OP_SET_DRAW_OFFSET:
      case OP_SET_WIDE_VIEW:
      case OP_UNBIND_WIDE_TARGET:
      case OP_WS_STATE:
      case OP_SET_DITHER:
        replay(op, p, head.length, head.flags);
        break;
      case OP_BIND_WIDE_TARGET:
        // Only the generation target: a bind of another display x would make
        // a native-wide target of its own.
        if (wide && word(p, 0) == disp.x)
          replay(op, p, head.length, head.flags);
        else
          gl_unbind_wide_target();
        break;
      case OP_WIDE_FILL:
      case OP_WIDE_FILL_MARGINS:
        if (wide && !reprojected && word(p, 0) == disp.x) replay(op, p, head.length, head.flags);
        break;
      case OP_FILL: {
        // Turns x, y, width and height into inclusive edges: x 0 and width 320 gives a right edge
        // of 319. Fills ahead of the first drawn triangle are left out, because they would wipe
        // the base image that should show wherever the redraw leaves holes.
        const int32_t r[4] = {word(p, 0), word(p, 1), word(p, 0) + word(p, 2) - 1, word(p, 1) + word(p, 3) - 1};
        if (!reprojected && drew && area_meets(r, disp)) replay(op, p, head.length, head.flags);
        break;
      }
      case OP_FLAT_RECT:
      case OP_TEXTURED_RECT:
      case OP_TEXTURED_RECT_STRETCHED:
      case OP_LINE:
      case OP_SHADED_LINE:
        if (hits) replay(op, p, head.length, head.flags);
        break;
      case OP_FLAT_TRIANGLE:
      case OP_SHADED_TRIANGLE:
      case OP_TEXTURED_TRIANGLE:
      case OP_SHADED_TEXTURED_TRIANGLE:
      case OP_PROJECTED_OVERSIZE: {
        // The primitive that this log entry became when the frame was stored, or -1 when it has
        // none and so no position to move it to.
        const int32_t pi = ref.map ? ref.map[c] : -1;
        const bool oversize = op == OP_PROJECTED_OVERSIZE;
        int vw[3];
        // The condition also fills vw as it runs, for every opcode but the oversize one, and the
        // code below relies on that. Payloads that are too short for an oversize triangle, or too
        // long for the copy, are dropped.
        if (pi < 0 || (oversize ? head.length < sizeof(OversizePayload) : !vertex_words(op, vw)) ||
            head.length > sizeof copy) {
          reset_vertex_state();
          break;
        }
        if (reprojected && !(moving && moving[pi])) {
          // The warp moved the camera-static picture: only objects that moved
          // by themselves are drawn again, once their view has been seen.
          const FrameGenVertexClass* cls = g_fg.classes + 3 * pi;
          // The first vertex with a usable view decides for the triangle, while a single camera
          // vertex is enough to make it count as scenery.
          int view = 4;
          bool camera = false;
          for (int k = 0; k < 3; ++k) {
            if (view == 4 && cls[k].view >= 0 && cls[k].view < 4) view = cls[k].view;
            camera = camera || cls[k].kind == FGV_CAMERA;
          }
          bool draw = false;
          // The triangle that first marks a view as seen is not drawn itself. Objects that come
          // before any camera triangle of their view stay as the warp left them.
          if (!seen[view]) {
            seen[view] = camera;
          } else {
            const FrameGenPrim& q = ref.prims.items[pi];
            const float w = std::max({q.sx[0], q.sx[1], q.sx[2]}) - std::min({q.sx[0], q.sx[1], q.sx[2]});
            const float h = std::max({q.sy[0], q.sy[1], q.sy[2]}) - std::min({q.sy[0], q.sy[1], q.sy[2]});
            // Only textured or oversize triangles qualify, and only small ones: at most 96 wide
            // and 64 high, measured on the recorded positions and not on the moved ones.
            draw = (op == OP_TEXTURED_TRIANGLE || op == OP_SHADED_TEXTURED_TRIANGLE || oversize) &&
                   framegen_object_moved(&ref.prims, pi) && w <= 96.0f && h <= 64.0f;
          }
          if (!draw) {
            reset_vertex_state();
            break;
          }
        }
        double px[3], py[3];
        bool finite = true, fractional = false;
        for (int k = 0; k < 3; ++k) {
          // Shifts display-relative positions to VRAM coordinates: 10.25 on a display at x 320
          // becomes 330.25. When the arrays could not grow, the recorded position is used and the
          // vertex simply does not move.
          px[k] = disp.x + static_cast<double>(moved ? g_xs[3 * pi + k] : ref.prims.items[pi].sx[k]);
          py[k] = disp.y + static_cast<double>(moved ? g_ys[3 * pi + k] : ref.prims.items[pi].sy[k]);
          finite = finite && std::isfinite(px[k]) && std::isfinite(py[k]);
          fractional = fractional || px[k] != std::floor(px[k]) || py[k] != std::floor(py[k]);
        }
        // An infinite or NaN position cannot be converted to the integers below, so the whole
        // triangle is dropped.
        if (!finite) {
          reset_vertex_state();
          break;
        }
        std::memcpy(copy, p, head.length);
        if (oversize) {
          // Its positions are homogeneous doubles (x w, y w, w): the moved
          // ones go in exactly, with their own w.
          OversizePayload o;
          std::memcpy(&o, copy, sizeof o);
          // A vertex takes eight doubles with w third. Multiplying by w keeps the later division
          // exact in meaning: a target x of 100 with w 2 is stored as 200.
          for (int k = 0; k < 3; ++k) {
            o.vertices[8 * k] = px[k] * o.vertices[8 * k + 2];
            o.vertices[8 * k + 1] = py[k] * o.vertices[8 * k + 2];
          }
          std::memcpy(copy, &o, sizeof o);
          replay(op, copy, head.length, head.flags);
          reset_vertex_state();
          drew = drew || hits;
          break;
        }
        // The integer fields get the nearest whole position, with halves going up: 10.5 becomes 11
        // and -10.5 becomes -10.
        for (int k = 0; k < 3; ++k) {
          put(copy, vw[k], static_cast<int32_t>(std::floor(px[k] + 0.5)));
          put(copy, vw[k] + 1, static_cast<int32_t>(std::floor(py[k] + 0.5)));
        }
        // The exact position goes ahead of the triangle as a separate record in 16.16 fixed point,
        // after a leading 1 that switches it on: 330.25 becomes 21643264. Whole positions need it
        // only while vertex depth is in use.
        if (fractional || depth_on) {
          int32_t q[7] = {1};
          for (int k = 0; k < 3; ++k) {
            q[1 + 2 * k] = static_cast<int32_t>(std::lrint(px[k] * 65536.0));
            q[2 + 2 * k] = static_cast<int32_t>(std::lrint(py[k] * 65536.0));
          }
          replay(OP_SET_PRECISE_VERTICES, reinterpret_cast<const uint8_t*>(q), sizeof q);
        }
        replay(op, copy, head.length, head.flags);
        reset_vertex_state();
        drew = drew || hits;
        break;
      }
      default:
        // Copies, uploads, pokes and presents are not part of a redraw.
        break;
    }
  }
  // Triangles may still be waiting in the renderer's batches. They have to reach the generation
  // target before the caller blits into it or puts the real surfaces back.
  gl_flush_untextured();
  gl_flush_textured();
}

}  // namespace

// Safe to repeat for each frame: a target is remade only when its scale, or for the wide one its
// width, no longer fits. Returns 1 when everything asked for exists; a failure of the wide target
// keeps the VRAM one.
int framegen_targets_create(int need_wide) {
  if (!g_glr.ready || !g_glr.context) return 0;
  const int s = surface_scale();
  if (!g_target.fbo || g_target.scale != s) {
    delete_target(&g_target);
    if (!gl_create_vram_target(s, &g_target.tex, &g_target.rb, &g_target.fbo)) {
      // A failed creation may have made some of the three objects, so those are deleted too.
      delete_target(&g_target);
      return 0;
    }
    g_target.scale = s;
    target_clear(g_target.fbo);
  }
  if (need_wide) {
    const int ws = wide_scale();
    if (g_glr.wide_width <= 0) return 0;
    if (!g_wide.fbo || g_wide.scale != ws || g_wide_width != g_glr.wide_width) {
      delete_target(&g_wide);
      // Cleared before the attempt, so a failure does not leave the old width beside an empty
      // target.
      g_wide_width = 0;
      if (!gl_create_wide_target(ws, &g_wide.tex, &g_wide.rb, &g_wide.fbo)) {
        delete_target(&g_wide);
        return 0;
      }
      g_wide.scale = ws;
      g_wide_width = g_glr.wide_width;
      target_clear(g_wide.fbo);
    }
  }
  g_gl_present_hooks.framegen_redraw_active = redraw_active;
  // The renderer's context may go while generation stays on: everything made
  // in it goes with it, so a later context starts clean.
  g_gl_present_hooks.shutdown_targets = [] {
    framegen_targets_release();
    framegen_release_reproject();
  };
  return 1;
}

uint32_t framegen_target_fbo() {
  return g_target.fbo;
}
uint32_t framegen_wide_target_fbo() {
  return g_wide.fbo;
}

void framegen_targets_release() {
  // GL objects can be deleted only while their context exists. If it is gone, the handles are just
  // forgotten, so that they are not mistaken for objects of a later context.
  if (g_glr.context) {
    delete_target(&g_target);
    delete_target(&g_wide);
  }
  g_target = g_wide = GenTarget{};
  g_wide_width = 0;
  queries_release();
}

// Composes the generation target's displayed area into the window: the wide
// generation target for a native-wide frame, else the VRAM one.
void framegen_present(const FrameGenSlot& ref, bool wide, int linear, int native_aspect) {
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (dw < 1 || dh < 1) return;
  const bool four_three = native_aspect && !wide;
  const PresentRect r =
      present_fit_rect_in(dw, dh, four_three ? 4 : g_pset.aspect_w, four_three ? 3 : g_pset.aspect_h);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, dw, dh);
  // The bars are painted only when the picture does not cover the whole window.
  if (r.x > 0 || r.y > 0 || r.w < dw || r.h < dh) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  if (wide) {
    const int is = g_glr.internal_scale;
    // If the wide target was allocated larger than the internal scale, its nominal size is raised
    // by the same ratio. Internal scale 2 in a target of scale 4 gives 2, so the displayed width
    // spans half of the texture.
    const float f = is > 0 && is < g_wide.scale ? static_cast<float>(g_wide.scale) / is : 1.0f;
    const float ww = static_cast<float>(g_wide_width);
    present_draw_source(g_wide.tex, ww * f, 512.0f * f, 0.0f, static_cast<float>(ref.y.load()), ww,
                        static_cast<float>(ref.height.load()), linear, r.x, r.y, r.w, r.h, 1, 1, is > 0 ? is : 1);
  } else {
    present_draw_bezel(dw, dh, r.x, r.y, r.w, r.h);
    float tw = 1024.0f, th = 512.0f;
    const int S = g_glr.vram_scale, A = g_glr.allocated_scale;
    // The same correction for the VRAM surface: drawing at 2 in an allocation of 4 makes the
    // nominal size 2048 by 1024, and a 320 wide display then reads 640 of the 4096 texels.
    if (S >= 1 && S < A) {
      tw = tw * A / S;
      th = th * A / S;
    }
    present_draw_source(g_target.tex, tw, th, static_cast<float>(ref.x.load()), static_cast<float>(ref.y.load()),
                        static_cast<float>(ref.width.load()), static_cast<float>(ref.height.load()), linear, r.x, r.y,
                        r.w, r.h, 1, 1, std::max(1, ref.scale));
  }
  pfx_run(false, false, r.x, r.y, r.w, r.h);
}

namespace {

// Steps 3 to 13 of a generated frame; 1 when it was shown.
int render_generated(double t, uint64_t swaps0) {
  FramegenState& f = g_fg;
  const FramegenPlan& pl = f.plan;
  (void)swaps0;
  if (pl.older_slot < 0 || pl.newer_slot < 0) return 0;
  FrameGenSlot& older = g_fg_slots[pl.older_slot];
  FrameGenSlot& newer = g_fg_slots[pl.newer_slot];
  // Acquire order keeps the slot fields used below from being read ahead of the flag that says
  // they are complete.
  if (!older.valid.load(std::memory_order_acquire) || !newer.valid.load(std::memory_order_acquire)) return 0;
  if (g_glr.hires_window) return 0;
  // A native-wide frame needs the same wide width as when it was stored and
  // its display's wide target, which the wide generation target stands in for.
  const bool wide = newer.wide_present.load() != 0;
  GlWideSlot* wide_slot = nullptr;
  if (wide) {
    if (g_glr.wide_width <= 0 || g_glr.wide_width != newer.wide_width) return 0;
    for (GlWideSlot& w : g_glr.wide)
      if (w.fbo && w.display_x == newer.x.load()) wide_slot = &w;
    if (!wide_slot) return 0;
  }
  if (!framegen_targets_create(wide ? 1 : 0)) return 0;

  uint32_t copy_bytes = 0;
  const uint8_t* copy = framegen_present_copy(&copy_bytes, nullptr);
  PresentRecordOverlay overlay{};
  if (copy) {
    gl_present_record_overlay(copy, &overlay);
    present_set_record_overlay(&overlay);
  }

  // Pending batches and uploads belong to the real surface. They are finished here, while its
  // handles are still in place; after the swap below they would land in the generation target.
  gl_flush_untextured();
  gl_flush_textured();
  gl_upload_cpu_vram();
  gl_flush_hires_tiles();
  gl_upload_dirty_rect();

  const FrameGenSlot& ref = pl.reference_is_older ? older : newer;
  const FrameGenSlot* other = pl.reference_is_older ? &newer : &older;
  // Keeps the fraction relative to the reference frame whichever one that is: t 0.25 stays 0.25
  // with the newer frame as reference and becomes 0.75 with the older.
  const double frac = pl.reference_is_older ? 1.0 - t : t;
  // Counts the displayed lines inside the 512 of VRAM: y 256 with height 240 gives 240, while y
  // 400 with height 240 gives 112.
  auto vis = [](const FrameGenSlot& s) {
    return std::min(s.y.load() + s.height.load(), 512) - std::max(s.y.load(), 0);
  };
  if (ref.x.load() != newer.x.load() || vis(ref) != vis(newer) || ref.width.load() != newer.width.load()) {
    // No surface has been swapped yet, so the overlay is the only thing to take back on this exit.
    present_set_record_overlay(nullptr);
    return 0;
  }

  // Saved renderer state.
  const GlDrawState saved_draw = g_gl_draw;
  const int32_t saved_area[4] = {g_glr.draw_left, g_glr.draw_top, g_glr.draw_right, g_glr.draw_bottom};
  const int32_t saved_offset[2] = {g_glr.draw_off_x, g_glr.draw_off_y};
  const GLuint saved_tex = g_glr.vram_tex, saved_rb = g_glr.vram_rb, saved_fbo = g_glr.vram_fbo;
  const GlWideSlot saved_wide = wide_slot ? *wide_slot : GlWideSlot{};
  const GLuint saved_bound = g_glr.wide_bound;
  const int32_t saved_bound_x = g_glr.wide_bound_display_x;
  FrameGenDrawState current;
  framegen_current_state(&current);

  // The base image: the newer frame's displayed area, unless reprojection
  // makes it.
  const int s = g_target.scale;
  const int y0 = std::max(newer.y.load(), 0), y1 = std::min(newer.y.load() + newer.height.load(), 512);
  const int ws = g_wide.scale;
  // Reads from the saved framebuffers, not from the renderer's current ones, so it works both here
  // and after the swap, when a reprojection has failed and the base image is needed after all.
  auto base_image = [&] {
    blit(saved_fbo, g_target.fbo, newer.x.load() * s, y0 * s, newer.x.load() * s, y0 * s, newer.width.load() * s,
         (y1 - y0) * s);
    if (wide) blit(saved_wide.fbo, g_wide.fbo, 0, y0 * ws, 0, y0 * ws, g_wide_width * ws, (y1 - y0) * ws);
  };
  // The warp starts from the newer frame's stored copy, so it needs that copy, a camera estimate
  // that succeeded and the newer frame as reference. Anything else goes straight to the redraw.
  const bool try_reproject = f.method == FRAMEGEN_REPROJECTION && !pl.reference_is_older && f.estimate.ok &&
                             framegen_reproject_has_copy(pl.newer_slot);
  if (!try_reproject) base_image();

  // From here on the renderer's ordinary drawing code writes into the generation targets, because
  // it takes its surfaces from these fields. Every field changed here is put back before the
  // function returns.
  g_glr.vram_tex = g_target.tex;
  g_glr.vram_rb = g_target.rb;
  g_glr.vram_fbo = g_target.fbo;
  if (wide_slot) {
    wide_slot->fbo = g_wide.fbo;
    wide_slot->tex = g_wide.tex;
    wide_slot->rb = g_wide.rb;
    wide_slot->alloc_scale = g_wide.scale;
  }
  g_redrawing = 1;
  texpack_set_dump_suppressed(1);
  bool reprojected = false;
  if (try_reproject) {
    gl_flush_untextured();
    gl_flush_textured();
    // A native-wide frame is warped whole in the wide generation target,
    // whose x starts one margin left of the display.
    if (wide)
      reprojected = framegen_reproject(pl.newer_slot, pl.older_slot, frac, g_wide.fbo, 0, y0, g_wide_width, y1 - y0,
                                       newer.wide_margin, ws) != 0;
    else
      reprojected = framegen_reproject(pl.newer_slot, pl.older_slot, frac, g_target.fbo, newer.x.load(), y0,
                                       newer.width.load(), y1 - y0, 0, s) != 0;
    if (!reprojected) {
      base_image();
    } else if (wide && gl_wide_center_from_vram()) {
      // The moving objects are redrawn into the VRAM surface and its centre
      // is composed over the wide picture below: the warped centre goes
      // there first.
      const int32_t margin = newer.wide_margin, inner = g_wide_width - 2 * margin;
      // The centre is what remains between the two margins: a wide width of 426 with margins of 53
      // leaves 320. It is scaled from the wide target's scale to the VRAM one if they differ.
      if (margin >= 0 && inner > 0) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, g_wide.fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_target.fbo);
        glDisable(GL_SCISSOR_TEST);
        glBlitFramebuffer(margin * ws, y0 * ws, (margin + inner) * ws, y1 * ws, newer.x.load() * s, y0 * s,
                          (newer.x.load() + inner) * s, y1 * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
      }
    }
  }
  // Filled in only by a plain redraw. After a warp it stays all zero, so none of the border bands
  // below are copied.
  FrameGenViewGaps gaps{};
  redraw(other, ref, frac, reprojected ? nullptr : &gaps, reprojected, wide);
  texpack_set_dump_suppressed(0);
  // The centre of a native-wide frame comes from the VRAM surface, as at a
  // real present.
  if (wide) gl_wide_compose_center(g_wide.fbo, ref.x.load());

  // Bands the camera motion uncovered at a view's borders keep the real frame.
  const FrameGenCameraEstimate& e = f.estimate;
  const int dx0 = ref.x.load(), dy0 = ref.y.load(), dw = ref.width.load(), dh = y1 - dy0;
  // Limited to four as well as to view_count, since both the views and the gaps are arrays of
  // four.
  for (uint32_t v = 0; e.ok && v < e.view_count && v < 4; ++v) {
    const float* a = e.views[v].area;
    // View areas are relative to the display. Their edges are rounded outwards to whole pixels and
    // then clipped to the display, and a view with nothing left is skipped.
    const int l = std::max(dx0 + static_cast<int>(std::floor(a[0])), dx0);
    const int tp = std::max(dy0 + static_cast<int>(std::floor(a[1])), std::max(dy0, 0));
    const int rt = std::min(dx0 + static_cast<int>(std::ceil(a[2])), dx0 + dw);
    const int bt = std::min(dy0 + static_cast<int>(std::ceil(a[3])), dy0 + dh);
    if (rt <= l || bt <= tp) continue;
    const float* g = gaps.side[v];
    // One pixel more than the gap rounded up, but no wider than the view itself: a gap of 2.3
    // gives a band of 4.
    auto strip = [&](float gap, int limit) { return std::min(static_cast<int>(std::ceil(gap)) + 1, limit); };
    // A native-wide frame's bands are in its wide target, whose x starts one
    // margin left of the display.
    const GLuint src = wide ? saved_wide.fbo : saved_fbo, dst = wide ? g_wide.fbo : g_target.fbo;
    // With a margin of 53 and the display at x 320 the shift is -267, which puts the display's
    // left edge at 53 in the wide target. The VRAM surface needs no shift.
    const int bs = wide ? ws : s, ox = wide ? newer.wide_margin - dx0 : 0;
    auto band = [&](int x, int y, int w, int h) {
      blit(src, dst, (x + ox) * bs, y * bs, (x + ox) * bs, y * bs, w * bs, h * bs);
    };
    if (g[0] > 0) band(l, tp, strip(g[0], rt - l), bt - tp);
    if (g[1] > 0) band(l, tp, rt - l, strip(g[1], bt - tp));
    if (g[2] > 0) {
      const int w = strip(g[2], rt - l);
      band(rt - w, tp, w, bt - tp);
    }
    if (g[3] > 0) {
      const int h = strip(g[3], bt - tp);
      band(l, bt - h, rt - l, h);
    }
  }

  framegen_present(ref, wide, newer.linear.load(), newer.native_aspect.load());

  // Everything back as it was.
  gl_flush_untextured();
  gl_flush_textured();
  // The handles go back only after both flushes above, otherwise the last generated triangles
  // would be drawn into the real surfaces.
  if (wide_slot) {
    wide_slot->fbo = saved_wide.fbo;
    wide_slot->tex = saved_wide.tex;
    wide_slot->rb = saved_wide.rb;
    wide_slot->alloc_scale = saved_wide.alloc_scale;
  }
  g_glr.wide_bound = saved_bound;
  g_glr.wide_bound_display_x = saved_bound_x;
  g_redrawing = 0;
  g_glr.vram_tex = saved_tex;
  g_glr.vram_rb = saved_rb;
  g_glr.vram_fbo = saved_fbo;
  // Replayed once the real surfaces are back, so that the renderer's GL side leaves the stored
  // frame's state. The saved fields are written last, because the replay itself changes them.
  issue_state(current);
  reset_vertex_state();
  gl_flush_untextured();
  gl_flush_textured();
  g_gl_draw = saved_draw;
  g_glr.draw_left = saved_area[0], g_glr.draw_top = saved_area[1];
  g_glr.draw_right = saved_area[2], g_glr.draw_bottom = saved_area[3];
  g_glr.draw_off_x = saved_offset[0], g_glr.draw_off_y = saved_offset[1];

  return 1;
}

}  // namespace

int framegen_render_generated(double t) {
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t swaps0 = present_swap_ns();
  frame_timing_pause(swaps0);
  if (g_fg.method == FRAMEGEN_REPROJECTION) framegen_reproject_programs();  // a failure means redraw from now on
  query_begin();
  const int shown = render_generated(t, swaps0);
  const uint64_t spent = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  // Time spent in buffer swaps since the start is waiting and not work, so it is taken out: 9 ms
  // with 3 ms of swaps counts as 6. If swaps come out larger, the result is 0 and does not wrap
  // round.
  const uint64_t swaps = present_swap_ns() - swaps0;
  // Ended before present_finish, which keeps the final presentation out of the measured GPU time.
  query_end(shown != 0, spent > swaps ? spent - swaps : 0);
  if (shown) {
    present_finish(1);
    present_set_record_overlay(nullptr);
  }
  return shown;
}

void framegen_present_held() {
  const PresentHeldFrame h = present_held_frame();
  if (!h.ready || !h.fbo) return;
  present_held_frame_shown();
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  // The held frame is copied without scaling. If the window has changed size since, the part it
  // does not cover would keep old contents, so the window is blackened first.
  if (dw != h.w || dh != h.h) {
    glViewport(0, 0, dw, dh);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  blit(h.fbo, 0, 0, 0, 0, 0, h.w, h.h);
  present_swap();
}

// The generated frames whose GPU time is known, in order: each sample is the
// larger of its GPU and CPU time.
void framegen_collect_samples() {
  FramegenState& f = g_fg;
  while (g_sample_count > 0 && g_timer_queries == 1) {
    const GenSample& e = g_samples[g_sample_first];
    GLint available = 0;
    glGetQueryObjectiv(e.query, GL_QUERY_RESULT_AVAILABLE, &available);
    // Stops at the oldest unfinished query. Asking for its result now would make the CPU wait for
    // the GPU, and skipping it would break the order of the samples.
    if (!available) break;
    GLuint64 gpu = 0;
    glGetQueryObjectui64v(e.query, GL_QUERY_RESULT, &gpu);
    // The slower side limits how fast frames can be generated: 4 ms on the GPU and 6 ms on the CPU
    // counts as 6.
    const uint64_t ns = std::max<uint64_t>(gpu, e.cpu_ns);
    framegen_cost_sample(&framegen_cost(), ns / 1e9, f.budget);
    f.gen_cost.store(f.cost.average, std::memory_order_relaxed);
    framegen_timing_add(ns);
    f.gen_cpu_ms = e.cpu_ns / 1e6;
    f.gen_gpu_ms = gpu / 1e6;
    g_sample_first = (g_sample_first + 1) % kQueries;
    --g_sample_count;
  }
  // Refreshed on each call, even when no generated frame's time has come in.
  f.real_cost = ring_exec_cpu_cost_avg();
  f.real_gpu_cost = ring_exec_gpu_cost_avg();
  f.swap_cost.store(swap_cost(), std::memory_order_relaxed);
}

namespace {

uint64_t now_ns() {
  return clock_now_ns();
}
// Adds up both reasons for which the ring made its producer wait, as a number of waits and as
// time.
void producer_waits(uint64_t* count, uint64_t* ns) {
  RingStats r{};
  ring_stats(&r);
  *count = r.backpressure_waits + r.ring_full_waits;
  *ns = r.backpressure_ns + r.ring_full_ns;
}
int internal_scale() {
  return g_glr.internal_scale > 0 ? g_glr.internal_scale : 1;
}
void wide_state(int32_t* width, int32_t* margin) {
  *width = g_glr.wide_width > 0 ? g_glr.wide_width : 0;
  *margin = *width ? g_glr.wide_margin : 0;
}
int hires_window() {
  return g_glr.hires_window;
}
void present_real(int16_t op, const uint8_t* payload, int hold) {
  // The hold applies to this one record and is switched off again right after it.
  present_frame_hold(hold);
  gl_present_record(op, payload);
  present_frame_hold(0);
}
int targets_ready(int need_wide) {
  return framegen_targets_create(need_wide);
}

}  // namespace

// Gathers the functions through which frame generation reaches the renderer, the ring and the
// clock. The small wrappers above fit calls with other signatures, or plain renderer fields, to
// the table's entries.
FramegenLink framegen_default_link() {
  FramegenLink l{};
  l.now_ns = now_ns;
  l.frames_in_flight = ring_frames_in_flight;
  l.producer_waits = producer_waits;
  l.internal_scale = internal_scale;
  l.wide_state = wide_state;
  l.hires_window = hires_window;
  l.present_real = present_real;
  l.present_held = framegen_present_held;
  l.render_generated = framegen_render_generated;
  l.targets_ready = targets_ready;
  l.frame_copy = framegen_reproject_copy;
  l.release_targets = framegen_targets_release;
  l.release_reproject = framegen_release_reproject;
  l.collect_gpu_samples = framegen_collect_samples;
  return l;
}
