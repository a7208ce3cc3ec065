#pragma once
// The mod host settings: the setters through which mod features change host
// behaviour, each validated before anything changes (1 accepted, 0 refused
// with its line on standard error), and the requests start-up applies once
// the mods' features have run.
#include <cstdint>

#include "app/host_input.h"
#include "gl/hooks/mod_host_settings.h"

int mod_host_set_fixed_aspect(uint32_t width, uint32_t height);
int mod_host_set_adaptive_aspect(uint32_t max_width, uint32_t max_height);
int mod_host_set_native_vblank_rate(uint32_t rate);
int mod_host_set_auto_skip_fmv(uint32_t value);
int mod_host_set_bezel_artwork(const char* path);
int mod_host_set_load_acceleration(uint32_t multiplier, uint32_t release_frames);
int mod_host_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
int mod_host_set_controller_mode(uint32_t player, uint32_t mode);
int mod_host_set_controller_presentation(uint32_t player, ControllerPolicyFn callback, uint32_t initial_mode,
                                         int32_t flag);

// What the mods asked of start-up; -1 where nothing was asked.
struct ModHostRequests {
  int32_t load_multiplier = -1, load_release_frames = -1;
  int32_t disc_divisor = -1, disc_instant_budget = -1;
  int32_t controller_mode[2] = {-1, -1};
  bool native_vblank = false;
  double native_frame_ms = 0.0;
  int32_t fmv_no_xa_hold = -1;
};
const ModHostRequests& mod_host_requests();
// Returns every mod-owned request to its pre-mod state.
void mod_host_requests_reset();
// Start-up's load-acceleration step when a mod asked for it: the turbo-loads
// switch, the active multiplier and release frames, the turbo audio sink for a
// multiplier of 2 or more, and its line.
void mod_host_apply_load_acceleration();
