// The front end's SDL calls carried out with SDL2. Display ids are SDL2
// display indices plus one, so that 0 stays "unknown".
#include "platform/sdl_layer.h"
#include "platform/sdl_texture.h"

#include <SDL_syswm.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/box_process.h"

// These front-end numbers reach SDL2 with no translation beyond a cast, so a mismatch has to stop
// the build; at run time it would silently start the wrong subsystem.
static_assert(sdl::INIT_AUDIO == SDL_INIT_AUDIO && sdl::INIT_VIDEO == SDL_INIT_VIDEO &&
              sdl::INIT_GAMEPAD == SDL_INIT_GAMECONTROLLER);
// CreateWindow passes flags through and GetWindowFlags returns SDL2's bits as they are, so both
// sides must agree on each bit.
static_assert(sdl::WINDOW_FULLSCREEN == SDL_WINDOW_FULLSCREEN && sdl::WINDOW_OPENGL == SDL_WINDOW_OPENGL &&
              sdl::WINDOW_HIDDEN == SDL_WINDOW_HIDDEN && sdl::WINDOW_BORDERLESS == SDL_WINDOW_BORDERLESS &&
              sdl::WINDOW_RESIZABLE == SDL_WINDOW_RESIZABLE && sdl::WINDOW_MAXIMIZED == SDL_WINDOW_MAXIMIZED &&
              sdl::WINDOW_HIGH_PIXEL_DENSITY == SDL_WINDOW_ALLOW_HIGHDPI);
static_assert(sdl::EVENT_QUIT == SDL_QUIT && sdl::EVENT_KEY_DOWN == SDL_KEYDOWN && sdl::EVENT_KEY_UP == SDL_KEYUP &&
              sdl::EVENT_GAMEPAD_ADDED == SDL_CONTROLLERDEVICEADDED &&
              sdl::EVENT_GAMEPAD_REMOVED == SDL_CONTROLLERDEVICEREMOVED);
static_assert(sdl::EVENT_MOUSE_MOTION == SDL_MOUSEMOTION && sdl::EVENT_MOUSE_BUTTON_DOWN == SDL_MOUSEBUTTONDOWN &&
              sdl::EVENT_MOUSE_BUTTON_UP == SDL_MOUSEBUTTONUP && sdl::WINDOW_MINIMIZED == SDL_WINDOW_MINIMIZED &&
              sdl::TOUCH_MOUSEID == SDL_TOUCH_MOUSEID && SDL_BUTTON_LEFT == 1 && SDL_BUTTON_RIGHT == 3);
static_assert(sdl::MESSAGEBOX_INFORMATION == SDL_MESSAGEBOX_INFORMATION);
static_assert(SDLK_F1 == 0x4000003A && SDLK_F2 == 0x4000003B && SDLK_F5 == 0x4000003E && SDLK_F8 == 0x40000041 &&
              SDLK_F9 == 0x40000042 && SDLK_ESCAPE == 27 && SDLK_c == 0x63);
static_assert((KMOD_CTRL | KMOD_ALT | KMOD_GUI) == 0x0FC0 && KMOD_CTRL == 0x00C0);
// SDL2's gamepad buttons and axes, mouse masks and scancode names that the
// front end's numbers rely on.
static_assert(SDL_CONTROLLER_BUTTON_TOUCHPAD == 20 && SDL_CONTROLLER_BUTTON_MAX == 21 &&
              SDL_CONTROLLER_BUTTON_DPAD_RIGHT == 14 && SDL_CONTROLLER_AXIS_TRIGGERRIGHT == 5 &&
              SDL_CONTROLLER_AXIS_MAX == 6 && SDL_BUTTON_X2MASK == 0x10 && SDL_NUM_SCANCODES == 512);
static_assert(sdl::SCALEMODE_NEAREST == SDL_ScaleModeNearest && sdl::SCALEMODE_LINEAR == SDL_ScaleModeLinear);

namespace sdl {
namespace {

// Id 1 gives index 0. Id 0 gives -1, which is no display, so the callers return early for 0 before
// they get here.
int index_of(DisplayID d) {
  return static_cast<int>(d) - 1;
}

DisplayMode mode_of(DisplayID d, const SDL_DisplayMode& m) {
  DisplayMode out;
  out.display = d;
  out.w = m.w;
  out.h = m.h;
  out.refresh_rate = static_cast<float>(m.refresh_rate);
  out.format = m.format;
  out.pixel_density = 1.0f;
  return out;
}

SDL_Rect to_rect(const Rect& r) {
  return SDL_Rect{r.x, r.y, r.w, r.h};
}

// Per window: whether an exclusive mode was chosen for fullscreen.
struct FullscreenChoice {
  SDL_Window* window;
  bool exclusive;
};
// Holds one entry for each window that was asked about, added on first use by exclusive_of.
// DestroyWindow removes it, because a later window could get the same address and would inherit
// the old choice.
std::vector<FullscreenChoice> g_fullscreen_choice;

// Finds or creates the window's entry, with false for a new one. The reference points into the
// vector, so use it at once: adding or erasing an entry can invalidate it.
bool& exclusive_of(SDL_Window* w) {
  for (FullscreenChoice& c : g_fullscreen_choice)
    if (c.window == w) return c.exclusive;
  g_fullscreen_choice.push_back({w, false});
  return g_fullscreen_choice.back().exclusive;
}

// While set, GetKeyboardFocus, GetKeyboardState and both mouse button queries answer from it
// instead of SDL. The pointer is stored as given, so the object must outlive its use; null goes
// back to SDL.
const InputStateSeam* g_input_seam = nullptr;

MessageBoxSeam g_box_seam = nullptr;
void* g_box_user = nullptr;
int (*g_box_stop)() = nullptr;

bool box_stop_requested() {
  return g_box_stop && g_box_stop() != 0;
}

// What SDL does around a box it shows in its own process, done here because
// the box is shown by another one: the mouse is let go (relative mode,
// capture, a grab) and the cursor shown, so that the box can be reached, and
// keys held when it opened are released; afterwards the window that had the
// keyboard is raised and the mouse and cursor are put back.
struct BoxInputState {
  SDL_Window* focus = nullptr;
  SDL_bool relative = SDL_FALSE, grab = SDL_FALSE, keyboard_grab = SDL_FALSE;
  int cursor = SDL_ENABLE;
};

// Records each state before changing it, so that box_input_restore can put it back. The two calls
// belong together around one box and take the same parent, since the grabs are read from that
// window.
BoxInputState box_input_release(SDL_Window* parent) {
  BoxInputState s;
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return s;
  s.focus = SDL_GetKeyboardFocus();
  s.relative = SDL_GetRelativeMouseMode();
  if (parent) {
    s.grab = SDL_GetWindowMouseGrab(parent);
    s.keyboard_grab = SDL_GetWindowKeyboardGrab(parent);
    if (s.grab) SDL_SetWindowMouseGrab(parent, SDL_FALSE);
    if (s.keyboard_grab) SDL_SetWindowKeyboardGrab(parent, SDL_FALSE);
  }
  SDL_CaptureMouse(SDL_FALSE);
  SDL_SetRelativeMouseMode(SDL_FALSE);
  // SDL_ShowCursor returns the visibility from before the call, so this one line both shows the
  // cursor and saves its old state.
  s.cursor = SDL_ShowCursor(SDL_ENABLE);
  // The box takes the keyboard, so the release of a held key may not arrive here; without the
  // reset the key would stay down.
  SDL_ResetKeyboard();
  return s;
}

// Raises the window before it restores the grabs and relative mode, which take effect on a window
// with input focus. A null s.focus means that none of this program's windows had the keyboard, and
// then none is raised.
void box_input_restore(SDL_Window* parent, const BoxInputState& s) {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
  if (s.focus) SDL_RaiseWindow(s.focus);
  if (parent && s.grab) SDL_SetWindowMouseGrab(parent, SDL_TRUE);
  if (parent && s.keyboard_grab) SDL_SetWindowKeyboardGrab(parent, SDL_TRUE);
  SDL_ShowCursor(s.cursor);
  SDL_SetRelativeMouseMode(s.relative);
}

// Returns 0 when there is no window, when SDL cannot describe it or when the display is not X11,
// for example Wayland.
uint64_t x11_window_of(SDL_Window* window) {
  if (!window) return 0;
  SDL_SysWMinfo info;
  // SDL compares this version with its own before it fills the structure, so it must be set first.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
  return static_cast<uint64_t>(info.info.x11.window);
}

}  // namespace

bool Init(uint32_t flags) {
  return SDL_Init(flags) == 0;
}
bool InitSubSystem(uint32_t flags) {
  return SDL_InitSubSystem(flags) == 0;
}
uint32_t WasInit(uint32_t flags) {
  return SDL_WasInit(flags);
}
// SDL destroys the windows on quit, so the remembered choices would refer to dead pointers.
void Quit() {
  g_fullscreen_choice.clear();
  SDL_Quit();
}
const char* GetError() {
  return SDL_GetError();
}
bool SetHint(const char* name, const char* value) {
  return SDL_SetHint(name, value) == SDL_TRUE;
}
bool SetHintWithPriority(const char* name, const char* value, int priority) {
  return SDL_SetHintWithPriority(name, value, static_cast<SDL_HintPriority>(priority)) == SDL_TRUE;
}

// SDL2 puts the primary display at index 0, which is id 1 here.
DisplayID GetPrimaryDisplay() {
  return SDL_GetNumVideoDisplays() > 0 ? 1u : 0u;
}
DisplayID GetDisplayForWindow(SDL_Window* window) {
  if (!window) return 0;
  const int i = SDL_GetWindowDisplayIndex(window);
  return i < 0 ? 0u : static_cast<DisplayID>(i + 1);
}
bool GetCurrentDisplayMode(DisplayID display, DisplayMode* out) {
  SDL_DisplayMode m;
  if (display == 0 || SDL_GetCurrentDisplayMode(index_of(display), &m) != 0) return false;
  *out = mode_of(display, m);
  return true;
}
bool GetDesktopDisplayMode(DisplayID display, DisplayMode* out) {
  SDL_DisplayMode m;
  if (display == 0 || SDL_GetDesktopDisplayMode(index_of(display), &m) != 0) return false;
  *out = mode_of(display, m);
  return true;
}
std::vector<DisplayMode> GetFullscreenDisplayModes(DisplayID display) {
  std::vector<DisplayMode> modes;
  if (display == 0) return modes;
  const int n = SDL_GetNumDisplayModes(index_of(display));
  for (int i = 0; i < n; ++i) {
    SDL_DisplayMode m;
    if (SDL_GetDisplayMode(index_of(display), i, &m) == 0) modes.push_back(mode_of(display, m));
  }
  return modes;
}
// The unnamed bool has no effect. The rate is rounded to whole hertz, so 59.94 asks for 60, and
// the zero format in want leaves the choice of pixel format to SDL. out is written only on
// success.
bool GetClosestFullscreenDisplayMode(DisplayID display, int w, int h, float refresh_rate, bool, DisplayMode* out) {
  if (display == 0) return false;
  SDL_DisplayMode want{};
  want.w = w;
  want.h = h;
  want.refresh_rate = static_cast<int>(std::lround(refresh_rate));
  SDL_DisplayMode got;
  if (!SDL_GetClosestDisplayMode(index_of(display), &want, &got)) return false;
  *out = mode_of(display, got);
  return true;
}
bool GetDisplayBounds(DisplayID display, Rect* out) {
  SDL_Rect r;
  if (display == 0 || SDL_GetDisplayBounds(index_of(display), &r) != 0) return false;
  *out = Rect{r.x, r.y, r.w, r.h};
  return true;
}
bool GetDisplayUsableBounds(DisplayID display, Rect* out) {
  SDL_Rect r;
  if (display == 0 || SDL_GetDisplayUsableBounds(index_of(display), &r) != 0) return false;
  *out = Rect{r.x, r.y, r.w, r.h};
  return true;
}

SDL_Window* CreateWindow(const char* title, int w, int h, uint64_t flags) {
  return SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, static_cast<uint32_t>(flags));
}
void DestroyWindow(SDL_Window* window) {
  if (!window) return;
  // The i-- steps back after an erase so that the entry moved into the gap is checked too. At i =
  // 0 it wraps to the largest size_t and the loop's ++i brings it back to 0.
  for (size_t i = 0; i < g_fullscreen_choice.size(); ++i)
    if (g_fullscreen_choice[i].window == window) g_fullscreen_choice.erase(g_fullscreen_choice.begin() + i--);
  SDL_DestroyWindow(window);
}
uint32_t GetWindowID(SDL_Window* window) {
  return window ? SDL_GetWindowID(window) : 0;
}
SDL_Window* GetKeyboardFocus() {
  if (g_input_seam) return g_input_seam->keyboard_focus;
  return SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetKeyboardFocus() : nullptr;
}
// SDL2 has one relative mode for the whole program, so window only says whether there is one. With
// null, switching off counts as done and switching on fails.
bool SetWindowRelativeMouseMode(SDL_Window* window, bool on) {
  if (!window) return !on;
  return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) == 0;
}
bool GetWindowRelativeMouseMode(SDL_Window* window) {
  return window && SDL_GetRelativeMouseMode() == SDL_TRUE;
}
uint64_t GetWindowFlags(SDL_Window* window) {
  return window ? SDL_GetWindowFlags(window) : 0;
}
bool GetWindowSize(SDL_Window* window, int* w, int* h) {
  if (!window) return false;
  SDL_GetWindowSize(window, w, h);
  return true;
}
bool GetWindowSizeInPixels(SDL_Window* window, int* w, int* h) {
  if (!window) return false;
  SDL_GetWindowSizeInPixels(window, w, h);
  return true;
}
bool SetWindowSize(SDL_Window* window, int w, int h) {
  if (!window) return false;
  SDL_SetWindowSize(window, w, h);
  return true;
}
bool GetWindowPosition(SDL_Window* window, int* x, int* y) {
  if (!window) return false;
  SDL_GetWindowPosition(window, x, y);
  return true;
}
bool SetWindowPosition(SDL_Window* window, int x, int y) {
  if (!window) return false;
  SDL_SetWindowPosition(window, x, y);
  return true;
}
bool SetWindowBordered(SDL_Window* window, bool bordered) {
  if (!window) return false;
  SDL_SetWindowBordered(window, bordered ? SDL_TRUE : SDL_FALSE);
  return true;
}
bool SetWindowResizable(SDL_Window* window, bool resizable) {
  if (!window) return false;
  SDL_SetWindowResizable(window, resizable ? SDL_TRUE : SDL_FALSE);
  return true;
}
bool MaximizeWindow(SDL_Window* window) {
  if (!window) return false;
  SDL_MaximizeWindow(window);
  return true;
}
bool RestoreWindow(SDL_Window* window) {
  if (!window) return false;
  SDL_RestoreWindow(window);
  return true;
}
bool SyncWindow(SDL_Window* window) {
  if (!window) return false;
  // SDL2 applies window changes as it makes them; pumping lets the window
  // manager's answers arrive before the caller reads the state back.
  SDL_PumpEvents();
  return true;
}
// Uses the choice stored by SetWindowFullscreenMode: true switches the display to the window's own
// mode, false keeps the desktop's mode and covers the screen. Flag 0 goes back to a window.
bool SetWindowFullscreen(SDL_Window* window, bool fullscreen) {
  if (!window) return false;
  uint32_t flag = 0;
  if (fullscreen) flag = exclusive_of(window) ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP;
  return SDL_SetWindowFullscreen(window, flag) == 0;
}
// Null just records desktop fullscreen and leaves the window as it is until the next
// SetWindowFullscreen call.
bool SetWindowFullscreenMode(SDL_Window* window, const DisplayMode* mode) {
  if (!window) return false;
  if (!mode) {
    exclusive_of(window) = false;
    return true;
  }
  SDL_DisplayMode m{};
  m.w = mode->w;
  m.h = mode->h;
  m.refresh_rate = static_cast<int>(std::lround(mode->refresh_rate));
  m.format = mode->format;
  // A refused mode returns before the choice changes, so the window keeps its earlier kind of
  // fullscreen.
  if (SDL_SetWindowDisplayMode(window, &m) != 0) return false;
  exclusive_of(window) = true;
  return true;
}
bool SetWindowIconRGBA(SDL_Window* window, const uint8_t* rgba, int w, int h) {
  if (!window || !rgba || w <= 0 || h <= 0) return false;
  // ABGR8888 names the channels from the highest bits down, which on a little-endian machine is
  // the byte order R, G, B, A. Rows are unpadded, so 32 pixels take 128 bytes. The surface borrows
  // the caller's pixels; SDL keeps its own copy for the icon, so both may go away after the call.
  SDL_Surface* s =
      SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(rgba), w, h, 32, w * 4, SDL_PIXELFORMAT_ABGR8888);
  if (!s) return false;
  SDL_SetWindowIcon(window, s);
  SDL_FreeSurface(s);
  return true;
}
std::string GetWindowTitle(SDL_Window* window) {
  if (!window) return std::string();
  const char* t = SDL_GetWindowTitle(window);
  return t ? std::string(t) : std::string();
}
bool SetWindowTitle(SDL_Window* window, const char* title) {
  if (!window || !title) return false;
  SDL_SetWindowTitle(window, title);
  return true;
}
bool ShowCursor() {
  return SDL_ShowCursor(SDL_ENABLE) >= 0;
}
bool HideCursor() {
  return SDL_ShowCursor(SDL_DISABLE) >= 0;
}
bool CursorVisible() {
  return SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE;
}

// A null name leaves index at -1, which lets SDL pick a driver. A name that matches none fails
// with an SDL error set, so GetError explains it, and does not fall back to another driver.
SDL_Renderer* CreateRenderer(SDL_Window* window, const char* name) {
  int index = -1;
  if (name) {
    const int n = SDL_GetNumRenderDrivers();
    for (int i = 0; i < n; ++i) {
      SDL_RendererInfo info;
      if (SDL_GetRenderDriverInfo(i, &info) == 0 && info.name && std::strcmp(info.name, name) == 0) index = i;
    }
    if (index < 0) {
      SDL_SetError("Couldn't find matching render driver");
      return nullptr;
    }
  }
  return SDL_CreateRenderer(window, index, 0);
}
// Tells whether an OpenGL renderer draws in software, by looking for Mesa's CPU rasterizers in the
// driver's own name. Anything that cannot be determined counts as false. Call it on the thread
// that created the renderer, while its context is current, because glGetString answers for the
// current context.
bool RendererOnCpuGl(SDL_Renderer* renderer) {
  SDL_RendererInfo info;
  if (!renderer || SDL_GetRendererInfo(renderer, &info) != 0 || !info.name) return false;
  // The prefix covers both "opengl" and "opengles2".
  if (std::strncmp(info.name, "opengl", 6) != 0) return false;
  // The renderer's context is current on this thread once it is created.
  using GetString = const unsigned char* (*)(unsigned int);
  const auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  if (!get_string) return false;
  constexpr unsigned int kGlRenderer = 0x1F01;
  const unsigned char* name = get_string(kGlRenderer);
  if (!name) return false;
  const char* n = reinterpret_cast<const char*>(name);
  return std::strstr(n, "llvmpipe") != nullptr || std::strstr(n, "softpipe") != nullptr;
}

void DestroyRenderer(SDL_Renderer* renderer) {
  if (renderer) SDL_DestroyRenderer(renderer);
}
// Any nonzero interval becomes 1, so 2 or -1 also mean plain vsync.
bool SetRenderVSync(SDL_Renderer* renderer, int vsync) {
  return renderer && SDL_RenderSetVSync(renderer, vsync != 0 ? 1 : 0) == 0;
}
bool SetRenderLogicalPresentation(SDL_Renderer* renderer, int w, int h, int mode) {
  if (!renderer) return false;
  // SDL2's logical size letterboxes; mode 0 turns it off.
  if (mode == LOGICAL_PRESENTATION_DISABLED) return SDL_RenderSetLogicalSize(renderer, 0, 0) == 0;
  return SDL_RenderSetLogicalSize(renderer, w, h) == 0;
}
bool GetCurrentRenderOutputSize(SDL_Renderer* renderer, int* w, int* h) {
  return renderer && SDL_GetRendererOutputSize(renderer, w, h) == 0;
}
SDL_Texture* CreateStreamingTexture(SDL_Renderer* renderer, int w, int h) {
  if (!renderer) return nullptr;
  return SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
}
// Pixels are 32 bits wide here too, but the top byte is ignored and blending is off, so a copy
// overwrites the target even where that byte is 0.
SDL_Texture* CreateOpaqueStreamingTexture(SDL_Renderer* renderer, int w, int h) {
  if (!renderer) return nullptr;
  SDL_Texture* t = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, w, h);
  if (t) SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
  return t;
}
void DestroyTexture(SDL_Texture* texture) {
  if (texture) SDL_DestroyTexture(texture);
}
bool GetRenderLogicalPresentation(SDL_Renderer* renderer, int* w, int* h) {
  if (!renderer) return false;
  SDL_RenderGetLogicalSize(renderer, w, h);
  return true;
}
bool SetTextureBlendModeBlend(SDL_Texture* texture) {
  return texture && SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND) == 0;
}
// The locked memory need not hold the old picture, so write every pixel, stepping rows by pitch,
// which can exceed w * 4. The changes reach the texture with UnlockTexture.
bool LockTexture(SDL_Texture* texture, void** pixels, int* pitch) {
  return texture && SDL_LockTexture(texture, nullptr, pixels, pitch) == 0;
}
void UnlockTexture(SDL_Texture* texture) {
  if (texture) SDL_UnlockTexture(texture);
}
bool UpdateTexture(SDL_Texture* texture, const Rect* rect, const void* pixels, int pitch) {
  if (!texture) return false;
  SDL_Rect r;
  if (rect) r = to_rect(*rect);
  return SDL_UpdateTexture(texture, rect ? &r : nullptr, pixels, pitch) == 0;
}
bool SetTextureScaleMode(SDL_Texture* texture, int mode) {
  return texture && SDL_SetTextureScaleMode(texture, static_cast<SDL_ScaleMode>(mode)) == 0;
}
bool SetRenderDrawColor(SDL_Renderer* renderer, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return renderer && SDL_SetRenderDrawColor(renderer, r, g, b, a) == 0;
}
bool RenderClear(SDL_Renderer* renderer) {
  return renderer && SDL_RenderClear(renderer) == 0;
}
// Source coordinates are cut to whole pixels, so 10.9 becomes 10, while the destination keeps its
// fractions. A null rectangle stands for the whole texture or the whole target.
bool RenderTexture(SDL_Renderer* renderer, SDL_Texture* texture, const FRect* src, const FRect* dst) {
  if (!renderer || !texture) return false;
  SDL_Rect s;
  if (src)
    s = SDL_Rect{static_cast<int>(src->x), static_cast<int>(src->y), static_cast<int>(src->w),
                 static_cast<int>(src->h)};
  SDL_FRect d;
  if (dst) d = SDL_FRect{dst->x, dst->y, dst->w, dst->h};
  return SDL_RenderCopyF(renderer, texture, src ? &s : nullptr, dst ? &d : nullptr) == 0;
}
bool RenderPresent(SDL_Renderer* renderer) {
  if (!renderer) return false;
  SDL_RenderPresent(renderer);
  return true;
}
// Fills rgb with tightly packed rows of three bytes per pixel, top row first. Call it after
// drawing and before RenderPresent, since the back buffer's contents are undefined once presented.
// w and h are written only on success.
bool RenderReadPixelsRGB(SDL_Renderer* renderer, std::vector<uint8_t>& rgb, int* w, int* h) {
  int ow = 0, oh = 0;
  if (!renderer || SDL_GetRendererOutputSize(renderer, &ow, &oh) != 0 || ow <= 0 || oh <= 0) return false;
  // Read the whole output, whatever logical size is set.
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(renderer, &lw, &lh);
  SDL_Rect vp;
  SDL_RenderGetViewport(renderer, &vp);
  float sx = 1, sy = 1;
  SDL_RenderGetScale(renderer, &sx, &sy);
  if (lw || lh) SDL_RenderSetLogicalSize(renderer, 0, 0);
  const size_t size = static_cast<size_t>(ow) * static_cast<size_t>(oh) * 3;
  try {
    rgb.resize(size);
  } catch (...) {
    return false;
  }
  const int status = SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), ow * 3);
  // Restored before status is tested, so a failed read also leaves the logical size as it was.
  if (lw || lh) SDL_RenderSetLogicalSize(renderer, lw, lh);
  if (status != 0) return false;
  *w = ow;
  *h = oh;
  return true;
}

namespace {

// SDL2's 32-bit millisecond stamp widened against the 64-bit clock (it wraps
// after 49 days), in nanoseconds.
uint64_t stamp_ns(uint32_t ms) {
  // The unsigned 32-bit difference gives the event's age even across a wrap: with now at
  // 4294967396, whose low half is 100, and ms at 4294967290, behind is 106 and the event's time is
  // 4294967290 ms.
  const uint64_t now = SDL_GetTicks64();
  const uint64_t behind = static_cast<uint32_t>(static_cast<uint32_t>(now) - ms);
  // A stamp slightly ahead of the clock makes the difference huge. For now = 50 and ms = 60 it is
  // 4294967286, more than now, so the result is 0 and not an underflow.
  return (behind <= now ? now - behind : 0) * 1000000ull;
}

struct WindowSub {
  uint8_t sdl2;
  uint32_t type;
};
// PollEvent reads the table from left to right and PushEvent from right to left, so one new row
// serves both directions.
constexpr WindowSub kWindowSubs[] = {{SDL_WINDOWEVENT_HIDDEN, EVENT_WINDOW_HIDDEN},
                                     {SDL_WINDOWEVENT_MINIMIZED, EVENT_WINDOW_MINIMIZED},
                                     {SDL_WINDOWEVENT_FOCUS_LOST, EVENT_WINDOW_FOCUS_LOST}};

}  // namespace

// Takes one event from SDL's queue and translates it; each branch returns. An event type without a
// case still returns true, with its type and timestamp set and the other fields at their defaults,
// so callers must ignore types they don't know. False means that the queue is empty.
bool PollEvent(Event* out) {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    *out = Event{};
    out->type = e.type;
    out->timestamp = stamp_ns(e.common.timestamp);
    switch (e.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        out->key = e.key.keysym.sym;
        out->scancode = e.key.keysym.scancode;
        out->mod = e.key.keysym.mod;
        out->repeat = e.key.repeat != 0;
        out->window_id = e.key.windowID;
        return true;
      case SDL_CONTROLLERDEVICEADDED:
        // SDL2 names the device index here; the front end knows pads by instance id.
        out->which = SDL_JoystickGetDeviceInstanceID(e.cdevice.which);
        return true;
      case SDL_CONTROLLERDEVICEREMOVED:
        // On removal SDL2 already gives the instance id.
        out->which = e.cdevice.which;
        return true;
      case SDL_MOUSEMOTION:
        out->window_id = e.motion.windowID;
        out->mouse_id = e.motion.which;
        out->xrel = static_cast<float>(e.motion.xrel);
        out->yrel = static_cast<float>(e.motion.yrel);
        return true;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        out->window_id = e.button.windowID;
        out->mouse_id = e.button.which;
        out->button = e.button.button;
        out->down = e.button.state == SDL_PRESSED;
        return true;
      case SDL_WINDOWEVENT:
        out->window_id = e.window.windowID;
        // A window sub-event outside the table keeps the type SDL_WINDOWEVENT.
        for (const WindowSub& w : kWindowSubs)
          if (e.window.event == w.sdl2) out->type = w.type;
        return true;
      default:
        return true;
    }
  }
  return false;
}
bool PushEvent(const Event& event) {
  SDL_Event e{};
  e.type = event.type;
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      e.key.state = event.type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
      e.key.keysym.sym = event.key;
      e.key.keysym.scancode = static_cast<SDL_Scancode>(event.scancode);
      e.key.keysym.mod = event.mod;
      e.key.repeat = event.repeat ? 1 : 0;
      e.key.windowID = event.window_id;
      break;
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
      e.cdevice.which = event.which;
      break;
    case SDL_MOUSEMOTION:
      e.motion.windowID = event.window_id;
      e.motion.which = event.mouse_id;
      // SDL2 motion is in whole units, so 0.4 is pushed as 0 and 1.5 as 2.
      e.motion.xrel = static_cast<Sint32>(std::lround(event.xrel));
      e.motion.yrel = static_cast<Sint32>(std::lround(event.yrel));
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      e.button.windowID = event.window_id;
      e.button.which = event.mouse_id;
      e.button.button = event.button;
      e.button.state = event.type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
      e.button.clicks = 1;
      break;
    default:
      // Splits the front end's window types back into SDL_WINDOWEVENT plus a sub-event. A type
      // found in no row is pushed with just its number and zeroed fields.
      for (const WindowSub& w : kWindowSubs)
        if (event.type == w.type) {
          e.type = SDL_WINDOWEVENT;
          e.window.event = w.sdl2;
          e.window.windowID = event.window_id;
        }
      break;
  }
  // SDL stamps a pushed event with the time it is pushed.
  return SDL_PushEvent(&e) == 1;
}
void PumpEvents() {
  SDL_PumpEvents();
}
void FlushEvent(uint32_t type) {
  SDL_FlushEvent(type);
}
const uint8_t* GetKeyboardState(int* count) {
  if (g_input_seam) {
    // Matches SDL_NUM_SCANCODES, which the assertion above fixes at 512, so the seam's keys must
    // have that many entries.
    if (count) *count = 512;
    return g_input_seam->keys;
  }
  return SDL_GetKeyboardState(count);
}
// Asks SDL even while an input seam is set.
uint16_t GetModState() {
  return static_cast<uint16_t>(SDL_GetModState());
}
void UpdateGamepads() {
  SDL_GameControllerUpdate();
}

// Joysticks without a game controller mapping are left out. The ids stay fixed while a device is
// connected, unlike the indices used for the loop.
std::vector<int32_t> GetGamepads() {
  std::vector<int32_t> ids;
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i)
    if (SDL_IsGameController(i)) ids.push_back(SDL_JoystickGetDeviceInstanceID(i));
  return ids;
}
// Device indices shift as pads come and go, so the id is looked up afresh on each call. The caller
// closes the result with CloseGamepad; null means no such pad or a failed open.
SDL_GameController* OpenGamepad(int32_t instance_id) {
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i)
    if (SDL_IsGameController(i) && SDL_JoystickGetDeviceInstanceID(i) == instance_id) return SDL_GameControllerOpen(i);
  return nullptr;
}
void CloseGamepad(SDL_GameController* pad) {
  if (pad) SDL_GameControllerClose(pad);
}
bool GetGamepadButton(SDL_GameController* pad, int button) {
  // The range check guards the cast: GetGamepadButtonFromString can return 21 to 25, which SDL2
  // has no button for, and these read as not pressed.
  if (!pad || button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return false;
  return SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(button)) != 0;
}
bool RumbleGamepad(SDL_GameController* pad, uint16_t low, uint16_t high, uint32_t ms) {
  return pad && SDL_GameControllerRumble(pad, low, high, ms) == 0;
}
int32_t GetGamepadInstanceID(SDL_GameController* pad) {
  if (!pad) return -1;
  return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad));
}
int16_t GetGamepadAxis(SDL_GameController* pad, int axis) {
  if (!pad || axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return 0;
  return SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(axis));
}
bool GamepadHasAxis(SDL_GameController* pad, int axis) {
  if (!pad || axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return false;
  return SDL_GameControllerHasAxis(pad, static_cast<SDL_GameControllerAxis>(axis)) == SDL_TRUE;
}
bool GamepadConnected(SDL_GameController* pad) {
  return pad && SDL_GameControllerGetAttached(pad) == SDL_TRUE;
}
const char* GetGamepadName(SDL_GameController* pad) {
  return pad ? SDL_GameControllerName(pad) : nullptr;
}
namespace {
std::string guid_text(SDL_JoystickGUID guid) {
  // A GUID is 16 bytes, thus 32 hex digits and the terminator.
  char text[33] = {};
  SDL_JoystickGetGUIDString(guid, text, sizeof text);
  return text;
}
}  // namespace
std::string GetGamepadGUIDString(SDL_GameController* pad) {
  SDL_Joystick* joy = pad ? SDL_GameControllerGetJoystick(pad) : nullptr;
  return joy ? guid_text(SDL_JoystickGetGUID(joy)) : std::string();
}
std::string GetJoystickGUIDStringForID(int32_t instance_id) {
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == instance_id) return guid_text(SDL_JoystickGetDeviceGUID(i));
  return {};
}
SDL_GameController* GetGamepadFromID(int32_t instance_id) {
  return SDL_GameControllerFromInstanceID(instance_id);
}
// Tries SDL3's names first, without regard to case, then SDL2's. Both "south" and "a" give 0, and
// "dpright" gives 14. "misc2" to "misc6" give 21 to 25, beyond SDL2's buttons. -1 means unknown.
int GetGamepadButtonFromString(const char* name) {
  if (!name || !*name) return -1;
  // SDL3's names, with SDL3's numbers (which equal SDL2's up to 20).
  static const char* const kSdl3[] = {
      "south",     "east",       "west",          "north",         "back",          "guide",        "start",
      "leftstick", "rightstick", "leftshoulder",  "rightshoulder", "dpup",          "dpdown",       "dpleft",
      "dpright",   "misc1",      "right_paddle1", "left_paddle1",  "right_paddle2", "left_paddle2", "touchpad",
      "misc2",     "misc3",      "misc4",         "misc5",         "misc6"};
  // The position in the list is the button number, so the order must not change.
  for (int i = 0; i < static_cast<int>(sizeof kSdl3 / sizeof kSdl3[0]); ++i)
    if (SDL_strcasecmp(name, kSdl3[i]) == 0) return i;
  const SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(name);
  return b == SDL_CONTROLLER_BUTTON_INVALID ? -1 : static_cast<int>(b);
}
int GetGamepadAxisFromString(const char* name) {
  if (!name || !*name) return -1;
  const SDL_GameControllerAxis a = SDL_GameControllerGetAxisFromString(name);
  return a == SDL_CONTROLLER_AXIS_INVALID ? -1 : static_cast<int>(a);
}
// Returns SDL2's spelling, such as "a" for 0, which GetGamepadButtonFromString also accepts.
const char* GetGamepadStringForButton(int button) {
  if (button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return nullptr;
  return SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
}
const char* GetGamepadStringForAxis(int axis) {
  if (axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return nullptr;
  return SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(axis));
}
const char* GetGamepadNameForID(int32_t instance_id) {
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i)
    if (SDL_IsGameController(i) && SDL_JoystickGetDeviceInstanceID(i) == instance_id)
      return SDL_GameControllerNameForIndex(i);
  return nullptr;
}

int GetScancodeFromName(const char* name) {
  if (!name || !*name) return 0;
  const SDL_Scancode sc = SDL_GetScancodeFromName(name);
  return sc == SDL_SCANCODE_UNKNOWN ? 0 : static_cast<int>(sc);
}
const char* GetScancodeName(int scancode) {
  // Numbers outside the table give an empty string, not null, so the result can be printed
  // directly.
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return "";
  return SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
}
int32_t GetKeyFromName(const char* name) {
  if (!name || !*name) return 0;
  const SDL_Keycode k = SDL_GetKeyFromName(name);
  return k == SDLK_UNKNOWN ? 0 : static_cast<int32_t>(k);
}
const char* GetKeyName(int32_t key) {
  return SDL_GetKeyName(static_cast<SDL_Keycode>(key));
}
uint32_t GetMouseButtons() {
  if (g_input_seam) return g_input_seam->mouse_buttons;
  // The mask keeps SDL2's five buttons, from left as 0x01 up to X2 as 0x10.
  return SDL_GetMouseState(nullptr, nullptr) & 0x1F;
}
// Asks the desktop, so it also sees buttons pressed outside this program's windows. Without video
// there is nothing to ask and the answer is 0.
uint32_t GetGlobalMouseButtons() {
  if (g_input_seam) return g_input_seam->mouse_buttons;
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return 0;
  return SDL_GetGlobalMouseState(nullptr, nullptr) & 0x1F;
}
void SetInputStateSeam(const InputStateSeam* seam) {
  g_input_seam = seam;
}

// Shows a box and waits for the answer. A pending stop request is checked before anything else, so
// it wins even over an installed seam and gives -1. The real box runs in another process,
// bracketed by box_input_release and box_input_restore.
int ShowMessageBox(uint32_t flags, SDL_Window* parent, const char* title, const char* text,
                   const std::vector<std::string>& buttons) {
  if (box_stop_requested()) return -1;
  if (g_box_seam) return g_box_seam(flags, title, text, buttons, g_box_user);
  BoxRequest request;
  request.flags = flags;
  request.parent_x11_window = x11_window_of(parent);
  request.title = title ? title : "";
  request.text = text ? text : "";
  request.buttons = buttons;
  // In a box process of its own, so that a stop request of this process can
  // close it: SDL blocks until the box is answered (its own helper processes
  // wait in waitpid and retry on every signal).
  const BoxInputState input = box_input_release(parent);
  const int answer = box_process_show(request, g_box_stop);
  // Runs before the answer is examined, so the mouse and cursor come back even when no box was
  // shown.
  box_input_restore(parent, input);
  // -2 means that the box process could not be started; it stays in here, and callers get -1 as
  // for a closed box.
  if (answer != -2) return answer;
  // No box process could be started. SDL's box shown in this process would
  // break this process's X connection (see box_process.h): the box counts as
  // closed.
  std::fprintf(stderr, "quillrune: the \"%.200s\" box was not shown: no box process could be started\n",
               request.title.c_str());
  return -1;
}
void SetMessageBoxSeam(MessageBoxSeam seam, void* user) {
  g_box_seam = seam;
  g_box_user = user;
}
bool HasMessageBoxSeam() {
  return g_box_seam != nullptr;
}
void SetMessageBoxStopCheck(int (*stop)()) {
  g_box_stop = stop;
}

uint64_t GetTicks() {
  return SDL_GetTicks64();
}
// Counts in steps of a millisecond, on the same clock as the timestamps PollEvent fills in, so the
// two can be compared.
uint64_t GetTicksNS() {
  return SDL_GetTicks64() * 1000000ull;
}
void Delay(uint32_t ms) {
  SDL_Delay(ms);
}
uint64_t GetPerformanceCounter() {
  return SDL_GetPerformanceCounter();
}
uint64_t GetPerformanceFrequency() {
  return SDL_GetPerformanceFrequency();
}

std::string GetBasePath() {
  char* p = SDL_GetBasePath();
  std::string s = p ? p : "";
  SDL_free(p);
  return s;
}

// Call it before the window is created, since SDL picks the window's pixel format from the double
// buffer and stencil settings. The attributes stay set for later contexts as well.
void GL_RequestCore33() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
}

// 0 turns vsync off, 1 turns it on and -1 asks for adaptive vsync, which a driver may refuse. It
// applies to the current context, so make one current first.
bool GL_SetSwapInterval(int interval) {
  return SDL_GL_SetSwapInterval(interval) == 0;
}

bool GL_SetAttribute(int attribute, int value) {
  return SDL_GL_SetAttribute(static_cast<SDL_GLattr>(attribute), value) == 0;
}

void* GL_CreateContext(SDL_Window* window) {
  return SDL_GL_CreateContext(window);
}

bool GL_MakeCurrent(SDL_Window* window, void* context) {
  return SDL_GL_MakeCurrent(window, static_cast<SDL_GLContext>(context)) == 0;
}

void GL_DestroyContext(void* context) {
  if (context) SDL_GL_DeleteContext(static_cast<SDL_GLContext>(context));
}

void* GL_GetProcAddress(const char* name) {
  return SDL_GL_GetProcAddress(name);
}

void GL_SwapWindow(SDL_Window* window) {
  SDL_GL_SwapWindow(window);
}

bool GL_GetSwapInterval(int* interval) {
  // Without a context SDL answers 0, which would pass for vsync switched off.
  if (!SDL_GL_GetCurrentContext()) return false;
  *interval = SDL_GL_GetSwapInterval();
  return true;
}

bool GL_GetAttribute(int attribute, int* value) {
  return SDL_GL_GetAttribute(static_cast<SDL_GLattr>(attribute), value) == 0;
}

// The new context shares textures and buffers with the one that is current on this thread, so that
// one must be current before the call. Creation makes the new context current, so callers who go
// on with the old one must make it current again.
void* GL_CreateSharedContext(SDL_Window* window) {
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
  SDL_GLContext ctx = SDL_GL_CreateContext(window);
  // Reset at once, or a later GL_CreateContext would share too.
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  return ctx;
}

void ThreadCleanup() {
  SDL_TLSCleanup();
}

// ---- audio ----

AudioDeviceID OpenAudioDeviceStream(const AudioSpec& desired, AudioSpec* obtained) {
  // A null callback selects queueing, which is what PutAudioStreamData, GetAudioStreamQueued and
  // ClearAudioStream work with; with a callback SDL refuses SDL_QueueAudio.
  SDL_AudioSpec want{};
  want.freq = desired.freq;
  want.format = desired.format;
  want.channels = desired.channels;
  want.samples = desired.samples;
  want.callback = desired.callback;
  want.userdata = desired.userdata;
  SDL_AudioSpec have{};
  // The device converts; the stream keeps the format it asked for.
  const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (id == 0) return 0;
  if (obtained) {
    *obtained = desired;
    obtained->freq = have.freq;
    obtained->format = have.format;
    obtained->channels = have.channels;
    obtained->samples = have.samples;
  }
  // A new device is paused, so nothing plays until ResumeAudioStreamDevice.
  return id;
}
bool ResumeAudioStreamDevice(AudioDeviceID device) {
  SDL_PauseAudioDevice(device, 0);
  return true;
}
bool PutAudioStreamData(AudioDeviceID device, const void* data, uint32_t bytes) {
  return SDL_QueueAudio(device, data, bytes) == 0;
}
uint32_t GetAudioStreamQueued(AudioDeviceID device) {
  return SDL_GetQueuedAudioSize(device);
}
void ClearAudioStream(AudioDeviceID device) {
  SDL_ClearQueuedAudio(device);
}
// Keeps the audio callback from running until UnlockAudioStream, for state that both threads use.
// Hold it briefly, or the sound breaks up.
void LockAudioStream(AudioDeviceID device) {
  SDL_LockAudioDevice(device);
}
void UnlockAudioStream(AudioDeviceID device) {
  SDL_UnlockAudioDevice(device);
}
void DestroyAudioStream(AudioDeviceID device) {
  SDL_CloseAudioDevice(device);
}

}  // namespace sdl
