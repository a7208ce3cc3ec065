#pragma once
// OpenGL renderer services used by the GPU and start-up.
#include <cstdint>
#include "gpu/hooks/renderer_state.h"
#include "content/hooks/renderer.h"

struct RendererBackendOps;

// The threaded "opengl" table while the render thread runs, else the direct one.
const RendererBackendOps* gl_backend_ops();

// Renderer switches taken at start-up.
void set_texture_window_batching(int32_t on);
void set_wide_fast(int32_t on);

struct SDL_Window;

// Creates the OpenGL context and the renderer's resources on the window;
// nonzero on success.
int gl_renderer_init(SDL_Window* window);
// Stops the render thread and deletes every GL resource.
void gl_shutdown();

// The scale and surface report (all zero first); answers the ready flag.
struct ScaleInfo {
  int32_t requested;      // requested scale
  int32_t internal;       // internal scale (0 when not ready)
  int32_t ceiling;        // highest scale the GPU limit or budget allows
  int32_t gpu_max_dim;    // 0 unknown
  int32_t clamp_reasons;  // 1 texture limit, 2 memory budget, 4 ceiling
  int32_t alloc_retries;
  int32_t budget_mib;
  int32_t surface_w, surface_h;
  int32_t drawable_w, drawable_h;
  int32_t vram_scale;
  int32_t hires_window;
  int32_t window_left, window_width, window_width_scaled, height_scaled;
  int32_t window_allocs, window_tiles, window_mib;
  int32_t dynres_ceiling;
};
static_assert(sizeof(ScaleInfo) == 21 * 4, "21 fields");
int32_t scale_info(ScaleInfo* out);
// Stored before gl_renderer_init: the requested internal scale and whether
// dynamic resolution is wanted.
void gl_set_requested_scale(int32_t scale);

// Dual raster: the software renderer at 1x stays authoritative for VRAM.
void set_cpu_auth_dual(int32_t on);
int32_t get_cpu_auth_dual();

// Drawing switches taken at start-up.
void set_pgxp_depth(int32_t on);
void set_pgxp_color_perspective(int32_t on);
void set_pgxp_seam(int32_t value);
void set_pgxp_depth_threshold(float threshold);
void texture_lod(int32_t mode, int32_t anisotropy);
void accurate_blending(int32_t on);
void dithering(int32_t mode);

// The CPU image goes to the GL surfaces before a CPU-built present.
void sync_cpu();
void flush_cpu_uploads();

// ---- VRAM coherence ----
// After a save-state load every GL surface takes the loaded CPU image; answers
// whether the CPU image stays authoritative (HD texture mode or dual raster).
int32_t restage_vram_after_savestate();
double invalidate_present();
// Uploads of CPU VRAM for the frame report: calls, rectangles, pixels,
// conversion ticks, upload ticks, total ticks.
void gl_upload_stats(uint64_t out[6]);
// Raw 16-bit words of the GL VRAM; 0 for an area outside VRAM.
int32_t fbo_peek(int x, int y, int w, int h, uint16_t* out);
int fbo_peek_request(int x, int y, int w, int h, uint16_t* out);
// GL VRAM against the CPU image: count, bounding box (x0, y0, x1, y1) and up
// to 8 samples (x, y pairs; GL, CPU word pairs). Answers samples + 1, 0 when
// not ready.
int32_t vram_diff(int32_t* count, int32_t box[4], int32_t samples_xy[16], uint16_t samples_words[16]);
int32_t read_display_hires(int x, int y, int w, int h, uint32_t* buffer, int capacity, int* out_w, int* out_h);
// The displayed rectangle at the internal scale into dst (row stride in bytes,
// at least w x scale x 4), from the scaled surface or the window holding it;
// else the software image. Pixels written, 0 when refused.
int32_t capture_display_hires(uint32_t* dst, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h);
int32_t present_rect_dirty(int x, int y, int w, int h);
uint64_t coh_total();
int32_t coh_get(uint64_t index, void* out_entry16);

// ---- diagnostics of the direct table ----
uint64_t perf_prim_split(double* textured_share);
int32_t set_ws_ablate(int32_t mode);
int32_t get_ws_ablate();
