/* The shell. Its first call comes before the disc boot, where the console's
 * start-up screen would play: it returns 0, which tells the boot code to go
 * on to the disc. Called again when nothing could be booted, it stays for
 * good: it asks the drive for its status, waits a number of VBlanks and asks
 * again, so a run without a bootable disc settles here instead of ending.
 * Interrupts are still off at boot, so both waits poll the interrupt
 * controller. */
#include "bios_layout.h"
#include "bios.h"

#define CD_INDEX W8(0xBF801800)
#define CD_REG1 W8(0xBF801801)
#define CD_REG2 W8(0xBF801802)
#define CD_REG3 W8(0xBF801803)
#define I_STAT W32(0xBF801070)

/* About half a second between two questions to the drive. */
#define SHELL_POLL_VBLANKS 30
/* A Getstat answers within a few thousand cycles; a drive that stays silent
 * this long, or keeps sending other interrupts, counts as no answer. */
#define SHELL_DRIVE_TURNS 0x00100000u
#define SHELL_DRIVE_INTERRUPTS 8

static void wait_vblank(void) {
  I_STAT = ~1u;
  while (!(I_STAT & 1)) {
  }
}

/* The drive's status byte, or BIOS_SHELL_NO_ANSWER. */
static unsigned int drive_status(void) {
  CD_INDEX = 1;
  CD_REG2 = 0x1F;
  CD_INDEX = 0;
  CD_REG1 = 0x01; /* Getstat */
  for (int n = 0; n < SHELL_DRIVE_INTERRUPTS; ++n) {
    unsigned int turns = 0;
    while (!(I_STAT & 4))
      if (++turns == SHELL_DRIVE_TURNS) return BIOS_SHELL_NO_ANSWER;
    I_STAT = ~4u;
    CD_INDEX = 1;
    const unsigned int type = CD_REG3 & 7;
    unsigned int first = BIOS_SHELL_NO_ANSWER;
    for (int i = 0; i < 16 && (CD_INDEX & 0x20); ++i) {
      const unsigned int b = CD_REG1;
      if (i == 0) first = b;
    }
    CD_INDEX = 1;
    CD_REG3 = 0x1F;
    if (type == 3) return first;
  }
  return BIOS_SHELL_NO_ANSWER;
}

__attribute__((section(".shell_entry"))) int shell_main(int no_disc) {
  if (!no_disc) return 0;
  for (;;) {
    W32(BIOS_SHELL_DRIVE_STAT) = drive_status();
    W32(BIOS_SHELL_POLLS) = W32(BIOS_SHELL_POLLS) + 1;
    for (int i = 0; i < SHELL_POLL_VBLANKS; ++i) wait_vblank();
  }
}
