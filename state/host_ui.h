#pragma once
// What the save-state, rewind and self-check side offers the host front end
// each frame: notices, the SAVE STATES menu flags, rewind, the self-check's
// replay state and the master volume.
#include <cstdint>
#include "core/hooks/safepoint_services.h"
#include "devices/hooks/host_audio.h"

struct SDL_Renderer;
struct SDL_Texture;

// An on-screen notice (text, milliseconds).
void host_osd_toast(const char* text, int32_t ms);
// Stores the menu's open flag and slot; answers the slot clamped to 0..11.
int32_t savestate_menu_set(int32_t open, int32_t slot);
// Draws the host overlay images on the software present path.
void host_overlays_present_sdl(SDL_Renderer* renderer);
// The host overlay images the GL present composes (BGRA words); 1 with an
// image, 0 with null and zero sizes.
// The OSD layer is the notice line: an image while a notice is showing.
int32_t host_osd_image(const uint32_t** pixels, int32_t* width, int32_t* height);
// The notice on screen now, or null.
const char* host_osd_notice_text();
// Takes any notice off the screen (a run starts without one).
void host_osd_notice_clear();
int32_t host_overlay_layer2_image(const uint32_t** pixels, int32_t* width, int32_t* height);
int32_t host_overlay_layer3_image(const uint32_t** pixels, int32_t* width, int32_t* height);
// The visible fraction of layer 3.
float host_overlay_layer3_alpha();
int32_t host_overlay_visible();
// Called after the renderer composed the layers.
void host_overlay_frame_done();
// The SAVE STATES menu image while the menu is open: 640 x 480 words
// 0xAARRGGBB, rows top to bottom; 0 with null and zero sizes when closed.
int32_t savestate_menu_image(const uint32_t** pixels, int32_t* width, int32_t* height);
// Forces a redraw of the menu image (after a save).
void savestate_menu_invalidate();
int32_t savestate_menu_is_open();
// Drawing helpers of the menu image (clipped to it).
void menu_draw_text(int32_t x, int32_t y, const char* text, uint32_t colour, int32_t scale);
void menu_frame_rect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t colour);
// kind: 0 d-pad, 1 Cross, 2 Square, 3 Circle.
void menu_draw_pad_icon(int32_t x, int32_t kind);
// One streaming texture per overlay image, remade when the image size or the
// renderer changes; drawn into (0, y, target size or the image size).
void host_overlay_upload_sdl(SDL_Renderer* renderer, SDL_Texture** texture, int32_t* tex_w, int32_t* tex_h,
                             const uint32_t* pixels, int32_t width, int32_t height, int32_t y, int32_t target_w,
                             int32_t target_h);
void host_osd_set_status_text(const char* text);

// Rewind is absent from this build: every query answers 0, every action
// does nothing; only the title block flag is kept.
int rewind_enabled();
int rewind_open();
int rewind_snapshot_count();
int rewind_title_blocked();
void rewind_set_title_blocked(int flag);
int rewind_begin();
void rewind_capture_frame();
void rewind_tick(uint64_t ms);
void rewind_nav_input(int left, int right, int confirm, int back);
void rewind_shutdown();

void selfcheck_present_hook();
int selfcheck_replaying();
int selfcheck_replay_late();
// 1 and a forced active-low button word while the input masher is active.
int selfcheck_mash_input(uint16_t* buttons);
void selfcheck_step(int32_t flag);

void audio_volume_adjust(int32_t step);
void audio_volume_set(int32_t percent);

// Tests: the menu closed at slot 0, the volume at 100 and no notice; an
// observer of the notices.
void savestate_menu_state_reset();
void host_osd_toast_observer_set(void (*observer)(const char* text, int32_t ms));
