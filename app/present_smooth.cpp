// Small presentation steps of the per-frame work: the 60 FPS smoothing that
// blends the first new image after a repeated one, the black start of a
// 24-bit movie, and the netplay operations around presentation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/host_pacing.h"
#include "app/host_services.h"
#include "app/host_window.h"
#include "app/present_pixels.h"
#include "app/runtime_shutdown.h"
#include "app/startup_settings.h"
#include "devices/mdec.h"
#include "gl/present.h"
#include "gpu/gpu.h"
#include "gpu/ws_engine.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "state/netplay.h"

// Frames of a 24-bit movie still to be shown black. It is set in this file and counted down by
// present_rows_24bit.
int32_t g_fmv_blank_countdown = 0;

namespace {

// The last unblended image with its sampled hash. dup_seen records that this image has come at
// least twice in a row, and told limits the console message to one until smooth60_reset.
struct Smooth60 {
  std::vector<uint32_t> cache;
  uint32_t w = 0, h = 0;
  uint64_t hash = 0;
  bool valid = false, dup_seen = false, told = false;
};
Smooth60 g_s60;

// Hashes every step-th pixel, so step must not be zero. Unequal hashes prove a change, but equal
// ones prove nothing about the skipped pixels, which is why the caller confirms with memcmp.
uint64_t sample_hash(const uint32_t* px, size_t n, size_t step) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (size_t i = 0; i < n; i += step) {
    h ^= px[i];
    h *= 0x100000001B3ull;
  }
  return (h ^ n) * 0x100000001B3ull;
}

// Sums the absolute differences of the three colour channels, giving 0 to 765, and ignores alpha.
int32_t channel_diff(uint32_t a, uint32_t b) {
  int32_t d = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const int32_t x = static_cast<int32_t>((a >> shift) & 0xFF) - static_cast<int32_t>((b >> shift) & 0xFF);
    d += x < 0 ? -x : x;
  }
  return d;
}

void cache_store(const uint32_t* px, size_t n, uint32_t w, uint32_t h, uint64_t hash) {
  g_s60.cache.assign(px, px + n);
  g_s60.w = w;
  g_s60.h = h;
  g_s60.hash = hash;
  g_s60.valid = true;
}

// FMV start blanking.
uint8_t g_fmv_blank_armed = 1;
int32_t g_fmv_recent = 0;

// Netplay present state.
uint64_t g_last_live_present = 0, g_last_catchup_report = 0;
uint32_t g_last_reported_tick = 0;
uint32_t g_gaps[128];
uint32_t g_gap_count = 0;
uint64_t g_gap_prev = 0;

}  // namespace

void smooth60_forget() {
  g_s60.valid = false;
}

void smooth60_reset() {
  g_s60 = Smooth60{};
  g_fmv_blank_countdown = 0;
  g_fmv_blank_armed = 1;
  g_fmv_recent = 0;
}

// Blends in place the first new image that follows a repeated one, which softens the step of a
// game running at half rate. Images that change every frame are only cached, and so stay sharp.
void smooth60_step(uint32_t* px, int32_t width, int32_t height, int32_t active) {
  if (!active || !px || !g_video_smooth_60fps || width <= 0 || height <= 0) {
    g_s60.valid = false;
    return;
  }
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  const size_t n = static_cast<size_t>(w) * h;
  // Aims at about 4096 samples: 320x240 has 76800 pixels, so the step is 18. Small images use 1.
  const size_t step = n / 4096 > 0 ? n / 4096 : 1;
  const uint64_t hash = sample_hash(px, n, step);
  if (!g_s60.valid || static_cast<size_t>(g_s60.w) * g_s60.h != n) {
    cache_store(px, n, w, h, hash);
    g_s60.dup_seen = false;
    return;
  }
  uint32_t* old = g_s60.cache.data();
  if (hash == g_s60.hash && std::memcmp(px, old, n * sizeof *px) == 0) {
    g_s60.dup_seen = true;
    return;
  }
  if (!g_s60.dup_seen) {
    cache_store(px, n, w, h, hash);
    return;
  }
  // The first new image after a repeated one.
  uint64_t samples = 0, sum = 0, strong = 0;
  for (size_t i = 0; i < n; i += step) {
    const int32_t d = channel_diff(px[i], old[i]);
    ++samples;
    sum += static_cast<uint64_t>(d);
    strong += d > 320 ? 1 : 0;
  }
  g_s60.dup_seen = false;
  // Both ways out below overwrite the cached pixels directly instead of through cache_store, so
  // the hash has to be updated here to stay in step with them.
  g_s60.hash = hash;
  // Treats the change as a scene cut when more than three quarters of the samples differ by over
  // 320 and the mean exceeds 360 of 765. Two unrelated pictures are then not mixed.
  if (strong * 4 > samples * 3 && sum > 360 * samples) {
    std::memcpy(old, px, n * sizeof *px);
    return;
  }
  if (!g_s60.told) {
    g_s60.told = true;
    std::fputs("quillrune: 60 FPS smoothing active (guest timing preserved)\n", stdout);
    std::fflush(stdout);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t cur = px[i];
    px[i] = (((cur >> 1) & 0x7F7F7Fu) + ((old[i] >> 1) & 0x7F7F7Fu)) | 0xFF000000u;
    old[i] = cur;
  }
}

// Starts the two-frame blank when decoder activity begins while armed, then disarms, so short
// pauses within one movie do not blank again.
void fmv_blank_update(int32_t depth24, int recent, int old) {
  if (!depth24) {
    g_fmv_recent = 0;
    g_fmv_blank_countdown = 0;
    g_fmv_blank_armed = 1;
    return;
  }
  // A longer silence of the decoder arms the blank again, so a second movie gets its black start
  // even if the display stayed in 24-bit mode.
  if (!old) g_fmv_blank_armed = 1;
  if (recent && g_fmv_blank_armed && g_fmv_recent == 0) {
    g_fmv_blank_countdown = 2;
    g_fmv_blank_armed = 0;
  }
  g_fmv_recent = recent;
}

void fmv_blank_step(int32_t depth24) {
  if (!depth24) {
    fmv_blank_update(0, 0, 0);
    return;
  }
  fmv_blank_update(1, mdec_active_within(3), mdec_active_within(30));
}

// Rounds to the nearest millisecond and keeps the result within 8 to 33: 16.7 gives 17, 40 gives
// 33, and zero or a negative period gives 8.
uint32_t netplay_timing_interval_ms(double pacer_period_ms) {
  const double v = pacer_period_ms + 0.5;
  const uint32_t ms = v > 0 ? static_cast<uint32_t>(v) : 0;
  return ms < 8 ? 8 : ms > 33 ? 33 : ms;
}

double netplay_timing_step() {
  const uint64_t now = sdl::GetTicks();
  const uint32_t interval = netplay_timing_interval_ms(g_pacing_period_ms);
  if (g_gl_ready) set_interpolation_paused(1);
  // With an interval of 17 a repeat is due once 17 ms have passed. The interval is at least 8, so
  // the subtraction cannot wrap.
  if (g_last_live_present != 0 && now - g_last_live_present <= interval - 1) return 0;
  if (g_gl_ready) {
    if (!present_hold_last()) return 0;
  } else {
    SDL_Renderer* r = host_sdl_renderer();
    if (!r || !host_present_texture()) return 0;
    sdl::SetRenderDrawColor(r, 0, 0, 0, 255);
    sdl::RenderClear(r);
    if (!present_redraw_last(r)) return 0;
    host_overlays_present_sdl(r);
    sdl::RenderPresent(r);
  }
  if (netplay_active()) netplay_present_gap_sample();
  // Zero means no present yet, so a clock reading of 0 is stored as 1.
  g_last_live_present = now ? now : 1;
  return 0;
}

// Answers 1 at most once per 150 ms while more than 24 frames remain. The line itself is printed
// only if the simulated tick has moved since the last one.
int netplay_catchup_report(uint32_t frontier_remaining) {
  const uint64_t now = sdl::GetTicks();
  if (frontier_remaining <= 24) return 0;
  if (g_last_catchup_report != 0 && now - g_last_catchup_report < 150) return 0;
  g_last_catchup_report = now ? now : 1;
  const uint32_t tick = netplay_sim_tick();
  if (tick != g_last_reported_tick) {
    std::fprintf(stderr, "quillrune: rb catchup frontier_rem=%u sim=%u target=%u present=live\n", frontier_remaining,
                 tick, rollback_catchup_target());
    std::fflush(stderr);
    g_last_reported_tick = tick;
  }
  return 1;
}

void netplay_present_gap_sample() {
  if (!netplay_active() || !netplay_timing_enabled()) return;
  const uint64_t now = sdl::GetTicks();
  // When the buffer is full, further gaps are dropped until netplay_present_gaps_take empties it.
  // The previous time still advances, so the first gap after that is measured correctly.
  if (g_gap_prev != 0 && g_gap_count < 128) g_gaps[g_gap_count++] = static_cast<uint32_t>(now - g_gap_prev);
  g_gap_prev = now ? now : 1;
}

// Empties the buffer even if capacity is smaller than the count, so the surplus is lost. A null
// out discards the gaps.
uint32_t netplay_present_gaps_take(uint32_t* out, uint32_t capacity) {
  const uint32_t n = g_gap_count < capacity ? g_gap_count : capacity;
  if (out) std::memcpy(out, g_gaps, n * sizeof *out);
  g_gap_count = 0;
  return n;
}

bool present_crop_query(const GpuDisplayInfo& info, int32_t* x, int32_t* y, int32_t* w, int32_t* h, bool* applies) {
  if (applies) *applies = false;
  if (info.depth24 || info.disabled || info.width == 0 || info.height == 0) return false;
  const bool crop = netplay_crop(x, y, w, h);
  if (applies) *applies = crop;
  return crop;
}

// Answers the local player's half, 0 or 1, or -1 when no split applies.
int32_t present_split_eye() {
  if (!g_netplay_local_viewport_vertical_split || !netplay_active() || !ws_in_local_viewport_state()) return -1;
  const int32_t p = netplay_local_player();
  return p == 0 || p == 1 ? p : -1;
}
