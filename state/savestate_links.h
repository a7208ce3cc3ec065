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
