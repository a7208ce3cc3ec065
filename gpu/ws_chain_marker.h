#pragma once
// The widescreen engine's chain count, kept in step with the GPU list walk.
#include <cstdint>

void dma_chain_marker_reset();
void dma_chain_marker_count(uint32_t node, uint32_t words);
void dma_chain_marker_clear();
void dma_chain_marker_set(uint32_t value);
