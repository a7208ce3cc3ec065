#pragma once
// Services of the execution core that the save-state stream moves: the mod
// memory regions and the overclock state. Declared here until the core
// publishes their own header.
#include <cstddef>
#include <cstdint>

uint32_t mod_region_layout_id();
uint32_t mod_region_savestate_size();
void mod_region_save(uint8_t* buffer);
int mod_region_check(const uint8_t* data, size_t size);
int mod_region_load(const uint8_t* data, size_t size);
void overclock_state_save(uint8_t out[12]);
int overclock_state_load(const uint8_t* data, size_t size);

// Neighbours of the slot service: the netplay title profile, the texture
// pack's residency record, the host's notices and the after-load reset.
bool title_profile_allows();
int texpack_savestate_save(uint8_t** record, size_t* size);
int texpack_savestate_load(const uint8_t* record, size_t size);
int netplay_is_host();
int savestate_slot_notify(int32_t is_load, uint32_t slot, int32_t ok);
void savestate_host_notice(int32_t op, int32_t slot, const char* text);
void post_load_probe_arm();
void savestate_menu_invalidate();
