#pragma once
// Save-state slots (0..11 per game, disc and BIOS), their requests and the
// safe-point service that performs them.
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "include/psx_runtime.h"

inline constexpr uint32_t kThumbMagic = 0x48545350u;  // "PSTH"
inline constexpr int kThumbWidth = 128;
inline constexpr int kThumbHeight = 96;
inline constexpr size_t kThumbFileSize = 12 + size_t(kThumbWidth) * kThumbHeight * 4;

// Creates every missing folder along the path ("/" and "\\" both separate).
void savestate_make_dirs(const char* path);
void savestate_set_game_mode_block(int flag);
int savestate_game_mode_blocked();

// Queue without the netplay gate; 1 when queued.
int savestate_queue_save(int slot);
int savestate_queue_load(int slot);
// With the netplay gate (save states are the host's in a session).
int savestate_request_save(int slot);
// Stages a copy of a whole stream for the next service visit.
int savestate_load_blob_request(const uint8_t* blob, size_t size);
int savestate_request_pending();
// The slot of the save still waiting for its safe point, -1 when none.
int savestate_pending_save_slot();
// Gives up the waiting save, if any, with a "SAVE FAILED ... not made" line
// naming why; answers its slot, -1 when there was none.
int savestate_abandon_pending_save(const char* why);
// Why the last failed save was not made ("no safe point to resume from", ...);
// what the player's "Save failed" notice names.
const char* savestate_last_save_failure();
void savestate_status_json(char* buffer, size_t size);

int savestate_slot_path(int slot, char* buffer, size_t size);
int savestate_slot_exists(int slot);
int savestate_slot_time(int slot, time_t* when);
int savestate_read_thumbnail(int slot, uint32_t* pixels, int width, int height);
int savestate_write_thumbnail(int slot);
int savestate_slot_info(int slot, char* reason, size_t size);
int savestate_write_slot(int slot, const uint8_t* data, size_t length);
void savestate_restore_hd_residency(int slot);

const char* savestate_state_dir();
int savestate_take_loaded();
int savestate_take_load_failed();
int savestate_take_save_failed();
uint32_t savestate_last_saved_pc();

// Tests: forget every request and setting; the service's millisecond clock.
void savestate_service_reset();
void savestate_service_clock_set(double (*now_ms)());
