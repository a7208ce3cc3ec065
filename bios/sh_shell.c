/* The shell. Its first call comes before the disc boot, where the console's
 * start-up screen would play: it returns 0, which tells the boot code to go
 * on to the disc. Called again when nothing could be booted, it stays for
 * good: it puts its no-disc screen on display (the words NO DISC on a dark
 * blue field), asks the drive for its status, waits a number of VBlanks and
 * asks again, so a run without a bootable disc settles here, visibly,
 * instead of ending. Interrupts are still off at boot, so both waits poll the
 * interrupt controller. */
#include "bios_layout.h"
#include "bios.h"

#define CD_INDEX W8(0xBF801800)
#define CD_REG1 W8(0xBF801801)
#define CD_REG2 W8(0xBF801802)
#define CD_REG3 W8(0xBF801803)
#define I_STAT W32(0xBF801070)
#define GP0 W32(0xBF801810)
#define GP1 W32(0xBF801814)
#define GPUSTAT W32(0xBF801814)
#define GPUSTAT_CMD_READY (1u << 26)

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

/* The no-disc screen: 320 x 240, 15-bit, NTSC timing. */
#define SCREEN_W 320
#define SCREEN_H 240
#define SCREEN_FIELD 0x00401810u /* BGR of the field: dark blue */
#define SCREEN_INK 0x00D0D0D0u   /* BGR of the letters: light grey */
#define GLYPH_SCALE 5

/* 5 x 7 letters, one byte a row from the top, bit 4 the leftmost column. */
static const unsigned char glyph_n[7] = {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11};
static const unsigned char glyph_o[7] = {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E};
static const unsigned char glyph_d[7] = {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E};
static const unsigned char glyph_i[7] = {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E};
static const unsigned char glyph_s[7] = {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E};
static const unsigned char glyph_c[7] = {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E};

static void gp0(unsigned int word) {
  while (!(GPUSTAT & GPUSTAT_CMD_READY)) {
  }
  GP0 = word;
}

/* One flat rectangle (GP0 0x60) of the ink colour. */
static void ink_rect(unsigned int x, unsigned int y, unsigned int w, unsigned int h) {
  gp0(0x60000000u | SCREEN_INK);
  gp0(y << 16 | x);
  gp0(h << 16 | w);
}

/* A letter at (x, y), each run of lit columns of a row as one rectangle. */
static void draw_glyph(const unsigned char *rows, unsigned int x, unsigned int y) {
  for (unsigned int r = 0; r < 7; ++r) {
    unsigned int c = 0;
    while (c < 5) {
      if (!(rows[r] & (0x10u >> c))) {
        ++c;
        continue;
      }
      unsigned int end = c;
      while (end < 5 && (rows[r] & (0x10u >> end))) ++end;
      ink_rect(x + c * GLYPH_SCALE, y + r * GLYPH_SCALE, (end - c) * GLYPH_SCALE, GLYPH_SCALE);
      c = end;
    }
  }
}

static void show_no_disc_screen(void) {
  GP1 = 0x00000000u;                        /* reset: display off, FIFO clear */
  GP1 = 0x08000001u;                        /* 320 x 240, NTSC, 15-bit */
  GP1 = 0x05000000u;                        /* display from VRAM (0, 0) */
  GP1 = 0x06000000u | 0xC60u << 12 | 0x260u; /* the usual horizontal range */
  GP1 = 0x07000000u | 0x100u << 10 | 0x010u; /* 240 lines from line 16 */
  gp0(0xE1000400u);                         /* drawing into the displayed area allowed */
  gp0(0xE3000000u);
  gp0(0xE4000000u | (SCREEN_H - 1) << 10 | (SCREEN_W - 1));
  gp0(0xE5000000u);
  gp0(0xE6000000u);
  gp0(0x02000000u | SCREEN_FIELD); /* fill the whole screen */
  gp0(0);
  gp0(SCREEN_H << 16 | SCREEN_W);
  /* "NO DISC", centred: seven cells of six columns, the last without its gap. */
  const unsigned int cell = 6 * GLYPH_SCALE;
  const unsigned int x0 = (SCREEN_W - (7 * cell - GLYPH_SCALE)) / 2, y0 = (SCREEN_H - 7 * GLYPH_SCALE) / 2;
  draw_glyph(glyph_n, x0, y0);
  draw_glyph(glyph_o, x0 + cell, y0);
  draw_glyph(glyph_d, x0 + 3 * cell, y0);
  draw_glyph(glyph_i, x0 + 4 * cell, y0);
  draw_glyph(glyph_s, x0 + 5 * cell, y0);
  draw_glyph(glyph_c, x0 + 6 * cell, y0);
  GP1 = 0x03000000u; /* display on */
}

__attribute__((section(".shell_entry"))) int shell_main(int no_disc) {
  if (!no_disc) return 0;
  show_no_disc_screen();
  for (;;) {
    W32(BIOS_SHELL_DRIVE_STAT) = drive_status();
    W32(BIOS_SHELL_POLLS) = W32(BIOS_SHELL_POLLS) + 1;
    for (int i = 0; i < SHELL_POLL_VBLANKS; ++i) wait_vblank();
  }
}
