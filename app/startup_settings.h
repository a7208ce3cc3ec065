#pragma once
// Start-up settings: process-wide values with static defaults that game.toml
// sets, settings.toml and the environment override, and the later stages and
// the front end read.
#include <cstdint>
#include <string>

#include "config/settings.h"

// Values the game configuration sets (defaults as the program starts).
extern int32_t g_pad_slots;
extern int32_t g_internal_scale, g_video_depth24_trailing_margin, g_resolution_lines_config,
    g_resolution_reference_lines, g_video_dynamic_resolution, g_video_dynamic_resolution_min, g_video_window_width;
extern uint8_t g_video_antialiasing;
extern int32_t g_aa_mode;
extern float g_video_bloom;
extern std::string g_video_post_shader;
extern int32_t g_supersample_milli, g_texture_filter, g_video_fmv_filter, g_video_geometry_correction,
    g_video_perspective_texturing, g_video_pgxp_cpu_mode;
extern float g_video_pgxp_tolerance;
extern int32_t g_video_pgxp_tolerance_set, g_video_pgxp_position_fallback, g_video_pgxp_position_fallback_set,
    g_video_pgxp_preserve_projection, g_video_pgxp_mod_only, g_video_pgxp_depth_buffer, g_video_fmv_chroma_smoothing,
    g_video_texture_lod, g_video_anisotropic_filtering, g_video_accurate_blending, g_video_dithering,
    g_video_pgxp_color_correction, g_video_pgxp_seam;
extern float g_video_pgxp_depth_threshold;
extern int32_t g_renderer_kind, g_video_crt_filter;
extern uint8_t g_video_scanlines;
extern float g_scanline_strength;
extern int32_t g_video_frame_generation_method;
extern int32_t g_fmv_skip_total_table, g_fmv_skip_movie_id, g_fmv_skip_end_total, g_fmv_skip_no_xa,
    g_fmv_skip_no_xa_hold;
extern uint8_t g_audio_spu_hq, g_gl_force_cpu_present, g_turbo_audio_sink_flag, g_openbios_choice;
extern int32_t g_turbo_audio_sink_enabled;
extern uint32_t g_nw_sprite_anchor_addr;
extern uint8_t g_nw_hud_sprt_squash, g_nw_auto_ui_proportional;
extern int32_t g_nw_native_wide;
extern int32_t g_netplay_local_viewport_vertical_split, g_netplay_local_viewport_aspect,
    g_netplay_local_viewport_projection, g_netplay_content_negotiation;
struct NetplayContentRequirement {
  uint8_t require_cue;
  uint32_t required_tracks;
  uint8_t has_required_leadout_lba;
  int32_t required_leadout_lba;
  std::string required_disc_fp;
};
extern NetplayContentRequirement g_netplay_content_requirement;

// Values settings.toml sets beside those of the game configuration.
extern int32_t g_video_fullscreen, g_audio_frequency, g_rewind_enabled, g_rewind_depth, g_rewind_interval;

extern double g_video_fov_scale;
extern int32_t g_hotkey_rewind, g_hotkey_save_state_menu, g_hotkey_fast_forward, g_hotkey_fast_forward_toggle;
extern int32_t g_fmv_auto_skip;
extern int32_t g_pad_anti_deadzone;
extern int32_t g_turbo_loads;
// The load acceleration a mod selected: the pace factor while the CD-ROM loads
// (0 off, 1 turbo without a faster pace) and the frames turbo runs on after
// loading stops.
extern int32_t g_load_accel_multiplier, g_load_accel_release_frames;
extern int32_t g_video_frame_interpolation, g_video_frame_interpolation_fps;
extern int32_t g_video_aspect_w, g_video_aspect_h;
extern int32_t g_video_low_latency_input, g_video_vsync, g_video_smooth_60fps;
extern int32_t g_video_render_thread, g_video_present_thread, g_video_frame_generation;

// A [hotkeys] pad value as stored: 0, 1..26, 100..111 and chords above 1000
// are kept; anything else gives the key's default.
int32_t startup_hotkey_value(int32_t value, int32_t dflt);

// The settings.toml video, hotkey and presentation values (only those present),
// the field-of-view scale with PSX_GTE_FOV_SCALE, the values that mods own and
// the environment overrides, in that order.
void startup_apply_user_values(const UserSettings& s);
