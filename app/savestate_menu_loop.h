#pragma once
// The SAVE STATES menu's modal loop: keyboard and gamepad navigation over the
// twelve slots, saves and loads of the selected slot, and the held frame kept
// on screen while the guest stands still. Main thread only.
#include <cstdint>

void savestate_menu_run();
// Saves to (1) or loads from (0) the selected slot; 1 when a request was queued.
int savestate_menu_perform(int32_t save);
void host_menu_present();
void rewind_modal_loop();

// Netplay: save states travel through the host's synchronised path.
int netplay_savestate_save(int slot);
int netplay_savestate_load(int slot);

// Tests: the number of loop passes before the loop gives up (0: none).
void savestate_menu_pass_limit_set(uint32_t passes);
