#pragma once
// What the presenter's files share: the settings every path reads, the GL
// present ring entry, the drawing helpers built on the present program, the
// output fit and the present thread's renderer side.
#include "gl/log_entries.h"
#include <atomic>
#include <cstdint>

#include "gl/gl_internal.h"

// ---- settings (file scope of the presenter) ----
struct PresentSettings {
  int32_t chroma;       // chroma smoothing of 24-bit frames requested
  int32_t depth24;      // the current CPU present is a 24-bit frame
  uint32_t fmv_filter;  // 0 nearest, 1 bilinear, 2 sharp bilinear, 3 bicubic
  int32_t aspect_w, aspect_h;
  int32_t scanlines;
  float scanline_strength;
  float gamma;
  GLuint bezel_tex;
};
extern PresentSettings g_pset;
// The swap interval last requested and a counter raised by every request; the
// present thread reads both at each swap.
extern std::atomic<int32_t> g_swap_interval, g_swap_generation;
// Back to the start-up values (tests; the bezel texture is forgotten, not deleted).
void present_settings_reset();

// One entry of the GL present ring (4,096 kept).

// The probe line, the post-processing chain of paths 0, 1 and 4 and the ring.
void present_probe_log(int path, int sx, int sy, int sw, int sh, int ix, int iy, int iw, int ih);
uint64_t gl_present_ring_count();
void gl_present_ring_entry(uint32_t slot, void* out36);
// Forgets the probe memory and empties the ring (tests).
void present_probe_forget();

// ---- output fit ----
struct PresentRect {
  int32_t x, y, w, h;
};
// The output-fit rule for a drawable and an aspect, with the output-aspect
// override and fill screen read now.
PresentRect present_fit_rect_in(int dw, int dh, int aspect_w, int aspect_h);
// The drawable size in pixels (zeros without a window).
void present_drawable(int* w, int* h);

// The scene's depth-stencil buffer behind the image just drawn, for the
// post-processing mask: eye 0 from a scene target (the main surface, a
// high-resolution window or a wide target) and the displayed rectangle in
// source units of a texture of tex_w x tex_h units; recorded only while the
// mask is needed.
void present_note_depth_source(GLuint target, GLuint colour, float tex_w, float tex_h, int32_t x, int32_t y, int32_t w,
                               int32_t h);
// Eye 1: the centre of a wide frame, placed between margin / wide_width and
// (w + margin) / wide_width of the image.
void present_note_wide_centre_depth(GLuint target, GLuint colour, float tex_w, float tex_h, int32_t x, int32_t y,
                                    int32_t w, int32_t h, int32_t margin, int32_t wide_width);

// ---- drawing helpers ----
// A scaled source much larger than its viewport is area-resolved.
bool present_source_downscales(int scale, float sw, float sh, int vw, int vh);
void present_draw_source(GLuint tex, float tex_w, float tex_h, float sx, float sy, float sw, float sh, int linear,
                         int vx, int vy, int vw, int vh, int top_first, int apply_gamma, int scale);
void present_draw_bezel(int win_w, int win_h, int x, int y, int w, int h);
void present_draw_overlay(const uint32_t* pixels, int img_w, int img_h, int w, int h, int x, int y_top, int win_w,
                          int win_h);
// Mixes two held frames into the viewport with the blend program (unit 0 the
// previous frame, unit 1 the current one); scanlines when `lines` is above 0.
void present_draw_blend(GLuint previous, GLuint current, int linear, float alpha, int mode, int vx, int vy, int vw,
                        int vh, float lines, float line_scale);
// The uniform locations of the present program, looked up on first use.
struct PresentUniforms {
  GLuint program;
  GLint tex, uv_rect, tex_size, sharp_scale, sharp, gamma, chroma, scanline, strength, lines, scale;
};
// The full program (filters, chroma) or, with `plain`, the one that only
// samples; with `bare` too, the one without the gamma and scanline step.
const PresentUniforms& present_uniforms(bool plain = false, bool bare = false);
// True when the gamma step leaves every colour as it is.
inline bool present_gamma_is_identity(float gamma) {
  return !(gamma > 0.0f) || gamma == 1.0f;
}
// Sets the present program's scanline uniforms: on when `lines` and `scale` make sense.
void present_set_scanlines(const PresentUniforms& u, int on, float lines, float scale);
// Deletes the overlay texture (renderer shutdown).
void present_programs_release();

// ---- present thread, renderer side ----
bool present_thread_in_use();
GLuint present_slot_target();
// Copies the bound read framebuffer (a slot) onto the bound draw framebuffer
// (the window): stretched linearly after a black clear when the sizes differ.
void present_slot_blit(int slot_w, int slot_h, int win_w, int win_h);
// Queues the current slot with a fence and continues in the next one.
void present_thread_swap_slot();
