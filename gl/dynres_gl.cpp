// Dynamic resolution on the renderer's side: switching it, requesting a level
// (through the render ring while the render thread runs), and the resize that
// carries every scaled surface to the new scale without losing VRAM: one 1x
// copy of everything, full detail only for the displayed area and the area
// being drawn, and the native-wide targets carried or rescaled in place.
#include "gl/dynres_gl.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "gl/gl_internal.h"
#include "gl/gl_proxy.h"
#include "gl/present.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "platform/clock.h"

namespace {

// Vertices 0, 1 and 2 get p = (0,0), (2,0), (0,2), so the corners land at (-1,-1), (3,-1), (-1,3):
// one triangle that covers the whole viewport without a vertex buffer.
constexpr const char* kFullVs =
    "#version 330\nvoid main(){ vec2 p = vec2((gl_VertexID<<1)&2, gl_VertexID&2);\n"
    "  gl_Position = vec4(p*2.0-1.0, 0.0, 1.0); }\n";
// Point sampling, not averaging: with u_s = 4, output pixel (10, 3) reads texel (40, 12), so the
// 1x copy holds only values that were really in VRAM.
constexpr const char* kDownFs =
    "#version 330\nuniform sampler2D u_hr;\nuniform int u_s;\nout vec4 frag;\n"
    "void main(){ frag = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_s, 0); }\n";
// The integer division repeats each source texel over a u_s x u_s block: with u_s = 2, output
// columns 4 and 5 both read column 2.
constexpr const char* kUpFs =
    "#version 330\nuniform sampler2D u_src;\nuniform int u_s;\nout vec4 frag;\n"
    "void main(){ frag = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_s, 0); }\n";
// Works in whole 1x cells b plus a remainder r inside the cell, so a cell never samples its
// neighbour. With u_old = 2 and u_new = 3, d = 7 gives b = 2, r = 1 and texel 4; d = 8 gives r = 2
// and texel 5.
constexpr const char* kRescaleFs =
    "#version 330\nuniform sampler2D u_src;\nuniform int u_old;\nuniform int u_new;\n"
    "uniform ivec2 u_off;\nuniform ivec2 u_src_off;\nout vec4 frag;\n"
    "void main(){ ivec2 d = ivec2(gl_FragCoord.xy) - u_off; ivec2 b = d / u_new; ivec2 r = d - b * u_new;\n"
    "  frag = texelFetch(u_src, u_src_off + b * u_old + (r * u_old) / u_new, 0); }\n";

// Object names are valid only in `context`. A zero name means not built yet, which is what lets
// dynres_prepare_levels build just the missing ones.
struct Programs {
  void* context = nullptr;  // the context they were built in
  GLuint down = 0, up = 0, rescale = 0;
  GLint down_hr = -1, down_s = -1, up_src = -1, up_s = -1;
  GLint rs_src = -1, rs_old = -1, rs_new = -1, rs_off = -1, rs_src_off = -1;
  GLuint copy_tex = 0, copy_fbo = 0;
};
Programs P;

// The display state of the last opcode-36 record (render thread only).
struct Snapshot {
  // Once set, valid stays set until dynres_gl_reset, so later resizes on the render thread keep
  // using the last recorded display.
  int32_t valid, disabled, x, y, w, h;
};
Snapshot g_snapshot{};

// The level waiting for dynres_apply_pending. Levels start at 1, so 0 is free to mean that nothing
// waits.
std::atomic<int32_t> g_pending{0};
int32_t g_timing_env = ENV_UNREAD;
std::atomic<int32_t> g_gpu_timing{0};
std::atomic<uint64_t> g_costs[6];

// Written and copied under g_status_lock, since the reader may be on another thread than the one
// that resizes.
DynresStatus g_status{};
std::atomic<uint8_t> g_status_lock{0};

// Not reentrant: a thread that takes it twice spins forever. dynres_resize therefore closes each
// guard's scope before calling on, as carry_wide_targets takes the lock itself through
// dynres_status_note_wide_realloc.
struct SpinGuard {
  SpinGuard() {
    while (g_status_lock.exchange(1, std::memory_order_acquire)) {
    }
  }
  ~SpinGuard() { g_status_lock.store(0, std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
};

bool timing_on() {
  // The variable is read once and cached until dynres_gl_reset. Unset, empty or starting with '0'
  // means off; any other text means on.
  if (g_timing_env == ENV_UNREAD) {
    const char* v = env_raw("PSX_DYNRES_TIMING");
    g_timing_env = v && v[0] != '\0' && v[0] != '0' ? 1 : 0;
  }
  return g_timing_env == 1;
}

bool backend_active() {
  return g_glr.ready && g_glr.context && backend_kind() == BACKEND_OPENGL;
}

// The caller's requests go through the render ring.
bool through_ring() {
  // False on the render thread itself and while the ring is held; those callers resize directly
  // instead of queueing a record.
  return render_thread_active() && !on_render_thread() && !ring_held();
}

void forget_programs_of_another_context() {
  // The old names are dropped, not deleted: they belong to the other context, and in this one the
  // same numbers could name unrelated objects.
  if (P.context == g_glr.context) return;
  P = Programs{};
  P.context = g_glr.context;
}

double ms(uint64_t a, uint64_t b) {
  // The counters are unsigned, so a must not be later than b. At 10,000,000 ticks per second a
  // difference of 25,000 gives 2.5 ms.
  return static_cast<double>(b - a) * 1000.0 / static_cast<double>(host_perf_frequency());
}

void finish_if_timing(bool timing) {
  // GL calls only queue work; without the finish the step times cover mostly the CPU side of the
  // calls. It stalls the pipeline, hence only on request.
  if (timing) glFinish();
}

// The previous state is not saved or restored; code that draws after these passes has to set what
// it needs.
void plain_draw_state() {
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void full_triangle() {
  // A core profile refuses to draw with no vertex array bound, even when the shader reads no
  // attributes.
  glBindVertexArray(g_glr.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
}

// One full-target pass of a resample program reading `tex` with scale factor `factor`.
void resample(GLuint fbo, int w, int h, GLuint program, GLuint tex, GLint tex_loc, GLint factor_loc, int factor) {
  // The viewport alone bounds the pass, so w and h may cover just part of a larger target.
  // Program, texture and framebuffer bindings are left at 0.
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, w, h);
  plain_draw_state();
  glUseProgram(program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex);
  glUniform1i(tex_loc, 0);
  glUniform1i(factor_loc, factor);
  full_triangle();
  glUseProgram(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Zeroing the names makes a second call harmless and lets `fbo == 0` stand for an absent target.
void delete_target(GLuint* tex, GLuint* rb, GLuint* fbo) {
  if (*fbo) glDeleteFramebuffers(1, fbo);
  if (*rb) glDeleteRenderbuffers(1, rb);
  if (*tex) glDeleteTextures(1, tex);
  *tex = *rb = *fbo = 0;
}

// A rectangle clipped to VRAM; false when nothing is left.
bool clip_to_vram(DynresRect* r) {
  // Moving the edge must shrink the size too: x = -8, w = 20 becomes x = 0, w = 12. On the far
  // side x = 1000, w = 64 becomes w = 24.
  if (r->x < 0) {
    r->w += r->x;
    r->x = 0;
  }
  if (r->y < 0) {
    r->h += r->y;
    r->y = 0;
  }
  r->w = std::min(r->w, 1024 - r->x);
  r->h = std::min(r->h, 512 - r->y);
  return r->w > 0 && r->h > 0;
}

void blit(GLuint from, GLuint to, int x0, int y0, int x1, int y1, int dx0, int dy0, int dx1, int dy1) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
  // The scissor test also clips blits, so a rectangle left over from drawing would cut the copy.
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(x0, y0, x1, y1, dx0, dy0, dx1, dy1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

// Step 6 with the renderer's inputs: the display of the opcode-36 record on
// the render thread, else the GPU's.
int32_t rectangles_to_keep(int32_t s, DynresRect kept[2]) {
  DynresDisplay display{};
  // The GPU's own display state may already be ahead of the record being executed, so the render
  // thread uses the values that travelled with it.
  if (on_render_thread() && g_snapshot.valid) {
    display = DynresDisplay{g_snapshot.disabled, g_snapshot.x, g_snapshot.y, g_snapshot.w, g_snapshot.h};
  } else {
    GpuDisplayInfo d{};
    gpu_display_info(&d);
    display = DynresDisplay{d.disabled ? 1 : 0, static_cast<int32_t>(d.display_x), static_cast<int32_t>(d.display_y),
                            static_cast<int32_t>(d.width), static_cast<int32_t>(d.height)};
  }
  // Right and bottom are inclusive here; dynres_keep_rects adds the 1 when it forms a width and
  // height.
  const int32_t area[4] = {g_glr.draw_left, g_glr.draw_top, g_glr.draw_right, g_glr.draw_bottom};
  return dynres_keep_rects(s, display, area, g_glr.gpu_max_dim, kept);
}

// Step 11: the native-wide targets at the new scale.
void carry_wide_targets(int32_t s, int32_t n) {
  const int32_t W = g_glr.wide_width, m = g_glr.wide_margin;
  if (W <= 0) return;
  int32_t ranges[2][2] = {{0, W}, {0, 0}};
  int32_t range_n = 1;
  // In this mode only the two side strips are copied: W = 400 and m = 40 give columns 0-39 and
  // 360-399, and the middle is not carried over.
  if (g_glr.wide_fast && m > 0 && W - 2 * m > 0 && !g_glr.wide_view_enable) {
    ranges[0][1] = m;
    ranges[1][0] = W - m;
    ranges[1][1] = W;
    range_n = 2;
  }
  for (GlWideSlot& slot : g_glr.wide) {
    if (!slot.fbo) continue;
    int32_t y0 = slot.track0, y1 = slot.track1;
    // An empty tracked range is taken as unknown rather than as nothing to copy, so all 512 rows
    // are carried.
    if (y0 >= y1) {
      y0 = 0;
      y1 = 512;
    }
    // The content is at the old internal scale; the allocation may be larger.
    const int32_t old_scale = s;
    GLuint tex = 0, rb = 0, fbo = 0;
    // The new target is filled while the old one still exists; only then is the old one deleted,
    // with wide_bound moved along so that it never names a deleted framebuffer.
    if (gl_create_wide_target(n, &tex, &rb, &fbo)) {
      for (int32_t r = 0; r < range_n; ++r)
        gl_draw_texture_scaled(slot.tex, ranges[r][0] * old_scale, y0 * old_scale, old_scale, fbo, ranges[r][0], y0,
                               ranges[r][1] - ranges[r][0], y1 - y0, n);
      if (g_glr.wide_bound == slot.fbo) g_glr.wide_bound = fbo;
      delete_target(&slot.tex, &slot.rb, &slot.fbo);
      slot.tex = tex;
      slot.rb = rb;
      slot.fbo = fbo;
      slot.alloc_scale = n;
      dynres_status_note_wide_realloc();
    } else if (slot.alloc_scale < n) {
      // No new target, and the old one is too small for the new scale: the slot is emptied. With
      // fbo at 0, later passes over the slots skip it.
      if (g_glr.wide_bound == slot.fbo) g_glr.wide_bound = 0;
      delete_target(&slot.tex, &slot.rb, &slot.fbo);
      slot.display_x = -1;
      slot.alloc_scale = 0;
      continue;
    } else {
      // In place, through the scratch in bands of 64 rows, in the order that
      // never overwrites rows not yet read.
      if (!gl_texture_ensure(g_glr.scratch_tex, &g_glr.scratch_w, &g_glr.scratch_h, W * old_scale, 64 * old_scale,
                             "copy/stencil scratch", &g_glr.scratch_warned))
        continue;
      // Shrinking 2x to 1x, band 1 writes rows 64-127, which band 0 has already read, so top first
      // works. Growing 1x to 2x, band 7 reads rows 448-511 and writes 896-1023, so the bottom must
      // go first.
      const bool from_top = n < old_scale;
      for (int32_t i = 0; i < 8; ++i) {
        const int32_t band = (from_top ? i : 7 - i) * 64;
        blit(slot.fbo, g_glr.scratch_fbo, 0, band * old_scale, W * old_scale, (band + 64) * old_scale, 0, 0,
             W * old_scale, 64 * old_scale);
        for (int32_t r = 0; r < range_n; ++r)
          gl_draw_texture_scaled(g_glr.scratch_tex, ranges[r][0] * old_scale, 0, old_scale, slot.fbo, ranges[r][0],
                                 band, ranges[r][1] - ranges[r][0], 64, n);
      }
    }
    // The whole slot is marked, since every carried row now holds pixels at the new scale.
    slot.band_x0 = 0;
    slot.band_x1 = W;
    slot.band_y0 = 0;
    slot.band_y1 = 512;
    slot.track0 = 0;
    slot.track1 = 512;
  }
}

void trim_scratch(int32_t n) {
  // Scale 2 gives 2048 x 1024; scale 4 would give 4096 x 2048 but is capped to 2048 x 2048. A
  // later resize that needs more grows the scratch again through gl_texture_ensure.
  const int32_t lw = n >= 3 ? std::min(1024 * n, 2048) : 1024 * n;
  const int32_t lh = n >= 3 ? std::min(512 * n, 2048) : 512 * n;
  if (g_glr.scratch_w <= lw && g_glr.scratch_h <= lh) return;
  glBindTexture(GL_TEXTURE_2D, g_glr.scratch_tex);
  // Respecifying the texture discards its contents, so this may run only after the kept rectangles
  // and the wide bands have been read back.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, lw, lh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  g_glr.scratch_w = lw;
  g_glr.scratch_h = lh;
}

void set_sampling_bias(int32_t n) {
  // Half a scaled pixel in 1x units, less 1/64: 0.484375 at scale 1, 0.234375 at scale 2. It
  // depends on the scale, so the copy programs must get it again after every change.
  const float shift = 0.5f / static_cast<float>(n) - 0.015625f;
  g_glr.hires_shift = shift;
  for (int p : {GLP_COPY, GLP_WIDE_COPY}) {
    const GLuint program = g_glr.programs[p];
    if (!program) continue;
    glUseProgram(program);
    glUniform1f(glGetUniformLocation(program, "u_shift"), shift);
  }
  glUseProgram(0);
}

}  // namespace

int32_t dynres_keep_rects(int32_t s, const DynresDisplay& display, const int32_t area[4], int32_t max_dim,
                          DynresRect kept[2]) {
  DynresRect cand[2];
  int32_t n = 0;
  // The display is the first candidate, so it gets the scratch space first when both do not fit.
  const bool has_display = !display.disabled && display.w > 0 && display.h > 0;
  if (has_display) cand[n++] = DynresRect{display.x, display.y, display.w, display.h};
  if (area[2] >= area[0] && area[3] >= area[1]) {
    // Inclusive edges: left 0 and right 319 make a width of 320. An area with right < left or
    // bottom < top is empty and is ignored.
    const DynresRect a{area[0], area[1], area[2] - area[0] + 1, area[3] - area[1] + 1};
    const bool inside = has_display && a.x >= display.x && a.y >= display.y && a.x + a.w <= display.x + display.w &&
                        a.y + a.h <= display.y + display.h;
    // An area wholly inside the display is already saved with it; a second copy would only take up
    // scratch width.
    if (!inside) cand[n++] = a;
  }
  int32_t kept_n = 0;
  int64_t sum_w = 0, max_h = 0;
  for (int32_t i = 0; i < n; ++i) {
    DynresRect r = cand[i];
    if (!clip_to_vram(&r)) continue;
    // The rectangles lie side by side, so widths add up and heights take the maximum. At s = 4,
    // 320x240 and 256x256 need 2304 x 1024; with max_dim 2048 the second is dropped and keeps only
    // its 1x detail.
    const int64_t w = sum_w + int64_t{r.w} * s, h = std::max<int64_t>(max_h, int64_t{r.h} * s);
    if (max_dim >= 1 && (w > max_dim || h > max_dim)) continue;
    sum_w = w;
    max_h = h;
    kept[kept_n++] = r;
  }
  return kept_n;
}

void dynres_status_note_wide_realloc() {
  SpinGuard guard;
  ++g_status.wide_reallocs;
}

int32_t dynres_prepare_levels() {
  // May be called repeatedly. Parts that were built survive a failure further on, and the next
  // call resumes with those still missing. Returns 1 only when the three programs and the copy
  // framebuffer exist.
  forget_programs_of_another_context();
  if (!P.down) {
    P.down = gl_build_program(kFullVs, kDownFs, 0);
    if (!P.down) return 0;
    P.down_hr = glGetUniformLocation(P.down, "u_hr");
    P.down_s = glGetUniformLocation(P.down, "u_s");
  }
  if (!P.up) {
    P.up = gl_build_program(kFullVs, kUpFs, 0);
    if (!P.up) return 0;
    P.up_src = glGetUniformLocation(P.up, "u_src");
    P.up_s = glGetUniformLocation(P.up, "u_s");
  }
  if (!P.rescale) {
    P.rescale = gl_build_program(kFullVs, kRescaleFs, 0);
    if (!P.rescale) return 0;
    P.rs_src = glGetUniformLocation(P.rescale, "u_src");
    P.rs_old = glGetUniformLocation(P.rescale, "u_old");
    P.rs_new = glGetUniformLocation(P.rescale, "u_new");
    P.rs_off = glGetUniformLocation(P.rescale, "u_off");
    P.rs_src_off = glGetUniformLocation(P.rescale, "u_src_off");
  }
  if (!P.copy_fbo) {
    P.copy_tex = gl_create_texture(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
    glGenFramebuffers(1, &P.copy_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, P.copy_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, P.copy_tex, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      std::printf("quillrune: GL FBO incomplete (0x%X)\n", status);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      glDeleteFramebuffers(1, &P.copy_fbo);
      glDeleteTextures(1, &P.copy_tex);
      // Back to 0, so that a later call tries again and dynres_resize, which checks copy_fbo,
      // refuses until then.
      P.copy_fbo = P.copy_tex = 0;
      return 0;
    }
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  return 1;
}

int32_t set_dynamic_resolution(int32_t on) {
  // The sync comes before the renderer's state is read and changed here.
  if (g_glr.ready) gl_sync_named("set_dynamic_resolution");
  g_glr.dynres_requested = on ? 1 : 0;
  if (!backend_active()) return on;
  // The ceiling is latched once, from the internal scale at that moment, and is not raised or
  // lowered here afterwards. At scale 1 there is no lower level to go to, so none is set.
  if (on && g_glr.dynres_ceiling == 0 && !g_glr.hires_window && !g_glr.dual_raster && g_glr.internal_scale >= 2) {
    if (dynres_prepare_levels()) g_glr.dynres_ceiling = g_glr.internal_scale;
  }
  // Switching off keeps the ceiling and asks for full scale again; the resize happens when
  // dynres_apply_pending runs.
  if (!on && g_glr.dynres_ceiling > 0) g_pending.store(g_glr.dynres_ceiling);
  return g_glr.dynres_ceiling > 0 ? g_glr.dynres_ceiling : on;
}

int32_t dynres_ceiling() {
  return g_glr.dynres_requested && backend_active() ? g_glr.dynres_ceiling : 0;
}

int32_t dynres_step_threaded(int32_t level) {
  // Returning 0 tells the caller to handle the level itself, as a pending level or a direct
  // resize; 1 means it is queued or already current.
  if (!through_ring()) return 0;
  if (gpu_display_is_24bit()) {
    gl_sync_named("depth24");
    return 0;
  }
  // Compared with the producer's view, which already counts steps still waiting in the ring;
  // internal_scale may lag behind it.
  if (level == proxy_view().scale) return 1;
  void* p = ring_reserve(OP_DYNRES_STEP, 0, sizeof(DynresStepPayload));
  if (!p) {
    gl_sync_if_threaded("dyn_step");
    return 0;
  }
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  DynresStepPayload record{};
  record.level = level;
  record.display_disabled = d.disabled ? 1 : 0;
  record.display[0] = d.display_x;
  record.display[1] = d.display_y;
  record.display[2] = d.width;
  record.display[3] = d.height;
  std::memcpy(p, &record, sizeof record);
  ring_commit();
  // Changed right after the commit, so that what the producer does next sees the scale the
  // renderer will have when it gets there.
  proxy_view_set_scale(level);
  return 1;
}

int32_t dynres_request_level(int32_t level) {
  const int32_t ceiling = g_glr.dynres_ceiling;
  if (ceiling <= 0 || !backend_active()) return 0;
  level = std::clamp(level, 1, ceiling);
  // Asking for the current level stores 0, which also cancels an earlier change that has not run
  // yet.
  if (!dynres_step_threaded(level)) g_pending.store(level == g_glr.internal_scale ? 0 : level);
  return 1;
}

bool dynres_set_level(int32_t level) {
  const int32_t ceiling = g_glr.dynres_ceiling;
  if (ceiling <= 0 || !backend_active()) return false;
  level = std::clamp(level, 1, ceiling);
  if (dynres_step_threaded(level)) return true;
  // A direct change replaces whatever was waiting; otherwise the older request would undo it at
  // the next dynres_apply_pending.
  g_pending.store(0);
  return dynres_resize(level) && g_glr.internal_scale == level;
}

int32_t dynres_apply_pending() {
  if (g_pending.load() == 0) return 0;
  if (render_thread_active() && !on_render_thread() && !ring_held()) return 0;
  // Taken out before the resize, because dynres_resize stores the level again when it has to
  // defer. Clearing it afterwards would lose that request.
  const int32_t level = g_pending.exchange(0);
  return level ? dynres_resize(level) : 0;
}

void dynres_resize_snapshot(int32_t level, int32_t display_disabled, const uint32_t display[4]) {
  g_snapshot = Snapshot{1,
                        display_disabled ? 1 : 0,
                        static_cast<int32_t>(display[0]),
                        static_cast<int32_t>(display[1]),
                        static_cast<int32_t>(display[2]),
                        static_cast<int32_t>(display[3])};
  // The snapshot must be in place first: rectangles_to_keep reads it during this call.
  dynres_resize(level);
}

int32_t dynres_resize(int32_t level) {
  if (g_glr.dynres_ceiling <= 0 || !backend_active() || g_glr.hires_window || !P.down || !P.copy_fbo) {
    SpinGuard guard;
    ++g_status.refused;
    return 0;
  }
  const int32_t s = g_glr.internal_scale;
  const int32_t n = std::clamp(level, 1, g_glr.dynres_ceiling);
  // Already at this level: success, with no surface touched and no step counted.
  if (n == s) return 1;
  int32_t px, py, pw, ph;
  // A presentation pass is using the surfaces, so the level goes back to pending. The 0 returned
  // here means not yet, and the status counts it as deferred, not refused.
  if (g_gl_present_hooks.pass_active && g_gl_present_hooks.pass_active(&px, &py, &pw, &ph)) {
    g_pending.store(n);
    SpinGuard guard;
    ++g_status.deferred;
    return 0;
  }
  const bool timing = timing_on();
  const uint64_t t0 = host_perf_counter();

  // Drain.
  gl_flush_untextured();
  // Queued work has to reach the surface at the old scale before it is sampled, or it would be
  // missing from both the 1x copy and the kept rectangles.
  gl_flush_textured();
  gl_upload_cpu_vram();
  gl_flush_hires_tiles();
  gl_upload_dirty_rect();
  finish_if_timing(timing);
  const uint64_t t1 = host_perf_counter();

  // Everything at 1x: the top-left sample of every s x s block.
  resample(P.copy_fbo, 1024, 512, P.down, g_glr.vram_tex, P.down_hr, P.down_s, s);

  // The display and the drawing area at full detail, side by side in the scratch.
  DynresRect kept[2];
  int32_t kept_n = rectangles_to_keep(s, kept);
  int32_t need_w = 0, need_h = 0;
  for (int32_t i = 0; i < kept_n; ++i) {
    // Same layout as in dynres_keep_rects: at s = 2, 320x240 beside 256x256 needs 1152 x 512.
    need_w += kept[i].w * s;
    need_h = std::max(need_h, kept[i].h * s);
  }
  if (kept_n > 0 && !gl_texture_ensure(g_glr.scratch_tex, &g_glr.scratch_w, &g_glr.scratch_h, need_w, need_h,
                                       "copy/stencil scratch", &g_glr.scratch_warned))
    kept_n = 0;
  int32_t offsets[2] = {0, 0};
  for (int32_t i = 0, off = 0; i < kept_n; ++i) {
    const DynresRect& r = kept[i];
    offsets[i] = off;
    blit(g_glr.vram_fbo, g_glr.scratch_fbo, r.x * s, r.y * s, (r.x + r.w) * s, (r.y + r.h) * s, off, 0, off + r.w * s,
         r.h * s);
    off += r.w * s;
  }
  finish_if_timing(timing);
  const uint64_t t2 = host_perf_counter();

  // The surface at the new scale, or the larger one kept.
  GLuint tex = 0, rb = 0, fbo = 0;
  // From here the 1x copy and the scratch hold all that is carried over, so the old surface can go
  // once a new one exists. fail_surface_scale lets a test force the failure path.
  const bool made = g_gl_test.fail_surface_scale != n && gl_create_vram_target(n, &tex, &rb, &fbo);
  if (made) {
    delete_target(&g_glr.vram_tex, &g_glr.vram_rb, &g_glr.vram_fbo);
    g_glr.vram_tex = tex;
    g_glr.vram_rb = rb;
    g_glr.vram_fbo = fbo;
    g_glr.allocated_scale = n;
    SpinGuard guard;
    ++g_status.hr_reallocs;
  } else if (n > g_glr.allocated_scale) {
    {
      SpinGuard guard;
      ++g_status.refused;
    }
    std::printf("quillrune: dynamic resolution %dx -> %dx refused (the surface could not be allocated)\n", s, n);
    std::fflush(stdout);
    return 0;
  }

  // Reseed from the 1x copy.
  resample(g_glr.vram_fbo, 1024 * n, 512 * n, P.up, P.copy_tex, P.up_src, P.up_s, n);
  finish_if_timing(timing);
  const uint64_t t3 = host_perf_counter();

  // After the reseed, which covers the whole surface and would otherwise overwrite these sharper
  // pixels.
  for (int32_t i = 0; i < kept_n; ++i)
    gl_draw_texture_scaled(g_glr.scratch_tex, offsets[i], 0, s, g_glr.vram_fbo, kept[i].x, kept[i].y, kept[i].w,
                           kept[i].h, n);
  finish_if_timing(timing);
  const uint64_t t4 = host_perf_counter();

  // The in-place path reuses the scratch, so the kept rectangles must be back in VRAM by now;
  // trimming comes last because it discards the scratch.
  carry_wide_targets(s, n);
  trim_scratch(n);
  finish_if_timing(timing);
  const uint64_t t5 = host_perf_counter();

  // Set only when every surface has been converted, so the early returns above leave the old scale
  // in force.
  g_glr.internal_scale = g_glr.vram_scale = n;
  set_sampling_bias(n);

  // What depended on the old scale: the mask stencil of the new surfaces, the
  // present's dirty cells and the caches of presentation.
  g_glr.hires_dirty = DirtyRect{0, 0, 1023, 511, 1};
  g_glr.mask_stencil_current = 0;
  gl_wide_stencil_setup();
  if (g_gl_present_hooks.invalidate_caches) g_gl_present_hooks.invalidate_caches();
  // All bits set marks every tile as drawn; the new generation number lets holders of an older one
  // notice.
  for (uint64_t& t : g_glr.drawn_tiles) t = ~0ull;
  ++g_glr.drawn_gen;

  const uint64_t t6 = host_perf_counter();
  {
    SpinGuard guard;
    ++g_status.steps;
    g_status.from = s;
    g_status.to = n;
    g_status.total_ms = ms(t0, t6);
    g_status.prep_ms = ms(t0, t1);
    // Spans the 1x copy, the saving of the rectangles and the reseed; the timing message splits
    // the same span at t2.
    g_status.seed_ms = ms(t1, t3);
    g_status.rects_ms = ms(t3, t4);
    g_status.wide_ms = ms(t4, t5);
    g_status.rects = kept_n;
  }
  if (timing) {
    std::printf(
        "quillrune: dynamic resolution %dx -> %dx in %.2f ms (drain %.2f, 1x+rects %.2f, reseed %.2f, rects back "
        "%.2f, wide %.2f)\n",
        s, n, ms(t0, t6), ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t4, t5));
    std::fflush(stdout);
  }
  return 1;
}

void dynres_status(DynresStatus* out) {
  if (!out) return;
  {
    SpinGuard guard;
    *out = g_status;
  }
  const bool active = backend_active();
  // Only the level fields are cleared; the counters and times of earlier steps stay in the result.
  if (!active) {
    out->level = out->ceiling = out->pending = 0;
    return;
  }
  const bool ring = through_ring();
  // Through the ring this is the last level queued, which the render thread may not have reached
  // yet.
  out->level = ring ? proxy_view().scale : g_glr.vram_scale;
  out->ceiling = g_glr.dynres_requested ? g_glr.dynres_ceiling : 0;
  out->pending = ring ? 0 : g_pending.load();
}

void present_cost_stats(PresentCostStats* out) {
  if (!out) return;
  uint64_t v[6];
  // Each counter is read on its own, so the six values need not belong to the same instant.
  for (int i = 0; i < 6; ++i) v[i] = g_costs[i].load(std::memory_order_relaxed);
  *out = PresentCostStats{v[0], v[1], v[2], v[3], v[4], v[5]};
}

void present_cost_add(int32_t counter, uint64_t value) {
  // Nothing is counted while dynamic resolution is not requested; an index outside 0-5 is ignored.
  if (counter < 0 || counter > 5 || !g_glr.dynres_requested) return;
  g_costs[counter].fetch_add(value, std::memory_order_relaxed);
}

int32_t dynres_gpu_timing_enable(int32_t on) {
  // Returns the previous setting, so a caller can restore it.
  return g_gpu_timing.exchange(on ? 1 : 0);
}

int32_t dynres_gpu_timing_requested() {
  return g_gpu_timing.load();
}

// Source offsets are in texels of the source, while x, y, w and h are in 1x units. With w = 320,
// src_scale 2 and target_scale 3, 640 source columns become 960.
void gl_draw_texture_scaled(GLuint src_tex, int src_off_x, int src_off_y, int src_scale, GLuint target_fbo, int x,
                            int y, int w, int h, int target_scale) {
  if (w <= 0 || h <= 0) return;
  glBindFramebuffer(GL_FRAMEBUFFER, target_fbo);
  plain_draw_state();
  // The names in P mean something only in the context that built them; otherwise the blit path is
  // taken.
  if (P.rescale && P.context == g_glr.context) {
    // The viewport is what confines the oversized triangle to the rectangle, as plain_draw_state
    // switches the scissor off.
    glViewport(x * target_scale, y * target_scale, w * target_scale, h * target_scale);
    glUseProgram(P.rescale);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, src_tex);
    glUniform1i(P.rs_src, 0);
    glUniform1i(P.rs_old, src_scale);
    glUniform1i(P.rs_new, target_scale);
    glUniform2i(P.rs_off, x * target_scale, y * target_scale);
    glUniform2i(P.rs_src_off, src_off_x, src_off_y);
    full_triangle();
    glUseProgram(0);
    glBindTexture(GL_TEXTURE_2D, 0);
  } else {
    // Without the rescale program the nearest blit gives the same pixels for
    // integer scales.
    GLuint src_fbo = 0;
    glGenFramebuffers(1, &src_fbo);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, src_fbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, src_tex, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target_fbo);
    glBlitFramebuffer(src_off_x, src_off_y, src_off_x + w * src_scale, src_off_y + h * src_scale, x * target_scale,
                      y * target_scale, (x + w) * target_scale, (y + h) * target_scale, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    glDeleteFramebuffers(1, &src_fbo);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void dynres_gl_forget_objects() {
  // Deletes nothing in GL; the next dynres_prepare_levels builds everything anew.
  P = Programs{};
}

void dynres_gl_reset() {
  // The programs in P are left alone; dynres_gl_forget_objects handles those.
  g_snapshot = Snapshot{};
  g_pending.store(0);
  g_timing_env = ENV_UNREAD;
  g_gpu_timing.store(0);
  for (auto& c : g_costs) c.store(0);
  SpinGuard guard;
  g_status = DynresStatus{};
}

int32_t dynres_pending_level() {
  return g_pending.load();
}
