#pragma once
// MDEC services used by DMA channels 0 and 1.
#include <cstdint>

bool mdec_dma_in_ready();
// Takes up to `count` words straight from RAM; returns how many it took.
uint32_t mdec_dma_write(const uint32_t* words, uint32_t count);
void mdec_dma_write_word(uint32_t word);
bool mdec_output_pending();
uint32_t mdec_read_output_word();
// Transfer notifications.
void mdec_dma_in_start(uint32_t address);
void mdec_dma_out_start(uint32_t address);
void mdec_count_dma_in(uint32_t final_addr, uint32_t total_words);
void mdec_dma_out_finished(uint32_t final_addr, uint32_t total_words);

// Builds the decoder's tables and resets it (power-on).
void mdec_init_tables();

// Nonzero when the MDEC decoded within the last `frames` host frames.
int mdec_active_within(int32_t frames);
