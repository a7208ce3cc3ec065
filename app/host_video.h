#pragma once
// Start-up's video stages: the renderer choice, the internal resolution and
// picture options with their report lines, and the guest video standard with
// its pacing.
#include <cstdint>
#include <filesystem>
#include <string>

struct SDL_Window;
struct StartupRun;

// Start-up video state the later stages and the front end read.
extern int32_t g_resolution_lines_env;      // PSX_INTERNAL_RESOLUTION in lines, 0 unset
extern int32_t g_internal_scale_requested;  // the scale asked for, before the backend's clamp
extern uint8_t g_hires_target_allowed;
extern uint8_t g_netplay_sim, g_netplay_dual_raster;
extern int32_t g_dynres_env;            // PSX_DYNRES: -1 unset, 0 off, 1 on
extern int32_t g_dynres_min_lines_env;  // PSX_DYNRES_MIN in lines, 0 unset
extern int32_t g_present_thread_slots;  // PSX_PRESENT_THREAD_SLOTS, 3 by default
extern int32_t g_render_thread_frames;  // PSX_RENDER_THREAD_FRAMES, 2 by default
extern uint8_t g_widescreen;            // the display aspect is wider than 4:3

// "native", "720p", ... "display" (any case) or the digits of 2..8640 lines;
// false when not understood.
bool parse_resolution_name(const char* text, int32_t* lines);
// "2", "2.5x", "1.2345" -> thousandths 1000..4000; 0 when not understood.
int32_t parse_supersample(const char* text);
// The preset label of exactly these lines, or null.
const char* resolution_preset_label(int32_t lines);
// The integer internal scale for a requested line count (-1 match display).
int32_t render_scale_for_lines(int32_t lines, int32_t reference, int32_t display_height, int32_t cap,
                               int32_t supersample_milli);
// The requested lines: the environment's, else a mod's, else the configuration's.
int32_t requested_resolution_lines();
// Applies the scale rule to g_internal_scale; no request leaves it unchanged.
void render_scale_update(int32_t display_height);
// The display's mode height in pixels times its density; 0 when unknown.
int32_t host_display_height_px(SDL_Window* window);

// Stage: renderer choice and backend selection; false ends start-up with 1.
bool startup_renderer_choice(bool netplay);
// Stage: internal resolution, supersampling, picture options, PGXP,
// widescreen and colour-model lines.
void startup_video_options(bool netplay);
// Stage: the disc region sets the video standard, then the guest pacing.
void startup_video_standard(const std::filesystem::path& disc, const std::string& expected_serial);

// Re-paces the host when the guest video standard changed; the first step of
// every host frame.
void guest_pacing_update();
