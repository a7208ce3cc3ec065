// Capture notes of the native-overlay code that the DMA makes: guest RAM about
// to be written, and guest code loaded into RAM.
#pragma once

#include <cstdint>

void capture_note_write_range(uint32_t address, uint32_t length);
void capture_note_load(uint32_t address, uint32_t length, const uint8_t* bytes);
