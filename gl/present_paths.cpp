// The present paths: each finished frame is fitted into the window, drawn with
// the present program, composed with the on-screen layers, captured for
// screenshots and swapped (or handed to the present thread). While the render
// thread runs, the VRAM and wide presents travel as ring records carrying
// copies of the overlay images.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/hooks/host_refresh.h"
#include "devices/hooks/device_trace.h"
#include "gl/hooks/latency.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_proxy.h"
#include "gl/hires_window.h"
#include "gl/interp_blend.h"
#include "gl/pass_gl.h"
#include "gl/postfx.h"
#include "gl/present.h"
#include "gl/present_internal.h"
#include "gl/present_shot.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gl/ring_exec.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "platform/clock.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"

namespace {

// These values are stored in last_present_path, where elide compares them; -1 there matches no
// path.
enum PresentPath { PATH_VRAM = 0, PATH_WIDE = 1, PATH_CPU = 2, PATH_BLANK = 3, PATH_INTERP = 4, PATH_STEREO = 5 };

struct PresentState {
  // Drawn presents still to come before elide may skip one again.
  int32_t countdown;
  // Source rectangle of the last remembered present; elide needs an exact match.
  int32_t last[4];
  GLuint cpu_tex;
  // Size of the last upload into cpu_tex; zero until then, so the first upload allocates the
  // storage.
  int32_t cpu_w, cpu_h;
  int32_t crop[4];  // offset from the display origin, size
  uint64_t presents, elided, chroma_frames, queued, swaps, record_frames, blended;
  double swap_cost;
  double blend_avg_s;  // running average of one blended present, 0 before the first
  // Performance-counter tick at which the present being composed started
  // drawing; 0 outside a present (generated frames bring none).
  uint64_t compose_t0;
  bool readback_installed;
  // The real frame frame generation holds back instead of swapping.
  int32_t hold;
  GLuint held_tex, held_fbo;
  // Recorded once the target proved complete; a drawable of another size makes hold_frame rebuild
  // it.
  int32_t held_w, held_h;
  // Set by hold_frame after its copy, cleared by present_held_frame_shown.
  int32_t held_ready;
};
PresentState P{};
// The overlay layers of the present record the render thread is running; the
// thread that writes records meanwhile asks the providers.
thread_local const PresentRecordOverlay* g_snapshot = nullptr;
std::atomic<uint64_t> g_swap_ns{0};
// The bit pattern of a double, in seconds, so that the average can sit in an integer atomic;
// swap_cost() turns it back.
std::atomic<uint64_t> g_swap_cost_bits{0};

// ---- drawing frame ----

bool gl_up() {
  return g_glr.context && g_glr.ready;
}

// Starts the compose timer that present_finish stops, then binds framebuffer 0 and resets the
// state that scene drawing may have left. Scissor and colour mask also limit glClear, so they have
// to be reset before the clear below.
void prepare_window(int dw, int dh, bool clear) {
  P.compose_t0 = host_perf_counter();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glViewport(0, 0, dw, dh);
  // Callers skip the clear when the fitted image covers the whole drawable, since no bars remain
  // to be blackened.
  if (!clear) return;
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

bool covers(const PresentRect& r, int dw, int dh) {
  return r.x <= 0 && r.y <= 0 && r.w >= dw && r.h >= dh;
}

// ---- dirty cells (16 x 16 VRAM pixels, one u64 row per 16 lines) ----

uint64_t column_mask(int x, int w) {
  // Both ends are clamped and rounded outwards to whole cells: x = 10, w = 10 touches columns 0
  // and 1, and x = 1000, w = 100 stops at column 63 instead of wrapping.
  const int c0 = std::clamp(x, 0, 1023) >> 4, c1 = std::clamp(x + w - 1, 0, 1023) >> 4;
  uint64_t bits = 0;
  for (int c = c0; c <= c1; ++c) bits |= 1ull << c;
  return bits;
}

bool cells_dirty(int x, int y, int w, int h) {
  if (w < 1 || h < 1) return false;
  const uint64_t bits = column_mask(x, w);
  const int r0 = std::clamp(y, 0, 511) >> 4, r1 = std::clamp(y + h - 1, 0, 511) >> 4;
  for (int r = r0; r <= r1; ++r)
    if (g_glr.drawn_tiles[r] & bits) return true;
  return false;
}

// Uses the same rounding as cells_dirty, so a rectangle that was just presented tests clean until
// something marks its cells again.
void cells_clear(int x, int y, int w, int h) {
  if (w < 1 || h < 1) return;
  const uint64_t bits = column_mask(x, w);
  const int r0 = std::clamp(y, 0, 511) >> 4, r1 = std::clamp(y + h - 1, 0, 511) >> 4;
  for (int r = r0; r <= r1; ++r) g_glr.drawn_tiles[r] &= ~bits;
}

bool rows_dirty(int y, int h) {
  const int r0 = std::clamp(y, 0, 511) >> 4, r1 = (std::min(y + h, 512) - 1) >> 4;
  for (int r = r0; r <= r1 && r >= 0; ++r)
    if (g_glr.drawn_tiles[r]) return true;
  return false;
}

void rows_clear(int y, int h) {
  const int r0 = std::clamp(y, 0, 511) >> 4, r1 = (std::min(y + h, 512) - 1) >> 4;
  for (int r = r0; r <= r1 && r >= 0; ++r) g_glr.drawn_tiles[r] = 0;
}

// ---- overlays ----

struct OverlayImage {
  const uint32_t* pixels;
  int32_t w, h;
};

// The layer numbers are shared: they are the bit positions in layer_bits, the array indexes of a
// present record and the order in which present_enqueue packs the pixels. Renumbering here means
// changing draw_overlays too.
OverlayImage provider_image(int layer) {
  OverlayImage im{nullptr, 0, 0};
  switch (layer) {
    case 0:
      host_osd_image(&im.pixels, &im.w, &im.h);
      break;
    case 1:
      host_overlay_layer2_image(&im.pixels, &im.w, &im.h);
      break;
    case 2:
      host_overlay_layer3_image(&im.pixels, &im.w, &im.h);
      break;
    default:
      savestate_menu_image(&im.pixels, &im.w, &im.h);
      break;
  }
  // An unusable image becomes fully empty, so callers need to test only the pointer and
  // present_enqueue adds zero bytes for it.
  if (!im.pixels || im.w < 1 || im.h < 1) im = OverlayImage{nullptr, 0, 0};
  return im;
}

OverlayImage overlay_image(int layer) {
  // While a record runs, the images come from its own copies, because the providers may already
  // hold the picture of a later frame.
  if (g_snapshot) {
    if (!(g_snapshot->layer_bits & (1 << layer))) return OverlayImage{nullptr, 0, 0};
    return OverlayImage{g_snapshot->layers[layer], g_snapshot->widths[layer], g_snapshot->heights[layer]};
  }
  return provider_image(layer);
}

bool overlay_visible() {
  return g_snapshot ? g_snapshot->visible != 0 : host_overlay_visible() != 0;
}

void draw_overlays(int dw, int dh) {
  // Whole-number scale, so overlay pixels stay even: a height of 1080 gives n = 2 and a margin of
  // 16.
  const int n = std::clamp(dh / 480, 1, 8), m = 8 * n;
  const OverlayImage l2 = overlay_image(1);
  if (l2.pixels) {
    const int sw = n * l2.w, sh = n * l2.h;
    // Right-aligned, unless that would push the left edge inside the margin; then it starts at the
    // margin.
    const int x = dw - sw - m >= m ? dw - sw - m : m;
    const int y = sh < dh ? (dh - sh) / 2 : m;
    present_draw_overlay(l2.pixels, l2.w, l2.h, sw, sh, x, y, dw, dh);
  }
  const OverlayImage l3 = overlay_image(2);
  if (l3.pixels) {
    const int64_t scaled = static_cast<int64_t>(dh) * l3.h / 480;
    const int hh = scaled >= 3840 ? static_cast<int>(scaled) : l3.h;
    const float slide = g_snapshot ? g_snapshot->layer3_opacity : host_overlay_layer3_alpha();
    // The layer slides up from the bottom edge: with dh = 1080 and hh = 200, a slide of 0 puts its
    // top at 1080, out of sight, 0.5 at 980 and 1 at 880.
    const int top = dh - static_cast<int>(std::lround(slide * hh));
    present_draw_overlay(l3.pixels, l3.w, l3.h, dw, hh, 0, top, dw, dh);
  }
  const OverlayImage menu = overlay_image(3);
  if (menu.pixels) present_draw_overlay(menu.pixels, menu.w, menu.h, dw, dh, 0, 0, dw, dh);
  // The notice line last: it stays readable over the SAVE STATES menu.
  const OverlayImage osd = overlay_image(0);
  if (osd.pixels) present_draw_overlay(osd.pixels, osd.w, osd.h, n * osd.w, n * osd.h, m, m, dw, dh);
}

// ---- screenshots read the finished window ----

bool shot_drawable(void*, int* w, int* h) {
  present_drawable(w, h);
  return *w > 0 && *h > 0;
}

bool shot_read(void*, int w, int h, uint8_t* out) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  // RGB rows are 3 * w bytes long. With the default alignment of 4, a width of 641 would be padded
  // from 1923 to 1924 bytes a row, shearing the image and overrunning a tightly sized buffer. The
  // default is put back afterwards.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return glGetError() == GL_NO_ERROR;
}

const PresentShotReadback kShotReadback{shot_drawable, shot_read, nullptr};

// ---- last-frame texture ----

// The same target holds the display captures of temporal blending, so a held
// present repeats whichever came last.
void copy_last_frame(int dw, int dh) {
  // Called before present_finish draws the overlays, so a repeated frame does not carry an old
  // menu or notice; present_finish draws the current ones over it.
  if (!gl_up() || dw < 1 || dh < 1) return;
  LastFrameTarget& lf = last_frame_target();
  glActiveTexture(GL_TEXTURE0);
  last_frame_target_alloc(dw, dh);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, lf.tex);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, dw, dh);
  glBindTexture(GL_TEXTURE_2D, 0);
  // State 1 marks a finished window image with bars and gamma already in it. present_hold_last
  // then fits it by its own proportions and leaves gamma off.
  lf.state = 1;
  lf.aspect = lf.linear = 0;
}

// ---- the held real frame ----

void drop_held() {
  // Without a context the names cannot be deleted, but they are still forgotten, so a later
  // context does not use stale ones.
  if (g_glr.context) {
    if (P.held_fbo) glDeleteFramebuffers(1, &P.held_fbo);
    if (P.held_tex) glDeleteTextures(1, &P.held_tex);
  }
  P.held_fbo = P.held_tex = 0;
  P.held_w = P.held_h = 0;
}

// Copies the finished window into the held-frame target; false (and the
// caller swaps) when there is no window image or the target is unusable.
bool hold_frame() {
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (!g_glr.context || dw < 1 || dh < 1) return false;
  if (!P.held_tex || P.held_w != dw || P.held_h != dh) {
    drop_held();
    // Clears older errors first, so that those found after a failed allocation belong to it.
    gl_drain_errors();
    P.held_tex = gl_create_texture(GL_RGBA8, dw, dh, GL_RGBA, GL_UNSIGNED_BYTE);
    glGenFramebuffers(1, &P.held_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, P.held_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, P.held_tex, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      std::printf("quillrune: GL FBO incomplete (0x%X)\n", status);
      std::fflush(stdout);
      drop_held();
      gl_drain_errors();  // a refused size must not show up in later error checks
      return false;
    }
    P.held_w = dw;
    P.held_h = dh;
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, P.held_fbo);
  // The scissor test also clips blits; left on, it would copy just a part of the window.
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(0, 0, dw, dh, 0, 0, dw, dh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  P.held_ready = 1;
  return true;
}

// ---- the end of every drawn present ----

void count_present(int path) {
  // An elided present does not come through here, so countdown falls only with presents that were
  // drawn or captured for blending.
  ++P.presents;
  ++g_glr.present_count;
  if (P.countdown > 0) --P.countdown;
  g_glr.last_present_path = path;
}

void finish_and_count(int path, int dw, int dh) {
  latency_mark_phase(2);
  present_finish(0);
  latency_mark_phase(3);
  count_present(path);
  (void)dw;
  (void)dh;
}

// Decides whether a present can be left out because the window already shows the same picture.
// Path, rectangle and dirty state must all match the last remembered present. True means the
// caller draws nothing and makes no swap.
bool elide(int path, int x, int y, int w, int h, bool dirty) {
  if (P.countdown > 0 || g_glr.last_present_path != path) return false;
  const int32_t now[4] = {x, y, w, h};
  if (std::memcmp(now, P.last, sizeof now) != 0 || dirty) return false;
  // Clean cells are not enough here: an overlay can change without a VRAM write, driver vsync acts
  // at a swap that eliding would omit, and blending takes its captures further down the path than
  // this test.
  if (overlay_visible() || host_driver_vsync_applies() || interp_blend_active()) return false;
  ++P.elided;
  // Origin packed as y in the high half and x in the low half: (320, 240) becomes 0x00F00140.
  gpu_timeline_record(7, path == PATH_VRAM ? 2 : 1, static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 16);
  return true;
}

// Also sets last_present_path, because a frame captured for blending does not go through
// count_present.
void remember(int path, int x, int y, int w, int h) {
  P.last[0] = x;
  P.last[1] = y;
  P.last[2] = w;
  P.last[3] = h;
  g_glr.last_present_path = path;
}

void forget_blend_history() {
  // Paths 2 and 3 call this: their images are not captured for blending, so older captures must
  // not be mixed with what follows them.
  interp_reset_history();
}

// The depth-stencil buffer of a scene target the present paths draw from.
GLuint scene_renderbuffer(GLuint target) {
  // A target of 0 is what oversize_body passes when no high-resolution window holds the picture;
  // the result is then 0 and note_eye records no mask.
  if (!target) return 0;
  if (target == g_glr.vram_fbo) return g_glr.vram_rb;
  for (int i = 0; i < g_glr.tile_count; ++i)
    if (g_glr.tiles[i].fbo == target) return g_glr.tiles[i].rb;
  for (const GlWideSlot& w : g_glr.wide)
    if (w.fbo == target) return w.rb;
  return 0;
}

// Fills one eye of the mask source: the displayed rectangle in texels of the
// scene's depth-stencil buffer. False when nothing was recorded.
bool note_eye(PostMaskEye* eye, GLuint target, GLuint colour, float tex_w, float tex_h, int x, int y, int w, int h) {
  *eye = PostMaskEye{};
  if (!post_mask_needed() || !target || !colour || tex_w <= 0.0f || tex_h <= 0.0f || w <= 0 || h <= 0 || x < 0 || y < 0)
    return false;
  const GLuint rb = scene_renderbuffer(target);
  if (!rb) return false;
  GLint tw = 0, th = 0;
  // The real texel size is asked for because tex_w and tex_h are in source units.
  glBindTexture(GL_TEXTURE_2D, colour);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (tw < 1 || th < 1) return false;
  eye->renderbuffer = rb;
  eye->width = tw;
  eye->height = th;
  // Source units to texels: in a texture 2048 wide that spans 1024 units, x = 320 with w = 320
  // gives 640 to 1280.
  eye->x0 = static_cast<int32_t>(std::lround(x * tw / tex_w));
  eye->y0 = static_cast<int32_t>(std::lround(y * th / tex_h));
  eye->x1 = static_cast<int32_t>(std::lround(tw / tex_w * (x + w)));
  eye->y1 = static_cast<int32_t>(std::lround((y + h) * th / tex_h));
  return true;
}

}  // namespace

// ---- shared helpers ----

void present_drawable(int* w, int* h) {
  *w = *h = 0;
  if (g_glr.window) sdl::GetWindowSizeInPixels(g_glr.window, w, h);
  if (*w < 0) *w = 0;
  if (*h < 0) *h = 0;
}

// Fits the width first and falls back to the height. For 1920 x 1080 at 4:3 the height would be
// 1440, so it becomes 1080 with a width of 1440 and x = 240. The products are 64-bit. The
// environment is read on each call, and its aspect replaces the caller's, a native 4:3 included.
PresentRect present_fit_rect_in(int dw, int dh, int aw, int ah) {
  if (const char* v = std::getenv("PS1_TOLVANE_OUTPUT_ASPECT")) {
    if (std::strcmp(v, "16:9") == 0) {
      aw = 16;
      ah = 9;
    } else if (std::strcmp(v, "21:9") == 0) {
      aw = 21;
      ah = 9;
    }
  }
  const char* fill = std::getenv("PS1_TOLVANE_FILL_SCREEN");
  // An aspect with a zero or negative side fills the drawable too, which keeps the divisions below
  // from dividing by zero.
  if ((fill && fill[0] == '1') || aw < 1 || ah < 1) return PresentRect{0, 0, dw, dh};
  int64_t w = dw, h = static_cast<int64_t>(dw) * ah / aw;
  if (h > dh) {
    h = dh;
    w = static_cast<int64_t>(dh) * aw / ah;
  }
  return PresentRect{static_cast<int32_t>((dw - w) / 2), static_cast<int32_t>((dh - h) / 2), static_cast<int32_t>(w),
                     static_cast<int32_t>(h)};
}

void present_fit_rect(int32_t width, int32_t height, int32_t aspect_w, int32_t aspect_h, int32_t out[4]) {
  const PresentRect r = present_fit_rect_in(width, height, aspect_w, aspect_h);
  out[0] = r.x;
  out[1] = r.y;
  out[2] = r.w;
  out[3] = r.h;
}

// Defeats each test that could keep an image with the old gamma on screen: the cells count as
// dirty, the path matches none, two presents must be drawn, and the last-frame copy, which may
// have gamma baked in, is no longer offered for repeating.
void present_invalidate_after_gamma() {
  for (uint64_t& t : g_glr.drawn_tiles) t = ~0ull;
  g_glr.last_present_path = -1;
  P.countdown = 2;
  last_frame_target().state = 0;
}

void present_note_depth_source(GLuint target, GLuint colour, float tex_w, float tex_h, int32_t x, int32_t y, int32_t w,
                               int32_t h) {
  // Both eyes are dropped first, so a failed note leaves no mask from an earlier frame. The wide
  // centre therefore has to be noted after this call.
  PostMaskSource& m = post_mask_source();
  m.captured = 0;
  m.eye1_present = 0;
  if (note_eye(&m.eye0, target, colour, tex_w, tex_h, x, y, w, h)) m.captured = 1;
}

void present_note_wide_centre_depth(GLuint target, GLuint colour, float tex_w, float tex_h, int32_t x, int32_t y,
                                    int32_t w, int32_t h, int32_t margin, int32_t wide_width) {
  PostMaskSource& m = post_mask_source();
  if (wide_width <= 0 || !note_eye(&m.eye1, target, colour, tex_w, tex_h, x, y, w, h)) return;
  m.eye1_present = 1;
  // With w = 320, a margin of 56 and a wide width of 432, the centre spans 56 / 432 = 0.13 to 376
  // / 432 = 0.87 of the image.
  m.eye1_start = static_cast<float>(margin) / static_cast<float>(wide_width);
  m.eye1_end = static_cast<float>(w + margin) / static_cast<float>(wide_width);
}

void present_frame_hold(int32_t on) {
  P.hold = on ? 1 : 0;
}

PresentHeldFrame present_held_frame() {
  // The GL names stay owned here. They go stale when hold_frame rebuilds the target for a new
  // drawable size or the paths are reset, so they should be fetched again for each use.
  return PresentHeldFrame{P.held_tex, P.held_fbo, P.held_w, P.held_h, P.held_ready};
}

void present_held_frame_shown() {
  P.held_ready = 0;
}

// Keeps the pointer, not a copy: the overlay must outlive the drawing and be removed with null
// afterwards. It is thread-local, so the call has to come from the thread that draws the record.
void present_set_record_overlay(const PresentRecordOverlay* overlay) {
  g_snapshot = overlay;
  if (overlay) ++P.record_frames;
}

uint64_t present_perf_now_ns() {
  const uint64_t f = sdl::GetPerformanceFrequency();
  const uint64_t c = sdl::GetPerformanceCounter();
  // Multiplied as doubles, since the counter times 1e9 would overflow 64 bits after about 18
  // seconds of a 1 GHz counter.
  return f ? static_cast<uint64_t>(static_cast<double>(c) * 1e9 / static_cast<double>(f)) : 0;
}

uint64_t present_swap_ns() {
  return g_swap_ns.load(std::memory_order_relaxed);
}

double swap_cost() {
  double d;
  const uint64_t bits = g_swap_cost_bits.load(std::memory_order_relaxed);
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

int32_t present_crop(int32_t out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = P.crop[i];
  // The rectangle is copied out either way; 1 says that it has a positive size.
  return P.crop[2] > 0 && P.crop[3] > 0 ? 1 : 0;
}

PresentCounters present_counters() {
  return PresentCounters{P.presents, P.elided,    P.chroma_frames, P.queued,
                         P.swaps,    P.countdown, P.blended,       P.blend_avg_s};
}

void present_paths_reset() {
  LastFrameTarget& lf = last_frame_target();
  // The GL objects go before the state is overwritten, as the assignments below lose their names.
  // Resetting P also clears readback_installed, so the next present_finish registers the
  // screenshot callbacks again.
  if (g_glr.context) {
    if (lf.fbo) glDeleteFramebuffers(1, &lf.fbo);
    if (lf.tex) glDeleteTextures(1, &lf.tex);
  }
  lf = LastFrameTarget{};
  if (P.cpu_tex && g_glr.context) glDeleteTextures(1, &P.cpu_tex);
  drop_held();
  P = PresentState{};
  g_snapshot = nullptr;
  g_swap_ns.store(0);
  g_swap_cost_bits.store(0);
}

// ---- swap ----

void present_swap() {
  ++P.swaps;
  const uint64_t t0 = present_perf_now_ns();
  const uint64_t ticks0 = host_perf_counter();
  if (present_thread_in_use())
    present_thread_swap_slot();
  else
    sdl::GL_SwapWindow(g_glr.window);
  present_cost_add(3, host_perf_counter() - ticks0);
  present_cost_add(5, 1);
  // The totals below describe swaps on the render thread; a swap on another thread stops at the
  // cost counters above.
  if (!on_render_thread()) return;
  const uint64_t dt = present_perf_now_ns() - t0;
  g_swap_ns.fetch_add(dt, std::memory_order_relaxed);
  const double s = dt / 1e9, old = swap_cost();
  // Running average in seconds, seeded by the first sample: an old value of 2 ms and a swap of 4
  // ms give 2.2 ms.
  const double v = old > 0.0 ? 0.1 * s + 0.9 * old : s;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  g_swap_cost_bits.exchange(bits, std::memory_order_relaxed);
}

// The common end of a present, whose order matters: overlays go on top of the image, the
// screenshot is taken while the finished picture is still in the framebuffer, and only then is the
// frame held or swapped. After a swap the back buffer's contents are undefined.
void present_finish(int32_t generated) {
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (g_glr.programs[GLP_PRESENT] && g_glr.context && dw > 0 && dh > 0) draw_overlays(dw, dh);
  host_overlay_frame_done();
  if (!P.readback_installed) {
    present_shot_readback_set(&kShotReadback);
    P.readback_installed = true;
  }
  present_shot_capture(generated, P.record_frames);
  // Cleared once added, so a later finish that did not go through prepare_window is not timed from
  // an old start.
  if (P.compose_t0) {
    present_cost_add(2, host_perf_counter() - P.compose_t0);
    present_cost_add(4, 1);
    P.compose_t0 = 0;
  }
  // If the hold fails, the frame is swapped at once instead of being lost.
  if (P.hold && hold_frame()) return;
  present_swap();
}

// ---- records ----

int32_t present_enqueue(int32_t opcode, int32_t argc, const int32_t* args) {
  // Turns a present into one ring record: a fixed header followed by the overlay pixels, which are
  // copied because the providers may reuse their buffers before the record runs. On 0 nothing was
  // queued, and the callers in this file synchronise and draw directly.
  OverlayImage im[4];
  uint64_t bytes = 0;
  for (int i = 0; i < 4; ++i) {
    im[i] = overlay_image(i);
    // Computed in 64 bits and checked below, before the size is narrowed to 32 for the ring. A 320
    // x 240 layer adds 307,200 bytes.
    bytes += static_cast<uint64_t>(im[i].w) * im[i].h * 4;
  }
  if (bytes > 0x7FFFFFFFull) return 0;
  uint8_t* p = static_cast<uint8_t*>(
      ring_reserve(static_cast<int16_t>(opcode), 0, static_cast<uint32_t>(sizeof(PresentRecord) + bytes)));
  if (!p) return 0;
  PresentRecord r{};
  r.overlay_visible = overlay_visible();
  for (int i = 0; i < 4; ++i) {
    if (im[i].pixels) r.layer_bits |= 1 << i;
    r.widths[i] = im[i].w;
    r.heights[i] = im[i].h;
  }
  r.layer3_opacity = g_snapshot ? g_snapshot->layer3_opacity : host_overlay_layer3_alpha();
  // At most eight arguments go into the record; a larger count is cut, not refused.
  argc = std::clamp(argc, 0, 8);
  for (int i = 0; i < argc; ++i) r.args[i] = args[i];
  r.arg_count = argc;
  std::memcpy(p, &r, sizeof r);
  uint8_t* out = p + sizeof r;
  for (int i = 0; i < 4; ++i) {
    // Missing layers take no space, so a reader has to walk layer_bits and the sizes in this same
    // order to find a layer's pixels.
    if (!im[i].pixels) continue;
    const size_t n = static_cast<size_t>(im[i].w) * im[i].h * 4;
    std::memcpy(out, im[i].pixels, n);
    out += n;
  }
  // Committed only when header and pixels are complete, since the consumer may start on the record
  // from here on.
  ring_commit();
  host_overlay_frame_done();
  ++P.queued;
  render_thread_note_present_enqueued();
  return 1;
}

// ---- path 0 ----

namespace {

// Path 5: the published stereo pair, left eye in the left half, fitted at
// twice the display aspect's width.
bool present_stereo_pair(int32_t x, int32_t y, int32_t w, int32_t h, int32_t native_aspect) {
  GLuint left = 0, right = 0;
  int32_t ew = 0, eh = 0;
  // Without a published pair nothing has been touched yet, and oversize_body goes on with the
  // ordinary picture.
  if (!stereo_present_source(x, y, w, h, &left, &right, &ew, &eh)) return false;
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (dw < 1 || dh < 1) return false;
  // Two 4:3 eyes side by side make 8:3: a 1920 x 1080 window gives 1920 x 720 at y = 180, or 960 x
  // 720 for each eye.
  const PresentRect r = present_fit_rect_in(dw, dh, 2 * (native_aspect ? 4 : g_pset.aspect_w),
                                            native_aspect ? 3 : g_pset.aspect_h);
  prepare_window(dw, dh, true);
  const int half = r.w / 2;
  const float fw = static_cast<float>(ew), fh = static_cast<float>(eh);
  present_draw_source(left, fw, fh, 0.0f, 0.0f, fw, fh, 0, r.x, r.y, half, r.h, 1, 1, 1);
  // The right eye takes the remainder, so an odd width leaves no uncovered column: 1365 splits
  // into 682 and 683.
  present_draw_source(right, fw, fh, 0.0f, 0.0f, fw, fh, 0, r.x + half, r.y, r.w - half, r.h, 1, 1, 1);
  present_probe_log(PATH_STEREO, x, y, w, h, r.x, r.y, r.w, r.h);
  gpu_timeline_record(6, 2, static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 16);
  copy_last_frame(dw, dh);
  finish_and_count(PATH_STEREO, dw, dh);
  cells_clear(x, y, w, h);
  if (P.countdown > 0) --P.countdown;
  remember(PATH_STEREO, x, y, w, h);
  return true;
}

bool oversize_body(int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear, int32_t native_aspect) {
  // Recorded on the calling side, because by the time a queued record runs the display origin may
  // have moved on.
  if (!on_render_thread()) {
    GpuDisplayInfo di{};
    gpu_display_info(&di);
    P.crop[0] = x - static_cast<int32_t>(di.display_x);
    P.crop[1] = y - static_cast<int32_t>(di.display_y);
    P.crop[2] = w;
    P.crop[3] = h;
  }
  if (gl_should_enqueue()) {
    const int32_t args[6] = {x, y, w, h, linear, native_aspect};
    if (present_enqueue(31, 6, args)) return true;
    // The record could not be queued, so the ring is synchronised and this thread draws the frame
    // itself.
    gl_sync_named("present_oversize");
  }
  if (!gl_up()) return false;
  // Batched primitives and CPU writes have to reach the surface before its cells are tested and
  // its pixels sampled.
  gl_flush_untextured();
  gl_flush_textured();
  gl_upload_cpu_vram();
  if (present_stereo_pair(x, y, w, h, native_aspect)) return true;
  const bool dirty = cells_dirty(x, y, w, h);
  if (elide(PATH_VRAM, x, y, w, h, dirty)) return true;
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  // Counts as handled although nothing was drawn. The cells stay dirty, so the picture is not
  // mistaken for one already shown.
  if (dw < 1 || dh < 1) return true;
  const PresentRect r =
      present_fit_rect_in(dw, dh, native_aspect ? 4 : g_pset.aspect_w, native_aspect ? 3 : g_pset.aspect_h);

  // The source: the main surface, or the high-resolution window holding the
  // displayed columns; without one the main surface shows at its own scale.
  GLuint tex = g_glr.vram_tex, fbo = g_glr.vram_fbo;
  float tw = 1024.0f, th = 512.0f, sx = static_cast<float>(x);
  int scale = std::max(1, g_glr.internal_scale);
  bool main_surface = true;
  if (g_glr.hires_window) {
    if (const GlHiresTile* t = hires_window_fit(x, x + w)) {
      tex = t->tex;
      fbo = t->fbo;
      tw = static_cast<float>(t->x1 - t->x0);
      // The texture starts at the window's own first column: for one covering 256 to 768, a
      // display at x = 320 is read from 64.
      sx = static_cast<float>(x - t->x0);
      main_surface = false;
    } else {
      scale = std::max(1, g_glr.vram_scale);
      // With no framebuffer to name, the depth note below records no mask for this frame.
      fbo = 0;
    }
  }
  const int S = g_glr.vram_scale, A = g_glr.allocated_scale;
  // The surface is allocated for scale A but drawn at S, so the picture fills only S / A of it.
  // Enlarging the nominal size shrinks the coordinates to match: S = 2 and A = 4 make 1024 units
  // count as 2048.
  if (main_surface && S >= 1 && S < A) {
    tw = tw * A / S;
    th = th * A / S;
  }
  // Temporal blending reads the displayed rectangle of the source's own
  // framebuffer, so a window's columns are offset like the draw below.
  const int32_t src_x = static_cast<int32_t>(sx);
  // When the frame is captured, blending takes over showing it and nothing is drawn here. The
  // bookkeeping that count_present and the end of this function would do is therefore repeated in
  // this branch.
  if (interp_capture_frame(fbo, src_x, y, w, h, linear, native_aspect, 0, x, y, dirty ? 1 : 0)) {
    interp_keep_last_frame(fbo, src_x, y, w, h, native_aspect, linear);
    interp_service();
    cells_clear(x, y, w, h);
    if (P.countdown > 0) --P.countdown;
    remember(PATH_VRAM, x, y, w, h);
    return true;
  }
  prepare_window(dw, dh, !covers(r, dw, dh));
  present_draw_bezel(dw, dh, r.x, r.y, r.w, r.h);
  present_draw_source(tex, tw, th, sx, static_cast<float>(y), static_cast<float>(w), static_cast<float>(h), linear, r.x,
                      r.y, r.w, r.h, 1, 1, scale);
  // Noted before present_probe_log, which carries the post-processing that uses the mask.
  present_note_depth_source(fbo, tex, tw, th, src_x, y, w, h);
  present_probe_log(PATH_VRAM, x, y, w, h, r.x, r.y, r.w, r.h);
  gpu_timeline_record(6, 2, static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 16);
  copy_last_frame(dw, dh);
  finish_and_count(PATH_VRAM, dw, dh);
  ++g_glr.oversize_present_count;
  // Cleared only after drawing, so the earlier returns without a window leave the change pending.
  cells_clear(x, y, w, h);
  remember(PATH_VRAM, x, y, w, h);
  gl_coh_log(COH_OVERSIZE_PRESENT, x, y, x + w - 1, y + h - 1);
  return true;
}

int wide_slot_of(int32_t display_x) {
  // A slot without a texture is passed over, so a leftover display_x in a freed slot cannot match.
  for (int i = 0; i < 4; ++i)
    if (g_glr.wide[i].tex && g_glr.wide[i].display_x == display_x) return i;
  return -1;
}

bool wide_body(int32_t display_x, int32_t y, int32_t h, int32_t linear) {
  if (gl_should_enqueue()) {
    // The renderer's own targets belong to the render thread, which may be
    // creating or freeing them right now: the producer asks its mirror.
    if (!gl_up() || !proxy_wide_target_known(display_x)) return false;
    const int32_t args[4] = {display_x, y, h, linear};
    if (present_enqueue(32, 4, args)) return true;
    gl_sync_named("present_oversize");
  }
  if (!gl_up() || g_glr.wide_width <= 0) return false;
  const int slot = wide_slot_of(display_x);
  if (slot < 0) return false;
  GlWideSlot& t = g_glr.wide[slot];
  if (g_glr.dynres_ceiling > 0) {
    // A resize carries only the rows a present has shown.
    const int32_t y0 = std::max(y, 0), y1 = std::min(y + h, 512);
    if (y1 > y0) {
      // An empty range is replaced, not merged, so its old bounds cannot widen the new one. After
      // that the range grows: 0 to 240 followed by 240 to 480 gives 0 to 480.
      if (t.track0 >= t.track1) {
        t.track0 = y0;
        t.track1 = y1;
      } else {
        t.track0 = std::min(t.track0, y0);
        t.track1 = std::max(t.track1, y1);
      }
    }
  }
  gl_flush_untextured();
  gl_flush_textured();
  gl_upload_cpu_vram();
  gl_flush_hires_tiles();
  const int ww = g_glr.wide_width;
  const bool dirty = rows_dirty(y, h);
  if (elide(PATH_WIDE, display_x, y, ww, h, dirty)) return true;
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (dw < 1 || dh < 1) return true;
  const PresentRect r = present_fit_rect_in(dw, dh, g_pset.aspect_w, g_pset.aspect_h);
  gl_wide_track_display(t.tex, display_x);
  // The source x is 0 because a wide target holds its own frame from column 0; display_x only
  // identifies it.
  if (interp_capture_frame(t.fbo, 0, y, ww, h, linear, 0, 1, display_x, y, dirty ? 1 : 0)) {
    interp_keep_last_frame(t.fbo, 0, y, ww, h, 0, linear);
    interp_service();
    rows_clear(y, h);
    if (P.countdown > 0) --P.countdown;
    remember(PATH_WIDE, display_x, y, ww, h);
    return true;
  }
  prepare_window(dw, dh, !covers(r, dw, dh));
  const int is = g_glr.internal_scale;
  // Same correction as for the main surface: allocated at 4 and drawn at 2 gives f = 2, so only
  // the used half of each axis is sampled.
  const float f = is > 0 && is < t.alloc_scale ? static_cast<float>(t.alloc_scale) / is : 1.0f;
  present_draw_source(t.tex, ww * f, 512.0f * f, 0.0f, static_cast<float>(y), static_cast<float>(ww),
                      static_cast<float>(h), linear, r.x, r.y, r.w, r.h, 1, 1, is > 0 ? is : 1);
  present_note_depth_source(t.fbo, t.tex, ww * f, 512.0f * f, 0, y, ww, h);
  const int32_t m = g_glr.wide_margin;
  const GlDrawServices& sv = gl_draw_services();
  // The last condition keeps the centre's width, ww - 2 * m, above zero.
  if (!g_glr.hires_window && sv.split_wide_width() == 0 && !sv.nw_gl_active() && 2 * m < ww) {
    // The centre of the wide frame was drawn into the main surface too.
    float vw = 1024.0f, vh = 512.0f;
    const int S = g_glr.vram_scale, A = g_glr.allocated_scale;
    if (S >= 1 && S < A) {
      vw = vw * A / S;
      vh = vh * A / S;
    }
    // Must follow present_note_depth_source, which clears eye 1.
    present_note_wide_centre_depth(g_glr.vram_fbo, g_glr.vram_tex, vw, vh, display_x, y, ww - 2 * m, h, m, ww);
  }
  present_probe_log(PATH_WIDE, display_x, y, ww, h, r.x, r.y, r.w, r.h);
  gpu_timeline_record(6, 1, static_cast<uint32_t>(display_x) | static_cast<uint32_t>(y) << 16);
  copy_last_frame(dw, dh);
  finish_and_count(PATH_WIDE, dw, dh);
  rows_clear(y, h);
  remember(PATH_WIDE, display_x, y, ww, h);
  gl_coh_log(COH_OVERSIZE_PRESENT, 0, y, ww - 1, y + h - 1);
  return true;
}

}  // namespace

// A level left by dynamic resolution is applied at the end of every VRAM and
// wide present, whatever the present itself did.
bool present_oversize(int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear, int32_t native_aspect) {
  const bool r = oversize_body(x, y, w, h, linear, native_aspect);
  dynres_apply_pending();
  return r;
}

// ---- path 1 ----

bool present_oversize_wide(int32_t display_x, int32_t y, int32_t h, int32_t linear) {
  const bool r = wide_body(display_x, y, h, linear);
  dynres_apply_pending();
  return r;
}

// ---- path 4 ----

int32_t present_blend(uint32_t previous, uint32_t current, float alpha, int32_t blend_mode) {
  if (!g_glr.context || !interp_blend_active()) return 0;
  // The history supplies the aspect, filter and source size of the captured frames, as those are
  // not passed in. An empty history returns 0 and leaves the window alone.
  const InterpHistoryView v = interp_history_view();
  if (v.fill == 0) return 0;
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (dw < 1 || dh < 1) return 0;
  const uint64_t t0 = host_perf_counter();
  const PresentRect r = present_fit_rect_in(dw, dh, v.aspect ? 4 : g_pset.aspect_w, v.aspect ? 3 : g_pset.aspect_h);
  prepare_window(dw, dh, !covers(r, dw, dh));
  present_draw_bezel(dw, dh, r.x, r.y, r.w, r.h);
  const bool lines = r.h > 0 && v.source_h > 0;
  present_draw_blend(previous, current, v.linear, alpha, blend_mode, r.x, r.y, r.w, r.h,
                     lines ? static_cast<float>(v.source_h) : 0.0f,
                     lines ? static_cast<float>(r.h) / static_cast<float>(v.source_h) : 0.0f);
  present_probe_log(PATH_INTERP, 0, 0, v.capture_w, v.capture_h, r.x, r.y, r.w, r.h);
  // count_present is left out on purpose here: a blended frame raises its own counter, and the
  // path and rectangle remembered when the source frame was captured stay valid for elide.
  present_finish(0);
  ++P.blended;
  const uint64_t f = host_perf_frequency();
  const double secs = f ? static_cast<double>(host_perf_counter() - t0) / static_cast<double>(f) : -1.0;
  if (std::isfinite(secs) && secs >= 0.0)
    P.blend_avg_s = P.blend_avg_s > 0.0 ? 0.75 * P.blend_avg_s + 0.25 * secs : secs;
  return 1;
}

// ---- path 2 ----

void present(const uint32_t* pixels, int32_t w, int32_t h, int32_t linear, int32_t native_aspect, int32_t crop_width) {
  // The caller's pixels are read directly and not copied into a record, so queued work has to
  // finish before this thread draws.
  gl_sync_named("present");
  if (!g_glr.context) return;
  forget_blend_history();
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (dw < 1 || dh < 1) return;
  prepare_window(dw, dh, true);
  PresentRect r = present_fit_rect_in(dw, dh, native_aspect ? 4 : g_pset.aspect_w, native_aspect ? 3 : g_pset.aspect_h);
  const char* fill = std::getenv("PS1_TOLVANE_FILL_SCREEN");
  if (h >= 1 && h <= 191 && !(fill && fill[0] == '1')) {
    // A short picture keeps the line height of a 240-line one and is centred: with r.h = 1080, 160
    // lines become 720 pixels, moved down by 180.
    const int nh = std::max(1, static_cast<int>(static_cast<int64_t>(r.h) * h / 240));
    r.y += (r.h - nh) / 2;
    r.h = nh;
  }
  float right = 1.0f;
  const bool crop = crop_width > 0 && crop_width < w;
  if (crop) {
    // Output width and texture range shrink together, so the picture is cut and not stretched:
    // cropping 320 to 304 turns 1440 pixels into 1368 and right into 0.95.
    r.w = std::max(1, static_cast<int>(static_cast<int64_t>(r.w) * crop_width / w));
    right = static_cast<float>(crop_width) / w;
  }
  // Shifts the setting down by one: -1 is nearest, 0 bilinear, 1 sharp bilinear and 2 bicubic. A
  // call without linear gets nearest whatever the setting.
  const int filter = linear ? static_cast<int>(g_pset.fmv_filter) - 1 : -1;
  const bool chroma = g_pset.chroma && g_pset.depth24 && w > 0 && h > 0;
  const bool lines = r.h > 0 && h >= 1 && g_pset.scanlines;
  // Takes the cheapest program that still does the job: sampling only without sharp, bicubic or
  // chroma filtering, and without the gamma step when neither scanlines nor gamma would change a
  // colour.
  const PresentUniforms& u = present_uniforms(filter < 1 && !chroma, !lines && present_gamma_is_identity(g_pset.gamma));
  glActiveTexture(GL_TEXTURE0);
  if (!P.cpu_tex) P.cpu_tex = gl_create_texture(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
  glBindTexture(GL_TEXTURE_2D, P.cpu_tex);
  if (pixels && w >= 1 && h >= 1) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // An unchanged size reuses the storage; a new size has to respecify the texture.
    if (P.cpu_w == w && P.cpu_h == h) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
      P.cpu_w = w;
      P.cpu_h = h;
    }
  }
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  const GLenum gl_filter = filter < 0 ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, gl_filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, gl_filter);
  glViewport(r.x, r.y, r.w, r.h);
  glUseProgram(u.program);
  // A location below 0 means the chosen program has no such uniform, which is normal for the
  // reduced programs.
  if (u.tex >= 0) glUniform1i(u.tex, 0);
  if (u.sharp >= 0) glUniform1i(u.sharp, filter < 0 ? 0 : filter);
  if (filter >= 0 && w > 0 && h > 0) {
    if (u.tex_size >= 0) glUniform2f(u.tex_size, static_cast<float>(w), static_cast<float>(h));
    if (u.sharp_scale >= 0) glUniform2f(u.sharp_scale, static_cast<float>(r.w) / w, static_cast<float>(r.h) / h);
  }
  if (u.gamma >= 0) glUniform1f(u.gamma, g_pset.gamma);
  present_set_scanlines(u, lines, static_cast<float>(h), lines ? static_cast<float>(r.h) / h : 0.0f);
  if (w < 1 || h < 1) {
    if (u.uv_rect >= 0) glUniform4f(u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  } else if (u.uv_rect >= 0) {
    // Inset by half a texel, so linear filtering does not reach beyond the picture. With 304 of
    // 320 columns shown the right end is 0.95 - 0.5 / 320 = 0.9484, the centre of column 303, and
    // the cropped columns do not bleed in.
    glUniform4f(u.uv_rect, 0.5f / w, 0.5f / h, right - 0.5f / w, 1.0f - 0.5f / h);
  }
  if (u.chroma >= 0) glUniform1i(u.chroma, chroma ? 1 : 0);
  if (chroma) {
    if (u.tex_size >= 0) glUniform2f(u.tex_size, static_cast<float>(w), static_cast<float>(h));
    ++P.chroma_frames;
  }
  glBindVertexArray(g_glr.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  // Uniform values persist in a program, so chroma is switched off again for later draws that use
  // it.
  if (chroma && u.chroma >= 0) glUniform1i(u.chroma, 0);
  glUseProgram(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  present_probe_log(PATH_CPU, 0, 0, w, h, r.x, r.y, r.w, r.h);
  copy_last_frame(dw, dh);
  finish_and_count(PATH_CPU, dw, dh);
}

uint64_t fmv_chroma_stats() {
  gl_sync_if_threaded("fmv_chroma_stats");
  return P.chroma_frames;
}

// ---- path 3 ----

void present_blank() {
  gl_sync_named("present_blank");
  if (!g_glr.context) return;
  forget_blend_history();
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (dw < 1 || dh < 1) return;
  // The cleared window is finished like any other frame: overlays still appear on it, and
  // present_hold_last will repeat the black image.
  prepare_window(dw, dh, true);
  present_probe_log(PATH_BLANK, 0, 0, 0, 0, 0, 0, dw, dh);
  copy_last_frame(dw, dh);
  finish_and_count(PATH_BLANK, dw, dh);
}

// ---- the last image again ----

int32_t present_hold_last() {
  gl_sync_named("present_hold_last");
  const LastFrameTarget& lf = last_frame_target();
  // Returns 0 when there is nothing to repeat, which includes the time after
  // present_invalidate_after_gamma until a new frame is stored.
  if (!g_glr.context || !lf.tex || lf.state == 0) return 0;
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (dw < 1 || dh < 1) return 0;
  prepare_window(dw, dh, true);
  if (lf.state == 1) {
    PresentRect r{0, 0, dw, dh};
    // Compares the two aspects by cross-multiplying, without rounding. A 1280 x 720 copy in a 1920
    // x 1200 window gives a = 1,536,000 and b = 1,382,400, so the height becomes 1080 with y = 60.
    const int64_t a = static_cast<int64_t>(lf.w) * dh, b = static_cast<int64_t>(lf.h) * dw;
    if (a < b) {
      r.w = std::max<int>(1, static_cast<int>(a / lf.h));
      r.x = (dw - r.w) / 2;
    } else if (a > b) {
      r.h = std::max<int>(1, static_cast<int>(b / lf.w));
      r.y = (dh - r.h) / 2;
    }
    present_draw_source(lf.tex, static_cast<float>(lf.w), static_cast<float>(lf.h), 0.0f, 0.0f,
                        static_cast<float>(lf.w), static_cast<float>(lf.h), 0, r.x, r.y, r.w, r.h, 0, 0, 1);
  } else {
    const PresentRect r = present_fit_rect_in(dw, dh, lf.aspect ? 4 : g_pset.aspect_w, lf.aspect ? 3 : g_pset.aspect_h);
    present_draw_source(lf.tex, static_cast<float>(lf.w), static_cast<float>(lf.h), 0.0f, 0.0f,
                        static_cast<float>(lf.w), static_cast<float>(lf.h), lf.linear, r.x, r.y, r.w, r.h, 1, 1, 1);
    // The capture was raw and has now been drawn with the current aspect and gamma. Storing that
    // result sets state 1, so a further repeat takes the branch above and gamma is not applied
    // twice.
    copy_last_frame(dw, dh);
  }
  gpu_timeline_record(6, 4, 0);
  latency_mark_phase(2);
  present_finish(0);
  latency_mark_phase(3);
  // Counted by hand because count_present would also change the last path and the countdown, and a
  // repeat must not affect what elide compares.
  ++P.presents;
  ++g_glr.present_count;
  return 1;
}
