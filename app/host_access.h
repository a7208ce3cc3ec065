#pragma once
// Small host operations other subsystems call: scanlines, the display aspect
// that drives the widescreen engine, window and video queries, and the
// configuration lookup upwards through the folders.
#include <cstdint>
#include "diag/hooks/host.h"
#include <filesystem>
#include <string>
#include "gl/hooks/host_speed.h"

int scanlines_set(int32_t on, float strength);
// The on flag; the strength when asked for.
int scanlines_get(float* strength);

// The display aspect: the stored aspect, adaptive flag, native-wide switch,
// field-of-view scale and the boot hold.
void display_aspect_init(uint32_t w, uint32_t h, int32_t native_wide, double fov_scale);
int display_aspect_set(uint32_t w, uint32_t h, int32_t adaptive);
void display_aspect_apply();
bool display_aspect_adaptive();
// Adaptive aspect on (with its upper limit, 0:0 for none) or off.
void display_aspect_adaptive_set(bool on, uint32_t max_w, uint32_t max_h);
uint32_t display_aspect_width();
uint32_t display_aspect_height();
bool display_aspect_boot_hold();
// The per-frame work clears the hold once the game's entry point is reached.
void display_aspect_release_boot_hold();
// Forgets the last applied mode so that the next apply applies again.
void display_aspect_forget_last();
// The last applied widescreen mode (0 4:3, 1 stretched, 2 native-wide), -1 none.
int32_t display_aspect_last_mode();

// Where the display aspect goes: the GTE's field of view and X-squash and the
// widescreen engine. Tests record the calls (null restores the real ones).
struct DisplayAspectSinks {
  void (*fov_scale)(int32_t num, int32_t den);
  void (*x_squash)(int32_t num, int32_t den);
  void (*ws_aspect)(uint32_t w, uint32_t h, uint32_t sprite_anchor, int32_t hud_squash, int32_t mode);
};
void display_aspect_sinks_set(const DisplayAspectSinks* sinks);

int window_size_set(int32_t w, int32_t h);
int debug_key_unavailable(void* context, char* buffer, int32_t length);
// The first existing directory/name walking from start up through its parents.
std::filesystem::path host_find_upward(const std::filesystem::path& start, const std::string& name);
