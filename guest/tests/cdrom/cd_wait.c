/* Waits on the CD-ROM the way a program does whose own interrupt handling
 * never reaches the drive: it sends one command with every drive interrupt
 * enabled and then counts VBlanks by polling I_STAT, leaving the drive's
 * interrupt unacknowledged for the whole wait. */
#include <qrlib.h>

#include "guest/tests/cdrom/cd_wait.h"

#define CD_INDEX QR_MMIO8(0x1F801800)
#define CD_REG1 QR_MMIO8(0x1F801801)
#define CD_REG2 QR_MMIO8(0x1F801802)
#define I_STAT QR_MMIO32(0x1F801070)

static volatile uint32_t* const block = (volatile uint32_t*)CDWAIT_BLOCK_ADDR;

int main(void) {
  const uint32_t cmd = block[CDWAIT_COMMAND];
  const uint32_t frames = block[CDWAIT_FRAMES];
  CD_INDEX = 1;
  CD_REG2 = 0x1F; /* all interrupt types */
  if (cmd) {
    CD_INDEX = 0;
    CD_REG1 = (uint8_t)cmd;
  }
  I_STAT = ~1u;
  for (uint32_t n = 0; n < frames; ++n) {
    while (!(I_STAT & 1)) block[CDWAIT_POLLS]++;
    I_STAT = ~1u;
    block[CDWAIT_SEEN] = n + 1;
  }
  block[CDWAIT_DONE] = CDWAIT_DONE_MAGIC;
  __asm__ volatile("break %0" ::"i"(CDWAIT_BREAK_CODE));
  return 0;
}
