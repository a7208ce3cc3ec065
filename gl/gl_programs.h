#pragma once
// The drawing programs of the OpenGL renderer: the GLSL sources, the builder
// that compiles and links them, the vertex formats, and the rendering options
// (texture_lod, accurate_blending, dithering) that feed their uniforms.
#include <cstdint>

#include "gl/gl_internal.h"

using GlProgramKind = GlProgramId;

// GLSL 330 sources of the untextured and textured programs.
struct GlProgramSource {
  const char* name;
  const char* vertex;
  const char* fragment;
};
const GlProgramSource& gl_program_source(bool textured);

// Untextured vertex: position, then colour whose alpha carries the packed code
// (mask bit + 2 x (depth + 65536 x colour-perspective + 131072 x dither)).
struct GlUntexVertex {
  float x, y;
  float r, g, b, a;
};
static_assert(sizeof(GlUntexVertex) == 24, "24-byte untextured vertex");

// Textured vertex: 27 floats in attribute order (locations 0..13).
struct GlTexVertex {
  float x, y;                    // 0
  float u, v;                    // 1
  float r, g, b, a;              // 2
  float tpage_x, tpage_y;        // 3
  float clut_x, clut_y;          // 4
  float depth;                   // 5
  float raw;                     // 6
  float umin, vmin, umax, vmax;  // 7
  float semi;                    // 8
  float q;                       // 9
  float twin;                    // 10
  float hd_x, hd_y, hd_w, hd_h;  // 11
  float hd_mode;                 // 12
  float filter;                  // 13
};
static_assert(sizeof(GlTexVertex) == 108, "108-byte textured vertex");

// Uniform locations of the two drawing programs, looked up on first use.
struct GlDrawUniforms {
  int32_t shift, xoff, xhalf, xscale, xcenter, zbias, dither, accurate, bcls, badd;
  int32_t semipass, semimode, maskset, aniso, vram, palette, hd;
};
const GlDrawUniforms& gl_draw_uniforms(GlProgramKind kind, uint32_t program);

// Rendering options. Before the renderer is ready a setter only stores the
// value; afterwards it flushes the batches and tiles and sets the uniforms.
void texture_lod(int32_t enabled, int32_t anisotropy);
void accurate_blending(int32_t enabled);
void dithering(int32_t mode);
int32_t texture_lod_value();
int32_t texture_lod_max();
int32_t accurate_blending_enabled();
int32_t dithering_enabled();
// True when no vertex of the batch asks for a texture filter, the footprint or
// a replacement image: the plain textured twin draws it to the same pixels.
bool gl_textured_batch_plain(const GlTexVertex* v, int32_t n);
// Makes the plain twin (or the full program) the textured program in use,
// copying the uniform values of the one in use to it; the chosen program is
// left current.
void gl_use_textured_variant(bool plain);
// Pushes the stored options into the given programs (after they are built).
void gl_options_apply(uint32_t untextured_program, uint32_t textured_program);
// Back to the initial values (tests).
void gl_options_reset();
