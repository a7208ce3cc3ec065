/* Reading one sector of the program's own disc into RAM as a game's loader
 * does: Setloc, SeekL, ReadN, the data moved by DMA channel 3, Pause. The
 * drive's interrupts are polled, so callers turn the CPU's interrupts off
 * around a read (cd_interrupts_off). Static functions: each program that
 * includes this gets its own copy. */
#ifndef GUEST_CD_SECTOR_H
#define GUEST_CD_SECTOR_H

#include <qrlib.h>

#define CD_INDEX QR_MMIO8(0x1F801800)
#define CD_REG1 QR_MMIO8(0x1F801801)
#define CD_REG2 QR_MMIO8(0x1F801802)
#define CD_REG3 QR_MMIO8(0x1F801803)
#define I_STAT QR_MMIO32(0x1F801070)
#define DPCR QR_MMIO32(0x1F8010F0)
#define CD_MADR QR_MMIO32(0x1F8010B0)
#define CD_BCR QR_MMIO32(0x1F8010B4)
#define CD_CHCR QR_MMIO32(0x1F8010B8)

/* disc-build puts the boot file at this sector; its payload (from
 * 0x80010000) starts one sector in. */
#define CD_EXE_LBA 23u

static uint8_t to_bcd(uint32_t v) {
  return (uint8_t)((v / 10) << 4 | v % 10);
}

static void command(uint8_t cmd, const uint8_t* params, int count) {
  CD_INDEX = 0;
  for (int i = 0; i < count; ++i) CD_REG2 = params[i];
  CD_REG1 = cmd;
}

/* Waits for the drive's interrupt (polled: the CPU's interrupts are off while
 * the program reads), reads the type, drains the response and acknowledges. */
static int take_interrupt(void) {
  while (!(I_STAT & 4)) {
  }
  I_STAT = ~4u;
  CD_INDEX = 1;
  const int type = CD_REG3 & 7;
  int n = 0;
  while ((CD_INDEX & 0x20) && n < 16) {
    (void)CD_REG1;
    ++n;
  }
  CD_INDEX = 1;
  CD_REG3 = 0x1F;
  return type;
}

static void expect(int type) {
  while (take_interrupt() != type) {
  }
}

static void read_sector(uint32_t lba, uint32_t dest) {
  const uint32_t a = lba + 150;
  const uint8_t loc[3] = {to_bcd(a / 4500), to_bcd(a / 75 % 60), to_bcd(a % 75)};
  command(0x02, loc, 3);
  expect(3);
  command(0x06, 0, 0);
  expect(3);
  expect(1);
  CD_INDEX = 0;
  CD_REG3 = 0x80; /* want data */
  CD_MADR = dest;
  CD_BCR = 0x00010200u;  /* one block of 512 words */
  CD_CHCR = 0x11000000u; /* to RAM, start and trigger */
  while (CD_CHCR & 0x01000000u) {
  }
  CD_INDEX = 0;
  CD_REG3 = 0x00;
  command(0x09, 0, 0);
  expect(3);
  expect(2);
}

static uint32_t cd_interrupts_off(void) {
  uint32_t sr;
  __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
  __asm__ volatile("mtc0 %0, $12\nnop\nnop" ::"r"(sr & ~1u));
  return sr;
}

static void cd_interrupts_restore(uint32_t sr) {
  __asm__ volatile("mtc0 %0, $12\nnop\nnop" ::"r"(sr));
}

/* Double speed, 2048-byte sectors, every interrupt type; interrupts off. */
static void cd_setup(void) {
  DPCR |= 0x8000u; /* channel 3 enabled */
  CD_INDEX = 1;
  CD_REG2 = 0x1F;
  const uint8_t mode = 0x80;
  command(0x0E, &mode, 1);
  expect(3);
}

#endif
