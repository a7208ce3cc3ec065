// Temporal frame blending: every new guest frame is captured beside the
// previous one, and the service shows several weighted mixes of the two per
// guest frame at the present rate. In flip-aware mode only frames the game
// really flipped are captured; duplicates only advance the weights.
#include "gl/interp_blend.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "gl/present_cadence.h"
#include "core/env.h"
#include "devices/timers.h"
#include "gl/hooks/latency.h"
#include "gl/gl_internal.h"
#include "gl/gl_proxy.h"
#include "gl/pass_gl.h"
#include "gl/pass_helpers.h"
#include "core/png_writer.h"
#include "gl/present.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "platform/clock.h"

namespace {

// Mixes the last two captured guest frames by weight and paces the results between guest frames.
// interp_capture_frame stores a frame and sets the weight range of the interval; interp_service
// then configures the cadence, waits for each deadline and shows an in-between frame from a
// promoted render-pass set or, failing that, a blend of the two captures. g_set holds the
// settings, while g_hist holds history, cadence and counters. Changes that make old frames
// unusable go through interp_reset_history. The settings calls synchronise with gl_sync_named
// first, except the pause, which travels through the ring when it can.
struct InterpSettings {
  bool enabled = false;
  double host_hz = 0.0, present_hz = 0.0, guest_hz = 0.0;
  bool adaptive = false, hold = false;
  bool flip_aware = false;
  // Written by the ring's record on the render thread while the emulation
  // thread may ask interp_blend_active.
  std::atomic<bool> paused{false};
  bool diag = false;
  int32_t xr_seen = 0;
};

// Everything the capture leaves for the service. W and H are the stored size after fitting to the
// aspect, src_w and src_h the scaled size before it.
struct History {
  // 0 means nothing captured, 1 a single frame, 2 a current and a previous one.
  int32_t fill = 0;
  GLuint capture_fbo = 0;
  int32_t W = 0, H = 0, src_w = 0, src_h = 0;
  int32_t wide = -1, aspect = 0, linear = 0;
  int32_t cur = 0, prev = 0;
  PresentCadence cadence{};
  FlipCadence flip{0, 1, 0};
  int32_t last_x = -1, last_y = -1;
  // The blend weights at the two ends of the interval; 0 to 1 is a full crossfade, and flip-aware
  // mode gets its range from flip_cadence_step.
  double w_start = 0.0, w_end = 1.0;
  uint64_t captures = 0, duplicates = 0, swaps = 0;
  int32_t services = 0;
  // Ticks spent waiting since interp_take_spare last cleared them.
  uint64_t spare_ticks = 0;
  // In-between sets of the render passes: the one chosen at the last new
  // frame (-1 none) and the one being shown.
  int32_t chosen_set = -1, current_set = -1;
  uint64_t promotions = 0, pass_presents = 0, mixed_presents = 0, dropped_sets = 0, expired_sets = 0, late_presents = 0,
           early_presents = 0, dumps = 0;
  // Cadence log.
  uint64_t log_tick = 0, log_captures = 0, log_swaps = 0;
  bool log_started = false;
};

InterpSettings g_set;
History g_hist;
LastFrameTarget g_last{};

// A replacement clock. now_ticks and freq_ticks test this same pointer, so time and frequency come
// from one source.
uint64_t (*g_clock_now)() = nullptr;
uint64_t g_clock_freq = 0;

uint64_t now_ticks() {
  return g_clock_now ? g_clock_now() : host_perf_counter();
}
uint64_t freq_ticks() {
  return g_clock_now ? g_clock_freq : host_perf_frequency();
}

// Unset, empty or starting with '0' counts as off, so "01" is off as well.
bool env_on(const char* name) {
  const char* v = env_raw(name);
  return v && v[0] && v[0] != '0';
}

// The history textures start at index 1 of present_tex, not 0.
GLuint history_tex(int i) {
  return g_glr.present_tex[1 + i];
}

// Sleeps until 200 microseconds before the deadline, then spins; the ticks
// waited are spare time.
void wait_until(uint64_t t, uint64_t f) {
  const uint64_t start = now_ticks();
  for (;;) {
    const uint64_t now = now_ticks();
    if (now >= t) break;
    // At 10,000,000 ticks per second, 50,000 ticks left are 5000 microseconds, so the thread
    // sleeps 4800 and spins the rest. f must not be 0; the callers check that.
    const uint64_t remaining_us = (t - now) * 1000000ull / f;
    // The 300 microsecond threshold means a requested sleep is longer than 100; shorter remainders
    // are spun away.
    if (remaining_us > 300) host_sleep_us(remaining_us - 200);
  }
  const uint64_t waited = now_ticks() - start;
  g_hist.spare_ticks += waited;
  present_cost_add(0, waited);
}

void log_cadence(uint64_t now, uint64_t f) {
  if (!g_set.diag) return;
  // The first call just sets the baseline, since a rate needs two points in time.
  if (!g_hist.log_started) {
    g_hist.log_started = true;
    g_hist.log_tick = now;
    g_hist.log_captures = g_hist.captures;
    g_hist.log_swaps = g_hist.swaps;
    return;
  }
  // Rates are averages over at least five seconds: 300 captures in 5 seconds print as 60.00.
  if (now < g_hist.log_tick + f * 5) return;
  const double secs = static_cast<double>(now - g_hist.log_tick) / static_cast<double>(f);
  std::printf("quillrune: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
              static_cast<double>(g_hist.captures - g_hist.log_captures) / secs,
              static_cast<double>(g_hist.swaps - g_hist.log_swaps) / secs);
  std::fflush(stdout);
  g_hist.log_tick = now;
  g_hist.log_captures = g_hist.captures;
  g_hist.log_swaps = g_hist.swaps;
}

// The in-between set for the new frame: sets too old for it (or made in its
// future) are dropped, and of those rendered for this view the oldest is
// chosen. Without one the set being shown is retired.
void choose_pass_set(int32_t display_x, int32_t display_y, int32_t wide, int32_t W, int32_t H) {
  uint32_t candidates = 0;
  uint64_t ages[PASS_SET_COUNT];
  // The guest clock belongs to the guest thread: the age test is made only there.
  const bool guest_thread = !gl_on_render_thread();
  for (int32_t i = 0; i < PASS_SET_COUNT; ++i) {
    PassFrameSet& set = g_pass_frame_sets[i];
    // Stored before the checks so that no element handed to mask_pick_oldest is uninitialised.
    ages[i] = set.generation;
    // A promoted set is already being shown and must not be chosen again.
    if (!set.valid || set.promoted) continue;
    if (guest_thread) {
      // Four times the span of the set: one made for 2 VBlanks is dropped once it is more than 8
      // periods old.
      const uint64_t limit = 4ull * static_cast<uint64_t>(set.vblanks > 0 ? set.vblanks : 1) * g_vblank_period_cycles;
      // The future test comes first because the subtraction is unsigned and would wrap to a huge
      // age.
      if (set.guest_cycle > g_guest_cycles || g_guest_cycles - set.guest_cycle > limit) {
        set.valid = 0;
        continue;
      }
    }
    if (view_key_equal(set.flip_shown, display_x, display_y, wide, W, H, set.x, set.y, set.wide, set.capture_w,
                       set.capture_h))
      candidates |= 1u << i;
  }
  g_hist.chosen_set = mask_pick_oldest(candidates, ages, PASS_SET_COUNT);
  // current_set keeps its index here; clearing valid is what makes interp_present_pass_frame
  // refuse it. A set that had already expired is not counted as dropped.
  if (g_hist.chosen_set < 0 && g_hist.current_set >= 0) {
    PassFrameSet& cur = g_pass_frame_sets[g_hist.current_set];
    if (cur.valid) ++g_hist.dropped_sets;
    cur.valid = cur.promoted = 0;
  }
}

void dump_pass_set(const PassFrameSet& set) {
  char folder[400];
  if (!pass_dump_take(folder, sizeof folder)) return;
  const size_t n = static_cast<size_t>(set.capture_w) * set.capture_h * 3;
  auto* rgb = static_cast<uint8_t*>(std::malloc(n));
  if (!rgb) return;
  // The buffer has no row padding. With the default alignment of 4, a 321-pixel row of 963 bytes
  // would be written as 964 and run past the end.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  for (int32_t i = 0; i < set.image_count; ++i) {
    glBindTexture(GL_TEXTURE_2D, set.texture[i]);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    char path[512];
    std::snprintf(path, sizeof path, "%s/g%03llu_%02u_a%05u.png", folder, static_cast<unsigned long long>(g_hist.dumps),
                  static_cast<unsigned>(i), set.alpha_q16[i]);
    png_save_file(path, rgb, set.capture_w, set.capture_h);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  std::free(rgb);
  ++g_hist.dumps;
}

// The chosen set becomes the one shown from this interval on.
void promote_pass_set(uint64_t f) {
  const int32_t pick = g_hist.chosen_set;
  if (pick < 0) return;
  // Clearing the choice makes each one promote once; later services keep showing current_set.
  g_hist.chosen_set = -1;
  if (g_hist.current_set >= 0)
    g_pass_frame_sets[g_hist.current_set].valid = g_pass_frame_sets[g_hist.current_set].promoted = 0;
  PassFrameSet& set = g_pass_frame_sets[pick];
  g_hist.current_set = pick;
  set.promoted = 1;
  // With no guest rate the interval is 0, so present_period is 0 as well and
  // interp_present_pass_frame rejects the set.
  const double interval = g_set.guest_hz > 0.0 ? static_cast<double>(f) / g_set.guest_hz : 0.0;
  set.present_start = g_hist.cadence.interval_start;
  // At 10,000,000 ticks per second and 50 guest frames per second an interval is 200,000 ticks, so
  // a set for 2 VBlanks lasts 400,000.
  set.present_period = static_cast<double>(set.vblanks > 0 ? set.vblanks : 1) * interval;
  if (!set.flip_shown) {
    pass_capture_rect(set.texture[0], pick);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  }
  ++g_hist.promotions;
  dump_pass_set(set);
}

}  // namespace

// Forgets the frames but keeps the counters and the textures. The zeroed size makes the next
// capture see a change, which reallocates the textures and resets both slot indices. current_set
// may keep its index, since no set is valid any more.
void interp_reset_history() {
  g_hist.fill = 0;
  g_hist.W = g_hist.H = g_hist.src_w = g_hist.src_h = 0;
  g_hist.wide = -1;
  cadence_reset(&g_hist.cadence);
  flip_cadence_reset(&g_hist.flip);
  g_hist.last_x = g_hist.last_y = -1;
  g_hist.w_start = 0.0;
  g_hist.w_end = 1.0;
  for (PassFrameSet& set : g_pass_frame_sets) set.valid = set.promoted = 0;
  g_hist.chosen_set = -1;
}

void set_interpolation(int32_t enabled, double host_hz, int32_t presents_per_second, double guest_fps, int32_t blend) {
  gl_sync_named("set_interpolation");
  // Without a requested rate the host refresh is used, and the result is raised to the guest rate
  // if lower: 30 requested for a 60 fps guest gives 60.
  double present = presents_per_second > 0 ? static_cast<double>(presents_per_second) : host_hz;
  if (guest_fps > present) present = guest_fps;
  // Rates out of range switch blending off instead of being clamped.
  const bool valid = enabled != 0 && guest_fps >= 1.0 && guest_fps <= 1000.0 && present <= 1000.0;
  g_set.diag = env_on("PSX_GL_INTERP_DIAG");
  const double new_present = valid ? present : 0.0;
  const double new_guest = valid ? guest_fps : 0.0;
  // Compares the effective values, so repeating the same settings does not throw the history away.
  if (valid != g_set.enabled || new_guest != g_set.guest_hz || new_present != g_set.present_hz) interp_reset_history();
  g_set.enabled = valid;
  g_set.host_hz = host_hz;
  g_set.present_hz = new_present;
  g_set.guest_hz = new_guest;
  // Must come before the message below, which reads the hold and adaptive flags set here.
  set_interpolation_blend(blend);
  if (valid) {
    const char* kind = g_set.hold       ? "hold, in-between frames from render passes"
                       : g_set.adaptive ? "change-adaptive blend"
                                        : "linear blend";
    std::printf(
        "quillrune: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the render "
        "thread (%s; no motion vectors)\n",
        new_present, new_guest, kind);
  } else {
    std::printf("quillrune: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
  }
  std::fflush(stdout);
}

// Values other than 1 and 2 select the plain linear blend. The return value is 1 for hold alone.
int32_t set_interpolation_blend(int32_t blend) {
  gl_sync_named("set_interpolation_blend");
  g_set.adaptive = blend == 1;
  g_set.hold = blend == 2;
  return blend == 2 ? 1 : 0;
}

void set_interpolation_paused(int32_t paused) {
  if (gl_should_enqueue()) {
    // Queued as a record, the change takes effect in order with the other work in the ring, so
    // this call returns without waiting for it.
    if (auto* p = static_cast<uint8_t*>(ring_reserve(OP_INTERP_PAUSED, 0, 4))) {
      const uint32_t word = paused ? 1u : 0u;
      std::memcpy(p, &word, 4);
      ring_commit();
      return;
    }
    // A refused record: the change is made here with the render thread parked.
    gl_sync_named("set_interpolation_paused");
  }
  const bool p = paused != 0;
  // The reset happens on a real change only; pausing twice leaves the history alone.
  if (p != g_set.paused.load(std::memory_order_relaxed)) {
    interp_reset_history();
    g_set.paused.store(p, std::memory_order_relaxed);
  }
}

void set_interpolation_source(int32_t source) {
  gl_sync_named("set_interpolation_source");
  const bool flip = source == 1;
  if (flip != g_set.flip_aware) interp_reset_history();
  g_set.flip_aware = flip;
  if (flip && g_set.enabled) {
    std::printf("quillrune: GL temporal blending follows guest frame flips (flip-aware source)\n");
    std::fflush(stdout);
  }
}

void interpolation_source_diag(int32_t* flip_aware, int32_t* flip_period, uint64_t* captures, uint64_t* duplicates) {
  gl_sync_named("interpolation_source_diag");
  if (flip_aware) *flip_aware = g_set.flip_aware ? 1 : 0;
  // A divisor of 0 is reported as 1, so the caller gets a usable period.
  if (flip_period) *flip_period = static_cast<int32_t>(g_hist.flip.divisor ? g_hist.flip.divisor : 1);
  if (captures) *captures = g_hist.captures;
  if (duplicates) *duplicates = g_hist.duplicates;
}

void interpolation_diag(int32_t* enabled, int32_t* paused, int32_t* fill, double* host_hz, double* present_hz,
                        uint64_t* presents) {
  gl_sync_named("interpolation_diag");
  if (enabled) *enabled = g_set.enabled ? 1 : 0;
  if (paused) *paused = g_set.paused.load(std::memory_order_relaxed) ? 1 : 0;
  if (fill) *fill = g_hist.fill;
  if (host_hz) *host_hz = g_set.host_hz;
  if (present_hz) *present_hz = g_set.present_hz;
  if (presents) *presents = g_hist.swaps;
}

// Not a pure query: when the OpenXR state differs from the one last seen, it also discards the
// history. interp_capture_frame makes the same check, so whichever runs first does the reset.
int interp_blend_active() {
  const int32_t xr = openxr_active();
  if (xr != g_set.xr_seen) {
    g_set.xr_seen = xr;
    interp_reset_history();
  }
  return g_glr.ready && g_set.enabled && !xr && !g_set.paused.load(std::memory_order_relaxed) ? 1 : 0;
}

// Returns 0 when the frame was not taken, and 1 when it was captured or recognised as a duplicate.
int32_t interp_capture_frame(uint32_t read_fbo, int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear,
                             int32_t aspect, int32_t wide, int32_t display_x, int32_t display_y, int32_t dirty) {
  if (!g_set.enabled) return 0;
  const int32_t xr = openxr_active();
  if (xr != g_set.xr_seen) {
    g_set.xr_seen = xr;
    interp_reset_history();
  }
  if (w <= 0 || h <= 0 || read_fbo == 0 || xr || g_set.paused.load(std::memory_order_relaxed)) return 0;

  const int32_t s = g_glr.internal_scale > 1 ? g_glr.internal_scale : 1;
  const int32_t src_w = w * s, src_h = h * s;
  int32_t W = src_w, H = src_h;
  present_fit_size(&W, &H, aspect);
  // The source size is compared as well, because two different sources can be fitted to the same
  // stored size.
  const bool changed = W != g_hist.W || H != g_hist.H || src_w != g_hist.src_w || src_h != g_hist.src_h ||
                       wide != g_hist.wide || aspect != g_hist.aspect;
  if (g_set.flip_aware) {
    const bool fresh =
        blend_params_changed(changed, g_hist.fill == 0, dirty, display_x, display_y, g_hist.last_x, g_hist.last_y);
    g_hist.last_x = display_x;
    g_hist.last_y = display_y;
    // Runs for duplicates too: they store no picture, but the weight range still has to move on
    // for the next interval.
    flip_cadence_step(&g_hist.flip, fresh ? 1 : 0, &g_hist.w_start, &g_hist.w_end);
    if (!fresh) {
      ++g_hist.duplicates;
      return 1;
    }
    // Sets are chosen for fresh flips only, so the other capture mode does not pick any.
    choose_pass_set(display_x, display_y, wide, W, H);
  } else {
    g_hist.w_start = 0.0;
    g_hist.w_end = 1.0;
  }
  if (changed) {
    // The new storage below has undefined contents, so the old frames must no longer count as
    // filled.
    g_hist.fill = 0;
    g_hist.W = W;
    g_hist.H = H;
    g_hist.src_w = src_w;
    g_hist.src_h = src_h;
    g_hist.wide = wide;
    g_hist.aspect = aspect;
    g_hist.cur = g_hist.prev = 0;
    for (int i = 0; i < 3; ++i) {
      glBindTexture(GL_TEXTURE_2D, history_tex(i));
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // Overwrites the older picture: the first capture goes to slot 0, the second to 1, the third to
  // 0 again, and so on. The newest one stays intact as the next previous frame.
  const int32_t slot = g_hist.fill == 0 ? 0 : (g_hist.fill == 1 ? (g_hist.cur ^ 1) : g_hist.prev);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo);
  // At equal size a direct copy is enough; otherwise a blit through capture_fbo does the scaling.
  if (W == src_w && H == src_h) {
    glBindTexture(GL_TEXTURE_2D, history_tex(slot));
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x * s, y * s, src_w, src_h);
    glBindTexture(GL_TEXTURE_2D, 0);
  } else {
    if (!g_hist.capture_fbo) glGenFramebuffers(1, &g_hist.capture_fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_hist.capture_fbo);
    // Attached anew for each capture because the target slot alternates.
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, history_tex(slot), 0);
    glDisable(GL_SCISSOR_TEST);
    glBlitFramebuffer(x * s, y * s, x * s + src_w, y * s + src_h, 0, 0, W, H, GL_COLOR_BUFFER_BIT,
                      linear ? GL_LINEAR : GL_NEAREST);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  // After the first capture prev and cur are both 0, so a service at that point blends the one
  // picture with itself.
  if (g_hist.fill != 0) {
    g_hist.prev = g_hist.cur;
    g_hist.fill = 2;
  } else {
    g_hist.fill = 1;
  }
  g_hist.cur = slot;
  g_hist.linear = linear;
  ++g_hist.captures;
  return 1;
}

// Sizes below 2, negative ones included, become 1, so the texture has valid dimensions.
void last_frame_target_alloc(int32_t w, int32_t h) {
  if (w < 2) w = 1;
  if (h < 2) h = 1;
  if (!g_last.tex) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    g_last.tex = tex;
  }
  if (!g_last.fbo) {
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    g_last.fbo = fbo;
  }
  // An unchanged size keeps the storage and its contents; a new size loses the old picture.
  if (g_last.w == w && g_last.h == h) return;
  glBindTexture(GL_TEXTURE_2D, g_last.tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, g_last.fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g_last.tex, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  g_last.w = w;
  g_last.h = h;
}

LastFrameTarget& last_frame_target() {
  return g_last;
}

void interp_keep_last_frame(uint32_t read_fbo, int32_t x, int32_t y, int32_t w, int32_t h, int32_t aspect,
                            int32_t linear) {
  if (w <= 0 || h <= 0 || read_fbo == 0 || !g_glr.ready) return;
  const int32_t s = g_glr.internal_scale > 1 ? g_glr.internal_scale : 1;
  int32_t W = w * s, H = h * s;
  present_fit_size(&W, &H, aspect);
  last_frame_target_alloc(W, H);
  // Linear filtering is used only if the fit changed the size; a 1:1 copy stays exact with
  // nearest.
  const bool resized = W != w * s || H != h * s;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_last.fbo);
  glBlitFramebuffer(x * s, y * s, (x + w) * s, (y + h) * s, 0, 0, g_last.w, g_last.h, GL_COLOR_BUFFER_BIT,
                    linear && resized ? GL_LINEAR : GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  g_last.state = 2;
  g_last.aspect = aspect;
  g_last.linear = linear;
}

// Returns 0 when no set can supply this moment, and interp_service then falls back to the captured
// frames.
int32_t interp_present_pass_frame(uint64_t now) {
  if (g_hist.current_set < 0) return 0;
  PassFrameSet& set = g_pass_frame_sets[g_hist.current_set];
  // The set must match the view now in the history, so one rendered for an earlier size or wide
  // target is not shown.
  if (!set.valid || !set.promoted || !(set.present_period > 0.0) || set.wide != g_hist.wide ||
      set.capture_w != g_hist.W || set.capture_h != g_hist.H)
    return 0;
  // The position within the set's period: with a start of 1,000,000, a period of 400,000 and now
  // at 1,100,000 it is 0.25.
  const double phase = (static_cast<double>(now) - set.present_start) / set.present_period;
  int32_t lower = 0, upper = 0;
  double weight = 0.0;
  if (!phase_bracket(set.alpha_q16, set.image_count, phase, g_set.hold ? 1 : 0, &lower, &upper, &weight)) {
    // No image brackets this phase, so the set is retired for good and later presents skip it
    // early.
    set.valid = 0;
    ++g_hist.expired_sets;
    return 0;
  }
  if (!present_blend(set.texture[lower], set.texture[upper], static_cast<float>(weight), g_set.adaptive ? 1 : 0))
    return 0;
  ++g_hist.pass_presents;
  if (lower != upper) ++g_hist.mixed_presents;
  // Allows 1/64 of a period past the end before a present counts as late.
  if (phase > 1.015625) ++g_hist.late_presents;
  return 1;
}

void interp_service() {
  const uint64_t f = freq_ticks();
  // Has to precede promote_pass_set, which reads the interval it sets up. When it fails, nothing
  // is shown or promoted.
  if (!cadence_configure_weighted(&g_hist.cadence, now_ticks(), f, g_set.guest_hz, g_set.present_hz, g_hist.w_start,
                                  g_hist.w_end))
    return;
  ++g_hist.services;
  promote_pass_set(f);
  uint64_t t = 0;
  float a = 0.0f;
  while (cadence_next_present(&g_hist.cadence, now_ticks(), &t, &a)) {
    if (f) wait_until(t, f);
    latency_mark_phase(2);
    // swaps counts successful history blends; a pass frame ends the condition early and is counted
    // in pass_presents. In hold mode weight 1 shows the newest capture unmixed.
    if (!interp_present_pass_frame(t) &&
        present_blend(history_tex(g_hist.prev), history_tex(g_hist.cur), g_set.hold ? 1.0f : a, g_set.adaptive ? 1 : 0))
      ++g_hist.swaps;
    latency_mark_phase(3);
  }
  const uint64_t end = cadence_end_time(&g_hist.cadence);
  // Waits out the rest of the interval after the last present, so the caller returns at the
  // interval's end.
  if (f && end) wait_until(end, f);
  log_cadence(now_ticks(), f);
}

// Reading also clears, so each call covers the time since the one before. A null argument discards
// that value.
void interp_take_spare(int32_t* services, uint64_t* spare_ticks) {
  if (services) *services = g_hist.services;
  if (spare_ticks) *spare_ticks = g_hist.spare_ticks;
  g_hist.services = 0;
  g_hist.spare_ticks = 0;
}

InterpHistoryView interp_history_view() {
  InterpHistoryView v{};
  v.fill = g_hist.fill;
  v.capture_w = g_hist.W;
  v.capture_h = g_hist.H;
  v.source_w = g_hist.src_w;
  v.source_h = g_hist.src_h;
  v.current = g_hist.cur;
  v.previous = g_hist.prev;
  v.aspect = g_hist.aspect;
  v.linear = g_hist.linear;
  v.weight_start = g_hist.w_start;
  v.weight_end = g_hist.w_end;
  v.captures = g_hist.captures;
  v.duplicates = g_hist.duplicates;
  v.swaps = g_hist.swaps;
  v.services = g_hist.services;
  return v;
}

void interp_cadence_view(PresentCadence* out, double* guest_hz) {
  if (out) *out = g_hist.cadence;
  if (guest_hz) *guest_hz = g_set.guest_hz;
}

// Shows pass frames that are already due, without waiting, and returns how many.
int32_t interp_service_pass_presents() {
  const uint64_t f = freq_ticks();
  if (!f || !(g_set.guest_hz > 0.0)) return 0;
  const double interval = static_cast<double>(f) / g_set.guest_hz;
  int32_t shown = 0;
  for (;;) {
    uint64_t t = 0;
    // Looks one guest interval beyond the current end, so presents stay available while the next
    // frame is late.
    if (!cadence_service_presents(&g_hist.cadence, now_ticks(), g_hist.cadence.interval_end + interval, &t)) break;
    latency_mark_phase(2);
    const int32_t ok = interp_present_pass_frame(t);
    latency_mark_phase(3);
    // Leaving before cadence_skip keeps this present in the cadence, since nothing was shown for
    // it.
    if (!ok) break;
    cadence_skip(&g_hist.cadence);
    ++g_hist.early_presents;
    ++shown;
  }
  return shown;
}

InterpPassSetCounts interp_pass_set_counts() {
  return InterpPassSetCounts{g_hist.promotions,   g_hist.pass_presents, g_hist.mixed_presents, g_hist.dropped_sets,
                             g_hist.expired_sets, g_hist.late_presents, g_hist.early_presents, g_hist.dumps};
}

// A null function restores the host clock. With a replacement clock of frequency 0, interp_service
// does not wait and interp_service_pass_presents returns 0.
void interp_set_clock(uint64_t (*now)(), uint64_t frequency) {
  g_clock_now = now;
  g_clock_freq = frequency;
}

// Makes no GL calls, so it needs no current context. The entries of g_pass_frame_sets are left as
// they are.
void interp_reset_for_tests() {
  g_set.enabled = false;
  g_set.host_hz = g_set.present_hz = g_set.guest_hz = 0.0;
  g_set.adaptive = g_set.hold = g_set.flip_aware = g_set.diag = false;
  g_set.paused.store(false);
  g_set.xr_seen = 0;
  g_hist = History{};
  g_last = LastFrameTarget{};
  g_clock_now = nullptr;
  g_clock_freq = 0;
}
