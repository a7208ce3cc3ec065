#pragma once
// OpenGL renderer services used by the GPU and start-up.
#include <cstdint>

struct RendererBackendOps;

// The threaded "opengl" table while the render thread runs, else the direct one.
const RendererBackendOps* gl_backend_ops();
// Nonzero when the GL surface, not the CPU copy, holds the authoritative VRAM.
int gl_vram_authoritative();

// Renderer switches taken at start-up.
void set_texture_window_batching(int32_t on);
void set_wide_fast(int32_t on);

struct SDL_Window;

// Creates the OpenGL context and the renderer's resources on the window;
// nonzero on success.
int gl_renderer_init(SDL_Window* window);
// Stops the render thread and deletes every GL resource.
void gl_shutdown();

// The scale report: requested, effective, drawable size, maximum, clamp reason.
struct GlScaleInfo {
  int32_t requested, effective, drawable_w, drawable_h, max_scale, clamp_reason;
};
void scale_info(GlScaleInfo* out);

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
