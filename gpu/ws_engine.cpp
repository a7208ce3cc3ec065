// Widescreen mode, display aspect, margin and suspension; the native-wide
// layout and split view; the background-layer settings; the per-frame state
// the GPU resets with itself.
#include "gpu/ws_engine.h"

#include <cstdio>
#include <cstring>
#include <numeric>

#include "core/bus.h"
#include "core/env.h"
#include "devices/mdec.h"
#include "core/hooks/diagnostics.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/gte.h"
#include "gpu/pgxp.h"
#include "gpu/widescreen.h"
#include "devices/hooks/gpu_ports.h"
#include "gpu/ws_config.h"
#include "gpu/ws_gpu.h"

// Decides how far the picture extends beyond 4:3 and when that widening must stand down. Setters
// store the aspect, the mode and the switches; the margin and native-wide functions turn them into
// pixel columns, and ws_is_suspended can bring those back to zero. A suspension query is not a
// pure read: it runs callbacks and can move the scene latch, the hold latch and the per-frame
// blank cache. Frame stamps in g_ws_frame are judged by their age against g_frame_counter. Changes
// to the aspect or the split reach the renderer through ws_nw_sync_backend.
WidescreenFrameState g_ws_frame;
int16_t g_ws_chain_count = -1;
WsAutoUiState g_ws_auto_ui = {0, 0, 0, 0, -1, 0, 0};
uint32_t g_ws_backdrop_stretch_on = 1;
int32_t g_ws_backdrop_stretch_pct = 0;
int32_t g_ws_backdrop_stretch_thresh = 24;

namespace {

// Display aspect and mode.
int32_t g_aspect_w = 4, g_aspect_h = 3, g_mode = 0;
// The widening ratio in lowest terms, num over den. Equal values mean no widening, which is how
// mode 0 and mode 2 leave it.
int32_t g_sq_num = 1, g_sq_den = 1;
uint32_t g_sprite_anchor = 0;
int32_t g_hud_sprt_squash = 0;

// Margin controls.
int32_t g_backdrop_margin = 0;
// A negative override means none is set, so 0 is a real override that forces the margin to zero.
int32_t g_margin_override = -1, g_guard = 0, g_activation_guard = 0;
int32_t g_adaptive = 0, g_adaptive_engaged = 0;

// Scene controls and flags for other code.
int32_t g_full_2d = 0, g_gte_game_mode = 0, g_precise_nclip = 0;
// The value lists hold 16 entries here and in the split settings below; the setters clamp the
// count to that size before they copy.
uint32_t g_state_addr = 0, g_state_values[16];
int32_t g_state_count = 0;
WsCallback g_game_mode_cb = nullptr, g_hold_cb = nullptr, g_suspend_cb = nullptr;
int32_t g_auto_ui_squash = 0, g_auto_ui_in_place = 0, g_auto_ui_proportional = 0, g_clear_reveal = 0;
int32_t g_nw_hud_corners = 0, g_tag_rects = 0, g_nw_backdrop = 0, g_nw_flat_backdrop = 0, g_nw_phase_backdrop = 0;
int32_t g_nw_textured_edges = 0, g_nw_textured_edge_scale = 0;
uint32_t g_left_hud_lo = 0, g_left_hud_hi = 0;
int32_t g_force_2d_slot = ENV_UNREAD;

// The hold-callback latch and the blank cache.
int32_t g_hold_valid = 0, g_hold_value = 1, g_hold_armed = 0;
uint32_t g_hold_position = 0;
// g_blank_cached tells an unfilled cache from one filled on frame 0, because g_blank_frame also
// starts at 0.
uint32_t g_blank_frame = 0;
int32_t g_blank_value = 0, g_blank_cached = 0;

// Split view settings (off while netplay is unavailable).
int32_t g_split_active = 0, g_split_right = 0, g_split_native_wide = 0;
uint32_t g_split_state_addr = 0, g_split_values[16];
int32_t g_split_count = 0;
uint32_t g_width_sites[16];
int32_t g_width_site_count = 0;

// Background layer settings.
WsBg2dParams g_bg2d = {0x800971F8u, 0x800A21B8u, 0x800CD338u, 0x8008EC10u, 64, 3, 84, 1000};
int32_t g_freshfix = 0;
long g_freshfix_refill_cols = 0;

inline uint32_t now() {
  return static_cast<uint32_t>(g_frame_counter);
}
// Unsigned subtraction keeps the age right when the counter wraps. A stamp ahead of the counter
// gives a huge age and so counts as old.
inline uint32_t age(uint32_t frame) {
  return now() - frame;
}
inline int32_t flag(int32_t v) {
  return v ? 1 : 0;
}
inline int32_t clamp_pad(int32_t v) {
  return v < 0 ? 0 : v > 256 ? 256 : v;
}
// Cross-multiplied to stay in integers: 16:9 compares 36 with 48 and is wider, while 4:3 compares
// 12 with 12 and is not.
inline bool wider_than_43() {
  return 4 * g_aspect_h < 3 * g_aspect_w;
}
bool force_2d() {
  return env_cached_flag(&g_force_2d_slot, "PSX_WS_FORCE_2D", ENV_ON_IF_ONE) != 0;
}
bool word_in(uint32_t addr, const uint32_t* values, int32_t count) {
  const uint32_t w = bus_read32_export(addr);
  for (int32_t i = 0; i < count; ++i)
    if (values[i] == w) return true;
  return false;
}
bool halves_recent() {
  return g_gpu_aux.left_age <= 8 && g_gpu_aux.right_age <= 8;
}
// Without a configured address or values there is nothing to contradict the split, so the test
// passes.
bool split_state_matches() {
  if (g_split_state_addr == 0 || g_split_count <= 0) return true;
  return word_in(g_split_state_addr, g_split_values, g_split_count);
}
// A width of 0 falls back to 320, so the column arithmetic still has a usable base.
int32_t display_width(const GpuDisplayInfo& d) {
  return d.width ? static_cast<int32_t>(d.width) : 320;
}
// The evaluator arms the veto on a second short evaluation within six frames;
// it holds while no later short evaluation came alone and for six frames.
bool backdrop_veto() {
  const BackdropEval& b = g_ws_frame.gpu.eval;
  const uint32_t detected = static_cast<uint32_t>(b.veto_frame);
  return b.veto && b.last_short == detected && age(detected) < 7;
}
// The scene test of a suspension query, without the callbacks.
int32_t automatic_scene_suspends() {
  WidescreenFrameState& f = g_ws_frame;
  if (backdrop_veto()) {
    f.scene_hold = 0;
    return 1;
  }
  // A negative signed difference means the frame counter has gone back, for instance from 500 to
  // 480. The hold belongs to the later timeline then and is dropped.
  if (f.scene_seen && static_cast<int32_t>(now() - f.scene_eval_frame) < 0) f.scene_hold = 0;
  f.scene_seen = 1;
  f.scene_eval_frame = now();
  if (age(static_cast<uint32_t>(f.gpu.offscreen_run_frame)) <= 6) {
    f.scene_hold = 1;
    f.scene_hold_frame = now();
  } else if (f.scene_hold && age(f.gte_heavy_frame) < 3) {
    f.scene_hold_frame = now();
  } else if (!f.scene_hold) {
    return 1;
  }
  // With a query every frame, an off-screen run stamped at frame 100 restamps the hold up to frame
  // 106. Without heavy vertex frames the hold then lasts through 112, and the query at 113 sees an
  // age of 7 and suspends.
  if (age(f.scene_hold_frame) > 6) {
    f.scene_hold = 0;
    return 1;
  }
  return 0;
}
// The order of the tests sets the priority: an adaptive view that is not engaged beats even the
// override, and the override beats the computed margins. The native-wide branch returns before
// suspension is consulted, so only the squash ratio's margin drops to 0 on suspension.
int32_t margin_of(bool consult_suspension) {
  if (g_adaptive && !g_adaptive_engaged) return 0;
  if (g_margin_override >= 0) return g_margin_override;
  if (g_mode == 2 && wider_than_43()) return ws_nw_extra_columns() + g_guard;
  if (g_sq_num == g_sq_den) return 0;
  if (consult_suspension && ws_is_suspended()) return 0;
  // Half of a 320-pixel screen is 160, and this is the rounded part of it added by the ratio. For
  // 4/3 it gives (160 + 1) / 3 = 53, plus the guard.
  return ((g_sq_num - g_sq_den) * 160 + g_sq_den / 2) / g_sq_den + g_guard;
}

}  // namespace

// ---- display aspect and setters ----
void ws_set_display_aspect(uint32_t w, uint32_t h, uint32_t sprite_anchor, int32_t hud_squash, int32_t mode) {
  const int32_t sw = static_cast<int32_t>(w), sh = static_cast<int32_t>(h);
  g_aspect_w = sw <= 0 ? 4 : sw;
  g_aspect_h = sh <= 0 ? 3 : sh;
  g_mode = mode;
  if (mode == 1) {
    // For 16:9, a is 36 and b is 48; their divisor 12 leaves den 3 and num 4. The products are
    // 64-bit so that large aspect terms cannot overflow before they are reduced.
    const int64_t a = 4LL * g_aspect_h, b = 3LL * g_aspect_w;
    const int64_t g = std::gcd(a, b);
    g_sq_den = static_cast<int32_t>(a / g);
    g_sq_num = static_cast<int32_t>(b / g);
  } else {
    g_sq_num = g_sq_den = 1;
  }
  g_sprite_anchor = sprite_anchor;
  g_hud_sprt_squash = flag(hud_squash);
  ws_nw_sync_backend();
}
void ws_set_full_2d(int32_t on) {
  g_full_2d = flag(on);
}
void ws_set_auto_ui_in_place(int32_t on) {
  g_auto_ui_in_place = flag(on);
}
void ws_set_auto_ui_proportional(int32_t on) {
  g_auto_ui_proportional = flag(on);
}
// Clears the grouping state even when the switch keeps its value. The generation goes up instead
// of being cleared, so a holder of an older number can tell that the groups were restarted.
void ws_set_auto_ui_squash(int32_t on) {
  g_auto_ui_squash = flag(on);
  g_ws_auto_ui.items = 0;
  g_ws_auto_ui.candidates = g_ws_auto_ui.transforms = g_ws_auto_ui.third = 0;
  g_ws_auto_ui.ot_rank = -1;
  g_ws_auto_ui.dense = 0;
  ++g_ws_auto_ui.generation;
}
void ws_set_nw_clear_reveal(int32_t on) {
  g_clear_reveal = flag(on);
}
void ws_set_gte_game_mode(int32_t on) {
  g_gte_game_mode = flag(on);
}
void ws_set_precise_nclip(int32_t on) {
  g_precise_nclip = flag(on);
  ws_refresh_pgxp_need();
}
// A null list or a count of 0 or less switches the state test off, and ws_game_mode then goes on
// to its later tests. Values beyond the sixteenth are dropped, and the caller's array is not kept.
void ws_set_gameplay_state(uint32_t address, const uint32_t* values, int count) {
  g_state_addr = address;
  g_state_count = values ? (count < 0 ? 0 : count > 16 ? 16 : count) : 0;
  for (int32_t i = 0; i < g_state_count; ++i) g_state_values[i] = values[i];
}
void ws_set_nw_hud_corners(int32_t on) {
  g_nw_hud_corners = flag(on);
}
// The mask strips the segment bits, so 0x80100000 is stored as 0x00100000. Packet addresses must
// be in physical form before they are compared with this range.
void ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi) {
  g_left_hud_lo = lo & 0x1FFFFFFFu;
  g_left_hud_hi = hi & 0x1FFFFFFFu;
}
void ws_set_nw_backdrop(int32_t on) {
  g_nw_backdrop = flag(on);
}
void ws_set_nw_flat_backdrop(int32_t on) {
  g_nw_flat_backdrop = flag(on);
}
void ws_set_nw_phase_backdrop(int32_t on) {
  g_nw_phase_backdrop = flag(on);
}
void ws_set_nw_textured_edges(int32_t on, int32_t scale) {
  g_nw_textured_edges = flag(on);
  g_nw_textured_edge_scale = scale;
}
void ws_set_x_margin_pad(int32_t pixels) {
  g_guard = clamp_pad(pixels);
}
// This pad is added only where the margin is already positive; unlike the pad of
// ws_set_x_margin_pad, it is no part of ws_x_margin itself.
void ws_set_site_margin_pad(int32_t pixels) {
  g_activation_guard = clamp_pad(pixels);
}
void ws_set_adaptive_view(int32_t on) {
  g_adaptive = flag(on);
}
void ws_set_adaptive_view_engaged(int32_t on) {
  g_adaptive_engaged = flag(on);
}
void ws_set_x_margin_override(int32_t margin) {
  g_margin_override = margin;
}
void ws_set_hud_tag_rects(int32_t on) {
  g_tag_rects = flag(on);
}
void ws_set_game_mode_callback(WsCallback fn) {
  g_game_mode_cb = fn;
}
// Dropping the latch keeps a new callback from holding an answer that was stored under the
// previous one. The next query that gets as far as the hold logic stores a fresh value.
void ws_set_frame_callback2(WsCallback fn) {
  g_hold_cb = fn;
  g_hold_valid = 0;
  g_hold_value = 1;
  g_hold_armed = 0;
}
void ws_set_suspend_callback(WsCallback fn) {
  g_suspend_cb = fn;
}

// ---- readers ----
int ws_mode() {
  return g_mode;
}
int ws_squash_num() {
  return g_sq_num;
}
int ws_squash_den() {
  return g_sq_den;
}
int ws_aspect_w() {
  return g_aspect_w;
}
int ws_aspect_h() {
  return g_aspect_h;
}
uint32_t ws_sprite_anchor_addr() {
  return g_sprite_anchor;
}
int ws_hud_sprt_squash() {
  return g_hud_sprt_squash;
}
int ws_auto_ui_squash() {
  return g_auto_ui_squash;
}
int ws_auto_ui_in_place() {
  return g_auto_ui_in_place;
}
int ws_gte_game_mode() {
  return g_gte_game_mode;
}
int ws_auto_ui_proportional() {
  return g_auto_ui_proportional;
}
int ws_nw_hud_corners() {
  return g_nw_hud_corners;
}
int ws_tag_rects() {
  return g_tag_rects;
}
int ws_nw_backdrop() {
  return g_nw_backdrop;
}
void ws_nw_left_hud_packet_range(uint32_t* lo, uint32_t* hi) {
  if (lo) *lo = g_left_hud_lo;
  if (hi) *hi = g_left_hud_hi;
}
int ws_nw_phase_backdrop() {
  return g_nw_phase_backdrop;
}
int ws_nw_textured_edges() {
  return g_nw_textured_edges;
}
int ws_nw_flat_backdrop() {
  return g_nw_flat_backdrop;
}
int ws_nw_textured_edge_scale() {
  return g_nw_textured_edge_scale;
}
int ws_nw_backdrop_clear_reveal() {
  return g_clear_reveal;
}
int ws_precise_nclip() {
  return g_precise_nclip;
}
int ws_x_margin_pad() {
  return g_guard;
}
int ws_x_margin_override() {
  return g_margin_override;
}
int ws_adaptive_view() {
  return g_adaptive;
}
int ws_adaptive_view_engaged() {
  return g_adaptive_engaged;
}

// ---- margin, game mode, suspension ----
int ws_x_margin() {
  return margin_of(true);
}
int ws_site_add_margin() {
  const int32_t m = ws_x_margin();
  return m > 0 ? m + g_activation_guard : 0;
}
void ws_set_backdrop_margin(int32_t margin) {
  g_backdrop_margin = margin;
}
int32_t ws_backdrop_margin() {
  return g_backdrop_margin;
}
void ws_backdrop_stretch_get(WsBackdropStretch* out) {
  out->on = static_cast<int32_t>(g_ws_backdrop_stretch_on);
  out->pct = g_ws_backdrop_stretch_pct;
  out->thresh = g_ws_backdrop_stretch_thresh;
  out->dbg_on = static_cast<int32_t>(g_ws_dbg_stretch_on);
}
void ws_backdrop_stretch_set(const WsBackdropStretch& knobs) {
  if (knobs.on >= 0) g_ws_backdrop_stretch_on = static_cast<uint32_t>(knobs.on);
  if (knobs.pct >= 0) g_ws_backdrop_stretch_pct = knobs.pct;
  if (knobs.thresh >= 0) g_ws_backdrop_stretch_thresh = knobs.thresh;
  if (knobs.dbg_on >= 0) g_ws_dbg_stretch_on = static_cast<uint32_t>(knobs.dbg_on);
}
int ws_precise_nclip_active() {
  if (!g_precise_nclip) return 0;
  if (g_adaptive && !g_adaptive_engaged) return 0;
  return ws_x_margin() > 0 ? 1 : 0;
}
// Works the need out from every user of the feature instead of following one switch, so turning
// precise nclip off leaves PGXP on while a forced setting or a GTE correction still wants it. Call
// it after changing any of these inputs.
void ws_refresh_pgxp_need() {
  const bool need =
      gpu_pgxp_forced() || gte_geometry_correction_enabled() || g_precise_nclip || gte_projection_correction();
  pgxp_enable(need ? 1 : 0);
}
int ws_native_wide_active() {
  return g_mode == 2 && !ws_is_suspended() ? 1 : 0;
}

// The tests run from strongest to weakest evidence. The callback and the split can only say yes; a
// no from them falls through. A configured state address is final either way, so the 2D switches
// and the activity stamps count only when none is set.
int ws_game_mode() {
  if (g_mode == 2 && g_game_mode_cb && g_game_mode_cb()) return 1;
  if (g_split_active && g_split_native_wide && halves_recent()) {
    if (split_state_matches()) return 1;
  }
  if (g_state_addr != 0 && g_state_count > 0) return word_in(g_state_addr, g_state_values, g_state_count) ? 1 : 0;
  if (force_2d() || g_full_2d) return 1;
  // GTE activity is trusted for 45 frames and a sprite tag for 2, which bridges short gaps in
  // drawing. After a reset both stamps are 1000 frames old, so neither test passes.
  if (g_gte_game_mode && age(g_ws_frame.gte_active_frame) <= 45) return 1;
  return age(g_ws_frame.last_tag_frame) < 3 ? 1 : 0;
}

// Returns 1 while the picture should stay at 4:3. A scene verdict s is formed first; the blank
// test can then force suspension, and in mode 2 with a hold callback the previous answer can be
// kept instead of s. Mode 0 reports 0 because there is nothing to suspend.
int ws_is_suspended() {
  if (g_mode == 0) return 0;
  if (g_suspend_cb && g_suspend_cb()) return 1;
  int32_t s;
  bool decided = false;
  if (!ws_game_mode()) {
    // Outside gameplay the hold is dropped, so the automatic test needs a new off-screen run
    // before it lets the wide view return.
    g_ws_frame.scene_hold = 0;
    s = 1;
    decided = true;
  } else if (g_mode == 2 && g_game_mode_cb && g_game_mode_cb()) {
    s = 0;
    decided = true;
  } else if (g_split_active && g_split_native_wide && halves_recent() && split_state_matches()) {
    s = 0;
    decided = true;
  }
  if (!decided) {
    s = 0;
    // Any of these three switches vouches for the scene and skips the automatic test. A matching
    // gameplay state does not, so such a scene can still be suspended by it.
    if (!g_full_2d && !force_2d() && !g_gte_game_mode) s = automatic_scene_suspends();
  }
  const bool plain = !g_hold_cb || g_mode != 2;
  if (s && plain) return 1;
  // The first query of a frame that gets here fixes the blank value for the whole frame. 24-bit
  // display or MDEC activity within the last 30 frames counts as blank, which is typical of video
  // playback.
  if (!g_blank_cached || g_blank_frame != now()) {
    GpuDisplayInfo d{};
    gpu_display_info(&d);
    g_blank_value = d.depth24 ? 1 : (mdec_active_within(30) ? 1 : 0);
    g_blank_frame = now();
    g_blank_cached = 1;
  }
  if (plain) return g_blank_value;
  // Asked before the blank value is looked at, so the callback runs on blank frames too, though
  // its answer is then ignored.
  const int r = g_hold_cb();
  if (g_blank_value) {
    // Storing 1 as the latched answer means that a hold beginning right after a blank stays
    // suspended, instead of bringing back an answer from before it.
    g_hold_valid = 1;
    g_hold_value = 1;
    g_hold_armed = 0;
    return 1;
  }
  // Packs the display origin into one word; the fields stay apart as long as x is below 1024. With
  // y 240 and x 0 the result is 245760.
  const uint32_t position = (g_gpu.display_area_y << 10) | g_gpu.display_area_x;
  bool holding = false;
  // A 1 starts or renews the hold at this display position. A 2 only continues an armed hold while
  // the position is unchanged, and anything else disarms it.
  if (r == 1) {
    g_hold_armed = 1;
    g_hold_position = position;
    holding = true;
  } else if (r == 2 && g_hold_armed && g_hold_position == position) {
    holding = true;
  } else {
    g_hold_armed = 0;
  }
  // While holding, the last stored answer wins over s: if 0 was stored and s is now 1, the view
  // stays wide until the hold ends. A hold with nothing stored yet latches s below.
  if (holding && g_hold_valid) return g_hold_value;
  g_hold_valid = 1;
  g_hold_value = s;
  return s;
}

// Adds a batch to the current frame's total. The first batch of a new frame publishes the finished
// total in gte_verts, but only if it belongs to the frame just before; after a gap it publishes 0.
void ws_count_gte_vertices(uint32_t n) {
  WidescreenFrameState& f = g_ws_frame;
  const uint32_t t = now();
  if (f.gte_count_frame != t) {
    f.gte_verts = f.gte_count_frame == t - 1 ? f.gte_count : 0;
    f.gte_count_frame = t;
    f.gte_count = 0;
  }
  f.gte_count += n;
  if (g_gte_game_mode && f.gte_count > 2) f.gte_active_frame = t;
  // A frame becomes heavy once, when its total reaches 48: two batches of 30 stamp it on the
  // second. The previous stamp has to be compared before it is overwritten, because world3d_frame
  // moves only on the second heavy frame in a row.
  if (f.gte_count >= 48 && f.gte_heavy_frame != t) {
    if (f.gte_heavy_frame == t - 1) f.world3d_frame = t;
    f.gte_heavy_frame = t;
  }
}

// ---- native-wide layout and split view ----
int ws_split_layout(int* origin_x, int* half_width, int* widened_width, int* extra) {
  if (!g_split_active || g_mode != 2 || !wider_than_43() || !halves_recent()) return 0;
  if (g_split_state_addr != 0 && g_split_count > 0 && !word_in(g_split_state_addr, g_split_values, g_split_count))
    return 0;
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  const int32_t w = static_cast<int32_t>(d.width);
  // The width must be even to split into equal halves. A 24-bit, disabled or empty display has no
  // usable layout.
  if ((w & 1) || w < 2 || d.height == 0 || d.depth24 || d.disabled) return 0;
  const int32_t half = w / 2;
  // Scales the full display width to the wide aspect with rounding. For 320 at 16:9 this is (15360
  // + 18) / 36 = 427, so e is 427 - 160 = 267.
  const int32_t widened = static_cast<int32_t>((int64_t{w} * 3 * g_aspect_w + 2 * g_aspect_h) / (4 * g_aspect_h));
  const int32_t e = (widened > half ? widened : half) - half;
  if (e <= 1) return 0;
  if (origin_x) *origin_x = static_cast<int32_t>(d.display_x) + (g_split_right ? half : 0);
  if (half_width) *half_width = half;
  // e is halved before it is doubled so that both sides gain the same number of columns: 267 gives
  // 133 on each side and a width of 426. The earlier exit on e <= 1 ensures at least one column
  // per side.
  if (widened_width) *widened_width = half + 2 * (e / 2);
  if (extra) *extra = e / 2;
  return 1;
}
// Columns added on each side. Suspension is not checked here, so callers that need it must ask
// first. A valid split layout takes precedence over the whole display.
int ws_nw_extra_columns() {
  if (g_mode != 2 || !wider_than_43()) return 0;
  int extra = 0;
  if (ws_split_layout(nullptr, nullptr, nullptr, &extra)) return extra;
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  const int64_t w = display_width(d);
  // The added 4 * height is half the divisor and rounds to nearest. For 320 at 16:9 this is (12 *
  // 320 + 36) / 72 = 53.
  return static_cast<int32_t>(((3LL * g_aspect_w - 4LL * g_aspect_h) * w + 4LL * g_aspect_h) / (8LL * g_aspect_h));
}
int ws_nw_extra_total() {
  return g_mode == 2 && !ws_is_suspended() ? 2 * ws_nw_extra_columns() : 0;
}
// A 320-pixel display at 16:9 becomes 320 + 2 * 53 = 426, and stays 320 while suspended. A split
// layout returns its own width before suspension is consulted.
int ws_nw_target_width() {
  int widened = 0;
  if (ws_split_layout(nullptr, nullptr, &widened, nullptr)) return widened;
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  int32_t w = display_width(d);
  if (g_mode == 2 && !ws_is_suspended()) w += 2 * ws_nw_extra_columns();
  return w;
}
int ws_local_view_width() {
  int half = 0;
  if (ws_split_layout(nullptr, &half, nullptr, nullptr)) return half;
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  return display_width(d);
}
int ws_local_view_width2() {
  return ws_local_view_width();
}
// 0 is ambiguous: it means either that no split layout applies or that the half starts at column
// 0.
int ws_split_origin_x() {
  int origin = 0;
  return ws_split_layout(&origin, nullptr, nullptr, nullptr) ? origin : 0;
}
int ws_split_origin_x2() {
  return ws_split_origin_x();
}
int ws_split_wide_width() {
  int widened = 0;
  return ws_split_layout(nullptr, nullptr, &widened, nullptr) ? widened : 0;
}
int ws_nw_gl_active() {
  // Only the background tag hook records such packets, and nothing calls it.
  return 0;
}
int ws_sprite_tags_configured() {
  return g_sprite_anchor != 0 ? 1 : 0;
}

// Tells the backend the wide size, then binds a wide target only if the current draw area belongs
// to a displayed region. Every path ends in either a bind or an unbind, so no earlier target stays
// bound by accident.
void ws_nw_sync_backend() {
  if (g_mode != 2 || ws_is_suspended()) {
    backend_set_wide_view(0, 0, 0, 0);
    backend_unbind_wide_target();
    return;
  }
  backend_set_native_wide(ws_nw_target_width(), ws_nw_extra_columns());
  const GpuState& g = g_gpu;
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  int origin = 0, half = 0;
  // An overlap test: the right edge of the draw area is inclusive, while origin + half is the
  // first column outside the half.
  if (ws_split_layout(&origin, &half, nullptr, nullptr) && half > 0 && d.height > 0 && origin <= g.draw_area_right &&
      g.draw_area_left < origin + half && g.draw_area_top <= g.draw_area_bottom) {
    backend_bind_wide_target(origin);
    return;
  }
  // While a split is active, drawing outside the chosen half must not fall back to the whole
  // display, so it goes straight to the unbind.
  if (!g_split_active) {
    const int32_t dx = static_cast<int32_t>(d.display_x), dy = static_cast<int32_t>(d.display_y);
    const int32_t w = static_cast<int32_t>(d.width), h = static_cast<int32_t>(d.height);
    if (!d.depth24 && !d.disabled && w > 0 && h > 0 && dx <= g.draw_area_right && g.draw_area_left < dx + w &&
        dy <= g.draw_area_bottom && g.draw_area_top < dy + h) {
      backend_bind_wide_target(dx);
      return;
    }
    // Drawing often goes to a page that is not on screen at the moment. If its left edge matches
    // one of up to four recent display positions, it still gets the wide target; only x is
    // compared.
    const uint32_t n = g_gpu_aux.recent_display_count < 4 ? g_gpu_aux.recent_display_count : 4;
    for (uint32_t i = 0; i < n; ++i) {
      if (static_cast<int32_t>(g_gpu_aux.recent_display_x[i]) == g.draw_area_left) {
        backend_bind_wide_target(g.draw_area_left);
        return;
      }
    }
  }
  backend_unbind_wide_target();
}

void ws_view_status(int32_t out[5]) {
  const int32_t e = g_mode == 2 && !ws_is_suspended() ? ws_nw_extra_columns() : 0;
  out[0] = out[1] = e;
  out[2] = out[3] = out[4] = 0;
}

// Any side other than 1 selects the left half. The sync is needed because the split decides which
// target is bound.
void ws_set_local_viewport_active(int32_t on, int32_t side) {
  g_split_active = flag(on);
  g_split_right = side == 1 ? 1 : 0;
  ws_nw_sync_backend();
}
void ws_set_local_viewport_native_wide(int32_t on) {
  g_split_native_wide = flag(on);
}
// An empty list also clears the address, which makes split_state_matches accept any state instead
// of none.
void ws_set_local_viewport_state(uint32_t address, const uint32_t* values, int count) {
  const int32_t n = values ? (count < 0 ? 0 : count > 16 ? 16 : count) : 0;
  g_split_state_addr = n > 0 ? address : 0;
  g_split_count = n;
  for (int32_t i = 0; i < n; ++i) g_split_values[i] = values[i];
}
void ws_set_local_viewport_width_sites(const uint32_t* sites, int count) {
  g_width_site_count = sites ? (count < 0 ? 0 : count > 16 ? 16 : count) : 0;
  for (int32_t i = 0; i < g_width_site_count; ++i) {
    // Stored in physical form so that ws_is_local_viewport_width_site, which masks the program
    // counter in the same way, matches code run from any mirrored segment.
    g_width_sites[i] = sites[i] & 0x1FFFFFFFu;
    ws_site_bit_set(g_width_sites[i]);
  }
  ws_sites_note_configured(g_width_site_count);
}
int ws_local_viewport_active() {
  return g_split_active;
}
int ws_local_viewport_native_wide() {
  return g_split_native_wide;
}
// The values pointer leads to the engine's own array, not to a copy, so the next
// ws_set_local_viewport_state changes what it shows. On a return of 0 none of the outputs is
// written, and on 1 all three must be valid.
int ws_local_viewport_state(uint32_t* address, const uint32_t** values, uint32_t* count) {
  if (g_split_state_addr == 0 || g_split_count <= 0) return 0;
  *address = g_split_state_addr;
  *values = g_split_values;
  *count = static_cast<uint32_t>(g_split_count);
  return 1;
}
// Looks only at the ages of the halves and the configured state, not at whether the split is
// switched on.
int ws_in_local_viewport_state() {
  return halves_recent() && split_state_matches() ? 1 : 0;
}
int ws_local_viewport_state_ok() {
  return ws_in_local_viewport_state();
}
void ws_vertical_split_status(int32_t* in_state, int32_t* left_age, int32_t* right_age) {
  if (in_state) *in_state = ws_in_local_viewport_state();
  if (left_age) *left_age = g_gpu_aux.left_age;
  if (right_age) *right_age = g_gpu_aux.right_age;
}
int ws_is_local_viewport_width_site(uint32_t pc) {
  const uint32_t p = pc & 0x1FFFFFFFu;
  for (int32_t i = 0; i < g_width_site_count; ++i)
    if (g_width_sites[i] == p) return 1;
  return 0;
}
// Widens a guest half-width for the squash mode and returns other values unchanged.
uint32_t ws_apply_local_viewport_width(uint32_t v) {
  if (!g_split_active || g_mode != 1 || !halves_recent() || !split_state_matches()) return v;
  const int32_t sv = static_cast<int32_t>(v);
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  // Only an exact half of the display width qualifies, such as 160 on a 320-pixel display. The
  // doubling is done in 64 bits so that a large value cannot overflow into a match.
  if (sv <= 0 || 2 * int64_t{sv} != static_cast<int64_t>(d.width)) return v;
  const int64_t n = int64_t{sv} * g_sq_num;
  // Rounds up so that no partly covered column is lost: 160 * 4 / 3 becomes (640 + 2) / 3 = 214.
  return static_cast<uint32_t>((n + g_sq_den - 1) / g_sq_den);
}

// ---- per-frame state and the chain count ----
void ws_frame_state_reset() {
  WidescreenFrameState& f = g_ws_frame;
  // 1000 frames is beyond the age windows tested here, the longest being 45. Below frame 1000 the
  // subtraction wraps, and the unsigned age still comes out as 1000.
  const uint32_t past = now() - 1000;
  f.last_tag_frame = f.gte_active_frame = f.gte_heavy_frame = f.world3d_frame = past;
  f.bg_tag_frame = past;
  f.last_seen_source = f.last_seen_display_x = -1;
  f.gte_verts = f.gte_count = 0;
  f.gte_count_frame = past;
  f.scene_seen = f.scene_hold = 0;
  f.scene_eval_frame = f.scene_hold_frame = past;
  std::memset(f.state_words, 0, sizeof f.state_words);
  f.state_words[1][0] = 1;
  ws_gpu_notes_reset();
  f.gpu.split_pass = -1;
  // Clearing the key or the in_use mark is enough to empty a slot. The remaining fields keep old
  // data and must not be read until the slot is filled again.
  for (SquashAnchorSlot& s : f.anchors) s.address = 0;
  for (HudTagRingEntry& h : f.hud) h.address = 0;
  for (ScaledTagSlot& s : f.scaled) s.in_use = 0;
  for (SpriteTagSlot& s : f.hud_sprites) s.in_use = 0;
}

void dma_chain_marker_reset() {
  g_ws_chain_count = -1;
}
// Only packets without words count. Starting from -1, the first empty packet gives 0, so three of
// them leave 2.
void dma_chain_marker_count(uint32_t, uint32_t words) {
  if (words == 0) ++g_ws_chain_count;
}
void dma_chain_marker_clear() {
  g_ws_chain_count = -1;
}
// Keeps the low 16 bits, so 0xFFFF comes back as -1, the value used between walks.
void dma_chain_marker_set(uint32_t value) {
  g_ws_chain_count = static_cast<int16_t>(value);
}

// ---- background layer settings ----
void ws_set_bg2d_params(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr, uint32_t layer_stride_addr,
                        int32_t ring_cols, int32_t layer_count, int32_t layer_struct_stride, int32_t packet_cap) {
  // The initializer is positional, so this order has to follow the field order of WsBg2dParams.
  g_bg2d = {layer_base, ring_base,   map_size_addr,       layer_stride_addr,
            ring_cols,  layer_count, layer_struct_stride, packet_cap};
}
void ws_set_freshfix_params(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr, uint32_t layer_stride_addr,
                            uint32_t ring_cols, uint32_t layer_count, uint32_t layer_struct_stride,
                            uint32_t packet_cap) {
  ws_set_bg2d_params(layer_base, ring_base, map_size_addr, layer_stride_addr, static_cast<int32_t>(ring_cols),
                     static_cast<int32_t>(layer_count), static_cast<int32_t>(layer_struct_stride),
                     static_cast<int32_t>(packet_cap));
}
void ws_bg2d_params(WsBg2dParams* out) {
  if (out) *out = g_bg2d;
}
int ws_set_freshfix(int32_t on) {
  g_freshfix = flag(on);
  return g_freshfix;
}
int ws_freshfix_enabled() {
  return g_freshfix;
}
long ws_freshfix_refills() {
  return g_freshfix_refill_cols;
}
int ws_freshfix_validate(int* bad) {
  // The refill span stays empty: no hook arms a refill pass.
  if (bad) *bad = 0;
  return 0;
}
int ws_freshfix_reply(int id, char* buf, int32_t len) {
  if (!buf || len <= 0) return 0;
  int bad = 0;
  const int total = ws_freshfix_validate(&bad);
  const int n = std::snprintf(buf, static_cast<size_t>(len),
                              "{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%ld,\"validate_total\":%d,"
                              "\"validate_bad\":%d}",
                              id, ws_freshfix_enabled(), ws_freshfix_refills(), total, bad);
  // snprintf returns the length the full text would have had. On truncation the count actually
  // written is reported instead: a 100-character reply in a 64-byte buffer returns 63. A
  // formatting error returns 0.
  return n < 0 ? 0 : n >= len ? len - 1 : n;
}

// ---- status ----
void ws_get_status(WidescreenStatus* out) {
  if (!out) return;
  // Fields that nothing below fills in then read as 0 instead of stale memory.
  std::memset(out, 0, sizeof *out);
  const WidescreenFrameState& f = g_ws_frame;
  // Reflects the squash ratio alone, so configured and active stay 0 in mode 2; nw_extra and the
  // view fields carry the widening there.
  out->configured = g_sq_num != g_sq_den ? 1 : 0;
  // This is a real suspension query, so asking for the status can run the callbacks and move the
  // latches.
  const int32_t suspended = ws_is_suspended();
  out->active = out->configured && !suspended;
  out->game_mode = ws_game_mode();
  out->present_native_43 = suspended;
  out->x_margin = ws_x_margin();
  out->activation_margin = out->x_margin > 0 ? out->x_margin + g_activation_guard : 0;
  out->squash[0] = g_sq_den;
  out->squash[1] = g_sq_num;
  out->mode = g_mode;
  out->nw_extra = ws_nw_extra_total();
  int32_t view[5];
  ws_view_status(view);
  out->view_left = view[0];
  out->view_right = view[1];
  out->view_shift = view[2];
  out->view_padding[0] = view[3];
  out->view_padding[1] = view[4];
  out->cur_frame = g_frame_counter;
  out->last_tag_frame = f.last_tag_frame;
  out->last_3d_frame = static_cast<uint32_t>(f.gpu.shaded_seen_frame);
  out->gte_verts = f.gte_verts;
  out->last_world3d_frame = f.world3d_frame;
  out->ovh_prims = static_cast<uint32_t>(f.gpu.offscreen_prev_count);
  out->last_ovh_frame = static_cast<uint32_t>(f.gpu.offscreen_run_frame);
  out->auto_ui.configured = g_auto_ui_squash;
  out->auto_ui.in_place = g_auto_ui_in_place;
  out->auto_ui.dense = g_ws_auto_ui.dense;
  // A rank of -1, meaning none, shows up as 0xFFFFFFFF in this unsigned field.
  out->auto_ui.ot_rank = static_cast<uint32_t>(g_ws_auto_ui.ot_rank);
  out->auto_ui.candidates = g_ws_auto_ui.candidates;
  out->auto_ui.transforms = g_ws_auto_ui.transforms;
  ws_aspect_cone_fill_status(out);
  WsTerrainAngleStats ta{};
  ws_terrain_angle_stats(&ta);
  out->terrain_angle.calls = ta.calls;
  out->terrain_angle.identity_43 = ta.identity_43;
  out->terrain_angle.max_vanilla = ta.max_vanilla;
  out->terrain_angle.max_widened = ta.max_widened;
  const BackdropEval& b = f.gpu.eval;
  // Reports whether the veto is in force now, including its age limit, not the raw flag in the
  // record.
  out->backdrop.veto = backdrop_veto() ? 1 : 0;
  out->backdrop.eval_frame = b.eval_frame;
  out->backdrop.rects = b.rects;
  out->backdrop.full = b.full;
  out->backdrop.short_ = b.is_short;
  out->backdrop.x[0] = b.xmin;
  out->backdrop.x[1] = b.xmax;
  out->backdrop.reveal = b.reveal;
  out->backdrop.canon_pct = b.canon_pct;
  out->backdrop.left_pct = b.left_pct;
  out->backdrop.right_pct = b.right_pct;
  out->backdrop.last_short = b.last_short;
  out->backdrop.evaluations = b.evaluations;
  out->backdrop.short_frames = b.short_frames;
}
