/* Sets E1's texture-disable bit and the page words of textured polygons
 * with and without GP1(09h)'s permission, and keeps GPUSTAT bit 15 after
 * each step. */
#include "guest/tests/console_io/console_io.h"
#include "guest/tests/console_io/gpu_io.h"

#define R(i) QR_MMIO32(CIO_RESULTS + 4u * (i))
#define PAGE (12u | 2u << 7)

static uint32_t disabled(void) {
  return (GPUSTAT >> 15) & 1u;
}

/* A small raw-textured triangle whose page word carries `bit11`. */
static void triangle(uint32_t bit11) {
  GP0 = 0x25000000u;
  GP0 = gpu_xy(100, 100);
  GP0 = 0;
  GP0 = gpu_xy(104, 100);
  GP0 = (PAGE | bit11 << 11) << 16;
  GP0 = gpu_xy(100, 104);
  GP0 = 0;
}

int main(void) {
  for (uint32_t i = 0; i < TEXD_R_COUNT; ++i) R(i) = 0;
  gpu_start();
  GP0 = 0xE1000800u | PAGE;
  R(TEXD_R_E1_AFTER_RESET) = disabled();
  GP1 = 0x09000001u;
  GP0 = 0xE1000800u | PAGE;
  R(TEXD_R_E1_ALLOWED) = disabled();
  triangle(0);
  R(TEXD_R_PAGE_CLEARS) = disabled();
  triangle(1);
  R(TEXD_R_PAGE_SETS) = disabled();
  GP0 = 0xE1000000u | PAGE;
  R(TEXD_R_E1_CLEARS) = disabled();
  GP1 = 0x09000000u;
  GP0 = 0xE1000800u | PAGE;
  R(TEXD_R_FORBIDDEN_E1) = disabled();
  triangle(1);
  R(TEXD_R_FORBIDDEN_PAGE) = disabled();
  R(TEXD_R_DONE) = CIO_DONE_MAGIC;
  __asm__ volatile("break %0" ::"i"(CIO_BREAK_CODE));
  return 0;
}
