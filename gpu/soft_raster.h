#pragma once
// The software rasterizer: the "software" renderer backend. It draws into the
// bound VRAM image at native resolution and, in the same call, into the
// high-resolution copy (internal scale 2..4) and the bound widescreen target.
#include <cstdint>

#include "gpu/backend.h"

const RendererBackendOps* soft_backend_ops();

void soft_init(uint16_t* vram);
void soft_set_scale(int n);
int soft_get_scale();
int soft_texture_filter(int mode);
int soft_get_texture_filter();
void soft_set_semi_transparency(int enabled, int mode);
void soft_set_mask_bits(int set, int check);
void soft_set_texture_window(uint32_t raw);
void soft_set_texture_modulation(int r, int g, int b, int raw);
void soft_set_precise_vertices(int enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void soft_set_perspective_w(int enable, float w0, float w1, float w2);
void soft_fill(int x, int y, int w, int h, uint16_t colour);
void soft_copy(int sx, int sy, int dx, int dy, int w, int h);
void soft_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);
void soft_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2);
void soft_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                                 int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page);
void soft_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                        uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                        uint16_t clut_y, uint16_t page, int raw);
void soft_draw_flat_rect(int x, int y, int w, int h, uint16_t c);
void soft_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y, uint16_t page);
void soft_draw_textured_rect_stretched(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t page);
void soft_draw_line(int x0, int y0, int x1, int y1, uint16_t c);
void soft_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int soft_render_display(uint32_t* dst, int pitch, int x, int y, int w, int h);
int soft_render_display_hires(uint32_t* dst, int pitch, int x, int y, int w, int h);
void soft_poke(int x, int y, uint16_t value);
uint16_t soft_vram_read(int x, int y);
void soft_upload(int x, int y, int w, int h, const uint16_t* pixels);
void soft_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);
void soft_set_draw_area(int left, int top, int right, int bottom);
void soft_get_draw_area(int* left, int* top, int* right, int* bottom);
void soft_set_draw_offset(int x, int y);
void soft_set_native_wide(int width, int margin);
void soft_set_wide_view(int enabled, int x_offset, int left_clip, int right_margin);
void* soft_bind_wide_target(int display_x);
void soft_unbind_wide_target();
void soft_wide_fill(int display_x, int y, int h, uint16_t colour);
void soft_wide_fill_margins(int display_x, int y, int h, uint16_t colour, int sides);
int soft_render_wide_display(uint32_t* dst, int pitch, int display_x, int y, int h);
int soft_wide_dump_full(uint32_t* dst, int capacity, int* out_w, int* out_h, int display_x);

// Used by the OpenGL renderer, which keeps this rasterizer as its CPU copy.
void soft_set_vram(uint16_t* vram);
int soft_set_shadow_mode(int on);
int soft_shadow_mode();

// Helpers with their own behaviour, exposed for the renderer and tests.
uint16_t soft_blend(uint16_t back, uint16_t front, int mode);
uint16_t soft_fetch_texel(int u, int v, uint16_t page, uint16_t clut_x, uint16_t clut_y);
uint16_t soft_bilinear_texel(float u, float v, uint16_t page, uint16_t clut_x, uint16_t clut_y);
// Count of triangles drawn with perspective weights.
uint32_t soft_perspective_count();
// The high-resolution copy (null at scale 1) and the current texel limits.
const uint16_t* soft_hires_pixels();
TexelBox soft_texel_limits();
