// What the mod runtime's hooks and built-in features call in the layers above
// it: the host settings start-up applies (app/), the texture-pack session
// (content/) and the render passes' geometry capture and eye state (gl/).
#pragma once

#include <cstddef>
#include <cstdint>

// Host settings a feature may ask for; 1 accepted, 0 refused with the setter's
// own line on standard error.
int mod_host_set_load_acceleration(uint32_t multiplier, uint32_t release_frames);
int mod_host_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
int mod_host_set_bezel_artwork(const char* path);

// The texture-pack session: opened on a pack folder, reloaded, closed.
int texpack_session_open(const char* root, int replacements, int dump, char* error, size_t error_size);
int texpack_session_reload(char* error, size_t error_size);
void texpack_session_close();
// True while a session holds a pack folder; dumping switched on or off.
bool texpack_session_has_pack();
void hd_set_dump(int on);

// Empties every geometry-capture object and removes the GTE capture hook.
void geocap_reset_all();
// True while a render pass draws an extra stereo eye: hooks then run as in a
// game without a netplay own view.
bool pass_eye_running();
