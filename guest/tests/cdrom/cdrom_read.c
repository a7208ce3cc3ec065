/* Reads sectors through the CD-ROM registers: Setmode, Setloc and ReadN, then
 * for each INT1 the sector is moved into RAM by DMA channel 3. Interrupts are
 * taken by polling I_STAT (the CPU's interrupt exception stays off), and each
 * one is acknowledged both at the interrupt controller and at the drive. */
#include <qrlib.h>

#include "guest/tests/cdrom/cdrom_read.h"

#define CD_INDEX QR_MMIO8(0x1F801800)
#define CD_REG1 QR_MMIO8(0x1F801801)
#define CD_REG2 QR_MMIO8(0x1F801802)
#define CD_REG3 QR_MMIO8(0x1F801803)
#define I_STAT QR_MMIO32(0x1F801070)
#define DPCR QR_MMIO32(0x1F8010F0)
#define CD_MADR QR_MMIO32(0x1F8010B0)
#define CD_BCR QR_MMIO32(0x1F8010B4)
#define CD_CHCR QR_MMIO32(0x1F8010B8)

static volatile uint32_t* const block = (volatile uint32_t*)CDREAD_BLOCK_ADDR;
static uint8_t response[16];

static uint8_t to_bcd(uint32_t v) {
  return (uint8_t)((v / 10) << 4 | v % 10);
}

static void command(uint8_t cmd, const uint8_t* params, int count) {
  CD_INDEX = 0;
  for (int i = 0; i < count; ++i) CD_REG2 = params[i];
  CD_REG1 = cmd;
}

/* Waits for the drive's interrupt line, reads the type and the response, and
 * acknowledges. Returns the type. */
static int take_interrupt(void) {
  while (!(I_STAT & 4)) {
  }
  I_STAT = ~4u;
  CD_INDEX = 1;
  const int type = CD_REG3 & 7;
  int n = 0;
  while ((CD_INDEX & 0x20) && n < 16) response[n++] = CD_REG1;
  CD_INDEX = 1;
  CD_REG3 = 0x1F;
  if (type == 1)
    block[CDREAD_INT1]++;
  else
    block[CDREAD_OTHER]++;
  return type;
}

/* Waits for an interrupt of the given type, counting any other. */
static void expect(int type) {
  while (take_interrupt() != type) {
  }
}

static void dma_sector(uint32_t dest) {
  CD_INDEX = 0;
  CD_REG3 = 0x80; /* want data */
  CD_MADR = dest;
  CD_BCR = 0x00010200u; /* one block of 512 words */
  CD_CHCR = 0x11000000u; /* to RAM, start and trigger */
  while (CD_CHCR & 0x01000000u) {
  }
  CD_INDEX = 0;
  CD_REG3 = 0x00;
}

int main(void) {
  const uint32_t lba = block[CDREAD_LBA];
  uint32_t sectors = block[CDREAD_SECTORS];
  uint32_t dest = block[CDREAD_DEST];
  if (sectors > 64) sectors = 64;

  DPCR |= 0x8000u; /* channel 3 enabled */
  CD_INDEX = 1;
  CD_REG2 = 0x1F; /* all interrupt types */

  const uint8_t mode = 0x80; /* double speed, 2048-byte sectors */
  command(0x0E, &mode, 1);
  expect(3);

  const uint32_t a = lba + 150;
  const uint8_t loc[3] = {to_bcd(a / 4500), to_bcd(a / 75 % 60), to_bcd(a % 75)};
  command(0x02, loc, 3);
  expect(3);
  command(0x06, 0, 0);
  expect(3);
  for (uint32_t i = 0; i < sectors; ++i) {
    expect(1);
    block[CDREAD_LAST_STAT] = response[0];
    dma_sector(dest);
    dest += 2048;
  }
  command(0x09, 0, 0);
  expect(3);
  expect(2);
  block[CDREAD_DONE] = CDREAD_DONE_MAGIC;
  __asm__ volatile("break %0" ::"i"(CDREAD_BREAK_CODE));
  qr_spin();
}
