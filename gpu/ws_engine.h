#pragma once

#include "core/hooks/widescreen_sites.h"
// The widescreen engine: mode, margin and suspension, the guest-code site
// tables the interpreter consults, sprite tagging, the native-wide layout, the
// aspect cone and the background-layer settings. Everything runs on the main
// thread.
#include <cstdint>

#include "gpu/gpu_dma_prewalk.h"
#include "include/psx_runtime.h"

// ---- mode, margin and suspension ----
int ws_x_margin();
// The margin plus the activation guard while the margin is positive, else 0.
int ws_site_add_margin();
int ws_game_mode();
int ws_precise_nclip_active();
void ws_refresh_pgxp_need();
void ws_count_gte_vertices(uint32_t n);
void ws_set_adaptive_view(int32_t on);
void ws_set_adaptive_view_engaged(int32_t on);
void ws_set_x_margin_override(int32_t margin);
void ws_set_hud_tag_rects(int32_t on);
using WsCallback = int (*)();
void ws_set_game_mode_callback(WsCallback fn);
void ws_set_frame_callback2(WsCallback fn);
void ws_set_suspend_callback(WsCallback fn);
// Settings read by the GPU's adjustments and the renderers.
int ws_squash_num();
int ws_squash_den();
int ws_aspect_w();
int ws_aspect_h();
uint32_t ws_sprite_anchor_addr();
int ws_hud_sprt_squash();
int ws_auto_ui_squash();
int ws_auto_ui_in_place();
int ws_auto_ui_proportional();
int ws_gte_game_mode();
int ws_nw_hud_corners();
int ws_tag_rects();
int ws_nw_backdrop();
void ws_nw_left_hud_packet_range(uint32_t* lo, uint32_t* hi);
int ws_nw_phase_backdrop();
int ws_nw_textured_edges();
int ws_x_margin_pad();
int ws_x_margin_override();
int ws_adaptive_view_engaged();

// The auto-UI grouping state the GPU keeps and `ws_set_auto_ui_squash` resets.
struct WsAutoUiState {
  uint32_t items;
  uint64_t candidates, transforms, third;
  int32_t ot_rank;  // -1: none
  int32_t dense;
  uint32_t generation;
};
extern WsAutoUiState g_ws_auto_ui;

struct WidescreenStatus {
  int32_t configured, active, game_mode, present_native_43, x_margin, activation_margin;
  int32_t squash[2];  // den, num
  int32_t mode, nw_extra, view_anchor;
  int32_t view_left, view_right, view_shift, view_padding[2];
  uint32_t bg2d_generations;
  uint64_t cur_frame;
  uint32_t last_tag_frame, last_3d_frame, gte_verts, last_world3d_frame, ovh_prims, last_ovh_frame;
  struct {
    int32_t configured, in_place, dense;
    uint32_t ot_rank;
    uint64_t candidates, transforms;
  } auto_ui;
  struct {
    uint64_t calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject, queue_reject;
    uint32_t queue_highwater[3];
  } aspect_cone;
  struct {
    uint64_t calls, identity_43;
    uint32_t max_vanilla, max_widened;
  } terrain_angle;
  struct {
    int32_t veto;
    uint32_t eval_frame;
    int32_t rects, full, short_, x[2], reveal, canon_pct, left_pct, right_pct;
    uint32_t last_short;
    uint64_t evaluations, short_frames;
  } backdrop;
};
void ws_get_status(WidescreenStatus* out);

// ---- the per-frame state the GPU resets with itself ----
// A slot of the squash anchor table (4096 slots, home (address >> 2) & 0xFFF,
// 8 probes).
struct SquashAnchorSlot {
  uint32_t address;  // physical word address of the tagged packet; 0 = empty
  uint32_t frame;
  int32_t anchor_x;
  int32_t span_start, span_end;  // kept for the taggers; the GPU does not read them
  uint32_t words_recorded;
  uint32_t word_count;
  uint32_t pad;
  uint64_t hash;
  int32_t x0, x1, t0, t1;  // source range and its two target anchors
};
static_assert(sizeof(SquashAnchorSlot) == 56);
inline constexpr uint32_t SQUASH_ANCHOR_SLOTS = 4096;
// The HUD tag ring (4096 entries, home (address >> 2) & 0xFFF, 4 probes).
struct HudTagRingEntry {
  uint32_t address, frame;
  int8_t side;  // -1 left, +1 right, 0 none
  uint8_t hud;
};
inline constexpr uint32_t HUD_TAG_RING_ENTRIES = 4096;
// The scaled-tag slots (256, home (address >> 2) & 0xFF, 8 probes).
struct ScaledTagSlot {
  uint32_t address, frame;
  uint8_t in_use;
  uint32_t word_count;
  uint64_t hash;
  float scale;
};
inline constexpr uint32_t SCALED_TAG_SLOTS = 256;
// The backdrop grid's evaluation record.
struct BackdropEval {
  uint32_t eval_frame;
  int32_t rects;
  int32_t xmin, xmax;
  int32_t reveal;
  int32_t full, is_short;
  int32_t canon_pct, left_pct, right_pct;
  int32_t short_seen, veto;
  uint32_t last_short;
  int32_t veto_frame;
  uint64_t evaluations, short_frames;
};
// What the GP0 command path notes for the engine while it runs commands: the
// shaded-polygon note, the off-screen counts, the backdrop coverage grid with
// its evaluation record and the split pass.
struct WsGpuNotes {
  int32_t last_run_frame;
  int32_t shaded_seen_frame, shaded_seen;
  int32_t offscreen_frame, offscreen_count, offscreen_prev_count;
  int32_t offscreen_hit_frame, offscreen_run_frame;
  int32_t bd_active, bd_pending;
  int32_t bd_frame, bd_view_w, bd_view_h, bd_extra, bd_origin, bd_columns, bd_band_h, bd_bands, bd_rects;
  int32_t bd_xmin, bd_xmax;
  uint32_t bd_grid[1024];
  BackdropEval eval;
  int32_t split_pass = -1;  // -1 outside a duplicated execution
};
struct WidescreenFrameState {
  // Frame stamps (the current frame minus 1000 after a reset).
  uint32_t last_tag_frame, gte_active_frame, gte_heavy_frame, world3d_frame, bg_tag_frame;
  // Last-seen values (-1 after a reset).
  int32_t last_seen_source, last_seen_display_x;
  // Counters.
  uint32_t gte_verts, gte_count, gte_count_frame;
  // The automatic scene latch.
  int32_t scene_seen, scene_hold;
  uint32_t scene_eval_frame, scene_hold_frame;
  uint8_t state_words[2][16];
  WsGpuNotes gpu;  // filled by the GP0 command path
  SquashAnchorSlot anchors[SQUASH_ANCHOR_SLOTS];
  HudTagRingEntry hud[HUD_TAG_RING_ENTRIES];
  ScaledTagSlot scaled[SCALED_TAG_SLOTS];
  SpriteTagSlot hud_sprites[SPRITE_TAG_SLOTS];  // the HUD sprite-tag table
};
extern WidescreenFrameState g_ws_frame;
// The 16-bit chain count of the GPU list walk (-1 between walks).
extern int16_t g_ws_chain_count;

// ---- site tables and value adjustments ----
// The address-only site lists.
enum WsSiteList {
  WS_LIST_BIAS,
  WS_LIST_BIAS_LOWER,
  WS_LIST_RANGE,
  WS_LIST_SLTI,
  WS_LIST_SLTI_LOWER,
  WS_LIST_NEGSUB,
  WS_LIST_VXRANGE,
  WS_LIST_DEPTH,
  WS_LIST_PLANE_NX,
  WS_LIST_XCLIP_LOAD,
  WS_LIST_BLTZ,
  WS_LIST_BGEZ,
  WS_LIST_BRANCH_KEEP,
  WS_LIST_CLIP_EDGE,
  WS_LIST_COUNT
};
// Tables kept outside the site lists (aspect cone, width sites) report here.
void ws_sites_note_configured(int32_t any);
int widescreen_site_table_load(int table, const uint32_t* addrs, int32_t count, const char* name);
int ws_load_bias_lower_sites(const uint32_t* addrs, int32_t count);
void ws_load_screen_imms(const uint32_t* w, int32_t nw, const uint32_t* h, int32_t nh);
void ws_set_auto_sites(int32_t auto_screen_x, int32_t auto_backdrop);
void ws_load_signed_x_bound(const uint32_t* addrs, const uint32_t* expected, int32_t count);
void ws_set_backdrop_shift(int32_t on);
int ws_is_bias_site(uint32_t pc);
int ws_is_bias_lower_site(uint32_t pc);
int ws_is_slti_site(uint32_t pc);
int ws_is_slti_lower_site(uint32_t pc);
int ws_is_negsub_site(uint32_t pc);
int ws_is_vxrange_site(uint32_t pc);
int ws_is_depth_site(uint32_t pc);
int ws_is_range_site(uint32_t pc);
int ws_is_plane_nx_site(uint32_t pc);
int ws_is_xclip_load_site(uint32_t pc);
int ws_is_bltz_site(uint32_t pc);
int ws_is_bgez_site(uint32_t pc);
int ws_is_branch_keep_site(uint32_t pc);
int ws_is_clip_edge_x_load_site(uint32_t pc);
int ws_clip_edge_width();
int ws_is_signed_x_bound_site(uint32_t pc, uint32_t word);
int ws_is_backdrop_x_site(uint32_t pc);
int ws_is_screen_w_imm(uint32_t value);
int ws_is_screen_h_imm(uint32_t value);
int ws_auto_screen_x();
int ws_auto_backdrop_active();
// Nonzero when any list, table or switch could make a site apply (the
// interpreter skips its site rules otherwise).
extern int32_t g_ws_sites_configured;
extern int32_t g_ws_auto_any;
int ws_cull_keep_check(uint32_t pc, uint32_t word, int32_t current, int32_t* out);
int ws_cull_scale_check(uint32_t pc, uint32_t word, uint32_t rs_value, uint32_t rt_value, int32_t* out);
int ws_cull_angle_check(uint32_t pc, uint32_t word, int32_t* out);
int ws_masked_reject_check(uint32_t pc, uint32_t word, uint32_t rs_value, int taken);
int ws_site_nclip_keep(uint32_t pc, uint32_t word, uint32_t rs_value, int taken);
int32_t ws_site_scale_x(int32_t v);
int32_t ws_site_scale_x2(int32_t v);
int ws_site_ge_neg_margin(int32_t v);
int32_t ws_site_adjust_pair(int32_t v, int32_t width);
int32_t ws_site_unclamp(int32_t v);
int32_t ws_site_widen_320(int32_t v);
int32_t ws_site_push_out(int32_t v);
int ws_site_range_widen(uint32_t rs, uint32_t imm);
int ws_site_slt_widen(int32_t rs, uint32_t imm);
int ws_site_slti_widen(int32_t rs, uint32_t imm);
int ws_site_bltz_widen(int32_t rs);
int ws_site_sltiu_widen(uint32_t rs, uint32_t imm);
int32_t ws_site_nw_x(int32_t v);
int32_t ws_apply_backdrop_shift(int32_t value, int right, int32_t extent);
int32_t ws_cull_keep_result(int32_t current, int32_t forced);
int ws_masked_reject_result(uint32_t rs, uint32_t mask);
int32_t ws_cull_scale_operand(int32_t v, int32_t half_extent);
int32_t ws_terrain_angle(int32_t imm);
void ws_backdrop_ring_record(int32_t pc, int32_t k, int32_t wc, int32_t o, int32_t fin, int32_t ext, int32_t cam,
                             int32_t cnt, int32_t base, int32_t dl);
int ws_backdrop_ring_json(char* buf, int32_t len);
uint64_t ws_nclip_rescue_count();
// Set by the interpreter before `ws_apply_backdrop_shift` when it records the
// ring entry itself; every call clears it.
extern int32_t g_ws_nw_record_pending;
// The automatic-site window tests over a copied code window.
int ws_window_has_screen_clip(const uint32_t* window, int n);
int ws_bltz_screen_pattern(const uint32_t* window, int n, int index);
struct WsTerrainAngleStats {
  uint64_t calls, identity_43;
  uint32_t max_vanilla, max_widened;
};
void ws_terrain_angle_stats(WsTerrainAngleStats* out);

// ---- sprite tagging and classification ----
void ws_sprite_anchor_hook(CpuContext* ctx);
int ws_packet_is_hud();
void ws_take_frame_counts();
struct WsTagStats {
  uint64_t tag_calls, tag_rejected, hit, stale, guard_mismatch;
  uint32_t last_tag_frame, last_hit_frame;
};
void ws_tag_stats_copy(WsTagStats* hud, WsTagStats* background);
int ws_ui_groups_json(char* buf, int32_t len);
// The classification debug mode (0 off, 1..8) and its latched counters.
void ws_set_dbg_stretch(int32_t mode, uint32_t lo, uint32_t hi, uint32_t clut);
void ws_dbg_stretch_get(int32_t* mode, uint32_t* lo, uint32_t* hi, uint32_t* clut);
// The physical packet addresses the classification saw this frame (lo above
// hi while it saw none).
void ws_dbg_source_range(uint32_t* lo, uint32_t* hi);
void ws_frame_counts(uint32_t* matched, uint32_t* matched_tagged);
// The command runner's note that a shaded polygon is about to run.
void ws_note_shaded_polygon();

// ---- backdrop widening and stretching ----
// The widening margin of the native-wide backdrop sites: -2 adaptive, any
// other negative value the whole row, 0 off, above 0 that many columns.
void ws_set_backdrop_margin(int32_t margin);
int32_t ws_backdrop_margin();
// The stretch knobs both renderers read when they classify a primitive: on,
// the percentage (0: the wide width over the inner width), the edge
// threshold in pixels, and whether the debug matcher picks the class.
struct WsBackdropStretch {
  int32_t on, pct, thresh, dbg_on;
};
void ws_backdrop_stretch_get(WsBackdropStretch* out);
// Stores each knob that is 0 or more; a negative one keeps its value.
void ws_backdrop_stretch_set(const WsBackdropStretch& knobs);

// ---- native-wide layout and split view ----
int ws_nw_target_width();
int ws_split_origin_x();
int ws_split_origin_x2();
void ws_view_status(int32_t out[5]);
void ws_set_local_viewport_active(int32_t on, int32_t side);
int ws_in_local_viewport_state();
int ws_local_viewport_active();
int ws_local_viewport_native_wide();
// The configured gameplay-state address and values of the split; 0 when
// either is missing.
int ws_local_viewport_state(uint32_t* address, const uint32_t** values, uint32_t* count);
int ws_local_viewport_state_ok();
void ws_vertical_split_status(int32_t* in_state, int32_t* left_age, int32_t* right_age);
int ws_is_local_viewport_width_site(uint32_t pc);
uint32_t ws_apply_local_viewport_width(uint32_t v);

// ---- aspect cone ----
int ws_aspect_cone_check(CpuContext* ctx, uint32_t pc, uint32_t word, int32_t vanilla, int32_t* result);
int ws_aspect_cone_eval(uint32_t pc, int32_t vanilla, uint32_t object, int32_t x, int32_t z, int32_t y);
int ws_aspect_cone_site_stats(uint32_t pc, uint32_t out[18]);
void ws_aspect_cone_fill_status(WidescreenStatus* out);
int ws_aspect_cone_site_json(int id, uint32_t pc, char* buf, int32_t len);
int ws_aspect_cone_visible(int32_t x, int32_t z, int32_t y, int32_t f0, int32_t f1, int32_t f2, int32_t threshold,
                           int32_t margin);
int32_t ws_widen_angle(int32_t angle, int32_t margin);

// ---- background layer refill settings ----
void ws_set_bg2d_params(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr, uint32_t layer_stride_addr,
                        int32_t ring_cols, int32_t layer_count, int32_t layer_struct_stride, int32_t packet_cap);
struct WsBg2dParams {
  uint32_t layer_base, ring_base, map_size_addr, layer_stride_addr;
  int32_t ring_cols, layer_count, layer_struct_stride, packet_cap;
};
void ws_bg2d_params(WsBg2dParams* out);
int ws_set_freshfix(int32_t on);
int ws_freshfix_enabled();
long ws_freshfix_refills();
int ws_freshfix_validate(int* bad);
int ws_freshfix_reply(int id, char* buf, int32_t len);
