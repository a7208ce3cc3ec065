// Stand-in for the parts of the OpenGL renderer and presentation not built
// yet: presentation presents nothing, the drawing side draws nothing, there is
// no render thread, switches are kept nowhere, and nothing is vetted by a
// render pass.
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "core/hooks/pass_guard.h"
#include "gl/present.h"

#define QR_STUB __attribute__((weak))

QR_STUB int pass_device_read_guard(uint32_t, uint32_t) {
  return 1;
}
QR_STUB int32_t pass_store_guard(PassStoreVetting*, uint32_t, uint32_t, uint32_t) {
  return -1;
}
// This build has no Vulkan renderer.
QR_STUB const RendererBackendOps* vk_backend_ops() {
  return nullptr;
}

QR_STUB int32_t openxr_active() { return 0; }
QR_STUB int32_t render_pass_active() { return 0; }
