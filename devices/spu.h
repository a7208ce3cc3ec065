#pragma once
// SPU services used by DMA channel 4 and the sample clock.
#include <cstdint>

// One word from main RAM into sound RAM; returns the new transfer address.
uint32_t spu_dma_write(uint32_t word);
// One word from sound RAM.
uint32_t spu_dma_read();
// The control register SPUCNT (bit 6: SPU interrupt enable).
uint16_t spu_get_ctrl();

// CD-audio ring: 44,100 Hz stereo frames from the CD-ROM's XA and CD-DA play.
void cdda_ring_push(const int16_t* frames, uint32_t count);  // interleaved L, R
void cdda_ring_reset();

// Power-on: the float-shadow mixer switch, then the full reset (sound RAM,
// registers, voices, the CD-audio ring, statistics).
void spu_set_shadow_enabled(int32_t enabled);
void spu_reset();

// The SPU's tick gate: while the predicate answers nonzero the SPU skips output.
void spu_set_tick_gate(int (*predicate)());
