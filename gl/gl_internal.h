#pragma once
// State and helpers shared by the OpenGL renderer's files: the loaded entry
// points, the renderer state (one instance), the VRAM surfaces, the drawing
// state, the coherence records and the services the drawing side and the
// render thread provide to start-up and coherence.
//
// GL calls are written as ordinary GL calls. The OpenGL 1.1 functions are
// linked from the system GL library; every newer one is a macro over the
// entry-point table that gl_renderer_init loads by name.
#include "gl/log_entries.h"
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstddef>
#include <cstdint>

struct SDL_Window;
struct RendererBackendOps;

// ---------------------------------------------------------------------------
// Entry points, in loading order; the first kGlRequiredEntryPoints must load.

// clang-format off
#define QR_GL_ENTRY_POINTS(X) \
  X(PFNGLCREATESHADERPROC, CreateShader) \
  X(PFNGLSHADERSOURCEPROC, ShaderSource) \
  X(PFNGLCOMPILESHADERPROC, CompileShader) \
  X(PFNGLGETSHADERIVPROC, GetShaderiv) \
  X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog) \
  X(PFNGLDELETESHADERPROC, DeleteShader) \
  X(PFNGLCREATEPROGRAMPROC, CreateProgram) \
  X(PFNGLATTACHSHADERPROC, AttachShader) \
  X(PFNGLLINKPROGRAMPROC, LinkProgram) \
  X(PFNGLGETPROGRAMIVPROC, GetProgramiv) \
  X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog) \
  X(PFNGLUSEPROGRAMPROC, UseProgram) \
  X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation) \
  X(PFNGLUNIFORM1IPROC, Uniform1i) \
  X(PFNGLUNIFORM1FPROC, Uniform1f) \
  X(PFNGLUNIFORM2IPROC, Uniform2i) \
  X(PFNGLUNIFORM4IPROC, Uniform4i) \
  X(PFNGLUNIFORM2FPROC, Uniform2f) \
  X(PFNGLUNIFORM4FPROC, Uniform4f) \
  X(PFNGLUNIFORM3FPROC, Uniform3f) \
  X(PFNGLUNIFORM4FVPROC, Uniform4fv) \
  X(PFNGLBLENDCOLORPROC, BlendColor) \
  X(PFNGLBLENDFUNCSEPARATEPROC, BlendFuncSeparate) \
  X(PFNGLBLENDEQUATIONSEPARATEPROC, BlendEquationSeparate) \
  X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays) \
  X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray) \
  X(PFNGLACTIVETEXTUREPROC, ActiveTexture) \
  X(PFNGLGENBUFFERSPROC, GenBuffers) \
  X(PFNGLDELETEBUFFERSPROC, DeleteBuffers) \
  X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays) \
  X(PFNGLBINDBUFFERPROC, BindBuffer) \
  X(PFNGLBUFFERDATAPROC, BufferData) \
  X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer) \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray) \
  X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, BindFragDataLocationIndexed) \
  X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers) \
  X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer) \
  X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers) \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D) \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus) \
  X(PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer) \
  X(PFNGLGENRENDERBUFFERSPROC, GenRenderbuffers) \
  X(PFNGLDELETERENDERBUFFERSPROC, DeleteRenderbuffers) \
  X(PFNGLBINDRENDERBUFFERPROC, BindRenderbuffer) \
  X(PFNGLRENDERBUFFERSTORAGEPROC, RenderbufferStorage) \
  X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, FramebufferRenderbuffer) \
  X(PFNGLGENQUERIESPROC, GenQueries) \
  X(PFNGLDELETEQUERIESPROC, DeleteQueries) \
  X(PFNGLBEGINQUERYPROC, BeginQuery) \
  X(PFNGLENDQUERYPROC, EndQuery) \
  X(PFNGLGETQUERYOBJECTUI64VPROC, GetQueryObjectui64v) \
  X(PFNGLGETQUERYOBJECTIVPROC, GetQueryObjectiv) \
  X(PFNGLQUERYCOUNTERPROC, QueryCounter) \
  X(PFNGLDELETEPROGRAMPROC, DeleteProgram) \
  X(PFNGLMAPBUFFERPROC, MapBuffer) \
  X(PFNGLUNMAPBUFFERPROC, UnmapBuffer) \
  X(PFNGLFENCESYNCPROC, FenceSync) \
  X(PFNGLWAITSYNCPROC, WaitSync) \
  X(PFNGLDELETESYNCPROC, DeleteSync) \
  X(PFNGLGETUNIFORMIVPROC, GetUniformiv) \
  X(PFNGLGETUNIFORMFVPROC, GetUniformfv)
// clang-format on

inline constexpr int kGlEntryPoints = 61;
inline constexpr int kGlRequiredEntryPoints = 46;

struct GlEntryPoints {
#define QR_GL_MEMBER(type, name) type name;
  QR_GL_ENTRY_POINTS(QR_GL_MEMBER)
#undef QR_GL_MEMBER
};
extern GlEntryPoints g_glep;
// The driver's own glBindFramebuffer; g_glep.BindFramebuffer is the wrapper
// that lets the present thread substitute its slot for framebuffer 0.
extern PFNGLBINDFRAMEBUFFERPROC g_gl_bind_framebuffer_real;

// clang-format off
#define glCreateShader g_glep.CreateShader
#define glShaderSource g_glep.ShaderSource
#define glCompileShader g_glep.CompileShader
#define glGetShaderiv g_glep.GetShaderiv
#define glGetShaderInfoLog g_glep.GetShaderInfoLog
#define glDeleteShader g_glep.DeleteShader
#define glCreateProgram g_glep.CreateProgram
#define glAttachShader g_glep.AttachShader
#define glLinkProgram g_glep.LinkProgram
#define glGetProgramiv g_glep.GetProgramiv
#define glGetProgramInfoLog g_glep.GetProgramInfoLog
#define glUseProgram g_glep.UseProgram
#define glGetUniformLocation g_glep.GetUniformLocation
#define glGetUniformiv g_glep.GetUniformiv
#define glGetUniformfv g_glep.GetUniformfv
#define glUniform1i g_glep.Uniform1i
#define glUniform1f g_glep.Uniform1f
#define glUniform2i g_glep.Uniform2i
#define glUniform4i g_glep.Uniform4i
#define glUniform2f g_glep.Uniform2f
#define glUniform4f g_glep.Uniform4f
#define glUniform3f g_glep.Uniform3f
#define glUniform4fv g_glep.Uniform4fv
#define glBlendColor g_glep.BlendColor
#define glBlendFuncSeparate g_glep.BlendFuncSeparate
#define glBlendEquationSeparate g_glep.BlendEquationSeparate
#define glGenVertexArrays g_glep.GenVertexArrays
#define glBindVertexArray g_glep.BindVertexArray
#define glActiveTexture g_glep.ActiveTexture
#define glGenBuffers g_glep.GenBuffers
#define glDeleteBuffers g_glep.DeleteBuffers
#define glDeleteVertexArrays g_glep.DeleteVertexArrays
#define glBindBuffer g_glep.BindBuffer
#define glBufferData g_glep.BufferData
#define glVertexAttribPointer g_glep.VertexAttribPointer
#define glEnableVertexAttribArray g_glep.EnableVertexAttribArray
#define glBindFragDataLocationIndexed g_glep.BindFragDataLocationIndexed
#define glGenFramebuffers g_glep.GenFramebuffers
#define glBindFramebuffer g_glep.BindFramebuffer
#define glDeleteFramebuffers g_glep.DeleteFramebuffers
#define glFramebufferTexture2D g_glep.FramebufferTexture2D
#define glCheckFramebufferStatus g_glep.CheckFramebufferStatus
#define glBlitFramebuffer g_glep.BlitFramebuffer
#define glGenRenderbuffers g_glep.GenRenderbuffers
#define glDeleteRenderbuffers g_glep.DeleteRenderbuffers
#define glBindRenderbuffer g_glep.BindRenderbuffer
#define glRenderbufferStorage g_glep.RenderbufferStorage
#define glFramebufferRenderbuffer g_glep.FramebufferRenderbuffer
#define glGenQueries g_glep.GenQueries
#define glDeleteQueries g_glep.DeleteQueries
#define glBeginQuery g_glep.BeginQuery
#define glEndQuery g_glep.EndQuery
#define glGetQueryObjectui64v g_glep.GetQueryObjectui64v
#define glGetQueryObjectiv g_glep.GetQueryObjectiv
#define glQueryCounter g_glep.QueryCounter
#define glDeleteProgram g_glep.DeleteProgram
#define glMapBuffer g_glep.MapBuffer
#define glUnmapBuffer g_glep.UnmapBuffer
#define glFenceSync g_glep.FenceSync
#define glWaitSync g_glep.WaitSync
#define glDeleteSync g_glep.DeleteSync
// clang-format on

// ---------------------------------------------------------------------------
// Records

// An inclusive VRAM rectangle, grown by union.
struct DirtyRect {
  int32_t x0, y0, x1, y1, valid;
};

// One entry of the VRAM coherence log (16 bytes).

// Kinds of coherence log entries.
enum CohKind : uint8_t {
  COH_UPLOAD_APPLIED = 1,
  COH_FILL = 2,
  COH_COPY_SRC = 3,
  COH_COPY_DST = 4,
  COH_PRIM = 5,
  COH_TEXTURE_REFRESH = 6,
  COH_READBACK = 7,
  COH_OVERSIZE_PRESENT = 8,
  COH_UPLOAD_COMMAND = 9,
  COH_PEEK = 10,
  COH_DIFF = 11,
};

struct PendingUpload {
  int32_t x0, y0, x1, y1, used;
};
inline constexpr int kMaxPendingUploads = 16;

// The programs gl_renderer_init builds. The two primitive programs' sources
// come from the drawing side (gl_primitive_program_source); the auxiliary
// ones are built here.
enum GlProgramId {
  GLP_PRESENT = 0,
  GLP_PRESENT_BLEND,
  // The present program with only the plain sample: llvmpipe runs every
  // branch of a shader under a mask, so the filters and chroma the main one
  // carries cost each window pixel even when switched off.
  GLP_PRESENT_PLAIN,
  // The plain sample with neither gamma nor scanlines: the step they share is
  // the identity when both are off, and the pow it holds is paid regardless.
  GLP_PRESENT_BARE,
  GLP_UNTEXTURED,
  GLP_TEXTURED,
  GLP_COPY,
  GLP_WIDE_COPY,
  GLP_PACK,
  GLP_TILE_STENCIL,
  GLP_COUNT
};

// A high-resolution window tile (kept by presentation).
struct GlHiresTile {
  int32_t x0, x1;  // VRAM columns, x1 exclusive
  GLuint fbo, tex;
  int32_t scale;
  GLuint rb;  // depth-stencil
};

// A native-wide target slot.
struct GlWideSlot {
  GLuint fbo, tex, rb;
  int32_t display_x;  // -1 when free
  int32_t alloc_scale;
  int32_t band_x0, band_x1, band_y0, band_y1;  // mask-changed band, 1x wide pixels, [x0, x1) x [y0, y1)
  int32_t track0, track1;                      // display tracking for the 4:3 composition
};

// The drawing state the state slots set and the draw cores read.
struct GlDrawState {
  int32_t semi_enabled;
  uint32_t semi_mode;
  uint32_t set_mask;
  uint32_t check_mask;
  int32_t twin_mask_x, twin_mask_y, twin_off_x, twin_off_y;
  int32_t mod_r, mod_g, mod_b;
  int32_t raw_texture;
  int32_t dither;
  int32_t precise_valid;
  float precise_x[3], precise_y[3];
  bool precise_uv_valid;
  int32_t persp_valid;
  float persp_w[3];
  bool depth_valid;
  float depth_z[3];
  bool rect_active;
  bool shaded_active;
};
extern GlDrawState g_gl_draw;

// The renderer's state; one instance.
struct GlRendererState {
  // ---- start-up ----
  SDL_Window* window;
  void* context;  // SDL GL context, null when none
  int32_t swap_interval;
  int32_t requested_scale;
  int32_t internal_scale;   // scale of the displayed image
  int32_t vram_scale;       // scale of the full-VRAM surfaces (s)
  int32_t allocated_scale;  // scale at which the surfaces really exist (0 none)
  int32_t gpu_max_dim;      // 0 unknown
  uint64_t vram_budget;     // bytes, 0 = no budget
  uint32_t clamp_reasons;   // 1 texture limit, 2 memory budget, 4 ceiling
  int32_t alloc_retries;
  uint8_t hires_window;
  int32_t dynres_requested;
  int32_t dynres_ceiling;
  // Every operation tests this first.
  uint8_t ready;

  // ---- programs and vertex arrays ----
  GLuint programs[GLP_COUNT];
  // The textured program (0) and its twin compiled with only the plain texel
  // path (1, 0 when it failed to build). A software rasteriser runs every branch
  // of a shader under a mask, so batches with no filtered or replaced texels
  // draw with the twin; programs[GLP_TEXTURED] is whichever is in use, and it
  // holds the current uniform values (a switch copies them across).
  GLuint textured_variants[2];
  int32_t textured_variant;
  GLuint vao_untextured, vbo_untextured;
  GLuint vao_textured, vbo_textured;
  GLuint vao_vram_pixel, vbo_vram_pixel;
  GLuint vao_empty;
  GLuint present_tex[4];
  float hires_shift;  // u_shift for drawing at the internal scale into the window
  uint8_t* staging;   // 1024 x 512 RGBA8

  // ---- VRAM surfaces ----
  GLuint vram_tex, vram_rb, vram_fbo;  // scaled RGBA8 target with depth-stencil
  GLuint r16_tex, r16_fbo;             // exact 16-bit words
  GLuint color1x_tex;                  // CPU upload staging
  GLuint scratch_tex, scratch_fbo;     // copy/stencil scratch
  int32_t scratch_w, scratch_h;
  uint8_t scratch_warned;
  GLuint hires_tex, hires_fbo;  // the 64 x 64 window target
  int32_t hires_w, hires_h;
  GlHiresTile tiles[4];
  int32_t tile_count;
  int32_t hires_alloc_count;
  uint8_t hires_warned;   // one of the two window failure lines was printed
  int32_t hires_span[2];  // the columns a present last asked a window for
  GLenum last_fbo_status;
  DirtyRect hires_dirty;
  int32_t mask_stencil_current;

  // ---- native-wide ----
  int32_t wide_width, wide_margin;
  int32_t wide_view_enable, wide_view_x, wide_view_left, wide_view_right;
  GLuint wide_bound;
  int32_t wide_bound_display_x;
  uint8_t wide_limit_warned;
  GlWideSlot wide[4];
  double wide_ms;
  uint64_t wide_calls[4];  // bind, fill, margin fill, set
  int32_t wide_target_count;

  // ---- coherence ----
  uint16_t* cpu_vram;  // current CPU image, 512 rows of 1024 words
  PendingUpload pending[kMaxPendingUploads];
  int32_t pending_count;
  DirtyRect stale_texture;
  DirtyRect gpu_dirty;
  int32_t gpu_ahead;
  int32_t direct24;
  DirtyRect region24;
  int32_t hd_mode;
  uint8_t hd_deferred;
  int32_t hd_upload_active;
  int32_t dual_raster;
  uint64_t drawn_tiles[32];
  uint64_t drawn_gen;
  uint64_t present_count, oversize_present_count;
  int32_t last_present_path;
  uint64_t upload_stats[6];
  GLuint upload_pbo;
  CohRingEntry* coh_ring;  // allocated on first use
  uint64_t coh_count;

  // ---- settings of the direct table ----
  int32_t texture_filter;
  int32_t draw_left, draw_top, draw_right, draw_bottom;
  int32_t draw_off_x, draw_off_y;
  int32_t ws_ablate;
  int32_t accurate_blending;
  int32_t anisotropy;
  int32_t texture_window_batching;
  int32_t wide_fast;
  uint64_t prims_all, prims_textured;
};
extern GlRendererState g_glr;

// ---------------------------------------------------------------------------
// Start-up utilities

GLuint gl_build_program(const char* vs, const char* fs, int dual_source);
// A nearest-sampled, edge-clamped texture, filled from `pixels` when given
// (with the caller's unpack state); left unbound.
GLuint gl_create_texture(GLenum internal_format, int w, int h, GLenum format, GLenum type,
                         const void* pixels = nullptr);
int gl_create_fbo(GLuint* out_fbo, GLuint color_tex, GLuint depth_stencil_rb);
int gl_texture_ensure(GLuint tex, int32_t* w, int32_t* h, int32_t min_w, int32_t min_h, const char* label,
                      uint8_t* warned);
const char* gl_textured_batching_mode();
void gl_drain_errors();

// The direct "opengl" table.
const RendererBackendOps* gl_direct_ops();

// Test seams for start-up: GL limits, a forced missing entry point, a scale at
// which surface allocation fails. Zero/null fields leave the real behaviour.
struct GlTestSeams {
  int32_t use_limits;
  int32_t max_texture, max_renderbuffer, max_viewport_w, max_viewport_h;
  const char* null_entry_point;
  int32_t fail_surface_scale;
};
extern GlTestSeams g_gl_test;

// ---------------------------------------------------------------------------
// VRAM targets, native-wide, mask stencil

int gl_create_vram_target(int scale, GLuint* tex, GLuint* rb, GLuint* fbo);
int gl_create_wide_target(int scale, GLuint* tex, GLuint* rb, GLuint* fbo);
void gl_draw_texture_scaled(GLuint src_tex, int src_off_x, int src_off_y, int src_scale, GLuint target_fbo, int x,
                            int y, int w, int h, int target_scale);
GLuint gl_wide_target_lookup(int display_x);
void gl_wide_targets_release();
void gl_wide_stencil_setup();
void gl_stencil_from_mask(GLuint fbo, int w, int h);

// ---------------------------------------------------------------------------
// Coherence

void dirty_rect_add(DirtyRect* r, int x0, int y0, int x1, int y1);
void gl_coh_log(uint8_t kind, int x0, int y0, int x1, int y1);
void gl_tiles_mark(int x0, int y0, int x1, int y1);
void gl_pending_upload_add(int x0, int y0, int x1, int y1);
void gl_pending_upload_add_wrapped(int x, int y, int w, int h);
void gl_upload_cpu_vram();
void gl_upload_dirty_rect();
void gl_readback_dirty();
void gl_display_mode_sync();
void gl_grow_24bit_region();
int gl_read_rect(int x, int y, int w, int h, uint32_t* buffer, int stride_bytes, int capacity, int* out_w, int* out_h);
// Pending uploads for the debug server: their count and bounding box (zeros
// when none).
struct GlUploadSummary {
  int32_t count;
  int32_t x0, y0, x1, y1;
};
void diag(int32_t* pending_flag, GlUploadSummary* summary, DirtyRect* stale);
void present_probe_reset();
void present_probe_take(uint64_t* oversize_presents, uint64_t* presents, uint64_t* generation, int32_t* last_path);

// The GL-side GPU-dirty rectangle grows (unless a CPU-authoritative or the
// 24-bit mode is on) and the stale-texture rectangle always.
void gl_note_drawn(int x0, int y0, int x1, int y1);

// ---------------------------------------------------------------------------
// Render-pass guard, rectangle clear, textured rectangles

int gl_render_pass_guard(const char* label, int x, int y, int w, int h);
// Refusals and saved areas counted by the guard; reset for tests.
int gl_pass_refusals();
int gl_pass_saved_areas();
void gl_pass_reset();
// The guard's journal count, emptied with the pass's journal at each pass end.
void gl_pass_journal_reset();
void gl_clear_rect(int x, int y, int w, int h, float r, float g, float b);
// The two triangles of a textured rectangle and the texel box (umin, vmin,
// umax, vmax) they may sample, which goes to gl_draw_textured_polygon as limits.
struct GlRectTriangles {
  int32_t xs[2][3], ys[2][3], us[2][3], vs[2][3];
  int32_t box[4];
};
GlRectTriangles gl_textured_rect_triangles(int x, int y, int w, int h, int u0, int v0, int u1, int v1);
void gl_draw_textured_rect_pair(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint32_t texpage,
                                uint32_t clut_x, uint32_t clut_y, int semi);
uint64_t gl_textured_blend_code(int mode, int forced, int no_flush);
// Slot 28: answers the coherence log count, or the guard's refusal.
int gl_upload(int x, int y, int w, int h, const uint16_t* pixels);

// Slots 33-40 of the direct table.
void gl_set_native_wide(int width, int margin);
void gl_set_wide_view(int enabled, int x_offset, int left, int right);
void* gl_bind_wide_target(int display_x);
void gl_unbind_wide_target();
void gl_wide_fill(int display_x, int y, int h, uint16_t colour);
void gl_wide_fill_margins(int display_x, int y, int h, uint16_t colour, int sides);
int gl_render_wide_display(uint32_t* dst, int pitch, int display_x, int y, int h);
int gl_wide_dump_full(uint32_t* dst, int capacity, int* out_w, int* out_h, int display_x);

// ---------------------------------------------------------------------------
// Provided by the drawing side (batches, draw cores, primitive programs)

// Slots 6-23 and 41 of the direct table.
void gl_set_semi_transparency(int enabled, int mode);
void gl_set_mask_bits(int set, int check);
void gl_set_texture_window(uint32_t raw);
void gl_set_texture_modulation(int r, int g, int b, int raw);
void gl_set_precise_vertices(int enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void gl_set_perspective_w(int enable, float w0, float w1, float w2);
void gl_set_dither(int enable);
void gl_fill(int x, int y, int w, int h, uint16_t colour);
void gl_copy(int sx, int sy, int dx, int dy, int w, int h);
void gl_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);
void gl_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2);
void gl_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page);
void gl_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t page, int raw);
void gl_draw_flat_rect(int x, int y, int w, int h, uint16_t c);
void gl_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y, uint16_t page);
void gl_draw_textured_rect_stretched(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                     uint16_t clut_y, uint16_t page);
void gl_draw_line(int x0, int y0, int x1, int y1, uint16_t c);
void gl_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
void gl_set_vertex_depth(int enable, float z0, float z1, float z2);
// PGXP depth: on, and the buffer made stale with a reason (1 draw area).
bool gl_pgxp_depth_enabled();
void gl_pgxp_depth_invalidate(int32_t reason);

// GLSL 330 sources of the untextured (textured = 0) or textured program;
// stage 0 vertex, 1 fragment.
const char* gl_primitive_program_source(int textured, int stage);
// The textured fragment stage with only the plain texel path compiled in.
const char* gl_textured_plain_fragment();
// After the programs and vertex arrays exist: look up the drawing uniforms,
// set their initial values, reset the draw-state uniform caches.
void gl_draw_init();
void gl_flush_untextured();
void gl_flush_textured();
void gl_flush_hires_tiles();
void gl_draw_textured_polygon(const int32_t xs[3], const int32_t ys[3], const int32_t us[3], const int32_t vs[3],
                              const float colours[9], uint32_t texpage, uint32_t clut_x, uint32_t clut_y, int raw,
                              int semi, const int32_t* limits);
void gl_rebuild_mask_stencil(GLuint fbo, int fb_w, int fb_h, int x, int y, int w, int h);
void gl_wide_stencil_copy(int slot, int margins_only);
void gl_wide_compose_center(GLuint wide_fbo, int display_x);
// Whether a shown wide target takes its 4:3 centre from the VRAM surface (the
// native-wide mode without a split view, the native-wide GL path or a wide
// view).
bool gl_wide_center_from_vram();
// The wide target with this colour texture is about to be shown for the
// display at display_x: its 4:3 centre is composed from VRAM or the windows.
void gl_wide_track_display(GLuint wide_tex, int display_x);
void gl_hires_tile_fill(int x, int y, int w, int h, float r, float g, float b);
void gl_select_texture_bank(int bank);

// ---------------------------------------------------------------------------
// Widescreen services (geometry)

int32_t ws_split_wide_width();
int32_t ws_nw_gl_active();

// ---------------------------------------------------------------------------
// Provided by the render thread

// The named synchronous call: drain the ring, park the render thread and take
// the context (nothing while the render thread is not running).
void gl_sync_named(const char* name);
// True on the render thread while it runs.
bool gl_on_render_thread();
void render_thread_stop();
void clear_hd_texture_cache();
// The threaded table, or null.
const RendererBackendOps* gl_proxy_ops();
// Hands the render thread this renderer's context, surfaces and direct table
// (at the end of a successful start-up), and takes them back at shutdown.
void gl_install_render_thread_link();
void gl_remove_render_thread_link();

// ---------------------------------------------------------------------------
// Presentation services the renderer calls, settable by tests. A null entry
// answers neutrally (no render pass, no present thread, levels unavailable).

// Presentation programs (blend 0/1; stage 0 vertex, 1 fragment).
const char* gl_present_program_source(int blend, int stage);

struct GlPresentHooks {
  int (*pass_active)(int* px, int* py, int* pw, int* ph);
  // 0 proceed, 1 proceed after saving the area, other: refuse. May shrink the
  // write rectangle in place.
  int (*pass_sandbox_clip)(int px, int py, int pw, int ph, int vram_w, int vram_h, int* x, int* y, int* w, int* h);
  int (*pass_sandbox_journal)(const uint16_t* vram, int row_length, int x, int y, int w, int h);
  int (*pass_eye_target)(int entry, int w_scaled, int h_scaled, int w, int h);
  GLuint (*pass_fbo)();
  void (*bind_framebuffer_redirect)(GLenum target, GLuint* fbo);
  int (*dynres_prepare_levels)(int ceiling);
  void (*invalidate_caches)();
  void (*framegen_reset_slots)();
  int (*framegen_redraw_active)();
  void (*shutdown_targets)();
};
extern GlPresentHooks g_gl_present_hooks;
