// Stand-in for the render-pass runner: no pass runs, so nothing is vetted.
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
// No renderer read-back of VRAM: callers use the emulated copy.
QR_STUB int fbo_peek_request(int, int, int, int, uint16_t*) { return 0; }
