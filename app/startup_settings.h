#pragma once
// Start-up settings: process-wide values with static defaults that game.toml
// sets, settings.toml and the environment override, and the later stages and
// the front end read.
#include <cstdint>

#include "config/settings.h"

extern double g_video_fov_scale;
extern int32_t g_hotkey_rewind, g_hotkey_save_state_menu, g_hotkey_fast_forward, g_hotkey_fast_forward_toggle;
extern int32_t g_fmv_auto_skip;
extern int32_t g_pad_anti_deadzone;
extern int32_t g_turbo_loads;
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
