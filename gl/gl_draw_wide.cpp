// Native-wide replication: every flushed batch is drawn again into the bound
// native-wide target (stretched when it is a 2D backdrop), at once or later
// from the replay queue, which also feeds the high-resolution window tiles.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/gl_api.h"
#include "gl/gl_batch.h"
#include "gl/gl_draw.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_internal.h"
#include "gl/gl_wide.h"
#include "gl/hires_window.h"
#include "gpu/widescreen.h"

namespace {

// One deferred batch. The vertices live in the shared pool and are found by offset rather than
// pointer, because the pool may move when it grows. The area_* values are an inclusive snapshot of
// the draw area and serve the tiles; target and the fields from target_w to sh serve the wide
// replay.
struct QueueEntry {
  int32_t kind;
  int32_t semi, set_mask, check_mask;
  uint32_t tex[3];
  size_t first;  // float offset in the pool
  int32_t count;
  int32_t area_l, area_t, area_r, area_b;
  uint32_t target;  // wide framebuffer, 0: tiles only
  int32_t target_w;
  float xoff, xscale, xcenter;
  int32_t sx, sy, sw, sh;  // scissor in target pixels (unscaled)
  int32_t depth_mode;
  bool is3d;
};

std::vector<QueueEntry> g_queue;
// Vertex floats of all queued batches, back to back. It is emptied together with g_queue, since
// each entry's offset refers to it.
std::vector<float> g_pool;
bool g_suppress;
// One bounding box per wide slot of what was drawn since its mask stencil was last rebuilt, in
// unscaled target pixels with x1 and y1 exclusive.
WideRect g_dirty[4];
uint64_t g_applied, g_prims;

// -1 means the environment has not been read yet. gl_wide_reset puts both back to -1, so a changed
// variable takes effect after a reset.
int g_queue_env = -1, g_stencil_full_env = -1;

bool queue_enabled() {
  if (g_queue_env < 0) {
    const char* v = std::getenv("PSX_GL_WIDE_QUEUE");
    g_queue_env = (!v || v[0] != '0') ? 1 : 0;
  }
  return g_queue_env == 1;
}

// When on, gl_wide_stencil_refresh returns without rebuilding anything.
bool stencil_full() {
  if (g_stencil_full_env < 0) {
    const char* v = std::getenv("PSX_GL_WIDE_STENCIL_FULL");
    g_stencil_full_env = (v && v[0] == '1') ? 1 : 0;
  }
  return g_stencil_full_env == 1;
}

// Kind 1 has the textured vertex layout; every other kind shares the untextured one.
int32_t vertex_floats(int32_t kind) {
  return static_cast<int32_t>((kind == 1 ? sizeof(GlTexVertex) : sizeof(GlUntexVertex)) / sizeof(float));
}

// Points one program at a target. xoff shifts x into the target, xhalf is half the target's
// unscaled width, and xscale and xcenter describe the stretch. glUniform writes to the current
// program, so glUseProgram has to come first; a negative location means the uniform is absent and
// is skipped. The program stays bound.
void set_program_target(GlProgramKind k, int32_t s, float xoff, float xhalf, float xscale, float xcenter) {
  const uint32_t prog = gl_env_program(k);
  glUseProgram(prog);
  const GlDrawUniforms& u = gl_draw_uniforms(k, prog);
  if (u.shift >= 0) glUniform1f(u.shift, gl_shift_for_scale(s));
  if (u.xoff >= 0) glUniform1f(u.xoff, xoff);
  if (u.xhalf >= 0) glUniform1f(u.xhalf, xhalf);
  if (u.xscale >= 0) glUniform1f(u.xscale, xscale);
  if (u.xcenter >= 0) glUniform1f(u.xcenter, xcenter);
}

// Both programs are shared with ordinary VRAM drawing, so the wide or tile mapping must not
// outlive a replay. 512 is half the 1024-pixel VRAM width.
void restore_programs() {
  for (GlProgramKind k : {GLP_UNTEXTURED, GLP_TEXTURED})
    set_program_target(k, gl_env_vram_scale(), 0.0f, 512.0f, 1.0f, 0.0f);
}

// Program, textures, vertices and the flush's passes of one batch.
void draw_batch(int32_t kind, const void* verts, int32_t count, int32_t semi, int32_t set_mask, int32_t check_mask,
                const uint32_t tex[3], int32_t depth_mode, bool lines, bool is3d) {
  const bool textured = kind == 1;
  if (textured) gl_use_textured_variant(gl_textured_batch_plain(static_cast<const GlTexVertex*>(verts), count));
  glUseProgram(gl_env_program(textured ? GLP_TEXTURED : GLP_UNTEXTURED));
  gl_batch_upload(textured, verts, count * vertex_floats(kind) * static_cast<int32_t>(sizeof(float)));
  if (textured) {
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
      glBindTexture(GL_TEXTURE_2D, tex[i]);
    }
    // Unit 0 is made active again so that later texture binds do not land on unit 2.
    glActiveTexture(GL_TEXTURE0);
    const GlDrawUniforms& u = gl_draw_uniforms(GLP_TEXTURED, gl_env_program(GLP_TEXTURED));
    if (u.maskset >= 0) glUniform1i(u.maskset, set_mask);
    gl_apply_depth_mode(depth_mode, true);
    gl_draw_textured_passes(count, semi, set_mask, check_mask, 1, is3d);
    gl_finish_depth_mode(depth_mode, true, count);
  } else {
    GlUntexBatchState st{};
    st.semi = semi;
    st.set_mask = set_mask;
    st.lines1x = lines;
    st.depth_mode = depth_mode;
    st.is3d = is3d;
    gl_draw_untextured_passes(lines ? GL_LINES : GL_TRIANGLES, count, st, check_mask);
  }
}

// Rows a batch may touch, as a half-open range: the inclusive draw area cut by the render pass
// rectangle, if there is one. Area rows 0 to 239 with a pass at y 16 and height 208 give 16 to
// 224. If the two do not meet, bottom equals top, so the height is zero and not negative.
void draw_area_rows(int32_t* top, int32_t* bottom_excl) {
  int32_t l, t, r, b;
  gl_env_draw_area(&l, &t, &r, &b);
  int32_t y1 = b + 1;
  int32_t px, py, pw, ph;
  if (gl_env_render_pass_rect(&px, &py, &pw, &ph)) {
    t = std::max(t, py);
    y1 = std::min(y1, py + ph);
  }
  *top = t;
  *bottom_excl = std::max(y1, t);
}

// gl_wide_after_flush leaves batches out of the centre under this condition, and
// gl_wide_compose_center fills the centre from VRAM under it. The two must keep agreeing, or the
// centre would lack those batches.
bool layout_plain() {
  const GlDrawServices& sv = gl_draw_services();
  return sv.split_wide_width() <= 0 && !sv.nw_gl_active() && !gl_env_wide().view_on;
}

// Copies a batch and its vertices to the end of the queue. The target fields stay zero, apart from
// a neutral xscale, for the caller to fill in. The returned pointer lasts until the next add,
// which may move the vector. Null means memory ran out and the queue is as it was before.
QueueEntry* queue_add(const GlBatchRecord& r) {
  const int32_t nf = r.count * vertex_floats(r.kind);
  const size_t first = g_pool.size();
  try {
    if (g_queue.capacity() == 0) g_queue.reserve(256);
    if (g_pool.capacity() == 0) g_pool.reserve(65536);
    // The pool grows before the entry is added, so a failure in either step is undone by cutting
    // the pool back to its old size.
    g_pool.resize(first + static_cast<size_t>(nf));
    g_queue.push_back(QueueEntry{});
  } catch (...) {
    g_pool.resize(first);
    return nullptr;
  }
  std::memcpy(&g_pool[first], r.verts, static_cast<size_t>(nf) * sizeof(float));
  QueueEntry& e = g_queue.back();
  e.kind = r.kind;
  e.semi = r.semi;
  e.set_mask = r.set_mask;
  e.check_mask = r.check_mask;
  std::memcpy(e.tex, r.tex, sizeof e.tex);
  e.first = first;
  e.count = r.count;
  // Taken now because the draw area may have changed by the time the entry is replayed.
  gl_env_draw_area(&e.area_l, &e.area_t, &e.area_r, &e.area_b);
  e.xscale = 1.0f;
  e.depth_mode = r.depth_mode;
  e.is3d = r.is3d;
  return &e;
}

}  // namespace

// Holds back the copy into the wide target; the high-resolution tiles still receive batches.
void gl_wide_suppress(bool on) {
  g_suppress = on;
}

void gl_wide_stretch_counts(uint64_t* applied, uint64_t* prims) {
  if (applied) *applied = g_applied;
  if (prims) *prims = g_prims;
}

void gl_wide_stretch_diag(GlWideStretchDiag* out) {
  gl_sync_named("wide_stretch_diag");
  const GlWideBinding& wb = gl_env_wide();
  *out = GlWideStretchDiag{g_applied, g_prims, wb.index, wb.display_x, wb.width, wb.margin};
}

int32_t gl_wide_queue_size() {
  return static_cast<int32_t>(g_queue.size());
}

// Drops queued batches without drawing them, along with the dirty boxes and counters.
void gl_wide_reset() {
  g_queue.clear();
  g_pool.clear();
  g_suppress = false;
  for (WideRect& r : g_dirty) r = WideRect{};
  g_applied = g_prims = 0;
  g_queue_env = g_stencil_full_env = -1;
}

// Grows the slot's box to the union with the new one, so 10 to 20 joined with 300 to 310 becomes
// 10 to 310. Input is clamped to the width of the bound wide target and to 512 rows; an empty
// result or an index outside 0 to 3 changes nothing.
void wide_dirty_add(int32_t index, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  if (index < 0 || index > 3) return;
  const int32_t w = gl_env_wide().width;
  x0 = std::clamp(x0, 0, w);
  x1 = std::clamp(x1, 0, w);
  y0 = std::clamp(y0, 0, 512);
  y1 = std::clamp(y1, 0, 512);
  if (x0 >= x1 || y0 >= y1) return;
  WideRect& r = g_dirty[index];
  if (!r.valid)
    r = WideRect{x0, y0, x1, y1, true};
  else
    r = WideRect{std::min(r.x0, x0), std::min(r.y0, y0), std::max(r.x1, x1), std::max(r.y1, y1), true};
}

// Chooses how a primitive is widened: 0 not at all, 1 stretched about the centre, 2 stretched
// beyond the edges only. The debug switch takes the class from the low two bits of the ring flags
// instead.
int32_t gl_prim_wide_class(const float* xs, int32_t n, bool skip_backdrop) {
  const GlWideBinding& wb = gl_env_wide();
  if (wb.width <= 0 || !g_ws_backdrop_stretch_on) return 0;
  const GlDrawServices& sv = gl_draw_services();
  if (!skip_backdrop && sv.flat_backdrop()) return 1;
  ++g_prims;
  if (g_ws_dbg_stretch_on) return sv.primitive_ring_flags() & 3;
  if (2 * wb.margin >= wb.width || sv.packet_class()) return 0;
  // Two points are read for a line and three for any other n, so xs must hold at least three
  // values then; a fourth point is not looked at.
  const int32_t m = n == 2 ? 2 : 3;
  float lo = xs[0], hi = xs[0];
  for (int32_t i = 1; i < m; ++i) {
    lo = std::min(lo, xs[i]);
    hi = std::max(hi, xs[i]);
  }
  const float t = static_cast<float>(g_ws_backdrop_stretch_thresh);
  const float dx = static_cast<float>(wb.display_x);
  // Class 1 needs the whole span inside the 4:3 area plus a tolerance. With width 426, margin 53,
  // display_x 0 and threshold 8, spans within -8 to 328 qualify.
  return (dx - t <= lo && hi <= dx + static_cast<float>(wb.width - 2 * wb.margin) + t) ? 1 : 0;
}

// Needs at least one vertex, and relies on x and y being the first two floats of both layouts. The
// x range is rounded outwards so that a partly covered column counts; y is returned unrounded.
void gl_batch_x_range(const GlBatchRecord& r, int32_t* min_x, int32_t* max_x, float* min_y, float* max_y) {
  const int32_t nf = vertex_floats(r.kind);
  const float* v = static_cast<const float*>(r.verts);
  float lx = v[0], hx = v[0], ly = v[1], hy = v[1];
  for (int32_t i = 1; i < r.count; ++i) {
    const float x = v[i * nf], y = v[i * nf + 1];
    lx = std::min(lx, x);
    hx = std::max(hx, x);
    ly = std::min(ly, y);
    hy = std::max(hy, y);
  }
  *min_x = static_cast<int32_t>(std::floor(lx));
  *max_x = static_cast<int32_t>(std::ceil(hx));
  *min_y = ly;
  *max_y = hy;
}

// Runs once per flushed batch. The wide target gets it through the queue or by an immediate draw,
// and in high-resolution window mode the tiles get it through the queue. Ablation 1 skips the wide
// copy, 2 skips just the draw call, 3 leaves the framebuffer, viewport and scissor alone, and any
// nonzero value bypasses the wide queue.
void gl_wide_after_flush(const GlBatchRecord& r) {
  if (r.count <= 0) return;
  const GlWideBinding& wb = gl_env_wide();
  const int32_t ablate = gl_env_ws_ablate();
  const bool hires = gl_env_hires_window_mode();
  bool queued = false;
  if (wb.fbo && !g_suppress && ablate != 1) {
    int32_t lo, hi;
    float ly, hy;
    gl_batch_x_range(r, &lo, &hi, &ly, &hy);
    const int32_t inner = wb.width - 2 * wb.margin;
    bool skip = false;
    if (gl_env_wide_fast() && layout_plain()) {
      // A batch wholly inside the centre can be left out, because the centre is copied from VRAM
      // later. With display_x 0 and an inner width of 320, x from 10 to 300 is skipped, while a
      // batch reaching 320 is kept. Stretched batches must not be skipped, as they leave the
      // centre.
      const bool test = r.kind == 2 ? !g_ws_backdrop_stretch_on : r.wide_class == 0;
      skip = test && wb.display_x <= lo && hi < wb.display_x + inner;
    }
    if (!skip) {
      float scale = 1.0f;
      if (r.wide_class >= 1 && inner > 0) {
        const int32_t pct = g_ws_backdrop_stretch_pct;
        // Without a configured percentage the 4:3 area is stretched to fill the target: 426 / 320
        // is about 1.331.
        scale = pct >= 1 ? static_cast<float>(pct) / 100.0f : static_cast<float>(wb.width) / static_cast<float>(inner);
        if (r.wide_class == 2) {
          const int32_t edge = gl_draw_services().textured_edge_scale();
          if (edge >= 1) scale = static_cast<float>(edge) / 100.0f;
          // The sign carries the mode: a negative scale means edge stretching by its absolute
          // value. It is passed on to the program in xscale as it is.
          scale = -scale;
        }
      }
      const float centre = static_cast<float>(inner) / 2.0f + static_cast<float>(wb.display_x);
      if (scale != 1.0f) ++g_applied;
      // Offset from VRAM x to target x, putting display_x at the end of the left margin. With
      // margin 53 and display_x 320 it is -267, so x 320 lands on 53.
      const float c = static_cast<float>(wb.view_on ? wb.view_x_offset : 0) + static_cast<float>(wb.margin) -
                      static_cast<float>(wb.display_x);
      // Computes where the batch ends up, for the dirty box. In edge mode, x between the two knees
      // stays put and the rest moves away from them. With width 426, centre 160 and scale -1.33125
      // the knees are 0 and 320, so x -10 goes to about -13.3.
      auto stretch = [&](float x) {
        if (scale >= 0) return (x - centre) * scale + centre;
        const float s = -scale, half = static_cast<float>(wb.width) / 2.0f;
        const float l = centre - half / s, rr = centre + half / s;
        if (x < l) return l + (x - l) * s;
        if (x > rr) return rr + (x - rr) * s;
        return x;
      };
      const float sl = stretch(static_cast<float>(lo)), sh = stretch(static_cast<float>(hi));
      // Both stretch modes preserve order in x, so the two ends bound the whole batch. The padding
      // errs on the large side, since pixels outside the box would keep an outdated stencil.
      wide_dirty_add(wb.index, static_cast<int32_t>(std::floor(std::min(sl, sh) + c)) - 2,
                     static_cast<int32_t>(std::floor(ly)) - 2,
                     static_cast<int32_t>(std::ceil(std::max(sl, sh) + c)) + 3,
                     static_cast<int32_t>(std::ceil(hy)) + 3);
      const int32_t left = wb.view_on ? wb.view_left_clip : 0;
      const int32_t right = wb.view_on ? wb.view_right_margin : 0;
      int32_t top, bottom;
      draw_area_rows(&top, &bottom);
      // In high-resolution window mode the queue is kept for the tiles, so the wide copy is drawn
      // at once there. Line batches are drawn at once too.
      if (queue_enabled() && !hires && ablate == 0 && !r.lines) {
        if (QueueEntry* e = queue_add(r)) {
          e->target = wb.fbo;
          e->target_w = wb.width;
          e->xoff = c;
          e->xscale = scale;
          e->xcenter = centre;
          e->sx = left;
          e->sw = std::max(wb.width - right - left, 0);
          e->sy = top;
          e->sh = bottom - top;
          queued = true;
        } else {
          // The batch could not be stored. Everything queued earlier is drawn first, so that the
          // immediate draw below still lands on top of it.
          gl_flush_hires_tiles();
        }
      }
      if (!queued) {
        const int32_t s = gl_env_internal_scale();
        if (ablate != 3) {
          glBindFramebuffer(GL_FRAMEBUFFER, wb.fbo);
          glViewport(0, 0, wb.width * s, 512 * s);
          glEnable(GL_SCISSOR_TEST);
          glScissor(left * s, top * s, std::max(wb.width - right - left, 0) * s, (bottom - top) * s);
        }
        const GlProgramKind k = r.kind == 1 ? GLP_TEXTURED : GLP_UNTEXTURED;
        set_program_target(k, s, c, static_cast<float>(wb.width) / 2.0f, scale, centre);
        if (ablate != 2)
          draw_batch(r.kind, r.verts, r.count, r.semi, r.set_mask, r.check_mask, r.tex, r.depth_mode, r.lines, r.is3d);
        // Ordinary VRAM draws use the same program, so its mapping goes back before they resume.
        set_program_target(k, gl_env_vram_scale(), 0.0f, 512.0f, 1.0f, 0.0f);
        if (ablate != 3) gl_bind_vram_target(true);
      }
    }
  }
  // High-resolution tiles take every batch whose draw area reaches them.
  const GlHiresTile* tiles = nullptr;
  const int32_t nt = hires ? gl_env_hires_tiles(&tiles) : 0;
  if (nt > 0 && !queued) {
    int32_t l, t, rr, b;
    gl_env_draw_area(&l, &t, &rr, &b);
    bool hit = false;
    // The tile's x1 is exclusive while the draw area's right column is inclusive, hence the
    // different comparisons.
    for (int32_t i = 0; i < nt; ++i) hit = hit || (l < tiles[i].x1 && rr >= tiles[i].x0);
    if (hit && t <= b) {
      if (QueueEntry* e = queue_add(r))
        e->target = 0;
      else
        gl_flush_hires_tiles();
    }
  }
}

// Draws the queue into every tile it reaches, then hands over to the wide replay. Each tile goes
// through the whole queue in submission order, so overlaps come out right and the framebuffer is
// bound at most once per tile.
void gl_flush_hires_tiles() {
  if (g_queue.empty()) return;
  const GlHiresTile* tiles = nullptr;
  const int32_t nt = gl_env_hires_window_mode() ? gl_env_hires_tiles(&tiles) : 0;
  for (int32_t ti = 0; ti < nt; ++ti) {
    const GlHiresTile& tile = tiles[ti];
    bool bound = false;
    for (const QueueEntry& e : g_queue) {
      const int32_t top = std::clamp(e.area_t, 0, 511), bottom = std::clamp(e.area_b, 0, 511);
      // Columns shared by draw area and tile, end exclusive. Area 256 to 511 on a tile covering
      // 320 to 640 gives 320 to 512, a scissor of 192 columns starting at the tile's left edge.
      const int32_t c0 = std::max(e.area_l, tile.x0), c1 = std::min(e.area_r + 1, tile.x1);
      if (c0 >= c1 || top > bottom) continue;
      const int32_t s = tile.scale;
      if (!bound) {
        glBindFramebuffer(GL_FRAMEBUFFER, tile.fbo);
        glViewport(0, 0, (tile.x1 - tile.x0) * s, 512 * s);
        glEnable(GL_SCISSOR_TEST);
        // Both programs are set because textured and untextured entries alternate in the queue.
        // The offset brings the tile's first column to 0.
        for (GlProgramKind k : {GLP_UNTEXTURED, GLP_TEXTURED})
          set_program_target(k, s, static_cast<float>(-tile.x0), static_cast<float>(tile.x1 - tile.x0) / 2.0f, 1.0f,
                             0.0f);
        bound = true;
      }
      glScissor((c0 - tile.x0) * s, top * s, (c1 - c0) * s, (bottom - top + 1) * s);
      draw_batch(e.kind, &g_pool[e.first], e.count, e.semi, e.set_mask, e.check_mask, e.tex, e.depth_mode, false,
                 e.is3d);
    }
  }
  // Needed even when no tile was drawn: the replay is what restores the programs and empties the
  // queue.
  gl_wide_queue_replay();
}

// Draws the entries that have a wide target, in submission order, then clears the whole queue
// including the tile-only entries. Tiles must therefore have been served before, which is why
// gl_flush_hires_tiles calls this last.
void gl_wide_queue_replay() {
  if (g_queue.empty()) return;
  uint32_t bound = 0;
  const int32_t s = gl_env_internal_scale();
  for (const QueueEntry& e : g_queue) {
    if (!e.target) continue;
    if (e.target != bound) {
      glBindFramebuffer(GL_FRAMEBUFFER, e.target);
      glViewport(0, 0, e.target_w * s, 512 * s);
      glEnable(GL_SCISSOR_TEST);
      bound = e.target;
    }
    glScissor(e.sx * s, e.sy * s, e.sw * s, e.sh * s);
    const GlProgramKind k = e.kind == 1 ? GLP_TEXTURED : GLP_UNTEXTURED;
    // Set for each entry, since offset and stretch can differ from batch to batch.
    set_program_target(k, s, e.xoff, static_cast<float>(e.target_w) / 2.0f, e.xscale, e.xcenter);
    draw_batch(e.kind, &g_pool[e.first], e.count, e.semi, e.set_mask, e.check_mask, e.tex, e.depth_mode, false, e.is3d);
  }
  restore_programs();
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  const GlHiresTile* tiles = nullptr;
  // With tiles active VRAM is not bound again here, so the caller has to bind the target it needs
  // next, as gl_hires_tile_fill does.
  if (!(gl_env_hires_window_mode() && gl_env_hires_tiles(&tiles) > 0)) gl_bind_vram_target(false);
  glDisable(GL_SCISSOR_TEST);
  // Clearing keeps the capacity, so later batches reuse the memory.
  g_queue.clear();
  g_pool.clear();
}

// ---- mask stencil of the wide targets ----

void gl_rebuild_mask_stencil(GLuint fbo, int fb_w, int fb_h, int x, int y, int w, int h) {
  // Rebuilds stencil bit 0 from the target's own pixels. Each block is copied to a scratch
  // texture, since sampling a texture that is also being rendered to is undefined, and then a
  // single triangle writes the bit with colour output off. The rectangle is in scaled pixels.
  x = std::max(x, 0);
  y = std::max(y, 0);
  w = std::min(w, fb_w - x);
  h = std::min(h, fb_h - y);
  if (w <= 0 || h <= 0) return;
  int32_t* tw = nullptr;
  int32_t* th = nullptr;
  uint32_t* scratch = gl_env_copy_scratch(&tw, &th);
  const uint32_t prog = gl_env_program(GLP_TILE_STENCIL);
  GLuint tmp = 0;
  glGenFramebuffers(1, &tmp);
  // Blocks of at most 2048 keep the scratch texture bounded. A 3408 by 4096 target takes four,
  // with widths 2048 and 1360 in two rows.
  for (int32_t py = y; py < y + h; py += 2048)
    for (int32_t px = x; px < x + w; px += 2048) {
      const int32_t pw = std::min(2048, x + w - px), ph = std::min(2048, y + h - py);
      // If the scratch texture cannot be had, this block keeps its old stencil and the others go
      // on.
      if (!gl_env_texture_ensure(scratch, tw, th, pw, ph, "copy/stencil scratch")) continue;
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, tmp);
      glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *scratch, 0);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
      // A blit obeys the scissor, which is still set to the previous block from the second round
      // on.
      glDisable(GL_SCISSOR_TEST);
      glBlitFramebuffer(px, py, px + pw, py + ph, 0, 0, pw, ph, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      glBindFramebuffer(GL_FRAMEBUFFER, fbo);
      glViewport(0, 0, fb_w, fb_h);
      glEnable(GL_SCISSOR_TEST);
      glScissor(px, py, pw, ph);
      // glClear obeys both the stencil write mask and the scissor, so the mask is opened fully and
      // the clear stays within this block.
      glStencilMask(0xFF);
      glClearStencil(0);
      glClear(GL_STENCIL_BUFFER_BIT);
      glUseProgram(prog);
      // The scratch copy starts at 0,0, so the shader needs the block's position in the target.
      glUniform2i(glGetUniformLocation(prog, "u_off"), px, py);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, *scratch);
      glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      glDisable(GL_BLEND);
      glEnable(GL_STENCIL_TEST);
      glStencilMask(1);
      // Every fragment that survives the shader writes 1, and the write mask limits this to bit 0.
      // The others keep the 0 from the clear.
      glStencilFunc(GL_ALWAYS, 1, 1);
      glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
      glBindVertexArray(gl_empty_vao());
      glDrawArrays(GL_TRIANGLES, 0, 3);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }
  glDeleteFramebuffers(1, &tmp);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glUseProgram(0);
  glBindVertexArray(0);
  // Program, vertex array and framebuffer are left unbound, so the next draw has to bind its own.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Brings the bound target's stencil up to date before mask-checked drawing. Nothing happens at
// internal scale 1, with mask checking off or with no dirty box.
void gl_wide_stencil_refresh() {
  const GlWideBinding& wb = gl_env_wide();
  if (!wb.fbo || !gl_draw_state().check_mask || gl_env_internal_scale() <= 1 || stencil_full()) return;
  WideRect& d = g_dirty[wb.index & 3];
  if (!d.valid) return;
  // Queued batches are already counted in the dirty box but their pixels are not in the target
  // yet. They must be drawn before the stencil is derived from it.
  gl_wide_queue_replay();
  const int32_t s = gl_env_internal_scale();
  gl_rebuild_mask_stencil(wb.fbo, wb.width * s, 512 * s, d.x0 * s, d.y0 * s, (d.x1 - d.x0) * s, (d.y1 - d.y0) * s);
  d = WideRect{};
}

// Stencil bit 0 of a wide target from its alpha: the dirty band, or only the
// margins beside the 4:3 area (then the dirty rectangle keeps its part inside).
void gl_wide_stencil_copy(int slot, int margins_only) {
  if (slot < 0 || slot > 3 || !g_glr.wide[slot].fbo) return;
  const int32_t width = g_glr.wide_width, m = g_glr.wide_margin, s = gl_env_internal_scale();
  if (width <= 0) return;
  WideRect& d = g_dirty[slot];
  const GLuint fbo = g_glr.wide[slot].fbo;
  if (margins_only) {
    // Two full-height strips: with width 426 and margin 53, columns 0 to 53 and 373 to 426.
    if (m > 0) {
      gl_rebuild_mask_stencil(fbo, width * s, 512 * s, 0, 0, m * s, 512 * s);
      gl_rebuild_mask_stencil(fbo, width * s, 512 * s, (width - m) * s, 0, m * s, 512 * s);
    }
    if (d.valid) {
      // The margins are now current, so the box shrinks to the centre, for instance 20 to 400
      // becomes 53 to 373. A box lying entirely in a margin is dropped.
      d.x0 = std::max(d.x0, m);
      d.x1 = std::min(d.x1, width - m);
      if (d.x0 >= d.x1) d = WideRect{};
    }
    return;
  }
  // With no dirty box recorded, the whole target is rebuilt.
  const WideRect r = d.valid ? d : WideRect{0, 0, width, 512, true};
  gl_rebuild_mask_stencil(fbo, width * s, 512 * s, r.x0 * s, r.y0 * s, (r.x1 - r.x0) * s, (r.y1 - r.y0) * s);
  d = WideRect{};
}

// ---- tiles and composition ----

void gl_hires_tile_fill(int x, int y, int w, int h, float r, float g, float b) {
  if (!gl_env_hires_window_mode() || w <= 0 || h <= 0) return;
  const GlHiresTile* tiles = nullptr;
  const int32_t nt = gl_env_hires_tiles(&tiles);
  if (nt <= 0) return;
  // Batches queued before the fill must be drawn first, or they would later appear on top of it.
  gl_flush_hires_tiles();
  for (int32_t i = 0; i < nt; ++i) {
    const GlHiresTile& t = tiles[i];
    const int32_t c0 = std::max(x, t.x0), c1 = std::min(x + w, t.x1);
    if (c0 >= c1) continue;
    const int32_t s = t.scale;
    glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    glViewport(0, 0, (t.x1 - t.x0) * s, 512 * s);
    glEnable(GL_SCISSOR_TEST);
    glScissor((c0 - t.x0) * s, y * s, (c1 - c0) * s, h * s);
    // Alpha and stencil are both cleared to 0, so the mask bit is unset in either form.
    glClearColor(r, g, b, 0.0f);
    glStencilMask(0xFF);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  }
  gl_bind_vram_target(false);
}

// Tells whether the centre is taken from VRAM; gl_wide_compose_center tests the same two
// conditions before copying.
bool gl_wide_center_from_vram() {
  return gl_draw_services().native_wide_on() && layout_plain();
}

// Copies the 4:3 centre, all 512 rows, between the margins of a wide target. The margins are not
// touched, and framebuffer 0 is bound after a copy.
void gl_wide_compose_center(GLuint wide_fbo, int display_x) {
  const GlWideBinding& wb = gl_env_wide();
  if (!gl_draw_services().native_wide_on() || !layout_plain() || wb.width <= 0 || 2 * wb.margin >= wb.width) return;
  const int32_t inner = wb.width - 2 * wb.margin;
  // The copy changes alpha, so the stencil of the centre is outdated. This is recorded just for
  // the bound target, whose slot index is known here.
  if (wide_fbo == wb.fbo) wide_dirty_add(wb.index, wb.margin, 0, wb.width - wb.margin, 512);
  const int32_t s = gl_env_internal_scale(), vs = gl_env_vram_scale();
  const int32_t c0 = display_x, c1 = display_x + inner;
  // Destination columns are in scaled pixels: margin 53, width 426 and scale 4 give 212 to 1492.
  const int32_t d0 = wb.margin * s;
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, wide_fbo);
  if (!gl_env_hires_window_mode()) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, gl_env_vram_fbo());
    glBlitFramebuffer(c0 * vs, 0, c1 * vs, 512 * vs, d0, 0, (wb.width - wb.margin) * s, 512 * s, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return;
  }
  // The tiles hold the detail the 1x VRAM surface lacks; the stencil travels
  // with it only when the post-processing mask reads it.
  const GLbitfield bits = GL_COLOR_BUFFER_BIT | (gl_env_bloom_tagging() ? GL_STENCIL_BUFFER_BIT : 0);
  // Copies VRAM columns a to b from one tile to their place in the centre, converting from the
  // tile's scale to the target's. GL_NEAREST is required once the stencil bit is included.
  auto from_tile = [&](const GlHiresTile& t, int32_t a, int32_t b) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, t.fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, wide_fbo);
    glBlitFramebuffer((a - t.x0) * t.scale, 0, (b - t.x0) * t.scale, 512 * t.scale, d0 + (a - c0) * s, 0,
                      d0 + (b - c0) * s, 512 * s, bits, GL_NEAREST);
  };
  if (const GlHiresTile* t = hires_window_fit(c0, c1)) {
    // The returned window may cover the range only in part, so full cover is checked before
    // relying on it alone.
    if (t->x0 <= c0 && c1 <= t->x1) {
      from_tile(*t, c0, c1);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      return;
    }
  }
  // No single window holds the centre: VRAM at its own scale first, then
  // every window's part over it.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, gl_env_vram_fbo());
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, wide_fbo);
  // This has to come before the tile copies, which overwrite it wherever a window has detail.
  glBlitFramebuffer(c0 * vs, 0, c1 * vs, 512 * vs, d0, 0, (wb.width - wb.margin) * s, 512 * s, bits, GL_NEAREST);
  const GlHiresTile* tiles = nullptr;
  const int32_t nt = gl_env_hires_tiles(&tiles);
  for (int32_t i = 0; i < nt; ++i) {
    const int32_t a = std::max(c0, tiles[i].x0), b = std::min(c1, tiles[i].x1);
    if (a < b) from_tile(tiles[i], a, b);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Finds the slot that owns the texture and composes into its framebuffer. A texture that belongs
// to no slot, or 0, does nothing.
void gl_wide_track_display(GLuint wide_tex, int display_x) {
  for (const GlWideSlot& slot : g_glr.wide)
    if (slot.tex && slot.tex == wide_tex) {
      gl_wide_compose_center(slot.fbo, display_x);
      return;
    }
}
