#pragma once
// The frame's presentation: the routes of the per-frame work, the pixel path
// that builds the displayed image on the CPU, and the software present route
// through the SDL 2D renderer with its letterboxing and screenshots.
#include <cstdint>
#include <cstdio>

struct GpuDisplayInfo;
struct SDL_Renderer;
struct SDL_Texture;

// Presents this frame by its route; true when something was presented.
bool present_frame();

// Converts a 24-bit display into the buffer (row stride in pixels); answers
// the pixels written.
int32_t present_rows_24bit(const GpuDisplayInfo* info, uint32_t* buffer, int32_t stride);
// Netplay split view: cuts the image to the local player's half.
int present_split_halve(uint32_t* buffer, int32_t* width, int32_t rows);
// SDL_RenderTexture with integer rectangles (either may be null).
// Draws the last software-presented frame again with its rectangles; false
// when nothing was presented yet.
bool present_redraw_last(SDL_Renderer* renderer);
bool present_render_texture(SDL_Renderer* renderer, SDL_Texture* texture, const int32_t* src, const int32_t* dst);
void present_strip_free();
// The texture was replaced: its scale mode must be set again.
void present_texture_changed();

// The software route's placement of an image of w x h (scale s) in the
// logical space and then on the output; exposed for tests.
struct SoftPresentRects {
  int32_t logical[4];  // x, y, w, h in the logical space
  int32_t output[4];   // x, y, w, h on the output, when fitted directly
  bool fitted;         // the output size was known
};
SoftPresentRects soft_present_place(int32_t display_h, int32_t scale, bool fit_43, int32_t logical_width,
                                    uint32_t aspect_w, uint32_t aspect_h, int32_t output_w, int32_t output_h);

// Slow-present bookkeeping of the vsync stall fallback: one present that took ms.
void present_vsync_stall_note(uint64_t ms, SDL_Renderer* renderer);
uint32_t present_vsync_stall_count();

// Tests: forget the pixel path's per-run state.
void present_pixels_state_reset();
