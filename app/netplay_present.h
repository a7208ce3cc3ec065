#pragma once
// The netplay present: during a match the software rasterizer's VRAM is
// authoritative, and frames are shown either by dual raster (OpenGL draws the
// same commands at the internal scale, never read back) or through the SDL 2D
// renderer with a streaming texture.
#include <cstddef>
#include <cstdint>

struct SDL_Renderer;
struct SDL_Window;

extern uint8_t g_netplay_sw_configured, g_netplay_scale_pinned, g_netplay_sw_forced;

// Chooses and configures the netplay present (called once when a match starts).
void netplay_sw_present_init();
// Dual raster is in force: the host front end presents with OpenGL.
bool netplay_sw_present_ready();
// Makes sure the SDL renderer, the streaming texture and the staging pixels
// exist; 0 ready, -1 failure (reported; the caller retries on a later frame).
// Only on the software route: it creates a 2D renderer on the window.
int netplay_sw_present_prepare();

// The sizes prepare asks for.
// Logical width of `lines` at the display aspect; 640 for an aspect without
// a positive result (a height of 0 included).
int32_t netplay_present_logical_width(uint32_t aspect_w, uint32_t aspect_h, int32_t lines);
// The scale k of the texture (the user scale unless held at 1) and of the
// staging buffer (at most 4).
int32_t netplay_present_texture_scale(int32_t user_scale, bool at_1x);
int32_t netplay_present_staging_scale(int32_t user_scale, bool at_1x);
inline size_t netplay_present_staging_pixels(int32_t k) {
  return static_cast<size_t>(k) * static_cast<size_t>(k) * 368640u;
}

// The SDL calls prepare makes; tests script them. Null restores SDL's.
struct NetplayPresentOps {
  SDL_Renderer* (*create_renderer)(SDL_Window* window);
  bool (*set_vsync)(SDL_Renderer* renderer, int vsync);
};
void netplay_present_ops_set(const NetplayPresentOps* ops);
// Forgets the configured, pinned and forced flags (tests).
void netplay_present_reset();
