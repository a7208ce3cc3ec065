// Start-up's host stage and the window services the front end keeps using:
// fullscreen modes, the software present path's renderer, texture and pixel
// buffer, and the window icon.
#include "app/host_window.h"

#include <stb_image.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "app/cli.h"
#include "app/frame_hook.h"
#include "app/host_input.h"
#include "app/host_pacing.h"
#include "app/host_refresh.h"
#include "app/host_services.h"
#include "app/host_shot.h"
#include "app/host_video.h"
#include "app/port_settings.h"
#include "app/present_pixels.h"
#include "app/startup.h"
#include "app/startup_settings.h"
#include "content/texpack.h"
#include "devices/audio_out.h"
#include "devices/spu.h"
#include "diag/latency.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_config.h"
#include "platform/host_paths.h"
#include "platform/sdl_layer.h"
#include "platform/sdl_texture.h"
#include "platform/user_file.h"
#include "platform/window_manager.h"

namespace fs = std::filesystem;

// Start-up enters at startup_host_setup, which settles the fullscreen setting and then takes
// either the headless or the windowed path; a return of 1 from either ends start-up. The windowed
// path goes from SDL and input through audio, window and fullscreen mode to a renderer, then sizes
// the present buffers from the scale that renderer settled on. g_gl_ready is the hinge: while it
// is zero, frames go through the SDL renderer, its streaming texture and the pixel buffer kept
// here. The handles live in file-level variables that the accessors hand out and
// host_window_destroy_all clears. The fullscreen switch keeps its own record of the windowed
// state, so it can be called again at any time after start-up.
uint8_t g_window_high_density = 0;
std::string g_video_bezel;
// Holds 640 until windowed_setup derives it from the aspect and scale, which happens only on the
// SDL renderer path.
int32_t g_present_logical_width = 640;
int32_t g_host_default_deadzone = 3277;
int32_t g_interp_blend_mode = 0, g_interp_source = 0;
// Zero means no device was opened; open_audio tests for that before it touches the stream.
uintptr_t g_audio_stream = 0;

namespace {

SDL_Window* g_window = nullptr;
std::string g_window_title;  // as the window was given it
SDL_Window* g_hidden = nullptr;
SDL_Renderer* g_renderer = nullptr;
SDL_Texture* g_texture = nullptr;
// The size the texture was created with, which can exceed the last size asked for;
// present_texture_ensure grows from these and never shrinks.
int g_texture_w = 0, g_texture_h = 0;
// Allocated with realloc and released with free, so it must not be mixed with new or delete.
uint32_t* g_pixels = nullptr;
size_t g_pixels_capacity = 0;

// The fullscreen mode in force and the windowed state to return to.
struct WindowedState {
  // The remaining fields describe the window as it was before it left mode 0; they are read when
  // that state is put back.
  int mode = 0;
  bool bordered = true, maximized = false, resizable = true, cursor_visible = true;
  // Borderless full screen asked of the window manager, which keeps the
  // window's place and size to return to itself.
  bool by_manager = false;
  // A width or height of 0 means no windowed size was read, and the way back then leaves the size
  // alone.
  int x = 0, y = 0, w = 0, h = 0;
};
WindowedState g_fs;

// Negative input selects the default and large input is capped: -1 gives 3277, 40000 gives 32767,
// and 0 stays 0, meaning no deadzone rather than the default.
int32_t clamp_deadzone(int32_t v) {
  if (v < 0) return 3277;
  return v > 32767 ? 32767 : v;
}

// Netplay presents already, dual raster or netplay-sim keep the present at 1x.
bool present_at_1x() {
  return g_netplay_sim || g_netplay_dual_raster || netplay_presents();
}

// Called with or without a sound device, so the pump and the tick gate are in place in headless
// runs too. Every output mode except 1 also gets one pump at once, with argument 1 for mode 2 and
// 0 for the others.
void register_audio_callbacks() {
  audio_set_pump_callback(audio_pump_callback);
  spu_set_tick_gate(audio_mute_predicate);
  if (g_audio_output_mode != 1) audio_pump(g_audio_output_mode == 2 ? 1 : 0);
}

// A missing device is not an error for start-up: the function returns nothing, leaves
// g_audio_stream at 0 and still registers the callbacks at its end.
void open_audio(const StartupRun& run) {
  audio_stats_reset();
  if (sdl::InitSubSystem(sdl::INIT_AUDIO)) {
    AudioStreamRequest request{};
    request.rate = g_audio_frequency;
    request.format = 0x8010;
    request.channels = 2;
    request.samples = 1024;
    // Pull mode has the stream ask for samples through the callback; legacy audio opens it without
    // one, and then the resampler below is not set up either.
    request.pull = audio_legacy_enabled() ? 0 : 1;
    request.callback = request.pull ? audio_stream_callback : nullptr;
    AudioStreamResult result{};
    g_audio_stream = audio_stream_open(&request, &result);
    if (g_audio_stream != 0) {
      if (request.pull) {
        AudioResamplerConfig rc;
        audio_resampler_defaults(&rc);
        rc.channels = 2;
        rc.in_rate = 44100.0;
        // The output rate comes from the opened stream, not from the request, because the device
        // may run at another rate than g_audio_frequency.
        rc.out_rate = result.rate;
        rc.target_ms = run.have_config ? static_cast<double>(run.audio_buffer_ms) : 180.0;
        // The flag is raised only when the resampler initialised (a return of 0), so an opened
        // stream alone does not set it.
        g_audio_stream_open = audio_resampler_init(&g_audio_resampler, &rc) == 0 ? 1 : 0;
      }
      g_audio_host_rate = result.rate;
      audio_set_tap_rate(2, result.rate);
      // Playback starts last, after the resampler and the host rate are set, because the callback
      // can be asked for samples from here on.
      audio_stream_start_playback(g_audio_stream);
    }
  }
  // Where the sound goes, in one line of our own: without a device the only
  // other words are the audio library's own search for one.
  const char* driver = std::getenv("SDL_AUDIODRIVER");
  if (g_audio_stream == 0) {
    std::fprintf(stderr,
                 "quillrune: no sound device could be opened (%s), so this run plays no sound; "
                 "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=<file> writes it to a file (scripts/run does)\n",
                 sdl::GetError());
  } else if (driver && std::strcmp(driver, "disk") == 0) {
    // With the variable unset or empty, the message names the file SDL's disk driver writes by
    // default.
    const char* file = std::getenv("SDL_DISKAUDIOFILE");
    std::printf("quillrune: the sound goes to the file %s (SDL_AUDIODRIVER=disk), not to a sound device\n",
                file && file[0] ? file : "sdlaudio.raw");
  }
  register_audio_callbacks();
}

// Plain headless returns before any SDL call. The hidden OpenGL variant must end with a working
// OpenGL backend on a window that is really hidden; otherwise it tears down what it made and
// returns 1, with no software fallback. Neither variant opens a sound device.
int headless_setup() {
  audio_stats_reset();
  register_audio_callbacks();
  if (!g_headless_opengl) {
    std::printf("quillrune: headless frontend enabled\n");
    return 0;
  }
  if (!sdl::Init(sdl::INIT_VIDEO)) {
    std::fprintf(stderr, "quillrune: hidden OpenGL SDL init failed: %s\n", sdl::GetError());
    return 1;
  }
  // The context attributes apply to windows created afterwards, so this has to precede
  // CreateWindow.
  gl_set_context_attributes();
  g_hidden = sdl::CreateWindow("quillrune hidden OpenGL validation", 640, 480, sdl::WINDOW_OPENGL | sdl::WINDOW_HIDDEN);
  if (!g_hidden) {
    std::fprintf(stderr, "quillrune: hidden OpenGL window failed: %s\n", sdl::GetError());
    sdl::Quit();
    return 1;
  }
  sdl::GL_SetSwapInterval(0);
  post_aa(g_aa_mode);
  set_bloom(g_video_bloom);
  post_shader(g_video_post_shader.c_str());
  g_gl_ready = gl_renderer_init(g_hidden) != 0;
  // An initialised renderer is not enough: the backend must still be OpenGL and the window must
  // still carry the hidden flag, or the run is refused.
  if (g_gl_ready && backend_kind() == BACKEND_OPENGL && (sdl::GetWindowFlags(g_hidden) & sdl::WINDOW_HIDDEN)) {
    if (!present_at_1x()) g_internal_scale = backend_get_scale();
    set_interpolation(0, 0, 0, 59.94, 0);
    latency_set_backend_name("opengl");
    latency_set_present_mode(0);
    std::printf("quillrune: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 controllers=0)\n");
    return 0;
  }
  std::fprintf(stderr, "quillrune: hidden OpenGL validation unavailable; refusing fallback\n");
  // Teardown runs in reverse order of creation, the renderer before its window and the window
  // before SDL.
  if (g_gl_ready) gl_shutdown();
  sdl::DestroyWindow(g_hidden);
  g_hidden = nullptr;
  sdl::Quit();
  return 1;
}

// Far above any icon or bezel image; stb_image takes an int length.
constexpr uint64_t kImageFileMaxBytes = 256ull << 20;

// Artwork is read like any file the user supplies (a folder or FIFO under its
// name is refused, not waited on) and decoded to RGBA; null when it cannot be.
stbi_uc* decode_image_file(const fs::path& path, int* w, int* h) {
  // The size cap also keeps the length within the int cast below: 256 MiB is 268435456, well under
  // the int maximum of 2147483647.
  const UserFile file = user_file_read(path, kImageFileMaxBytes);
  if (file.status != UserFileStatus::ok || file.data.empty()) return nullptr;
  int channels = 0;
  // The last argument forces four channels whatever the file holds, so the result is w * h * 4
  // bytes. The caller owns it and frees it with stbi_image_free.
  return stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(file.data.data()), static_cast<int>(file.data.size()),
                               w, h, &channels, 4);
}

// Needs the OpenGL renderer, so it is called after gl_renderer_init and does nothing when that
// failed. A missing or undecodable image is reported and start-up goes on.
void load_bezel(const char* argv0) {
  if (g_video_bezel.empty() || !g_gl_ready) return;
  fs::path path(g_video_bezel);
  // A relative path is taken from the executable's folder, so the working directory does not
  // matter.
  if (!path.is_absolute()) path = host_exe_dir(argv0) / path;
  std::error_code ec;
  path = fs::absolute(path, ec);
  int w = 0, h = 0;
  stbi_uc* rgba = decode_image_file(path, &w, &h);
  if (!rgba) {
    std::printf("quillrune: bezel artwork not loaded: %s\n", path.string().c_str());
    return;
  }
  set_bezel(rgba, w, h);
  stbi_image_free(rgba);
  std::printf("quillrune: bezel artwork %dx%d from %s\n", w, h, path.string().c_str());
}

// Where nobody would answer SDL's full-screen request (a bare X server), the
// borderless window covers the display itself.
void cover_display(SDL_Window* window, const sdl::Rect& bounds) {
  // The border goes first, so that the position and size below apply to a frameless window.
  sdl::SetWindowBordered(window, false);
  sdl::SetWindowResizable(window, false);
  sdl::SetWindowPosition(window, bounds.x, bounds.y);
  sdl::SetWindowSize(window, bounds.w, bounds.h);
}

// SDL makes the window anew when a renderer wants another kind of window,
// keeping its size but not its place: a borderless full screen placed by
// hand is placed again.
void fullscreen_place_again(SDL_Window* window) {
  // Only a borderless full screen placed by cover_display needs this; where the window manager did
  // the covering, or in another mode, nothing is touched.
  if (g_fs.mode != 1 || window_manager_fullscreen()) return;
  sdl::Rect bounds;
  if (!sdl::GetDisplayBounds(sdl::GetDisplayForWindow(window), &bounds)) return;
  cover_display(window, bounds);
  sdl::SyncWindow(window);
}

// The order matters: hints before SDL_Init, the window before the fullscreen mode and any display
// query, and the renderer before the scale is read back and the buffers are sized. Returns 1 when
// SDL, the window, the renderer or a present buffer cannot be made; failures in audio, fullscreen,
// bezel and texture pack are only reported.
int windowed_setup(const StartupRun& run) {
  sdl::SetHint("SDL_RENDER_SCALE_QUALITY", g_video_antialiasing ? "1" : "0");
  sdl::SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  sdl::SetHint("SDL_JOYSTICK_HIDAPI", "1");
  sdl::SetHint("SDL_JOYSTICK_RAWINPUT", "0");
  sdl::SetHintWithPriority("SDL_JOYSTICK_ENHANCED_REPORTS", "1", 2);
  sdl::SetHint("SDL_JOYSTICK_HIDAPI_XBOX", "1");
  const uint32_t flags = sdl::INIT_VIDEO | sdl::INIT_GAMEPAD;
  if (sdl::WasInit(flags) == 0 && !sdl::Init(flags)) {
    std::fprintf(stderr, "SDL_Init failed: %s\n", sdl::GetError());
    return 1;
  }

  input_map_load(run.argv0);
  const int32_t shared = clamp_deadzone(run.shared_deadzone);
  g_input_deadzone = shared;
  for (int p = 0; p < 2; ++p) g_host_pad_slots[p].deadzone = clamp_deadzone(run.pad_deadzone[p]);
  // Taken from the first pad's slot after clamping, so it is always within 0..32767.
  g_host_default_deadzone = g_host_pad_slots[0].deadzone;
  controller_config_load();

  open_audio(run);

  uint64_t window_flags = sdl::WINDOW_RESIZABLE;
  const int32_t lines = requested_resolution_lines();
  if (g_renderer_kind == 1) {
    gl_set_context_attributes();
    window_flags |= sdl::WINDOW_OPENGL;
    // Pixel density is fixed when the window is created, so the choice is made here from the
    // requested scale. Match display (-1) counts as well, although its scale is worked out only
    // once the window exists.
    if (g_hires_target_allowed && (g_internal_scale_requested >= 2 || lines == -1)) {
      window_flags |= sdl::WINDOW_HIGH_PIXEL_DENSITY;
      g_window_high_density = 1;
    }
  }
  if (g_hidden_window) {
    window_flags |= sdl::WINDOW_HIDDEN;
    // A hidden run stays windowed whatever the saved setting says; the fullscreen call below then
    // changes nothing.
    g_video_fullscreen = 0;
  }
  int32_t width = g_video_window_width, height = 0;
  window_fit_size(&width, &height, g_video_aspect_w, g_video_aspect_h);
  // Comes after the fit on purpose: a size from the environment is taken as given, without being
  // fitted to the aspect or the display.
  window_env_size(std::getenv("PS1_TOLVANE_WINDOW_WIDTH"), std::getenv("PS1_TOLVANE_WINDOW_HEIGHT"), &width, &height);
  g_window = sdl::CreateWindow(run.window_title.c_str(), width, height, window_flags);
  g_window_title = g_window ? run.window_title : std::string();
  if (!g_window) {
    std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", sdl::GetError());
    return 1;
  }
  window_icon_set(g_window, run.argv0);
  // Resetting first makes the record start at mode 0, so a fullscreen start reads the new window's
  // own place and size.
  host_fullscreen_state_reset();
  if (host_set_fullscreen_mode(g_window, g_video_fullscreen) != 0)
    std::fprintf(stderr, "Fullscreen setup failed: %s\n", sdl::GetError());
  // Runs after the fullscreen change, which may have put the display into another refresh rate.
  host_refresh_sync(1, 1);

  if (g_renderer_kind == 1) {
    // Match display needs the height of the display the window landed on, so its scale is set
    // here, between creating the window and initialising the renderer.
    if (lines == -1 && g_hires_target_allowed) {
      const int32_t px = host_display_height_px(g_window);
      const int32_t scale = render_scale_for_lines(-1, g_resolution_reference_lines, px, 32, g_supersample_milli);
      backend_set_scale(scale);
      g_internal_scale_requested = scale;
      std::printf("quillrune: internal resolution Match display: %d px -> %dx requested\n", px, scale);
    }
    set_swap_interval(host_vsync_mode_effective());
    set_dynamic_resolution(dynres_wanted() ? g_hires_target_allowed : 0);
    post_aa(g_aa_mode);
    set_bloom(g_video_bloom);
    post_shader(g_video_post_shader.c_str());
    g_gl_ready = gl_renderer_init(g_window) != 0;
    dynres_setup();
    load_bezel(run.argv0);
    if (g_gl_ready) {
      if (run.netplay || g_netplay_dual_raster) {
        set_cpu_auth_dual(1);
        g_gl_force_cpu_present = 0;
        g_netplay_dual_raster = 1;
        g_netplay_sim = 1;
      }
    } else {
      // When OpenGL fails, start-up continues in software: g_gl_ready stays zero and the SDL
      // renderer branch below takes over presentation. Netplay is then held at scale 1.
      backend_select(BACKEND_SOFTWARE);
      set_cpu_auth_dual(0);
      g_gl_force_cpu_present = 1;
      g_netplay_dual_raster = 0;
      if (run.netplay) {
        backend_set_scale(1);
        g_netplay_sim = 1;
      }
    }
    // Read back from the backend rather than copied from the request, since the backend may have
    // clamped it.
    if (!present_at_1x()) g_internal_scale = backend_get_scale();
    // The guest rate follows from the pacing period: 20 ms gives 1000 / 20 = 50 frames a second.
    // Without a period, 59.94 is used.
    set_interpolation(g_video_frame_interpolation, g_host_panel_hz, g_video_frame_interpolation_fps,
                      g_pacing_period_ms > 0 ? 1000.0 / g_pacing_period_ms : 59.94, g_interp_blend_mode);
    set_interpolation_source(g_interp_source);
  }
  latency_set_backend_name(g_gl_ready ? "opengl" : "software");
  latency_set_present_mode(host_vsync_mode_effective());

  if (!g_gl_ready) {
    sdl::SetHint("SDL_RENDER_DRIVER", "opengl");
    g_renderer = host_create_renderer(g_window, host_vsync_mode_effective() != 0 ? 3 : 1);
    // An OpenGL driver on the CPU uploads and scales every frame on its own
    // threads; SDL's software renderer draws the same picture into the
    // window for a fraction of that where the picture is scaled to the
    // nearest pixel (its linear scaling rounds and places samples unlike
    // OpenGL's, so a bilinear picture stays with OpenGL).
    if (g_renderer && !g_video_antialiasing && sdl::RendererOnCpuGl(g_renderer)) {
      // SDL allows one renderer per window, so the first must go before the second is created.
      sdl::DestroyRenderer(g_renderer);
      sdl::SetHint("SDL_RENDER_DRIVER", "software");
      // The window's own pixels, not a texture of yet another renderer.
      sdl::SetHint("SDL_FRAMEBUFFER_ACCELERATION", "0");
      g_renderer = host_create_renderer(g_window, host_vsync_mode_effective() != 0 ? 3 : 1);
      std::printf("quillrune: software present: OpenGL runs on the CPU here; SDL's software renderer draws\n");
    }
    // Last attempt, without asking for vsync; start-up ends only if this fails too.
    if (!g_renderer) g_renderer = sdl::CreateRenderer(g_window, nullptr);
    if (!g_renderer) {
      std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", sdl::GetError());
      return 1;
    }
    // Has to follow the last renderer creation, as each one may have remade the window.
    fullscreen_place_again(g_window);
    // The logical picture is 480 lines per scale step, with the width following the aspect: 4:3 at
    // scale 2 gives 960 lines and 4 * 960 / 3 = 1280 across; 16:9 at 1x gives 480 and 853.
    const int32_t logical_h = 480 * (present_at_1x() ? 1 : g_internal_scale);
    g_present_logical_width = g_video_aspect_w * logical_h / g_video_aspect_h;
    sdl::SetRenderLogicalPresentation(g_renderer, g_present_logical_width, logical_h,
                                      sdl::LOGICAL_PRESENTATION_LETTERBOX);
  }

  if (g_renderer_kind == 1) {
    ScaleInfo info{};
    scale_info(&info);
    std::printf(
        "TOLVANE_DISPLAY renderer=opengl requested_scale=%d effective_scale=%d drawable=%dx%d max_scale=%d "
        "clamp_reason=%d\n",
        info.requested, info.internal, info.drawable_w, info.drawable_h, info.ceiling, info.clamp_reasons);
  } else {
    std::printf("TOLVANE_DISPLAY renderer=%d requested_scale=%d\n", g_renderer_kind, g_internal_scale);
  }
  std::fflush(stdout);

  const char* root = std::getenv("PS1_TOLVANE_HD_TEXTURE_ROOT");
  if (root && !g_gl_ready) {
    // Replacements and dumps live in the OpenGL renderer's texture cache; the
    // software rasterizer draws the game's own texels, so the pack is not
    // opened rather than reported as loaded and then never shown.
    std::fprintf(stderr,
                 "quillrune: texture pack '%s' not used: the software renderer cannot show texture packs "
                 "(--renderer opengl uses it)\n",
                 root);
  } else if (root) {
    const char* r = std::getenv("PS1_TOLVANE_HD_REPLACEMENTS");
    const char* d = std::getenv("PS1_TOLVANE_HD_DUMP");
    char error[512] = {0};
    // Replacements and dumping are each on only when their variable starts with 1; unset, empty or
    // any other text leaves them off. A pack that fails to open does not stop start-up.
    if (!texpack_session_open(root, r && r[0] == '1', d && d[0] == '1', error, sizeof error))
      std::fprintf(stderr, "TOLVANE_TEXTURES failed: %s\n", error);
  }
  // Queried after the pack was opened or skipped, so the line reports the outcome and not the
  // request.
  HdDiagStatus hd{};
  hd_diag(&hd);
  std::printf(
      "TOLVANE_RENDERER geometry=%d perspective=%d cpu_tracking=%d color=%d lod=%d aniso=%d hd_active=%d "
      "replacements=%d dump=%d replacement_count=%zu\n",
      gte_geometry_correction_enabled(), static_cast<int>(gpu_pgxp_forced()), pgxp_cpu_tracking_enabled(),
      g_video_pgxp_color_correction, g_video_texture_lod, g_video_anisotropic_filtering, hd.active, hd.replacements,
      hd.dump, hd.replacement_count);
  std::fflush(stdout);

  // 368640 is 640 * 576 pixels, multiplied by the square of the scale, which counts up to 4 here.
  // Scale 2 reserves 1474560 pixels; scale 8 is treated as 4 and reserves 5898240.
  const int32_t n = present_at_1x() ? 1 : (g_internal_scale < 4 ? g_internal_scale : 4);
  if (!present_pixels_reserve(static_cast<size_t>(n) * static_cast<size_t>(n) * 368640u)) {
    std::fprintf(stderr, "failed to allocate %dx staging buffer\n", n);
    return 1;
  }
  if (!g_gl_ready) {
    const int32_t s = present_at_1x() ? 1 : g_internal_scale;
    // Sized for the full 576 lines, for example 1920x1728 at scale 3. Only the SDL renderer path
    // uses this texture.
    if (present_texture_ensure(640 * s, 576 * s) != 0) {
      std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", sdl::GetError());
      return 1;
    }
  }
  present_cadence_select();
  return 0;
}

}  // namespace

SDL_Window* host_game_window() {
  return g_window;
}
const std::string& host_window_title() {
  return g_window_title;
}
SDL_Window* host_hidden_window() {
  return g_hidden;
}
SDL_Renderer* host_sdl_renderer() {
  return g_renderer;
}
SDL_Texture* host_present_texture() {
  return g_texture;
}
// Growing the buffer can move it, so a pointer from here must be fetched again after
// present_pixels_reserve or present_pixels_free.
uint32_t* present_pixels() {
  return g_pixels;
}
size_t present_pixels_capacity() {
  return g_pixels_capacity;
}

int startup_host_setup(const StartupRun& run) {
  // The saved setting wins over the current value, which stays when nothing is saved. The clamp
  // below matters because host_set_fullscreen_mode refuses modes outside 0..2: 7 becomes 2 and -1
  // becomes 0.
  g_video_fullscreen = settings_get_int(g_port_settings, "fullscreen", g_video_fullscreen);
  if (g_video_fullscreen < 0) g_video_fullscreen = 0;
  if (g_video_fullscreen > 2) g_video_fullscreen = 2;
  // Nothing presents in a headless run, so a screenshot request would wait forever.
  present_shot_block_set(g_headless, g_renderer_kind == 2);
  if (g_headless) return headless_setup();
  return windowed_setup(run);
}

// Call before creating a window with the OpenGL flag; existing windows are not affected.
void gl_set_context_attributes() {
  sdl::GL_RequestCore33();
}

void window_env_size(const char* width_text, const char* height_text, int32_t* width, int32_t* height) {
  if (!width_text || !height_text) return;
  // Text that is not a number becomes 0 and so fails the range check. The pair is taken or dropped
  // together: 1280 with 720 is used, 1280 with abc leaves both values as they were.
  const int32_t w = std::atoi(width_text), h = std::atoi(height_text);
  if (w >= 640 && w <= 7680 && h >= 480 && h <= 4320) {
    *width = w;
    *height = h;
  }
}

// Settles the width first and derives the height from it at the end, so the two match the aspect
// up to integer rounding. The incoming height is never read. Both aspect terms are divisors and
// must not be zero.
void window_fit_compute(int32_t* width, int32_t* height, int32_t aspect_w, int32_t aspect_h, bool have_bounds,
                        int32_t usable_w, int32_t usable_h) {
  int32_t w = *width;
  auto at_least_640 = [](int32_t v) { return v < 640 ? 640 : v; };
  if (have_bounds && usable_w > 0) {
    bool clamp = true;
    if (w <= 0) {
      // With no usable height there is nothing to fit against, so the width comes from 480 lines
      // and the clamp is skipped: 4:3 gives 640, 16:9 gives 853.
      if (usable_h <= 0) {
        w = at_least_640(aspect_w * 480 / aspect_h);
        clamp = false;
      } else {
        // Automatic size is a whole multiple of 240 lines, about two thirds of the usable height
        // and at least double. For 4:3, 1440 usable lines give factor 4 and 1280x960, while 1040
        // lines give factor 2 and 640x480.
        int32_t factor = usable_h / 360;
        if (factor < 3) factor = 2;
        w = at_least_640(aspect_w * factor * 240 / aspect_h);
      }
    } else {
      w = at_least_640(w);
      if (usable_h <= 0) clamp = false;
    }
    // The display limit is applied after the 640 minimum, so a small display can still push the
    // width below 640. A requested 1920 at 4:3 on 1920x1040 would need 1440 lines, so the width
    // becomes 4 * 1040 / 3 = 1386 and the height 1039.
    if (clamp) {
      if (w > usable_w) w = usable_w;
      if (aspect_h * w / aspect_w > usable_h) w = aspect_w * usable_h / aspect_h;
    }
  } else {
    // Without bounds only the minimum applies, and a large request is kept as it is.
    w = w <= 0 ? at_least_640(aspect_w * 480 / aspect_h) : at_least_640(w);
  }
  *width = w;
  *height = aspect_h * w / aspect_w;
}

void window_fit_size(int32_t* width, int32_t* height, int32_t aspect_w, int32_t aspect_h) {
  sdl::Rect usable;
  const bool bounds = sdl::GetDisplayUsableBounds(sdl::GetPrimaryDisplay(), &usable);
  window_fit_compute(width, height, aspect_w, aspect_h, bounds, usable.w, usable.h);
}

void host_fullscreen_state_reset() {
  g_fs = WindowedState{};
}

int host_fullscreen_mode_current() {
  return g_fs.mode;
}

// Works in three steps: record the windowed state, resolve the target display and mode, then
// change the window. g_fs.mode is updated only near the end of each path, so a failed call still
// reports the earlier mode.
int host_set_fullscreen_mode(SDL_Window* window, int mode) {
  if (!window || mode >= 3 || mode < 0) return -1;
  if (mode == g_fs.mode) return 0;
  // Recorded only when leaving windowed mode. A switch between the two fullscreen modes keeps the
  // first record, or the fullscreen size would be remembered as the windowed one.
  if (g_fs.mode == 0) {
    const uint64_t flags = sdl::GetWindowFlags(window);
    g_fs.bordered = (flags & sdl::WINDOW_BORDERLESS) == 0;
    g_fs.maximized = (flags & sdl::WINDOW_MAXIMIZED) != 0;
    g_fs.resizable = (flags & sdl::WINDOW_RESIZABLE) != 0;
    // A maximized window is restored and synced first, so that the place and size read below are
    // its normal ones; the flag brings the maximized state back later.
    if (g_fs.maximized) {
      sdl::RestoreWindow(window);
      sdl::SyncWindow(window);
    }
    sdl::GetWindowPosition(window, &g_fs.x, &g_fs.y);
    sdl::GetWindowSize(window, &g_fs.w, &g_fs.h);
    g_fs.cursor_visible = sdl::CursorVisible();
  }
  const sdl::DisplayID display = sdl::GetDisplayForWindow(window);
  sdl::Rect bounds;
  sdl::DisplayMode chosen;
  if (mode == 1 && !sdl::GetDisplayBounds(display, &bounds)) return -1;
  if (mode == 2) {
    sdl::DisplayMode desktop;
    if (!sdl::GetDesktopDisplayMode(display, &desktop) ||
        !sdl::GetClosestFullscreenDisplayMode(display, desktop.w, desktop.h, desktop.refresh_rate, true, &chosen))
      return -1;
    // A requested rate counts only if the closest mode lies within 0.6 Hz of it: asking for 60
    // accepts 59.94, while asking for 120 where only 60 exists keeps the desktop's mode.
    if (const char* v = std::getenv("PS1_TOLVANE_REFRESH_HZ"); v && std::atoi(v) > 0) {
      const int hz = std::atoi(v);
      sdl::DisplayMode at_rate;
      if (sdl::GetClosestFullscreenDisplayMode(display, desktop.w, desktop.h, static_cast<float>(hz), true, &at_rate) &&
          std::fabs(at_rate.refresh_rate - hz) <= 0.6f) {
        chosen = at_rate;
        std::printf("Cindermoss: requested refresh %d Hz accepted at %dx%d\n", hz, desktop.w, desktop.h);
      } else {
        std::printf("Cindermoss: refresh %d Hz unsupported at %dx%d; using desktop %.2f Hz\n", hz, desktop.w, desktop.h,
                    static_cast<double>(desktop.refresh_rate));
      }
    }
  }
  // Every change starts by leaving full screen, so the new mode is set on an ordinary window. A
  // null mode means borderless at the desktop's resolution.
  if (!sdl::SetWindowFullscreen(window, false)) return -1;
  if (!sdl::SetWindowFullscreenMode(window, mode == 2 ? &chosen : nullptr)) return -1;
  // Window systems may apply such requests later; syncing waits for this one before the place,
  // size or border is changed.
  sdl::SyncWindow(window);
  if (mode == 1) {
    if (window_manager_fullscreen()) {
      // The manager covers the screen from its corner and, on the way back,
      // puts the window where and as large as it was. A borderless window
      // placed by hand is placed again by the manager's rules instead (off
      // by its frame, kept out of panels), and taking its border away and
      // back shifts it by the frame at each return.
      if (!sdl::SetWindowFullscreen(window, true)) return -1;
      // Set only after the manager's full screen was granted, since the way back uses it to decide
      // who restores the window's place.
      g_fs.by_manager = true;
    } else {
      cover_display(window, bounds);
    }
    sdl::SyncWindow(window);
    g_fs.mode = 1;
    sdl::HideCursor();
    return 0;
  }
  // Both the return to windowed and the entry into exclusive mode pass here, so exclusive mode
  // also begins from the recorded windowed state.
  sdl::SetWindowBordered(window, g_fs.bordered);
  sdl::SetWindowResizable(window, g_fs.resizable);
  // Back from the manager's full screen, the manager has put the window where
  // it was; the place read on the way in may predate the manager's own
  // placement (a start in full screen, or a switch before its move was seen).
  const bool placed = g_fs.by_manager && mode == 0;
  g_fs.by_manager = false;
  if (!placed) {
    if (g_fs.w > 0 && g_fs.h > 0) sdl::SetWindowSize(window, g_fs.w, g_fs.h);
    sdl::SetWindowPosition(window, g_fs.x, g_fs.y);
  }
  if (mode == 2 && !sdl::SetWindowFullscreen(window, true)) return -1;
  // Maximizing comes after the normal size is back, so that un-maximizing later returns to that
  // size.
  if (mode == 0 && g_fs.maximized) sdl::MaximizeWindow(window);
  g_fs.mode = mode;
  // The cursor reappears only if it was visible when the window left windowed mode; a cursor
  // hidden before stays hidden.
  if (mode == 0 && g_fs.cursor_visible)
    sdl::ShowCursor();
  else
    sdl::HideCursor();
  return 0;
}

// Replaces the handle without destroying the earlier one; from then on host_window_destroy_all
// destroys the adopted renderer.
void host_sdl_renderer_adopt(SDL_Renderer* renderer) {
  g_renderer = renderer;
}

void host_game_window_adopt(SDL_Window* window) {
  g_window = window;
  // The title is read from the window itself, so host_window_title matches a window that
  // windowed_setup did not create.
  g_window_title = sdl::GetWindowTitle(window);
}

// Codes above 1 turn vsync on, and start-up passes 3 or 1 accordingly. A renderer that refuses
// vsync is still returned; null means creation failed.
SDL_Renderer* host_create_renderer(SDL_Window* window, int vsync_code) {
  SDL_Renderer* r = sdl::CreateRenderer(window, nullptr);
  if (r && vsync_code > 1) sdl::SetRenderVSync(r, 1);
  return r;
}

bool present_pixels_reserve(size_t count) {
  if (count <= g_pixels_capacity && g_pixels) return true;
  // The division guards the byte count against overflow, and such a request is treated as a failed
  // allocation. When realloc fails, the old buffer and its capacity stay valid, so the globals
  // change only after success.
  void* grown = count > SIZE_MAX / sizeof(uint32_t) ? nullptr : std::realloc(g_pixels, count * sizeof(uint32_t));
  if (!grown) {
    std::fprintf(stderr, "quillrune: failed to allocate %zu present pixels\n", count);
    return false;
  }
  g_pixels = static_cast<uint32_t*>(grown);
  g_pixels_capacity = count;
  return true;
}

bool present_pixels_free() {
  if (!g_pixels) return false;
  std::free(g_pixels);
  g_pixels = nullptr;
  // The capacity must fall to zero along with the pointer, so that the two keep describing the
  // same buffer.
  g_pixels_capacity = 0;
  return true;
}

int present_texture_ensure(int width, int height) {
  if (g_texture && g_texture_w >= width && g_texture_h >= height) return 0;
  // Each side takes the larger of old and new, so alternating shapes do not recreate the texture
  // every time: holding 640x1152 and asking for 1280x576 gives 1280x1152.
  const int w = width > g_texture_w ? width : g_texture_w;
  const int h = height > g_texture_h ? height : g_texture_h;
  SDL_Texture* t = sdl::CreateOpaqueStreamingTexture(g_renderer, w, h);
  if (!t) {
    std::fprintf(stderr, "quillrune: SDL_CreateTexture %dx%d failed: %s\n", w, h, sdl::GetError());
    return -1;
  }
  sdl::SetTextureScaleMode(t, g_video_antialiasing ? sdl::SCALEMODE_LINEAR : sdl::SCALEMODE_NEAREST);
  // The old texture goes only once the new one exists, so a failure above leaves the present path
  // with what it had. The old picture is not carried over.
  sdl::DestroyTexture(g_texture);
  g_texture = t;
  g_texture_w = w;
  g_texture_h = h;
  // Called once the handle and size are updated, so whoever reacts to it sees the new texture.
  present_texture_changed();
  return 0;
}

// The search runs once and its result is kept, even an empty one; argv0 matters only in the first
// call. The folder is tried from the running executable's link, APPIMAGE, argv0, SDL's base path
// and at last the current directory, each only when those before gave nothing.
const std::string& window_icon_load(const char* argv0) {
  static bool done = false;
  static std::string path;
  if (done) return path;
  done = true;
  std::error_code ec;
  fs::path base;
  {
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) base = self.parent_path();
  }
  if (base.empty()) {
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage && *appimage) base = fs::absolute(fs::path(appimage), ec).parent_path();
  }
  if (base.empty() && argv0 && *argv0) base = fs::absolute(fs::path(argv0), ec).parent_path();
  if (base.empty()) base = sdl::GetBasePath();
  if (base.empty()) base = ".";
  // The first regular file wins, with the assets folder ahead of the executable's own folder.
  // Errors go into ec, so an unreadable candidate counts as absent instead of throwing.
  for (const fs::path& candidate :
       {base / "assets" / "quillrune.png", base / "quillrune.png", base / ".." / "assets" / "quillrune.png"}) {
    if (fs::is_regular_file(candidate, ec)) {
      path = candidate.string();
      break;
    }
  }
  return path;
}

// The icon is optional: when none is found or it cannot be decoded, the window keeps its default
// and nothing is printed.
void window_icon_set(SDL_Window* window, const char* argv0) {
  const std::string& path = window_icon_load(argv0);
  if (path.empty()) return;
  int w = 0, h = 0;
  stbi_uc* rgba = decode_image_file(path, &w, &h);
  if (!rgba) return;
  sdl::SetWindowIconRGBA(window, rgba, w, h);
  stbi_image_free(rgba);
}

// The order is required by SDL: destroying a renderer also frees its textures, and a renderer
// belongs to its window. The cleared handles make a second call harmless. The pixel buffer is not
// part of this and has present_pixels_free.
void host_window_destroy_all() {
  sdl::DestroyTexture(g_texture);
  g_texture = nullptr;
  g_texture_w = g_texture_h = 0;
  sdl::DestroyRenderer(g_renderer);
  g_renderer = nullptr;
  sdl::DestroyWindow(g_window);
  g_window = nullptr;
  g_window_title.clear();
  sdl::DestroyWindow(g_hidden);
  g_hidden = nullptr;
}
