/* Starts two DMA transfers that find nothing to move, and waits for each on
 * its CHCR busy bit as programs do: CD-ROM (channel 3) while the drive's
 * buffer holds no sector, and MDEC out (channel 1) with nothing decoded. The
 * waits are bounded so that a transfer that never completes shows as a
 * report, not a hang. Interrupts are polled (the CPU's interrupt exception
 * stays off). */
#include <qrlib.h>

#include "guest/tests/dma_empty/dma_empty.h"

#define CD_INDEX QR_MMIO8(0x1F801800)
#define CD_REG3 QR_MMIO8(0x1F801803)
#define I_STAT QR_MMIO32(0x1F801070)
#define DPCR QR_MMIO32(0x1F8010F0)
#define DICR QR_MMIO32(0x1F8010F4)
#define MDEC_CTRL QR_MMIO32(0x1F801824)
#define MADR(n) QR_MMIO32(0x1F801080 + 16 * (n))
#define BCR(n) QR_MMIO32(0x1F801084 + 16 * (n))
#define CHCR(n) QR_MMIO32(0x1F801088 + 16 * (n))

#define BUSY 0x01000000u
#define WAIT_TURNS 0x00100000u

static volatile uint32_t* const block = (volatile uint32_t*)DMAE_BLOCK_ADDR;

static void fill(uint32_t addr, uint32_t words) {
  volatile uint32_t* p = (volatile uint32_t*)addr;
  for (uint32_t i = 0; i < words; ++i) p[i] = DMAE_FILL;
}

/* Waits for channel n, then reports at block + at. */
static void wait_and_report(int n, int at, uint32_t addr, uint32_t words) {
  uint32_t turns = 0;
  while ((CHCR(n) & BUSY) && turns < WAIT_TURNS) ++turns;
  block[at + DMAE_DONE] = (CHCR(n) & BUSY) ? 0 : 1;
  block[at + DMAE_CHCR] = CHCR(n);
  block[at + DMAE_DICR] = DICR;
  block[at + DMAE_ISTAT] = I_STAT;
  uint32_t nonzero = 0;
  volatile uint32_t* p = (volatile uint32_t*)addr;
  for (uint32_t i = 0; i < words; ++i) nonzero += p[i] != 0;
  block[at + DMAE_NONZERO] = nonzero;
}

int main(void) {
  DPCR |= 0x8080u;    /* channels 1 and 3 enabled */
  DICR = 0x008A0000u; /* master, channel 1 and channel 3 interrupts */
  I_STAT = 0;

  /* CD-ROM: no read was ever started, so the buffer holds no sector. */
  fill(DMAE_CD_DEST, DMAE_CD_WORDS);
  CD_INDEX = 0;
  CD_REG3 = 0x80; /* want data */
  MADR(3) = DMAE_CD_DEST;
  BCR(3) = 0x00010000u | DMAE_CD_WORDS;
  CHCR(3) = 0x11000000u; /* to RAM, start and trigger */
  wait_and_report(3, 0, DMAE_CD_DEST, DMAE_CD_WORDS);
  CD_INDEX = 0;
  CD_REG3 = 0x00;

  /* MDEC out: reset, output requests on, nothing decoded. */
  I_STAT = 0;
  DICR = 0x008A0000u | 0x08000000u; /* acknowledge channel 3's flag */
  MDEC_CTRL = 0x80000000u;
  MDEC_CTRL = 0x20000000u;
  fill(DMAE_MDEC_DEST, DMAE_MDEC_WORDS);
  MADR(1) = DMAE_MDEC_DEST;
  BCR(1) = 0x00000020u | (DMAE_MDEC_WORDS / 32) << 16; /* blocks of 32 words */
  CHCR(1) = 0x01000200u;                               /* to RAM, block mode, start */
  wait_and_report(1, DMAE_MDEC, DMAE_MDEC_DEST, DMAE_MDEC_WORDS);

  block[DMAE_FINISHED] = DMAE_FINISHED_MAGIC;
  __asm__ volatile("break %0" ::"i"(DMAE_BREAK_CODE));
  qr_spin();
}
