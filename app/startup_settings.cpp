/*
 * Defines the start-up globals and overlays one set of user choices on them. Every copy from
 * UserSettings is guarded by its has_ flag, so an absent key leaves whatever the defaults or an
 * earlier stage put there. Nothing is returned: the result is the state of the globals. Later
 * writes win, so the order of the steps in startup_apply_user_values is the precedence between
 * sources. The writes are plain and unsynchronised, so the call has to finish before another
 * thread reads these values.
 */
#include "app/startup_settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

int32_t g_pad_slots = 2;
int32_t g_internal_scale = 1;
int32_t g_video_depth24_trailing_margin = 8;
int32_t g_resolution_lines_config = 0;
int32_t g_resolution_reference_lines = 240;
int32_t g_video_dynamic_resolution = 0;
int32_t g_video_dynamic_resolution_min = 720;
int32_t g_video_window_width = 0;
uint8_t g_video_antialiasing = 1;
int32_t g_aa_mode = 0;
float g_video_bloom = 0.0f;
std::string g_video_post_shader;
int32_t g_supersample_milli = 1000;
int32_t g_texture_filter = 0;
int32_t g_video_fmv_filter = 0;
int32_t g_video_geometry_correction = 0;
int32_t g_video_perspective_texturing = 0;
int32_t g_video_pgxp_cpu_mode = 0;
float g_video_pgxp_tolerance = 0.5f;
int32_t g_video_pgxp_tolerance_set = 0;
int32_t g_video_pgxp_position_fallback = 1;
int32_t g_video_pgxp_position_fallback_set = 0;
int32_t g_video_pgxp_preserve_projection = 0;
int32_t g_video_pgxp_mod_only = 0;
int32_t g_video_pgxp_depth_buffer = 0;
int32_t g_video_fmv_chroma_smoothing = 0;
int32_t g_video_texture_lod = 0;
int32_t g_video_anisotropic_filtering = 1;
int32_t g_video_accurate_blending = 1;
int32_t g_video_dithering = 1;
int32_t g_video_pgxp_color_correction = 0;
int32_t g_video_pgxp_seam = 0;
float g_video_pgxp_depth_threshold = 4096.0f;
int32_t g_renderer_kind = 1;
int32_t g_video_crt_filter = 0;
uint8_t g_video_scanlines = 0;
float g_scanline_strength = 0.5f;
int32_t g_video_frame_generation_method = 0;
int32_t g_fmv_skip_total_table = 0;
int32_t g_fmv_skip_movie_id = 0;
int32_t g_fmv_skip_end_total = 3;
int32_t g_fmv_skip_no_xa = 0;
int32_t g_fmv_skip_no_xa_hold = 4;
uint8_t g_audio_spu_hq = 0;
uint8_t g_gl_force_cpu_present = 0;
uint8_t g_turbo_audio_sink_flag = 0;
uint8_t g_openbios_choice = 1;
int32_t g_turbo_audio_sink_enabled = 0;
uint32_t g_nw_sprite_anchor_addr = 0;
uint8_t g_nw_hud_sprt_squash = 0;
uint8_t g_nw_auto_ui_proportional = 0;
int32_t g_nw_native_wide = 1;
int32_t g_netplay_local_viewport_vertical_split = 0;
int32_t g_netplay_local_viewport_aspect = 0;
int32_t g_netplay_local_viewport_projection = 0;
int32_t g_netplay_content_negotiation = 0;
// Value-initialised: the flags and numbers start at 0 and the string starts empty.
NetplayContentRequirement g_netplay_content_requirement{};
int32_t g_video_fullscreen = 0;
int32_t g_audio_frequency = 44100;  // the settings may choose another
int32_t g_rewind_enabled = 0;
int32_t g_rewind_depth = 0;
int32_t g_rewind_interval = 0;
int32_t g_pad_anti_deadzone = 0;

double g_video_fov_scale = 1.0;
// The first three pad defaults and the toggle's 0 are repeated as fallbacks in
// startup_apply_user_values; change both places together, or a rejected value will give a
// different key than an absent one.
int32_t g_hotkey_rewind = 1272;
int32_t g_hotkey_save_state_menu = 2040;
int32_t g_hotkey_fast_forward = 1528;
int32_t g_hotkey_fast_forward_toggle = 0;
int32_t g_fmv_auto_skip = 0;
int32_t g_turbo_loads = 0;
int32_t g_load_accel_multiplier = 0;
int32_t g_load_accel_release_frames = 6;
int32_t g_video_frame_interpolation = 0;
int32_t g_video_frame_interpolation_fps = 0;
// The clamp in startup_apply_user_values compares against 4 and 3 and restores them as literals,
// not through these initial values.
int32_t g_video_aspect_w = 4;
int32_t g_video_aspect_h = 3;
int32_t g_video_low_latency_input = 1;
int32_t g_video_vsync = 1;
int32_t g_video_smooth_60fps = 0;
int32_t g_video_render_thread = 0;
int32_t g_video_present_thread = 0;
int32_t g_video_frame_generation = 0;

namespace {

// Shared by the settings value and PSX_GTE_FOV_SCALE so that both obey one range. Zero, negatives,
// NaN and infinities fail, while 8.0 itself passes.
bool fov_in_range(double v) {
  return std::isfinite(v) && v > 0.0 && v <= 8.0;
}

// Decimal integer of a set variable; false when unset.
bool env_int(const char* name, int32_t& out) {
  // When the variable is unset, out keeps its old value, so callers must test the result before
  // using it. Text without a leading number reads as 0, so a variable set to "off" or to nothing
  // still counts as set, with value 0.
  const char* v = std::getenv(name);
  if (!v) return false;
  out = std::atoi(v);
  return true;
}

}  // namespace

int32_t startup_hotkey_value(int32_t value, int32_t dflt) {
  // The edges matter: 26 and 111 are kept, 27 and 112 give dflt, 1000 gives dflt and 1001 is kept.
  // Negative values also give dflt. 0 is passed through as a value of its own, not treated as
  // missing.
  if (value == 0 || (value >= 1 && value <= 26) || (value >= 100 && value <= 111) || value > 1000) return value;
  return dflt;
}

void startup_apply_user_values(const UserSettings& s) {
  // A supersampling factor also clears the line count set earlier, for example by the game
  // configuration. This must come before the internal_resolution line: when both keys are present,
  // the user's own line count is written after the clear and survives.
  if (s.has_supersampling) {
    g_internal_scale = s.supersampling;
    g_resolution_lines_config = 0;
  }
  if (s.has_internal_resolution) g_resolution_lines_config = s.internal_resolution;
  if (s.has_dynamic_resolution) g_video_dynamic_resolution = s.dynamic_resolution;
  if (s.has_dynamic_resolution_min) g_video_dynamic_resolution_min = s.dynamic_resolution_min;
  if (s.has_window_width) g_video_window_width = s.window_width;
  if (s.has_antialiasing) g_video_antialiasing = s.antialiasing;
  if (s.has_texture_filtering) g_texture_filter = s.texture_filtering;
  if (s.has_fmv_filter) g_video_fmv_filter = s.fmv_filter;
  if (s.has_geometry_correction) g_video_geometry_correction = s.geometry_correction;
  if (s.has_perspective_texturing) g_video_perspective_texturing = s.perspective_texturing;
  if (s.has_crt_filter) g_video_crt_filter = s.crt_filter;
  if (s.has_scanlines) g_video_scanlines = s.scanlines;
  if (s.has_scanline_strength) g_scanline_strength = static_cast<float>(s.scanline_strength);
  if (s.has_auto_skip_fmv) g_fmv_auto_skip = s.auto_skip_fmv;
  // The key is only reported, never copied, so g_turbo_loads can be non-zero further down only if
  // something else set it.
  if (s.has_turbo_loads && s.turbo_loads)
    std::printf(
        "quillrune: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast Loading "
        "(host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
  if (s.has_fullscreen) g_video_fullscreen = s.fullscreen;
  // Stored even though the clamp below may undo it, because the clamp's message prints the
  // requested ratio from these globals.
  if (s.has_aspect_ratio) {
    g_video_aspect_w = s.aspect_w;
    g_video_aspect_h = s.aspect_h;
  }
  if (s.has_frequency) g_audio_frequency = s.frequency;
  if (s.has_spu_hq) g_audio_spu_hq = s.spu_hq;
  if (s.has_rewind) g_rewind_enabled = s.rewind;
  if (s.has_rewind_depth) g_rewind_depth = s.rewind_depth;
  if (s.has_rewind_interval) g_rewind_interval = s.rewind_interval;
  if (s.has_fov_scale) {
    // A value out of range is reported and leaves the scale as it was; it is not clamped to the
    // nearest limit.
    if (fov_in_range(s.fov_scale))
      g_video_fov_scale = s.fov_scale;
    else
      std::fprintf(stderr, "quillrune: settings.toml [video] fov_scale %g ignored (must be > 0 and <= 8)\n",
                   s.fov_scale);
  }
  // Read after settings.toml, so a valid variable wins; a rejected one leaves the scale chosen so
  // far.
  if (const char* text = std::getenv("PSX_GTE_FOV_SCALE")) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const double v = std::strtod(text, &end);
    // end equals text when no number was found, which also covers an empty variable.
    bool ok = end != text && errno != ERANGE;
    // Only white space may follow the number: "1.5 " is accepted and "1.5x" is refused. The cast
    // is needed because isspace is undefined for negative char values.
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
  // Both values are 0 after this block, whichever of them was set. It has to run before the
  // environment is read, or PSX_FRAME_INTERPOLATION and its rate would be wiped too.
  if (g_video_frame_interpolation || g_video_frame_interpolation_fps) {
    std::printf("quillrune: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
    g_video_frame_interpolation = 0;
    g_video_frame_interpolation_fps = 0;
  }
  // Only the legacy settings.toml value is mod-owned: the game's own
  // game.toml asks for the aspect its widescreen tables were written for, and
  // clamping that one too would leave those tables (and the widescreen line
  // of the video options) unreachable.
  if (s.has_aspect_ratio && (g_video_aspect_w != 4 || g_video_aspect_h != 3)) {
    std::printf("quillrune: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n", g_video_aspect_w,
                g_video_aspect_h);
    g_video_aspect_w = 4;
    g_video_aspect_h = 3;
  }

  // One scratch variable serves all the reads below; each use follows a successful env_int, so a
  // value left by the previous read is never applied.
  int32_t v = 0;
  if (env_int("PSX_LOW_LATENCY_INPUT", v)) g_video_low_latency_input = v != 0;
  // Kept as the integer given, unlike the switches around it, which reduce any non-zero number to
  // 1.
  if (env_int("PSX_VSYNC", v)) g_video_vsync = v;
  if (env_int("PSX_SMOOTH_60FPS", v)) g_video_smooth_60fps = v != 0;
  if (env_int("PSX_FRAME_INTERPOLATION", v)) g_video_frame_interpolation = v != 0;
  // A rate from 1 to 89 or below 0 is ignored without a message: 60 leaves the 0 from the clearing
  // step, while 120 is stored.
  if (env_int("PSX_FRAME_INTERPOLATION_FPS", v) && (v == 0 || v >= 90)) g_video_frame_interpolation_fps = v;
}
