#pragma once
// The runtime's thin layer over SDL: the window, display, 2D-renderer, event,
// message-box and clock calls the front end makes, with the semantics, flag
// values and event numbers the front end is written against (one display id
// per display, 0 meaning unknown; bool results; float rectangles), carried
// out by the SDL2 library this machine provides. Nothing outside platform/
// and the host front end includes SDL directly for these.
#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sdl {

// Subsystem, window and event numbers as the front end uses them. They equal
// SDL2's own values; sdl_layer.cpp asserts that once.
inline constexpr uint32_t INIT_AUDIO = 0x10;
inline constexpr uint32_t INIT_VIDEO = 0x20;
inline constexpr uint32_t INIT_GAMEPAD = 0x2000;

inline constexpr uint64_t WINDOW_FULLSCREEN = 0x1;
inline constexpr uint64_t WINDOW_OPENGL = 0x2;
inline constexpr uint64_t WINDOW_HIDDEN = 0x8;
inline constexpr uint64_t WINDOW_BORDERLESS = 0x10;
inline constexpr uint64_t WINDOW_RESIZABLE = 0x20;
inline constexpr uint64_t WINDOW_MINIMIZED = 0x40;
inline constexpr uint64_t WINDOW_MAXIMIZED = 0x80;
inline constexpr uint64_t WINDOW_INPUT_FOCUS = 0x200;
inline constexpr uint64_t WINDOW_HIGH_PIXEL_DENSITY = 0x2000;

inline constexpr uint32_t EVENT_QUIT = 256;
inline constexpr uint32_t EVENT_KEY_DOWN = 768;
inline constexpr uint32_t EVENT_KEY_UP = 769;
inline constexpr uint32_t EVENT_GAMEPAD_ADDED = 1619;
inline constexpr uint32_t EVENT_GAMEPAD_REMOVED = 1620;
inline constexpr uint32_t EVENT_MOUSE_MOTION = 0x400;
inline constexpr uint32_t EVENT_MOUSE_BUTTON_DOWN = 0x401;
inline constexpr uint32_t EVENT_MOUSE_BUTTON_UP = 0x402;
// SDL2 reports no mouse being unplugged; the number is SDL3's and never
// arrives here.
inline constexpr uint32_t EVENT_MOUSE_REMOVED = 0x405;
// Window events are SDL3's own types; SDL2's one window event with its
// sub-events is translated to them (the other sub-events keep SDL2's type).
inline constexpr uint32_t EVENT_WINDOW_HIDDEN = 0x203;
inline constexpr uint32_t EVENT_WINDOW_MINIMIZED = 0x209;
inline constexpr uint32_t EVENT_WINDOW_FOCUS_LOST = 0x20F;

// The mouse id of mouse events that a touch screen (or a pen) made up.
inline constexpr uint32_t TOUCH_MOUSEID = 0xFFFFFFFFu;
inline constexpr uint32_t PEN_MOUSEID = 0xFFFFFFFEu;

inline constexpr uint32_t MESSAGEBOX_INFORMATION = 0x40;

// Logical presentation modes.
inline constexpr int LOGICAL_PRESENTATION_DISABLED = 0;
inline constexpr int LOGICAL_PRESENTATION_LETTERBOX = 2;

// Texture scale modes.
inline constexpr int SCALEMODE_NEAREST = 0;
inline constexpr int SCALEMODE_LINEAR = 1;

using DisplayID = uint32_t;

struct DisplayMode {
  DisplayID display = 0;
  int w = 0, h = 0;
  float pixel_density = 1.0f;
  float refresh_rate = 0.0f;
  uint32_t format = 0;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};
struct FRect {
  float x = 0, y = 0, w = 0, h = 0;
};

// One event as the front end reads it.
struct Event {
  uint32_t type = 0;
  // Key events.
  int32_t key = 0;       // key code
  int32_t scancode = 0;  // scancode
  uint16_t mod = 0;      // modifier mask
  bool repeat = false;
  // Gamepad added or removed: the joystick instance id.
  int32_t which = -1;
  // When it happened, in nanoseconds on GetTicksNS's clock (SDL2 stamps
  // events in whole milliseconds).
  uint64_t timestamp = 0;
  // The window of key, mouse and window events (GetWindowID), 0 for none.
  uint32_t window_id = 0;
  // Mouse events: the mouse (TOUCH_MOUSEID, PEN_MOUSEID for made-up ones),
  // the button (1 left, 2 middle, 3 right, 4 and 5 the sides) with its new
  // state, and the motion since the last one.
  uint32_t mouse_id = 0;
  uint8_t button = 0;
  bool down = false;
  float xrel = 0, yrel = 0;
};

// ---- start and stop ----
bool Init(uint32_t flags);
bool InitSubSystem(uint32_t flags);
uint32_t WasInit(uint32_t flags);
void Quit();
const char* GetError();
bool SetHint(const char* name, const char* value);
bool SetHintWithPriority(const char* name, const char* value, int priority);

// ---- displays ----
DisplayID GetPrimaryDisplay();
DisplayID GetDisplayForWindow(SDL_Window* window);
bool GetCurrentDisplayMode(DisplayID display, DisplayMode* out);
bool GetDesktopDisplayMode(DisplayID display, DisplayMode* out);
std::vector<DisplayMode> GetFullscreenDisplayModes(DisplayID display);
bool GetClosestFullscreenDisplayMode(DisplayID display, int w, int h, float refresh_rate, bool high_density,
                                     DisplayMode* out);
bool GetDisplayBounds(DisplayID display, Rect* out);
bool GetDisplayUsableBounds(DisplayID display, Rect* out);

// ---- windows ----
SDL_Window* CreateWindow(const char* title, int w, int h, uint64_t flags);
void DestroyWindow(SDL_Window* window);
uint64_t GetWindowFlags(SDL_Window* window);
bool GetWindowSize(SDL_Window* window, int* w, int* h);
bool GetWindowSizeInPixels(SDL_Window* window, int* w, int* h);
bool SetWindowSize(SDL_Window* window, int w, int h);
bool GetWindowPosition(SDL_Window* window, int* x, int* y);
bool SetWindowPosition(SDL_Window* window, int x, int y);
bool SetWindowBordered(SDL_Window* window, bool bordered);
bool SetWindowResizable(SDL_Window* window, bool resizable);
bool MaximizeWindow(SDL_Window* window);
bool RestoreWindow(SDL_Window* window);
bool SyncWindow(SDL_Window* window);
// Exclusive mode when a fullscreen display mode was set, else desktop fullscreen.
bool SetWindowFullscreen(SDL_Window* window, bool fullscreen);
// A display mode for exclusive fullscreen, or null for desktop fullscreen.
bool SetWindowFullscreenMode(SDL_Window* window, const DisplayMode* mode);
// RGBA bytes in memory order (R, G, B, A), pitch w * 4.
bool SetWindowIconRGBA(SDL_Window* window, const uint8_t* rgba, int w, int h);
// The window's title ("" for no window); the setter answers false without one.
std::string GetWindowTitle(SDL_Window* window);
bool SetWindowTitle(SDL_Window* window, const char* title);
uint32_t GetWindowID(SDL_Window* window);  // 0 without a window
// The window with keyboard focus, or null.
SDL_Window* GetKeyboardFocus();
// Relative mouse mode while the window has the mouse (SDL2 has one switch
// for the whole program: turning it on takes the mouse for whichever window
// has focus). Without a window, turning it on fails and off succeeds.
bool SetWindowRelativeMouseMode(SDL_Window* window, bool on);
bool GetWindowRelativeMouseMode(SDL_Window* window);
bool ShowCursor();
bool HideCursor();
bool CursorVisible();

// ---- OpenGL contexts ----
// Asks for a 3.3 core context, double buffered, with an 8-bit stencil.
void GL_RequestCore33();
// Fails harmlessly while no context is current.
bool GL_SetSwapInterval(int interval);
// SDL_GLattr numbers (5 double buffer, 7 stencil size).
bool GL_SetAttribute(int attribute, int value);
// An OpenGL context on the window, current on the calling thread; null on failure.
void* GL_CreateContext(SDL_Window* window);
bool GL_MakeCurrent(SDL_Window* window, void* context);
void GL_DestroyContext(void* context);
void* GL_GetProcAddress(const char* name);
// Swaps the window's buffers (the context current on this thread).
void GL_SwapWindow(SDL_Window* window);
// The current swap interval; false when the driver cannot tell.
bool GL_GetSwapInterval(int* interval);
// An attribute of the current context (SDL_GLattr numbers, 3 alpha size).
bool GL_GetAttribute(int attribute, int* value);
// A second context on the window sharing objects with the current one; it is
// current afterwards. Null on failure.
void* GL_CreateSharedContext(SDL_Window* window);
// Frees what SDL keeps per thread (its error text, the GL context it last
// made current). Threads SDL did not create call it before they end: SDL
// only cleans up after its own threads.
void ThreadCleanup();

// ---- 2D renderer ----
SDL_Renderer* CreateRenderer(SDL_Window* window, const char* name);
// True when the renderer draws through an OpenGL driver that itself runs on
// the CPU (Mesa's llvmpipe or softpipe): there SDL's own software renderer
// shows the same picture for a fraction of the work.
bool RendererOnCpuGl(SDL_Renderer* renderer);
void DestroyRenderer(SDL_Renderer* renderer);
bool SetRenderVSync(SDL_Renderer* renderer, int vsync);
bool SetRenderLogicalPresentation(SDL_Renderer* renderer, int w, int h, int mode);
bool GetCurrentRenderOutputSize(SDL_Renderer* renderer, int* w, int* h);
// The logical size set on the renderer (0 x 0 when none).
bool GetRenderLogicalPresentation(SDL_Renderer* renderer, int* w, int* h);
// A streaming ARGB8888 texture.
SDL_Texture* CreateStreamingTexture(SDL_Renderer* renderer, int w, int h);
void DestroyTexture(SDL_Texture* texture);
bool SetTextureBlendModeBlend(SDL_Texture* texture);
bool LockTexture(SDL_Texture* texture, void** pixels, int* pitch);
void UnlockTexture(SDL_Texture* texture);
bool UpdateTexture(SDL_Texture* texture, const Rect* rect, const void* pixels, int pitch);
bool SetTextureScaleMode(SDL_Texture* texture, int mode);
bool SetRenderDrawColor(SDL_Renderer* renderer, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
bool RenderClear(SDL_Renderer* renderer);
bool RenderTexture(SDL_Renderer* renderer, SDL_Texture* texture, const FRect* src, const FRect* dst);
bool RenderPresent(SDL_Renderer* renderer);
// The whole current render target as packed RGB rows, top row first.
bool RenderReadPixelsRGB(SDL_Renderer* renderer, std::vector<uint8_t>& rgb, int* w, int* h);

// ---- events and input ----
bool PollEvent(Event* out);
bool PushEvent(const Event& event);
void PumpEvents();
void FlushEvent(uint32_t type);
const uint8_t* GetKeyboardState(int* count);
uint16_t GetModState();
void UpdateGamepads();

// ---- gamepads ----
std::vector<int32_t> GetGamepads();  // instance ids of the connected gamepads
SDL_GameController* OpenGamepad(int32_t instance_id);
void CloseGamepad(SDL_GameController* pad);
bool GetGamepadButton(SDL_GameController* pad, int button);
bool RumbleGamepad(SDL_GameController* pad, uint16_t low, uint16_t high, uint32_t ms);
int32_t GetGamepadInstanceID(SDL_GameController* pad);
// Buttons and axes carry SDL3's numbers (buttons 0..25, axes 0..5); SDL2 knows
// buttons 0..20 only (they coincide), so 21..25 always read as released.
inline constexpr int GAMEPAD_BUTTON_COUNT = 26;
inline constexpr int GAMEPAD_AXIS_COUNT = 6;
int16_t GetGamepadAxis(SDL_GameController* pad, int axis);
bool GamepadHasAxis(SDL_GameController* pad, int axis);
bool GamepadConnected(SDL_GameController* pad);
// The device's name, or null.
const char* GetGamepadName(SDL_GameController* pad);
// The GUID text of the gamepad's joystick (32 lower-case hexadecimal digits),
// empty without one.
std::string GetGamepadGUIDString(SDL_GameController* pad);
// The same for a connected joystick known by instance id; empty when none.
std::string GetJoystickGUIDStringForID(int32_t instance_id);
// The already-open gamepad of an instance id, or null.
SDL_GameController* GetGamepadFromID(int32_t instance_id);
// Name lookups; -1 when unknown. Button names are matched without regard to
// case and accept SDL3's as well as SDL2's (south, east, west, north,
// right_paddle1, ..., misc2..misc6 besides a, b, x, y, paddle1..paddle4).
int GetGamepadButtonFromString(const char* name);
int GetGamepadAxisFromString(const char* name);
// SDL2's own name of a button or axis (buttons above 20 and unknown numbers:
// null).
const char* GetGamepadStringForButton(int button);
const char* GetGamepadStringForAxis(int axis);
// The name of a connected gamepad known by instance id, or null.
const char* GetGamepadNameForID(int32_t instance_id);

// ---- keyboard and mouse names and state ----
int GetScancodeFromName(const char* name);  // 0 when unknown
const char* GetScancodeName(int scancode);  // "" when unnamed
int32_t GetKeyFromName(const char* name);   // 0 when unknown
const char* GetKeyName(int32_t key);        // "" when unnamed
// Button bits of the mouse: bit 0 left, 1 middle, 2 right, 3 and 4 the sides.
uint32_t GetMouseButtons();
// The same bits for the buttons held anywhere on the desktop, outside the
// window as well.
uint32_t GetGlobalMouseButtons();
// Tests set the keyboard state array (512 bytes), the mouse buttons and the
// window with keyboard focus that GetKeyboardState, GetMouseButtons,
// GetGlobalMouseButtons and GetKeyboardFocus answer; null restores SDL's.
struct InputStateSeam {
  const uint8_t* keys = nullptr;
  uint32_t mouse_buttons = 0;
  SDL_Window* keyboard_focus = nullptr;
};
void SetInputStateSeam(const InputStateSeam* seam);

// ---- message boxes ----
// A modal box over `parent` (may be null) with one button per caption, button
// id = its index; answers the id pressed, or -1 when closed or not shown.
// Tests replace the box with a scripted answer (no box ever blocks them).
using MessageBoxSeam = int (*)(uint32_t flags, const char* title, const char* text,
                               const std::vector<std::string>& buttons, void* user);
int ShowMessageBox(uint32_t flags, SDL_Window* parent, const char* title, const char* text,
                   const std::vector<std::string>& buttons);
void SetMessageBoxSeam(MessageBoxSeam seam, void* user);
bool HasMessageBoxSeam();
// Asked while a box is open (every 50 ms) and before one opens: a nonzero
// answer closes the box, which then answers -1. The program hands it its
// stop request, so that a signal is acted on while a box waits.
void SetMessageBoxStopCheck(int (*stop)());

// ---- clock ----
uint64_t GetTicks();  // milliseconds since SDL started
// Nanoseconds since SDL started, on the clock of the events' timestamps
// (whole milliseconds with SDL2).
uint64_t GetTicksNS();
void Delay(uint32_t ms);
uint64_t GetPerformanceCounter();
uint64_t GetPerformanceFrequency();

// ---- misc ----
std::string GetBasePath();

// ---- audio: one playback device, fed by a pull callback or by its queue ----
using AudioDeviceID = uint32_t;
struct AudioSpec {
  int freq = 0;
  uint16_t format = 0;  // 0x8010: signed 16-bit little-endian
  uint8_t channels = 0;
  uint16_t samples = 0;
  // Runs on the audio thread with the device lock held; must fill all `len` bytes.
  void (*callback)(void* user, uint8_t* stream, int len) = nullptr;
  void* userdata = nullptr;
};
// Opens the default playback device, paused; 0 on failure.
AudioDeviceID OpenAudioDeviceStream(const AudioSpec& desired, AudioSpec* obtained);
bool ResumeAudioStreamDevice(AudioDeviceID device);
bool PutAudioStreamData(AudioDeviceID device, const void* data, uint32_t bytes);
uint32_t GetAudioStreamQueued(AudioDeviceID device);
void ClearAudioStream(AudioDeviceID device);
// The lock SDL also holds around the pull callback.
void LockAudioStream(AudioDeviceID device);
void UnlockAudioStream(AudioDeviceID device);
void DestroyAudioStream(AudioDeviceID device);

}  // namespace sdl
