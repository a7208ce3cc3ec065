#pragma once
// SPU services used by DMA channel 4 and the sample clock.
#include <cstdint>

// One word from main RAM into sound RAM; returns the new transfer address.
uint32_t spu_dma_write(uint32_t word);
// One word from sound RAM.
uint32_t spu_dma_read();
// The control register SPUCNT (bit 6: SPU interrupt enable).
uint16_t spu_get_ctrl();
