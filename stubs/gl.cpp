// Stand-in for the parts of the OpenGL renderer and presentation not built
// yet: presentation presents nothing, the drawing side draws nothing, there is
// no render thread, switches are kept nowhere, and nothing is vetted by a
// render pass.
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/pass_guard.h"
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


// Presentation of GL frames is not built: windowed runs present through the software route.
QR_STUB int gl_present_available() {
  return 0;
}
QR_STUB void set_bloom(float) {}
QR_STUB void post_shader(const char*) {}
QR_STUB void set_bezel(const uint8_t*, int32_t, int32_t) {}
QR_STUB void fmv_chroma(int32_t) {}
QR_STUB void set_scanlines(int32_t, float) {}
QR_STUB void set_display_aspect(int32_t, int32_t) {}
QR_STUB void set_interpolation(int32_t, double, int32_t, double, int32_t) {}
QR_STUB void set_interpolation_source(int32_t) {}
QR_STUB void set_interpolation_paused(int32_t) {}
QR_STUB int interp_blend_active() {
  return 0;
}
QR_STUB void set_swap_interval(int32_t) {}
QR_STUB void set_fmv_filter(int32_t) {}
QR_STUB void present(const uint32_t*, int32_t, int32_t, int32_t, int32_t, int32_t) {}
QR_STUB void present_d24(int32_t) {}
QR_STUB void present_blank() {}
QR_STUB bool present_oversize(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
  return false;
}
QR_STUB bool present_oversize_wide(int32_t, int32_t, int32_t, int32_t) {
  return false;
}
QR_STUB void gl_fit_wide_aspect(int32_t, uint32_t*, uint32_t*) {}
QR_STUB void present_thread_configure(int32_t, int32_t) {}
QR_STUB void frame_generation(int32_t) {}
QR_STUB void frame_generation_method(int32_t) {}
QR_STUB double framegen_set_rates(double, double) {
  return 0.0;
}
QR_STUB void framegen_timing(uint64_t* generated, uint64_t* timed, uint64_t* total_ns) {
  if (generated) *generated = 0;
  if (timed) *timed = 0;
  if (total_ns) *total_ns = 0;
}
QR_STUB void framegen_note_dynres(int32_t, double) {}

// ---- presentation programs: a plain textured triangle ----
QR_STUB const char* gl_present_program_source(int, int stage) {
  return stage == 0 ? "#version 330 core\nout vec2 v_uv;\nvoid main() {\n"
                      "  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));\n"
                      "  v_uv = p; gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n}\n"
                    : "#version 330 core\nin vec2 v_uv;\nuniform sampler2D u_tex;\nout vec4 frag;\n"
                      "void main() { frag = texture(u_tex, v_uv); }\n";
}
QR_STUB int32_t openxr_active() { return 0; }
QR_STUB int32_t render_pass_active() { return 0; }
QR_STUB int32_t present_thread_launch() { return 0; }
QR_STUB void present_thread_shutdown() {}
QR_STUB uint64_t framegen_idle(void*, uint64_t) { return 0; }
QR_STUB int32_t framegen_deadline_slip(double, double, double) { return 0; }
QR_STUB int32_t framegen_enabled() { return 0; }
QR_STUB double framegen_guest_rate() { return 0.0; }
QR_STUB uint64_t present_swap_ns() { return 0; }
