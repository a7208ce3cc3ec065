/*
 * Separates GPU command decoding from rasterizing, so that a software, OpenGL or Vulkan renderer
 * can be swapped at run time. A kind is chosen through the selection functions, which obtain the
 * tables above the software one from registered providers, so registration has to come before
 * selection. After that the GPU calls the wrappers, whose names and parameters follow the table
 * slots. Drawing state such as mask bits, draw area, draw offset and dithering travels in calls of
 * its own and is not repeated with each primitive, so it must reach the backend before the
 * primitives that depend on it.
 */
#pragma once
// The renderer backend interface: one table of drawing and VRAM operations in a
// fixed slot order, and the wrappers through which the GPU calls the active one.
#include <cstdint>

// The texel range a textured primitive samples.
struct TexelBox {
  int32_t umin, vmin, umax, vmax;
};

// 44 pointer-sized entries: the name, then slots 1..43. Slots marked optional may
// be null; the others must be present in every instance.
struct RendererBackendOps {
  // The name occupies index 0, which puts slot n at byte offset n * sizeof(void*). With 8-byte
  // pointers, slot 43 lies at offset 344.
  const char* name;
  // gpu_reset calls this on each reset, not just at power-on, so an implementation must accept
  // repeated calls with the same 1024x512 array, whose contents may have been kept.
  void (*init)(uint16_t* vram);                                  // 1
  void (*set_scale)(int n);                                      // 2
  int (*get_scale)();                                            // 3
  int (*texture_filter)(int mode);                               // 4
  int (*get_texture_filter)();                                   // 5
  // The polyline code passes the blend mode as the two-bit draw mode field, so it ranges from 0 to
  // 3 and is sent even when enabled is 0.
  void (*set_semi_transparency)(int enabled, int mode);          // 6
  // With set, written pixels get bit 15. With check, pixels whose bit 15 is already set stay as
  // they are.
  void (*set_mask_bits)(int set, int check);                     // 7
  // Receives the low 20 bits of the E2 command word, still packed.
  void (*set_texture_window)(uint32_t raw);                      // 8
  void (*set_texture_modulation)(int r, int g, int b, int raw);  // 9
  void (*set_precise_vertices)(int enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                               int32_t y2);                                                // 10 optional
  void (*set_perspective_w)(int enable, float w0, float w1, float w2);                     // 11 optional
  void (*set_dither)(int enable);                                                          // 12 optional
  // From the GP0 fill, x and w arrive as multiples of 16. A width or height of 0 means nothing to
  // fill, unlike the transfers, where 0 selects the full size. The right edge can pass the end of
  // VRAM: x 1008 with w 32 runs 16 pixels beyond it.
  void (*fill)(int x, int y, int w, int h, uint16_t colour);                               // 13
  // Origins arrive within 1024x512 and sizes as 1..1024 by 1..512, but their sum is not limited. A
  // source at x 1000 with width 64 crosses the right edge by 40 pixels, so wrapping is left to the
  // implementation.
  void (*copy)(int sx, int sy, int dx, int dy, int w, int h);                              // 14
  void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);  // 15
  void (*draw_shaded_triangle)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                               uint16_t c2);  // 16
  void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                                 int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page);  // 17
  // The vertex colours are 32-bit here and 16-bit in slot 16, and raw comes with the call. Slot 17
  // has no colour arguments at all, so a modulation colour can reach it just through slot 9.
  void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                        uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                        uint16_t clut_y, uint16_t page, int raw);  // 18
  void (*draw_flat_rect)(int x, int y, int w, int h, uint16_t c);                  // 19
  void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                             uint16_t page);  // 20
  void (*draw_textured_rect_stretched)(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t page);                       // 21
  // Polyline endpoints arrive with the draw offset already added, so applying the offset of slot
  // 32 to them again would shift the line.
  void (*draw_line)(int x0, int y0, int x1, int y1, uint16_t c);                              // 22
  void (*draw_shaded_line)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);         // 23
  int (*render_display)(uint32_t* dst, int pitch, int x, int y, int w, int h);                // 24
  int (*render_display_hires)(uint32_t* dst, int pitch, int x, int y, int w, int h);          // 25
  void (*poke)(int x, int y, uint16_t value);                                                 // 26
  // Returns the whole halfword including bit 15, which the mask check of CPU-to-VRAM transfers
  // tests. It runs once for each pixel in those checks and in VRAM-to-CPU reads, so its cost
  // counts.
  uint16_t (*vram_read)(int x, int y);                                                        // 27
  // The rows are packed with w pixels each and no gap between them. The GPU passes a static
  // staging buffer that the next transfer overwrites, so the pixels must be consumed or copied
  // before returning. Mask bits have been applied by then, and x + w may exceed 1024.
  void (*upload)(int x, int y, int w, int h, const uint16_t* pixels);                         // 28
  void (*vram_transfer_out)(int x, int y, int w, int h, uint16_t* dst);                       // 29
  // Called after each of the two corner commands, so between them a new top left is paired with
  // the previous bottom right. An implementation has to cope with a right or bottom edge that lies
  // before the left or top.
  void (*set_draw_area)(int left, int top, int right, int bottom);                            // 30
  void (*get_draw_area)(int* left, int* top, int* right, int* bottom);                        // 31
  // Signed values from -1024 to 1023, already extended from the 11-bit command fields.
  void (*set_draw_offset)(int x, int y);                                                      // 32
  void (*set_native_wide)(int width, int margin);                                             // 33 optional
  void (*set_wide_view)(int enabled, int x_offset, int left_clip, int right_margin);          // 34 optional
  void* (*bind_wide_target)(int display_x);                                                   // 35 optional
  void (*unbind_wide_target)();                                                               // 36 optional
  // The GP0 fill calls this when its x equals a recently displayed start or the left edge of the
  // split layout, so display_x identifies the picture being cleared.
  void (*wide_fill)(int display_x, int y, int h, uint16_t colour);                            // 37 optional
  void (*wide_fill_margins)(int display_x, int y, int h, uint16_t colour, int sides);         // 38 optional
  int (*render_wide_display)(uint32_t* dst, int pitch, int display_x, int y, int h);          // 39 optional
  int (*wide_dump_full)(uint32_t* dst, int capacity, int* out_w, int* out_h, int display_x);  // 40 optional
  void (*set_vertex_depth)(int enable, float z0, float z1, float z2);                         // 41 optional
  void (*texture_track)(int kind, int a, int b, int c, int d, int e, int f);                  // 42 optional
  void (*hd_upload)(int flag);                                                                // 43 optional
};
// Catches a slot that was added or removed, but not two slots that changed places. Tables filled
// by position would then call the wrong function, and without a compile error where the signatures
// match.
static_assert(sizeof(RendererBackendOps) == 44 * sizeof(void*), "name plus 43 slots");

// The selection functions take the kind as a plain int, so these numeric values are part of their
// contract.
enum BackendKind { BACKEND_SOFTWARE = 0, BACKEND_OPENGL = 1, BACKEND_VULKAN = 2 };

// ---- selection ----
// The table of a renderer above the GPU (BACKEND_OPENGL or BACKEND_VULKAN),
// asked for at every selection; a kind with no provider, or whose provider
// answers null, is unavailable and selection falls back to software.
using RendererTableProvider = const RendererBackendOps* (*)();
void backend_register_provider(int kind, RendererTableProvider provider);
void backend_select(int kind);
int backend_kind();
void backend_refresh_gl_table();
const RendererBackendOps* backend_active_table();
// Makes a table active with a kind without the selection messages (tests; the
// netplay presentation path switches tables the same way).
void backend_set_active_table(const RendererBackendOps* ops, int kind);

// ---- wrappers ----
void backend_init(uint16_t* vram);
// The wrappers repeat the parameter lists of their slots, so a changed signature has to be changed
// in both places and in each table.
void backend_set_scale(int n);
int backend_get_scale();
int backend_set_texture_filter(int mode);
int backend_get_texture_filter();
void backend_set_semi_transparency(int enabled, int mode);
void backend_set_mask_bits(int set, int check);
void backend_set_texture_window(uint32_t raw);
void backend_set_texture_modulation(int r, int g, int b, int raw);
void backend_set_precise_vertices(int enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void backend_set_perspective_w(int enable, float w0, float w1, float w2);
void backend_set_dither(int enable);
void backend_fill(int x, int y, int w, int h, uint16_t colour);
void backend_copy(int sx, int sy, int dx, int dy, int w, int h);
void backend_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);
void backend_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                                  uint16_t c2);
void backend_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                    int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page);
void backend_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                           uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                           uint16_t clut_y, uint16_t page, int raw);
void backend_draw_flat_rect(int x, int y, int w, int h, uint16_t c);
void backend_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                                uint16_t page);
void backend_draw_textured_rect_stretched(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                          uint16_t clut_y, uint16_t page);
void backend_draw_line(int x0, int y0, int x1, int y1, uint16_t c);
void backend_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int backend_render_display(uint32_t* dst, int pitch, int x, int y, int w, int h);
int backend_render_display_hires(uint32_t* dst, int pitch, int x, int y, int w, int h);
void backend_poke(int x, int y, uint16_t value);
uint16_t backend_vram_read(int x, int y);
void backend_upload(int x, int y, int w, int h, const uint16_t* pixels);
void backend_restore_upload(int x, int y, int w, int h, const uint16_t* pixels);
// Has no slot of its own. The GPU calls it as a CPU-to-VRAM transfer starts, before the first
// pixel arrives, with the size already normalized so that 0 has become 1024 or 512.
void backend_hd_upload_begin(int x, int y, int w, int h);
// The GPU passes 0 when GP1(01) abandons a running CPU-to-VRAM transfer, since such a transfer
// does not get as far as its upload.
void backend_set_hd_upload(int flag);
void backend_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);
void backend_set_draw_area(int left, int top, int right, int bottom);
void backend_get_draw_area(int* left, int* top, int* right, int* bottom);
void backend_set_draw_offset(int x, int y);
void backend_set_native_wide(int width, int margin);
void backend_set_wide_view(int enabled, int x_offset, int left_clip, int right_margin);
void* backend_bind_wide_target(int display_x);
void backend_unbind_wide_target();
void backend_wide_fill(int display_x, int y, int h, uint16_t colour);
void backend_wide_fill_margins(int display_x, int y, int h, uint16_t colour, int sides);
int backend_render_wide_display(uint32_t* dst, int pitch, int display_x, int y, int h);
int backend_wide_dump_full(uint32_t* dst, int capacity, int* out_w, int* out_h, int display_x);
bool backend_has_wide_display();
void backend_set_vertex_depth(int enable, float z0, float z1, float z2);

// Shadow of the perspective flag for the next triangle (read by texture dumping).
int backend_perspective_active();

// Texel-limit rule: the box a primitive samples.
TexelBox texel_box_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                            int v2, bool perspective);
TexelBox texel_box_rect(int u0, int v0, int u1, int v1);
