// What the render thread needs of the renderer core: the renderer installs
// these entries once its pipeline is ready and removes them at shutdown, so a
// render thread can only ever run over a live context and live surfaces.
#include <cstring>

#include "content/texpack.h"
#include "gl/gl_internal.h"
#include "gl/gl_oversize.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gl/present_internal.h"
#include "gl/present_thread.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "platform/sdl_layer.h"

namespace {

// Adapts the renderer's global state to the table of function pointers through which the render
// thread reaches it. The small functions read or set fields of g_glr, wrap GL calls or reshape
// arguments, and none of them takes a lock. gl_install_render_thread_link copies the default
// table, overwrites the entries served here and registers the result; gl_remove_render_thread_link
// registers null instead. Changing the CPU image takes two entries in order, link_prepare_switch
// and then link_set_cpu_image.
int link_ready() {
  return g_glr.ready && g_glr.context ? 1 : 0;
}
int link_direct_cpu_mode() {
  return g_glr.direct24 || g_glr.dual_raster ? 1 : 0;
}
int link_hd_texture_mode() {
  return g_glr.hd_mode;
}
// Can turn HD mode on but not off, and does nothing unless a switch was deferred.
void link_apply_deferred_hd_mode() {
  if (g_glr.hd_deferred) set_hd_texture_mode(1);
}
uint16_t* link_cpu_image() {
  return g_glr.cpu_vram;
}
// Swaps the pointer alone: nothing is flushed or uploaded here, so link_prepare_switch has to run
// first, while the old image is still in place.
void link_set_cpu_image(uint16_t* vram) {
  g_glr.cpu_vram = vram;
}
// Both batches and the CPU uploads still pending belong to the image that is
// about to be swapped out.
void link_prepare_switch() {
  gl_flush_untextured();
  gl_flush_textured();
  gl_upload_cpu_vram();
}
// A GL context can be current on one thread at a time, so the thread holding it must call this
// with 0 before another calls it with 1.
void link_make_current(int take) {
  sdl::GL_MakeCurrent(g_glr.window, take ? g_glr.context : nullptr);
}
void link_gl_flush() {
  glFlush();
}
int link_internal_scale() {
  return g_glr.internal_scale;
}
void link_wide_state(int* width, int* margin, int entries[4], int* bound) {
  *width = g_glr.wide_width;
  *margin = g_glr.wide_margin;
  // A slot without a framebuffer reports -1, which keeps it distinct from a target whose display
  // starts at column 0.
  for (int i = 0; i < 4; ++i) entries[i] = g_glr.wide[i].fbo ? g_glr.wide[i].display_x : -1;
  *bound = g_glr.wide_bound != 0;
}
void link_draw_area(int area[4]) {
  area[0] = g_glr.draw_left;
  area[1] = g_glr.draw_top;
  area[2] = g_glr.draw_right;
  area[3] = g_glr.draw_bottom;
}
int link_max_gl_dim() {
  return g_glr.gpu_max_dim;
}
int link_ws_ablate_mode() {
  return g_glr.ws_ablate;
}
void link_gen_queries(int n, uint32_t* ids) {
  glGenQueries(n, ids);
}
// GL allows one active GL_TIME_ELAPSED query at a time, so begin and end calls must pair up
// without nesting.
void link_begin_time_query(uint32_t id) {
  glBeginQuery(GL_TIME_ELAPSED, id);
}
void link_end_time_query() {
  glEndQuery(GL_TIME_ELAPSED);
}
int link_query_available(uint32_t id) {
  GLint available = 0;
  glGetQueryObjectiv(id, GL_QUERY_RESULT_AVAILABLE, &available);
  return available != 0;
}
// Asking for GL_QUERY_RESULT blocks until the GPU has finished; polling link_query_available first
// avoids that stall. The result is in nanoseconds.
uint64_t link_query_result(uint32_t id) {
  GLuint64 ns = 0;
  glGetQueryObjectui64v(id, GL_QUERY_RESULT, &ns);
  return ns;
}
void link_projected_oversize(const double* vertices, uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int raw,
                             int semi, int perspective) {
  // The flat array is viewed as rows of eight doubles, so vertex i starts at vertices[8 * i].
  projected_oversize(reinterpret_cast<const double(*)[8]>(vertices), texpage, clut_x, clut_y, raw, semi, perspective);
}
uint64_t link_coh_count() {
  return g_glr.coh_count;
}
// The slot wraps at the ring size, so a running count may be passed. Without a ring the entry
// reads as zeros; out16 needs room for a whole CohRingEntry either way.
void link_coh_entry(uint32_t slot, void* out16) {
  if (g_glr.coh_ring)
    std::memcpy(out16, &g_glr.coh_ring[slot % kCohRingEntries], sizeof(CohRingEntry));
  else
    std::memset(out16, 0, sizeof(CohRingEntry));
}

// The result is filled by position, so the values must keep the field order of
// RenderThreadPresentStats.
void link_present_stats(RenderThreadPresentStats* out) {
  PresentThreadStats s{};
  present_thread_stats(&s);
  *out = RenderThreadPresentStats{gl_present_thread_on(), s.slots,       s.submits,    s.presents, s.waits, s.wait_ns,
                                  s.swap_ns_total,        s.swap_ns_max, s.queued_high};
}

}  // namespace

void gl_install_render_thread_link() {
  // Static storage keeps the address registered below valid after this function returns.
  static RenderThreadLink link;
  // Starting from the defaults leaves usable values in entries that are not assigned below, and
  // resets the table on a repeated install.
  link = render_thread_default_link();
  link.ready = link_ready;
  link.direct_cpu_mode = link_direct_cpu_mode;
  link.hd_texture_mode = link_hd_texture_mode;
  link.apply_deferred_hd_mode = link_apply_deferred_hd_mode;
  link.direct_ops = gl_direct_ops;
  link.cpu_image = link_cpu_image;
  link.set_cpu_image = link_set_cpu_image;
  link.texpack_set_vram = texpack_set_vram;
  link.prepare_switch = link_prepare_switch;
  link.make_current = link_make_current;
  link.gl_flush = link_gl_flush;
  link.internal_scale = link_internal_scale;
  link.wide_state = link_wide_state;
  link.draw_area = link_draw_area;
  link.max_gl_dim = link_max_gl_dim;
  link.ws_ablate_mode = link_ws_ablate_mode;
  link.fbo_peek = fbo_peek;
  link.projected_oversize = link_projected_oversize;
  link.gen_queries = link_gen_queries;
  link.begin_time_query = link_begin_time_query;
  link.end_time_query = link_end_time_query;
  link.query_available = link_query_available;
  link.query_result = link_query_result;
  link.coh_count = link_coh_count;
  link.coh_entry = link_coh_entry;
  link.present_thread_stats = link_present_stats;
  link.set_record_overlay = present_set_record_overlay;
  link.pres_count = gl_present_ring_count;
  link.pres_entry = gl_present_ring_entry;
  render_thread_set_link(&link);
}

void gl_remove_render_thread_link() {
  render_thread_set_link(nullptr);
}

// choose_pass_set in the blending code uses this to decide whether it may read the guest clock.
bool gl_on_render_thread() {
  return on_render_thread() != 0;
}
