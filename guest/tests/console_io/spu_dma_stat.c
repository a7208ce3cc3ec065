/* Sets the SPU's transfer mode to DMA write, moves a block of sound data to
 * sound RAM through DMA channel 4, and polls SPUSTAT bit 9 (the DMA-write
 * request) as programs do after each transfer; then polls bit 8 (the DMA-read
 * request) in DMA-read mode. The waits are bounded, so a bit that never comes
 * up shows in the report instead of hanging the program. */
#include <qrlib.h>

#include "guest/tests/console_io/console_io.h"

#define SPUCNT QR_MMIO16(0x1F801DAA)
#define SPU_TCTRL QR_MMIO16(0x1F801DAC)
#define SPU_TADDR QR_MMIO16(0x1F801DA6)
#define SPUSTAT QR_MMIO16(0x1F801DAE)
#define DPCR QR_MMIO32(0x1F8010F0)
#define MADR4 QR_MMIO32(0x1F8010C0)
#define BCR4 QR_MMIO32(0x1F8010C4)
#define CHCR4 QR_MMIO32(0x1F8010C8)

#define R(i) QR_MMIO32(CIO_RESULTS + 4u * (i))
#define TURNS 0x00020000u

static uint32_t samples[64];

/* Sets SPUCNT and waits until SPUSTAT's low six bits follow it. */
static void set_mode(uint16_t cnt) {
  SPUCNT = cnt;
  for (uint32_t t = 0; t < TURNS && (SPUSTAT & 0x3Fu) != (cnt & 0x3Fu); ++t) {
  }
}

static uint32_t wait_bit(uint16_t bit) {
  for (uint32_t t = 0; t < TURNS; ++t)
    if (SPUSTAT & bit) return 1;
  return 0;
}

int main(void) {
  for (uint32_t i = 0; i < SPUS_R_COUNT; ++i) R(i) = 0;
  for (uint32_t i = 0; i < 64; ++i) samples[i] = 0x01010101u * i;
  set_mode(0xC000);
  R(SPUS_R_STOPPED) = SPUSTAT;
  SPU_TCTRL = 0x0004;
  SPU_TADDR = 0x0200;
  set_mode(0xC020);
  DPCR |= 0x00080000u;
  MADR4 = (uint32_t)(uintptr_t)samples;
  BCR4 = 0x00040010u; /* 4 blocks of 16 words */
  CHCR4 = 0x01000201u;
  uint32_t t = 0;
  while ((CHCR4 & 0x01000000u) && t < TURNS) ++t;
  R(SPUS_R_DMA_IDLE) = (CHCR4 & 0x01000000u) ? 0 : 1;
  R(SPUS_R_WRITE_REQ) = wait_bit(0x0200);
  R(SPUS_R_WRITE_STAT) = SPUSTAT;
  set_mode(0xC030);
  R(SPUS_R_READ_REQ) = wait_bit(0x0100);
  R(SPUS_R_READ_STAT) = SPUSTAT;
  set_mode(0xC000);
  R(SPUS_R_DONE) = CIO_DONE_MAGIC;
  __asm__ volatile("break %0" ::"i"(CIO_BREAK_CODE));
  return 0;
}
