// A title's netplay profile: how a game wants to be played over netplay (its
// simulation plug-in, the one settings feature every peer shares, the display
// modes it supports, whether rollback and save states are allowed), and the
// queries the rest of the runtime asks about it. No profile is registered
// unless a title module does it before start-up's netplay decision; every
// query then gives its neutral answer.
#pragma once

#include <cstdint>

struct TitleNetplayProfile {
  const char* sim_plugin;     // required: the plug-in bound for the title's simulation
  const char* id;             // required, 1..63 characters
  int32_t rollback;           // 0 forces delay-based netplay
  int32_t save_states;        // 0: no save states during a session
  int32_t title_flag;         // the title's own switch, part of the fingerprint
  int32_t modes;              // bit 0 4:3, bit 1 16:9, bit 2 21:9
  const char* renderer_plugin;  // optional, non-empty when given
  uint32_t (*sim_digest)();     // optional summary of the simulation state
  int32_t gl_textures;          // needs the OpenGL retained texture banks
  const char* settings_package;  // optional, given with settings_feature
  const char* settings_feature;
  const char* renderer_option;        // optional, given with its value
  const char* renderer_option_value;
};

// 1 when the profile is accepted (or is the one already registered), 0 when
// it is malformed or another profile holds the place. Kept by reference.
int32_t title_profile_register(const TitleNetplayProfile* profile);
const TitleNetplayProfile* title_profile();
const char* title_profile_id(const char* fallback);
bool title_profile_allows_rollback();
// False while a session runs under a profile that forbids save states.
bool title_profile_allows();
void title_profile_session_set(bool on);
bool title_profile_session();
uint32_t title_profile_seed(uint32_t seed);
bool title_profile_set_digest(const char* text);
const char* title_profile_digest();
// 64 lower-case hex digits into out (65 characters with the terminator).
bool title_profile_fingerprint(const char* hex, char* out);
bool title_profile_set_mode(int32_t mode);
int32_t title_profile_mode();
bool title_profile_has_sim();
uint32_t title_profile_run_sim();
bool title_profile_needs_gl_textures();
// Renderer kind: 0 software, 1 OpenGL, 2 Vulkan.
bool title_profile_mode_ok(int32_t renderer_kind);

// Forgets the registered profile and its state (tests; a run never does).
void title_profile_forget();
