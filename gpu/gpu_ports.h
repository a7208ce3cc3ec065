// The GPU's ports as the bus and the safe point use them.
#pragma once

#include <cstdint>

uint32_t gpu_read_status();
uint32_t gpu_read_data();
void gp0_write(uint32_t value);
void gp1_write(uint32_t value);
void gpu_set_next_source_addr(uint32_t physical);
void gpu_frame_callback_reset();
