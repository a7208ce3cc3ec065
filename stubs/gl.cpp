// Stand-in for the OpenGL renderer and presentation: the renderer never
// starts (start-up then takes the software present path), switches are kept
// nowhere, and nothing is vetted by a render pass.
#include "gl/gl_renderer.h"
#include "gl/pass_guard.h"
#include "gl/present.h"

#define QR_STUB __attribute__((weak))

QR_STUB int pass_device_read_guard(uint32_t, uint32_t) { return 1; }
QR_STUB int32_t pass_store_guard(PassStoreVetting*, uint32_t, uint32_t, uint32_t) { return -1; }
QR_STUB const RendererBackendOps* gl_backend_ops() { return nullptr; }
QR_STUB int gl_vram_authoritative() { return 0; }
// This build has no Vulkan renderer.
QR_STUB const RendererBackendOps* vk_backend_ops() { return nullptr; }
QR_STUB void set_texture_window_batching(int32_t) {}
QR_STUB void set_wide_fast(int32_t) {}

QR_STUB int gl_renderer_init(SDL_Window*) { return 0; }
QR_STUB void gl_shutdown() {}
QR_STUB void scale_info(GlScaleInfo* out) { *out = GlScaleInfo{}; }
QR_STUB void set_cpu_auth_dual(int32_t) {}
QR_STUB int32_t get_cpu_auth_dual() { return 0; }
QR_STUB void sync_cpu() {}
QR_STUB void flush_cpu_uploads() {}

QR_STUB void post_aa(int32_t) {}
QR_STUB void set_bloom(float) {}
QR_STUB void post_shader(const char*) {}
QR_STUB void set_bezel(const uint8_t*, int32_t, int32_t) {}
QR_STUB void fmv_chroma(int32_t) {}
QR_STUB void set_scanlines(int32_t, float) {}
QR_STUB void set_display_aspect(int32_t, int32_t) {}
QR_STUB void set_interpolation(int32_t, double, int32_t, double, int32_t) {}
QR_STUB void set_interpolation_source(int32_t) {}
QR_STUB void set_interpolation_paused(int32_t) {}
QR_STUB int interp_blend_active() { return 0; }
QR_STUB void set_swap_interval(int32_t) {}
QR_STUB int32_t set_dynamic_resolution(int32_t) { return 0; }
QR_STUB int32_t dynres_ceiling() { return 0; }
QR_STUB bool dynres_set_level(int32_t) { return false; }
QR_STUB void set_fmv_filter(int32_t) {}
QR_STUB void present(const uint32_t*, int32_t, int32_t, int32_t, int32_t, int32_t) {}
QR_STUB void present_d24(int32_t) {}
QR_STUB void present_blank() {}
QR_STUB bool present_oversize(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
QR_STUB bool present_oversize_wide(int32_t, int32_t, int32_t, int32_t) { return false; }
QR_STUB void gl_fit_wide_aspect(int32_t, uint32_t*, uint32_t*) {}
QR_STUB void present_thread_configure(int32_t, int32_t) {}
QR_STUB int render_thread_start(int32_t) { return 0; }
QR_STUB void render_thread_service() {}
QR_STUB int render_thread_active() { return 0; }
QR_STUB void frame_generation(int32_t) {}
QR_STUB void frame_generation_method(int32_t) {}
QR_STUB double framegen_set_rates(double, double) { return 0.0; }
// No renderer read-back of VRAM: callers use the emulated copy.
QR_STUB int fbo_peek_request(int, int, int, int, uint16_t*) { return 0; }
QR_STUB int32_t hires_window_tiles(const HiresWindowTile** tiles) {
  if (tiles) *tiles = nullptr;
  return 0;
}
QR_STUB int32_t framegen_drawing() { return 0; }
