#pragma once
// Post-processing on the OpenGL side: the four effect slots and their
// settings, and the runner that draws the enabled effects over the presented
// image before the swap.
#include <cstdint>

#include "gl/gl_internal.h"
#include "gl/pfx.h"

// The slots in their fixed order.
enum PostSlot { POST_SLOT_BLOOM = 0, POST_SLOT_USER = 1, POST_SLOT_FXAA = 2, POST_SLOT_FXAA_HQ = 3 };

// The GL objects of one pass; zero until built.
struct PfxPassGl {
  GLuint program;
  GLint loc_rcp, loc_size, loc_org, loc_uv_rect;
  GLint loc_input[PFX_MAX_INPUTS];
  GLint loc_uniform[PFX_MAX_UNIFORMS];
  GLuint tex, fbo;
  int32_t tex_w, tex_h;
  GLuint down_tex, down_fbo;
  int32_t down_w, down_h;
};

struct PostEffectSlot {
  PfxEffect fx;
  int32_t loaded;
  int32_t failed;
  PfxPassGl gl[PFX_MAX_PASSES];
};

// The scene the presented image came from, for the bloom mask; written by the
// present paths while the mask is needed, cleared by every pfx_run.
struct PostMaskEye {
  GLuint renderbuffer;  // depth-stencil of the scene target, 0 none
  int32_t width, height;
  int32_t x0, y0, x1, y1;
};
struct PostMaskSource {
  int32_t captured;
  PostMaskEye eye0;
  int32_t eye1_present;
  PostMaskEye eye1;
  float eye1_start, eye1_end;  // eye 1's range in the image, fractions of its width
};
PostMaskSource& post_mask_source();

struct BloomDebugInfo {
  float strength, threshold;
  uint64_t runs;
  uint64_t timed;
  double us_mean;
  uint64_t gen_timed;
  double gen_us_mean;
  uint64_t reused;
};

// ---- settings ----
int pfx_load_effect(int slot);
bool post_shader_active();
float bloom_strength();
void bloom_debug(float strength, float threshold, double time, BloomDebugInfo* out);
// Whether primitives must be tagged for the bloom mask.
bool post_mask_needed();
const PostEffectSlot& post_effect_slot(int slot);
// The anti-aliasing runs counted by pfx_run.
uint64_t post_aa_stats();

// ---- runner ----
// Runs the enabled effects over the image rectangle (window pixels, origin at
// the bottom left). `mask_available` is false on the blended path and for
// generated frames; `real_frame` is false only for generated frames.
void pfx_run(bool mask_available, bool real_frame, int32_t x, int32_t y, int32_t w, int32_t h);
// format -1 R8, 1 RGBA16F, else RGBA8.
void pfx_texture_alloc(GLuint* tex, int32_t w, int32_t h, int32_t format, int32_t nearest);
void pfx_eye_mask_build(int eye, GLuint renderbuffer, int32_t width, int32_t height, const int32_t rect[4]);
// Flushes the high-resolution tiles, then blits a region with nearest
// filtering; both framebuffer bindings end at 0.
void gl_blit_region(GLuint read_fbo, GLuint draw_fbo, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w,
                    int32_t h, GLbitfield mask);
// Reads the render-pass region (x, y, w, h in VRAM pixels) of the main VRAM
// target (RGBA bytes, at its scale s) and of the 1x raw surface (red integer
// shorts), after flushing the high-resolution tiles. A buffer smaller than
// s x s x w x h x 4 (colour) or w x h x 2 (raw) bytes is replaced by one that
// fits, its capacity set to the new size, or to 0 with the buffer null when
// it cannot be had; with either buffer missing nothing is read.
void gl_read_region(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t** colour, size_t* colour_capacity,
                    uint8_t** raw, size_t* raw_capacity);
// The framebuffer of the cached native-wide target at display x, else 0.
GLuint gl_wide_target_find(int32_t display_x);

// Shared by the slot settings and the runner.
PostEffectSlot& post_slot_mut(int slot);
float post_bloom_threshold();
bool post_user_named();
// Add n to a counter and answer its total.
uint64_t post_bloom_runs_add(uint64_t n);
uint64_t post_reused_passes_add(uint64_t n);
void post_slots_reset();
// Deletes the slots' GL objects (programs, targets) and forgets their names;
// the settings stay.
void post_slots_release_gl();
// Deletes every GL object of post-processing and forgets its names, keeping
// the settings: the renderer calls it before its context goes, so a later
// context never draws into names that now belong to someone else.
void postfx_release_gl();

// Forgets every slot, setting and GL name (tests; a new context).
void postfx_reset_for_tests();
