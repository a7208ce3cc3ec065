// Start-up's video stages: which renderer runs, at which internal scale, with
// which picture options, and at which guest frame rate.
#include "app/host_video.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/cli.h"
#include "app/host_pacing.h"
#include "app/host_refresh.h"
#include "app/host_window.h"
#include "app/startup_settings.h"
#include "devices/disc_fingerprint.h"
#include "devices/timers.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/pgxp_config.h"
#include "gpu/widescreen.h"
#include "mods/mod_startup.h"
#include "platform/sdl_layer.h"

// 0 means the environment asked for nothing; otherwise a line count, with 1 for native and -1 for
// the display's height.
int32_t g_resolution_lines_env = 0;
// The scale asked for after clamping to the renderer's maximum. It is kept apart from
// g_internal_scale, which ends up holding what the backend reports.
int32_t g_internal_scale_requested = 1;
uint8_t g_hires_target_allowed = 1;
uint8_t g_netplay_sim = 0, g_netplay_dual_raster = 0;
// -1 means PSX_DYNRES is unset and the configured setting decides; 0 and 1 override it.
int32_t g_dynres_env = -1;
int32_t g_dynres_min_lines_env = 0;
int32_t g_present_thread_slots = 3;
int32_t g_render_thread_frames = 2;
uint8_t g_widescreen = 0;

namespace {

struct ResolutionPreset {
  const char* word;
  const char* label;
  int32_t lines;
};
// Two entries are codes, not heights: 1 falls below the 2-line minimum in render_scale_for_lines
// and so yields 1x, and -1 is replaced there by the display height.
constexpr ResolutionPreset kPresets[] = {
    {"native", "Native", 1}, {"720p", "720p", 720}, {"1080p", "1080p", 1080}, {"1440p", "1440p", 1440},
    {"4k", "4K", 2160},      {"5k", "5K", 2880},    {"8k", "8K", 4320},       {"display", "Match display", -1},
};

bool equal_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  // The loop stops at the end of the shorter string, so equality here means both ended together:
  // "4K" matches "4k", but "720" does not match "720p".
  return *a == *b;
}

// Set, and its first character neither NUL nor '0'.
bool env_flag(const char* v) {
  return v && v[0] != '\0' && v[0] != '0';
}

const char* renderer_word(int32_t kind) {
  return kind == 1 ? "opengl" : kind == 2 ? "vulkan" : "software";
}

// Starts at all ones so that the first guest_pacing_update does not take a change counter of 0 for
// one it has already handled.
uint32_t g_standard_changes_seen = 0xFFFFFFFFu;

}  // namespace

// Accepts a preset word in either case or a plain decimal count from 2 to 8640. On failure *lines
// is left untouched, so callers can keep their old value.
bool parse_resolution_name(const char* text, int32_t* lines) {
  if (!text) return false;
  for (const ResolutionPreset& p : kPresets) {
    if (equal_nocase(text, p.word)) {
      *lines = p.lines;
      return true;
    }
  }
  if (*text == '\0') return false;
  int64_t value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    // Checked after each digit, so value never exceeds 86409 however long the text is.
    if (value > 8640) return false;
  }
  // 0 is refused because it stands for no request in requested_resolution_lines, and 1 is the code
  // for native, which has its own word.
  if (value < 2) return false;
  *lines = static_cast<int32_t>(value);
  return true;
}

// Answers the factor in thousandths, or 0 for anything not understood. "1.5x" gives whole 1 and
// fraction 5, padded to 500, hence 1500. Integer arithmetic keeps the result free of rounding and
// of the locale's decimal sign.
int32_t parse_supersample(const char* text) {
  if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return 0;
  const char* c = text;
  int32_t whole = 0;
  while (std::isdigit(static_cast<unsigned char>(*c))) {
    whole = whole * 10 + (*c - '0');
    // Bounds the number while it is still being read, so a long run of digits cannot overflow.
    if (whole > 100) return 0;
    ++c;
  }
  int32_t fraction = 0;
  if (*c == '.') {
    ++c;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*c))) {
      // Digits after the third are consumed but dropped: "1.2345" becomes 1234.
      if (digits < 3) {
        fraction = fraction * 10 + (*c - '0');
        ++digits;
      }
      ++c;
    }
    // Pads to three places, so that ".5" and ".500" both mean 500 thousandths.
    while (digits < 3) {
      fraction *= 10;
      ++digits;
    }
  }
  if (*c == 'x' || *c == 'X') ++c;
  if (*c != '\0') return 0;
  const int32_t milli = whole * 1000 + fraction;
  return milli >= 1000 && milli <= 4000 ? milli : 0;
}

const char* resolution_preset_label(int32_t lines) {
  for (const ResolutionPreset& p : kPresets)
    if (p.lines == lines) return p.label;
  return nullptr;
}

// Turns a wanted picture height into a whole scale, rounding up so the picture has at least that
// many lines unless the cap intervenes. 1080 lines at 1500 thousandths make a target of 1620; over
// a reference of 240 that is 1859 / 240 = 7, or 4 under a cap of 4.
int32_t render_scale_for_lines(int32_t lines, int32_t reference, int32_t display_height, int32_t cap,
                               int32_t supersample_milli) {
  int64_t target;
  if (supersample_milli > 1000) {
    const int64_t factor = supersample_milli > 4000 ? 4000 : supersample_milli;
    if (lines == -1) {
      // An unknown display height of 0 passes through unscaled and ends as 1x below.
      target = display_height <= 0 ? display_height : (int64_t{display_height} * factor + 999) / 1000;
    } else if (lines >= 2) {
      const int64_t product = int64_t{lines} * factor;
      // 34,560,000 is 8640 lines times 4000 thousandths, the largest product of a parsed height,
      // so the target stops at 34560 lines.
      target = product > 34'560'000 ? 34'560 : (product + 999) / 1000;
    } else {
      target = lines;
    }
  } else {
    target = lines == -1 ? display_height : lines;
  }
  if (target < 2) return 1;
  const int64_t ref = reference <= 0 ? 240 : reference;
  if (target <= ref) return 1;
  int64_t scale = (target + ref - 1) / ref;
  if (scale > cap) scale = cap;
  // The cap is applied before this test, so a cap below 2 also results in 1x, never in 0.
  return scale < 2 ? 1 : static_cast<int32_t>(scale);
}

// The environment wins over a mod, and a mod over the configuration; at each step 0 means no
// opinion. The result may still be -1, which needs a display height to resolve.
int32_t requested_resolution_lines() {
  if (g_resolution_lines_env != 0) return g_resolution_lines_env;
  const int32_t mod = mod_resolution_lines();
  return mod != 0 ? mod : g_resolution_lines_config;
}

void render_scale_update(int32_t display_height) {
  const int32_t lines = requested_resolution_lines();
  // Without a requested height the scale already in g_internal_scale stands.
  if (lines == 0) return;
  const int32_t cap = g_renderer_kind == 1 ? 32 : 4;
  g_internal_scale =
      render_scale_for_lines(lines, g_resolution_reference_lines, display_height, cap, g_supersample_milli);
}

// A null window measures the primary display, which serves start-up before the game window exists.
// Answers 0 when the display or its mode cannot be read.
int32_t host_display_height_px(SDL_Window* window) {
  const sdl::DisplayID d = window ? sdl::GetDisplayForWindow(window) : sdl::GetPrimaryDisplay();
  sdl::DisplayMode mode;
  if (d == 0 || !sdl::GetCurrentDisplayMode(d, &mode)) return 0;
  // SDL gives the mode's height in screen units, so the density converts it to pixels: 1080 at a
  // density of 2.0 is 2160. A missing density counts as 1.
  const double density = mode.pixel_density > 0 ? mode.pixel_density : 1.0;
  return static_cast<int32_t>(std::lround(mode.h * density));
}

// Settles g_renderer_kind, the netplay flags and the backend, so it has to run before
// startup_video_options, which reads them. Answers false, with no backend selected, when the
// title's netplay profile refuses the renderer.
bool startup_renderer_choice(bool netplay) {
  // A hidden OpenGL context overrides the configured renderer, and does so before the profile
  // check so that the check sees the kind that will run.
  if (g_headless_opengl) g_renderer_kind = 1;
  if (netplay && !title_profile_mode_ok(g_renderer_kind)) {
    std::fprintf(stderr,
                 "quillrune: this title's netplay profile requires OpenGL retained textures; select the OpenGL "
                 "renderer\n");
    return false;
  }
  if (g_renderer_kind == 2) {
    std::printf("quillrune: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL "
                "instead.\n");
    g_renderer_kind = 1;
  }
  // Cleared before the branches, so only an OpenGL netplay run ends with dual raster set.
  g_netplay_dual_raster = 0;
  g_netplay_sim = 0;
  set_cpu_auth_dual(0);
  if (netplay) {
    g_netplay_sim = 1;
    if (g_renderer_kind == 1) {
      g_netplay_dual_raster = 1;
      g_gl_force_cpu_present = 0;
      set_cpu_auth_dual(1);
      backend_select(BACKEND_OPENGL);
      std::printf("quillrune: netplay \xE2\x80\x94 dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO "
                  "readback)\n");
      std::printf("quillrune: renderer backend requested: opengl (netplay dual-raster)\n");
    } else {
      backend_select(BACKEND_SOFTWARE);
      std::printf("quillrune: renderer backend requested: software (netplay sim)\n");
    }
    return true;
  }
  // A headless run without the hidden OpenGL context draws in software, but g_renderer_kind keeps
  // the configured kind.
  const int32_t effective = g_headless && !g_headless_opengl ? 0 : g_renderer_kind;
  backend_select(effective);
  const char* suffix = g_headless_opengl                 ? " (hidden context)"
                       : g_headless && effective != 0 ? " (headless)"
                                                         : "";
  std::printf("quillrune: renderer backend requested: %s%s\n", renderer_word(effective), suffix);
  return true;
}

// Applies the picture settings in dependency order: resolution and supersampling are read before
// the scale is computed, and the scale is settled before the messages that report it. A value that
// is not understood leaves the configured one in place.
void startup_video_options(bool netplay) {
  if (const char* v = std::getenv("PSX_INTERNAL_RESOLUTION")) {
    int32_t lines = 0;
    if (parse_resolution_name(v, &lines))
      g_resolution_lines_env = lines;
    else
      std::printf("quillrune: PSX_INTERNAL_RESOLUTION=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, "
                  "display, or lines)\n",
                  v);
  }
  if (const char* v = std::getenv("PSX_SUPERSAMPLE")) {
    const int32_t milli = parse_supersample(v);
    if (milli != 0)
      g_supersample_milli = milli;
    else
      std::printf("quillrune: PSX_SUPERSAMPLE=%s not understood (1.0..4.0)\n", v);
  }
  if (const char* v = std::getenv("PSX_AA_MODE")) {
    if (std::strcmp(v, "off") == 0)
      g_aa_mode = 0;
    else if (std::strcmp(v, "fxaa") == 0)
      g_aa_mode = 1;
    else if (std::strcmp(v, "fxaa_hq") == 0)
      g_aa_mode = 2;
    else
      std::printf("quillrune: PSX_AA_MODE=%s not understood (off, fxaa, fxaa_hq)\n", v);
  }
  if (g_supersample_milli != 1000)
    std::printf("quillrune: supersample %.3gx on the internal-resolution target\n", g_supersample_milli / 1000.0);
  // No window exists to measure yet, so the primary display stands in for it.
  render_scale_update(host_display_height_px(nullptr));
  if (g_internal_scale < 1) g_internal_scale = 1;
  if (const char* v = std::getenv("PSX_DYNRES")) g_dynres_env = env_flag(v) ? 1 : 0;
  if (const char* v = std::getenv("PSX_DYNRES_MIN")) {
    int32_t lines = 0;
    if (parse_resolution_name(v, &lines))
      g_dynres_min_lines_env = lines;
    else
      std::printf("quillrune: PSX_DYNRES_MIN=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or "
                  "lines)\n",
                  v);
  }
  const bool gl = g_renderer_kind == 1;
  const int32_t cap = gl ? 32 : 4;
  // render_scale_update applies the same cap itself, so this catches a configured scale that stood
  // because no height was requested.
  if (g_internal_scale > cap) {
    std::printf("quillrune: supersampling %dx clamped to %dx (%s maximum)\n", g_internal_scale, cap,
                gl ? "opengl" : "software");
    g_internal_scale = cap;
  }
  // Only dual raster may scale the picture during netplay, since its software side stays at 1x as
  // the authority; other netplay runs are held at 1x altogether.
  const bool dual = netplay && g_netplay_dual_raster && get_cpu_auth_dual();
  if (dual) {
    backend_set_scale(g_internal_scale);
    if (g_internal_scale >= 2)
      std::printf("quillrune: netplay GL present supersampling %dx (SW authority stays 1x)\n", g_internal_scale);
  } else if (netplay || g_netplay_sim) {
    backend_set_scale(1);
    if (g_internal_scale >= 2)
      std::printf("quillrune: netplay sim supersampling clamped to 1x (settings %dx kept for offline)\n",
                  g_internal_scale);
  } else {
    backend_set_scale(g_internal_scale);
  }
  // Saved before the next lines replace g_internal_scale with the backend's own answer, so later
  // messages can still name the scale that was asked for.
  g_internal_scale_requested = g_internal_scale;
  g_hires_target_allowed = !netplay && !g_netplay_sim ? 1 : dual ? 1 : 0;
  g_internal_scale = backend_get_scale();

  if (const char* v = std::getenv("PSX_TEXTURE_FILTER")) g_texture_filter = std::atoi(v);
  const int32_t mod_filter = mod_texture_filter_override();
  // A mod's filter of 0 or more wins over both the environment and the configuration, without
  // overwriting g_texture_filter.
  backend_set_texture_filter(mod_filter >= 0 ? mod_filter : g_texture_filter);

  PgxpConfigRequest request{};
  request.geometry_correction = g_video_geometry_correction;
  request.perspective_texturing = g_video_perspective_texturing;
  request.cpu_mode = g_video_pgxp_cpu_mode;
  request.tolerance = g_video_pgxp_tolerance;
  request.position_fallback = g_video_pgxp_position_fallback;
  request.tolerance_set = g_video_pgxp_tolerance_set;
  request.position_fallback_set = g_video_pgxp_position_fallback_set;
  request.preserve_projection = g_video_pgxp_preserve_projection;
  request.mod_only = g_video_pgxp_mod_only;
  request.netplay = netplay ? 1 : 0;
  PgxpConfigResult pgxp{};
  pgxp_configure(&request, &pgxp);
  // A negative answer means the environment did not speak. Other answers are copied back so that
  // the code and messages further down see the values in force.
  if (pgxp.env_geometry_correction >= 0) g_video_geometry_correction = pgxp.env_geometry_correction;
  if (pgxp.env_perspective_texturing >= 0) g_video_perspective_texturing = pgxp.env_perspective_texturing;
  if (pgxp.env_cpu_mode >= 0) g_video_pgxp_cpu_mode = pgxp.env_cpu_mode;
  std::printf("TOLVANE_PRECISION geometry=%d perspective=%d cpu_tracking=%d culling=%d\n", pgxp.geometry_correction,
              pgxp.perspective_texturing, pgxp.cpu_tracking, pgxp.culling);
  std::fflush(stdout);

  // The environment's picture switches, each replacing its configured value.
  if (const char* v = std::getenv("PSX_PGXP_DEPTH")) g_video_pgxp_depth_buffer = env_flag(v);
  if (const char* v = std::getenv("PSX_PGXP_COLOR")) g_video_pgxp_color_correction = env_flag(v);
  if (const char* v = std::getenv("PSX_PGXP_SEAM")) g_video_pgxp_seam = std::atoi(v);
  set_pgxp_depth(g_video_pgxp_depth_buffer);
  if (const char* v = std::getenv("PSX_FMV_CHROMA")) g_video_fmv_chroma_smoothing = env_flag(v);
  fmv_chroma(g_video_fmv_chroma_smoothing);
  if (const char* v = std::getenv("PSX_TEXTURE_LOD")) g_video_texture_lod = std::atoi(v);
  if (const char* v = std::getenv("PSX_ANISO")) g_video_anisotropic_filtering = std::atoi(v);
  texture_lod(g_video_texture_lod, g_video_anisotropic_filtering);
  if (const char* v = std::getenv("PSX_ACCURATE_BLENDING")) g_video_accurate_blending = env_flag(v);
  accurate_blending(g_video_accurate_blending);
  if (const char* v = std::getenv("PSX_DITHERING")) g_video_dithering = std::atoi(v);
  dithering(g_video_dithering);
  set_pgxp_color_perspective(g_video_pgxp_color_correction);
  set_pgxp_seam(g_video_pgxp_seam);
  if (const char* v = std::getenv("PSX_PGXP_DEPTH_THRESHOLD"))
    g_video_pgxp_depth_threshold = static_cast<float>(std::atof(v));
  set_pgxp_depth_threshold(g_video_pgxp_depth_threshold);
  if (const char* v = std::getenv("PSX_GL_TEXWIN_BATCH")) set_texture_window_batching(env_flag(v));
  if (const char* v = std::getenv("PSX_RENDER_THREAD")) g_video_render_thread = env_flag(v);
  if (const char* v = std::getenv("PSX_PRESENT_THREAD")) g_video_present_thread = env_flag(v);
  if (const char* v = std::getenv("PSX_PRESENT_THREAD_SLOTS")) {
    g_present_thread_slots = std::atoi(v);
    // atoi answers 0 for text that is not a number, so such input falls back to 3 slots just as
    // zero or a negative count does.
    if (g_present_thread_slots < 1) g_present_thread_slots = 3;
  }
  if (const char* v = std::getenv("PSX_FRAME_GEN")) g_video_frame_generation = env_flag(v);
  if (const char* v = std::getenv("PSX_FRAME_GEN_METHOD")) {
    if (std::strcmp(v, "reprojection") == 0)
      g_video_frame_generation_method = 1;
    else if (std::strcmp(v, "redraw") == 0)
      g_video_frame_generation_method = 0;
    else if (v[0] != '\0')
      std::fprintf(stderr, "quillrune: PSX_FRAME_GEN_METHOD=%s ignored (redraw|reprojection)\n", v);
  }
  if (const char* v = std::getenv("PSX_RENDER_THREAD_FRAMES")) {
    g_render_thread_frames = std::atoi(v);
    if (g_render_thread_frames < 1) g_render_thread_frames = 2;
  }
  if (const char* v = std::getenv("PSX_SCANLINES")) g_video_scanlines = env_flag(v);
  if (const char* v = std::getenv("PSX_SCANLINE_STRENGTH")) {
    const float s = static_cast<float>(std::atof(v));
    // A strength outside 0 to 1 is ignored rather than clamped; a NaN fails both comparisons and
    // is ignored too.
    if (s >= 0.0f && s <= 1.0f) g_scanline_strength = s;
  }
  set_scanlines(g_video_scanlines, g_scanline_strength);

  if (g_video_geometry_correction || g_video_perspective_texturing) {
    std::printf("quillrune: geometry correction %s, perspective texturing %s%s%s%s\n",
                g_video_geometry_correction ? "on" : "off", g_video_perspective_texturing ? "on" : "off",
                pgxp.culling ? ", precise culling" : "", pgxp.mod_policy ? " (PGXP mod)" : "",
                g_video_geometry_correction && g_internal_scale_requested < 2
                    ? " (needs [video] supersampling >= 2 to be visible)"
                    : "");
  }
  set_display_aspect(g_video_aspect_w, g_video_aspect_h);
  // Cross-multiplying compares the ratio with 4:3 without division: 16:9 gives 48 against 36 and
  // is wide, while 8:6 gives 24 against 24 and is not.
  if (g_video_aspect_w * 3 != g_video_aspect_h * 4) {
    g_widescreen = 1;
    std::printf("quillrune: widescreen %d:%d (%s%s%s; engages at game entry)\n", g_video_aspect_w, g_video_aspect_h,
                g_nw_native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                ws_sprite_tags_configured() ? " + sprite tags" : "", g_nw_hud_sprt_squash ? " + HUD squash" : "");
  }
  display_set_color_model(g_video_crt_filter);
  const int32_t lines = requested_resolution_lines();
  if (lines != 0) {
    // Declared outside the inner block because label may point into it until the messages below
    // are printed.
    char fallback[32];
    const char* label = resolution_preset_label(lines);
    if (!label) {
      std::snprintf(fallback, sizeof fallback, "%d lines", lines);
      label = fallback;
    }
    // With a display-height request and a scale still at 1x, the message defers to the window
    // instead of announcing 1x as final.
    if (lines == -1 && g_internal_scale_requested < 2)
      std::printf("quillrune: internal resolution %s (reference %d lines): measured when the game window opens\n",
                  label, g_resolution_reference_lines);
    else
      std::printf("quillrune: internal resolution %s (reference %d lines): %dx requested\n", label,
                  g_resolution_reference_lines, g_internal_scale_requested);
  }
  if (g_internal_scale_requested > 1 || g_texture_filter != 0)
    std::printf("quillrune: supersampling %dx (antialiasing %s, texture filter %s)\n", g_internal_scale_requested,
                g_video_antialiasing ? "on" : "off", g_texture_filter != 0 ? "bilinear" : "nearest");
  if (g_video_crt_filter != 0)
    std::printf("quillrune: screen-colour model %s\n",
                g_video_crt_filter == 1 ? "crt" : g_video_crt_filter == 2 ? "composite" : "trinitron");
}

// Without a disc path, or with a region other than "PAL", the guest starts as NTSC. The GPU is
// told first because guest_pacing_update then asks for the standard in force.
void startup_video_standard(const std::filesystem::path& disc, const std::string& expected_serial) {
  bool pal = false;
  if (!disc.empty()) {
    const DiscTocInfo info = disc_inspect_toc(disc.string(), expected_serial, 0, false, false, nullptr);
    pal = info.region == "PAL";
    if (!info.region.empty())
      std::printf("quillrune: disc region %s (serial %s)\n", info.region.c_str(), info.serial.c_str());
  }
  gpu_set_pal(pal ? 1 : 0);
  guest_pacing_update();
}

// Cheap to call repeatedly: it returns at once until the count of video standard changes moves.
// The count is recorded before the other checks, so each change is looked at once.
void guest_pacing_update() {
  const uint32_t changes = video_standard_changes();
  if (changes == g_standard_changes_seen) return;
  g_standard_changes_seen = changes;
  // A mod that fixes the vblank rate keeps its pacing whatever standard the guest selects.
  if (mod_native_vblank_fixed()) return;
  const bool pal = video_is_pal() != 0;
  const double period = pal ? kPalFramePeriodMs : kNtscFramePeriodMs;
  // Exact comparison works here because the period is assigned from the same two constants, not
  // computed.
  if (period == g_guest_frame_period_ms) return;
  g_guest_frame_period_ms = period;
  // The guest period serves as the pacing period until host_refresh_sync finds a panel close
  // enough to follow.
  g_pacing_period_ms = period;
  std::printf("quillrune: guest video standard %s: pacing %.2f Hz\n", pal ? "PAL" : "NTSC", 1000.0 / period);
  // Applying is forced because the panel itself has not changed, and an unforced call would return
  // before comparing it with the new guest rate.
  if (host_game_window()) host_refresh_sync(1, 0);
  // Comes after the refresh step so that interpolation receives the pacing rate as that step left
  // it, turned from milliseconds into Hz.
  if (g_video_frame_interpolation && g_gl_ready)
    set_interpolation(g_video_frame_interpolation, g_host_panel_hz, g_video_frame_interpolation_fps,
                      1000.0 / g_pacing_period_ms, g_interp_blend_mode);
}
