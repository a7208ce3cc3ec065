/* The demo's GPU access: GP0/GP1 writes, the command-ready handshake, packed
 * vertex words and CPU-to-VRAM copies. Shared by the demo's scene files. */
#ifndef DEMO_GPU_IO_H
#define DEMO_GPU_IO_H

#include <qrlib.h>

#define GP0 0x1F801810u
#define GP1 0x1F801814u
#define GPUSTAT 0x1F801814u

#define STAT_CMD_READY (1u << 26)
#define STAT_VRAM_READY (1u << 28)

static inline void gp0(uint32_t word) {
  QR_MMIO32(GP0) = word;
}

/* Every command starts only when the GPU says it takes one. */
static inline void gp0_command(uint32_t word) {
  while (!(QR_MMIO32(GPUSTAT) & STAT_CMD_READY)) {
  }
  gp0(word);
}

static inline void gp1(uint32_t word) {
  QR_MMIO32(GP1) = word;
}

static inline uint32_t xy(int x, int y) {
  return ((uint32_t)y & 0x7FFu) << 16 | ((uint32_t)x & 0x7FFu);
}

/* A CPU-to-VRAM copy of w x h halfwords (w * h even). */
static inline void upload(int x, int y, int w, int h, const uint16_t* pixels) {
  gp0_command(0x01000000u); /* clear the texture cache */
  gp0_command(0xA0000000u);
  gp0(xy(x, y));
  gp0(xy(w, h));
  while (!(QR_MMIO32(GPUSTAT) & STAT_VRAM_READY)) {
  }
  for (int i = 0; i < w * h; i += 2) gp0(pixels[i] | (uint32_t)pixels[i + 1] << 16);
}

#endif
