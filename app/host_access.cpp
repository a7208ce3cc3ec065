// Host accessors and the display-aspect decision that drives the widescreen
// engine.
#include "app/host_access.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "app/dynres.h"
#include "app/frame_hook.h"
#include "app/host_refresh.h"
#include "app/host_video.h"
#include "app/host_window.h"
#include "app/mod_host_settings.h"
#include "app/startup.h"
#include "app/startup_settings.h"
#include "core/dispatch.h"
#include "gl/present.h"
#include "core/hooks/geometry.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "mods/mod_startup.h"
#include "platform/sdl_layer.h"
#include "state/netplay.h"

namespace fs = std::filesystem;

namespace {

struct DisplayAspect {
  uint32_t w = 4, h = 3;
  bool adaptive = false;
  uint32_t max_w = 16, max_h = 9;  // the adaptive aspect's upper limit, 0:0 for none
  int32_t native_wide = 0;
  double fov_scale = 1.0;
  bool boot_hold = false;
  // The last mode and aspect sent to the sinks. -1 matches no real mode, so it forces the next
  // display_aspect_apply to send again.
  int32_t last_mode = -1;
  uint32_t last_w = 0, last_h = 0;
};
DisplayAspect g_aspect;

const DisplayAspectSinks kRealSinks{gte_set_fov_scale, gte_set_x_squash, ws_set_display_aspect};
DisplayAspectSinks g_sinks = kRealSinks;

bool g_scanlines_on = false;
float g_scanlines_strength = 0.5f;

}  // namespace

int scanlines_set(int32_t on, float strength) {
  g_scanlines_on = on != 0;
  // A strength outside 0 to 1, or not a number, keeps the previous one; the on/off switch still
  // takes effect.
  if (strength >= 0.0f && strength <= 1.0f) g_scanlines_strength = strength;
  set_scanlines(g_scanlines_on ? 1 : 0, g_scanlines_strength);
  return 1;
}

int scanlines_get(float* strength) {
  if (strength) *strength = g_scanlines_strength;
  return g_scanlines_on ? 1 : 0;
}

int fast_forward_active() {
  return g_fast_active;
}

void fmv_state_text(int32_t* auto_skip, int32_t* no_xa_hold, int32_t* total_table, int32_t* movie_id,
                    std::string* config_path) {
  if (auto_skip) *auto_skip = g_fmv_auto_skip;
  if (no_xa_hold) *no_xa_hold = g_fmv_skip_no_xa_hold;
  if (total_table) *total_table = g_fmv_skip_total_table;
  if (movie_id) *movie_id = g_fmv_skip_movie_id;
  // The literal stands in for a null path, which a std::string cannot be assigned from.
  if (config_path) *config_path = g_game_config_path ? g_game_config_path : "(null)";
}

void ws_nw_set(int32_t on) {
  g_aspect.native_wide = on != 0;
  // The width and height did not change, so the remembered mode is dropped to make sure the sinks
  // are called again.
  g_aspect.last_mode = -1;
  display_aspect_apply();
}

int ws_nw_get() {
  return g_aspect.native_wide;
}

void display_aspect_sinks_set(const DisplayAspectSinks* sinks) {
  g_sinks = sinks ? *sinks : kRealSinks;
}

void display_aspect_init(uint32_t w, uint32_t h, int32_t native_wide, double fov_scale) {
  // Clears the boot hold, the adaptive state and the remembered mode too. A zero width or height
  // leaves 4:3 in place. Nothing reaches the sinks until display_aspect_apply.
  g_aspect = DisplayAspect{};
  if (w > 0 && h > 0) {
    g_aspect.w = w;
    g_aspect.h = h;
  }
  g_aspect.native_wide = native_wide != 0;
  g_aspect.fov_scale = fov_scale;
  g_scanlines_on = g_video_scanlines != 0;
  g_scanlines_strength = g_scanline_strength;
}

void display_aspect_apply() {
  // Before the game's entry is reached the picture is pinned to 4:3. The hold does not end by
  // itself when the entry is reached: display_aspect_release_boot_hold must be called, followed by
  // another apply.
  if (!g_aspect.boot_hold && !game_entry_reached()) {
    g_aspect.boot_hold = true;
    g_aspect.last_mode = -1;
    g_sinks.x_squash(4, 3);
    g_sinks.ws_aspect(4, 3, g_nw_sprite_anchor_addr, 0, 0);
  }
  const double fov = g_aspect.fov_scale;
  if (fov > 0.0 && fov != 1.0) {
    // The scale goes out as a fraction over 1000, rounded to nearest: 1.25 becomes 1000 and 1250.
    // Tiny positive values are raised to 1 so the second term is not zero.
    const double scaled = std::floor(fov * 1000.0 + 0.5);
    g_sinks.fov_scale(1000, scaled < 1.0 ? 1 : static_cast<int32_t>(scaled));
  } else {
    g_sinks.fov_scale(1, 1);
  }
  // The field of view above is sent even during the hold; only the aspect waits.
  if (g_aspect.boot_hold) return;
  uint32_t w = g_aspect.w, h = g_aspect.h;
  int32_t mode;
  // Cross-multiplied so that equal ratios such as 8:6 count as 4:3 without division. Mode 0 needs
  // no squash, 1 squashes the geometry to the aspect, and 2 is native wide, which leaves the
  // squash at 4:3.
  if (w * 3 == h * 4 || g_aspect.native_wide) {
    mode = w * 3 == h * 4 ? 0 : 2;
  } else {
    mode = ws_adaptive_view() ? 0 : 1;
  }
  // Repeated calls with nothing changed stop here, so setters that need a resend have to reset
  // last_mode first.
  if (mode == g_aspect.last_mode && w == g_aspect.last_w && h == g_aspect.last_h) return;
  g_aspect.last_mode = mode;
  g_aspect.last_w = w;
  g_aspect.last_h = h;
  if (mode == 1)
    g_sinks.x_squash(static_cast<int32_t>(w), static_cast<int32_t>(h));
  else
    g_sinks.x_squash(4, 3);
  g_sinks.ws_aspect(w, h, g_nw_sprite_anchor_addr, g_nw_hud_sprt_squash, mode);
}

int display_aspect_set(uint32_t w, uint32_t h, int32_t adaptive) {
  if (adaptive) return mod_host_set_adaptive_aspect(w, h);
  // Accepts terms from 1 to 99 and nothing narrower than 4:3: 16:9 gives 48 >= 36 and passes, 5:4
  // gives 15 < 16 and fails. The range tests come first, so the products stay small.
  if (w < 1 || w > 99 || h < 1 || h > 99 || w * 3 < h * 4) {
    std::fprintf(stderr, "quillrune: mod rejected invalid display aspect %u:%u\n", w, h);
    return 0;
  }
  g_aspect.w = w;
  g_aspect.h = h;
  g_aspect.adaptive = false;
  std::printf("quillrune: mod selected fixed display aspect %u:%u\n", w, h);
  set_display_aspect(static_cast<int32_t>(w), static_cast<int32_t>(h));
  if (SDL_Renderer* r = host_sdl_renderer()) {
    const int32_t lines = (g_internal_scale < 1 ? 1 : g_internal_scale) * 480;
    // The width follows from the line count, rounded down: scale 2 gives 960 lines, and 16:9 then
    // gives 15360 / 9 = 1706.
    g_present_logical_width = static_cast<int32_t>(w * static_cast<uint32_t>(lines) / h);
    sdl::SetRenderLogicalPresentation(r, g_present_logical_width, lines, sdl::LOGICAL_PRESENTATION_LETTERBOX);
  }
  g_present_aspect_w = w;
  g_present_aspect_h = h;
  g_aspect.last_mode = -1;
  display_aspect_apply();
  return 1;
}

// Stores the state only; nothing is sent to the sinks or the presenter from here.
void display_aspect_adaptive_set(bool on, uint32_t max_w, uint32_t max_h) {
  g_aspect.adaptive = on;
  g_aspect.max_w = max_w;
  g_aspect.max_h = max_h;
}

bool display_aspect_adaptive() {
  return g_aspect.adaptive;
}
uint32_t display_aspect_width() {
  return g_aspect.w;
}
uint32_t display_aspect_height() {
  return g_aspect.h;
}
bool display_aspect_boot_hold() {
  return g_aspect.boot_hold;
}
// Lifts the hold without applying anything. The real aspect is sent by the next
// display_aspect_apply, which the reset mode keeps from being skipped.
void display_aspect_release_boot_hold() {
  g_aspect.boot_hold = false;
  g_aspect.last_mode = -1;
}
void display_aspect_forget_last() {
  g_aspect.last_mode = -1;
}
int32_t display_aspect_last_mode() {
  return g_aspect.last_mode;
}

int window_size_set(int32_t w, int32_t h) {
  SDL_Window* window = host_game_window();
  if (!window || w < 64 || w > 16384 || h < 64 || h > 16384) return 0;
  sdl::SetWindowSize(window, w, h);
  return 1;
}

void video_info_get(int32_t* preset, int32_t* reference_lines, int32_t* scale_requested, int32_t* hidpi,
                    int32_t* window_w, int32_t* window_h, int32_t* drawable_w, int32_t* drawable_h) {
  if (preset) *preset = requested_resolution_lines();
  if (reference_lines) *reference_lines = g_resolution_reference_lines;
  if (scale_requested) *scale_requested = g_internal_scale_requested;
  if (hidpi) *hidpi = g_window_high_density;
  // Without a window the four sizes are reported as 0 instead of being left unset.
  int ww = 0, wh = 0, dw = 0, dh = 0;
  if (SDL_Window* window = host_game_window()) {
    sdl::GetWindowSize(window, &ww, &wh);
    sdl::GetWindowSizeInPixels(window, &dw, &dh);
  }
  if (window_w) *window_w = ww;
  if (window_h) *window_h = wh;
  if (drawable_w) *drawable_w = dw;
  if (drawable_h) *drawable_h = dh;
}

void video_info_render(int32_t* dynamic, int32_t* level, int32_t* floor, int32_t* ceiling) {
  // The floor means something only while the controller may move the level.
  const int32_t on = g_dynres_active ? 1 : 0;
  DynresStatus st{};
  dynres_status(&st);
  if (dynamic) *dynamic = on;
  if (level) *level = st.level;
  if (floor) *floor = on ? g_dynres_floor_level : 0;
  if (ceiling) *ceiling = g_dynres_ceiling_level;
}

int debug_key_unavailable(void*, char* buffer, int32_t length) {
  if (buffer && length > 0) std::snprintf(buffer, static_cast<size_t>(length), "unavailable (debug tools not built)");
  return 0;
}

fs::path host_find_upward(const fs::path& start, const std::string& name) {
  std::error_code ec;
  // The path has to be absolute so that the parent steps below can climb to the root.
  fs::path dir = fs::absolute(start, ec);
  if (ec) return {};
  // A start that is a file, or does not exist, begins the search in its parent directory.
  if (!fs::is_directory(dir, ec)) dir = dir.parent_path();
  for (;;) {
    const fs::path candidate = dir / name;
    // Looks at the link itself, so a symbolic link with a missing target still counts as found.
    if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    const fs::path parent = dir.parent_path();
    // The root is its own parent, which ends the climb; an empty path means the name was not
    // found.
    if (parent.empty() || parent == dir) return {};
    dir = parent;
  }
}
