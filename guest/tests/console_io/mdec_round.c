/* Decodes one mono block of the motion decoder twice, at 8 bits and at 4
 * bits per pixel, the pixels read through the data register, and keeps both
 * for the host to compare byte by byte. */
#include <qrlib.h>

#include "guest/tests/console_io/console_io.h"

#define MDEC_DATA QR_MMIO32(0x1F801820)
#define MDEC_CTRL QR_MMIO32(0x1F801824)

#define R(i) QR_MMIO32(CIO_RESULTS + 4u * (i))

/* The standard scale table, as programs send it. */
static const int16_t scale[64] = {
    23170, 23170,  23170,  23170,  23170,  23170,  23170,  23170,  32138,  27245,  18204,  6392,   -6393,
    -18205, -27246, -32139, 30273, 12539,  -12540, -30274, -30274, -12540, 12539,  30273,  27245,  -6393,
    -32139, -18205, 18204, 32138,  6392,   -27246, 23170,  -23171, -23171, 23170,  23170,  -23171, -23171,
    23170, 18204,  -32139, 6392,   27245,  -27246, -6393,  32138,  -18205, 12539,  -30274, 30273,  -12540,
    -12540, 30273, -30274, 12539,  6392,   -18205, 27245,  -32139, 32138,  -27246, 18204,  -6393};

/* A DC value and two AC terms: a block whose bytes spread over many
 * low-nibble values. */
static const uint16_t block[4] = {2u << 10 | 40u, 30u, 1u << 10 | 0x3F0u, 0xFE00u};

static void send_halves(const uint16_t* hw, uint32_t n) {
  for (uint32_t i = 0; i < n; i += 2) MDEC_DATA = hw[i] | (uint32_t)hw[i + 1] << 16;
}

static void decode(uint32_t depth, uint32_t at, uint32_t words) {
  MDEC_DATA = 0x20000000u | depth << 27 | 2u;
  send_halves(block, 4);
  for (uint32_t i = 0; i < words; ++i) R(at + i) = MDEC_DATA;
}

int main(void) {
  for (uint32_t i = 0; i < MDECR_R_COUNT; ++i) R(i) = 0;
  MDEC_CTRL = 0x80000000u;
  MDEC_DATA = 0x40000000u;
  for (uint32_t i = 0; i < 16; ++i) MDEC_DATA = 0x08080808u;
  MDEC_DATA = 0x60000000u;
  send_halves((const uint16_t*)scale, 64);
  decode(1, MDECR_R_EIGHT, 16);
  decode(0, MDECR_R_FOUR, 8);
  R(MDECR_R_DONE) = CIO_DONE_MAGIC;
  __asm__ volatile("break %0" ::"i"(CIO_BREAK_CODE));
  return 0;
}
