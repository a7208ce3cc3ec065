// The present paths: each finished frame is fitted into the window, drawn with
// the present program, composed with the on-screen layers, captured for
// screenshots and swapped (or handed to the present thread). While the render
// thread runs, the VRAM and wide presents travel as ring records carrying
// copies of the overlay images.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/host_refresh.h"
#include "diag/latency.h"
#include "gl/gl_proxy.h"
#include "gl/present.h"
#include "gl/present_internal.h"
#include "gl/present_shot.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gl/ring_exec.h"
#include "gpu/gpu.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"

namespace {

enum PresentPath { PATH_VRAM = 0, PATH_WIDE = 1, PATH_CPU = 2, PATH_BLANK = 3 };

struct LastFrame {
  GLuint tex;
  int32_t w, h;
  int32_t state;  // 0 empty, 1 window copy, 2 display capture
  int32_t native_aspect, linear;
};

struct PresentState {
  int32_t countdown;
  int32_t last[4];
  LastFrame last_frame;
  GLuint cpu_tex;
  int32_t cpu_w, cpu_h;
  int32_t crop[4];  // offset from the display origin, size
  uint64_t presents, elided, chroma_frames, queued, swaps, record_frames;
  double swap_cost;
  bool readback_installed;
};
PresentState P{};
const PresentRecordOverlay* g_snapshot = nullptr;
std::atomic<uint64_t> g_swap_ns{0};
std::atomic<uint64_t> g_swap_cost_bits{0};

// ---- drawing frame ----

bool gl_up() {
  return g_glr.context && g_glr.ready;
}

void prepare_window(int dw, int dh, bool clear) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glViewport(0, 0, dw, dh);
  if (!clear) return;
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

bool covers(const PresentRect& r, int dw, int dh) {
  return r.x <= 0 && r.y <= 0 && r.w >= dw && r.h >= dh;
}

// ---- dirty cells (16 x 16 VRAM pixels, one u64 row per 16 lines) ----

uint64_t column_mask(int x, int w) {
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
  if (!im.pixels || im.w < 1 || im.h < 1) im = OverlayImage{nullptr, 0, 0};
  return im;
}

OverlayImage overlay_image(int layer) {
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
  const int n = std::clamp(dh / 480, 1, 8), m = 8 * n;
  const OverlayImage osd = overlay_image(0);
  if (osd.pixels) present_draw_overlay(osd.pixels, osd.w, osd.h, n * osd.w, n * osd.h, m, m, dw, dh);
  const OverlayImage l2 = overlay_image(1);
  if (l2.pixels) {
    const int sw = n * l2.w, sh = n * l2.h;
    const int x = dw - sw - m >= m ? dw - sw - m : m;
    const int y = sh < dh ? (dh - sh) / 2 : m;
    present_draw_overlay(l2.pixels, l2.w, l2.h, sw, sh, x, y, dw, dh);
  }
  const OverlayImage l3 = overlay_image(2);
  if (l3.pixels) {
    const int64_t scaled = static_cast<int64_t>(dh) * l3.h / 480;
    const int hh = scaled >= 3840 ? static_cast<int>(scaled) : l3.h;
    const float slide = g_snapshot ? g_snapshot->layer3_opacity : host_overlay_layer3_alpha();
    const int top = dh - static_cast<int>(std::lround(slide * hh));
    present_draw_overlay(l3.pixels, l3.w, l3.h, dw, hh, 0, top, dw, dh);
  }
  const OverlayImage menu = overlay_image(3);
  if (menu.pixels) present_draw_overlay(menu.pixels, menu.w, menu.h, dw, dh, 0, 0, dw, dh);
}

// ---- screenshots read the finished window ----

bool shot_drawable(void*, int* w, int* h) {
  present_drawable(w, h);
  return *w > 0 && *h > 0;
}

bool shot_read(void*, int w, int h, uint8_t* out) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return glGetError() == GL_NO_ERROR;
}

const PresentShotReadback kShotReadback{shot_drawable, shot_read, nullptr};

// ---- last-frame texture ----

void copy_last_frame(int dw, int dh) {
  if (!gl_up() || dw < 1 || dh < 1) return;
  LastFrame& lf = P.last_frame;
  glActiveTexture(GL_TEXTURE0);
  if (!lf.tex || lf.w != dw || lf.h != dh) {
    if (lf.tex) glDeleteTextures(1, &lf.tex);
    lf.tex = gl_create_texture(GL_RGBA8, dw, dh, GL_RGBA, GL_UNSIGNED_BYTE);
    lf.w = dw;
    lf.h = dh;
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, lf.tex);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, dw, dh);
  glBindTexture(GL_TEXTURE_2D, 0);
  lf.state = 1;
  lf.native_aspect = lf.linear = 0;
}

// ---- the end of every drawn present ----

void count_present(int path) {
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

bool elide(int path, int x, int y, int w, int h, bool dirty) {
  if (P.countdown > 0 || g_glr.last_present_path != path) return false;
  const int32_t now[4] = {x, y, w, h};
  if (std::memcmp(now, P.last, sizeof now) != 0 || dirty) return false;
  if (overlay_visible() || host_driver_vsync_applies() || interp_blend_active()) return false;
  ++P.elided;
  gpu_timeline_record(7, path == PATH_VRAM ? 2 : 1, static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 16);
  return true;
}

void remember(int path, int x, int y, int w, int h) {
  P.last[0] = x;
  P.last[1] = y;
  P.last[2] = w;
  P.last[3] = h;
  g_glr.last_present_path = path;
}

void forget_blend_history() {
  // Temporal blending keeps its own history; nothing is held while it is off.
}

}  // namespace

// ---- shared helpers ----

void present_drawable(int* w, int* h) {
  *w = *h = 0;
  if (g_glr.window) sdl::GetWindowSizeInPixels(g_glr.window, w, h);
  if (*w < 0) *w = 0;
  if (*h < 0) *h = 0;
}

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

void present_invalidate_after_gamma() {
  for (uint64_t& t : g_glr.drawn_tiles) t = ~0ull;
  g_glr.last_present_path = -1;
  P.countdown = 2;
  P.last_frame.state = 0;
}

void present_set_record_overlay(const PresentRecordOverlay* overlay) {
  g_snapshot = overlay;
  if (overlay) ++P.record_frames;
}

uint64_t present_perf_now_ns() {
  const uint64_t f = sdl::GetPerformanceFrequency();
  const uint64_t c = sdl::GetPerformanceCounter();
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

PresentCounters present_counters() {
  return PresentCounters{P.presents, P.elided, P.chroma_frames, P.queued, P.swaps, P.countdown};
}

void present_paths_reset() {
  if (P.last_frame.tex && g_glr.context) glDeleteTextures(1, &P.last_frame.tex);
  if (P.cpu_tex && g_glr.context) glDeleteTextures(1, &P.cpu_tex);
  P = PresentState{};
  g_snapshot = nullptr;
  g_swap_ns.store(0);
  g_swap_cost_bits.store(0);
}

// ---- swap ----

void present_swap() {
  ++P.swaps;
  const uint64_t t0 = present_perf_now_ns();
  if (present_thread_in_use())
    present_thread_swap_slot();
  else
    sdl::GL_SwapWindow(g_glr.window);
  if (!on_render_thread()) return;
  const uint64_t dt = present_perf_now_ns() - t0;
  g_swap_ns.fetch_add(dt, std::memory_order_relaxed);
  const double s = dt / 1e9, old = swap_cost();
  const double v = old > 0.0 ? 0.1 * s + 0.9 * old : s;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  g_swap_cost_bits.exchange(bits, std::memory_order_relaxed);
}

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
  present_swap();
}

// ---- records ----

int32_t present_enqueue(int32_t opcode, int32_t argc, const int32_t* args) {
  OverlayImage im[4];
  uint64_t bytes = 0;
  for (int i = 0; i < 4; ++i) {
    im[i] = overlay_image(i);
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
  argc = std::clamp(argc, 0, 8);
  for (int i = 0; i < argc; ++i) r.args[i] = args[i];
  r.arg_count = argc;
  std::memcpy(p, &r, sizeof r);
  uint8_t* out = p + sizeof r;
  for (int i = 0; i < 4; ++i) {
    if (!im[i].pixels) continue;
    const size_t n = static_cast<size_t>(im[i].w) * im[i].h * 4;
    std::memcpy(out, im[i].pixels, n);
    out += n;
  }
  ring_commit();
  host_overlay_frame_done();
  ++P.queued;
  render_thread_note_present_enqueued();
  return 1;
}

// ---- path 0 ----

bool present_oversize(int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear, int32_t native_aspect) {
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
    gl_sync_named("present_oversize");
  }
  if (!gl_up()) return false;
  gl_flush_untextured();
  gl_flush_textured();
  gl_upload_cpu_vram();
  const bool dirty = cells_dirty(x, y, w, h);
  if (elide(PATH_VRAM, x, y, w, h, dirty)) return true;
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (dw < 1 || dh < 1) return true;
  const PresentRect r =
      present_fit_rect_in(dw, dh, native_aspect ? 4 : g_pset.aspect_w, native_aspect ? 3 : g_pset.aspect_h);
  prepare_window(dw, dh, !covers(r, dw, dh));
  float tw = 1024.0f, th = 512.0f;
  const int S = g_glr.vram_scale, A = g_glr.allocated_scale;
  if (S >= 1 && S < A) {
    tw = tw * A / S;
    th = th * A / S;
  }
  present_draw_bezel(dw, dh, r.x, r.y, r.w, r.h);
  // Without a high-resolution window the main surface is shown at its own scale.
  const int scale = g_glr.hires_window ? std::max(1, g_glr.vram_scale) : std::max(1, g_glr.internal_scale);
  present_draw_source(g_glr.vram_tex, tw, th, static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                      static_cast<float>(h), linear, r.x, r.y, r.w, r.h, 1, 1, scale);
  present_probe_log(PATH_VRAM, x, y, w, h, r.x, r.y, r.w, r.h);
  gpu_timeline_record(6, 2, static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 16);
  copy_last_frame(dw, dh);
  finish_and_count(PATH_VRAM, dw, dh);
  ++g_glr.oversize_present_count;
  cells_clear(x, y, w, h);
  remember(PATH_VRAM, x, y, w, h);
  gl_coh_log(COH_OVERSIZE_PRESENT, x, y, x + w - 1, y + h - 1);
  return true;
}

// ---- path 1 ----

bool present_oversize_wide(int32_t display_x, int32_t y, int32_t h, int32_t linear) {
  auto find = [display_x]() -> int {
    for (int i = 0; i < 4; ++i)
      if (g_glr.wide[i].tex && g_glr.wide[i].display_x == display_x) return i;
    return -1;
  };
  if (gl_should_enqueue()) {
    if (!gl_up() || g_glr.wide_width <= 0 || find() < 0) return false;
    const int32_t args[4] = {display_x, y, h, linear};
    if (present_enqueue(32, 4, args)) return true;
    gl_sync_named("present_oversize");
  }
  if (!gl_up() || g_glr.wide_width <= 0) return false;
  const int slot = find();
  if (slot < 0) return false;
  GlWideSlot& t = g_glr.wide[slot];
  gl_flush_untextured();
  gl_flush_textured();
  gl_upload_cpu_vram();
  gl_flush_hires_tiles();
  const int ww = g_glr.wide_width;
  if (elide(PATH_WIDE, display_x, y, ww, h, rows_dirty(y, h))) return true;
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (dw < 1 || dh < 1) return true;
  const PresentRect r = present_fit_rect_in(dw, dh, g_pset.aspect_w, g_pset.aspect_h);
  prepare_window(dw, dh, !covers(r, dw, dh));
  const int is = g_glr.internal_scale;
  const float f = is > 0 && is < t.alloc_scale ? static_cast<float>(t.alloc_scale) / is : 1.0f;
  present_draw_source(t.tex, ww * f, 512.0f * f, 0.0f, static_cast<float>(y), static_cast<float>(ww),
                      static_cast<float>(h), linear, r.x, r.y, r.w, r.h, 1, 1, is > 0 ? is : 1);
  present_probe_log(PATH_WIDE, display_x, y, ww, h, r.x, r.y, r.w, r.h);
  gpu_timeline_record(6, 1, static_cast<uint32_t>(display_x) | static_cast<uint32_t>(y) << 16);
  copy_last_frame(dw, dh);
  finish_and_count(PATH_WIDE, dw, dh);
  rows_clear(y, h);
  remember(PATH_WIDE, display_x, y, ww, h);
  gl_coh_log(COH_OVERSIZE_PRESENT, 0, y, ww - 1, y + h - 1);
  return true;
}

// ---- path 2 ----

void present(const uint32_t* pixels, int32_t w, int32_t h, int32_t linear, int32_t native_aspect, int32_t crop_width) {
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
    const int nh = std::max(1, static_cast<int>(static_cast<int64_t>(r.h) * h / 240));
    r.y += (r.h - nh) / 2;
    r.h = nh;
  }
  float right = 1.0f;
  const bool crop = crop_width > 0 && crop_width < w;
  if (crop) {
    r.w = std::max(1, static_cast<int>(static_cast<int64_t>(r.w) * crop_width / w));
    right = static_cast<float>(crop_width) / w;
  }
  const PresentUniforms& u = present_uniforms();
  glActiveTexture(GL_TEXTURE0);
  if (!P.cpu_tex) P.cpu_tex = gl_create_texture(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
  glBindTexture(GL_TEXTURE_2D, P.cpu_tex);
  if (pixels && w >= 1 && h >= 1) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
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
  const int filter = linear ? static_cast<int>(g_pset.fmv_filter) - 1 : -1;
  const GLenum gl_filter = filter < 0 ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, gl_filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, gl_filter);
  glViewport(r.x, r.y, r.w, r.h);
  glUseProgram(u.program);
  if (u.tex >= 0) glUniform1i(u.tex, 0);
  if (u.sharp >= 0) glUniform1i(u.sharp, filter < 0 ? 0 : filter);
  if (filter >= 0 && w > 0 && h > 0) {
    if (u.tex_size >= 0) glUniform2f(u.tex_size, static_cast<float>(w), static_cast<float>(h));
    if (u.sharp_scale >= 0) glUniform2f(u.sharp_scale, static_cast<float>(r.w) / w, static_cast<float>(r.h) / h);
  }
  if (u.gamma >= 0) glUniform1f(u.gamma, g_pset.gamma);
  const bool lines = r.h > 0 && h >= 1 && g_pset.scanlines;
  present_set_scanlines(u, lines, static_cast<float>(h), lines ? static_cast<float>(r.h) / h : 0.0f);
  if (w < 1 || h < 1) {
    if (u.uv_rect >= 0) glUniform4f(u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  } else if (u.uv_rect >= 0) {
    glUniform4f(u.uv_rect, 0.5f / w, 0.5f / h, right - 0.5f / w, 1.0f - 0.5f / h);
  }
  const bool chroma = g_pset.chroma && g_pset.depth24 && w > 0 && h > 0;
  if (u.chroma >= 0) glUniform1i(u.chroma, chroma ? 1 : 0);
  if (chroma) {
    if (u.tex_size >= 0) glUniform2f(u.tex_size, static_cast<float>(w), static_cast<float>(h));
    ++P.chroma_frames;
  }
  glBindVertexArray(g_glr.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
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
  prepare_window(dw, dh, true);
  present_probe_log(PATH_BLANK, 0, 0, 0, 0, 0, 0, dw, dh);
  copy_last_frame(dw, dh);
  finish_and_count(PATH_BLANK, dw, dh);
}

// ---- the last image again ----

int32_t present_hold_last() {
  gl_sync_named("present_hold_last");
  const LastFrame& lf = P.last_frame;
  if (!g_glr.context || !lf.tex || lf.state == 0) return 0;
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  if (dw < 1 || dh < 1) return 0;
  prepare_window(dw, dh, true);
  if (lf.state == 1) {
    PresentRect r{0, 0, dw, dh};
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
    const PresentRect r =
        present_fit_rect_in(dw, dh, lf.native_aspect ? 4 : g_pset.aspect_w, lf.native_aspect ? 3 : g_pset.aspect_h);
    present_draw_source(lf.tex, static_cast<float>(lf.w), static_cast<float>(lf.h), 0.0f, 0.0f,
                        static_cast<float>(lf.w), static_cast<float>(lf.h), lf.linear, r.x, r.y, r.w, r.h, 1, 1, 1);
    copy_last_frame(dw, dh);
  }
  gpu_timeline_record(6, 4, 0);
  latency_mark_phase(2);
  present_finish(0);
  latency_mark_phase(3);
  ++P.presents;
  ++g_glr.present_count;
  return 1;
}
