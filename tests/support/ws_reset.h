#pragma once
// Puts the widescreen engine back to its start-up settings: 4:3, mode 0, no
// site tables, no scene controls, frame state reset at frame 5000 with no
// command run in it yet.
#include "core/hooks/diagnostics.h"
#include "gpu/widescreen.h"
#include "gpu/ws_config.h"
#include "gpu/ws_engine.h"

namespace wstest {

inline void reset_widescreen() {
  g_frame_counter = 5000;
  ws_set_display_aspect(4, 3, 0, 0, 0);
  ws_set_x_margin_override(-1);
  ws_set_x_margin_pad(0);
  ws_set_site_margin_pad(0);
  ws_set_adaptive_view(0);
  ws_set_adaptive_view_engaged(0);
  ws_set_full_2d(0);
  ws_set_gte_game_mode(0);
  ws_set_gameplay_state(0, nullptr, 0);
  ws_set_game_mode_callback(nullptr);
  ws_set_frame_callback2(nullptr);
  ws_set_suspend_callback(nullptr);
  ws_set_local_viewport_active(0, 0);
  ws_set_local_viewport_state(0, nullptr, 0);
  ws_set_local_viewport_width_sites(nullptr, 0);
  ws_set_nw_phase_backdrop(0);
  ws_set_nw_textured_edges(0, 0);
  for (int t = 0; t < WS_LIST_COUNT; ++t) widescreen_site_table_load(t, nullptr, 0, "none");
  ws_load_bias_lower_sites(nullptr, 0);
  ws_load_clip_edge_sites(nullptr, 0, 320);
  ws_set_auto_sites(0, 0);
  ws_load_signed_x_bound(nullptr, nullptr, 0);
  ws_load_backdrop_x_sites(nullptr, 0);
  ws_load_masked_reject_sites(nullptr, nullptr, nullptr, 0);
  ws_load_cull_keep_sites(nullptr, nullptr, nullptr, 0);
  ws_load_cull_scale_sites(nullptr, nullptr, nullptr, nullptr, 0);
  ws_load_cull_angle_sites(nullptr, nullptr, 0);
  ws_load_aspect_cone(nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  ws_set_backdrop_shift(0);
  ws_set_dbg_stretch(0, 0, 0, 0);
  ws_frame_state_reset();
  // The GPU reset keeps which frame last ran a command and whether a shaded
  // polygon ran in it; a test that drew one at frame 5000 would otherwise
  // leave the next test's frame 5000 already shaded.
  g_ws_frame.gpu.last_run_frame = -1;
  g_ws_frame.gpu.shaded_seen = 0;
}

// Widescreen on in mode 1 at 16:9 with the scene counted as gameplay: M = 53.
inline void squash_16_9() {
  ws_set_full_2d(1);
  ws_set_display_aspect(16, 9, 0, 0, 1);
}

}  // namespace wstest
