// The GPU's ports as the bus, the safe point and the DMA's GPU channel use
// them, with the list pre-walk's packet memo and the widescreen engine's chain
// count that the list walk keeps in step.
#pragma once

#include <cstdint>

uint32_t gpu_read_status();
uint32_t gpu_read_data();
void gp0_write(uint32_t value);
void gp1_write(uint32_t value);
void gpu_set_next_source_addr(uint32_t physical);
void gpu_frame_callback_reset();

void gpu_dma_linked_list(uint32_t start);
void gpu_packet_memo_note_write(uint32_t node, uint32_t header);
void gpu_packet_memo_note_block(uint32_t node, uint32_t words);

void dma_chain_marker_reset();
void dma_chain_marker_count(uint32_t node, uint32_t words);
void dma_chain_marker_clear();
void dma_chain_marker_set(uint32_t value);

void gpu_vblank();
