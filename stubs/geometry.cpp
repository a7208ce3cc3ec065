// Stand-in for geometry (GTE, PGXP, widescreen) until it is built: widescreen
// off, no precise vertices.
#include "core/dispatch_services.h"
#include "gpu/geometry_hooks.h"
#include "gpu/pgxp.h"
#include "gpu/widescreen.h"
#include "gpu/ws_config.h"
#include "gpu/ws_chain_marker.h"

// Answers the widescreen and geometry calls as an engine that is switched off: mode and feature
// queries return 0, view widths are the plain 320 and 640, and configuration calls drop what they
// are given. Functions and variables alike are weak, so a strong definition elsewhere in the link
// takes over one symbol at a time. No call here changes any state, so the order of calls does not
// matter.
#define QR_STUB __attribute__((weak))

// A weak variable is replaced together with its initial value, so a strong definition decides the
// starting setting too.
QR_STUB uint32_t g_ws_backdrop_stretch_on = 1;
QR_STUB int32_t g_ws_backdrop_stretch_pct = 0;

QR_STUB int ws_mode() {
  return 0;
}
QR_STUB int ws_is_suspended() {
  return 0;
}
QR_STUB int ws_nw_extra_columns() {
  return 0;
}
// Returns 0 without writing the four outputs, so a caller has to test the result before it reads
// them.
QR_STUB int ws_split_layout(int*, int*, int*, int*) {
  return 0;
}
QR_STUB int ws_local_view_width() {
  // This width and the doubled one given by ws_local_view_width2 belong together: 2 x 320 = 640.
  // Change both or neither.
  return 320;
}
QR_STUB void ws_nw_sync_backend() {}
QR_STUB void ws_frame_state_reset() {}
QR_STUB int ws_nw_backdrop_clear_reveal() {
  return 0;
}
QR_STUB int ws_precise_nclip() {
  return 0;
}
QR_STUB int ws_primitive_ring_flags() {
  return 0;
}

// The chain marker calls keep no count and no mark, so a reset, count, clear or set may come in
// any order with the same result.
QR_STUB void dma_chain_marker_reset() {}
QR_STUB void dma_chain_marker_count(uint32_t, uint32_t) {}
QR_STUB void dma_chain_marker_clear() {}
QR_STUB void dma_chain_marker_set(uint32_t) {}

// Settings from the game configuration: the engine that keeps them is not built.
QR_STUB void ws_set_local_viewport_width_sites(const uint32_t*, int) {}
QR_STUB void ws_set_local_viewport_native_wide(int32_t) {}
// The address array is not read and its pointer is not kept, so the caller's storage may go away
// after the call. The same holds for the other calls here that take site arrays.
QR_STUB void ws_set_local_viewport_state(uint32_t, const uint32_t*, int) {}
QR_STUB void ws_set_auto_ui_squash(int32_t) {}
QR_STUB void ws_set_auto_ui_in_place(int32_t) {}
QR_STUB void ws_set_auto_ui_proportional(int32_t) {}
QR_STUB void ws_set_full_2d(int32_t) {}
QR_STUB void ws_set_freshfix_params(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
QR_STUB void ws_set_gte_game_mode(int32_t) {}
QR_STUB void ws_set_precise_nclip(int32_t) {}
QR_STUB void ws_set_gameplay_state(uint32_t, const uint32_t*, int) {}
QR_STUB void ws_set_nw_hud_corners(int32_t) {}
QR_STUB void ws_set_nw_left_hud_packet_range(uint32_t, uint32_t) {}
QR_STUB void ws_set_nw_backdrop(int32_t) {}
QR_STUB void ws_set_nw_flat_backdrop(int32_t) {}
QR_STUB void ws_set_nw_phase_backdrop(int32_t) {}
QR_STUB void ws_set_nw_textured_edges(int32_t, int32_t) {}
QR_STUB void ws_load_signed_x_bound_pairs(const uint32_t*, const uint32_t*, int) {}
QR_STUB void ws_set_nw_clear_reveal(int32_t) {}
QR_STUB void ws_set_x_margin_pad(int32_t) {}
QR_STUB void ws_set_site_margin_pad(int32_t) {}
// Returns 0 whatever the three array lengths are, as do the other site loaders with an int result,
// apart from the clip edge one.
QR_STUB int ws_load_bias_slti_range_sites(const uint32_t*, int, const uint32_t*, int, const uint32_t*, int) {
  return 0;
}
QR_STUB int ws_load_slti_lower_sites(const uint32_t*, int) {
  return 0;
}
QR_STUB int ws_load_address_sites(const uint32_t*, int) {
  return 0;
}
QR_STUB int ws_load_negsub_sites(const uint32_t*, int) {
  return 0;
}
QR_STUB int ws_load_vxrange_sites(const uint32_t*, int) {
  return 0;
}
QR_STUB int ws_load_depth_sites(const uint32_t*, int) {
  return 0;
}
QR_STUB int ws_load_plane_nx_sites(const uint32_t*, int) {
  return 0;
}
QR_STUB int ws_load_xclip_load_sites(const uint32_t*, int) {
  return 0;
}
QR_STUB void ws_load_branch_sites(const uint32_t*, int, const uint32_t*, int, const uint32_t*, int) {}
QR_STUB int ws_load_clip_edge_sites(const uint32_t*, int, int32_t width) {
  // The one loader whose answer depends on its input: a width of 0 selects the default, so 0 gives
  // 320 while 384 gives 384. Other values, negative ones included, come back unchanged.
  return width == 0 ? 320 : width;
}
QR_STUB void ws_load_cull_keep_sites(const uint32_t*, const uint32_t*, const int32_t*, int) {}
QR_STUB void ws_load_masked_reject_sites(const uint32_t*, const uint32_t*, const uint32_t*, int) {}
QR_STUB void ws_load_cull_scale_sites(const uint32_t*, const uint32_t*, const int32_t*, const int32_t*, int) {}
QR_STUB void ws_load_cull_angle_sites(const uint32_t*, const uint32_t*, int) {}
QR_STUB void ws_load_aspect_cone(const WsAspectConeSites*, uint32_t, int32_t, int32_t, int32_t, const uint32_t*,
                                 const int32_t*, const uint32_t*) {}
QR_STUB void ws_set_pair_flags(int32_t, int32_t) {}
QR_STUB void ws_load_xy_site_pairs(const uint32_t*, int, const uint32_t*, int) {}
QR_STUB void ws_load_backdrop_x_sites(const uint32_t*, int) {}

// The display-aspect drivers of the widescreen engine.
QR_STUB void ws_set_display_aspect(uint32_t, uint32_t, uint32_t, int32_t, int32_t) {}
QR_STUB int ws_native_wide_active() {
  return 0;
}
QR_STUB int ws_adaptive_view() {
  return 0;
}
QR_STUB int ws_nw_extra_total() {
  return 0;
}
// Twice the value of ws_local_view_width.
QR_STUB int ws_local_view_width2() {
  return 640;
}
QR_STUB int ws_sprite_tags_configured() {
  return 0;
}

// Native-wide answers for the OpenGL renderer: no classification, no split view.
QR_STUB uint32_t g_ws_dbg_stretch_on = 1;
QR_STUB int ws_packet_class() {
  return 0;
}
QR_STUB int ws_nw_flat_backdrop() {
  return 0;
}
QR_STUB int ws_split_wide_width() {
  return 0;
}
QR_STUB int ws_nw_gl_active() {
  return 0;
}
QR_STUB int ws_nw_textured_edge_scale() {
  return 0;
}
