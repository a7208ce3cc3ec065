#pragma once
// Widescreen engine services read by the GPU.
#include <cstdint>

// 0 off, 1 GTE X-squash with stretched present, 2 native-wide.
int ws_mode();
int ws_is_suspended();
int ws_nw_extra_columns();
int ws_split_layout(int* origin_x, int* half_width, int* widened_width, int* extra);
int ws_local_view_width();
void ws_nw_sync_backend();
void ws_frame_state_reset();
// The nw_backdrop "clear_reveal" option.
int ws_nw_backdrop_clear_reveal();
// The precise_nclip setting.
int ws_precise_nclip();
int ws_primitive_ring_flags();
extern uint32_t g_ws_backdrop_stretch_on;
extern int32_t g_ws_backdrop_stretch_pct;
extern int32_t g_ws_backdrop_stretch_thresh;

// Display aspect and native-wide queries of the host front end.
void ws_set_display_aspect(uint32_t w, uint32_t h, uint32_t sprite_anchor, int32_t hud_squash, int32_t mode);
int ws_native_wide_active();
int ws_adaptive_view();
int ws_nw_extra_total();
int ws_local_view_width2();
// Nonzero when sprite-tag functions are configured.
int ws_sprite_tags_configured();

// Answers the OpenGL renderer's native-wide replication reads.
int ws_packet_class();
int ws_nw_flat_backdrop();
int ws_split_wide_width();
int ws_nw_gl_active();
extern uint32_t g_ws_dbg_stretch_on;
// [widescreen] nw_textured_edge_scale (0, or 100..400).
int ws_nw_textured_edge_scale();
