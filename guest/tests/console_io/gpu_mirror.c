/* Draws the rectangles of MIRR_CASES from one 15-bit texture with the E1
 * mirror bits, and reads the band they cover back from VRAM for the host to
 * compare with what the console draws. */
#include "guest/tests/console_io/console_io.h"
#include "guest/tests/console_io/gpu_io.h"

#define R(i) QR_MMIO32(CIO_RESULTS + 4u * (i))
#define PAGE (12u | 2u << 7) /* x 768, 15-bit */

static const struct mirr_case cases[MIRR_CASE_COUNT] = MIRR_CASES;

int main(void) {
  for (uint32_t i = 0; i < MIRR_R_COUNT; ++i) R(i) = 0;
  gpu_start();
  GP0 = 0xA0000000u;
  GP0 = gpu_xy(768, 0);
  GP0 = gpu_xy(MIRR_TEX_W, MIRR_TEX_H);
  for (uint32_t v = 0; v < MIRR_TEX_H; ++v)
    for (uint32_t u = 0; u < MIRR_TEX_W; u += 2) GP0 = MIRR_TEXEL(u, v) | (uint32_t)MIRR_TEXEL(u + 1, v) << 16;
  for (uint32_t i = 0; i < MIRR_CASE_COUNT; ++i) {
    const struct mirr_case* c = &cases[i];
    GP0 = 0xE1000000u | PAGE | (uint32_t)c->flip << 12;
    GP0 = 0x65000000u; /* raw-textured, variable size */
    GP0 = gpu_xy(0, c->y);
    GP0 = (uint32_t)c->v << 8 | c->u;
    GP0 = gpu_xy(c->w, c->h);
  }
  GP0 = 0xC0000000u;
  GP0 = gpu_xy(0, 0);
  GP0 = gpu_xy(256, MIRR_ROWS);
  for (uint32_t i = 0; i < 128 * MIRR_ROWS; ++i) R(MIRR_R_PIXELS + i) = GPUREAD;
  R(MIRR_R_DONE) = CIO_DONE_MAGIC;
  __asm__ volatile("break %0" ::"i"(CIO_BREAK_CODE));
  return 0;
}
