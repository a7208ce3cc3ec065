// The mod host settings API and the mod-owned requests start-up applies.
#include "app/mod_host_settings.h"

#include <cstdio>

#include "app/host_access.h"
#include "app/host_window.h"
#include "app/startup_settings.h"
#include "mods/mod_startup.h"

namespace {

// Requests checked and held here until start-up applies them. Several setters below write their
// global settings directly instead.
ModHostRequests g_requests;
// Static, because controller_policy_set receives the address of an element and not a local that
// would end with the call.
ControllerPolicy g_policy[2] = {};

// Requires at least 4:3, compared by cross-multiplying: 4:3 gives 12 >= 12 and passes, 5:4 gives
// 15 >= 16 and fails. The range tests come first, so the products can't overflow.
bool aspect_ok(uint32_t w, uint32_t h) {
  return w >= 1 && w <= 99 && h >= 1 && h <= 99 && w * 3 >= h * 4;
}

}  // namespace

int mod_native_vblank_fixed() {
  return g_requests.native_vblank ? 1 : 0;
}

const ModHostRequests& mod_host_requests() {
  return g_requests;
}

// Forgets only the held requests. Globals already written by the setters and the controller
// policies stay as they are.
void mod_host_requests_reset() {
  g_requests = ModHostRequests{};
}

int mod_host_set_fixed_aspect(uint32_t width, uint32_t height) {
  return display_aspect_set(width, height, 0);
}

// Both values 0 mean no upper limit. A single 0 is refused, because aspect_ok wants at least 1 on
// both sides.
int mod_host_set_adaptive_aspect(uint32_t max_width, uint32_t max_height) {
  const bool unlimited = max_width == 0 && max_height == 0;
  if (!unlimited && !aspect_ok(max_width, max_height)) {
    std::fprintf(stderr, "quillrune: mod rejected invalid adaptive display aspect %u:%u\n", max_width, max_height);
    return 0;
  }
  display_aspect_adaptive_set(true, max_width, max_height);
  const int w = static_cast<int>(display_aspect_width()), h = static_cast<int>(display_aspect_height());
  if (unlimited)
    std::printf("quillrune: mod selected adaptive display aspect (initial %d:%d, fit to window, no upper aspect limit)\n",
                w, h);
  else
    std::printf("quillrune: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n", w, h,
                max_width, max_height);
  return 1;
}

// Rate 0 means uncapped and is stored as a frame time of 0.0, so native_vblank is what tells a
// request from none. A refused rate leaves an earlier request in place.
int mod_host_set_native_vblank_rate(uint32_t rate) {
  if (rate != 0 && (rate < 60 || rate > 1000)) {
    std::fprintf(stderr, "quillrune: mod rejected invalid native VBlank rate %u FPS\n", rate);
    return 0;
  }
  g_requests.native_vblank = true;
  g_requests.native_frame_ms = rate == 0 ? 0.0 : 1000.0 / rate;
  // Above 60 the display sync is switched off; at exactly 60 it keeps its setting. A rate of 120
  // gives 1000 / 120 = 8.3333 ms a frame.
  if (rate == 0 || rate > 60) g_video_vsync = 0;
  if (rate == 0)
    std::printf("quillrune: mod selected uncapped native guest VBlank pacing\n");
  else
    std::printf("quillrune: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", rate,
                g_requests.native_frame_ms);
  return 1;
}

// Takes effect at once through the globals, and also overrides the renderer choice and display
// sync. Rate 0 means following the display's refresh.
int mod_host_set_interpolated_fps(uint32_t rate) {
  if (rate != 0 && (rate < 60 || rate > 1000)) {
    std::fprintf(stderr, "quillrune: mod rejected invalid interpolated frame rate %u FPS\n", rate);
    return 0;
  }
  g_renderer_kind = 1;
  g_video_vsync = 0;
  g_video_frame_interpolation = 1;
  g_video_frame_interpolation_fps = static_cast<int32_t>(rate);
  if (rate == 0)
    std::printf(
        "quillrune: mod selected display-refresh presentation-only temporal blending; guest timing remains stock (no "
        "motion vectors)\n");
  else
    std::printf(
        "quillrune: mod selected presentation-only temporal blending at %u presents/s; guest timing remains stock (no "
        "motion vectors)\n",
        rate);
  return 1;
}

int mod_host_set_interpolation_blend(uint32_t blend) {
  static const char* kNames[] = {"linear crossfade", "motion-adaptive clarity",
                                 "hold (render passes supply in-between frames)"};
  // The bound must match the length of kNames, which blend indexes below.
  if (blend > 2) {
    std::fprintf(stderr, "quillrune: mod rejected invalid frame-interpolation blend %u\n", blend);
    return 0;
  }
  g_interp_blend_mode = static_cast<int32_t>(blend);
  std::printf("quillrune: frame-interpolation blend = %s\n", kNames[blend]);
  return 1;
}

// Source 0 takes every guest VBlank and 1 only the guest's frame flips. Higher values are refused
// and change nothing.
int mod_host_set_interpolation_source(uint32_t source) {
  if (source > 1) {
    std::fprintf(stderr, "quillrune: mod rejected invalid frame-interpolation source %u\n", source);
    return 0;
  }
  g_interp_source = static_cast<int32_t>(source);
  std::printf("quillrune: frame-interpolation source = %s\n", source ? "guest frame flips" : "every guest VBlank");
  return 1;
}

int mod_host_set_auto_skip_fmv(uint32_t value) {
  if (value > 1) {
    std::fprintf(stderr, "quillrune: mod rejected invalid auto-skip-FMV value %d\n", static_cast<int>(value));
    return 0;
  }
  g_fmv_auto_skip = static_cast<int32_t>(value);
  std::printf("quillrune: mod %s automatic FMV skipping\n", value ? "enabled" : "disabled");
  return 1;
}

// Refuses only a null or empty path; the file itself isn't opened here. Accepting one also sets
// the renderer kind, whatever was chosen before.
int mod_host_set_bezel_artwork(const char* path) {
  if (!path || !*path) {
    std::fprintf(stderr, "quillrune: mod rejected empty bezel artwork path\n");
    return 0;
  }
  g_video_bezel = path;
  g_renderer_kind = 1;
  std::printf("quillrune: mod selected bezel artwork %s\n", path);
  return 1;
}

// Only stores the request; mod_host_apply_load_acceleration turns it into settings. A multiplier
// of 0 is valid and means uncapped.
int mod_host_set_load_acceleration(uint32_t multiplier, uint32_t release_frames) {
  if (multiplier > 1024 || release_frames > 60) {
    std::fprintf(stderr, "quillrune: mod rejected load acceleration (multiplier %u, release frames %u)\n", multiplier,
                 release_frames);
    return 0;
  }
  g_requests.load_multiplier = static_cast<int32_t>(multiplier);
  g_requests.load_release_frames = static_cast<int32_t>(release_frames);
  return 1;
}

// Divisor 0 selects instant mode and needs a budget of 1 to 256. With a divisor of 1 to 1024 the
// budget is ignored and stored as -1: (4, 50) stores 4 and -1, (0, 50) stores 0 and 50, and (0, 0)
// is refused.
int mod_host_set_disc_speed(uint32_t divisor, uint32_t instant_budget) {
  const bool ok = (divisor >= 1 && divisor <= 1024) || (divisor == 0 && instant_budget >= 1 && instant_budget <= 256);
  if (!ok) {
    std::fprintf(stderr, "quillrune: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor,
                 instant_budget);
    return 0;
  }
  g_requests.disc_divisor = static_cast<int32_t>(divisor);
  g_requests.disc_instant_budget = divisor == 0 ? static_cast<int32_t>(instant_budget) : -1;
  return 1;
}

// Players count from 0 here, unlike the keybind functions, and index the request array directly.
int mod_host_set_controller_mode(uint32_t player, uint32_t mode) {
  if (player > 1 || (mode != 1 && mode != 2)) {
    std::fprintf(stderr, "quillrune: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
    return 0;
  }
  g_requests.controller_mode[player] = static_cast<int32_t>(mode);
  return 1;
}

int mod_host_set_controller_presentation(uint32_t player, ControllerPolicyFn callback, uint32_t initial_mode,
                                         int32_t flag) {
  if (!callback || player > 1 || (initial_mode != 1 && initial_mode != 2)) {
    std::fprintf(stderr, "quillrune: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                 player, initial_mode);
    return 0;
  }
  // Stored before the call, since controller_policy_set gets a pointer to this slot. Any nonzero
  // flag becomes 1.
  g_policy[player] = ControllerPolicy{callback, initial_mode, flag != 0 ? 1 : 0};
  return controller_policy_set(player, &g_policy[player]) ? 1 : 0;
}

void mod_host_apply_load_acceleration() {
  // A negative multiplier stands for no request, because 0 already means uncapped. The load
  // settings then stay untouched.
  if (g_requests.load_multiplier < 0) return;
  g_turbo_loads = 1;
  g_load_accel_multiplier = g_requests.load_multiplier;
  g_load_accel_release_frames = g_requests.load_release_frames;
  // Audio of a guest running several times faster would play as noise.
  g_turbo_audio_sink_enabled = g_requests.load_multiplier >= 2 ? 1 : 0;
  if (g_requests.load_multiplier > 0)
    std::printf("quillrune: mod selected %dx load acceleration (%d release frames)\n", g_requests.load_multiplier,
                g_requests.load_release_frames);
  else
    std::printf("quillrune: mod selected uncapped load acceleration (%d release frames)\n",
                g_requests.load_release_frames);
}
