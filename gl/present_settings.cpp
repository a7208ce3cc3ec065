// The presenter's settings, the probe line and GL present ring every present
// writes, and the fitting helpers other subsystems ask of the presenter.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "core/env.h"
#include "core/hooks/diagnostics.h"
#include "gl/present.h"
#include "gl/present_internal.h"
#include "gl/render_thread.h"
#include "platform/sdl_layer.h"

PresentSettings g_pset{0, 0, 0, 4, 3, 0, 0.5f, 1.0f, 0};
std::atomic<int32_t> g_swap_interval{1}, g_swap_generation{0};

// Forgets what is on screen: the next presents always draw.
void present_invalidate_after_gamma();

namespace {

// Remembers the path and rectangle last printed, so the console line appears again only when one
// of them changes. seq counts the ring entries written since the last present_probe_forget and
// also picks the slot for the next one.
struct Probe {
  int32_t path;
  int32_t rect[4];
  int32_t logged;
  int32_t probe_env;
  uint64_t seq;
};
Probe g_probe{-1, {0, 0, 0, 0}, 0, ENV_UNREAD, 0};
GlPresentRingEntry* g_ring = nullptr;  // allocated on the first present

bool have_context() {
  return g_glr.context != nullptr;
}

// Ring entries hold 16-bit coordinates. A value outside -32768..32767 loses its high bits here, so
// 40000 is stored as -25536.
int16_t s16(int v) {
  return static_cast<int16_t>(v);
}

// Leaves the read framebuffer bound to 0 and the pack alignment at 4, not at what they were
// before. A caller that needs another read binding has to bind it again.
void read_pixel(GLuint fbo, int x, int y, uint8_t out[3]) {
  uint8_t px[4] = {0, 0, 0, 0};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  std::memcpy(out, px, 3);
}

}  // namespace

void present_settings_reset() {
  g_pset = PresentSettings{0, 0, 0, 4, 3, 0, 0.5f, 1.0f, 0};
  g_swap_interval.store(1);
}

// ---- settings ----

int32_t fmv_chroma(int32_t on) {
  gl_sync_if_threaded("fmv_chroma");
  g_pset.chroma = on != 0;
  return g_pset.chroma;
}

int32_t fmv_chroma_enabled() {
  return g_pset.chroma;
}

int32_t present_d24(int32_t on) {
  gl_sync_if_threaded("present_d24");
  g_pset.depth24 = on != 0;
  return g_pset.depth24;
}

void set_fmv_filter(int32_t mode) {
  gl_sync_if_threaded("set_fmv_filter");
  // An unknown mode leaves the filter in use as it was.
  if (mode >= 0 && mode <= 3) g_pset.fmv_filter = static_cast<uint32_t>(mode);
}

int32_t set_display_aspect(int32_t w, int32_t h) {
  gl_sync_if_threaded("set_display_aspect");
  // One bad number discards both: 16 by 0 gives 4:3, not a mix of the two. The return value is
  // just the width part, 4 in that case.
  if (w > 0 && h > 0) {
    g_pset.aspect_w = w;
    g_pset.aspect_h = h;
  } else {
    g_pset.aspect_w = 4;
    g_pset.aspect_h = 3;
  }
  return g_pset.aspect_w;
}

void set_scanlines(int32_t on, float strength) {
  gl_sync_if_threaded("set_scanlines");
  g_pset.scanlines = on != 0;
  // NaN fails both comparisons and would pass through clamp unchanged.
  g_pset.scanline_strength = strength >= 0.0f ? (strength <= 1.0f ? strength : 1.0f) : 0.0f;
}

int32_t get_scanlines(float* strength) {
  if (strength) *strength = g_pset.scanline_strength;
  return g_pset.scanlines;
}

void set_post_gamma(float gamma) {
  gl_sync_if_threaded("set_post_gamma");
  // Infinity and NaN become 1.0 before the clamp to 0.5..3.0. Values within 0.005 of 1 snap to
  // exactly 1.0, so 1.003 is no change when gamma is already 1.0 and causes no redraw.
  float g = std::isfinite(gamma) ? gamma : 1.0f;
  g = g < 0.5f ? 0.5f : (g > 3.0f ? 3.0f : g);
  if (std::fabs(g - 1.0f) <= 0.005f) g = 1.0f;
  if (g == g_pset.gamma) return;
  g_pset.gamma = g;
  present_invalidate_after_gamma();
}

float get_post_gamma() {
  return g_pset.gamma;
}

void set_swap_interval(int32_t n) {
  gl_sync_if_threaded("set_swap_interval");
  g_swap_interval.store(n);
  // A driver may refuse a negative interval. Plain interval 1 is then requested and stored in its
  // place. Without a context the value is just kept.
  if (have_context() && !sdl::GL_SetSwapInterval(n) && n < 0) {
    sdl::GL_SetSwapInterval(1);
    g_swap_interval.store(1);
  }
  // Raised after the value is final, so the present thread applies that.
  g_swap_generation.fetch_add(1);
}

int32_t get_swap_interval() {
  gl_sync_if_threaded("get_swap_interval");
  // -2 means "unknown", because -1 is a valid interval in SDL. While the present thread is in use
  // the swaps happen in its context, so the stored value is returned instead of asking this
  // thread's context.
  if (!have_context()) return -2;
  if (present_thread_in_use()) return g_swap_interval.load();
  int n = 0;
  return sdl::GL_GetSwapInterval(&n) ? n : -2;
}

int32_t set_bezel(const uint8_t* rgba, int32_t w, int32_t h) {
  gl_sync_if_threaded("set_bezel");
  // The old texture goes first, whatever the arguments are. Null pixels or an empty size mean "no
  // bezel" and count as success, while a failed upload returns 0 and leaves none.
  if (g_pset.bezel_tex && have_context()) glDeleteTextures(1, &g_pset.bezel_tex);
  g_pset.bezel_tex = 0;
  if (!rgba || w < 1 || h < 1) return 1;
  if (!have_context() || !g_glr.ready) return 0;
  glActiveTexture(GL_TEXTURE0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  GLuint tex = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (!tex) return 0;
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glBindTexture(GL_TEXTURE_2D, 0);
  g_pset.bezel_tex = tex;
  return 1;
}

bool has_bezel() {
  return g_pset.bezel_tex != 0;
}

// ---- probe line and ring ----

void present_probe_log(int path, int sx, int sy, int sw, int sh, int ix, int iy, int iw, int ih) {
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  const int32_t rect[4] = {ix, iy, iw, ih};
  if (!g_probe.logged || path != g_probe.path || std::memcmp(rect, g_probe.rect, sizeof rect) != 0) {
    std::printf("TOLVANE_PRESENT path=%d source=%dx%d drawable=%dx%d image_rect=%d,%d,%d,%d\n", path, sw, sh, dw, dh,
                ix, iy, iw, ih);
    std::fflush(stdout);
    g_probe.logged = 1;
    g_probe.path = path;
    std::memcpy(g_probe.rect, rect, sizeof rect);
  }
  // Part of the present itself, not of the logging. It stands before the early return below, so a
  // failed ring allocation does not skip it, and before the pixel reads, so they see its result.
  if (path == 0 || path == 1 || path == 4) pfx_run(path != 4, true, ix, iy, iw, ih);

  if (!g_ring) {
    g_ring = static_cast<GlPresentRingEntry*>(std::calloc(kPresentRingEntries, sizeof(GlPresentRingEntry)));
    if (!g_ring) return;
  }
  GlPresentRingEntry e{};
  e.frame = static_cast<uint32_t>(g_frame_counter);
  e.time_ms = static_cast<uint32_t>(sdl::GetTicks());
  e.path = static_cast<uint8_t>(path);
  const int16_t src[4] = {s16(sx), s16(sy), s16(sw), s16(sh)};
  const int16_t img[4] = {s16(ix), s16(iy), s16(iw), s16(ih)};
  std::memcpy(e.src, src, sizeof src);
  std::memcpy(e.image, img, sizeof img);
  if (env_cached_flag(&g_probe.probe_env, "PSX_GL_PRESENT_PROBE", ENV_ON_IF_ONE) && have_context()) {
    // Fetched before the read-backs, so an error of theirs cannot land in this entry.
    e.gl_error = static_cast<uint16_t>(glGetError());
    // Framebuffer 0 is the current slot while the present thread is in use.
    if (iw > 0 && ih > 0) read_pixel(0, ix + iw / 2, iy + ih / 2, e.centre_rgb);
    if (path == 0 && g_glr.vram_fbo && sw > 0 && sh > 0) {
      const int s = g_glr.vram_scale > 0 ? g_glr.vram_scale : 1;
      // The centre is found in unscaled units and then multiplied: with sx 64, sw 320 and scale 2
      // the column is (64 + 160) * 2 = 448.
      read_pixel(g_glr.vram_fbo, (sx + sw / 2) * s, (sy + sh / 2) * s, e.vram_rgb);
      e.vram_valid = 1;
    }
  }
  // The newest entry is therefore at (count - 1) modulo the ring size, and once the ring has
  // wrapped the oldest is at count modulo that size.
  g_ring[g_probe.seq % kPresentRingEntries] = e;
  ++g_probe.seq;
}

uint64_t gl_present_ring_count() {
  return g_probe.seq;
}

// out36 must have room for sizeof(GlPresentRingEntry) bytes. slot is a position in the ring, not
// an age. A slot not written yet reads as zeros.
void gl_present_ring_entry(uint32_t slot, void* out36) {
  if (g_ring)
    std::memcpy(out36, &g_ring[slot % kPresentRingEntries], sizeof(GlPresentRingEntry));
  else
    std::memset(out36, 0, sizeof(GlPresentRingEntry));
}

void present_probe_forget() {
  std::free(g_ring);
  g_ring = nullptr;
  g_probe = Probe{-1, {0, 0, 0, 0}, 0, ENV_UNREAD, 0};
}

// ---- helpers for other subsystems ----

int32_t gl_fit_wide_aspect(int32_t width, uint32_t* aspect_w, uint32_t* aspect_h) {
  // Narrows a wide aspect until the widened picture fits the GPU's size limit at the larger of the
  // two scales. Returns 1 when the aspect was rewritten, 0 when it already fits or the inputs
  // cannot be judged.
  const int64_t limit = g_glr.gpu_max_dim;
  if (limit <= 0 || !g_glr.ready || width < 1 || !aspect_w || !aspect_h) return 0;
  int64_t s = g_glr.internal_scale;
  if (g_glr.dynres_ceiling > s) s = g_glr.dynres_ceiling;
  if (s < 1) s = 1;
  // A limit under 512 * s makes widest 1, and a width of 2 or more then ends in the 4:3 branch.
  const int64_t widest = limit < 512 * s ? 1 : std::max<int64_t>(1, limit / s);
  const int64_t w = *aspect_w, h = *aspect_h;
  int64_t widened = width;
  // Adds the same rounded margin on both sides. Width 320 at 21:9 gives (36 + 320 * 27) / 72 = 120
  // a side, so widened is 560.
  if (h > 0 && 3 * w > 4 * h) widened = width + 2 * ((4 * h + width * (3 * w - 4 * h)) / (8 * h));
  if (widest >= widened) return 0;
  // One unit is held back because rounding the margins can add one. With widest 512 and width 320
  // the ratio is 2044:960, reduced to 511:240, which widens to exactly 512.
  if (width < widest - 1) {
    const int64_t a = 4 * (widest - 1), b = 3 * static_cast<int64_t>(width);
    const int64_t g = std::gcd(a, b);
    *aspect_w = static_cast<uint32_t>(a / g);
    *aspect_h = static_cast<uint32_t>(b / g);
  } else {
    *aspect_w = 4;
    *aspect_h = 3;
  }
  return 1;
}

void present_fit_size(int32_t* width, int32_t* height, int32_t native_aspect) {
  if (!width || !height || !g_glr.hires_window || !g_glr.window) return;
  int dw = 0, dh = 0;
  present_drawable(&dw, &dh);
  const PresentRect r =
      present_fit_rect_in(dw, dh, native_aspect ? 4 : g_pset.aspect_w, native_aspect ? 3 : g_pset.aspect_h);
  // The caller's size is replaced only by one of smaller area, so this never enlarges it. The
  // areas are compared in 64 bits to keep large sizes from overflowing.
  if (r.w > 0 && r.h > 0 && static_cast<int64_t>(r.w) * r.h < static_cast<int64_t>(*width) * *height) {
    *width = r.w;
    *height = r.h;
  }
}
