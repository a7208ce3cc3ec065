/* Prints two messages through a print routine reached by a pointer, over and
 * over: each line goes through the BIOS's printf (A0 0x3F) and is drawn on
 * screen, one line each, in the program's own font. The translation layer
 * sees the routine's entry and may point its argument at translated text,
 * full-width Shift-JIS, which the routine draws as the letters it spells. */
#include <qrlib.h>

#include "xp_font.h"

#define VEC(name, vec, fn)                                                                                  \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

VEC(xp_printf, 0xa0, 0x3f);
int xp_printf(const char* fmt, ...);

#define GP0 0x1F801810u
#define GP1 0x1F801814u
#define STAT_CMD_READY (1u << 26)

static const char kGreeting[] = "GREETINGS TRAVELLER";
static const char kFarewell[] = "FAREWELL";

static inline void gp0_command(uint32_t word) {
  while (!(QR_MMIO32(GP1) & STAT_CMD_READY)) {
  }
  QR_MMIO32(GP0) = word;
}
static inline void gp0(uint32_t word) {
  QR_MMIO32(GP0) = word;
}
static inline uint32_t xy(unsigned x, unsigned y) {
  return (y & 0x7FFu) << 16 | (x & 0x7FFu);
}

/* The ASCII character a full-width Shift-JIS code spells (a blank for the
 * codes the font has no letter for). */
static unsigned from_sjis(unsigned code) {
  if (code >= 0x824F && code <= 0x8258) return '0' + code - 0x824F;
  if (code >= 0x8260 && code <= 0x8279) return 'A' + code - 0x8260;
  if (code >= 0x8281 && code <= 0x829A) return 'a' + code - 0x8281;
  switch (code) {
    case 0x8149: return '!';
    case 0x8148: return '?';
    case 0x8144: return '.';
    case 0x8143: return ',';
    case 0x817C: return '-';
    case 0x8146: return ':';
    default: return ' ';
  }
}

/* What each line shows now, so a line is drawn again only when it changes
 * (the screen never holds a half-drawn line between two unchanged frames). */
static uint32_t g_shown[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
static unsigned g_line;

__attribute__((noinline)) static void draw_line(const char* text) {
  const unsigned char* s = (const unsigned char*)text;
  uint32_t sum = 2166136261u;
  for (const unsigned char* p = s; *p; ++p) sum = (sum ^ *p) * 16777619u;
  if (sum == g_shown[g_line]) return;
  g_shown[g_line] = sum;
  const unsigned top = XP_TOP + g_line * XP_LINE;
  gp0_command(0x02000000u); /* the line's band back to black */
  gp0(xy(0, top - 8));
  gp0(xy(320, XP_LINE));
  unsigned x = XP_LEFT;
  while (*s && x + XP_ADVANCE <= 320) {
    unsigned c = *s++;
    if (c >= 0x81 && *s) c = from_sjis(c << 8 | *s++);
    const unsigned char* rows = xp_glyph(c);
    for (unsigned r = 0; r < XP_GLYPH_H; ++r)
      for (unsigned d = 0; d < XP_GLYPH_W; ++d)
        if (rows[r] & (0x10u >> d)) {
          gp0_command(0x60FFFFFFu); /* a white rectangle, one dot */
          gp0(xy(x + d * XP_DOT, top + r * XP_DOT));
          gp0(xy(XP_DOT, XP_DOT));
        }
    x += XP_ADVANCE;
  }
}

__attribute__((noinline)) static int show(const char* text) {
  draw_line(text);
  return xp_printf("[%s]\n", text);
}

typedef int (*PrintFn)(const char*);
static volatile PrintFn g_print = show;

static void screen_on(void) {
  QR_MMIO32(GP1) = 0x00000000u;                         /* reset */
  QR_MMIO32(GP1) = 0x04000000u;                         /* no DMA: the CPU writes GP0 */
  QR_MMIO32(GP1) = 0x08000001u;                         /* 320 wide, 240 lines, NTSC, 15-bit */
  QR_MMIO32(GP1) = 0x06000000u | 0xC60u << 12 | 0x260u; /* 2560 dot clocks: 320 pixels */
  QR_MMIO32(GP1) = 0x07000000u | 256u << 10 | 16u;      /* lines 16..256 */
  QR_MMIO32(GP1) = 0x05000000u;                         /* show VRAM from (0, 0) */
  gp0_command(0xE1000400u);                             /* drawing into the shown area is allowed */
  gp0_command(0xE3000000u);                             /* drawing area from (0, 0) */
  gp0_command(0xE4000000u | 239u << 10 | 319u);         /* to (319, 239) */
  gp0_command(0xE5000000u);                             /* no offset */
  gp0_command(0x02000000u);                             /* the whole screen black */
  gp0(xy(0, 0));
  gp0(xy(320, 240));
  QR_MMIO32(GP1) = 0x03000000u; /* display on */
}

int main(void) {
  screen_on();
  for (;;) {
    g_line = 0;
    g_print(kGreeting);
    g_line = 1;
    g_print(kFarewell);
    for (volatile int i = 0; i < 200000; ++i) {
    }
  }
}
