#pragma once
// What the save-state, rewind and self-check side offers the host front end
// each frame: notices, the SAVE STATES menu flags, rewind, the self-check's
// replay state and the master volume.
#include <cstdint>

struct SDL_Renderer;

// An on-screen notice (text, milliseconds).
void host_osd_toast(const char* text, int32_t ms);
// Stores the menu's open flag and slot; answers the slot clamped to 0..11.
int32_t savestate_menu_set(int32_t open, int32_t slot);
// Draws the host overlay images on the software present path.
void host_overlays_present_sdl(SDL_Renderer* renderer);
// The host overlay images the GL present composes (BGRA words); 1 with an
// image, 0 with null and zero sizes.
int32_t host_osd_image(const uint32_t** pixels, int32_t* width, int32_t* height);
int32_t host_overlay_layer2_image(const uint32_t** pixels, int32_t* width, int32_t* height);
int32_t host_overlay_layer3_image(const uint32_t** pixels, int32_t* width, int32_t* height);
// The visible fraction of layer 3.
float host_overlay_layer3_alpha();
int32_t host_overlay_visible();
// Called after the renderer composed the layers.
void host_overlay_frame_done();
// The SAVE STATES menu image while the menu is open.
int32_t savestate_menu_image(const uint32_t** pixels, int32_t* width, int32_t* height);

int rewind_open();
int rewind_title_blocked();
void rewind_begin();
void rewind_capture_frame();
void rewind_tick(uint64_t ms);
void rewind_shutdown();

void selfcheck_present_hook();
int selfcheck_replaying();
int selfcheck_resimulating();
int selfcheck_replay_late();
// 1 and a forced active-low button word while the input masher is active.
int selfcheck_mash_input(uint16_t* buttons);
void selfcheck_step(int32_t flag);

// Master volume percent 0..100.
int32_t audio_volume_get();
void audio_volume_adjust(int32_t step);
