/* The GPU ports as the programs of this folder drive them. */
#ifndef GUEST_CONSOLE_IO_GPU_IO_H
#define GUEST_CONSOLE_IO_GPU_IO_H

#include <qrlib.h>

#define GP0 QR_MMIO32(0x1F801810)
#define GP1 QR_MMIO32(0x1F801814)
#define GPUREAD QR_MMIO32(0x1F801810)
#define GPUSTAT QR_MMIO32(0x1F801814)

static inline uint32_t gpu_xy(uint32_t x, uint32_t y) {
  return y << 16 | x;
}

/* A reset GPU drawing anywhere in VRAM. */
static inline void gpu_start(void) {
  GP1 = 0x00000000u;
  GP0 = 0xE3000000u;
  GP0 = 0xE4000000u | 511u << 10 | 1023u;
  GP0 = 0xE5000000u;
}

#endif
