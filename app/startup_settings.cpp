#include "app/startup_settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

double g_video_fov_scale = 1.0;
int32_t g_hotkey_rewind = 1272;
int32_t g_hotkey_save_state_menu = 2040;
int32_t g_hotkey_fast_forward = 1528;
int32_t g_hotkey_fast_forward_toggle = 0;
int32_t g_fmv_auto_skip = 0;
int32_t g_turbo_loads = 0;
int32_t g_video_frame_interpolation = 0;
int32_t g_video_frame_interpolation_fps = 0;
int32_t g_video_aspect_w = 4;
int32_t g_video_aspect_h = 3;
int32_t g_video_low_latency_input = 1;
int32_t g_video_vsync = 1;
int32_t g_video_smooth_60fps = 0;
int32_t g_video_render_thread = 0;
int32_t g_video_present_thread = 0;
int32_t g_video_frame_generation = 0;

namespace {

bool fov_in_range(double v) {
  return std::isfinite(v) && v > 0.0 && v <= 8.0;
}

// Decimal integer of a set variable; false when unset.
bool env_int(const char* name, int32_t& out) {
  const char* v = std::getenv(name);
  if (!v) return false;
  out = std::atoi(v);
  return true;
}

}  // namespace

int32_t startup_hotkey_value(int32_t value, int32_t dflt) {
  if (value == 0 || (value >= 1 && value <= 26) || (value >= 100 && value <= 111) || value > 1000) return value;
  return dflt;
}

void startup_apply_user_values(const UserSettings& s) {
  if (s.has_auto_skip_fmv) g_fmv_auto_skip = s.auto_skip_fmv;
  if (s.has_turbo_loads && s.turbo_loads)
    std::printf(
        "quillrune: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast Loading "
        "(host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
  if (s.has_aspect_ratio) {
    g_video_aspect_w = s.aspect_w;
    g_video_aspect_h = s.aspect_h;
  }
  if (s.has_fov_scale) {
    if (fov_in_range(s.fov_scale))
      g_video_fov_scale = s.fov_scale;
    else
      std::fprintf(stderr, "quillrune: settings.toml [video] fov_scale %g ignored (must be > 0 and <= 8)\n",
                   s.fov_scale);
  }
  if (const char* text = std::getenv("PSX_GTE_FOV_SCALE")) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    bool ok = end != text && errno != ERANGE;
    for (const char* p = end; ok && *p; ++p) ok = std::isspace(static_cast<unsigned char>(*p)) != 0;
    if (ok && fov_in_range(v))
      g_video_fov_scale = v;
    else
      std::fprintf(stderr, "quillrune: PSX_GTE_FOV_SCALE=\"%s\" ignored (must be a number > 0 and <= 8)\n", text);
  }
  if (s.has_rewind_pad) g_hotkey_rewind = startup_hotkey_value(s.rewind_pad, 1272);
  if (s.has_save_state_menu_pad) g_hotkey_save_state_menu = startup_hotkey_value(s.save_state_menu_pad, 2040);
  if (s.has_fast_forward_pad) g_hotkey_fast_forward = startup_hotkey_value(s.fast_forward_pad, 1528);
  if (s.has_fast_forward_toggle_pad) g_hotkey_fast_forward_toggle = startup_hotkey_value(s.fast_forward_toggle_pad, 0);

  if (s.has_low_latency_input) g_video_low_latency_input = s.low_latency_input;
  if (s.has_render_thread) g_video_render_thread = s.render_thread;
  if (s.has_present_thread) g_video_present_thread = s.present_thread;
  if (s.has_frame_generation) g_video_frame_generation = s.frame_generation;
  if (s.has_vsync) g_video_vsync = s.vsync;
  if (s.has_frame_interpolation) g_video_frame_interpolation = s.frame_interpolation;
  if (s.has_frame_interpolation_fps) g_video_frame_interpolation_fps = s.frame_interpolation_fps;

  // Values that mods own now: the legacy settings are cleared with a note.
  if (g_fmv_auto_skip) {
    std::printf("quillrune: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
    g_fmv_auto_skip = 0;
  }
  if (g_turbo_loads) {
    std::printf("quillrune: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
    g_turbo_loads = 0;
  }
  if (g_video_frame_interpolation || g_video_frame_interpolation_fps) {
    std::printf("quillrune: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
    g_video_frame_interpolation = 0;
    g_video_frame_interpolation_fps = 0;
  }
  if (g_video_aspect_w != 4 || g_video_aspect_h != 3) {
    std::printf("quillrune: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n", g_video_aspect_w,
                g_video_aspect_h);
    g_video_aspect_w = 4;
    g_video_aspect_h = 3;
  }

  int32_t v = 0;
  if (env_int("PSX_LOW_LATENCY_INPUT", v)) g_video_low_latency_input = v != 0;
  if (env_int("PSX_VSYNC", v)) g_video_vsync = v;
  if (env_int("PSX_SMOOTH_60FPS", v)) g_video_smooth_60fps = v != 0;
  if (env_int("PSX_FRAME_INTERPOLATION", v)) g_video_frame_interpolation = v != 0;
  if (env_int("PSX_FRAME_INTERPOLATION_FPS", v) && (v == 0 || v >= 90)) g_video_frame_interpolation_fps = v;
}
