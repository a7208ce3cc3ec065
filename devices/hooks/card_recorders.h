// The memory-card recorders the serial port and the card feed.
#pragma once

#include <cstdint>

void card_read_summary_record(uint8_t slot, uint8_t cmd, uint16_t sector, uint8_t checksum, uint8_t data_idx,
                              const uint8_t* buffer);
void card_data_write_arm(uint8_t value, uint16_t mc_state, uint8_t mc_idx, uint8_t slot);
