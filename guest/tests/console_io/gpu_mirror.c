/* Draws four 8 x 8 sprites from one 15-bit texture with the E1 mirror bits,
 * one per quadrant of a 16 x 16 square (unmirrored, mirrored in X, in Y, in
 * both), and reads the square back from VRAM for the host to compare with
 * what the console draws. */
#include "guest/tests/console_io/console_io.h"
#include "guest/tests/console_io/gpu_io.h"

#define R(i) QR_MMIO32(CIO_RESULTS + 4u * (i))
#define PAGE (12u | 2u << 7) /* x 768, 15-bit */

/* A raw-textured sprite of 8 x 8 at (x, y) from texel (u, v), mirrored as
 * `flip` says (bit 0 in X, bit 1 in Y). */
static void sprite(uint32_t x, uint32_t y, uint32_t u, uint32_t v, uint32_t flip) {
  GP0 = 0xE1000000u | PAGE | flip << 12;
  GP0 = 0x65000000u;
  GP0 = gpu_xy(x, y);
  GP0 = v << 8 | u;
  GP0 = gpu_xy(8, 8);
}

int main(void) {
  for (uint32_t i = 0; i < MIRR_R_COUNT; ++i) R(i) = 0;
  gpu_start();
  GP0 = 0xA0000000u;
  GP0 = gpu_xy(768, 0);
  GP0 = gpu_xy(16, 16);
  for (uint32_t v = 0; v < 16; ++v)
    for (uint32_t u = 0; u < 16; u += 2) GP0 = CIO_TEXEL(u, v) | (uint32_t)CIO_TEXEL(u + 1, v) << 16;
  /* A mirrored axis walks back from where the sprite names: the texels
   * 7..0 in X from u = 8, 8..1 in Y from v = 8 on the console. */
  sprite(0, 0, 0, 0, 0);
  sprite(8, 0, 8, 0, 1);
  sprite(0, 8, 0, 8, 2);
  sprite(8, 8, 8, 8, 3);
  GP0 = 0xC0000000u;
  GP0 = gpu_xy(0, 0);
  GP0 = gpu_xy(16, 16);
  for (uint32_t i = 0; i < 128; ++i) R(MIRR_R_PIXELS + i) = GPUREAD;
  R(MIRR_R_DONE) = CIO_DONE_MAGIC;
  __asm__ volatile("break %0" ::"i"(CIO_BREAK_CODE));
  return 0;
}
