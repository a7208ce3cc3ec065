/* The disc boot: reads SYSTEM.CNF and the program it names from the disc
 * through the CD-ROM registers (interrupts polled at the interrupt
 * controller), loads the PS-X EXE and starts it. Returns only when there is
 * nothing to start. */
#include "bios_layout.h"
#include "bios.h"

#define CD_INDEX W8(0xBF801800)
#define CD_REG1 W8(0xBF801801)
#define CD_REG2 W8(0xBF801802)
#define CD_REG3 W8(0xBF801803)
#define I_STAT W32(0xBF801070)

int rom_printf(const char *fmt, ...);
void rom_flush_cache(void);
void kernel_blocks_init(unsigned int tcbs, unsigned int events);
int rom_cd_lookup(const char *path, unsigned int *out_lba, unsigned int *out_size);
void exec_jump(unsigned int pc, unsigned int sp, unsigned int gp, unsigned int a0, unsigned int a1)
    __attribute__((noreturn));

#define response ((volatile unsigned char *)(0xA0000000u | BIOS_CD_RESPONSE))
#define SECTOR ((unsigned char *)(0xA0000000u | BIOS_SECTOR_BUF))

static unsigned int le32(const unsigned char *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | (unsigned int)p[3] << 24;
}

static unsigned char to_bcd(unsigned int v) {
  unsigned int tens = 0;
  while (v >= 10) v -= 10, ++tens;
  return (unsigned char)(tens << 4 | v);
}

static void command(unsigned char cmd, const unsigned char *params, int count) {
  CD_INDEX = 0;
  for (int i = 0; i < count; ++i) CD_REG2 = params[i];
  CD_REG1 = cmd;
}

/* Bounds of the waits for the drive: the slowest answer the boot asks for,
 * Pause's second response at the far end of a full disc, comes about 4.3
 * million cycles after the command, and a turn of the wait takes at least
 * five cycles (about eleven from ROM), so 2 Mi turns outlast it several
 * times over; a drive that stays silent longer, or keeps answering without
 * the awaited interrupt, is given up. */
#define CD_WAIT_TURNS 0x00200000u
#define CD_WAIT_INTERRUPTS 64

/* Waits for the drive's interrupt, reads its type and response, acknowledges;
 * -1 when none comes. */
static int take_interrupt(void) {
  for (unsigned int turns = 0; !(I_STAT & 4); ++turns)
    if (turns == CD_WAIT_TURNS) return -1;
  I_STAT = ~4u;
  CD_INDEX = 1;
  const int type = CD_REG3 & 7;
  int n = 0;
  while ((CD_INDEX & 0x20) && n < 16) response[n++] = CD_REG1;
  CD_INDEX = 1;
  CD_REG3 = 0x1F;
  return type;
}

/* 0 when the interrupt of that type came, -1 on an error answer (INT5) or
 * when it does not come. */
static int expect(int type) {
  for (int n = 0; n < CD_WAIT_INTERRUPTS; ++n) {
    const int t = take_interrupt();
    if (t == type) return 0;
    if (t == 5 || t < 0) return -1;
  }
  return -1;
}

/* Reads bytes [0, len) of the file at lba into dst, a sector at a time. */
static int read_file(unsigned int lba, unsigned char *dst, unsigned int len) {
  const unsigned int a = lba + 150;
  const unsigned char loc[3] = {to_bcd(a / 4500), to_bcd(a / 75 % 60), to_bcd(a % 75)};
  command(0x02, loc, 3);
  if (expect(3)) return -1;
  command(0x06, 0, 0);
  if (expect(3)) return -1;
  int failed = 0;
  for (unsigned int done = 0; done < len;) {
    if (expect(1)) {
      failed = 1;
      break;
    }
    CD_INDEX = 0;
    CD_REG3 = 0x80;
    for (unsigned int i = 0; i < 2048; ++i) {
      const unsigned char b = CD_REG2;
      if (done + i < len) dst[done + i] = b;
    }
    CD_INDEX = 0;
    CD_REG3 = 0x00;
    done += 2048;
  }
  command(0x09, 0, 0);
  if (expect(3) || expect(2)) return -1;
  return failed ? -1 : 0;
}

static int upper(int c) {
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}

static int is_space(unsigned char c) {
  return c == ' ' || c == '\t';
}

/* A hexadecimal value ("801FFFF0", "10"); 0 when it is none. */
static unsigned int hex_value(const unsigned char *p, unsigned int n) {
  unsigned int v = 0;
  if (n == 0 || n > 8) return 0;
  for (unsigned int i = 0; i < n; ++i) {
    const int c = upper(p[i]);
    if (c >= '0' && c <= '9') {
      v = v << 4 | (unsigned int)(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      v = v << 4 | (unsigned int)(c - 'A' + 10);
    } else {
      return 0;
    }
  }
  return v;
}

static int key_is(const unsigned char *k, unsigned int n, const char *want) {
  unsigned int i = 0;
  for (; i < n; ++i)
    if (!want[i] || upper(k[i]) != want[i]) return 0;
  return want[i] == 0;
}

struct cnf {
  char name[32];
  unsigned int tcbs, events, stack;
};

/* SYSTEM.CNF: "KEY = value" lines. BOOT = cdrom:\DIR\NAME;1 gives the file
 * name part (the program is looked up in the root directory); TCB, EVENT and
 * STACK are hexadecimal. Missing or unreadable values stay 0; no BOOT line
 * means PSX.EXE. */
static void parse_cnf(const unsigned char *cnf, unsigned int len, struct cnf *out) {
  static const char fallback[] = "PSX.EXE";
  for (unsigned int i = 0; i < sizeof fallback; ++i) out->name[i] = fallback[i];
  out->tcbs = out->events = out->stack = 0;
  unsigned int p = 0;
  while (p < len) {
    unsigned int eol = p;
    while (eol < len && cnf[eol] != '\n' && cnf[eol] != '\r') ++eol;
    unsigned int k = p;
    while (k < eol && is_space(cnf[k])) ++k;
    unsigned int ke = k;
    while (ke < eol && !is_space(cnf[ke]) && cnf[ke] != '=') ++ke;
    unsigned int v = ke;
    while (v < eol && is_space(cnf[v])) ++v;
    if (v < eol && cnf[v] == '=') {
      ++v;
      while (v < eol && is_space(cnf[v])) ++v;
      unsigned int ve = eol;
      while (ve > v && is_space(cnf[ve - 1])) --ve;
      const unsigned char *key = cnf + k;
      const unsigned int kn = ke - k;
      if (key_is(key, kn, "BOOT")) {
        unsigned int start = v, end = v;
        while (end < ve && cnf[end] != ';') {
          if (cnf[end] == '\\' || cnf[end] == ':') start = end + 1;
          ++end;
        }
        if (end > start && end - start < sizeof out->name) {
          for (unsigned int i = 0; start + i < end; ++i) out->name[i] = (char)cnf[start + i];
          out->name[end - start] = 0;
        }
      } else if (key_is(key, kn, "TCB")) {
        out->tcbs = hex_value(cnf + v, ve - v);
      } else if (key_is(key, kn, "EVENT")) {
        out->events = hex_value(cnf + v, ve - v);
      } else if (key_is(key, kn, "STACK")) {
        out->stack = hex_value(cnf + v, ve - v);
      }
    }
    p = eol + 1;
  }
}

static void zero_bytes(unsigned int addr, unsigned int n) {
  while (n && (addr & 3)) W8(addr++) = 0, --n;
  for (; n >= 4; n -= 4, addr += 4) W32(addr) = 0;
  while (n--) W8(addr++) = 0;
}

static int aligned(unsigned int a) {
  return (a & 3) == 0;
}

/* A0 0x43: starts the program whose executable header (the PS-X EXE header
 * from its pc0 word on) is at h, with argc and argv as its arguments: the
 * BSS is cleared, the stack is the header's when it names one, and a return
 * from the program ends the run. */
void rom_exec(const unsigned int *h, unsigned int argc, unsigned int argv) {
  if (!aligned((unsigned int)h)) return;
  zero_bytes(h[6], h[7]);
  exec_jump(h[0], h[8] ? h[8] + h[9] : 0, h[1], argc, argv);
}

void cd_boot(void) {
  CD_INDEX = 1;
  CD_REG2 = 0x1F; /* every interrupt type */
  command(0x01, 0, 0); /* Getstat */
  if (expect(3) || (response[0] & 0x10)) return;
  const unsigned char mode = 0x80; /* double speed, 2048-byte sectors */
  command(0x0E, &mode, 1);
  if (expect(3)) return;

  struct cnf cnf;
  unsigned int lba, size;
  if (rom_cd_lookup("SYSTEM.CNF", &lba, &size) == 0) {
    if (size > 2048) size = 2048;
    unsigned char text[2048];
    if (read_file(lba, text, size)) return;
    parse_cnf(text, size, &cnf);
  } else {
    parse_cnf(0, 0, &cnf);
  }
  W32(BIOS_CNF_TCB) = cnf.tcbs;
  W32(BIOS_CNF_EVENT) = cnf.events;
  W32(BIOS_CNF_STACK) = cnf.stack;
  W32(BIOS_BOOT_STAGE) = BIOS_STAGE_CNF_READ;
  rom_printf("boot file %s\n", cnf.name);

  if (rom_cd_lookup(cnf.name, &lba, &size) || size < 2048) return;
  if (read_file(lba, SECTOR, 2048)) return;
  static const char magic[8] = "PS-X EXE";
  for (int i = 0; i < 8; ++i)
    if (SECTOR[i] != (unsigned char)magic[i]) return;
  const unsigned int pc = le32(SECTOR + 0x10), gp = le32(SECTOR + 0x14);
  const unsigned int t_addr = le32(SECTOR + 0x18), t_size = le32(SECTOR + 0x1C);
  const unsigned int b_addr = le32(SECTOR + 0x28), b_size = le32(SECTOR + 0x2C);
  const unsigned int s_addr = le32(SECTOR + 0x30), s_size = le32(SECTOR + 0x34);
  if (t_size > size - 2048) return;
  if (read_file(lba + 1, (unsigned char *)t_addr, t_size)) return;
  zero_bytes(b_addr, b_size);
  const unsigned int sp = s_addr ? s_addr + s_size : cnf.stack ? cnf.stack : BIOS_DEFAULT_STACK;
  W32(BIOS_BOOT_EXE_LBA) = lba;
  W32(BIOS_BOOT_EXE_PC) = pc;
  W32(BIOS_BOOT_EXE_SP) = sp;
  W32(BIOS_BOOT_STAGE) = BIOS_STAGE_EXE_LOADED;
  rom_printf("loaded %u bytes at %x, entry %x\n", t_size, t_addr, pc);

  /* The program gets fresh thread and event tables of the sizes it asked
   * for and every interrupt line masked, and starts with interrupts enabled
   * (IEc and IM2), as the console's LoadExec leaves them: a line interrupts
   * once the program unmasks it. */
  kernel_blocks_init(cnf.tcbs ? cnf.tcbs : BIOS_TCB_COUNT, cnf.events ? cnf.events : BIOS_EVCB_COUNT);
  rom_flush_cache();
  W32(0xBF801074) = 0;
  unsigned int sr;
  __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
  sr = (sr & ~(1u << 22)) | 0x401u;
  __asm__ volatile("mtc0 %0, $12" : : "r"(sr));
  W32(BIOS_BOOT_STAGE) = BIOS_STAGE_GAME_ENTRY;
  exec_jump(pc, sp, gp, 0, 0);
}

/* The sector reader for the file services: 2048-byte sectors at double
 * speed whatever mode the program left, and every interrupt type enabled. */
int rom_cd_read(unsigned int lba, unsigned char *dst, unsigned int len) {
  CD_INDEX = 1;
  CD_REG2 = 0x1F;
  const unsigned char mode = 0x80;
  command(0x0E, &mode, 1);
  if (expect(3)) return -1;
  return read_file(lba, dst, len);
}
