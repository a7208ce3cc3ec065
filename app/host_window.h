#pragma once
// Start-up's host stage: SDL, input maps, audio, the game window with its icon
// and fullscreen mode, the OpenGL renderer or the SDL 2D renderer of the
// software present path, and the present buffers; or one of the headless modes.
#include <cstddef>
#include <cstdint>
#include <string>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
struct StartupRun;

// Handles kept until shutdown (null when not created).
SDL_Window* host_game_window();
// The title the game window was given (the command line's, the game's or the
// default); the FPS readout and the binding capture only add to it or stand in
// for it a while. Empty without a window.
const std::string& host_window_title();
SDL_Window* host_hidden_window();
SDL_Renderer* host_sdl_renderer();
SDL_Texture* host_present_texture();
// The present pixel buffer (0xAARRGGBB) and its capacity in pixels.
uint32_t* present_pixels();
size_t present_pixels_capacity();

extern uint8_t g_window_high_density;
extern int32_t g_present_logical_width;
extern int32_t g_host_default_deadzone;
extern int32_t g_interp_blend_mode, g_interp_source;  // set by mods; 0 otherwise
extern std::string g_video_bezel;                     // bezel artwork path a mod chose; empty otherwise
extern uintptr_t g_audio_stream;

// The stage itself; 0 to go on, 1 when start-up must end with status 1.
int startup_host_setup(const StartupRun& run);

// Asks SDL for an OpenGL 3.3 core context with double buffering and stencil.
void gl_set_context_attributes();
// Window size for an aspect: automatic (width 0) or the requested width, fitted
// to the primary display's usable area.
void window_fit_size(int32_t* width, int32_t* height, int32_t aspect_w, int32_t aspect_h);
// The same rule for given usable bounds (have_bounds false: SDL knew none).
void window_fit_compute(int32_t* width, int32_t* height, int32_t aspect_w, int32_t aspect_h, bool have_bounds,
                        int32_t usable_w, int32_t usable_h);
// Both size variables replace the fitted size when the width lies in 640..7680
// and the height in 480..4320; otherwise the size stays.
void window_env_size(const char* width_text, const char* height_text, int32_t* width, int32_t* height);
// 0 windowed, 1 borderless on the window's display, 2 exclusive; 0 on success
// or no change, -1 on failure, a null window or a mode of 3 or more.
int host_set_fullscreen_mode(SDL_Window* window, int mode);
// The window's current mode (0 windowed, 1 borderless, 2 exclusive).
int host_fullscreen_mode_current();
// Forgets the remembered windowed state (windowed, bordered, resizable, cursor shown).
void host_fullscreen_state_reset();
SDL_Renderer* host_create_renderer(SDL_Window* window, int vsync_code);
// The 2D renderer the netplay software present made for the game window.
void host_sdl_renderer_adopt(SDL_Renderer* renderer);
// The game window a test made (the handles are not destroyed by this call).
void host_game_window_adopt(SDL_Window* window);
// Grows the present pixel buffer (contents kept); false after the message.
bool present_pixels_reserve(size_t count);
// Creates or grows the streaming texture; 0, or -1 after the message.
int present_texture_ensure(int width, int height);
// Frees the present pixel buffer; true when one was allocated.
bool present_pixels_free();
// The icon path found from the executable's folder (cached); empty for none.
const std::string& window_icon_load(const char* argv0);
void window_icon_set(SDL_Window* window, const char* argv0);

// Destroys the present texture, the 2D renderer and both windows (null-safe)
// and clears the handles.
void host_window_destroy_all();
